"""One LayerOutputSensitivity data pass against a bare forward+backward loop.

Two tiny models built locally (no download): many small Linear layers
(64 x Linear(32, 32), batches of 8 rows) and a few wide ones (4 x
Linear(2048, 2048), batches of 32 rows), every Linear selected. Both loops
run over the same N batches and leave the parameter gradients in place; the
data pass includes its hooks, the per-gradient statistics and its progress
bar. The two loops alternate REPEATS times; prints the best time per batch of
each and the ratio pass / bare. Goal: at most 1.3x on the wide model.

    python bench/layer_scoring/bench_gradient.py [--threads N]
"""

import argparse
import time
import warnings
from types import SimpleNamespace

import torch
from torch import nn

from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

REPEATS = 5
# inputs need no grad, so torch warns that the full backward hooks fire on outputs
warnings.filterwarnings("ignore", "Full backward hook")


class Stack(nn.Module):
    def __init__(self, depth, width):
        super().__init__()
        self.layers = nn.Sequential(*(nn.Linear(width, width) for _ in range(depth)))

    def forward(self, x):
        return SimpleNamespace(loss=self.layers(x).pow(2).mean())


def bare(model, batches):
    t0 = time.perf_counter()
    for b in batches:
        model(**b).loss.backward()
    return time.perf_counter() - t0


def scored(model, batches):
    layers = [f"layers.{i}" for i in range(len(model.layers))]
    scorer = LayerOutputSensitivity(model, layers)
    t0 = time.perf_counter()
    scorer.process_data(batches, len(batches))
    elapsed = time.perf_counter() - t0
    assert len(scorer.compute_scores()) == len(layers)
    return elapsed


def compare(name, depth, width, rows, n):
    torch.manual_seed(0)
    model = Stack(depth, width)
    batches = [{"x": torch.randn(rows, width)} for _ in range(n)]
    bare(model, batches[:2])  # warm-up
    t_bare, t_pass = float("inf"), float("inf")
    for _ in range(REPEATS):  # alternate, so that load changes hit both alike
        t_bare = min(t_bare, bare(model, batches))
        t_pass = min(t_pass, scored(model, batches))
    print(f"{name:<34} bare {t_bare / n * 1e3:8.3f} ms/batch   "
          f"pass {t_pass / n * 1e3:8.3f} ms/batch   ratio {t_pass / t_bare:.2f}x")
    return t_pass / t_bare


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=min(4, torch.get_num_threads()),
                        help="torch intra-op threads (default: %(default)s)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"torch threads: {args.threads}")
    compare("many small (64 x Linear(32, 32))", 64, 32, 8, 100)
    compare("few wide (4 x Linear(2048, 2048))", 4, 2048, 32, 20)


if __name__ == "__main__":
    main()

"""One LayerOutputSensitivity data pass against a bare forward+backward loop.

Tiny models built locally (no download): many small Linear layers
(64 x Linear(32, 32), batches of 8 rows), four Linear(512, 512) over batches
of one 128-token sequence, and a few wide ones (4 x Linear(2048, 2048),
batches of 32 rows), every Linear selected. The loops run over the same N
batches and leave the parameter gradients in place; the data pass includes
its hooks, the per-gradient statistics and its progress bar. A third loop,
the bare one with a no-op full backward hook on every layer, shows what the
tensor library's own hook machinery costs, the floor under any such scorer.
The loops alternate REPEATS times; prints the best time per batch of each
and the ratios to the bare loop. Goal: at most 1.2x at 4 x Linear(512).

    python bench/layer_scoring/bench_gradient.py [--threads N] [--cpu-time]

--cpu-time times the calling thread's CPU time instead of the wall clock:
steadier on a shared machine, and meaningful with --threads 1 only.
"""

import argparse
import contextlib
import io
import time
import warnings
from types import SimpleNamespace

import torch
from torch import nn

from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

REPEATS = 7
clock = time.perf_counter
# inputs need no grad, so torch warns that the full backward hooks fire on outputs
warnings.filterwarnings("ignore", "Full backward hook")


class Stack(nn.Module):
    def __init__(self, depth, width):
        super().__init__()
        self.layers = nn.Sequential(*(nn.Linear(width, width) for _ in range(depth)))

    def forward(self, x):
        return SimpleNamespace(loss=self.layers(x).pow(2).mean())


def bare(model, batches):
    t0 = clock()
    for b in batches:
        model(**b).loss.backward()
    return clock() - t0


def noop_hooks(model, batches):
    handles = [layer.register_full_backward_hook(lambda *args: None) for layer in model.layers]
    try:
        return bare(model, batches)
    finally:
        for h in handles:
            h.remove()


def scored(model, batches):
    layers = [f"layers.{i}" for i in range(len(model.layers))]
    scorer = LayerOutputSensitivity(model, layers)
    t0 = clock()
    with contextlib.redirect_stdout(io.StringIO()):
        scorer.process_data(batches, len(batches))
    elapsed = clock() - t0
    assert len(scorer.compute_scores()) == len(layers)
    return elapsed


def compare(name, depth, width, shape, n):
    torch.manual_seed(0)
    model = Stack(depth, width)
    batches = [{"x": torch.randn(*shape)} for _ in range(n)]
    bare(model, batches[:2])  # warm-up
    t_bare = t_hooks = t_pass = float("inf")
    for _ in range(REPEATS):  # alternate, so that load changes hit all alike
        t_bare = min(t_bare, bare(model, batches))
        t_hooks = min(t_hooks, noop_hooks(model, batches))
        t_pass = min(t_pass, scored(model, batches))
    print(f"{name:<34} bare {t_bare / n * 1e3:7.3f} ms/batch   "
          f"no-op hooks {t_hooks / t_bare:.2f}x   pass {t_pass / t_bare:.2f}x", flush=True)
    return t_pass / t_bare


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1,
                        help="torch intra-op threads (default: %(default)s, the steadiest on a "
                             "shared machine)")
    parser.add_argument("--cpu-time", action="store_true",
                        help="time the calling thread's CPU time (with --threads 1)")
    args = parser.parse_args()
    global clock
    clock = time.thread_time if args.cpu_time else time.perf_counter
    torch.set_num_threads(args.threads)
    print(f"torch threads: {args.threads}, clock: {clock.__name__}")
    compare("many small (64 x Linear(32, 32))", 64, 32, (8, 32), 100)
    compare("4 x Linear(512), 128 tokens", 4, 512, (1, 128, 512), 60)
    compare("few wide (4 x Linear(2048, 2048))", 4, 2048, (32, 2048), 20)


if __name__ == "__main__":
    main()

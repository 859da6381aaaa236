"""One rankscope data pass against a bare no-grad forward loop.

Tiny models of four linear layers (512 and 1024 features) run 100 batches of
one 128-token sequence. The data pass hooks all four layers with the default
row limit (10000 rows per layer, reached at the 79th batch, so the sampled
crossing and the idle hooks after it are both in the run); the peer is the
same batches through the same model under torch.no_grad with no hooks. Runs
alternate and the best of each is kept. Prints both times and the ratio.

    bench_rankscope.py [--threads N] [--cpu-time]

--threads sets torch's intra-op threads (default 1); --cpu-time times the
calling thread's CPU time instead of the wall clock: steadier on a shared
machine, and meaningful with one thread only.

One thread by default keeps the timings steady on a shared machine; with more,
the forward gets faster while the per-hook interpreter work does not, so the
ratio rises a little.
"""

import argparse
import contextlib
import io
import time

import torch

from zentory_sdk.fast.train.rank.rankscope import EmpiricalRankEstimator4Bit

LAYERS, TOKENS, BATCHES, ROUNDS = 4, 128, 100, 8
clock = time.perf_counter
# (width, goal for the ratio data pass / bare)
MODELS = [(512, 1.15), (1024, 1.15)]


class Tiny(torch.nn.Module):
    def __init__(self, width):
        super().__init__()
        self.layers = torch.nn.ModuleList(torch.nn.Linear(width, width) for _ in range(LAYERS))

    def forward(self, hidden):
        for layer in self.layers:
            hidden = torch.relu(layer(hidden))
        return hidden


def bare(model, batches):
    t0 = clock()
    for batch in batches:
        with torch.no_grad():
            model(**batch)
    return clock() - t0


def data_pass(model, batches):
    est = EmpiricalRankEstimator4Bit(model, [f"layers.{i}" for i in range(LAYERS)])
    t0 = clock()
    with contextlib.redirect_stdout(io.StringIO()):
        est.process_data(batches, len(batches))
    elapsed = clock() - t0
    assert all(e["count"] == 10000 for e in est.online_stats.values())
    return elapsed


def compare(width, goal):
    torch.manual_seed(0)
    model = Tiny(width).eval()
    batches = [{"hidden": torch.randn(1, TOKENS, width)} for _ in range(BATCHES)]
    bare(model, batches[:5])  # warm-up
    best_bare = best_pass = float("inf")
    for _ in range(ROUNDS):
        best_bare = min(best_bare, bare(model, batches))
        best_pass = min(best_pass, data_pass(model, batches))
    print(f"{LAYERS} x Linear({width}): bare no-grad forward loop {best_bare * 1e3:7.1f} ms, "
          f"rankscope data pass {best_pass * 1e3:7.1f} ms, "
          f"ratio {best_pass / best_bare:.2f}x (goal: at most {goal}x)")
    if best_pass / best_bare > goal:
        print(f"goal missed: rankscope data pass / bare forward loop, {LAYERS} x Linear({width}): "
              f"{best_pass / best_bare:.2f}x (goal: at most {goal}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--cpu-time", action="store_true")
    args = parser.parse_args()
    global clock
    clock = time.thread_time if args.cpu_time else time.perf_counter
    torch.set_num_threads(args.threads)
    print(f"torch threads: {torch.get_num_threads()}, clock: {clock.__name__}")
    for width, goal in MODELS:
        compare(width, goal)


if __name__ == "__main__":
    main()

"""A tiny Trainer run with the statistics callback registered against the same run without it.

A LoRA-adapted one-layer GPT-2 trains for 60 steps on the CPU with a log event at
every step; the callback draws its live display on a terminal console (written to
/dev/null). The variants alternate over several rounds in one process and the best
time of each is compared. The goal: the run with the callback takes at most 1.05
times as long as the run without it.

The main ratio leaves the trainer's own per-step printing of the logs out of both
runs: while the display is live, rich redirects standard output through the
console and redraws the display at every print, a cost of printing under a live
display that the callback does not add. The second ratio keeps the printing.
The hooks alone (one step end and one log event per step, no trainer) are timed
as well, as a share of a step of the run without the callback.
"""

import contextlib
import io
import os
import sys
import tempfile
import time

import torch
from rich.console import Console
from transformers import Trainer, TrainingArguments
from transformers.trainer_callback import PrinterCallback
from transformers.utils import logging as hf_logging

from zentory_sdk.fast import progress as P
from zentory_sdk.utils.model import tiny_gpt2
from zentory_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

STEPS = 60
ROUNDS = 20
GOAL = 1.05


def rows(n):
    g = torch.Generator().manual_seed(1)
    out = []
    for _ in range(n):
        ids = torch.randint(0, 64, (8,), generator=g)
        out.append({"input_ids": ids, "labels": ids})
    return out


def model():
    return tiny_gpt2(lora=True)


def run(with_callback, printing, out_dir, data, sink):
    m = model()
    args = TrainingArguments(output_dir=out_dir, use_cpu=True, max_steps=STEPS,
                             per_device_train_batch_size=2, logging_steps=1,
                             save_strategy="no", report_to=[], disable_tqdm=True)
    callbacks = []
    if with_callback:
        P.ProgressWrapper._instance = None
        console = Console(file=sink, force_terminal=True, width=120)
        callbacks.append(StatisticsCollectionCallback(m, console=console))
    trainer = Trainer(model=m, args=args, train_dataset=data, callbacks=callbacks)
    if not printing:
        trainer.remove_callback(PrinterCallback)
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        trainer.train()
        elapsed = time.perf_counter() - t0
        if with_callback:  # the live display hands sys.stdout back as it found it
            stats = callbacks[0]
            stats.progress.stop()
            assert len(stats.train_logs.to_list()) == STEPS
    return elapsed


def hooks_per_step(sink):
    """The callback's own work per training step: one step end and one log event."""
    from transformers import TrainerState

    P.ProgressWrapper._instance = None
    stats = StatisticsCollectionCallback(None, console=Console(file=sink, force_terminal=True))
    n = 3000
    state = TrainerState(max_steps=n * 10)
    with contextlib.redirect_stdout(io.StringIO()):
        stats.on_train_begin(None, state, None)
        t0 = time.perf_counter()
        for step in range(1, n + 1):
            state.global_step = step
            stats.on_step_end(None, state, None)
            stats.on_log(None, state, None, logs={"loss": 1.0 / step, "grad_norm": 0.5,
                                                  "learning_rate": 1e-4, "epoch": step / n})
        elapsed = time.perf_counter() - t0
        stats.progress.stop()
    return elapsed / n


def main():
    torch.set_num_threads(1)
    hf_logging.set_verbosity_error()
    data = rows(64)
    variants = [(False, False), (True, False), (False, True), (True, True)]
    best = {v: float("inf") for v in variants}
    with tempfile.TemporaryDirectory() as out_dir, open(os.devnull, "w") as sink:
        run(False, False, out_dir, data, sink)  # warm-up
        for _ in range(ROUNDS):
            for v in variants:
                best[v] = min(best[v], run(*v, out_dir, data, sink))

        hooks = min(hooks_per_step(sink) for _ in range(3))

    def ms(v):
        return best[v] / STEPS * 1e3

    print(f"without callback:                 {ms((False, False)):6.3f} ms/step")
    print(f"with callback:                    {ms((True, False)):6.3f} ms/step")
    ratio = best[True, False] / best[False, False]
    print(f"ratio with / without:             {ratio:.3f}x (goal: at most {GOAL:.2f}x)")
    print(f"hooks alone:                      {hooks * 1e6:6.1f} us/step "
          f"({hooks / (best[False, False] / STEPS) * 100:.2f}% of a step)")
    print(f"with the trainer printing logs:   {ms((False, True)):6.3f} / {ms((True, True)):6.3f} "
          f"ms/step, ratio {best[True, True] / best[False, True]:.3f}x")
    if ratio > GOAL:
        print(f"goal missed: a {STEPS}-step run with the statistics callback took {ratio:.3f}x "
              f"the run without it (goal: at most {GOAL:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

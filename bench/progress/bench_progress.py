"""Cost of one ProgressWrapper.update against the back end's own update.

Both back ends draw to the null device. Rounds of the wrapper and its peers
alternate; each figure is the best round, per update. Many short rounds
keep a busy machine's interruptions out of the best round of every run.

Live table: the wrapper's update of the active training task (count and loss
field) against a direct rich Progress.update of the same display row given
the same values (count, total, description, loss field), and against the
smallest direct update (the count alone). The table's refresh thread runs.

Plain bar: the wrapper's update (it redraws the bar on every update) against
tqdm's own update(1) of a bar on the same device, once with tqdm's default
redraw throttle (mininterval 0.1 s: most updates draw nothing) and once
drawing on every update as the wrapper does.
"""

import os
import sys
import time

from rich.console import Console
from tqdm import tqdm

from zentory_sdk.fast import progress as P

ROUNDS = 60


def per_update(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t0) / n


def best_of_rounds(runs, n):
    best = {name: float("inf") for name in runs}
    for _ in range(ROUNDS):
        for name, fn in runs.items():
            best[name] = min(best[name], per_update(fn, n))
    return best


def new_display(use_tqdm, **kwargs):
    P.ProgressWrapper._instance = None
    os.environ["USE_TQDM"] = "1" if use_tqdm else "0"
    return P.ProgressWrapper(**kwargs)


def bench_live(devnull):
    n = 5_000
    display = new_display(False, console=Console(file=devnull, force_terminal=True, width=120))
    tid = display.add_task("[green]Training", total=10**9, current_loss=None)
    display.start()
    row, table = display.display_task_id, display.progress

    def wrapper(k):
        update = display.update
        for i in range(k):
            update(tid, completed=i, current_loss="0.1234")

    def direct_same(k):
        update = table.update
        for i in range(k):
            update(row, completed=i, total=10**9, description="[bold][green]Training",
                   current_loss="0.1234")

    def direct_count(k):
        update = table.update
        for i in range(k):
            update(row, completed=i)

    best = best_of_rounds({"wrapper": wrapper, "same": direct_same, "count": direct_count}, n)
    display.stop()
    w = best["wrapper"]
    print("live table (rich)")
    print(f"  wrapper update:                    {w * 1e6:7.2f} us")
    print(f"  Progress.update, same values:      {best['same'] * 1e6:7.2f} us"
          f"   ratio {w / best['same']:.2f}x")
    print(f"  Progress.update, count only:       {best['count'] * 1e6:7.2f} us"
          f"   ratio {w / best['count']:.2f}x")


def bench_plain(devnull):
    n = 125
    saved = sys.stderr
    sys.stderr = devnull  # the wrapper's bars write to sys.stderr
    try:
        display = new_display(True)
        tid = display.add_task("[green]Training", total=10**9)
        display.start()
        throttled = tqdm(total=10**9, desc="Training", file=devnull)
        every = tqdm(total=10**9, desc="Training", file=devnull, mininterval=0, miniters=1)

        def wrapper(k):
            update = display.update
            for _ in range(k):
                update(tid, advance=1, current_loss="0.1234")

        def bar_run(bar):
            def run(k):
                update = bar.update
                for _ in range(k):
                    update(1)
            return run

        best = best_of_rounds({"wrapper": wrapper, "throttled": bar_run(throttled),
                               "every": bar_run(every)}, n)
        display.stop()
        throttled.close()
        every.close()
    finally:
        sys.stderr = saved
    w = best["wrapper"]
    print("plain bar (tqdm)")
    print(f"  wrapper update (draws every time): {w * 1e6:7.2f} us")
    print(f"  tqdm.update, default throttle:     {best['throttled'] * 1e6:7.2f} us"
          f"   ratio {w / best['throttled']:.2f}x")
    print(f"  tqdm.update, draws every time:     {best['every'] * 1e6:7.2f} us"
          f"   ratio {w / best['every']:.2f}x")


def main():
    with open(os.devnull, "w") as devnull:
        bench_live(devnull)
        bench_plain(devnull)


if __name__ == "__main__":
    main()

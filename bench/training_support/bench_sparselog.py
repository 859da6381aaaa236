"""AdaptiveLogBuffer.add per entry against a plain Python list append loop.

One million entries with increasing steps, capacity 4000; both loops build
the entry dictionaries the same way. Prints the per-entry times and the ratio.
"""

import time

from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer

N = 1_000_000


def run_buffer():
    buf = AdaptiveLogBuffer(max_size=4000)
    add = buf.add
    t0 = time.perf_counter()
    for step in range(1, N + 1):
        add({"step": step, "loss": 0.5})
    return time.perf_counter() - t0, buf


def run_list():
    logs = []
    append = logs.append
    t0 = time.perf_counter()
    for step in range(1, N + 1):
        append({"step": step, "loss": 0.5})
    return time.perf_counter() - t0, logs


def main():
    best_buf = min(run_buffer()[0] for _ in range(3))
    best_list = min(run_list()[0] for _ in range(3))
    _, buf = run_buffer()
    print(f"AdaptiveLogBuffer.add: {best_buf / N * 1e9:7.1f} ns/entry "
          f"(kept {len(buf.logs)}, skip_factor {buf.skip_factor})")
    print(f"list.append:           {best_list / N * 1e9:7.1f} ns/entry")
    print(f"ratio add / append:    {best_buf / best_list:.2f}x")


if __name__ == "__main__":
    main()

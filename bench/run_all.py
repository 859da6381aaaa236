"""Run every benchmark under bench/, one after the other, each in its own process.

Each script's output is shown as it comes. A script prints a line starting
with "goal missed: " for every result that misses its goal; the closing
summary repeats those lines, with the script that printed them. The exit
status is non-zero only when a script failed.
"""

import os
import pathlib
import subprocess
import sys

MISSED = "goal missed: "


def run(script):
    """Runs one script with its output streamed through; returns its exit
    status and the goal-missed lines it printed."""
    missed = []
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    with subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, bufsize=1, env=env) as proc:
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            if line.startswith(MISSED):
                missed.append(line.rstrip("\n"))
    return proc.returncode, missed


def main(root=None):
    root = pathlib.Path(root or pathlib.Path(__file__).resolve().parent)
    failed, missed = [], []
    for script in sorted(root.glob("*/bench_*.py")):
        name = script.relative_to(root).as_posix()
        print(f"\n=== {name}", flush=True)
        status, lines = run(script)
        if status != 0:
            failed.append(name)
        missed += [f"{name}: {line}" for line in lines]
    print("\n=== summary")
    if missed:
        print(f"goals missed: {len(missed)}")
        for line in missed:
            print("  " + line)
    else:
        print("all goals met")
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

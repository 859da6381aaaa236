"""Run every benchmark under bench/, one after the other, each in its own process."""

import pathlib
import subprocess
import sys


def main():
    root = pathlib.Path(__file__).resolve().parent
    failed = []
    for script in sorted(root.glob("*/bench_*.py")):
        print(f"\n=== {script.relative_to(root)}", flush=True)
        if subprocess.run([sys.executable, str(script)]).returncode != 0:
            failed.append(script.name)
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

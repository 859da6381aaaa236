"""Children whose main thread returns while a daemon thread is inside native
code: they must end cleanly (status 0, no abort, no hang at exit)."""

import subprocess
import sys
import textwrap

from support import child_env

# The child's daemon thread calls work() over and over; the main thread
# returns once it has looped, after the delay given as its argument.
LOOP_AT_EXIT = """
import sys, threading, time
{setup}
def loop():
    while True:
        work()
        looped.set()
looped = threading.Event()
threading.Thread(target=loop, daemon=True).start()
assert looped.wait(120)
time.sleep(float(sys.argv[1]))
print("returning", flush=True)
"""


def loop_at_exit(*setup):
    """The child code that loops `work()` (defined by the `setup` code texts,
    run in order) on a daemon thread."""
    return LOOP_AT_EXIT.format(setup="\n".join(textwrap.dedent(part) for part in setup))


def failed_exits(code, runs, timeout=120):
    """Runs `code` in one child per entry of `runs` (its command-line
    arguments), all at once; gives (status, end of error output) of every
    child that did not print "returning" and end with status 0."""
    env = child_env()
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
                for args in runs]
    failures = []
    try:
        for child in children:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                failures.append(("hung at exit", err[-500:]))
                continue
            if child.returncode != 0 or "returning" not in out:
                failures.append((child.returncode, err[-500:]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return failures

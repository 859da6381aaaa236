"""The collector against hostile peers, and the collector thread at exit.

1. Hostile peers on 127.0.0.1, each in a child process of its own: one that
   trickles its status line and headers (a byte every 0.5 s, never ending
   them), one that announces a 1 GiB body and streams zeros as fast as they
   are read, one whose 1 MB gzip body expands to 1 GiB, one that redirects
   every request to itself with such a 1 GiB body. The collector thread
   sends its first GETs of each path to the peer, later ones to a good
   server. Prints the longest GET (from its start until the answer is closed
   or the request fails, of a few of each) and the extra peak memory of the
   child while it ran them, against the goal: every GET ends within 11 s,
   with less than 100 MB of extra memory.

2. The same peers in child processes whose own audit hook refuses later
   hooks (the collector's GETs then go through a session of its own): the
   metrics cycle runs against the peer alone for 3 failed cycles (one GET
   each). Prints the longest GET and the extra peak memory, against
   the same goal.

3. Exit: child processes whose collector thread (a daemon thread) runs its
   cycle against the stand-in inference server with no pause, or waits in a
   GET of a peer that trickles its headers, or makes its first GET while the
   exit functions run, when the main thread returns after a varied delay.
   Prints how many ended otherwise than with status 0 (aborted) or did not
   end (hung).

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/deployment/bench_collector_hostile.py
"""

import json
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TESTS = Path(__file__).resolve().parents[2] / "tests"
sys.path.insert(0, str(TESTS))

from support import child_env  # noqa: E402

GETS_PER_PATH = 3
GOAL_SECONDS = 11.0
GOAL_MB = 100.0
PEERS = {
    "trickled headers": "TricklingServer(every=0.5, head_too=True)",
    "1 GiB body": "LargeBodyServer(1 << 30)",
    "gzip bomb (1 GiB)": "gzip_bomb_server(1 << 30)",
    "redirects with 1 GiB bodies": 'LargeBodyServer(1 << 30, status="302 Found", headers="Location: /x\\r\\n")',
}
EXIT_RUNS = 100
PARALLEL = 4

# A child that runs the health wait and the metrics cycle with the first
# GETS_PER_PATH GETs of each path sent to the peer; prints what it measured.
HOSTILE_CHILD = """
import json, re, sys, threading, time
from types import SimpleNamespace
import requests
import zentory_sdk.fast.deployment.collector as collector
from support.collector import EndAfterPuts, LargeBodyServer, TricklingServer, gzip_bomb_server
from zentory_sdk.utils.inference_server import InferenceServer

def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

class Closing:
    def __init__(self, response, done):
        self._response, self._done = response, done
    def __getattr__(self, name):
        return getattr(self._response, name)
    def close(self):
        try:
            self._response.close()
        finally:
            self._done()

class TimedGets:
    def __init__(self, peer_port, good_port, per_path):
        self.peer_port, self.good_port, self.per_path = peer_port, good_port, per_path
        self.seen = {}
        self.took = {}
    def get(self, url, **kw):
        path = url.rsplit("/", 1)[1]
        self.seen[path] = self.seen.get(path, 0) + 1
        if self.seen[path] > self.per_path:
            return requests.get(re.sub(r":\\d+/", f":{self.good_port}/", url, count=1), **kw)
        began = time.monotonic()
        done = lambda: self.took.setdefault(path, []).append(time.monotonic() - began)
        try:
            return Closing(requests.get(url, **kw), done)
        except BaseException:
            done()
            raise

peer = PEER.start()
good = InferenceServer(["alpha"]).start()
collector.zentory_shift_detection_handler = None
shim = TimedGets(peer.port, good.port, PER_PATH)
collector.requests = shim
client = EndAfterPuts(good)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak so far becomes what is in use now
base_kb = status_kb("VmRSS")
thread = threading.Thread(target=collector.wait_start_collector_thread,
                          args=(peer.port, client, SimpleNamespace(id=1), None, 0.0), daemon=True)
thread.start()
thread.join(PER_PATH * 2 * 13 + 30)
result = {"took": shim.took, "extra_mb": (status_kb("VmHWM") - base_kb) / 1024,
          "ended": not thread.is_alive(), "puts": len(client.puts)}
print(json.dumps(result), flush=True)
peer.stop()
good.stop()
"""

# The metrics cycle against the peer alone, in a process whose own audit hook
# refuses later hooks; each failed cycle prints a line, and is one GET.
REFUSED_HOOK_CHILD = """
import json, sys, threading, time

def refuse_later_hooks(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("no more audit hooks")

sys.addaudithook(refuse_later_hooks)
import zentory_sdk.fast.deployment.collector as collector
from support.collector import LargeBodyServer, TricklingServer, gzip_bomb_server

def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

peer = PEER.start()
lines = []
collector.print = lambda text: lines.append(time.monotonic())
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base_kb = status_kb("VmRSS")
began = time.monotonic()
threading.Thread(target=collector.collect_metrics_loop, args=(0.0, None, None, None, peer.port),
                 daemon=True).start()
while len(lines) < PER_PATH and time.monotonic() < began + PER_PATH * 13:
    time.sleep(0.05)
ends = [began] + lines[:PER_PATH]
if len(ends) <= PER_PATH:
    ends.append(time.monotonic())  # a GET still under way
print(json.dumps({"took": {"metrics": [b - a for a, b in zip(ends, ends[1:])]},
                  "extra_mb": (status_kb("VmHWM") - base_kb) / 1024}), flush=True)
peer.stop()
"""

# The collector thread at exit. argv: shape, delay before the main thread
# returns (or, for "exit function", the exit function's wait).
EXIT_CHILD = """
import atexit, sys, threading, time
from types import SimpleNamespace
import zentory_sdk.fast.deployment.collector as collector
from support.collector import TricklingServer
from zentory_sdk.utils.inference_server import InferenceServer

class Platform:
    def put(self, path, update):
        pass

shape, delay = sys.argv[1], float(sys.argv[2])
server = TricklingServer(every=0.5, head_too=True) if shape == "trickled headers" else InferenceServer(["alpha"])
server.start()

def start():
    threading.Thread(target=collector.wait_start_collector_thread,
                     args=(server.port, Platform(), SimpleNamespace(id=1), {"replicas": 1}, 0.0),
                     daemon=True).start()

if shape == "exit function":
    def at_exit():
        start()
        time.sleep(delay)
    atexit.register(at_exit)
else:
    start()
    time.sleep(delay)
print("returning", flush=True)
"""


def run_child(code, args, timeout):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out, err
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return None, out, err


def hostile_peer(code, name):
    code = code.replace("PEER", PEERS[name]).replace("PER_PATH", str(GETS_PER_PATH))
    rc, out, err = run_child(code, [], timeout=GETS_PER_PATH * 2 * 13 + 90)
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": f"child ended with {rc}: {err[-300:]}"}


def report_peers(code=HOSTILE_CHILD, suffix=""):
    """Runs `code` against every peer at once; prints each one's longest GET
    and extra memory (and, where the child says, whether the thread went on
    to a good cycle); gives the goals missed."""
    missed = []
    with ThreadPoolExecutor(len(PEERS)) as pool:
        results = dict(zip(PEERS, pool.map(lambda name: hostile_peer(code, name), PEERS)))
    for name, result in results.items():
        name += suffix
        if "error" in result:
            print(f"{name}: {result['error']}")
            missed.append(f"{name}: the child did not report")
            continue
        gets = [t for times in result["took"].values() for t in times]
        longest = max(gets, default=float("nan"))
        per_path = ", ".join(f"{len(t)} x /{path}" for path, t in result["took"].items())
        went_on = result["ended"] and result["puts"] == 1 if "ended" in result else None
        print(f"{name}: longest of {len(gets)} GETs ({per_path}) {longest:.2f} s "
              f"(goal: at most {GOAL_SECONDS:.0f} s); extra memory {result['extra_mb']:.0f} MB "
              f"(goal: below {GOAL_MB:.0f} MB)"
              + ("" if went_on is None else f"; thread ended after the good server's answer: {went_on}"))
        if not longest <= GOAL_SECONDS:
            missed.append(f"collector GET against {name} took {longest:.2f} s (goal: at most 11 s)")
        if not result["extra_mb"] < GOAL_MB:
            missed.append(f"collector GET against {name} took {result['extra_mb']:.0f} MB of extra memory "
                          f"(goal: below 100 MB)")
        if went_on is False:
            missed.append(f"collector thread against {name} did not go on to a good cycle")
    return missed


def report_exits():
    shapes = ["cycling", "cycling", "trickled headers", "exit function"]
    runs = [(shapes[i % len(shapes)], round(0.05 + (i * 0.37) % 2.0, 2)) for i in range(EXIT_RUNS)]
    lock = threading.Lock()
    failures = []

    def one(run):
        rc, out, err = run_child(EXIT_CHILD, run, timeout=90)
        if rc != 0 or "returning" not in out:
            with lock:
                failures.append((run, "hung" if rc is None else rc, err.strip()[-300:]))

    started = time.monotonic()
    with ThreadPoolExecutor(PARALLEL) as pool:
        list(pool.map(one, runs))
    aborted = sum(1 for _, rc, _ in failures if rc != "hung")
    hung = len(failures) - aborted
    counts = ", ".join(f"{shapes.count(s) * EXIT_RUNS // len(shapes)} {s}" for s in dict.fromkeys(shapes))
    print(f"collector thread at exit: {aborted} of {len(runs)} aborted, {hung} of {len(runs)} hung "
          f"({counts}; {time.monotonic() - started:.0f} s) (goal: 0 and 0)")
    for run, rc, err in failures[:5]:
        print(f"  {run}: {rc}: {err}")
    missed = []
    if aborted:
        missed.append(f"collector thread at exit: {aborted} of {len(runs)} aborted (goal: 0)")
    if hung:
        missed.append(f"collector thread at exit: {hung} of {len(runs)} hung (goal: 0)")
    return missed


def main():
    missed = report_peers() + report_peers(REFUSED_HOOK_CHILD, ", audit hook refused") + report_exits()
    for line in missed:
        print(f"goal missed: {line}")


if __name__ == "__main__":
    main()

"""The checkpoint callback in runs of several processes: the children that the
multi-process tests and their rate script (bench/training_callbacks/
bench_two_process.py) start, how they are started, and what each run must
show.

Every child ends with `destroy_process_group()` after its last collective, so
that the gloo worker threads are joined before the interpreter's teardown (a
worker that still drops a finished collective's Python tensor then needs the
interpreter, which by then ends such a thread and with it the process)."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap

from support import child_env, communicate_all
from support.upload import meta_of, revisions

# What the application does with groups of its own, on every process: a group
# made before the callback's first decision ("uneven": of some processes, the
# documented way; "even": of all of them) and, after the run, a group with a
# sum over it, which must give the world size.
APPLICATION_GROUPS = textwrap.dedent("""
    import datetime
    import torch
    import torch.distributed as dist

    def groups_before(kind):
        if kind == "uneven":
            dist.new_group(ranks=[0], backend="gloo")
        elif kind == "even":
            dist.new_group(backend="gloo")

    def group_after():
        try:
            total = torch.ones(1)
            dist.all_reduce(total, group=dist.new_group(backend="gloo", timeout=datetime.timedelta(seconds=20)))
            return int(total.item())
        except Exception as e:
            return type(e).__name__
""")

# The default group's store as the callback sees it, on this process: every
# key it writes is recorded in `written`. FAULT names calls that go wrong,
# joined by ",": "METHOD:N", the N-th call of that store method fails before
# it reaches the store, as a store error that passes would; "METHOD:N:after",
# it fails once it has reached the store (a reply lost); "METHOD:N:held", it
# reaches the store only once another process took an answer of the join
# back (as a call that comes late would), which every process's store tells
# the others under TAKEN_BACK. A BasicStore, like a wrapper of an
# application's, lacks compare_set: the main process then reads the requests
# by check, then get.
FAULTY_STORE = textwrap.dedent("""
    import time
    from torch._C._distributed_c10d import ProcessGroup

    written = set()
    TAKEN_BACK = "test/an answer taken back"

    class BasicStore:
        def __init__(self, inner, fault):
            self.inner, self.calls, self.faults = inner, {}, {}
            for item in filter(None, (fault or "").split(",")):
                method, at, *mode = item.split(":")
                self.faults[method, int(at)] = mode[0] if mode else "before"

        def _call(self, method, *args):
            self.calls[method] = self.calls.get(method, 0) + 1
            mode = self.faults.get((method, self.calls[method]))
            if mode == "before":
                raise RuntimeError(f"injected {method} error")
            if mode == "held":
                deadline = time.monotonic() + 20
                while not self.inner.check([TAKEN_BACK]) and time.monotonic() < deadline:
                    time.sleep(0.01)
            if method in ("set", "add"):
                written.add(args[0])
            result = getattr(self.inner, method)(*args)
            if method == "delete_key" and "/answer/" in args[0]:
                self.inner.set(TAKEN_BACK, "1")
            if mode == "after":
                raise RuntimeError(f"injected {method} error")
            return result

    for _method in ("set", "get", "add", "wait", "check", "delete_key"):
        setattr(BasicStore, _method, lambda self, *args, _m=_method: self._call(_m, *args))

    class FaultyStore(BasicStore):
        def compare_set(self, *args):
            return self._call("compare_set", *args)

    real_store = ProcessGroup.get_group_store
    seen_store = None  # the store that the callback reaches

    def inject(fault, store=None, kind=FaultyStore):
        \"\"\"From now on the callback reaches `store` (default: the default
        group's own) through a FaultyStore (or `kind`).\"\"\"
        global seen_store
        seen_store = store or real_store(dist.group.WORLD)
        faulty = kind(seen_store, fault)
        ProcessGroup.get_group_store = lambda pg: faulty

    def keys_left():
        \"\"\"The recorded keys still in the store that the callback reaches.\"\"\"
        return sorted(key for key in written if seen_store.check([key]))
""")

# Three step ends straight on the callback, the second one due on the main
# process; argv: the groups made before.
TIMER_CHILD = APPLICATION_GROUPS + textwrap.dedent("""
    import json, os, sys
    from types import SimpleNamespace
    from transformers import TrainerControl
    from support.upload import StatsStub, trainer_state
    from zentory_sdk.fast.train.callbacks import upload

    rank, size = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    dist.init_process_group("gloo", rank=rank, world_size=size, timeout=datetime.timedelta(seconds=60))
    groups_before(sys.argv[1])
    cb = upload.CheckpointAndUploadCallback(None, None, 1, 1, 1, 1, StatsStub(), upload_interval_minutes=1)
    args = SimpleNamespace(eval_strategy="steps", ddp_timeout=10)
    seen = []
    for age in (0, 120, 0):
        # only the main process's clock counts: the others always look due
        cb.last_save -= datetime.timedelta(seconds=age if rank == 0 else 1000)
        control = TrainerControl()
        cb.on_step_end(args, trainer_state(main=rank == 0), control)
        seen.append(control.should_evaluate)
    after = group_after()
    dist.destroy_process_group()
    print(json.dumps({"seen": seen, "after": after}))
""")

# Step ends straight on the callback in default groups made on one store
# (the main process's clock decides; the others always look due). argv:
#   "fault RANK METHOD:N": one group; that process's N-th store call of METHOD
#       fails, its first call at the second step end being the first counted;
#   "join RANK METHOD:N [basic]": the same, counted from its first call at
#       the first step end, where the processes join (through BasicStores with
#       "basic");
#   "again": a first group in which the second process fails at its second
#       step end (the main one goes on publishing), then a second group whose
#       main process takes each step a little later;
#   "stale member": a first group in which the main process never decides
#       (the second one asks to join and gives up, and its store fails to
#       take the request back, and again when asked again), then a second
#       group whose main process decides first;
#   "not all": one group whose last process holds no callback (the main
#       process's clock is never due);
#   "basic": one group whose callbacks reach the store through a BasicStore.
# The callback reaches the same store in each group, as a default group made
# again on one store does (PyTorch names it "0" again); PyTorch's own keys
# are kept apart, as its backend's connection would otherwise read the
# earlier group's addresses. Prints {"groups": [each step's flag or
# "error: ..." per group], "left": the keys that the callback wrote in the
# last group and that are still there}.
STORE_CHILD = APPLICATION_GROUPS + FAULTY_STORE + textwrap.dedent("""
    import json, os, sys, time
    from types import SimpleNamespace
    from transformers import TrainerControl
    from support.upload import StatsStub, trainer_state
    from zentory_sdk.fast.train.callbacks import upload

    rank, size = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    store = dist.TCPStore("127.0.0.1", int(os.environ["MASTER_PORT"]), size, is_master=rank == 0,
                          timeout=datetime.timedelta(seconds=60))

    groups = []
    shared = dist.PrefixStore("default_pg/0/", store)

    def group(ages, steps=3, fault=None, fault_from=1, delay=0.0, ddp_timeout=3, kind=FaultyStore):
        dist.init_process_group("gloo", store=dist.PrefixStore(f"group{len(groups)}", store), rank=rank,
                                world_size=size, timeout=datetime.timedelta(seconds=60))
        written.clear()
        inject(None, shared, kind)
        cb = upload.CheckpointAndUploadCallback(None, None, 1, 1, 1, 1, StatsStub(), upload_interval_minutes=1)
        args = SimpleNamespace(eval_strategy="steps", ddp_timeout=ddp_timeout)
        seen = []
        for step, age in enumerate(ages[:steps]):
            if step == fault_from and fault:
                inject(fault, shared, kind)
            time.sleep(delay)
            cb.last_save -= datetime.timedelta(seconds=age if rank == 0 else 1000)
            control = TrainerControl()
            try:
                cb.on_step_end(args, trainer_state(main=rank == 0), control)
                seen.append(control.should_evaluate)
            except Exception as e:
                seen.append(f"error: {e}")
        return seen

    def end_group():
        dist.barrier()
        left = keys_left()
        seen_store.delete_key(TAKEN_BACK)
        dist.destroy_process_group()
        return left

    scenario = sys.argv[1].split()
    if scenario[0] in ("fault", "join"):
        groups.append(group((0, 120, 0), fault=scenario[2] if int(scenario[1]) == rank else None,
                            fault_from=1 if scenario[0] == "fault" else 0,
                            kind=BasicStore if scenario[3:] == ["basic"] else FaultyStore))
    elif scenario[0] == "again":
        groups.append(group((120, 120, 120), fault="get:1" if rank == 1 else None))
        end_group()
        groups.append(group((0, 120, 0), delay=0.3 if rank == 0 else 0.0))
    elif scenario[0] == "stale":
        groups.append(group((0,), steps=0 if rank == 0 else 1, ddp_timeout=1, fault="delete_key:1,delete_key:2",
                            fault_from=0))
        end_group()
        groups.append(group((0, 120, 0), delay=1.0 if rank == 1 else 0.0))
    elif scenario[0] == "basic":
        groups.append(group((0, 120, 0), kind=BasicStore))
    else:
        groups.append(group((0, 0, 0), steps=0 if rank == size - 1 else 3))
    print(json.dumps({"groups": groups, "left": end_group()}))
""")

STORE_WAIT = 120


def run_store_children(cwd, scenario, world_size):
    """Runs the store child on `world_size` processes; gives each one's
    (status, stdout, stderr), status None for one stopped after the wait."""
    env = child_env(MASTER_PORT=str(free_port()), WORLD_SIZE=str(world_size), OMP_NUM_THREADS="1")
    procs = [subprocess.Popen([sys.executable, "-c", STORE_CHILD, scenario], env=dict(env, RANK=str(r)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
             for r in range(world_size)]
    return communicate_all(procs, STORE_WAIT)


# What a process that lost a decision says, at that step end and at every
# later one in the group.
READ_FAILED = "error: Could not read the evaluation timer's decision of the main process: "
HAND_FAILED = "error: Could not hand the evaluation timer's decision to the other processes: "
LOST = "error: An evaluation timer's decision was lost earlier in this default group"


# The store children's scenarios and what each process's steps must be,
# per group (see store_problems); the world size is the number of processes
# in `want`.
SHARED_STEPS, FELL_BACK_STEPS = [False, True, False], [False, False, False]


def every(steps, world_size):
    """`want` where every process takes `steps` in one group."""
    return [[steps]] * world_size


STORE_CASES = [
    # a process that cannot take part in a decision says so there and at every
    # later step end of the group; the others go on with the main process
    ("fault 1 get:1", [[SHARED_STEPS], [[False, READ_FAILED + "injected get error", LOST]]]),
    ("fault 1 wait:1", [[SHARED_STEPS], [[False, READ_FAILED + "injected wait error", LOST]]]),
    ("fault 1 add:1", [[SHARED_STEPS], [[False, READ_FAILED + "injected add error", LOST]]]),
    ("fault 0 set:1", [[[False, HAND_FAILED + "injected set error", LOST]], [[False, READ_FAILED, LOST]]]),
    # a group made again on the same store follows its own main process, not
    # what an earlier group left there, and leaves no key behind
    ("again", [[[True, True, True], SHARED_STEPS],
               [[True, READ_FAILED + "injected get error", LOST], SHARED_STEPS]]),
    ("stale member", [[[], SHARED_STEPS], [[False], SHARED_STEPS]]),
    # one process holds no callback: the main one waits once, and the one that
    # asked to take part leaves the shared path with it instead of raising
    ("not all", [[FELL_BACK_STEPS], [FELL_BACK_STEPS], [[]]]),
    # a store wrapper without compare_set still carries the decisions
    ("basic", every(SHARED_STEPS, 2)),
    # a store error at the join before the second process confirmed: both fall
    # back, and the request it took back leaves no key
    ("join 1 set:1", every(FELL_BACK_STEPS, 2)),
    ("join 1 wait:1", every(FELL_BACK_STEPS, 2)),
    ("join 1 get:1", every(FELL_BACK_STEPS, 2)),
    ("join 0 wait:1", every(FELL_BACK_STEPS, 2)),
    # its confirmation may have reached the store: a decision is lost there
    ("join 1 set:2", [[FELL_BACK_STEPS], [[READ_FAILED + "injected set error", LOST, LOST]]]),
]

# Store children whose join ends in step on every process and leaves no key,
# though a removal fails or a process gives up as the main one answers or
# reads its request.
CLEAN_UP_CASES = [
    # a removal that fails once changes nothing and leaves no key: the main
    # process's once every process joined (a request, before or after it
    # reached the store, a confirmation, the last of three, the first of
    # three), and another's of the answer and the decision it read and of the
    # decision's count of readers
    ("join 0 delete_key:1", every(SHARED_STEPS, 2)),
    ("join 0 delete_key:1:after", every(SHARED_STEPS, 2)),
    ("join 0 delete_key:2", every(SHARED_STEPS, 2)),
    ("join 0 delete_key:6", every(SHARED_STEPS, 4)),
    ("join 0 delete_key:1", every(SHARED_STEPS, 4)),
    ("join 1 delete_key:1", every(SHARED_STEPS, 2)),
    ("fault 1 delete_key:1", every(SHARED_STEPS, 2)),
    ("fault 1 delete_key:2:after", every(SHARED_STEPS, 2)),
    # the main process, whose wait failed once the request stood, answers "-"
    # only after the asking process gave up and took its answer back: that
    # answer does not stay
    ("join 0 wait:1:after,set:1:held", every(FELL_BACK_STEPS, 2)),
    # through BasicStores, the main process reads the request (check, then
    # get) as the asking process gives up: it is not held up for the store's
    # whole timeout, and both fall back
    ("join 0 get:1:held basic", every(FELL_BACK_STEPS, 2)),
]


def store_problems(results, want):
    """What is wrong with a run of the store children: each process's steps
    per group as `want` says (a flag, or the start of an error text), and no
    key left of the last group where it ended normally (no error in it)."""
    normal_end = all(isinstance(e, bool) for groups in want for e in groups[-1])
    problems = [f"rank {r}: status {status}: {err[-1500:]}" for r, (status, _, err) in enumerate(results)
                if status != 0]
    if problems:
        return problems
    for r, ((_, out, _), groups) in enumerate(zip(results, want)):
        got = json.loads(out)
        steps_ok = len(got["groups"]) == len(groups) and all(
            len(seen) == len(expected) and all(
                s == e if isinstance(e, bool) else isinstance(s, str) and s.startswith(e)
                for s, e in zip(seen, expected))
            for seen, expected in zip(got["groups"], groups))
        if not steps_ok:
            problems.append(f"rank {r}: steps {got['groups']}, not {groups}")
        if normal_end and got["left"]:
            problems.append(f"rank {r}: keys left {got['left']}")
    return problems


# Real Trainer runs of three steps each, one after the other in one default
# group, under torch.distributed.run; argv: where the callbacks are registered
# in each run, joined by "+" ("main", "all", "all but main", or "first two":
# the processes of rank 0 and 1), "eval" or "none", the groups made before,
# the folder of the runs (holding the platform), and optionally a store fault
# (FAULTY_STORE): "METHOD:N" on the second process from the first run, or
# "RANK RUN METHOD:N". With GROUP_TIMEOUT set, the application makes the
# default group with `timeout=ddp_timeout`, as the Trainer itself does off
# the CPU (on the CPU it takes PyTorch's default of 30 minutes). With LATE
# ("RANK FACTOR") a callback of the application's, before the checkpoint
# callback on that process, takes FACTOR x ddp_timeout at the first step end
# of each run. With KEYS ("recorded", or "basic" for BasicStores) every
# process reaches the store through a wrapper from the first run on, and
# reports the keys that the callbacks wrote and left ("left"), but for
# requests marked withdrawn ("-"), which a BasicStore's may leave and are
# counted apart ("withdrawn left"). Every process records the steps the
# trainer evaluated at.
TRAINING_CHILD = APPLICATION_GROUPS + FAULTY_STORE + textwrap.dedent("""
    import json, logging, os, sys, time
    from pathlib import Path

    from transformers import Trainer, TrainerCallback
    from support.upload import ADAPTER_ID, TokenRows, quiet_console, tiny_lm, training_args
    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.fast.train.callbacks import upload
    from zentory_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

    DDP_TIMEOUT = 10
    rank, runs, eval_data, before, out = (
        int(os.environ["RANK"]), sys.argv[1].split("+"), sys.argv[2] == "eval", sys.argv[3], Path(sys.argv[4]))
    fault = sys.argv[5].split() if len(sys.argv) > 5 else []
    if len(fault) == 1:  # the second process, from the first run
        fault = ["1", "0", *fault]
    fault_rank, fault_run, fault = (int(fault[0]), int(fault[1]), fault[2]) if fault else (None, None, None)
    late_rank, late_factor = os.environ.get("LATE", "-1 0").split()
    late_rank, late_factor = int(late_rank), float(late_factor)
    keys = os.environ.get("KEYS")
    store_kind = BasicStore if keys == "basic" else FaultyStore
    if os.environ.get("GROUP_TIMEOUT"):
        dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=DDP_TIMEOUT))

    class Late(TrainerCallback):
        def on_step_end(self, args, state, control, **kwargs):
            if state.global_step == 1:
                time.sleep(late_factor * DDP_TIMEOUT)

    class Evaluated(TrainerCallback):
        def __init__(self):
            self.steps = []

        def on_evaluate(self, args, state, control, **kwargs):
            self.steps.append(state.global_step)

    def holds(registered):
        return {"main": rank == 0, "all": True, "all but main": rank > 0, "first two": rank < 2}[registered]

    errors = []
    # the callbacks' error lines (with CI set, Transformers hands its warnings to the root logger too)
    logging.getLogger().addHandler(type("Keep", (logging.Handler,), {"emit": lambda h, r: errors.append(r.getMessage())})(
        logging.ERROR))
    report = {"rank": rank, "evals": [], "evaluated": [], "errors": [], "seconds": []}
    for number, registered in enumerate(runs):
        errors.clear()
        model = tiny_lm()
        evaluated = Evaluated()
        callbacks = []
        if holds(registered):
            platform = FolderPlatformClient(out / "platform")
            stats = StatisticsCollectionCallback(model, console=quiet_console())
            callbacks = [stats, upload.CheckpointAndUploadCallback(
                platform, platform.get(f"adapters/{ADAPTER_ID}", response_class=upload.AdapterMeta),
                "recipe-1", 2, "model-1", 5, stats, output_dir=str(out / "checkpoint"), upload_interval_minutes=0)]
        trainer = Trainer(model=model, args=training_args(out / f"trainer{rank}-{number}", max_steps=3,
                                                          ddp_timeout=DDP_TIMEOUT),
                          train_dataset=TokenRows(12), eval_dataset=TokenRows(4, seed=1) if eval_data else None,
                          callbacks=([Late()] if rank == late_rank else []) + callbacks + [evaluated])
        if number == 0:
            groups_before(before)
        if keys and number == 0:
            inject(None, kind=store_kind)
        if fault and number == fault_run and rank == fault_rank:
            inject(fault, kind=store_kind)
        started = time.monotonic()
        trainer.train()
        report["seconds"].append(time.monotonic() - started)
        report["evals"].append([e["step"] for e in callbacks[0].eval_logs.to_list()] if callbacks else None)
        report["evaluated"].append(evaluated.steps)
        report["errors"].append(list(errors))
    report["after"] = group_after()
    if keys:
        left = keys_left()
        withdrawn = [k for k in left if "/member/" in k and seen_store.get(k) == b"-"]
        report["left"], report["withdrawn left"] = [k for k in left if k not in withdrawn], len(withdrawn)
        dist.barrier()  # the main process keeps the store until every process has read it
    dist.destroy_process_group()
    # one write: the processes end together and share the pipe
    sys.stdout.write("report " + json.dumps(report) + "\\n")
""")

TIMER_WAIT = 120  # seconds for all timer children together
TRAINING_WAIT = 150


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_timer_children(cwd, world_size, before):
    """Runs the timer child on `world_size` processes; gives each one's
    (status, stdout, stderr), status None for one stopped after the wait."""
    env = child_env(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()), WORLD_SIZE=str(world_size),
                    OMP_NUM_THREADS="1")
    procs = [subprocess.Popen([sys.executable, "-c", TIMER_CHILD, before], env=dict(env, RANK=str(r)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
             for r in range(world_size)]
    results = communicate_all(procs, TIMER_WAIT)
    return [(status, out, "stopped after the wait" if status is None else err) for status, out, err in results]


def timer_problems(results):
    """What is wrong with a run of the timer children: every process follows
    the main one's single request, and the group made afterwards works."""
    problems = [f"rank {r}: status {status}: {err[-1500:]}" for r, (status, _, err) in enumerate(results)
                if status != 0]
    if problems:
        return problems
    want = {"seen": [False, True, False], "after": len(results)}
    return [f"rank {r}: {out.strip()}" for r, (_, out, _) in enumerate(results) if json.loads(out) != want]


def run_training(folder, nproc, registered, eval_data, before, *fault, group_timeout=False, late=None, keys=None):
    """Runs the training child under torch.distributed.run in `folder`, which
    holds the platform; gives (status, reports sorted by rank, stderr). `late`:
    (rank, factor of ddp_timeout) for the LATE of the child; `keys`: its
    KEYS."""
    script = folder / "child.py"
    script.write_text(TRAINING_CHILD)
    cmd = [sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", str(nproc), "--master-addr",
           "127.0.0.1", "--master-port", str(free_port()), str(script), registered, eval_data, before, str(folder),
           *fault]
    env = child_env(OMP_NUM_THREADS="1", **({"GROUP_TIMEOUT": "1"} if group_timeout else {}),
                    **({"LATE": f"{late[0]} {late[1]}"} if late else {}), **({"KEYS": keys} if keys else {}))
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=folder, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=TRAINING_WAIT)
    except subprocess.TimeoutExpired:
        out, err = "", "stopped after the wait"
    finally:
        if proc.poll() is None:
            proc.terminate()  # the launcher stops its workers (they run in sessions of their own)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    reports = sorted((json.loads(line[len("report "):]) for line in out.splitlines() if line.startswith("report ")),
                     key=lambda r: r["rank"])
    return proc.returncode, reports, err


# The revisions of one run: the start, a save at each of its three steps (at
# the evaluation the timer asked for, or at the step end), the end.
RUN_REVISIONS = [("training", 0), ("training", 1), ("training", 2), ("training", 3), ("finished", 3)]


def training_problems(run, platform, nproc, *expected):
    """What is wrong with the training runs of one child: for each run, an
    (evals, shared) pair in `expected`: every process evaluated at the steps
    `evals` (as the main process's statistics saw, where it holds them), every
    process that holds the callback logged the timer line once unless the
    decisions were `shared`, and no process logged anything else; every group
    made afterwards works; where the keys were recorded, no process left one
    (but withdrawn requests); the platform holds the five revisions of each
    run in which the main process holds the callback, all ready."""
    status, reports, err = run
    if status != 0:
        return [f"status {status}: {err[-3000:]}"]
    if [r["rank"] for r in reports] != list(range(nproc)):
        return [f"reports of ranks {[r['rank'] for r in reports]}"]
    problems = []
    for report in reports:
        rank = report["rank"]
        for number, ((evals, shared), seen, evaluated, errors) in enumerate(
                zip(expected, report["evals"], report["evaluated"], report["errors"])):
            where = f"rank {rank}, run {number}"
            if evaluated != evals:
                problems.append(f"{where}: evaluated at steps {evaluated}, not {evals}")
            if rank == 0 and seen is not None and seen != evals:
                problems.append(f"{where}: the statistics saw evaluations at steps {seen}, not {evals}")
            timer_errors = [e for e in errors if "evaluation timer" in e]
            if len(timer_errors) != (0 if shared or seen is None else 1):
                problems.append(f"{where}: timer lines {timer_errors}")
            problems += [f"{where}: error line {e!r}" for e in errors if e not in timer_errors]
    problems += [f"rank {r['rank']}: the group made afterwards gave {r['after']}" for r in reports
                 if r["after"] != nproc]
    problems += [f"rank {r['rank']}: keys left {r['left']}" for r in reports if r.get("left")]
    revs = revisions(platform)
    saved = [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revs]
    main_runs = sum(seen is not None for seen in reports[0]["evals"])
    if saved != RUN_REVISIONS * main_runs:
        problems.append(f"revisions {saved}")
    problems += [f"revision {i} {r.record['state']}" for i, r in enumerate(revs) if r.record["state"] != "ready"]
    return problems


def lost_decision_problems(run):
    """What is wrong with a training run in which the second process cannot
    read a decision (its store fails once): the run must end, with an error
    status and that process's error."""
    status, _, err = run
    if "stopped after the wait" in err:
        return ["the run did not end"]
    problems = [] if status != 0 else ["status 0"]
    if READ_FAILED[len("error: "):] + "injected get error" not in err:
        problems.append(f"no error of the second process: {err[-3000:]}")
    return problems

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

# A real Trainer run of three steps under torch.distributed.run; argv: where
# the callbacks are registered ("main" or "all"), "eval" or "none", the groups
# made before, the run's folder (holding the platform).
TRAINING_CHILD = APPLICATION_GROUPS + textwrap.dedent("""
    import json, logging, os, sys, time
    from pathlib import Path

    from transformers import Trainer
    from support.upload import ADAPTER_ID, TokenRows, quiet_console, tiny_lm, training_args
    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.fast.train.callbacks import upload
    from zentory_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

    rank, registered, eval_data, before, out = (
        int(os.environ["RANK"]), sys.argv[1], sys.argv[2] == "eval", sys.argv[3], Path(sys.argv[4]))
    errors = []
    # the callbacks' error lines (with CI set, Transformers hands its warnings to the root logger too)
    logging.getLogger().addHandler(type("Keep", (logging.Handler,), {"emit": lambda h, r: errors.append(r.getMessage())})(
        logging.ERROR))
    model = tiny_lm()
    callbacks = []
    if rank == 0 or registered == "all":
        platform = FolderPlatformClient(out / "platform")
        stats = StatisticsCollectionCallback(model, console=quiet_console())
        callbacks = [stats, upload.CheckpointAndUploadCallback(
            platform, platform.get(f"adapters/{ADAPTER_ID}", response_class=upload.AdapterMeta),
            "recipe-1", 2, "model-1", 5, stats, output_dir=str(out / "checkpoint"), upload_interval_minutes=0)]
    trainer = Trainer(model=model, args=training_args(out / f"trainer{rank}", max_steps=3, ddp_timeout=10),
                      train_dataset=TokenRows(12), eval_dataset=TokenRows(4, seed=1) if eval_data else None,
                      callbacks=callbacks)
    groups_before(before)
    started = time.monotonic()
    trainer.train()
    seconds = time.monotonic() - started
    evals = [e["step"] for e in callbacks[0].eval_logs.to_list()] if callbacks else None
    after = group_after()
    dist.destroy_process_group()
    # one write: the processes end together and share the pipe
    sys.stdout.write("report " + json.dumps({"rank": rank, "evals": evals, "errors": errors, "after": after,
                                             "seconds": seconds}) + "\\n")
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


def run_training(folder, nproc, registered, eval_data, before):
    """Runs the training child under torch.distributed.run in `folder`, which
    holds the platform; gives (status, reports sorted by rank, stderr)."""
    script = folder / "child.py"
    script.write_text(TRAINING_CHILD)
    cmd = [sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", str(nproc), "--master-addr",
           "127.0.0.1", "--master-port", str(free_port()), str(script), registered, eval_data, before, str(folder)]
    proc = subprocess.Popen(cmd, env=child_env(OMP_NUM_THREADS="1"), stdout=subprocess.PIPE,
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


def training_problems(run, platform, nproc, evals, shared):
    """What is wrong with a training run: the main process saw `evals`, logged
    the timer line once unless the decisions were `shared`, and nothing else;
    every group made afterwards works; the platform holds the five revisions,
    all ready."""
    status, reports, err = run
    if status != 0:
        return [f"status {status}: {err[-3000:]}"]
    if [r["rank"] for r in reports] != list(range(nproc)):
        return [f"reports of ranks {[r['rank'] for r in reports]}"]
    problems = []
    main = reports[0]
    if main["evals"] != evals:
        problems.append(f"evaluations at steps {main['evals']}, not {evals}")
    timer_errors = [e for e in main["errors"] if "evaluation timer" in e]
    if len(timer_errors) != (0 if shared else 1):
        problems.append(f"timer lines {timer_errors}")
    problems += [f"error line {e!r}" for e in main["errors"] if e not in timer_errors]
    problems += [f"rank {r['rank']}: the group made afterwards gave {r['after']}" for r in reports
                 if r["after"] != nproc]
    revs = revisions(platform)
    saved = [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revs]
    if saved != [("training", 0), ("training", 1), ("training", 2), ("training", 3), ("finished", 3)]:
        problems.append(f"revisions {saved}")
    problems += [f"revision {i} {r.record['state']}" for i, r in enumerate(revs) if r.record["state"] != "ready"]
    return problems

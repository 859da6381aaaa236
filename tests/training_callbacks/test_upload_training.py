"""Real Trainer runs on the CPU with the statistics and checkpoint callbacks
registered against the folder-backed platform."""

import logging
import re
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import torch

from support.distributed import lost_decision_problems, run_training, training_problems
from support.upload import (
    ADAPTER_ID, CountAsText, Mute, TokenRows, Unprintable, leftovers, meta_of, quiet_console, revisions, table_of,
    tiny_lm, training_args)
from zentory_sdk.fast.train.callbacks import upload
from zentory_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

TRAIN_COLUMNS = ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
EVAL_COLUMNS = ["step", "eval_loss", "eval_runtime", "eval_samples_per_second",
                "eval_steps_per_second", "epoch", "timestamp"]


def make_callbacks(tmp_path, client, model, interval=5):
    """The statistics callback and the checkpoint callback of a run, saving into tmp_path/checkpoint."""
    stats = StatisticsCollectionCallback(model, console=quiet_console())
    ckpt = upload.CheckpointAndUploadCallback(
        client, client.get(f"adapters/{ADAPTER_ID}", response_class=upload.AdapterMeta),
        "recipe-1", 2, "model-1", 5, stats, output_dir=str(tmp_path / "checkpoint"),
        upload_interval_minutes=interval)
    return stats, ckpt


def run(tmp_path, client, interval, eval_data, max_steps, **args):
    from transformers import Trainer

    model = tiny_lm()
    stats, ckpt = make_callbacks(tmp_path, client, model, interval)
    trainer = Trainer(model=model, args=training_args(tmp_path / "trainer", max_steps=max_steps, **args),
                      train_dataset=TokenRows(8), eval_dataset=TokenRows(4, seed=1) if eval_data else None,
                      callbacks=[stats, ckpt])
    trainer.train()
    return stats, ckpt


def test_every_save_of_a_run_is_a_ready_revision_with_its_own_tables_and_meta(
        tmp_path, platform, fresh_display):
    stats, ckpt = run(tmp_path, platform, 5, True, 4, eval_strategy="steps", eval_steps=2)

    revs = revisions(platform)
    # start, the evaluations at steps 2 and 4, the end
    assert [meta_of(r)["state"] for r in revs] == ["training", "training", "training", "finished"]
    assert [meta_of(r)["completed_steps"] for r in revs] == [0, 2, 4, 4]
    assert all(meta_of(r)["total_steps"] == 4 for r in revs)
    for r in revs:
        assert r.record["state"] == "ready" and r.record["fingerprints"] == {}
        assert r.record["dependencies"] == [
            {"id": "model-1", "revision": 5, "type": "model"},
            {"id": "recipe-1", "revision": 2, "type": "recipe"}]
        assert "config.json" in r.files and "model.safetensors" in r.files
    # nothing to tabulate at the start; the end holds everything buffered
    assert not any(k.startswith("_zentory/") for k in revs[0].files)
    last = revs[-1]
    train = table_of(last, "train_metrics.parquet", tmp_path)
    assert list(train.columns) == TRAIN_COLUMNS
    assert train["step"].tolist() == [e["step"] for e in stats.train_logs.to_list()] == [1, 2, 3, 4]
    assert train["loss"].tolist() == pytest.approx([e["loss"] for e in stats.train_logs.to_list()])
    evals = table_of(last, "eval_metrics.parquet", tmp_path)
    assert list(evals.columns) == EVAL_COLUMNS
    assert evals["step"].tolist() == [2, 4]
    # the revision files are the checkpoint folder's files
    local = Path(ckpt.output_dir)
    assert last.files["meta.json"] == (local / "meta.json").read_bytes()
    assert not leftovers(local)

    adapter = platform.read(f"adapters/{ADAPTER_ID}")
    assert adapter["state"] == "ready" and str(adapter["last_revision"]) == str(len(revs))
    assert ckpt.adapter.last_revision == adapter["last_revision"]
    assert stats.progress.live is False
    assert not any(t["description"] == "[green]Uploading" for t in stats.progress.tasks_state.values())


def test_timer_without_evaluation_data_saves_at_the_step_end(tmp_path, platform, fresh_display):
    # an interval of 0 is due at every step end; with no evaluation data the
    # trainer cannot evaluate, so the save happens right there
    stats, ckpt = run(tmp_path, platform, 0, False, 3)

    states = [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revisions(platform)]
    assert states == [("training", 0), ("training", 1), ("training", 2), ("training", 3),
                      ("finished", 3)]


def test_timer_evaluates_on_evaluation_data_without_a_schedule(tmp_path, platform, fresh_display):
    # the default strategy "no": the hooks see no loader before the first evaluation, yet
    # the trainer holds evaluation data, so a due timer asks for an evaluation
    stats, ckpt = run(tmp_path, platform, 0, True, 3)

    revs = revisions(platform)
    assert [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revs] == [
        ("training", 0), ("training", 1), ("training", 2), ("training", 3), ("finished", 3)]
    assert [e["step"] for e in stats.eval_logs.to_list()] == [1, 2, 3]
    assert table_of(revs[-1], "eval_metrics.parquet", tmp_path)["step"].tolist() == [1, 2, 3]


def test_a_second_run_with_the_same_callbacks_starts_unfinished(tmp_path, platform, fresh_display):
    from transformers import Trainer

    model = tiny_lm()
    stats, ckpt = make_callbacks(tmp_path, platform, model)
    trainer = Trainer(model=model, args=training_args(tmp_path / "trainer", max_steps=2),
                      train_dataset=TokenRows(8), eval_dataset=TokenRows(4, seed=1),
                      callbacks=[stats, ckpt])
    trainer.train()
    trainer.evaluate()   # after the final save of the run: the run is still finished
    trainer.train()

    assert [meta_of(r)["state"] for r in revisions(platform)] == [
        "training", "finished", "finished", "training", "finished"]


def test_tensor_values_logged_by_the_trainer_reach_every_table(tmp_path, platform, fresh_display):
    from transformers import Trainer

    class TensorLogs(Trainer):
        """Logs the loss as a 0-dimensional tensor and the learning rate as a NumPy number."""

        def log(self, logs, start_time=None):
            if "loss" in logs:
                logs = dict(logs, loss=torch.tensor(logs["loss"]), learning_rate=np.float32(logs["learning_rate"]))
            super().log(logs, start_time)

    model = tiny_lm()
    stats, ckpt = make_callbacks(tmp_path, platform, model, interval=0)
    trainer = TensorLogs(model=model, args=training_args(tmp_path / "trainer", max_steps=3),
                         train_dataset=TokenRows(8), callbacks=[stats, ckpt])
    trainer.train()

    revs = revisions(platform)
    assert [meta_of(r)["completed_steps"] for r in revs] == [0, 1, 2, 3, 3]
    assert all(r.record["state"] == "ready" for r in revs)
    buffered = stats.train_logs.to_list()
    assert all(isinstance(e["loss"], torch.Tensor) for e in buffered if e["loss"] is not None)
    train = table_of(revs[-1], "train_metrics.parquet", tmp_path)
    assert train["step"].tolist() == [e["step"] for e in buffered] == [1, 2, 3]
    assert train["loss"].tolist() == pytest.approx([e["loss"].item() for e in buffered])
    assert train["learning_rate"].tolist() == pytest.approx([e["learning_rate"] for e in buffered])


def test_odd_values_logged_from_step_2_leave_every_revision_ready_with_full_tables(
        tmp_path, platform, fresh_display):
    from transformers import Trainer, TrainerCallback

    class OddLogs(Trainer):
        """From step 2 on: a 0-d array, a Fraction and a one-element tensor as the loss, a Decimal,
        a complex number and a list as the learning rate."""

        def log(self, logs, start_time=None):
            step = int(self.state.global_step)
            if "loss" in logs and 2 <= step <= 4:
                loss, rate = logs["loss"], logs["learning_rate"]
                odd = {2: (np.array(loss), Decimal(str(rate))), 3: (Fraction(loss), complex(rate)),
                       4: (torch.tensor([loss]), [rate])}
                logs = dict(logs, loss=odd[step][0], learning_rate=odd[step][1])
            super().log(logs, start_time)

    class NumpySteps(TrainerCallback):
        def on_step_end(self, args, state, control, **kwargs):
            if state.global_step >= 2:
                state.global_step = np.int64(state.global_step)

    model = tiny_lm()
    stats, ckpt = make_callbacks(tmp_path, platform, model, interval=0)
    trainer = OddLogs(model=model, args=training_args(tmp_path / "trainer", max_steps=5),
                      train_dataset=TokenRows(12), callbacks=[NumpySteps(), stats, ckpt])
    trainer.train()

    revs = revisions(platform)
    assert [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revs] == [
        ("training", 0), ("training", 1), ("training", 2), ("training", 3), ("training", 4),
        ("training", 5), ("finished", 5)]
    assert all(r.record["state"] == "ready" and meta_of(r)["total_steps"] == 5 for r in revs)
    buffered = stats.train_logs.to_list()
    train = table_of(revs[-1], "train_metrics.parquet", tmp_path)
    assert train["step"].tolist() == [1, 2, 3, 4, 5]
    assert train["loss"].dtype == np.float64
    assert train["loss"].tolist() == pytest.approx([float(e["loss"]) for e in buffered])
    # a complex number and a list among numbers: that column is text (the Decimal as a float)
    rates = [e["learning_rate"] for e in buffered]
    assert train["learning_rate"].tolist() == [str(float(r) if isinstance(r, Decimal) else r) for r in rates]
    assert train["epoch"].dtype == np.float64
    assert type(buffered[1]["loss"]) is np.ndarray and type(buffered[3]["learning_rate"]) is list


UNPRINTABLE, MUTE, COUNT_AS_TEXT = Unprintable(), Mute(), CountAsText()


@pytest.mark.parametrize("odd, text", [
    (Fraction(10**400), str(10**400)),          # too large for a float
    (Decimal("1e400"), "1E+400"),               # finite, though its float would be infinite
    (Decimal("sNaN"), "sNaN"),                  # float() refuses a signalling NaN
    (1 + 2j, "(1+2j)"),                         # no real number
    (np.datetime64("2024-01-02T03:04:05.000000001"), "2024-01-02T03:04:05.000000001"),   # no number
    (b"\x00\xff", "b'\\x00\\xff'"),             # no UTF-8 text: its str()
    ("a\udcffb", "a\\udcffb"),                  # a lone surrogate, escaped as backslashreplace does
    (UNPRINTABLE, repr(UNPRINTABLE)),           # str() raises: its repr()
    (COUNT_AS_TEXT, repr(COUNT_AS_TEXT)),       # str() refuses what __str__ returns: its repr()
    (MUTE, "<unprintable Mute object>"),        # str() and repr() raise
    (10**5000, "<unprintable int object>"),     # beyond the digit limit of str() and repr()
], ids=["huge-fraction", "huge-decimal", "signalling-nan", "complex", "nanosecond-date", "bytes", "surrogate",
        "unprintable", "str-not-text", "mute", "huge-int"])
def test_a_value_without_a_number_on_every_path_makes_its_columns_text_and_every_save_goes_on(
        tmp_path, platform, fresh_display, caplog, odd, text):
    from transformers import PrinterCallback, Trainer, TrainerCallback

    class Odd(TrainerCallback):
        """Puts the odd value in as the learning rate, a layer value and the evaluation loss of step 2,
        and as the loss of step 3, for the callbacks after it (a layer entry at every step end)."""

        def on_step_end(self, args, state, control, **kwargs):
            stats.layer_logs["h.0"].add({"step": state.global_step, "norm": odd if state.global_step == 2 else 0.5})

        def on_log(self, args, state, control, logs=None, **kwargs):
            if "loss" in logs:
                logs.update({2: {"learning_rate": odd}, 3: {"loss": odd}}.get(state.global_step, {}))

        def on_evaluate(self, args, state, control, metrics=None, **kwargs):
            if state.global_step == 2:
                metrics["eval_loss"] = odd

    model = tiny_lm()
    # due at every step end: an evaluation, and its save, after every step
    stats, ckpt = make_callbacks(tmp_path, platform, model, interval=0)
    trainer = Trainer(model=model, args=training_args(tmp_path / "trainer", max_steps=4),
                      train_dataset=TokenRows(8), eval_dataset=TokenRows(4, seed=1),
                      callbacks=[Odd(), stats, ckpt])
    trainer.remove_callback(PrinterCallback)   # it prints the logs through repr(), which MUTE refuses
    with caplog.at_level(logging.ERROR):
        trainer.train()

    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    revs = revisions(platform)
    assert [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revs] == [
        ("training", 0), ("training", 1), ("training", 2), ("training", 3), ("training", 4), ("finished", 4)]
    assert all(r.record["state"] == "ready" for r in revs)
    # the buffers keep the values as logged; each table cell is the text of its own value
    train, evals = stats.train_logs.to_list(), stats.eval_logs.to_list()
    assert train[1]["learning_rate"] is odd and train[2]["loss"] is odd and evals[1]["eval_loss"] is odd

    def cells(entries, key):
        return [text if e[key] is odd else str(e[key]) for e in entries]

    # the save after the evaluation of step 3, and the final save
    for rev, steps in [(revs[3], 3), (revs[-1], 4)]:
        table = table_of(rev, "train_metrics.parquet", tmp_path)
        assert table["step"].tolist() == list(range(1, steps + 1))
        assert table["learning_rate"].tolist() == cells(train[:steps], "learning_rate")
        assert table["loss"].tolist() == cells(train[:steps], "loss")
        assert table["epoch"].dtype == np.float64
        table = table_of(rev, "eval_metrics.parquet", tmp_path)
        assert table["eval_loss"].tolist() == cells(evals[:steps], "eval_loss")
        table = table_of(rev, "layer_metrics.parquet", tmp_path)
        assert table["norm"].tolist() == ["0.5", text, "0.5", "0.5"][:steps]
    # the evaluation panel shows the tables' text (however the console wraps it)
    shown = re.sub(r"[\s│]", "", stats.console.file.getvalue())
    assert re.sub(r"\s", "", f"eval_loss:{text}") in shown


def test_callbacks_reached_through_another_callback_save_at_the_step_end(
        tmp_path, platform, fresh_display):
    from transformers import Trainer, TrainerCallback

    class Forward(TrainerCallback):
        """Hands every hook on to the callbacks it wraps."""

        def __init__(self, inner):
            self.inner = inner

    def forwarding(name):
        def hook(self, args, state, control, **kwargs):
            for cb in self.inner:
                getattr(cb, name)(args, state, control, **kwargs)
        return hook

    for name in [n for n in vars(TrainerCallback) if n.startswith("on_")]:
        setattr(Forward, name, forwarding(name))

    model = tiny_lm()
    stats, ckpt = make_callbacks(tmp_path, platform, model, interval=0)
    trainer = Trainer(model=model, args=training_args(tmp_path / "trainer", max_steps=3),
                      train_dataset=TokenRows(8), callbacks=[Forward([stats, ckpt])])
    trainer.train()

    assert [(meta_of(r)["state"], meta_of(r)["completed_steps"]) for r in revisions(platform)] == [
        ("training", 0), ("training", 1), ("training", 2), ("training", 3), ("finished", 3)]


EVERY_STEP, NONE = [1, 2, 3], []  # evaluations that every process sees in a run
SHARED, FELL_BACK = (EVERY_STEP, True), (NONE, False)


@pytest.mark.parametrize("nproc, registered, eval_data, before, group_timeout, expected", [
    (2, "main", "none", "none", False, [(NONE, True)]),
    # evaluation data with the callback on the main process alone: one bounded wait, then saves there
    (2, "main", "eval", "none", False, [FELL_BACK]),
    (2, "all", "eval", "none", False, [SHARED]),
    # a group of some processes made first takes nothing from the timer's decisions
    (2, "all", "eval", "uneven", False, [SHARED]),
    # the default group's own timeout is ddp_timeout (as the Trainer makes it
    # off the CPU): the processes without the callback wait in their next
    # collective while the main process waits for them, and must not time out
    (2, "main", "eval", "none", True, [FELL_BACK]),
    (4, "first two", "eval", "none", True, [FELL_BACK]),
    (2, "all", "eval", "none", True, [SHARED]),
    # each run finds its set-up anew: shared, then the wrong one, then shared again
    (2, "all+main+all", "eval", "none", True, [SHARED, FELL_BACK, SHARED]),
    # the main process holds none: those that do wait as long as it would, then fall back
    (2, "all but main", "eval", "none", True, [FELL_BACK]),
], ids=["main-only", "main-only-with-evaluation-data", "every-process", "every-process-after-an-uneven-group",
        "group-timeout-main-only", "group-timeout-first-two-of-four", "group-timeout-every-process",
        "group-timeout-every-process-then-main-only-then-every-process", "group-timeout-all-but-main"])
def test_multi_process_runs_finish_with_complete_revisions(tmp_path, platform, nproc, registered, eval_data,
                                                           before, group_timeout, expected):
    run = run_training(tmp_path, nproc, registered, eval_data, before, group_timeout=group_timeout)
    problems = training_problems(run, platform, nproc, *expected)
    assert not problems, "\n".join(problems)


# The right set-up with the default group made with timeout=ddp_timeout: at
# the first step end of a run each side waits at most half of ddp_timeout for
# the other, so a process later than that makes the run fall back on every
# process (never end it), and a smaller skew either way still shares.
@pytest.mark.parametrize("late, expected", [
    ((1, 0.6), FELL_BACK),
    ((0, 0.6), FELL_BACK),
    ((1, 0.3), SHARED),
    ((0, 0.3), SHARED),
], ids=["second-late", "main-late", "second-a-little-late", "main-a-little-late"])
def test_a_process_late_at_its_first_step_end_shares_or_falls_back_on_every_process(
        tmp_path, platform, late, expected):
    run = run_training(tmp_path, 2, "all", "eval", "none", group_timeout=True, late=late)
    problems = training_problems(run, platform, 2, expected)
    assert not problems, "\n".join(problems)


def test_a_store_error_at_the_main_processs_join_makes_that_run_fall_back_on_every_process(tmp_path, platform):
    # its wait for the others fails once, in the second of three runs; the
    # other process asks a little later, is never answered, and gives up in time
    run = run_training(tmp_path, 2, "all+all+all", "eval", "none", "0 1 wait:1", group_timeout=True,
                       late=(1, 0.1))
    problems = training_problems(run, platform, 2, SHARED, FELL_BACK, SHARED)
    assert not problems, "\n".join(problems)


# A removal at the join or after a decision that fails once (before or after
# it reached the store) changes nothing: every process shares, and the run
# ends normally, leaving no key.
@pytest.mark.parametrize("nproc, fault", [
    (2, "0 0 delete_key:1:after"),  # the main process's of the request, once every process joined
    (2, "0 0 delete_key:2"),        # of the confirmation
    (4, "0 0 delete_key:6"),        # of the last confirmation of three
    (2, "1 0 delete_key:2"),        # the second process's of the first decision, which it read last
], ids=["request-reached-the-store", "confirmation", "last-of-three-confirmations", "decision-read"])
def test_a_failed_removal_leaves_the_decisions_shared(tmp_path, platform, nproc, fault):
    run = run_training(tmp_path, nproc, "all", "eval", "none", fault, group_timeout=True, keys="recorded")
    problems = training_problems(run, platform, nproc, SHARED)
    assert not problems, "\n".join(problems)


def test_a_two_process_run_whose_second_process_cannot_read_a_decision_ends_with_its_error(tmp_path, platform):
    # its store fails once as it reads the first decision: the run ends with
    # that process's error, instead of the main process evaluating alone
    problems = lost_decision_problems(run_training(tmp_path, 2, "all", "eval", "none", "get:2"))
    assert not problems, "\n".join(problems)

"""StatisticsCollectionCallback registered with a real Trainer: a tiny GPT-2 with a LoRA adapter."""

import pytest
import torch
from torch.utils.data import IterableDataset
from transformers import Trainer, TrainerCallback, TrainingArguments

from zentory_sdk.fast.train.callbacks import statistic as S
from zentory_sdk.utils.model import tiny_gpt2

pytestmark = pytest.mark.usefixtures("fresh_display")

SEQ = 8


def rows(n, seed):
    g = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(n):
        ids = torch.randint(0, 64, (SEQ,), generator=g)
        out.append({"input_ids": ids, "labels": ids})
    return out


class Stream(IterableDataset):
    """An evaluation set without a length."""

    def __iter__(self):
        return iter(rows(4, seed=2))


class Probe(TrainerCallback):
    """Registered after the statistics callback: records what its tasks show."""

    def __init__(self, stats):
        self.stats, self.train, self.eval = stats, [], []

    def on_step_end(self, args, state, control, **kwargs):
        task = self.stats.progress.tasks_state[self.stats.train_task]
        self.train.append((task["total"], task["completed"], task["fields"].get("current_loss")))

    def on_prediction_step(self, args, state, control, **kwargs):
        self.eval.append(self.stats.progress.tasks_state[self.stats.eval_task]["total"])


@pytest.fixture
def lora_model():
    return tiny_gpt2(lora=True)


def test_training_run(lora_model, console, monkeypatch, tmp_path):
    gpu_steps = []

    def two_gpus(step):
        gpu_steps.append(step)
        return {0: {"step": step, "util": 10.0}, 1: {"step": step, "util": 20.0}}

    monkeypatch.setattr(S, "log_gpu_utilization", two_gpus)
    stats = S.StatisticsCollectionCallback(lora_model, log_gpu_every=2, console=console)
    probe = Probe(stats)
    args = TrainingArguments(output_dir=str(tmp_path), use_cpu=True, max_steps=6,
                             per_device_train_batch_size=2, per_device_eval_batch_size=2,
                             logging_steps=2, eval_strategy="steps", eval_steps=3,
                             save_strategy="no", report_to=[], disable_tqdm=True,
                             learning_rate=1e-2)
    trainer = Trainer(model=lora_model, args=args, train_dataset=rows(12, seed=1),
                      eval_dataset=Stream(), callbacks=[stats, probe],
                      compute_metrics=lambda pred: {"acc[top5]": 0.5, "f1[/macro]": 0.25})
    trainer.train()

    metrics = stats.get_all_metrics()
    train = metrics["train"]
    assert [e["step"] for e in train if e["loss"] is not None] == [2, 4, 6]
    steps = [e["step"] for e in train]
    assert steps == sorted(set(steps))
    assert all(e["flos"] > 0 and e["learning_rate"] is not None for e in train if e["loss"] is not None)
    assert [e["step"] for e in metrics["eval"]] == [3, 6]
    assert all(isinstance(e["eval_loss"], float) and e["eval_runtime"] > 0 for e in metrics["eval"])
    # GPUs sampled at every log event on a multiple of 2: at step 6 the loss, the evaluation
    # and the summary logs; the repeated entries are refused
    assert gpu_steps == [2, 4, 6, 6, 6]
    assert {i: [e["step"] for e in lst] for i, lst in metrics["gpu"].items()} == {
        0: [2, 4, 6], 1: [2, 4, 6]}
    assert metrics["layers"] == {}

    totals = {total for total, _, _ in probe.train}
    assert totals == {6} and [done for _, done, _ in probe.train] == [1, 2, 3, 4, 5, 6]
    # a step ends before its log event: the last step end shows the loss logged at step 4
    losses = {e["step"]: e["loss"] for e in train}
    assert probe.train[0][2] is None and probe.train[-1][2] == format(losses[4], ".4f")
    assert probe.eval and set(probe.eval) == {1}   # the evaluation set has no length

    assert stats.progress.tasks_state == {} and stats.eval_task is None
    assert stats.train_task is not None and stats.progress.live is True
    assert stats.current_step == 6

    out = console.file.getvalue()
    for text in ["Evaluation Results (Step 3)", "Evaluation Results (Step 6)",
                 "eval_acc[top5]: 0.5", "eval_f1[/macro]: 0.25"]:
        assert text in out

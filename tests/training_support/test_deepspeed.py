"""The default DeepSpeed configuration."""

import importlib
import json

import pytest

from zentory_sdk.fast.train.deepspeed import deepspeed1


def at(path):
    value = deepspeed1
    for key in path.split("."):
        value = value[key]
    return value


def test_sections_in_order_and_json_ready():
    assert list(deepspeed1) == [
        "bf16", "fp16", "optimizer", "scheduler", "zero_optimization",
        "gradient_accumulation_steps", "gradient_clipping", "steps_per_print",
        "train_batch_size", "train_micro_batch_size_per_gpu", "wall_clock_breakdown"]
    assert json.loads(json.dumps(deepspeed1)) == deepspeed1


@pytest.mark.parametrize("path, value", [
    ("optimizer.type", "AdamW"),
    ("scheduler.type", "WarmupDecayLR"),
    ("zero_optimization.stage", 1),
    ("zero_optimization.allgather_bucket_size", 2e8),   # a float, as written in the JSON
    ("zero_optimization.reduce_scatter", False),
    ("fp16.loss_scale", 0),                            # dynamic loss scaling
    ("steps_per_print", 2000),
    ("train_micro_batch_size_per_gpu", "auto"),         # left to the trainer
    ("optimizer.params.lr", "auto"),
])
def test_settings_and_their_kinds(path, value):
    assert at(path) == value and type(at(path)) is type(value)


def test_every_import_sees_the_same_object():
    again = importlib.import_module("zentory_sdk.fast.train.deepspeed")
    assert again.deepspeed1 is deepspeed1

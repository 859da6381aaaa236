"""The default DeepSpeed configuration."""

import importlib
import json

EXPECTED = {
    "bf16": {"enabled": "auto"},
    "fp16": {"enabled": "auto", "loss_scale": 0, "loss_scale_window": 1000,
             "initial_scale_power": 16, "hysteresis": 2, "min_loss_scale": 1},
    "optimizer": {"type": "AdamW", "params": {"lr": "auto", "weight_decay": "auto",
                                              "torch_adam": True, "adam_w_mode": True}},
    "scheduler": {"type": "WarmupDecayLR",
                  "params": {"warmup_min_lr": "auto", "warmup_max_lr": "auto",
                             "warmup_num_steps": "auto", "total_num_steps": "auto"}},
    "zero_optimization": {"stage": 1, "allgather_partitions": True,
                          "allgather_bucket_size": 2e8, "overlap_comm": True,
                          "reduce_scatter": False, "reduce_bucket_size": "auto",
                          "contiguous_gradients": True},
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": False,
}


def walk(d, prefix=""):
    for k, v in d.items():
        yield prefix + k, v
        if isinstance(v, dict):
            yield from walk(v, prefix + k + ".")


def test_content_kinds_and_order():
    from zentory_sdk.fast.train.deepspeed import deepspeed1
    assert deepspeed1 == EXPECTED
    # Same keys in the same order at every level, and the same value kinds
    # (2e8 is a float; the counts are ints, not bools).
    assert [(k, type(v)) for k, v in walk(deepspeed1)] == \
        [(k, type(v)) for k, v in walk(EXPECTED)]
    assert json.dumps(deepspeed1) == json.dumps(EXPECTED)


def test_every_import_sees_the_same_object():
    a = importlib.import_module("zentory_sdk.fast.train.deepspeed")
    from zentory_sdk.fast.train.deepspeed import deepspeed1
    b = importlib.import_module("zentory_sdk.fast.train.deepspeed")
    assert a.deepspeed1 is deepspeed1 is b.deepspeed1
    assert callable(a.loads)

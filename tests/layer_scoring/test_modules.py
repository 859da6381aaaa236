"""What loading the scorer modules does, and the gradient self-test program."""

import os
import subprocess
import sys

SELF_TEST_NAMES = ("DummyModel", "dummy_batchfeed", "model", "estimator", "scores", "layer",
                   "score")

# magnitude first: it must leave logging alone; gradient then configures it
LOAD_PROBE = f"""
import importlib, logging
root = logging.getLogger()
for name in ("magnitude", "gradient"):
    mod = importlib.import_module("zentory_sdk.fast.train.layer_scorer." + name)
    print(name, root.level, len(root.handlers),
          getattr(getattr(mod, "logger", None), "name", None),
          [n for n in {SELF_TEST_NAMES!r} if hasattr(mod, n)])
"""

# run the module as a program, then look at what its self-test left behind
SELF_TEST = """
import sys, torch
from zentory_sdk.fast.__main__ import main
main(["train.layer_scorer.gradient"])
mod = sys.modules["__main__"]
print("names", [n for n in NAMES if not hasattr(mod, n)], mod.logger.name,
      mod.estimator.accum_dtype, mod.estimator.hooks)
batches = list(mod.dummy_batchfeed(3, 4))
print("batches", [list(b) for b in batches], [tuple(b["x"].shape) for b in batches])
for bad in ((1.0, 4), (3, True), (None, 4)):
    try:
        mod.dummy_batchfeed(*bad)
    except TypeError as e:
        print("rejected", e)
out1, out2 = mod.model(x=torch.randn(4, 10)), mod.model(x=torch.randn(4, 10))
print("out", isinstance(out1, type), out1.__name__, out1 is out2, out1.loss.dim())
print("out class", out1.__module__, list(vars(out1)))
"""


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env,
                          timeout=120, check=True).stdout.splitlines()


def test_load_effects():
    assert run("-c", LOAD_PROBE) == [
        "magnitude 30 0 None []",
        "gradient 20 1 zentory_sdk.fast.train.layer_scorer.gradient []",
    ]


def test_gradient_module_runs_its_self_test():
    lines = run("-W", "ignore", "-c", f"NAMES = {SELF_TEST_NAMES!r}\n" + SELF_TEST)
    head = lines.index("Layer Sensitivity Scores:")
    scores, checks = lines[head + 1:head + 3], lines[head + 3:]
    # both layers record, the later one first (backward order)
    assert [line.split(":")[0] for line in scores] == ["  layer2", "  layer1"]
    for line in scores:
        record = eval(line.split(": ", 1)[1], {"inf": float("inf"), "nan": float("nan")})
        assert list(record) == ["sensitivity"] and record["sensitivity"] > 0
    assert checks == [
        "names [] __main__ torch.float16 []",
        "batches [['x'], ['x'], ['x']] [(4, 10), (4, 10), (4, 10)]",
        "rejected Argument 'num_batches' has incorrect type (expected int, got float)",
        "rejected Argument 'batch_size' has incorrect type (expected int, got bool)",
        "rejected Argument 'num_batches' has incorrect type (expected int, got NoneType)",
        "out True Out False 0",
        "out class __main__ ['loss', '__module__', '__dict__', '__weakref__', '__doc__']",
    ]

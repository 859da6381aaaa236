"""The adaptive log buffer: acceptance, thinning and the list it hands out."""

import math

import pytest

from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer


def feed(buf, steps):
    for s in steps:
        buf.add({} if s is None else {"step": s})
    return buf


def steps_of(buf):
    return [e.get("step", 0) for e in buf.to_list()]


@pytest.mark.parametrize("max_size, steps, factor, kept", [
    (4, [1, 2, 3, 4], 1, [1, 2, 3, 4]),
    (4, [1, 2, 3, 4, 5], 2, [2, 4]),
    (4, range(1, 11), 4, [4, 8]),
    (2, [10, 20, 30], 2, [10, 20, 30]),          # a pass that drops nothing
    (2, [10, 20, 30, 40], 4, [20, 40]),
    (1, range(1, 9), 8, [8]),
    (1, [0, 1, 2, 3, 4], 8, [0]),               # step 0 stays for good
    (2, [None] * 5, 12, [0] * 5),                # no step: factors 2, 4, 12
    (3, [4, 4, 2, 4], 2, [4, 4, 2, 4]),         # equal and lower steps
    (4, [1, 2, 3, 4, 5, -4, -3], 2, [2, 4, -4]),  # floored remainder
    (10, [4.0, 2.5], 1, [4.0]),
    (1, [2.0, 4.0, 2.5], 2, [2.0, 4.0]),
])
def test_thinning(max_size, steps, factor, kept):
    buf = feed(AdaptiveLogBuffer(max_size=max_size), steps)
    assert buf.skip_factor == factor
    assert steps_of(buf) == kept


def test_refused_entry_starts_no_pass():
    buf = feed(AdaptiveLogBuffer(2), [10, 20, 30])   # 3 stored at factor 2
    buf.add({"step": 31})
    assert buf.skip_factor == 2 and len(buf.logs) == 3


def test_handed_out_list_and_entries_are_the_buffer_own():
    buf = AdaptiveLogBuffer(4)
    before = buf.to_list()
    assert before is buf.logs and before == [] and buf.max_size == 4
    entry = {"step": 1}
    feed(buf, [])
    buf.add(entry)
    entry["loss"] = 0.5
    assert buf.to_list()[0] is entry
    feed(buf, [2, 3, 4, 5])                          # pass: a new list
    assert [e["step"] for e in before] == [1, 2, 3, 4, 5]
    assert buf.to_list() is not before


def test_default_capacity():
    assert AdaptiveLogBuffer().max_size == 2000


def test_step_none_raises_and_changes_nothing():
    buf = feed(AdaptiveLogBuffer(4), [1])
    with pytest.raises(TypeError):
        buf.add({"step": None})
    assert steps_of(buf) == [1] and buf.skip_factor == 1


def test_factor_is_an_unbounded_int():
    buf = feed(AdaptiveLogBuffer(1), [None] * 80)   # ratio k at the k-th entry
    assert buf.skip_factor == math.factorial(80)
    buf.add({"step": math.factorial(80) + 1})      # not a multiple: refused
    assert len(buf.logs) == 80
    buf.add({"step": math.factorial(81)})          # stored; the pass keeps it
    assert buf.skip_factor == math.factorial(81)
    assert len(buf.logs) == 81 and buf.logs[-1]["step"] == math.factorial(81)


@pytest.mark.parametrize("size", [0, -1])
def test_capacity_below_one_is_refused(size):
    with pytest.raises(ValueError, match="max_size must be at least 1"):
        AdaptiveLogBuffer(size)


def test_capacity_beyond_machine_integers():
    big = 2 ** 70
    buf = feed(AdaptiveLogBuffer(big), range(1, 6))
    assert buf.max_size == big and steps_of(buf) == [1, 2, 3, 4, 5]
    with pytest.raises(ValueError, match="max_size must be at least 1"):
        AdaptiveLogBuffer(-big)


class RecordingList(list):
    def append(self, item):
        self.appended = getattr(self, "appended", 0) + 1
        super().append(item)


def test_replaced_attributes_are_used_as_python_values():
    # A list of the caller's own kind is appended to through its own append,
    # and a capacity set to a float divides like any number in the pass.
    buf = AdaptiveLogBuffer(4)
    buf.logs = RecordingList()
    feed(buf, [1, 2])
    assert buf.logs.appended == 2
    buf.max_size = 2.0
    buf.add({"step": 4})
    assert buf.skip_factor == 2 and steps_of(buf) == [2, 4]


class SwapsStateStep:
    """A step whose remainder gives the buffer a new attribute dict."""

    def __init__(self, buf):
        self.buf = buf

    def __mod__(self, factor):
        if self.buf is not None:
            self.buf.__dict__ = {"max_size": 1, "logs": [{"step": 0}], "skip_factor": 1}
            self.buf = None
            [{"step": i} for i in range(8)]    # reuse the memory of the old dict
        return 0


def test_state_replaced_while_the_step_is_tested():
    # add goes on with the buffer's attributes as they are after the remainder
    for _ in range(50):
        buf = AdaptiveLogBuffer(2)
        entry = {"step": SwapsStateStep(buf)}
        buf.add(entry)
    assert buf.skip_factor == 2
    assert buf.to_list() == [{"step": 0}, entry]


CHANGES_FACTOR_DURING_STEP_LOOKUP = """
from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer

class StepTwin:
    # hashes like "step", so looking "step" up compares against it
    def __init__(self, buf):
        self.buf = buf
    def __hash__(self):
        return hash("step")
    def __eq__(self, other):
        self.buf.skip_factor = 1   # frees the factor the buffer held
        return False

buf = AdaptiveLogBuffer(10)
entry = {StepTwin(buf): None, "step": 3}
buf.skip_factor = 10 ** 30 + 7   # held by the instance dict alone
buf.add(entry)
print(buf.skip_factor, len(buf.logs))
"""


def test_factor_replaced_by_the_step_lookup_is_read_after_it(tmp_path):
    # The step is looked up first, then the factor, as in `step % self.skip_factor`;
    # the debug allocator catches a factor read from freed memory.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", CHANGES_FACTOR_DURING_STEP_LOOKUP], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1"]

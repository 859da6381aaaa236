import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest


class Counting:
    """A child-process object that counts the calls made on it."""

    def __init__(self, proc):
        self.proc = proc
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self.proc, name)
        if callable(attr):
            def call(*a, **k):
                self.calls.append(name)
                return attr(*a, **k)
            return call
        return attr


@pytest.fixture
def child():
    started = []

    def start(argv, ready_line=False):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE if ready_line else None)
        if ready_line:
            assert proc.stdout.readline() == b"ready\n"
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if proc.stdout:
            proc.stdout.close()


@pytest.fixture
def kill_calls(monkeypatch):
    """Records every os.kill while still sending it."""
    calls = []
    real = os.kill

    def kill(pid, sig):
        calls.append((pid, sig))
        return real(pid, sig)

    monkeypatch.setattr(os, "kill", kill)
    return calls


def test_construction_keeps_values_in_order_and_probes_nothing(jobshell):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"probed {name}")

    proc = Untouchable()
    h = jobshell.ZentoryProcess(proc, "t", "/rc", "/log", 812, True)
    assert list(vars(h).items()) == [
        ("process", proc), ("thread", "t"), ("return_code_path", "/rc"),
        ("log_file", "/log"), ("pid", 812), ("ipython_mode", True), ("_is_running", True),
    ]
    assert type(h).__bases__ == (object,)


def test_ended_child_is_seen_once_and_never_probed_again(jobshell, child):
    proc = child(["true"])
    proc.wait()
    counted = Counting(proc)
    h = jobshell.ZentoryProcess(process=counted, pid=812)
    assert h.is_running() is False
    assert h.is_running() is False
    assert counted.calls == ["poll"]
    assert h.get_return_code() == 0
    assert h.wait() == 0
    assert h.terminate() is True
    assert counted.calls == ["poll", "wait"]
    assert str(h) == repr(h) == "ZentoryProcess(pid=812, status=completed (return code: 0))"


def test_running_child_wait_with_timeout_then_terminate(jobshell, child):
    proc = child(["sleep", "30"])
    h = jobshell.ZentoryProcess(process=proc, pid=proc.pid)
    assert str(h) == f"ZentoryProcess(pid={proc.pid}, status=running)"
    assert h.get_return_code() is None
    start = time.monotonic()
    assert h.wait(0.5) is None
    assert 0.4 <= time.monotonic() - start < 3
    assert h._is_running is True
    assert h.wait(0) is None  # an integer time-out is accepted
    assert h.terminate() is True
    assert h.get_return_code() == -signal.SIGTERM
    assert h._is_running is False


@pytest.mark.parametrize("timeout, least", [(1, 0.9), (0, 0.0)])
def test_terminate_kills_a_child_that_ignores_sigterm(
    jobshell, child, ignores_sigterm, timeout, least
):
    proc = child(ignores_sigterm, ready_line=True)
    h = jobshell.ZentoryProcess(process=proc, pid=proc.pid)
    start = time.monotonic()
    assert h.terminate(timeout) is True
    assert least <= time.monotonic() - start < least + 2
    assert h.get_return_code() == -signal.SIGKILL


@pytest.mark.parametrize(
    "call, given, expected",
    [
        (lambda h: h.terminate(2.5), "float", "int"),
        (lambda h: h.terminate(None), "NoneType", "int"),
        (lambda h: h.terminate(True), "bool", "int"),
        (lambda h: h.wait("1"), "str", "float"),
    ],
)
def test_timeout_of_the_wrong_kind_is_refused(jobshell, call, given, expected):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"probed {name}")

    h = jobshell.ZentoryProcess(process=Untouchable(), pid=1)
    with pytest.raises(TypeError) as err:
        call(h)
    assert str(err.value) == (
        f"Argument 'timeout' has incorrect type (expected {expected}, got {given})"
    )


def test_status_of_another_kind_is_a_type_error(jobshell):
    class Odd:
        returncode = "3"

        def poll(self):
            return "3"

        def wait(self, timeout=None):
            return "3"

    h = jobshell.ZentoryProcess(process=Odd())
    with pytest.raises(TypeError, match=r"expected int, got str"):
        h.get_return_code()
    with pytest.raises(TypeError, match=r"expected int, got str"):
        jobshell.ZentoryProcess(process=Odd()).wait()


# notebook-shell mode: the child is known by its process id only


def test_notebook_handle_probes_with_signals_and_never_knows_the_status(
    jobshell, reaped, kill_calls
):
    pid = reaped(["sleep", "30"])
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True, log_file="/tmp/x.log")
    assert h.is_running() is True
    assert kill_calls == [(pid, 0)]
    assert h.get_return_code() is None
    assert h.terminate() is True
    # liveness probes (is_running, get_return_code, terminate), SIGTERM, and
    # the probe a second later that finds the child gone
    assert kill_calls == [(pid, 0)] * 3 + [(pid, signal.SIGTERM), (pid, 0)]
    assert h._is_running is False
    calls = len(kill_calls)
    assert h.is_running() is False and h.wait() is None and h.wait(1) is None
    assert h.terminate() is True
    assert len(kill_calls) == calls
    assert str(h) == f"ZentoryProcess(pid={pid}, status=completed (return code: None))"


def test_notebook_wait_times_out_while_the_child_runs(jobshell, reaped, kill_calls):
    pid = reaped(["sleep", "30"])
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True)
    start = time.monotonic()
    assert h.wait(1) is None
    assert 0.9 <= time.monotonic() - start < 2.5
    assert len(kill_calls) == 2  # one probe every half second
    assert h.is_running() is True
    del kill_calls[:]
    assert h.wait(0) is None and h.wait(-1) is None
    assert kill_calls == []


def test_notebook_wait_returns_once_the_child_ends(jobshell, reaped):
    pid = reaped(["sleep", "0.3"])
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True)
    start = time.monotonic()
    assert h.wait() is None
    assert time.monotonic() - start < 2
    assert h._is_running is False


@pytest.mark.parametrize("timeout, signals", [(1, [0, 15, 0, 9]), (0, [0, 15, 9])])
def test_notebook_terminate_escalates_to_sigkill(
    jobshell, reaped, kill_calls, ignores_sigterm, timeout, signals
):
    pid = reaped(ignores_sigterm, ready_line=True)
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True)
    start = time.monotonic()
    assert h.terminate(timeout) is True
    assert timeout - 0.1 <= time.monotonic() - start < timeout + 1
    assert [sig for _, sig in kill_calls] == signals
    assert h._is_running is False


def test_notebook_terminate_reports_a_failed_sigkill(jobshell, reaped, monkeypatch):
    pid = reaped(["sleep", "30"])
    real = os.kill
    refused = set()

    def kill(p, sig):
        if sig in refused:
            raise PermissionError(1, "Operation not permitted")
        return real(p, sig) if sig == 0 else None

    monkeypatch.setattr(os, "kill", kill)
    refused.add(signal.SIGKILL)
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True)
    assert h.terminate(0) is False
    assert h._is_running is True
    refused.add(0)
    assert h.is_running() is False
    assert h._is_running is False


@pytest.mark.parametrize("pid", [None, 0, -1, -812, np.int64(-1), np.int32(0)])
def test_notebook_handle_without_a_signalable_pid_signals_nothing(jobshell, kill_calls, pid):
    # os.kill takes integers of other kinds too: kill(-1, SIGTERM) would reach
    # every process of the user
    h = jobshell.ZentoryProcess(pid=pid, ipython_mode=True)
    assert h.is_running() is False
    assert h.get_return_code() is None
    assert h.wait() is None and h.wait(1) is None
    assert h.terminate() is False
    assert kill_calls == []
    assert str(h) == f"ZentoryProcess(pid={pid}, status=completed (return code: None))"


def test_pid_that_is_no_integer_reaches_the_caller(jobshell):
    h = jobshell.ZentoryProcess(pid="812", ipython_mode=True)
    with pytest.raises(TypeError):
        h.is_running()
    assert h._is_running is True


# a handle with a return-code file and no child-process object


@pytest.mark.parametrize(
    "content, status",
    [(b"137\n", 137), (b"-9", -9), (b"", None), (b"done", None), (b"\xff\xfe", None), (None, None)],
)
def test_return_code_file_is_read_without_a_child_object(jobshell, tmp_path, content, status):
    path = tmp_path / "rc"
    if content is not None:
        path.write_bytes(content)
    h = jobshell.ZentoryProcess(return_code_path=str(path), pid=812)
    assert h.is_running() is False
    assert h.get_return_code() == status
    assert h.wait() == status
    assert h.terminate() is False
    assert str(h) == f"ZentoryProcess(pid=812, status=completed (return code: {status}))"


def test_unreadable_return_code_path_is_an_os_error(jobshell, tmp_path):
    h = jobshell.ZentoryProcess(return_code_path=str(tmp_path))
    with pytest.raises(IsADirectoryError):
        h.get_return_code()


def test_waiting_on_a_daemon_thread_does_not_break_interpreter_exit(tmp_path):
    # the child ends while the interpreter is finalizing (slowed down by a
    # large heap), which wakes a daemon thread inside the handle's wait; the
    # other one wakes from its half-second sleeps between probes
    caller = tmp_path / "caller.py"
    caller.write_text(
        "import subprocess, sys, threading\n"
        "from zentory_sdk.fast.processes.jobshell import ZentoryProcess\n"
        "heap = [{'i': i} for i in range(1_000_000)]\n"
        "proc = subprocess.Popen(['sleep', sys.argv[1]])\n"
        "handle = ZentoryProcess(process=proc, pid=proc.pid)\n"
        "threading.Thread(target=handle.wait, daemon=True).start()\n"
        "by_pid = ZentoryProcess(pid=proc.pid, ipython_mode=True)\n"
        "threading.Thread(target=by_pid.wait, daemon=True).start()\n"
    )
    for delay in ("0.05", "0.1", "0.15", "0.2"):
        done = subprocess.run(
            [sys.executable, str(caller), delay],
            capture_output=True,
            timeout=60,
            env=dict(os.environ, LIBC_FATAL_STDERR_="1"),
        )
        assert (delay, done.returncode, done.stderr) == (delay, 0, b"")

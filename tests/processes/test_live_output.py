import json
import os
import shlex
import subprocess
import sys
import textwrap
import time

import pytest

PY = sys.executable


def py(code):
    return [PY, "-c", textwrap.dedent(code)]


def finish(handle):
    """Waits for a detached launch to end completely and removes its file."""
    status = handle.wait(timeout=30)
    handle.thread.join(timeout=30)
    assert not handle.thread.is_alive()
    with open(handle.return_code_path) as f:
        recorded = f.read()
    os.remove(handle.return_code_path)
    return status, recorded


@pytest.mark.parametrize(
    "code, output, status",
    [
        ("print('line 1'); print('line 2')", b"line 1\r\nline 2\r\n", 0),
        ("", b"", 0),
        ("import sys; print('bye'); sys.exit(3)", b"bye\r\n", 3),
        ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", b"", -9),
    ],
    ids=["lines", "silent", "exit-3", "signal-9"],
)
def test_synchronous_launch_copies_output_and_returns_status(
    jobshell, byte_stdout, fd_guard, code, output, status
):
    assert jobshell.run_with_live_output(py(code)) == status
    assert byte_stdout.data == output


def test_child_writes_to_a_terminal_and_inherits_only_its_standard_descriptors(
    jobshell, byte_stdout
):
    # an inheritable descriptor of the caller must not reach the child
    r, w = os.pipe()
    os.set_inheritable(r, True)
    os.set_inheritable(w, True)
    try:
        jobshell.run_with_live_output(
            py(
                """
                import json, os
                fds = []
                for name in os.listdir("/proc/self/fd"):
                    try:
                        os.fstat(int(name))
                        fds.append(int(name))
                    except OSError:
                        pass
                with open("/proc/self/stat") as f:
                    tty_nr = int(f.read().rsplit(")", 1)[1].split()[4])
                print(json.dumps({"fds": sorted(fds), "tty": [os.isatty(1), os.isatty(2)],
                                  "same": os.ttyname(1) == os.ttyname(2),
                                  "controlling": tty_nr == os.fstat(1).st_rdev}))
                """
            )
        )
    finally:
        os.close(r)
        os.close(w)
    seen = json.loads(byte_stdout.data)
    assert max(seen["fds"]) <= 2 and {1, 2} <= set(seen["fds"])
    assert seen["tty"] == [True, True] and seen["same"]
    assert not seen["controlling"]


ECHO_ARGS = "import json, sys; print(json.dumps(sys.argv[1:]))"


@pytest.mark.parametrize(
    "tail, expected",
    [
        ("'a b' c", ["a b", "c"]),
        ("'it'\"'\"'s' \"q\\\"d\" back\\ slash", ["it's", 'q"d', "back slash"]),
        ('"a\\b" x#y $HOME', ["a\\b", "x#y", "$HOME"]),
    ],
)
def test_text_command_is_split_by_posix_quoting_without_expansion(
    jobshell, byte_stdout, tail, expected
):
    command = f"{shlex.quote(PY)} -c {shlex.quote(ECHO_ARGS)} {tail}"
    assert jobshell.run_with_live_output(command) == 0
    assert json.loads(byte_stdout.data) == expected


def test_sequence_command_is_passed_unchanged(jobshell, byte_stdout):
    jobshell.run_with_live_output([PY, "-c", ECHO_ARGS, "'a b'", "c"])
    assert json.loads(byte_stdout.data) == ["'a b'", "c"]


@pytest.mark.parametrize("daemon", [False, True])
@pytest.mark.parametrize(
    "command, error",
    [
        ('echo "open', ValueError),
        ("echo trailing\\", ValueError),
        (["/nonexistent/program"], FileNotFoundError),
        ("no-such-program-here", FileNotFoundError),
    ],
)
def test_failed_launch_starts_nothing_and_leaves_nothing_open(
    jobshell, byte_stdout, private_tmp, fd_guard, daemon, command, error
):
    with pytest.raises(error):
        jobshell.run_with_live_output(command, daemon=daemon)
    assert list(private_tmp.iterdir()) == []
    assert byte_stdout.events == []


def test_bytes_pass_unchanged_in_chunks_each_flushed(jobshell, byte_stdout):
    # 3 MiB written at once, without line feeds (which the terminal turns
    # into CR LF) and with bytes that are not UTF-8
    block = bytes(b for b in range(256) if b != 10) * 4
    count = (3 * 1024 * 1024) // len(block) + 1
    code = f"""
        import os
        data = bytes(b for b in range(256) if b != 10) * 4 * {count}
        view = memoryview(data)
        while view:
            view = view[os.write(1, view):]
        """
    assert jobshell.run_with_live_output(py(code)) == 0
    assert byte_stdout.data == block * count
    writes = [i for i, (kind, _) in enumerate(byte_stdout.events) if kind == "write"]
    assert len(writes) >= 3
    assert all(byte_stdout.events[i + 1][0] == "flush" for i in writes)
    assert max(len(d) for kind, d in byte_stdout.events if kind == "write") <= 1 << 20


def test_text_only_stdout_receives_decoded_text(jobshell, text_stdout):
    # "é" split over two reads, then a byte that is no UTF-8
    code = """
        import os, time
        os.write(1, "hé".encode()[:2])
        time.sleep(0.3)
        os.write(1, "hé".encode()[2:] + " ✓".encode() + b"\\xff")
        """
    assert jobshell.run_with_live_output(py(code)) == 0
    assert text_stdout.getvalue() == "hé ✓\ufffd"


def test_synchronous_launch_waits_for_processes_holding_the_terminal(jobshell, byte_stdout):
    start = time.monotonic()
    status = jobshell.run_with_live_output(["sh", "-c", "(sleep 0.5; echo late) & echo early"])
    assert status == 0
    assert time.monotonic() - start >= 0.45
    assert byte_stdout.data == b"early\r\nlate\r\n"


@pytest.mark.parametrize(
    "code, status",
    [
        ("import time; time.sleep(0.5); print('done')", 0),
        ("import os, time; time.sleep(0.5); os.kill(os.getpid(), 9)", -9),
    ],
)
def test_detached_launch_returns_a_handle_and_records_the_status(
    jobshell, byte_stdout, fd_guard, code, status
):
    handle = jobshell.run_with_live_output(py(code), daemon=True)
    assert isinstance(handle, jobshell.ZentoryProcess)
    assert isinstance(handle.process, subprocess.Popen)
    assert handle.pid == handle.process.pid
    assert handle.thread.daemon and handle.thread.is_alive()
    assert handle.log_file is None and handle.ipython_mode is False
    with open(handle.return_code_path) as f:
        assert f.read() == ""
    assert handle.is_running()
    assert finish(handle) == (status, str(status))
    assert byte_stdout.data == (b"done\r\n" if status == 0 else b"")


@pytest.mark.parametrize("daemon, detached", [(1, True), ("yes", True), (0, False), ("", False)])
def test_daemon_is_taken_by_its_truth(jobshell, byte_stdout, daemon, detached):
    result = jobshell.run_with_live_output(["true"], daemon=daemon)
    if detached:
        assert finish(result) == (0, "0")
    else:
        assert result == 0


@pytest.mark.parametrize("env, output", [({}, b""), ({"ONLY": "1"}, b"ONLY=1\r\n")])
def test_env_is_the_whole_environment(jobshell, byte_stdout, env, output):
    # "env" is found on the default search path, as the environment has none
    assert jobshell.run_with_live_output("env", env=env) == 0
    assert byte_stdout.data == output


def test_failing_stdout_stops_copying_but_keeps_draining(jobshell, stdout_of):
    class Broken:
        class buffer:
            @staticmethod
            def write(data):
                raise OSError(28, "No space left on device")

        def flush(self):
            pass

    stdout_of(Broken())
    # far more than a terminal holds: the child would block if nobody read it
    code = "import sys; sys.stdout.write('x' * (4 << 20)); sys.stdout.flush()"
    handle = jobshell.run_with_live_output(py(code), daemon=True)
    assert finish(handle) == (0, "0")


class ClosedStdout:
    def flush(self):
        raise ValueError("I/O operation on closed file.")


@pytest.mark.parametrize("stdout", [None, ClosedStdout()], ids=["none", "closed"])
def test_silent_child_has_its_status_recorded_whatever_stdout_is(jobshell, stdout_of, stdout):
    # nothing is written, so standard output is never needed
    stdout_of(stdout)
    handle = jobshell.run_with_live_output(py("import sys; sys.exit(5)"), daemon=True)
    assert finish(handle) == (5, "5")


def test_interpreter_exit_while_a_detached_reader_copies(tmp_path):
    # the caller ends first; its reader thread must not bring it down
    pid_file = tmp_path / "pid"
    caller = textwrap.dedent(
        f"""
        import sys, time
        from zentory_sdk.fast.processes.jobshell import run_with_live_output
        handle = run_with_live_output(
            [sys.executable, "-c", "import sys\\nwhile True: sys.stdout.write('x' * 4000 + '\\\\n')"],
            daemon=True)
        open({str(pid_file)!r}, "w").write(str(handle.pid))
        time.sleep(0.2)
        """
    )
    for _ in range(3):
        done = subprocess.run(
            [PY, "-c", caller],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            timeout=60,
            env=dict(os.environ, LIBC_FATAL_STDERR_="1"),
        )
        try:
            os.kill(int(pid_file.read_text()), 9)
        except ProcessLookupError:
            pass
        assert (done.returncode, done.stderr) == (0, b"")


@pytest.mark.parametrize("daemon", [False, True])
def test_reader_that_cannot_start_leaves_no_child_and_nothing_open(
    jobshell, monkeypatch, private_tmp, fd_guard, tmp_path, daemon
):
    class NoThreads:
        class Thread:
            def __init__(self, target, daemon):
                pass

            def start(self):
                raise RuntimeError("can't start new thread")

    monkeypatch.setattr(jobshell, "threading", NoThreads)
    marker = tmp_path / "ran"
    code = f"import time; time.sleep(0.4); open({str(marker)!r}, 'w')"
    with pytest.raises(RuntimeError, match="can't start new thread"):
        jobshell.run_with_live_output(py(code), daemon=daemon)
    assert list(private_tmp.iterdir()) == []
    time.sleep(0.8)
    assert not marker.exists()

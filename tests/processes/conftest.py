import io
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import types

import pytest

from zentory_sdk.fast.processes import jobshell as _jobshell


@pytest.fixture
def jobshell():
    return _jobshell


@pytest.fixture
def script(tmp_path):
    """Writes a Python script into tmp_path and returns its path."""

    def make(body, name="job.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(body))
        return str(path)

    return make


@pytest.fixture
def argv_script(script, tmp_path):
    """A script that records its arguments, working directory and one
    environment variable as JSON, then exits with the code given in its
    environment."""
    record = tmp_path / "record.json"
    path = script(
        f"""
        import json, os, sys
        print("started", flush=True)
        with open({str(record)!r}, "w") as f:
            json.dump({{"argv": sys.argv[1:], "cwd": os.getcwd(),
                       "probe": os.environ.get("JOB_PROBE")}}, f)
        sys.exit(int(os.environ.get("JOB_EXIT", "0")))
        """,
        name="record_args.py",
    )

    def read():
        return json.loads(record.read_text())

    return path, read


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Makes tempfile create its files in a directory of the test's own."""
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


class ByteStdout:
    """A standard output with a byte buffer that records every write and flush."""

    def __init__(self):
        self.events = []
        outer = self

        class Buffer:
            def write(self, data):
                outer.events.append(("write", bytes(data)))
                return len(data)

            def flush(self):
                pass

        self.buffer = Buffer()

    def write(self, text):
        raise AssertionError("text written to a byte-buffered stdout")

    def flush(self):
        self.events.append(("flush", None))

    @property
    def data(self):
        return b"".join(d for kind, d in self.events if kind == "write")


def use_stdout(monkeypatch, out):
    # The module looks sys up at call time; pytest's own capture would put
    # its stream back into the real sys for the test call.
    monkeypatch.setattr(_jobshell, "sys", types.SimpleNamespace(stdout=out, modules=sys.modules))
    return out


@pytest.fixture
def byte_stdout(monkeypatch):
    return use_stdout(monkeypatch, ByteStdout())


@pytest.fixture
def text_stdout(monkeypatch):
    return use_stdout(monkeypatch, io.StringIO())


@pytest.fixture
def stdout_of(monkeypatch):
    """Installs the given object as the module's standard output."""
    return lambda out: use_stdout(monkeypatch, out)


def open_fds():
    """Descriptors open in this process."""
    live = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))
        except OSError:
            continue
        live.add(int(name))
    return live


@pytest.fixture
def fd_guard():
    """Fails the test when it leaves a descriptor open."""
    before = open_fds()
    yield
    leaked = open_fds() - before
    assert not leaked, {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in leaked}


@pytest.fixture
def reaped():
    """Starts a program that is reaped as soon as it ends, as a child started
    through a notebook shell would be; yields a starter returning the pid."""
    started = []

    def start(argv, ready_line=False):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE if ready_line else None)
        if ready_line:
            proc.stdout.readline()
        threading.Thread(target=proc.wait, daemon=True).start()
        started.append(proc)
        return proc.pid

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


@pytest.fixture
def ignores_sigterm():
    """Command of a child that ignores SIGTERM and says "ready" once it does."""
    return [
        sys.executable,
        "-c",
        "import signal, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print('ready', flush=True)\n"
        "time.sleep(60)\n",
    ]


class FakeNotebookShell:
    """A notebook shell reduced to what the script runner uses. Command text
    goes through the interactive shell's own code: its variable expansion
    ({expression} and $name, evaluated in user_ns) and its system and
    getoutput, which run the expanded text with the system shell."""

    from IPython.core.interactiveshell import InteractiveShell as _Shell

    system_raise_on_error = False
    var_expand = _Shell.var_expand
    system = _Shell.system_piped
    getoutput = _Shell.getoutput

    def __init__(self, user_ns):
        self.user_ns = user_ns


@pytest.fixture
def notebook(monkeypatch):
    """Installs a running notebook shell; returns it. Names in its namespace
    would show up in a command text that the shell expanded."""
    import IPython

    user_ns = {"x": "<x from the notebook>", "HOME": "<HOME from the notebook>", "b": "<b>"}
    shell = FakeNotebookShell(user_ns)
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    return shell


@pytest.fixture
def no_notebook(monkeypatch):
    import IPython

    monkeypatch.setattr(IPython, "get_ipython", lambda: None)

"""The exit gate, through the test-only module: once the exit functions run,
a gated call on another thread raises SystemExit where it would return or
enter (the thread ends, and an exit function may join it), and only the
thread that was told to stops at std::terminate. Each case is a child process
that reaches its window on purpose."""

import subprocess
import sys
import textwrap

import pytest

from support import child_env
from support.daemon_exit import fork_during_exit_wait

pytest.importorskip("zf_runtime_probe", reason="built by tools/dev.sh and `make test`")


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


def test_a_gated_call_under_way_at_exit_ends_its_thread_instead_of_returning():
    # `at_exit` is registered before the module loads, so it runs after the
    # exit wait that the module registers as it loads
    done = run_child("""
        import atexit, os, threading, time
        def at_exit():
            thread.join()
            print("joined", flush=True)
        atexit.register(at_exit)
        import zf_runtime_probe as probe
        inside = threading.Event()
        def body():
            inside.set()
            time.sleep(0.5)  # the interpreter begins to exit meanwhile
            return "result"
        def run():
            try:
                probe.gated(body)
                os.write(1, b"returned to the caller\\n")
            except SystemExit:
                os.write(1, b"SystemExit\\n")
                raise
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        inside.wait(30)
        print("returning", flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning", "SystemExit", "joined"]
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("imported", ["before exit", "while the exit functions run"])
def test_a_first_gated_call_made_while_the_exit_functions_run_ends_where_it_enters(imported):
    done = run_child(f"""
        import atexit, os, threading
        def at_exit():
            def first_call():
                import zf_runtime_probe as probe
                try:
                    probe.gated(lambda: os.write(1, b"entered\\n"))
                except SystemExit:
                    os.write(1, b"SystemExit\\n")
            thread = threading.Thread(target=first_call, daemon=True)
            thread.start()
            thread.join(30)
            print("exit function done", thread.is_alive(), flush=True)
        atexit.register(at_exit)
        if {imported == "before exit"}:
            import zf_runtime_probe
        print("returning", flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning", "SystemExit", "exit function done False"]


def test_a_non_daemon_thread_that_loads_the_gate_after_the_main_thread_returned_calls_through():
    done = run_child("""
        import threading, time
        def late():
            time.sleep(0.3)  # the main thread has returned; the interpreter waits for this one
            import zf_runtime_probe as probe
            print(probe.gated(lambda: "late call done"), flush=True)
        threading.Thread(target=late).start()
        print("returning", flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning", "late call done"]


def test_a_fork_from_inside_a_gated_call_keeps_only_the_forking_threads_calls():
    # another thread's call exists only in the parent; the child's own call
    # (the one that forked) is still under way and leaves normally
    done = run_child("""
        import os, sys, threading, time
        import zf_runtime_probe as probe
        release = threading.Event()
        other = threading.Thread(target=probe.gated, args=(lambda: release.wait(60),), daemon=True)
        other.start()
        time.sleep(0.2)
        def fork():
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                return "child"
            _, status = os.waitpid(pid, 0)
            return f"child {os.waitstatus_to_exitcode(status)} after {time.monotonic() - started:.1f}"
        ended = probe.gated(fork)
        if ended == "child":
            sys.exit(0)
        release.set()
        print(ended, flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    status, seconds = done.stdout.split()[1::2]
    assert status == "0"
    assert float(seconds) < 5, done.stdout  # it waited its 10 s for the parent's call before


def test_a_child_forked_by_a_daemon_thread_during_the_exit_wait_has_not_begun_to_exit():
    done = run_child(fork_during_exit_wait("""
        import zf_runtime_probe as probe
        def call():
            return probe.gated(lambda: "called")
        def call_waiting_for(event):
            probe.gated(lambda: event.wait(30))
    """))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning", "child ['called', 'called']", "child status 0"]


def test_a_genuine_fault_of_a_later_thread_with_the_same_id_is_not_hidden():
    done = run_child("""
        import threading
        import zf_runtime_probe as probe
        release = threading.Event()
        def noted():
            probe.note_this_thread()
            release.wait(30)
        first = threading.Thread(target=noted)
        first.start()
        probe.park_on_terminate_if_alive(first)  # as after an exit wait that gave up on it
        first_id = first.ident
        release.set()
        first.join()
        later = threading.Thread(target=probe.terminate, daemon=True)
        later.start()
        later.join(5)
        print("same id" if later.ident == first_id else "other id", flush=True)
    """)
    if "other id" in done.stdout:
        pytest.skip("the later thread got another id")
    assert done.returncode == -6, (done.returncode, done.stdout, done.stderr[-2000:])
    assert "terminate called" in done.stderr


def test_a_marked_thread_stops_at_terminate_and_the_process_ends_cleanly():
    done = run_child("""
        import threading
        import zf_runtime_probe as probe
        marked = threading.Event()
        def fault():
            probe.note_this_thread()
            marked.wait(30)
            probe.terminate()
        thread = threading.Thread(target=fault, daemon=True)
        thread.start()
        probe.park_on_terminate_if_alive(thread)
        marked.set()
        thread.join(1)
        print("returning", thread.is_alive(), flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning True"]

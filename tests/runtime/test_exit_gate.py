"""The exit gate, through the test-only module: a gated call under way when
the interpreter exits never returns to its caller, a gated call made while
the exit functions run stops where it enters, and only the thread that was
told to stops at std::terminate. Each case is a child process that reaches
its window on purpose."""

import subprocess
import sys
import textwrap

import pytest

from support import child_env

pytest.importorskip("zf_runtime_probe", reason="built by tools/dev.sh and `make test`")


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


def test_a_gated_call_under_way_at_exit_does_not_return_to_its_caller():
    done = run_child("""
        import os, threading, time
        import zf_runtime_probe as probe
        inside = threading.Event()
        def body():
            inside.set()
            time.sleep(0.5)  # the interpreter begins to exit meanwhile
        def run():
            probe.gated(body)
            os.write(1, b"returned to the caller\\n")
        threading.Thread(target=run, daemon=True).start()
        inside.wait(30)
        print("returning", flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning"]


@pytest.mark.parametrize("imported", ["before exit", "while the exit functions run"])
def test_a_first_gated_call_made_while_the_exit_functions_run_stops_where_it_enters(imported):
    # `at_exit` is registered before the module loads, so it runs after the
    # exit wait that the module registers as it loads
    done = run_child(f"""
        import atexit, os, threading
        def at_exit():
            def first_call():
                import zf_runtime_probe as probe
                probe.gated(lambda: os.write(1, b"entered\\n"))
            thread = threading.Thread(target=first_call, daemon=True)
            thread.start()
            thread.join(1.0)
            print("exit function done", flush=True)
        atexit.register(at_exit)
        if {imported == "before exit"}:
            import zf_runtime_probe
        print("returning", flush=True)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["returning", "exit function done"]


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

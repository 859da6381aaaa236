"""Helpers shared by the tests: tiny models, stand-ins, child-process runners.

Importable as `support` (pytest puts tests/ on the import path, see
pyproject.toml); fixtures stay in the conftest.py files. Child processes that
import from here get the path through `child_env`.
"""

import importlib.util
import os
import subprocess
import sys
import time


def child_env(**extra):
    """The environment of a child Python process: this one's, with its import
    path (the modules under test and this package among it) as PYTHONPATH,
    made absolute so that the child may run in another folder."""
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return dict(os.environ, PYTHONPATH=path, **extra)


def load_bench_script(name):
    """bench/NAME.py loaded as a module of its own (the scripts are no package)."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def communicate_all(children, timeout):
    """(status, stdout, stderr) of each of `children` (subprocess.Popen with
    pipes), which run at once: one deadline, `timeout` seconds from now, for
    all of them. A child still running then is killed and reads as status
    None with what it wrote. Every child has ended on return."""
    results = []
    deadline = time.monotonic() + timeout
    try:
        for child in children:
            try:
                out, err = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
                results.append((child.returncode, out, err))
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                results.append((None, out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return results

"""Helpers shared by the tests: tiny models, stand-ins, child-process runners.

Importable as `support` (pytest puts tests/ on the import path, see
pyproject.toml); fixtures stay in the conftest.py files. Child processes that
import from here get the path through `child_env`.
"""

import importlib.util
import os
import sys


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

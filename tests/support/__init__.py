"""Helpers shared by the tests: tiny models, stand-ins, child-process runners.

Importable as `support` (pytest puts tests/ on the import path, see
pyproject.toml); fixtures stay in the conftest.py files. Child processes that
import from here get the path through `child_env`.
"""

import os
import sys


def child_env(**extra):
    """The environment of a child Python process: this one's, with its import
    path (the modules under test and this package among it) as PYTHONPATH,
    made absolute so that the child may run in another folder."""
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return dict(os.environ, PYTHONPATH=path, **extra)

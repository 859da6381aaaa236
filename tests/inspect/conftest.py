import importlib.util
import linecache
import sys
import types

import IPython
import pytest


class FakeShell:
    """The parts of an interactive shell that source inspection reads."""

    def __init__(self, user_ns):
        self.user_ns = user_ns


@pytest.fixture
def shell(monkeypatch):
    """Installs a running notebook shell with the given namespace."""

    def install(user_ns):
        fake = FakeShell(user_ns)
        monkeypatch.setattr(IPython, "get_ipython", lambda: fake)
        return fake

    return install


@pytest.fixture
def notebook_cell(monkeypatch):
    """Runs a cell's code as a notebook would: compiled under a cell file name
    registered in linecache, in the notebook's "__main__" namespace."""

    def run(code, cell_file="<ipython-input-7-3f2a9c1b>", namespace=None):
        lines = code.splitlines(keepends=True)
        monkeypatch.setitem(linecache.cache, cell_file, (len(code), None, lines, cell_file))
        ns = {"__name__": "__main__"} if namespace is None else namespace
        exec(compile(code, cell_file, "exec"), ns)
        return ns

    return run


@pytest.fixture
def module_from_file(tmp_path, monkeypatch):
    """Writes a module file and imports it under its own name."""

    def load(name, text, encoding="utf-8"):
        path = tmp_path / f"{name}.py"
        path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        monkeypatch.setitem(sys.modules, name, mod)
        spec.loader.exec_module(mod)
        return mod

    return load


@pytest.fixture
def fake_module(monkeypatch):
    """Registers a module under a name and returns it."""

    def make(name):
        mod = types.ModuleType(name)
        monkeypatch.setitem(sys.modules, name, mod)
        return mod

    return make

"""Source capture from module files and notebook cells."""

import json.decoder
import sys
import textwrap

import numpy
import pytest

from zentory_sdk.fast import inspect as zi

CELL = textwrap.dedent('''\
    def scale(values, factor=2):
        """Scale every value."""
        return [v * factor for v in values]
''')


def test_no_running_shell_gives_no_imports_and_prints_nothing(capsys):
    assert zi.get_ipython_imports() == []
    assert capsys.readouterr().out == ""


def test_shell_lookup_failure_is_a_warning(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert zi.get_ipython_imports() == []
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error getting IPython imports: ")
    assert "IPython" in out and out.count("\n") == 1


def test_notebook_imports_from_namespace_and_history(shell, fake_module, notebook_cell, capsys):
    deep = fake_module("zzpkg.sub.inner")
    private = fake_module("_zzprivate")

    def from_deep():
        pass

    def from_private():
        pass

    from_deep.__module__ = deep.__name__
    from_private.__module__ = private.__name__
    local = notebook_cell("def local():\n    pass\n")["local"]
    shell({
        "np": numpy,
        "decoder": json.decoder.JSONDecoder,
        "_hidden": from_deep,          # only the value's module decides
        "priv": from_private,
        "local": local,
        "n": 3,
        "In": [
            "",
            "import numpy as np, os.path\nimport numpy as np",
            "from ..pkg.mod import a as b, c\nfrom . import sibling\nfrom x import *",
            "def cell():\n    import inside_fn\n    if True:\n        from y.z import w\n",
            "this is not python",
            42,
            "import numpy",
        ],
    })
    lines = zi.get_ipython_imports()
    assert len(lines) == len(set(lines))
    assert set(lines) == {
        "import numpy", "import json", "import zzpkg",
        "import numpy as np", "import os.path",
        "from ..pkg.mod import a as b, c", "from x import *",
        "import inside_fn", "from y.z import w",
    }
    assert capsys.readouterr().out == ""


def test_namespace_changing_during_the_scan_is_a_warning(shell, capsys):
    ns = {}

    class Grows:
        @property
        def __module__(self):
            ns["late"] = 1
            return "json"

    ns["a"] = Grows()
    ns["b"] = 2
    shell(ns)
    assert zi.get_ipython_imports() == []
    assert capsys.readouterr().out.startswith(
        "Warning: Error getting IPython imports: dictionary changed size during iteration")


def test_notebook_cell_function_is_captured_with_the_notebook_imports(shell, notebook_cell):
    scale = notebook_cell(CELL)["scale"]
    shell({"np": numpy, "In": ["", "import json as js", CELL]})
    captured = zi.get_full_source_with_imports(scale)
    head, sep, body = captured.partition("\n\n")
    assert set(head.split("\n")) == {"import numpy", "import json as js"}
    assert body == CELL


def test_notebook_cell_without_imports_gives_the_function_alone(shell, notebook_cell):
    scale = notebook_cell(CELL, cell_file="<ipython-input-12-ab_9>-more")["scale"]
    shell({"In": ["", CELL]})
    assert zi.get_full_source_with_imports(obj=scale) == CELL


@pytest.mark.parametrize("cell_file", ["<ipython-input-x-3f2a>", "<string-1>", "<ipython>"])
def test_other_pseudo_files_give_the_object_source(shell, notebook_cell, cell_file):
    scale = notebook_cell(CELL, cell_file=cell_file)["scale"]
    shell({"np": numpy, "In": ["import json"]})
    assert zi.get_full_source_with_imports(scale) == CELL


FILE_TEXT = '\ufeff"""Helpers."""\nimport os\r\nfrom json import dumps\n\n\ndef a():\n    return b()\n\n\ndef b():\n    return os.sep\n'


def test_function_from_a_file_is_captured_with_the_whole_file(module_from_file):
    mod = module_from_file("zz_capture_whole", FILE_TEXT)
    expected = FILE_TEXT.replace("\r\n", "\n")
    assert zi.get_full_source_with_imports(mod.a) == expected
    assert zi.get_full_source_with_imports(mod) == expected


def test_file_that_is_not_utf8_gives_the_object_source(module_from_file, capsys):
    mod = module_from_file("zz_capture_latin", "# -*- coding: latin-1 -*-\n# caf\xe9\ndef a():\n    return 1\n",
                           encoding="latin-1")
    assert zi.get_full_source_with_imports(mod.a) == "def a():\n    return 1\n"
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error getting source code: 'utf-8' codec can't decode")
    assert out.count("\n") == 1


def test_object_without_source_warns_then_raises(capsys):
    with pytest.raises(TypeError):
        zi.get_full_source_with_imports(len)
    assert capsys.readouterr().out.startswith("Warning: Error getting source code: ")


def test_module_names_are_looked_up_at_call_time(monkeypatch, shell, notebook_cell):
    scale = notebook_cell(CELL)["scale"]
    shell({})
    monkeypatch.setattr(zi, "get_ipython_imports", lambda: ["import replaced"])
    assert zi.get_full_source_with_imports(scale) == "import replaced\n\n" + CELL


LOAD_PROBE = r"""
import sys
blocked = sys.argv[1]
if blocked:
    sys.modules[blocked] = None
try:
    import zentory_sdk.fast.inspect as zi
except ImportError as e:
    print("ImportError", e)
else:
    names = [n for n in vars(zi) if not n.startswith("__")]
    print(zi.__doc__, names, "IPython" in sys.modules, zi.inspect is __import__("inspect"))
"""


@pytest.mark.parametrize("blocked, expected", [
    ("", "None ['inspect', 'ast', 'hashlib', 'black', 'builtins', 'json', 'subprocess', 're', "
         "'Package', 'get_ipython_imports', 'get_full_source_with_imports', "
         "'load_code_from_string', 'get_function_dependencies', 'remove_unused_imports', "
         "'get_cleaned_module_source', 'find_dependencies', 'hash_code_by_ast'] False True"),
    ("black", "ImportError"),
    ("zentory_sdk.dto.preprocessor", "ImportError"),
])
def test_module_load(blocked, expected):
    import subprocess
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE, blocked], capture_output=True,
                         text=True, check=True).stdout
    assert out.startswith(expected), out


class Interrupts:
    """A namespace value whose module lookup is interrupted."""

    @property
    def __module__(self):
        raise KeyboardInterrupt


def interrupt(*args):
    raise KeyboardInterrupt


@pytest.mark.parametrize("call", [
    lambda: zi.get_ipython_imports(),
    lambda: zi.find_dependencies("<ipython-input-4-ab>"),
    lambda: zi.get_full_source_with_imports(len),
])
def test_interrupts_are_not_caught(shell, monkeypatch, capsys, call):
    shell({"x": Interrupts()})
    monkeypatch.setattr(zi.inspect, "getsource", interrupt)
    with pytest.raises(KeyboardInterrupt):
        call()
    assert capsys.readouterr().out == ""

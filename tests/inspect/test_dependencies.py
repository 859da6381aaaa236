"""Installed package dependencies of a source, and the structural source hash."""

import ast
import hashlib
import importlib.metadata
import json
import pathlib
import subprocess
import sys
import types

import numpy
import pytest

from zentory_sdk.dto.preprocessor import Package
from zentory_sdk.fast import inspect as zi


@pytest.fixture
def code_file(tmp_path):
    def write(text, name="code.py"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return write


@pytest.fixture
def fake_tool(monkeypatch):
    """Replaces the module's subprocess with one whose run answers with `stdout`
    (or raises `error`) and records the command lines."""
    calls = []

    def install(stdout="[]", error=None):
        def run(argv, **kwargs):
            calls.append((argv, kwargs))
            if error is not None:
                raise error
            return types.SimpleNamespace(stdout=stdout, returncode=0)

        monkeypatch.setattr(zi, "subprocess", types.SimpleNamespace(
            run=run, SubprocessError=subprocess.SubprocessError))
        return calls

    return install


def test_installed_packages_are_listed_with_their_versions(code_file, capsys):
    path = code_file("import os, json\nimport numpy as np\nimport zz_not_installed_pkg\n"
                     "from os.path import join\n")
    result = zi.find_dependencies(path)
    assert result == [Package(name="numpy", version=importlib.metadata.version("numpy"),
                              dependencies=[])]
    assert result[0].version == numpy.__version__
    assert capsys.readouterr().out == ""


def test_dependencies_of_a_package_come_from_the_listing(code_file):
    path = code_file("def f():\n    import sklearn.linear_model\n")
    names = {p.name: p for p in zi.find_dependencies(path)}
    requires = names["scikit-learn"].dependencies
    assert "numpy" in requires and "scipy" in requires
    assert names["scipy"].version == importlib.metadata.version("scipy")


def test_import_names_map_to_distributions_and_reach_the_interpreters_tool(code_file,
                                                                           fake_tool):
    calls = fake_tool()
    path = code_file(
        "import xml.dom\nimport numpy.linalg as la\nfrom sklearn import svm\n"
        "from . import local\nfrom .sibling import x\nfrom ..zz_up.deeper import y\n"
        "if True:\n    import yaml\ntry:\n    import __future__\nexcept ImportError:\n    pass\n")
    assert zi.find_dependencies(path) == []
    (argv, kwargs), = calls
    assert argv[:5] == [sys.executable, "-P", "-m", "pipdeptree", "--json"]
    assert argv[5] == "--packages"
    assert argv[6].split(",") == sorted({"numpy", "scikit-learn", "PyYAML"})
    assert kwargs == {"capture_output": True, "text": True, "check": True}


def make_dist(site, name, record, top_level=None):
    info = site / f"{name}-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
    (info / "RECORD").write_text(record)
    if top_level is not None:
        (info / "top_level.txt").write_text(top_level)


def test_import_names_come_from_top_level_or_the_file_list(tmp_path, monkeypatch, code_file,
                                                           fake_tool):
    site = tmp_path / "site"
    make_dist(site, "zz-files-dist",
              "zz_single.py,sha256=x,10\r\n\"zz_pkg/we,ird.py\",,\nzz_pkg/__init__.py,,\n"
              "./zz_dotted/./mod.py,,\nzz_data/readme.txt,,\n.py,,\n"
              "zz_files_dist-1.0.dist-info/METADATA,,\n")
    make_dist(site, "zz-declared-dist", "zz_ignored/__init__.py,,\n", top_level="zz_decl\n")
    monkeypatch.syspath_prepend(str(site))
    calls = fake_tool()
    zi.find_dependencies(code_file("import zz_single\nimport zz_decl\nimport zz_ignored\n"))
    assert calls[-1][0][-1] == "zz-declared-dist,zz-files-dist"
    for text in ["import zz_pkg.sub\n", "from zz_dotted import mod\n"]:
        zi.find_dependencies(code_file(text))
        assert calls[-1][0][-1] == "zz-files-dist"
    # data-only folders, the metadata folder and a bare ".py" provide nothing
    before = len(calls)
    zi.find_dependencies(code_file("import zz_data\nimport zz_files_dist\n"))
    assert len(calls) == before


def test_absolute_file_list_paths_provide_no_import_name(tmp_path, monkeypatch, code_file,
                                                         fake_tool):
    # As a path object splits it, an absolute path's first part is "/" itself.
    site = tmp_path / "site"
    make_dist(site, "zz-abs-dist", "/zz_abs/mod.py,,\n/zz_abs_top.py,,\n")
    monkeypatch.syspath_prepend(str(site))
    calls = fake_tool()
    zi.find_dependencies(code_file("import zz_abs\nimport zz_abs_top\nimport mod\n"))
    assert calls == []


def test_distribution_lookup_agrees_with_the_standard_mapping(code_file, fake_tool):
    mapping = importlib.metadata.packages_distributions()
    names = sorted(k for k in mapping if k.isidentifier() and k not in sys.stdlib_module_names)
    calls = fake_tool()
    zi.find_dependencies(code_file("".join(f"import {k}\n" for k in names)))
    expected = {d for k in names for d in mapping[k] if d}
    assert set(calls[0][0][-1].split(",")) == expected


@pytest.mark.parametrize("text", ["x = 1\n", "import os\nfrom json import loads\n",
                                  "import zz_not_installed_pkg\nfrom . import sibling\n"])
def test_nothing_to_resolve_runs_no_tool(code_file, fake_tool, capsys, text):
    calls = fake_tool()
    assert zi.find_dependencies(code_file(text)) == []
    assert calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("stdout, error, warning", [
    ("", None, "Warning: Error running pipdeptree: Expecting value: line 1 column 1 (char 0)"),
    (None, subprocess.CalledProcessError(2, ["pipdeptree"]),
     "Warning: Error running pipdeptree: Command '['pipdeptree']' returned non-zero exit "
     "status 2."),
    ('[{"dependencies": []}]', None, "Warning: Error finding dependencies: 'package'"),
    ('{"package": 1}', None, "Warning: Error finding dependencies: "),
    (None, FileNotFoundError(2, "No such file"), "Warning: Error finding dependencies: "),
])
def test_tool_failures_give_one_warning_and_no_records(code_file, fake_tool, capsys, stdout,
                                                       error, warning):
    fake_tool(stdout=stdout, error=error)
    assert zi.find_dependencies(code_file("import numpy\n")) == []
    out = capsys.readouterr().out
    assert out.startswith(warning) and out.count("\n") == 1


def test_listing_elements_become_records_in_order(code_file, fake_tool):
    listing = [
        {"package": {"package_name": "b", "installed_version": "2.0", "key": "b"},
         "dependencies": [{"package_name": "c"}, {"package_name": "a"}]},
        {"package": {"package_name": "a", "installed_version": "1.0"}, "dependencies": []},
    ]
    fake_tool(stdout=json.dumps(listing))
    assert zi.find_dependencies(code_file("import numpy\n")) == [
        Package(name="b", version="2.0", dependencies=["c", "a"]),
        Package(name="a", version="1.0", dependencies=[]),
    ]


@pytest.mark.parametrize("name, text, warning", [
    ("missing.py", None, "Warning: Error finding dependencies: [Errno 2] No such file"),
    ("bad.py", "import numpy\ndef f(:\n", "Warning: Error finding dependencies: invalid syntax"),
    ("<string>", None, "Warning: Error finding dependencies: [Errno 2] No such file"),
])
def test_unreadable_code_is_a_warning(tmp_path, monkeypatch, capsys, name, text, warning):
    monkeypatch.chdir(tmp_path)
    if text is not None:
        (tmp_path / name).write_text(text)
    assert zi.find_dependencies(name) == []
    out = capsys.readouterr().out
    assert out.startswith(warning) and out.count("\n") == 1


def test_missing_tool_is_a_warning(code_file, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "pipdeptree", None)
    assert zi.find_dependencies(code_file("import numpy\n")) == []
    assert capsys.readouterr().out == \
        "Warning: Error finding dependencies: No module named 'pipdeptree'\n"


@pytest.mark.parametrize("value", [None, b"code.py", pathlib.Path("code.py")])
def test_code_file_must_be_text(value, capsys):
    with pytest.raises(TypeError, match=r"Argument 'code_file' has incorrect type "
                                        r"\(expected str, got (NoneType|bytes|PosixPath)\)"):
        zi.find_dependencies(value)
    assert capsys.readouterr().out == ""


def test_notebook_code_without_a_shell_gives_nothing(fake_tool, capsys):
    calls = fake_tool()
    assert zi.find_dependencies("<ipython-input>") == []
    assert calls == [] and capsys.readouterr().out == ""


def test_notebook_code_uses_namespace_and_cells(shell, fake_tool, notebook_cell):
    calls = fake_tool()
    local = notebook_cell("def local():\n    pass\n")["local"]
    from tqdm.std import tqdm
    shell({"bar": tqdm, "local": local, "n": 1,
           "In": ["", "import yaml", "import json\nimport numpy as np"]})
    assert zi.find_dependencies("<ipython-input-3-abc>") == []
    (argv, _), = calls
    assert argv[-1].split(",") == ["PyYAML", "numpy", "tqdm"]


def test_notebook_lookup_failure_is_a_warning(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert zi.find_dependencies("<ipython-input-1-a>") == []
    assert capsys.readouterr().out.startswith("Warning: Error finding dependencies: ")


@pytest.mark.parametrize("first, second, same", [
    ("x = 1\n", "# note\nx   =   1  # set x\n\n\n", True),
    ("s = 'a'\n", 's = "a"\n', True),
    ("n = 255\n", "n = 0xFF\n", True),
    ("y = (a +\n     b)\n", "y = a + b\n", True),
    ("def f(a):\n    return a\n", "def f(b):\n    return b\n", False),
    ("x = 1\n", "x = 2\n", False),
    ("x = a - b\n", "x = a + b\n", False),
    ('def f():\n    """One."""\n', 'def f():\n    """Two."""\n', False),
    ("a = 1\nb = 2\n", "b = 2\na = 1\n", False),
])
def test_hash_follows_the_syntax_tree(first, second, same):
    h1, h2 = zi.hash_code_by_ast(first), zi.hash_code_by_ast(source_code=second)
    assert (h1 == h2) is same
    assert len(h1) == 64 and h1 == h1.lower()


def test_hash_is_sha256_of_the_position_free_dump():
    for text in ["", "import os\nx = [i for i in range(3)]\n"]:
        dump = ast.dump(ast.parse(text), include_attributes=False)
        assert zi.hash_code_by_ast(text) == hashlib.sha256(dump.encode("utf-8")).hexdigest()


def test_hash_lets_parse_failures_through():
    with pytest.raises(SyntaxError):
        zi.hash_code_by_ast("def f(:\n")
    with pytest.raises(TypeError, match="Argument 'source_code'"):
        zi.hash_code_by_ast(b"x = 1")

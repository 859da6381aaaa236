"""How the installed package shares `zentory_sdk` with what lies on the import
path before it: the stand-ins' folder, and a developer tree that tools/dev.sh
made with some modules only, in a folder whose path has a space."""

import importlib.util
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys

import pytest

from support.modules import MODULES

ROOT = pathlib.Path(__file__).resolve().parents[2]

IMPORT_ALL = r"""
import importlib, json, sys
found = {}
for name in sys.argv[1:]:
    try:
        found[name] = importlib.import_module(name).__file__
    except Exception as e:
        found[name] = f"{type(e).__name__}: {e}"
print(json.dumps(found))
"""

# Stands for cmake: configuring checks that the pybind11 folder it is given
# exists (as the real find_package does) and writes the cache entry of the
# compiler; building a module copies the installed one to its place in the tree.
FAKE_CMAKE = r"""
import json, pathlib, shutil, sys
args = sys.argv[1:]
if "--build" not in args:
    tree = pathlib.Path(args[args.index("-B") + 1])
    given = [a.split("=", 1)[1] for a in args if a.startswith("-Dpybind11_DIR=")]
    if not given or not given[0] or not pathlib.Path(given[0]).is_dir():
        sys.exit(f"fake cmake: no pybind11 folder in {args}")
    tree.mkdir(parents=True, exist_ok=True)
    (tree / "CMakeCache.txt").write_text(f"CMAKE_CXX_COMPILER:FILEPATH={sys.argv[0]}-c++\n")
    sys.exit(0)
tree = pathlib.Path(args[args.index("--build") + 1])
built = json.loads(pathlib.Path(sys.argv[0] + ".json").read_text())
for target in args[args.index("--target") + 1:] if "--target" in args else []:
    origin, relative = built[target]
    (tree / "pkg" / relative).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(origin, tree / "pkg" / relative)
"""


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def spaced_checkout(tmp_path):
    """tools/dev.sh with the package's and the stand-ins' Python files in a
    folder whose path has a space, an interpreter there that is this one,
    and a fake cmake (and compiler) first on PATH."""
    top = tmp_path / "a checkout with spaces"
    for part in ("python", "standins"):
        shutil.copytree(ROOT / part, top / part, ignore=shutil.ignore_patterns("build", "*.egg-info"))
    (top / "tools").mkdir()
    shutil.copy(ROOT / "tools" / "dev.sh", top / "tools" / "dev.sh")
    (top / ".venv" / "bin").mkdir(parents=True)
    executable(top / ".venv" / "bin" / "python", f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    bin_dir = tmp_path / "fake bin"
    bin_dir.mkdir()
    executable(bin_dir / "cmake", f"#!{sys.executable}\n{FAKE_CMAKE}")
    executable(bin_dir / "cmake-c++", '#!/bin/sh\necho "/usr/lib/${1#-print-file-name=}"\n')
    built = {}
    for name in MODULES:
        origin = pathlib.Path(importlib.util.find_spec(name).origin)
        built[name.replace(".", "_")] = [str(origin), str(pathlib.Path(*name.split(".")[:-1], origin.name))]
    (bin_dir / "cmake.json").write_text(json.dumps(built))
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return top, env


def dev_sh(top, env, *args):
    proc = subprocess.run([str(top / "tools" / "dev.sh"), *args], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def read_by_a_shell(line, cwd):
    """PYTHONPATH and LD_PRELOAD once bash, in the folder CWD, has run LINE
    as dev.sh printed it."""
    shown = subprocess.run(["bash", "-c", 'eval "$1" && printf "%s\\n%s\\n" "$PYTHONPATH" "$LD_PRELOAD"', "bash",
                            line], capture_output=True, text=True, env={"PATH": os.environ["PATH"]}, cwd=cwd,
                           timeout=30)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout.splitlines()


def import_all(pythonpath):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run([sys.executable, "-c", IMPORT_ALL, *MODULES], capture_output=True, text=True,
                          env=dict(env, PYTHONPATH=str(pythonpath)), timeout=120, cwd=pythonpath)
    assert proc.returncode == 0, proc.stderr
    return {name: pathlib.Path(where) if where.startswith("/") else where
            for name, where in json.loads(proc.stdout.splitlines()[-1]).items()}


def test_standins_on_the_import_path_beside_the_installed_package():
    found = import_all(ROOT / "standins")
    assert all(isinstance(where, pathlib.Path) for where in found.values()), found
    assert not any(ROOT / "standins" in where.parents for where in found.values())


def test_a_partial_developer_tree_takes_the_rest_from_the_installed_package(spaced_checkout):
    top, env = spaced_checkout
    out = dev_sh(top, env, "me", "train.initialize")
    tree = top / "build" / "dev-me" / "pkg"
    # the printed path holds from any folder
    assert read_by_a_shell(out.splitlines()[-1], top.parent)[0] == str(tree)
    found = import_all(tree)
    assert all(isinstance(where, pathlib.Path) for where in found.values()), found
    from_tree = sorted(name for name, where in found.items() if tree in where.parents)
    assert from_tree == ["zentory_sdk.fast.train.initialize"]


def test_the_sanitizer_environment_file_quotes_its_paths(spaced_checkout):
    top, env = spaced_checkout
    out = dev_sh(top, env, "--asan", "me")
    assert read_by_a_shell(out.splitlines()[-1], top.parent) == [str(top / "build" / "dev-me-asan" / "pkg"),
                                                                 "/usr/lib/libasan.so /usr/lib/libstdc++.so"]

"""bench/compare_builds.py: the two sides of a comparison, and trees that do
not hold the modules timed."""

import importlib.util
import pathlib
import shutil

import pytest

from support import load_bench_script

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def compare():
    return load_bench_script("compare_builds")


def test_the_same_tree_twice_keeps_the_two_sides_apart(compare, monkeypatch, capsys):
    calls = []

    def timed(pkg, code, repeats):
        calls.append(pkg)
        side = len(calls) % 2   # the calls alternate: before, after, before, ...
        return (1.0, "a") if side == 1 else (2.0, "b")

    monkeypatch.setattr(compare, "run", timed)
    compare.main(["tree", "tree", "2"])
    lines = capsys.readouterr().out.splitlines()
    kernels = len(compare.KERNELS)
    assert calls == ["tree"] * 4 * kernels
    rows = lines[:kernels]
    assert all("before 1.0000 s  after 2.0000 s  ratio 2.000x" in row and "RESULTS DIFFER" in row for row in rows)
    assert sum(line.startswith("goal missed:") for line in lines) == 2 * kernels


def test_help_says_ratios_need_a_quiet_machine(compare, capsys):
    compare.main(["--help"])
    assert "quiet machine" in capsys.readouterr().out


ISOTREES = "from zentory_sdk.fast.algorithms import isotrees\ndef work():\n    return 1\n"


def test_a_tree_without_the_timed_module_stops_the_comparison(compare, tmp_path):
    with pytest.raises(SystemExit, match="modules from outside the tree: .*isotrees"):
        compare.run(str(tmp_path), ISOTREES, 1)

    # a tree that holds it: the package's own files and the module
    shutil.copytree(ROOT / "python" / "zentory_sdk", tmp_path / "zentory_sdk")
    origin = pathlib.Path(importlib.util.find_spec("zentory_sdk.fast.algorithms.isotrees").origin)
    shutil.copy(origin, tmp_path / "zentory_sdk" / "fast" / "algorithms" / origin.name)
    best, result = compare.run(str(tmp_path), ISOTREES, 1)
    assert best >= 0 and result == "1"

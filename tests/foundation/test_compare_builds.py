"""bench/compare_builds.py: the two sides of a comparison, its exit status,
and trees that do not hold the modules timed."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys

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
    assert compare.main(["tree", "tree", "2"]) == 1
    lines = capsys.readouterr().out.splitlines()
    kernels = len(compare.KERNELS)
    assert calls == ["tree"] * 4 * kernels
    rows = lines[:kernels]
    assert all("before 1.0000 s  after 2.0000 s  ratio 2.000x" in row and "RESULTS DIFFER" in row for row in rows)
    assert sum(line.startswith("goal missed:") for line in lines) == kernels
    assert sum(line.startswith("results differ:") for line in lines) == kernels


def test_a_missed_ratio_alone_is_reported_without_failing(compare, monkeypatch, capsys):
    monkeypatch.setattr(compare, "run", lambda pkg, code, repeats: (1.0 if pkg == "before" else 2.0, "same"))
    assert compare.main(["before", "after", "1"]) == 0
    assert sum(line.startswith("goal missed:") for line in capsys.readouterr().out.splitlines()) == len(
        compare.KERNELS)


# Stand-ins for the timed modules, quick to run; the two-sample test gives
# RESULT, which the test sets apart for each tree.
STUBS = {
    "algorithms/twosample.py": "def permutation_test_twosample(X, Y, **options):\n    return RESULT\n",
    "algorithms/isotrees.py": """
class IsolationForest:
    def __init__(self, **options):
        self.trees = []
    def fit(self, X):
        return self
    def decision_function(self, X):
        return X[:, 0] * 0
""",
    "train/layer_scorer/gradient.py": """
Progress = None
class LayerOutputSensitivity:
    def __init__(self, model, names):
        pass
    def process_data(self, batches, count):
        pass
    def compute_scores(self):
        return {"lin": 1.0}
""",
}


def stub_tree(folder, result):
    """A package tree that holds the timed modules as quick Python stand-ins."""
    fast = folder / "zentory_sdk" / "fast"
    for relative, text in STUBS.items():
        path = fast / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"RESULT = {result!r}\n" + text)
    for package in [fast, *(path for path in fast.rglob("*") if path.is_dir())]:
        (package / "__init__.py").touch()
    return folder


def test_builds_that_give_different_results_fail_the_run(tmp_path):
    before, after = stub_tree(tmp_path / "before", 0.5), stub_tree(tmp_path / "after", 0.25)
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "compare_builds.py"), str(before), str(after), "1"],
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 1, proc.stderr
    differ = [line for line in proc.stdout.splitlines() if line.startswith("results differ:")]
    assert differ == ["results differ: two-sample test 2 x 1,000 x 384, 1,000 permutations: "
                      "the two builds give different results"]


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

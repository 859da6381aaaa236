"""bench/run_all.py: every script's output passes through, and the missed
goals and failed scripts are summed up at the end."""

import textwrap

from support import load_bench_script


def load_runner():
    return load_bench_script("run_all")


def write(folder, name, body):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(body))


def test_missed_goals_and_failures_are_summed_up(tmp_path, capsys):
    write(tmp_path, "a/bench_fast.py", """
        import sys
        print("ratio 1.30x (goal: at most 1.1x)")
        print("goal missed: fast path 1.30x (goal: at most 1.1x)")
        print("warning on the error stream", file=sys.stderr)
    """)
    write(tmp_path, "a/bench_met.py", 'print("ratio 0.90x (goal: at most 1.1x)")\n')
    write(tmp_path, "b/bench_broken.py", """
        print("goal missed: before the crash")
        raise SystemExit(3)
    """)
    write(tmp_path, "b/helper.py", 'print("goal missed: not a bench script")\n')

    assert load_runner().main(tmp_path) == 1
    out = capsys.readouterr().out
    body, summary = out.split("=== summary\n")
    assert "ratio 1.30x" in body and "warning on the error stream" in body
    assert summary.splitlines() == [
        "goals missed: 2",
        "  a/bench_fast.py: goal missed: fast path 1.30x (goal: at most 1.1x)",
        "  b/bench_broken.py: goal missed: before the crash",
        "failed: b/bench_broken.py",
    ]


def test_all_goals_met_exits_zero(tmp_path, capsys):
    write(tmp_path, "a/bench_met.py", 'print("ratio 0.90x (goal: at most 1.1x)")\n')
    assert load_runner().main(tmp_path) == 0
    assert capsys.readouterr().out.endswith("=== summary\nall goals met\n")

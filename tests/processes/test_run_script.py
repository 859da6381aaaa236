import json
import os
import shlex
import sys
import time

import pytest

PY = sys.executable

# Arguments that a notebook shell would expand, or that a system shell would
# interpret, unless they reach the script byte for byte. The shell's
# expansion succeeds on a command text made of the first set alone (so it
# would change it); it fails and gives up on items of the second set, and on
# the braces of any JSON text.
EXPANDED = [
    "{x}", "{1+1}", "$HOME", "$$", "$x", "'$x'", "\"$x\"", "${x}", "$", "$$$x", "{{x}}",
    "it's $x {x}", "{x!r}", "a'b", '"q"', "back\\slash", "new\nline", "tab\tx", "",
    "`echo hi`", "$(echo hi)", "$!", "%(x)s", "é ✓", "&", "; echo hi",
]
GIVES_UP = EXPANDED + ["{", "}", "{x:>10}", "a.$b.c", "$x.y"]
HAZARDS = GIVES_UP


def hazard_args(items):
    return {"text": " ".join(items), "x": "$x", "n": [1, 2.5, None, True]}


HAZARD_ARGS = hazard_args(HAZARDS)
HAZARD_SETS = pytest.mark.parametrize(
    "args, items", [(None, EXPANDED), (HAZARD_ARGS, GIVES_UP)], ids=["expanded", "gives-up"]
)


def expected_argv(args, items):
    return (["--args", json.dumps(args)] if args is not None else []) + items


def command_text(*items):
    return " ".join(shlex.quote(i) for i in items)


# outside a notebook shell: the live-output launch


@pytest.mark.parametrize(
    "args, script_args, tail",
    [
        (None, None, []),
        ({}, [], ["--args", "{}"]),
        (HAZARD_ARGS, HAZARDS, ["--args", json.dumps(HAZARD_ARGS), *HAZARDS]),
    ],
    ids=["none", "empty", "hazards"],
)
def test_script_receives_json_args_and_further_arguments(
    jobshell, no_notebook, argv_script, args, script_args, tail
):
    path, record = argv_script
    assert jobshell.run_script(path, args=args, script_args=script_args, python_executable=PY) == 0
    assert record()["argv"] == tail


def test_json_text_of_args(jobshell, no_notebook, argv_script):
    path, record = argv_script
    args = {"k": 1.0, 2: True, None: [1e16, float("inf"), float("nan")], "s": 'é\n"\\𝄞', 1.5: {}}
    jobshell.run_script(path, args, python_executable=PY)
    assert record()["argv"][1] == (
        '{"k": 1.0, "2": true, "null": [1e+16, Infinity, NaN], '
        '"s": "\\u00e9\\n\\"\\\\\\ud834\\udd1e", "1.5": {}}'
    )


@pytest.mark.parametrize(
    "hide",
    ["get_ipython gives None", "package missing", "package not loaded"],
)
def test_without_a_notebook_shell_the_script_runs_live(
    jobshell, monkeypatch, argv_script, capsys, hide
):
    import IPython

    if hide == "get_ipython gives None":
        monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    elif hide == "package missing":
        monkeypatch.setitem(sys.modules, "IPython", None)
    else:
        monkeypatch.delitem(sys.modules, "IPython")
    path, record = argv_script
    monkeypatch.setenv("JOB_EXIT", "3")
    assert jobshell.run_script(path, python_executable=PY) == 3
    assert capsys.readouterr().out == "started\r\n"


def test_env_vars_are_set_over_the_process_environment(
    jobshell, no_notebook, argv_script, monkeypatch
):
    path, record = argv_script
    monkeypatch.setenv("JOB_PROBE", "inherited")
    jobshell.run_script(path, python_executable=PY)
    assert record()["probe"] == "inherited"
    jobshell.run_script(path, python_executable=PY, env_vars={"JOB_PROBE": "set", "JOB_EXIT": "4"})
    assert record()["probe"] == "set"
    assert os.environ["JOB_PROBE"] == "inherited" and "JOB_EXIT" not in os.environ


def test_working_dir_holds_for_the_call_only(jobshell, no_notebook, argv_script, tmp_path):
    path, record = argv_script
    work = tmp_path / "work"
    work.mkdir()
    here = os.getcwd()
    jobshell.run_script(path, python_executable=PY, working_dir=str(work))
    assert record()["cwd"] == str(work)
    assert os.getcwd() == here
    jobshell.run_script(path, python_executable=PY, working_dir="")
    assert record()["cwd"] == here


def test_relative_script_is_checked_here_and_run_from_working_dir(
    jobshell, no_notebook, script, tmp_path, monkeypatch
):
    script("print('never')", name="local.py")
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path)
    # found in the caller's directory, so it passes; the child then misses it
    assert jobshell.run_script("local.py", python_executable=PY, working_dir="work") == 2
    assert os.getcwd() == str(tmp_path)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"python_executable": "/nonexistent/python"}, FileNotFoundError),
        ({"args": {"x": object()}}, TypeError),
        ({"args": {"x": {"y": 1j}}}, TypeError),
        ({"script_args": ["ok", 5]}, TypeError),
        ({"working_dir": "/nonexistent/dir"}, FileNotFoundError),
    ],
)
def test_failures_leave_the_current_directory_unchanged(
    jobshell, no_notebook, argv_script, tmp_path, capsys, kwargs, error
):
    path, record = argv_script
    here = os.getcwd()
    kwargs = {"working_dir": str(tmp_path), "python_executable": PY, **kwargs}
    with pytest.raises(error):
        jobshell.run_script(path, **kwargs)
    assert os.getcwd() == here
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "record.json").exists()


def test_mapping_that_contains_itself_is_refused(jobshell, no_notebook, argv_script):
    args = {}
    args["self"] = args
    with pytest.raises(ValueError, match="Circular reference"):
        jobshell.run_script(argv_script[0], args, python_executable=PY)


@pytest.mark.parametrize("kind", ["missing", "broken link"])
def test_missing_script_is_a_file_not_found_error(jobshell, tmp_path, capsys, kind):
    path = tmp_path / "gone.py"
    if kind == "broken link":
        path.symlink_to(tmp_path / "nowhere.py")
    with pytest.raises(FileNotFoundError) as err:
        jobshell.run_script(str(path))
    assert str(err.value) == f"Script not found: {path}"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "kwargs, name, expected, given",
    [
        ({"script_path": None}, "script_path", "str", "NoneType"),
        ({"args": []}, "args", "dict", "list"),
        ({"args": __import__("collections").OrderedDict()}, "args", "dict", "collections.OrderedDict"),
        ({"script_args": ("a",)}, "script_args", "list", "tuple"),
        ({"python_executable": None}, "python_executable", "str", "NoneType"),
        ({"env_vars": [("A", "1")]}, "env_vars", "dict", "list"),
        ({"working_dir": 1}, "working_dir", "str", "int"),
        ({"log_file": b"x.log"}, "log_file", "str", "bytes"),
        # the first parameter of the wrong kind is named
        ({"script_path": 1, "args": []}, "script_path", "str", "int"),
    ],
)
def test_parameters_of_the_wrong_kind_are_refused(jobshell, kwargs, name, expected, given):
    kwargs = {"script_path": "/nonexistent/job.py", **kwargs}
    with pytest.raises(TypeError) as err:
        jobshell.run_script(**kwargs)
    assert str(err.value) == (
        f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    )


def test_detached_launch_outside_a_notebook_returns_a_live_handle(
    jobshell, no_notebook, argv_script
):
    path, record = argv_script
    handle = jobshell.run_script(path, {"a": 1}, python_executable=PY, daemon="yes")
    assert handle.ipython_mode is False and handle.log_file is None
    assert handle.wait(timeout=30) == 0
    handle.thread.join(timeout=30)
    os.remove(handle.return_code_path)
    assert record()["argv"] == ["--args", '{"a": 1}']


# inside a notebook shell


@HAZARD_SETS
def test_notebook_run_passes_arguments_untouched_and_returns_the_exit_status(
    jobshell, notebook, argv_script, capsys, monkeypatch, args, items
):
    path, record = argv_script
    monkeypatch.setenv("JOB_EXIT", "3")
    status = jobshell.run_script(path, args, items, PY, env_vars={"JOB_PROBE": "not applied"})
    assert status == 3
    seen = record()
    assert seen["argv"] == expected_argv(args, items)
    # the notebook shell runs commands with the process's own environment
    assert seen["probe"] is None
    first = capsys.readouterr().out.split("\n", 1)[0]
    command = command_text(PY, path, *expected_argv(args, items))
    assert first == "Detected IPython/Colab environment. Running command: " + command.split("\n")[0]


def test_notebook_run_in_working_dir(jobshell, notebook, argv_script, tmp_path):
    path, record = argv_script
    here = os.getcwd()
    assert jobshell.run_script(path, python_executable=PY, working_dir=str(tmp_path)) == 0
    assert record()["cwd"] == str(tmp_path)
    assert os.getcwd() == here


@HAZARD_SETS
def test_notebook_background_run_with_default_log_file(
    jobshell, notebook, argv_script, private_tmp, capsys, args, items
):
    path, record = argv_script
    before = int(time.time())
    handle = jobshell.run_script(path, args, items, PY, daemon=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Detected IPython/Colab environment with daemon=True. Using background execution."
    assert out[1] == f"Started daemon process with PID: {handle.pid} (log: {handle.log_file})"
    assert (handle.process, handle.thread, handle.return_code_path) == (None, None, None)
    assert handle.ipython_mode is True and handle.pid > 0
    log = os.path.basename(handle.log_file)
    assert os.path.dirname(handle.log_file) == str(private_tmp)
    assert log.startswith("record_args.py_") and log.endswith(".log")
    assert before <= int(log[len("record_args.py_"):].split("_")[0]) <= time.time()
    assert handle.wait(timeout=30) is None
    assert handle.is_running() is False
    assert record()["argv"] == expected_argv(args, items)
    with open(handle.log_file) as f:
        assert f.read() == "started\n"
    assert oct(os.stat(handle.log_file).st_mode & 0o777) == "0o600"


def test_notebook_background_runs_in_the_same_second_get_their_own_log_files(
    jobshell, notebook, argv_script, private_tmp
):
    path, _ = argv_script
    first = jobshell.run_script(path, python_executable=PY, daemon=True)
    second = jobshell.run_script(path, python_executable=PY, daemon=True)
    assert first.log_file != second.log_file
    first.wait(30), second.wait(30)
    assert len(list(private_tmp.iterdir())) == 2


def test_notebook_background_run_with_given_log_file(
    jobshell, notebook, argv_script, tmp_path, capsys
):
    path, _ = argv_script
    name = "run log {x} $HOME 'q'.txt"
    handle = jobshell.run_script(
        path, python_executable=PY, daemon=1, working_dir=str(tmp_path), log_file=name
    )
    assert handle.log_file == name
    assert capsys.readouterr().out.splitlines()[1].endswith(f" (log: {name})")
    handle.wait(30)
    # a relative log file lies in the working directory
    assert (tmp_path / name).read_text() == "started\n"


@pytest.mark.parametrize("output", [[], ["oops"], ["12", "nohup: failed"], ["-5"], ["0"], [" "]])
def test_notebook_background_run_without_a_process_number(
    jobshell, notebook, argv_script, capsys, monkeypatch, tmp_path, output
):
    path, _ = argv_script
    monkeypatch.setattr(notebook, "getoutput", lambda cmd: list(output), raising=False)
    log = str(tmp_path / "job.log")
    handle = jobshell.run_script(path, python_executable=PY, daemon=True, log_file=log)
    assert capsys.readouterr().out.splitlines()[1] == (
        f"Warning: Could not determine PID of daemon process (log: {log})"
    )
    assert handle.pid is None and handle.ipython_mode is True and handle.log_file == log
    assert handle.terminate() is False

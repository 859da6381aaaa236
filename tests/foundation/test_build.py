"""The package as built: module loading, linkage and the shared conventions."""

import ast
import ctypes
import importlib
import importlib.metadata
import importlib.util
import inspect
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

from support import child_env
from support.modules import MODULES

ROOT = pathlib.Path(__file__).resolve().parents[2]
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2"}




def test_every_listed_module_has_its_line_in_the_build():
    listed = (ROOT / "src" / "modules.cmake").read_text()
    for mod in MODULES:
        assert re.search(rf"^zf_add_module\({re.escape(mod)}[ )]", listed, re.M), mod


@pytest.mark.parametrize("modname", MODULES)
def test_module_loads_and_needs_only_glibc(modname):
    mod = importlib.import_module(modname)
    assert mod.__name__ == modname
    path = pathlib.Path(mod.__file__)
    assert path.suffix == ".so"
    if shutil.which("readelf") is None:
        pytest.skip("readelf not installed")
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                         text=True).stdout
    needed = {line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}
    if any(lib.startswith(("libasan", "libubsan")) for lib in needed):
        pytest.skip("a sanitizer build links the sanitizer runtimes")
    assert needed and needed <= GLIBC, needed


def defined_dynamic_symbols(path):
    """Names the shared object defines in its dynamic symbol table (absolute
    entries, such as version nodes, left out); None when no tool can read it."""
    if shutil.which("nm"):
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                             capture_output=True, text=True).stdout
        rows = (line.split() for line in out.splitlines())
        return {row[-1].split("@")[0] for row in rows if len(row) >= 2 and row[-2] != "A"}
    if shutil.which("readelf"):
        out = subprocess.run(["readelf", "--dyn-syms", "-W", str(path)], check=True,
                             capture_output=True, text=True).stdout
        rows = (line.split() for line in out.splitlines())
        # Num: Value Size Type Bind Vis Ndx Name
        return {row[7].split("@")[0] for row in rows
                if len(row) >= 8 and row[0].endswith(":") and row[6] not in ("UND", "ABS")}
    return None


@pytest.mark.parametrize("modname", MODULES)
def test_module_exports_only_its_init_function(modname):
    path = importlib.util.find_spec(modname).origin
    symbols = defined_dynamic_symbols(path)
    if symbols is None:
        pytest.skip("neither nm nor readelf installed")
    assert symbols == {"PyInit_" + modname.rsplit(".", 1)[1]}


PROBE = r"""
import ctypes, importlib.util, sys
spec = importlib.util.find_spec(sys.argv[1])
lib = ctypes.PyDLL(spec.origin)
init = getattr(lib, "PyInit_" + sys.argv[1].rsplit(".", 1)[1])
init.restype = ctypes.c_void_p
ptr = init()
# Multi-phase initialisation returns the module definition itself, whose type
# is PyModuleDef_Type, instead of a module object.
ob_type = ctypes.c_void_p.from_address(ptr + ctypes.sizeof(ctypes.c_ssize_t)).value
moduledef_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
print("moduledef" if ob_type == moduledef_type else "other")
"""


@pytest.mark.parametrize("modname", MODULES)
def test_init_function_returns_a_module_definition(modname):
    out = subprocess.run([sys.executable, "-c", PROBE, modname], check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == "moduledef"


def test_functions_and_methods_show_their_signatures():
    from zentory_sdk.fast import args
    from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer

    assert str(inspect.signature(args.encrypt_param)) == "(plain_text: 'str') -> 'Optional[str]'"
    assert str(inspect.signature(AdaptiveLogBuffer)) == "(max_size: 'int' = 2000)"
    assert str(inspect.signature(AdaptiveLogBuffer(5).add)) == "(log_entry: 'dict')"
    assert AdaptiveLogBuffer.add.__doc__.splitlines()[0] == \
        "AdaptiveLogBuffer.add(self, log_entry: dict)"
    assert args.decrypt_param.__module__ == "zentory_sdk.fast.args"
    assert AdaptiveLogBuffer.__module__ == "zentory_sdk.fast.train.sparselog"


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), "missing 1 required positional argument: 'plain_text'"),
    (lambda f: f("a", "b"), "takes 1 positional argument but 2 were given"),
    (lambda f: f("a", plain_text="b"), "got multiple values for argument 'plain_text'"),
    (lambda f: f(text="a"), "got an unexpected keyword argument 'text'"),
])
def test_argument_binding_errors(call, message):
    from zentory_sdk.fast import args
    with pytest.raises(TypeError, match=message):
        call(args.encrypt_param)


class IntSub(int):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("make, error", [
    (lambda B: B(7), None),
    (lambda B: B(max_size=7), None),
    (lambda B: B(True), "Argument 'max_size' has incorrect type (expected int, got bool)"),
    (lambda B: B(7.0), "Argument 'max_size' has incorrect type (expected int, got float)"),
    (lambda B: B(None), "Argument 'max_size' has incorrect type (expected int, got NoneType)"),
    (lambda B: B(IntSub(7)), "Argument 'max_size' has incorrect type (expected int, got IntSub)"),
    (lambda B: B(7).add({"step": 1}), None),
    (lambda B: B(7).add(DictSub(step=1)),
     "Argument 'log_entry' has incorrect type (expected dict, got DictSub)"),
    (lambda B: B(7).add(None),
     "Argument 'log_entry' has incorrect type (expected dict, got NoneType)"),
    (lambda B: B(7).add([("step", 1)]),
     "Argument 'log_entry' has incorrect type (expected dict, got list)"),
])
def test_typed_parameters_are_exact(make, error):
    from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer
    if error is None:
        make(AdaptiveLogBuffer)
    else:
        with pytest.raises(TypeError) as info:
            make(AdaptiveLogBuffer)
        assert str(info.value) == error


def test_outside_names_are_looked_up_at_call_time(monkeypatch, capsys):
    from zentory_sdk.fast import args
    monkeypatch.setattr(args, "get_random_bytes", lambda n: b"\x00" * n)
    first, second = args.encrypt_param("same"), args.encrypt_param("same")
    assert first == second  # the replaced IV source was used
    printed = []
    monkeypatch.setattr(args, "print", lambda *a: printed.append(a), raising=False)
    assert args.decrypt_param("AAAA") is None
    assert printed and printed[0][0].startswith("Decryption error: ")
    assert capsys.readouterr().out == ""


def test_demonstration_block_runs_only_as_main():
    import zentory_sdk.fast.args  # noqa: F401  (an import prints nothing)
    out = subprocess.run([sys.executable, "-m", "zentory_sdk.fast", "args"], check=True,
                         capture_output=True, text=True).stdout
    assert "decrypted: learning_rate=2e-4" in out
    quiet = subprocess.run([sys.executable, "-c", "import zentory_sdk.fast.args"], check=True,
                           capture_output=True, text=True).stdout
    assert quiet == ""


def run_runner(*args):
    return subprocess.run([sys.executable, "-m", "zentory_sdk.fast", *args], capture_output=True, text=True,
                          env=child_env(), timeout=120)


@pytest.mark.parametrize("args, code, stream", [(["--help"], 0, "stdout"), (["-h"], 0, "stdout"),
                                                ([], 2, "stderr")])
def test_runner_help_on_stdout_and_no_module_a_usage_error(args, code, stream):
    proc = run_runner(*args)
    other = "stderr" if stream == "stdout" else "stdout"
    assert (proc.returncode, getattr(proc, other)) == (code, "")
    assert "python -m zentory_sdk.fast MODULE [ARGS...]" in getattr(proc, stream)


@pytest.mark.parametrize("name, line", [
    ("no_such_module", "No module named 'zentory_sdk.fast.no_such_module'"),
    # the parent is missing, or is a module and not a package
    ("nosuch.sub", "No module named 'zentory_sdk.fast.nosuch.sub'"),
    ("args.sub", "No module named 'zentory_sdk.fast.args.sub'"),
    ("train", "zentory_sdk.fast.train is a package, not a module: name one of its modules"),
    ("zentory_sdk.fast.algorithms", "zentory_sdk.fast.algorithms is a package, not a module: name one of its modules"),
    ("zentory_sdk.fast", "zentory_sdk.fast is a package, not a module: name one of its modules"),
    ("", "Not a module name: ''"),
    ("a..b", "Not a module name: 'a..b'"),
    ("args.", "Not a module name: 'args.'"),
    ("-x", "Not a module name: '-x'"),
    # Python modules run as usual, with python -m
    ("__main__", "zentory_sdk.fast.__main__ is a Python module: run it with python -m zentory_sdk.fast.__main__"),
])
def test_runner_names_what_it_cannot_run_in_one_line(name, line):
    proc = run_runner(name, "more")
    assert (proc.returncode, proc.stderr, proc.stdout) == (2, line + "\n", "")


# ---- the package as users install it ----

IMPORTED = re.compile(r'\b(?:import|from)\(\s*"([A-Za-z_]\w*)')


def imported_top_level_names():
    """Top-level names of what the shipped modules import (by name, through the
    runtime's import helpers or pybind11's)."""
    names = set()
    for src in [*(ROOT / "src" / "fast").rglob("*.[ch]pp"), *(ROOT / "src" / "core").rglob("*.[ch]pp")]:
        names.update(IMPORTED.findall(src.read_text(encoding="utf-8")))
    return names


def standins_imported_top_level_names():
    """Top-level names of what the stand-ins' Python files import."""
    names = set()
    for src in (ROOT / "standins").rglob("*.py"):
        if "build" in src.relative_to(ROOT / "standins").parts:
            continue
        for node in ast.walk(ast.parse(src.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names.add(node.module.split(".")[0])
    return names


def project_of(distribution):
    """The pyproject.toml of "wheel" (the package) or "standins"."""
    folder = ROOT if distribution == "wheel" else ROOT / distribution
    return tomllib.loads((folder / "pyproject.toml").read_text(encoding="utf-8"))


def outside_sdk_names():
    """Top-level packages of the SDK's platform side and the inference server,
    which live outside this repository (the stand-ins' distribution holds local
    versions)."""
    included = project_of("standins")["tool"]["setuptools"]["packages"]["find"]["include"]
    return {pattern.rstrip("*") for pattern in included}


def normalized(dist):
    return re.sub(r"[-_.]+", "-", dist).lower()


def third_party(names):
    return sorted(names - set(sys.stdlib_module_names) - outside_sdk_names())


# (distribution, imported top-level name)
THIRD_PARTY = [("wheel", name) for name in third_party(imported_top_level_names())]
STANDINS_THIRD_PARTY = [("standins", name) for name in third_party(standins_imported_top_level_names())]


def test_imports_are_found_in_the_sources():
    # the patterns above still match the way modules import
    assert {"torch", "numpy", "Crypto"} <= {name for _, name in THIRD_PARTY}
    assert {"pydantic", "prometheus_client", "torch"} <= {name for _, name in STANDINS_THIRD_PARTY}


@pytest.mark.parametrize("distribution, name", THIRD_PARTY + STANDINS_THIRD_PARTY)
def test_every_imported_package_is_a_declared_dependency(distribution, name):
    project = project_of(distribution)["project"]
    declared = {normalized(re.match(r"[A-Za-z0-9_.-]+", req).group()) for req in project.get("dependencies", [])}
    providers = {normalized(d) for d in importlib.metadata.packages_distributions().get(name, [])}
    assert providers, f"no installed distribution provides {name!r}"
    assert providers & declared, f"{name!r} (from {sorted(providers)}) is not declared"
    # the development set-up installs what the distribution declares
    runtime = (ROOT / "requirements" / "runtime.txt").read_text(encoding="utf-8")
    listed = {normalized(m) for m in re.findall(r"^([A-Za-z0-9_.-]+)", runtime, re.M)}
    assert declared <= listed, sorted(declared - listed)


BLOCKED_IMPORT = r"""
import importlib, importlib.abc, sys

mode, modname, blocked, error = sys.argv[1:]


class Blocked(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == blocked:
            if error == "missing":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            raise RuntimeError(f"{name} is broken")


sys.meta_path.insert(0, Blocked())
try:
    if mode == "runner":
        from zentory_sdk.fast.__main__ import main
        main([modname.removeprefix("zentory_sdk.fast.")])
    else:
        importlib.import_module(modname)
except ImportError as e:
    chained = e.__cause__ or e.__context__
    print(type(e).__name__, type(chained).__name__, str(chained), sep="|")
    print(e)
"""


@pytest.mark.parametrize("mode, modname, blocked, error, cause", [
    ("import", "zentory_sdk.fast.train.initialize", "zentory_sdk.utils", "missing",
     ("ModuleNotFoundError", "No module named 'zentory_sdk.utils'")),
    ("import", "zentory_sdk.fast.args", "Crypto", "broken", ("RuntimeError", "Crypto is broken")),
    # run as the main program, the module still goes by its path
    ("runner", "zentory_sdk.fast.args", "Crypto", "missing",
     ("ModuleNotFoundError", "No module named 'Crypto'")),
])
def test_failed_import_names_the_module_and_the_cause(mode, modname, blocked, error, cause):
    proc = subprocess.run([sys.executable, "-c", BLOCKED_IMPORT, mode, modname, blocked, error],
                          capture_output=True, text=True, env=child_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    kinds, message = proc.stdout.splitlines()
    assert kinds == "|".join(("ImportError", *cause))
    assert message == f"{modname}: {cause[1]}"

"""The package as built: module loading, linkage and the shared conventions."""

import ctypes
import importlib
import inspect
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2"}


def shared_sources():
    """Sources under src/fast that modules.cmake links into modules as extras."""
    listed = (ROOT / "src" / "modules.cmake").read_text()
    return {extra for line in re.findall(r"^zf_add_module\(([^)]*)\)", listed, re.M)
            for extra in line.split()[1:]}


def landed_modules():
    """Module paths of every extension module whose source is in the tree."""
    mods = []
    extras = shared_sources()
    for src in sorted((ROOT / "src" / "fast").rglob("*.cpp")):
        if src.relative_to(ROOT / "src" / "fast").as_posix() in extras:
            continue
        rel = src.relative_to(ROOT / "src").with_suffix("")
        mods.append("zentory_sdk." + ".".join(rel.parts))
    return mods


MODULES = landed_modules()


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


def test_runner_rejects_unknown_module():
    proc = subprocess.run([sys.executable, "-m", "zentory_sdk.fast", "no_such_module"],
                          capture_output=True, text=True)
    assert proc.returncode == 2
    assert "No module named" in proc.stderr

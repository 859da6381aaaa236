"""Loading a function back from module source."""

import textwrap

import pytest

from zentory_sdk.fast.inspect import load_code_from_string


def src(text):
    return textwrap.dedent(text).lstrip("\n")


NOT_FOUND = "Function 'f' not found in source code."
NOT_LOADED = "Function 'f' was not successfully loaded."
PARSE = "Failed to parse source code: "
COMPILE = "Failed to compile function 'f': "
EXECUTE = "Error executing function 'f': "


# For a wrapped failure the message is the fixed prefix followed by the text of
# the original exception, which is the context.
@pytest.mark.parametrize("source, exc_type, text, context_type, detail", [
    ("def f(:\n    pass\n", SyntaxError, PARSE, SyntaxError, "invalid syntax"),
    ("def f():\n\treturn 1\n        return 2\n", SyntaxError, PARSE, SyntaxError, "indent"),
    ("", ValueError, NOT_FOUND, None, ""),
    ("async def f():\n    pass\n", ValueError, NOT_FOUND, None, ""),
    ("class f:\n    pass\n", ValueError, NOT_FOUND, None, ""),
    ("f = lambda: 1\n", ValueError, NOT_FOUND, None, ""),
    ("if True:\n    def f():\n        pass\n", ValueError, NOT_FOUND, None, ""),
    ("def F():\n    pass\n", ValueError, NOT_FOUND, None, ""),
    ("def f():\n    await g()\n", SyntaxError, COMPILE, SyntaxError, "'await' outside"),
    ("import zz_not_installed_mod\ndef f():\n    pass\n", RuntimeError, EXECUTE,
     ModuleNotFoundError, "No module named 'zz_not_installed_mod'"),
    ("from . import sibling\ndef f():\n    pass\n", RuntimeError, EXECUTE, ImportError, ""),
    ("@undefined_decorator\ndef f():\n    pass\n", RuntimeError, EXECUTE, NameError,
     "undefined_decorator"),
    ("def f(x=1 / 0):\n    pass\n", RuntimeError, EXECUTE, ZeroDivisionError, "division"),
    ("@(lambda fn: None)\ndef f():\n    pass\n", ValueError, NOT_LOADED, None, ""),
    ("@(lambda fn: 0)\ndef f():\n    pass\n", ValueError, NOT_LOADED, None, ""),
])
def test_failures_raise_fixed_texts_with_the_original_as_context(source, exc_type, text,
                                                                 context_type, detail):
    with pytest.raises(exc_type) as info:
        load_code_from_string(source, "f")
    err = info.value
    assert type(err) is exc_type
    assert err.__cause__ is None and not err.__suppress_context__
    if context_type is None:
        assert str(err) == text
        assert err.__context__ is None
    else:
        assert isinstance(err.__context__, context_type)
        assert str(err) == text + str(err.__context__)
    assert detail in str(err)


@pytest.mark.parametrize("args, name, given", [
    ((None, "f"), "source_code", "NoneType"),
    ((b"def f(): pass", "f"), "source_code", "bytes"),
    ((type("S", (str,), {})("def f(): pass"), "f"), "source_code", "S"),
    (("def f(): pass", None), "function_name", "NoneType"),
    (("def f(): pass", b"f"), "function_name", "bytes"),
    ((None, None), "source_code", "NoneType"),
])
def test_arguments_must_be_exact_texts(args, name, given):
    with pytest.raises(TypeError) as info:
        load_code_from_string(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {given})"
    assert info.value.__context__ is None


def test_exit_requests_from_imported_code_pass_through(tmp_path, monkeypatch):
    (tmp_path / "zz_exits_on_import.py").write_text("raise SystemExit(3)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(SystemExit):
        load_code_from_string("import zz_exits_on_import\ndef f():\n    pass\n", "f")


def test_loaded_function_runs_with_its_imports_in_a_builtins_copy():
    source = src('''
        """Packaged preprocessor."""
        import json
        SCALE = 1 / 0

        def f(x, n=len("ab")):
            return json.dumps({"x": x, "n": n})

        try:
            import os
        except ImportError:
            pass

        from collections import OrderedDict as OD
    ''')
    f = load_code_from_string(source_code=source, function_name="f")
    assert f(1) == '{"x": 1, "n": 2}'
    assert f.__module__ == "builtins"
    assert f.__code__.co_filename == "<ast>"
    assert f.__code__.co_firstlineno == 5
    g = f.__globals__
    assert g is not vars(__import__("builtins"))
    assert g["__name__"] == "builtins" and g["len"] is len
    # the import after the function ran; the guarded import and the constant did not
    assert "OD" in g and "json" in g
    assert "os" not in g and "SCALE" not in g


def test_first_definition_wins_and_later_ones_never_run():
    source = src('''
        def f():
            return "first"

        @(lambda fn: 1 / 0)
        def f():
            return "second"
    ''')
    assert load_code_from_string(source, "f")() == "first"


def test_loaded_function_calls_the_helpers_of_its_text():
    source = src('''
        import math

        def shout(text):
            return text.upper() + "!" * count()

        def preprocess(item):
            return {"text": shout(item["text"]), "root": root(item["n"])}

        def root(n):
            return math.isqrt(n)

        def count():
            return 2

        LIMIT = 10

        def reads_constant():
            return LIMIT
    ''')
    preprocess = load_code_from_string(source, "preprocess")
    assert preprocess({"text": "hi", "n": 17}) == {"text": "HI!!", "root": 4}
    # module constants are still not executed
    with pytest.raises(NameError, match="LIMIT"):
        load_code_from_string(source, "reads_constant")()


def test_decorators_may_use_helpers_defined_anywhere_in_the_text():
    source = src('''
        @twice
        def f(x):
            return x + 1

        def twice(fn):
            return lambda x: fn(fn(x))
    ''')
    assert load_code_from_string(source, "f")(1) == 3


def test_each_call_gets_its_own_namespace_and_builtins_stay_untouched():
    source = src('''
        def print(*args):
            global seen
            seen = args
            return "mine"
    ''')
    first = load_code_from_string(source, "print")
    second = load_code_from_string(source, "print")
    assert first is not second and first.__globals__ is not second.__globals__
    assert first("x") == "mine"
    assert first.__globals__["seen"] == ("x",)
    assert "seen" not in second.__globals__
    import builtins
    assert builtins.print is not first and callable(builtins.print)

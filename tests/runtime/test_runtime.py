"""The shared function runtime, through the test-only module zf_runtime_probe:
argument binding, C++ exceptions as Python errors, late lookup, parameters
read by name, and references over repeated calls."""

import collections
import gc
import inspect
import sys

import pytest

try:
    import zf_runtime_probe as probe
except ImportError as exc:  # pragma: no cover - a set-up fault, not a skip
    raise ImportError(
        "zf_runtime_probe is built by tools/dev.sh (and by `make test`); "
        "put its build tree's pkg/ on PYTHONPATH") from exc


# ---- binding ----

def bind_all_twin(a, b=2, *rest, c, d=4, **kw):
    return (a, b, rest, c, d, kw)


def named_twin(first, second, third=3):
    return (third, second, first)


def keyword_only_twin(a, b=2, *, c, d=4):
    return (a, b, c, d)


def late_twin(value):
    return value


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {"c": 3}),
    ((1, 5, 6, 7), {"c": 3, "d": 8, "x": 9}),
    ((), {"a": 1, "b": 5, "c": 3, "y": 0, "x": 1}),
    ((1, 2), {"c": 3, "d": None}),
])
def test_binding_matches_a_python_function(args, kwargs):
    assert probe.bind_all(*args, **kwargs) == bind_all_twin(*args, **kwargs)


@pytest.mark.parametrize("fn, twin, args, kwargs", [
    (probe.late, late_twin, (1, 2), {}),
    (probe.named, named_twin, (1,), {}),
    (probe.named, named_twin, (), {}),
    (probe.named, named_twin, (1, 2), {"first": 1}),
    (probe.named, named_twin, (1, 2), {"nope": 1}),
    (probe.named, named_twin, (1,), {"second": 2, "other": 1}),
    (probe.bind_all, bind_all_twin, (1,), {}),
    (probe.bind_all, bind_all_twin, (), {"c": 1}),
    (probe.bind_all, bind_all_twin, (1,), {"c": 1, "a": 2}),
    # too many positional arguments, with defaults and keyword-only ones given
    (probe.named, named_twin, (1, 2, 3, 4), {}),
    (probe.late, late_twin, (1, 2, 3), {}),
    (probe.keyword_only, keyword_only_twin, (1, 2, 3), {}),
    (probe.keyword_only, keyword_only_twin, (1, 2, 3), {"c": 1}),
    (probe.keyword_only, keyword_only_twin, (1, 2, 3, 4), {"c": 1, "d": 2}),
    (probe.keyword_only, keyword_only_twin, (1,), {}),
])
def test_refused_calls_raise_what_a_python_function_raises(fn, twin, args, kwargs):
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        fn(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("_twin", "")


def test_signature_and_method_binding():
    assert str(inspect.signature(probe.bind_all)) == "(a, b=2, *rest, c, d=4, **kw)"
    assert probe.named.__defaults__ == (3,)
    assert probe.bind_all.__kwdefaults__ == {"d": 4}
    holder = type("Holder", (), {"named": probe.named})()
    assert holder.named(5) == (3, 5, holder)


def test_borrowed_keywords_keep_call_order_and_fall_back_to_a_dict():
    assert probe.borrowed_kw(1, y=2, x=3) == (1, [("y", 2), ("x", 3)])
    # a name that is not interned goes through the dict; the order stays
    built = "".join(["x", "z"])
    assert probe.borrowed_kw(1, y=2, **{built: 3}) == (1, [("y", 2), ("xz", 3)])
    many = {f"k{i}": i for i in range(20)}
    assert probe.borrowed_kw(0, **many) == (0, list(many.items()))


def test_declared_kinds_accept_and_convert():
    got = probe.kinds("s", 1, 2, 7, {}, [], set(), (), None)
    assert got[:3] == ("s", 1, 2)
    assert got[3] == 7.0 and type(got[3]) is float
    assert probe.kinds("s", 1, 2.5, "3".__len__(), o=4)[-1] == 4


@pytest.mark.parametrize("kwargs, message", [
    ({"s": b"x"}, "Argument 's' has incorrect type (expected str, got bytes)"),
    ({"i": True}, "Argument 'i' has incorrect type (expected int, got bool)"),
    ({"i": 1.0}, "Argument 'i' has incorrect type (expected int, got float)"),
    ({"f": "1"}, "Argument 'f' has incorrect type (expected float, got str)"),
    ({"d": collections.OrderedDict()}, "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict)"),
    ({"l": ()}, "Argument 'l' has incorrect type (expected list, got tuple)"),
    ({"st": frozenset()}, "Argument 'st' has incorrect type (expected set, got frozenset)"),
    ({"t": []}, "Argument 't' has incorrect type (expected tuple, got list)"),
    ({"o": "4"}, "Argument 'o' has incorrect type (expected int, got str)"),
    ({"s": None}, "Argument 's' has incorrect type (expected str, got NoneType)"),
    # the number conversion's own error, which does not name the parameter
    ({"fc": "1.5"}, "must be real number, not str"),
])
def test_kind_errors(kwargs, message):
    call = {"s": "s", "i": 1, "f": 1.0, "fc": 1.0, **kwargs}
    with pytest.raises(TypeError) as got:
        probe.kinds(**call)
    assert str(got.value) == message


# ---- C++ exceptions ----

LADDER = [
    ("python", ZeroDivisionError, "a Python error"),
    ("value_error", ValueError, "a value error"),
    ("type_error", TypeError, "a type error"),
    ("key_error", KeyError, "'a key error'"),
    ("index_error", IndexError, "an index error"),
    ("attribute_error", AttributeError, "an attribute error"),
    ("bad_alloc", MemoryError, ""),
    ("runtime_error", RuntimeError, "a C++ failure"),
    ("out_of_range", RuntimeError, "a C++ range failure"),
    ("logic_error", RuntimeError, "a C++ logic failure"),
    ("unknown", RuntimeError, "unknown C++ exception"),
]


@pytest.mark.parametrize("kind, error, text", LADDER)
def test_each_cpp_exception_becomes_its_python_error(kind, error, text):
    with pytest.raises(error) as got:
        probe.raise_cpp(kind)
    assert type(got.value) is error and str(got.value) == text
    # the same translation inside C++, for Python-level handlers
    assert probe.caught_as_python(kind) == (error, text)


# ---- late lookup ----

def test_replacing_a_module_attribute_takes_effect(monkeypatch):
    assert probe.late([1, 2, 3]) == 3
    monkeypatch.setattr(probe, "target", lambda v: ("replaced", v))
    assert probe.late(1) == ("replaced", 1)


def test_module_names_shadow_builtins_and_unknown_names_fail(monkeypatch):
    assert probe.late_name("len") is len
    monkeypatch.setattr(probe, "len", "mine", raising=False)
    assert probe.late_name("len") == "mine"
    monkeypatch.delattr(probe, "len")
    assert probe.late_name("len") is len
    with pytest.raises(NameError, match="^name 'not_there' is not defined$"):
        probe.late_name("not_there")


# ---- parameters by name ----

def test_parameters_read_by_name():
    assert probe.named(1, 2) == (3, 2, 1)
    assert probe.named(third="c", first="a", second="b") == ("c", "b", "a")


def test_a_list_that_differs_from_the_names_read_fails_where_the_function_is_made():
    with pytest.raises(RuntimeError, match=r"misnamed: the parameters read by name are "
                                           r"\(first, second, third\)"):
        probe.make_misnamed()


@pytest.mark.parametrize("name, with_middle, index", [
    ("client", False, 1), ("output_dir", False, 2), ("output_dir", True, 3), ("model_id", True, 2),
])
def test_positions_resolved_in_a_list_built_at_run_time(name, with_middle, index):
    assert probe.index_in_list(name, with_middle) == index


def test_an_unknown_parameter_name_is_an_error():
    with pytest.raises(RuntimeError, match="no parameter named 'model_id'"):
        probe.index_in_list("model_id")


# ---- references over repeated calls ----

def _refused(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:
        return
    raise AssertionError("the call was expected to fail")


CALLS = {
    "bound": lambda v: probe.bind_all(v, v, v, v, c=v, d=v, x=v),
    "borrowed keywords": lambda v: probe.borrowed_kw(v, x=v, y=v),
    "keywords in a dict": lambda v: probe.borrowed_kw(v, **{"".join(["x", "z"]): v}),
    "result": lambda v: probe.late_name("value_holder"),
    "too many positional": lambda v: _refused(probe.named, v, v, v, v),
    "multiple values": lambda v: _refused(probe.named, v, v, first=v),
    "unexpected keyword": lambda v: _refused(probe.named, v, v, nope=v),
    "missing": lambda v: _refused(probe.bind_all, v),
    "kind refused": lambda v: _refused(probe.kinds, "s", 1, 1.0, 1.0, d=v, l=v),
    "conversion refused": lambda v: _refused(probe.kinds, "s", 1, 1.0, v, d={}, l=[]),
    # an object with __float__ for a conversion parameter: its number replaces it in the call
    "converted": lambda v: probe.kinds("s", 1, 1.0, v),
    "converted, then refused": lambda v: _refused(probe.kinds, "s", 1, 1.0, v, d=v),
    "python error": lambda v: _refused(probe.raise_cpp, "python", v),
    "C++ error": lambda v: _refused(probe.raise_cpp, "runtime_error", payload=v),
    "unknown C++ error": lambda v: _refused(probe.raise_cpp, "unknown", v),
}


class Real:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("name", list(CALLS))
def test_reference_counts_stay_stable(name, monkeypatch):
    value = Real() if name.startswith("converted") else object()
    monkeypatch.setattr(probe, "value_holder", value, raising=False)
    call = CALLS[name]
    for _ in range(10):
        call(value)
    gc.collect()
    before = sys.getrefcount(value)
    for _ in range(1000):
        result = call(value)
    del result
    gc.collect()
    assert sys.getrefcount(value) == before

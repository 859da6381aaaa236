"""Minimal module source: dependency closure, import pruning, the cleaned text."""

import ast
import textwrap
import types

import pytest

from zentory_sdk.fast import inspect as zi


def src(text):
    return textwrap.dedent(text).lstrip("\n")


PREPROCESS_MODULE = src('''
    """Preprocessing for the support-ticket recipe."""
    from __future__ import annotations

    import os
    import os.path
    import json as js
    import xml.dom
    import xml.etree.ElementTree
    import numpy as np
    from collections import OrderedDict, defaultdict as dd, Counter
    from string import *

    SEPARATOR = "|"
    """A second string statement."""

    try:
        import yaml
    except ImportError:
        yaml = None


    def unused(n):
        return np.zeros(n)


    def tokens(text: "Counter") -> int:
        return len(os.path.join(text, "x")) + counted(text)


    def counted(text):
        table = dd(int)
        for ch in text:
            table[ch] += 1
        return len(table) + ( tokens(text) if False else 0 )


    class Ticket:
        pass


    def preprocess(item):
        """Turn one ticket into a training example."""
        import re
        hooks = [unused]
        root = xml.etree.ElementTree.Element("t")
        return js.dumps({"n": tokens(item["text"]), "tag": root.tag, "hooks": len(hooks),
                         "clean": re.sub(r"\\s+", " ", item["text"]).strip(),
                         "keys": list(OrderedDict(a=1))})


    async def later():
        pass


    if __name__ == "__main__":
        print(preprocess({"text": "a b"}))
''')

CLEANED = src('''
    """Preprocessing for the support-ticket recipe."""

    import os
    import os.path
    import json as js
    import xml.etree.ElementTree
    from collections import OrderedDict, defaultdict as dd
    from string import *


    def tokens(text: "Counter") -> int:
        return len(os.path.join(text, "x")) + counted(text)


    def counted(text):
        table = dd(int)
        for ch in text:
            table[ch] += 1
        return len(table) + (tokens(text) if False else 0)


    def preprocess(item):
        """Turn one ticket into a training example."""
        import re

        hooks = [unused]
        root = xml.etree.ElementTree.Element("t")
        return js.dumps(
            {
                "n": tokens(item["text"]),
                "tag": root.tag,
                "hooks": len(hooks),
                "clean": re.sub("\\\\s+", " ", item["text"]).strip(),
                "keys": list(OrderedDict(a=1)),
            }
        )
''')


@pytest.fixture
def preprocess_module(module_from_file):
    return module_from_file("zz_ticket_prep", PREPROCESS_MODULE)


def test_cleaned_source_keeps_the_function_its_helpers_and_their_imports(preprocess_module):
    file_path, func_name, cleaned = zi.get_cleaned_module_source(preprocess_module.preprocess)
    assert file_path == preprocess_module.__file__
    assert func_name == "preprocess"
    assert cleaned == CLEANED


def test_cleaned_source_loads_back_and_runs(preprocess_module):
    _, name, cleaned = zi.get_cleaned_module_source(preprocess_module.preprocess)
    fn = zi.load_code_from_string(cleaned, name)
    # a function that is only named (not called) is not packaged
    fn.__globals__["unused"] = None
    expected = preprocess_module.preprocess({"text": " a  bb "})
    assert fn({"text": " a  bb "}) == expected


def test_a_helper_chain_round_trips_without_outside_help(module_from_file):
    mod = module_from_file("zz_chain", src('''
        import math
        import statistics as st

        def spread(xs):
            return round(st.pstdev(xs), 3)

        def summary(xs):
            return {"root": math.isqrt(len(xs)), "spread": spread(xs), "even": even(len(xs))}

        def even(n):
            return n == 0 or odd(n - 1)

        def odd(n):
            return n != 0 and even(n - 1)
    '''))
    _, name, cleaned = zi.get_cleaned_module_source(mod.summary)
    assert zi.load_code_from_string(cleaned, name)([1, 2, 3, 4]) == mod.summary([1, 2, 3, 4])


def test_notebook_function_is_reduced_to_the_imports_it_uses(shell, notebook_cell):
    cell = "def to_json(x):\n    return json.dumps(x, sort_keys=True)\n"
    ns = {"__name__": "__main__"}
    notebook_cell("import json\nimport math\n", cell_file="<ipython-input-1-aa>", namespace=ns)
    notebook_cell(cell, cell_file="<ipython-input-2-bb>", namespace=ns)
    shell({**ns, "In": ["", "import json\nimport math\n", cell]})
    file_path, name, cleaned = zi.get_cleaned_module_source(ns["to_json"])
    assert (file_path, name) == ("<ipython-input-2-bb>", "to_json")
    assert cleaned == "import json\n\n\n" + cell
    assert zi.load_code_from_string(cleaned, name)({"b": 1, "a": 2}) == '{"a": 2, "b": 1}'


def test_object_without_a_file_gets_the_notebook_path(monkeypatch):
    monkeypatch.setattr(zi, "get_full_source_with_imports",
                        lambda obj: "import os\ndef f():\n    return 1\n")
    result = zi.get_cleaned_module_source(types.SimpleNamespace(__name__="f"))
    assert result == ("<ipython-input>", "f", "def f():\n    return 1\n")


@pytest.mark.parametrize("obj, exc", [
    (types.SimpleNamespace(), AttributeError),
    (types.SimpleNamespace(__name__=b"f"), TypeError),
])
def test_cleaned_source_failures_reach_the_caller(monkeypatch, obj, exc):
    monkeypatch.setattr(zi, "get_full_source_with_imports", lambda o: "def f():\n    pass\n")
    with pytest.raises(exc):
        zi.get_cleaned_module_source(obj)


DEPS = src('''
    def a():
        b()
        helper.method()
        return c

    @deco()
    def b(x=d()):
        b()

    def c():
        e()

    def d():
        pass

    def e():
        pass

    def deco():
        return lambda f: f

    async def g():
        pass

    class K:
        def m(self):
            pass

    def twice():
        d()

    def twice():
        e()

    def shadow(b):
        b()

    def calls_async():
        g()
        K()
        len([])
''')


@pytest.mark.parametrize("name, expected", [
    ("a", {"a", "b", "d", "deco"}),
    ("c", {"c", "e"}),
    ("twice", {"twice", "e"}),
    ("shadow", {"shadow", "b", "d", "deco"}),
    ("calls_async", {"calls_async"}),
    ("g", set()),
    ("m", set()),
    ("missing", set()),
])
def test_function_dependencies_follow_bare_name_calls(name, expected):
    tree = ast.parse(DEPS)
    dumped = ast.dump(tree)
    assert zi.get_function_dependencies(tree, name) == expected
    assert ast.dump(tree) == dumped


@pytest.mark.parametrize("source, needed, expected", [
    # dotted imports need the whole chain; an alias or the imported name saves an entry
    ("import a.b.c\nimport a.x\nimport p.q as pq\nfrom m import n as o, r, s\n"
     "def f():\n    a.b.c.d()\n    a.y\n    pq\n    n\n    s = 1\n",
     {"f"}, ["import a.b.c", "import p.q as pq", "from m import n as o, s"]),
    # an attribute chain on something other than a name saves nothing by itself
    ("import a\nimport b\ndef f():\n    g().a.x\n    [b][0].y\n", {"f"}, ["import b"]),
    # star and relative imports; a relative import keeps its level and module
    ("from x import *\nfrom . import sib\nfrom ..pkg.mod import t, u\n"
     "def f():\n    sib\n    u\n",
     {"f"}, ["from x import *", "from . import sib", "from ..pkg.mod import u"]),
    # string annotations and other statements do not count; every definition of a needed
    # name does; the future import goes unless "annotations" is used
    ("from __future__ import annotations\nimport k, l, z\nX = z\n"
     "def f(v: 'k') -> 'k':\n    pass\ndef f():\n    l\ndef g():\n    k\n",
     {"f"}, ["import l"]),
    ("from __future__ import annotations\ndef f():\n    annotations\n", {"f"},
     ["from __future__ import annotations"]),
    # a name bound twice by one statement keeps its first position and the later entry
    ("from m import a, b as a, c\ndef f():\n    a\n    c\n", {"f"}, ["from m import b as a, c"]),
    # nothing needed: only star imports stay
    ("import os\nfrom x import *\ndef f():\n    os\n", set(), ["from x import *"]),
])
def test_remove_unused_imports(source, needed, expected):
    tree = ast.parse(source)
    others = [s for s in tree.body if not isinstance(s, (ast.Import, ast.ImportFrom))]
    assert zi.remove_unused_imports(tree, needed) is None
    assert [ast.unparse(s) for s in tree.body
            if isinstance(s, (ast.Import, ast.ImportFrom))] == expected
    assert [s for s in tree.body if not isinstance(s, (ast.Import, ast.ImportFrom))] == others


def test_surviving_imports_are_new_statements_sharing_the_alias_entries():
    tree = ast.parse("import os\nfrom m import a as b\ndef f():\n    os\n    b\n")
    old_import, old_from, func = tree.body
    zi.remove_unused_imports(tree, {"f"})
    new_import, new_from, same_func = tree.body
    assert new_import is not old_import and new_from is not old_from and same_func is func
    assert new_import.names[0] is old_import.names[0]
    assert (new_from.module, new_from.level, new_from.names[0]) == ("m", 0, old_from.names[0])


@pytest.mark.parametrize("needed, given", [(["f"], "list"), (frozenset({"f"}), "frozenset"),
                                           (None, "NoneType")])
def test_parameter_types_are_exact(needed, given):
    tree = ast.parse("import os\ndef f():\n    pass\n")
    body = tree.body
    with pytest.raises(TypeError, match=rf"Argument 'needed_functions' has incorrect type "
                                        rf"\(expected set, got {given}\)"):
        zi.remove_unused_imports(tree, needed)
    assert tree.body is body
    with pytest.raises(TypeError, match="Argument 'func_name'"):
        zi.get_function_dependencies(tree, None)


def test_tree_without_top_level_imports_is_left_alone():
    source = "if True:\n    import y\n\ndef f():\n    import w\n"
    tree = ast.parse(source)
    body = tree.body
    zi.remove_unused_imports(tree, {"f"})
    assert tree.body is body and ast.unparse(tree) + "\n" == source

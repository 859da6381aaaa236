"""get_cleaned_module_source on a generated 2,000-line module.

The module has 30 import lines and about 220 nine-line functions; the packaged
function reaches half of them through calls. Prints the time of one call, the
share of it spent in black, and the ratio of the time outside black against a
plain-Python version of the same reduction measured in the same run.
"""

import ast
import importlib.util
import pathlib
import sys
import tempfile
import time
import types

import black

from zentory_sdk.fast import inspect as zi

IMPORTS = [f"import json as j{i}\nfrom collections import OrderedDict as od{i}, Counter as c{i}"
           for i in range(15)]


def function(i, n):
    callee = f"f{i + 2}" if i + 2 < n else "len"
    return (f"def f{i}(items, scale={i}):\n"
            f'    """Step {i} of the pipeline."""\n'
            f"    total = 0\n"
            f"    for k, v in od{i % 15}(items).items():\n"
            f"        if isinstance(v, (int, float)):\n"
            f"            total += v * scale + c{i % 15}(k)[k[:1]]\n"
            f"    out = j{i % 15}.dumps({{'total': total, 'n': len(items)}})\n"
            f"    return {callee}(items) if items else out\n\n")


def generate(lines=2000):
    parts = ['"""Generated preprocessing module."""\n'] + [s + "\n" for s in IMPORTS] + ["\n"]
    n = (lines - 32) // 9  # 32 header lines, 9 lines per function
    for i in range(n):
        parts.append(function(i, n))
    return "".join(parts), n


def plain_python_reduction(source, name):
    """The same reduction written directly in Python, black excluded."""
    tree = ast.parse(source)
    funcs = {s.name: s for s in tree.body if isinstance(s, ast.FunctionDef)}
    needed, todo = set(), [name]
    while todo:
        cur = todo.pop()
        if cur in needed or cur not in funcs:
            continue
        needed.add(cur)
        for node in ast.walk(funcs[cur]):
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                    and node.func.id in funcs and node.func.id not in needed):
                todo.append(node.func.id)
    body, doc = [], False
    for s in tree.body:
        if isinstance(s, (ast.Import, ast.ImportFrom)) or (
                isinstance(s, ast.FunctionDef) and s.name in needed):
            body.append(s)
        elif not doc and isinstance(s, ast.Expr) and isinstance(s.value, ast.Constant) \
                and isinstance(s.value.value, str):
            body.append(s)
            doc = True
    used = set()
    for s in body:
        if isinstance(s, ast.FunctionDef):
            for node in ast.walk(s):
                if isinstance(node, ast.Name):
                    used.add(node.id)
                elif isinstance(node, ast.Attribute):
                    parts, cur = [], node
                    while isinstance(cur, ast.Attribute):
                        parts.append(cur.attr)
                        cur = cur.value
                    if isinstance(cur, ast.Name):
                        parts.append(cur.id)
                        for k in range(len(parts)):
                            used.add(".".join(reversed(parts[k:])))
    new_body = []
    for s in body:
        if isinstance(s, (ast.Import, ast.ImportFrom)):
            keep = [a for a in s.names if (a.asname or a.name) in used or a.name in used]
            if keep:
                new_body.append(ast.Import(names=keep) if isinstance(s, ast.Import) else
                                ast.ImportFrom(module=s.module, names=keep, level=s.level))
        else:
            new_body.append(s)
    tree.body = new_body
    return ast.unparse(tree)


def best_of(fn, runs=5):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    text, n = generate()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "zz_generated_prep.py"
        path.write_text(text)
        spec = importlib.util.spec_from_file_location("zz_generated_prep", path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = mod
        spec.loader.exec_module(mod)
        target = mod.f0

        spent = [0.0]

        def timed_format_str(src, mode):
            t0 = time.perf_counter()
            try:
                return black.format_str(src, mode=mode)
            finally:
                spent[0] += time.perf_counter() - t0

        zi.black = types.SimpleNamespace(format_str=timed_format_str, FileMode=black.FileMode)
        zi.get_cleaned_module_source(target)  # warm-up
        # The fastest call, with the time that call itself spent in black.
        total = in_black = float("inf")
        for _ in range(5):
            spent[0] = 0.0
            t0 = time.perf_counter()
            _, _, cleaned = zi.get_cleaned_module_source(target)
            elapsed = time.perf_counter() - t0
            if elapsed < total:
                total, in_black = elapsed, spent[0]
        zi.black = black

        outside = max(total - in_black, 1e-9)
        peer, peer_code = best_of(lambda: plain_python_reduction(path.read_text(), "f0"))
        assert black.format_str(peer_code, mode=black.FileMode()) == cleaned

    print(f"module: {len(text.splitlines())} lines, {n} functions; "
          f"cleaned: {len(cleaned.splitlines())} lines")
    print(f"get_cleaned_module_source: {total * 1e3:8.1f} ms per call")
    print(f"  in black:                {in_black * 1e3:8.1f} ms ({in_black / total:.0%} of the call)")
    print(f"  outside black:           {outside * 1e3:8.1f} ms")
    print(f"plain-Python reduction:    {peer * 1e3:8.1f} ms (same steps, black excluded)")
    print(f"ratio outside-black / plain Python: {outside / peer:.2f}x")


if __name__ == "__main__":
    main()

"""Children that import a module of the package in a sub-interpreter: the
import must fail at once with an ImportError that says why, and the main
interpreter must still load and use the module, whether it imported it
before or after."""

import re
import subprocess
import sys
import textwrap

# Modules, each with code that uses it (`mod`) in the main interpreter.
USES = {
    "zentory_sdk.fast.args": "assert mod.decrypt_param(mod.encrypt_param('x')) == 'x'",
    "zentory_sdk.fast.train.deepspeed": "assert 'zero_optimization' in mod.deepspeed1",
    "zentory_sdk.fast.algorithms.isotrees": """
        import numpy as np
        X = np.arange(40.0).reshape(20, 2)
        assert mod.IsolationForest(n_estimators=3, random_state=0).fit(X).predict(X).shape == (20,)
    """,
}

ORDERS = ["sub-interpreter first", "main interpreter first"]

# Prints how the sub-interpreter's import ended ("refused after S s: ERROR"
# or "loaded"), then uses the module in the main interpreter; the last line
# is "returning".
_CHILD = """
import importlib, time
import _xxsubinterpreters as interpreters
module = {module!r}
if {main_first!r}:
    importlib.import_module(module)
interp = interpreters.create()
started = time.monotonic()
try:
    interpreters.run_string(interp, "import " + module)
except interpreters.RunFailedError as error:
    print(f"refused after {{time.monotonic() - started:.2f}} s: {{error}}", flush=True)
else:
    print("loaded", flush=True)
interpreters.destroy(interp)
mod = importlib.import_module(module)
{use}
print("used in the main interpreter", flush=True)
print("returning", flush=True)
"""


def subinterpreter_import(module, order):
    """The child code for `module` in one of ORDERS."""
    return _CHILD.format(module=module, main_first=order == ORDERS[1],
                         use=textwrap.dedent(USES[module]).strip())


def refused_at_once(module, within=5.0):
    """A check of the child's output: what is wrong, or None when the
    sub-interpreter's import failed within `within` seconds with the
    ImportError that names `module` and the main interpreter used it."""
    expected = (f"<class 'ImportError'>: {module} cannot be loaded in a sub-interpreter; "
                "import it in the main interpreter")

    def check(out):
        refused = re.search(r"^refused after ([\d.]+) s: (.*)$", out, re.M)
        if not refused:
            return "the sub-interpreter loaded the module"
        if refused.group(2) != expected:
            return f"another error: {refused.group(2)}"
        if float(refused.group(1)) > within:
            return f"refused only after {refused.group(1)} s"
        return None if "used in the main interpreter" in out else "not used in the main interpreter"
    return check


def run_subinterpreter_import(module, order, env, timeout=60):
    """Runs the child; gives what is wrong with it, or None."""
    try:
        done = subprocess.run([sys.executable, "-c", subinterpreter_import(module, order)],
                              env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"hung (killed after {timeout} s)"
    if done.returncode != 0 or "returning" not in done.stdout:
        return f"status {done.returncode}: {done.stderr[-1000:]}"
    return refused_at_once(module)(done.stdout)

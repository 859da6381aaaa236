"""Run one of the package's extension modules as the main program.

    python -m zentory_sdk.fast MODULE [ARGS...]

MODULE is a module path such as ``zentory_sdk.fast.args`` or the same path
relative to ``zentory_sdk.fast`` (``args``, ``train.layer_scorer.gradient``).
The module is loaded under the name "__main__", so the block that a module
keeps for running as a program runs, exactly as ``python -m`` would do for a
Python module. ARGS become the module's ``sys.argv[1:]``.
"""

import importlib.machinery
import importlib.util
import sys

USAGE = "usage: python -m zentory_sdk.fast MODULE [ARGS...]"


def find(given):
    """The ModuleSpec of the extension module named GIVEN, or the one line that
    says why there is none."""
    if not all(part.isidentifier() for part in given.split(".")):
        return None, f"Not a module name: {given!r}"
    name = given if given.startswith("zentory_sdk.") else "zentory_sdk.fast." + given
    try:
        spec = importlib.util.find_spec(name)
    except ModuleNotFoundError as e:
        # a missing parent, or one that is a module and not a package; a
        # parent that fails on an import of its own keeps its error
        if e.name is None or not (name == e.name or name.startswith(e.name + ".")):
            raise
        spec = None
    if spec is None:
        return None, f"No module named {name!r}"
    if spec.submodule_search_locations is not None:
        return None, f"{name} is a package, not a module: name one of its modules"
    if not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        return None, f"{name} is a Python module: run it with python -m {name}"
    return spec, None


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv:
        print(USAGE, file=sys.stderr)
        return 2
    if argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    spec, problem = find(argv[0])
    if problem:
        print(problem, file=sys.stderr)
        return 2
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.argv = [spec.origin] + argv[1:]
    sys.modules["__main__"] = module
    spec.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Run one of the package's extension modules as the main program.

    python -m zentory_sdk.fast MODULE [ARGS...]

MODULE is a module path such as ``zentory_sdk.fast.args`` or the same path
relative to ``zentory_sdk.fast`` (``args``, ``train.layer_scorer.gradient``).
The module is loaded under the name "__main__", so the block that a module
keeps for running as a program runs, exactly as ``python -m`` would do for a
Python module.
"""

import importlib.util
import sys


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = argv[0]
    if not name.startswith("zentory_sdk."):
        name = "zentory_sdk.fast." + name
    spec = importlib.util.find_spec(name)
    if spec is None:
        print(f"No module named {name!r}", file=sys.stderr)
        return 2
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.argv = [spec.origin or name] + argv[1:]
    sys.modules["__main__"] = module
    spec.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The package's extension modules, as the source tree lists them."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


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

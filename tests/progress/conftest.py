import io

import pytest
from rich.console import Console


@pytest.fixture
def backend(request, monkeypatch):
    """Selects the back end through USE_TQDM: "rich" (unset) or "tqdm"."""
    name = getattr(request, "param", "rich")
    if name == "tqdm":
        monkeypatch.setenv("USE_TQDM", "1")
    else:
        monkeypatch.delenv("USE_TQDM", raising=False)
    return name


@pytest.fixture
def console():
    """A rich console that records into a StringIO."""
    return Console(file=io.StringIO(), width=120, force_terminal=False, color_system=None)


class _Stderr:
    """What has been written to sys.stderr so far, as capsys records it."""

    def __init__(self, capsys):
        self._capsys = capsys
        self._text = ""

    def getvalue(self):
        self._text += self._capsys.readouterr().err
        return self._text


@pytest.fixture
def tqdm_out(capsys):
    """Everything tqdm bars write (they write to sys.stderr)."""
    return _Stderr(capsys)


@pytest.fixture
def single(request):
    """Resets a display class's single instance before and after the test.

    Usage: ``cls = single(module.ProgressWrapper)``.
    """
    used = []

    def reset(cls):
        cls._instance = None
        used.append(cls)
        return cls

    yield reset
    for cls in used:
        inst, cls._instance = cls._instance, None
        if inst is not None and getattr(inst, "_initialized", False):
            try:
                inst.stop()  # stops a live table's refresh thread, closes bars
            except Exception:
                pass

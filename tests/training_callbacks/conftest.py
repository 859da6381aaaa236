import io

import pytest
from rich.console import Console
from transformers import TrainerState

from support.upload import adapter_platform
from zentory_sdk.fast import progress as P


@pytest.fixture
def fresh_display(monkeypatch):
    """No shared display before the test; the one it made is stopped and dropped after."""
    monkeypatch.delenv("USE_TQDM", raising=False)
    P.ProgressWrapper._instance = None
    yield P.ProgressWrapper
    display, P.ProgressWrapper._instance = P.ProgressWrapper._instance, None
    if display is not None and getattr(display, "_initialized", False):
        display.stop()


@pytest.fixture
def platform(tmp_path):
    """The platform in a folder, holding the adapter of the upload tests."""
    return adapter_platform(tmp_path / "platform")


@pytest.fixture
def console():
    """A rich console that records into a StringIO."""
    return Console(file=io.StringIO(), width=120, force_terminal=False, color_system=None)


@pytest.fixture
def make_state():
    """Builds real trainer states, on the world's and the local main process unless told otherwise."""

    def make(**fields):
        state = TrainerState(max_steps=fields.pop("max_steps", 10))
        for name, value in fields.items():
            setattr(state, name, value)
        return state

    return make

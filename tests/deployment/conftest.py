import sys
from pathlib import Path

import pytest

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import tiny_encoders  # noqa: E402


@pytest.fixture(scope="session")
def encoders_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("encoders")


@pytest.fixture(scope="session")
def text_encoder_path(encoders_dir):
    """Folder of a tiny BERT-style sentence encoder (32-wide, mean pooling)."""
    return tiny_encoders.build_text_encoder(encoders_dir / "text")


@pytest.fixture(scope="session")
def image_encoder_path(encoders_dir):
    """Folder of a tiny CLIP-style encoder for 32 x 32 images."""
    return tiny_encoders.build_image_encoder(encoders_dir / "image")


@pytest.fixture
def make_recipe(tmp_path):
    """Writes a recipe folder under tmp_path; same arguments as write_recipe."""
    count = [0]

    def make(text_model_name, image_model_name, **kw):
        count[0] += 1
        return tiny_encoders.write_recipe(
            tmp_path / f"recipe{count[0]}", text_model_name, image_model_name, **kw
        )

    return make


# --- shift-detection interceptor -------------------------------------------

import io  # noqa: E402
import time  # noqa: E402


@pytest.fixture(scope="session")
def interceptor():
    from zentory_sdk.fast.deployment.ood import interceptor as module

    return module


@pytest.fixture
def handler(interceptor):
    """A handler of its own for each test (the module's one stays untouched)."""
    return interceptor.ShiftDetectionRequestHandler()


@pytest.fixture
def console(monkeypatch, interceptor):
    """Routes the module's markup print to a wide rich console; yields a
    function giving the printed lines so far."""
    from rich.console import Console

    buf = io.StringIO()
    con = Console(file=buf, width=10_000, color_system=None, highlight=False, soft_wrap=True)
    monkeypatch.setattr(interceptor, "print", con.print)

    def lines():
        # lines of the request path go through the background writer
        assert interceptor._flush_console(10)
        return buf.getvalue().splitlines()

    yield lines
    interceptor._flush_console(10)


@pytest.fixture(scope="session")
def recipe_dir(tmp_path_factory, text_encoder_path, image_encoder_path):
    """A recipe with both encoders and text and image references."""
    return tiny_encoders.write_recipe(
        tmp_path_factory.mktemp("recipes") / "main", text_encoder_path, image_encoder_path
    )


@pytest.fixture
def wait_done():
    """wait_done(queue): waits until every record put into it was marked done."""

    def wait(queue, timeout=30.0):
        deadline = time.monotonic() + timeout
        while queue.unfinished_tasks:
            assert time.monotonic() < deadline, "worker did not finish the queued records"
            time.sleep(0.005)

    return wait

import io
import threading
import time

import pytest

from support import tiny_encoders
from support.interceptor import lives_with_the_process
from zentory_sdk.client import FolderPlatformClient
from zentory_sdk.utils.inference_server import InferenceServer, SilentServer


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

@pytest.fixture(scope="session")
def interceptor():
    from zentory_sdk.fast.deployment.ood import interceptor as module

    return module


@pytest.fixture
def handler(interceptor):
    """A handler of its own for each test, installed nowhere (the module's
    one stays untouched)."""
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


@pytest.fixture
def markup(monkeypatch, interceptor):
    """Keeps the module's console lines as the markup texts handed to its
    print; yields a function giving them so far."""
    lines = []
    monkeypatch.setattr(interceptor, "print", lines.append)

    def written():
        assert interceptor._flush_console(10)
        return lines

    yield written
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


# --- metrics collector -------------------------------------------------------

@pytest.fixture
def collector():
    import zentory_sdk.fast.deployment.collector as module

    return module


@pytest.fixture
def collector_handler(monkeypatch, collector, handler):
    """A handler of its own for each test, installed as the one the collector
    reads (in place of the process-wide one)."""
    monkeypatch.setattr(collector, "zentory_shift_detection_handler", handler)
    return handler


@pytest.fixture
def no_thread_left():
    """Every thread a test starts has ended when it is over."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        extra = [t for t in threading.enumerate()
                 if t not in before and t.is_alive() and not lives_with_the_process(t)]
        if not extra:
            return
        time.sleep(0.02)
    pytest.fail(f"threads left running: {extra}")


@pytest.fixture
def server():
    with InferenceServer(["alpha", "beta"]) as srv:
        yield srv


@pytest.fixture
def silent_server():
    with SilentServer() as srv:
        yield srv


@pytest.fixture
def platform(tmp_path):
    return FolderPlatformClient(tmp_path / "platform")

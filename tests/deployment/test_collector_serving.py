"""The serving road end to end: start_collector loads a recipe's references
into the interceptor's handler, chat requests to the local server fill its live
ring through the hook and the worker, and the collector's updates carry the
metrics and the shift test of the served model."""

import threading
import time

import pytest
import requests

from support.collector import collector_ended_at_exit, collector_threads, launcher_args
from zentory_sdk.dto.deployment import DeploymentArgs
from zentory_sdk.utils.inference_server import CHAT_PATH, InferenceServer

pytestmark = pytest.mark.usefixtures("no_thread_left")  # every thread a test starts ends with it

WORDS = ["hello world", "the cat sat on the mat", "what is the data", "good day", "how are you"]


class EndWorker:
    """A live message queue whose next read ends the handler's worker thread."""

    def get(self, *args, **kwargs):
        raise SystemExit

    def put_nowait(self, item):
        pass


@pytest.fixture
def serving_handler(monkeypatch, collector_handler):
    """The test's handler is also the one the server's chat path reaches; its
    worker thread is ended afterwards."""
    import zentory_sdk.fast.deployment.ood.interceptor as interceptor

    monkeypatch.setattr(interceptor, "zentory_shift_detection_handler", collector_handler)
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append)
    yield collector_handler
    worker = collector_handler.embedding_thread
    if worker is not None:
        collector_handler.live_messages_queue = EndWorker()
        worker.join(5)
    assert all(e.exc_type is SystemExit for e in ended), ended


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_chat_traffic_reaches_the_platform_as_a_shift_report(collector, platform, serving_handler,
                                                             make_recipe, text_encoder_path):
    recipe = make_recipe(text_encoder_path, "no-image-model", modalities=("text",), n_train=48)
    with InferenceServer(["alpha"]) as srv, collector_ended_at_exit(srv):
        args = launcher_args(recipe_paths=f'{{"alpha": "{recipe}"}}')
        collector.start_collector(args, DeploymentArgs(port=srv.port), platform, interval_seconds=0.05)
        assert "alpha" in serving_handler.train_test_embeddings

        for i in range(16):
            body = {"model": "alpha", "messages": [{"role": "user", "content": WORDS[i % 5]}]}
            assert requests.post(srv.url + CHAT_PATH, json=body, timeout=10).status_code == 200
            # the hook never waits: keep the queue of 16 from overflowing
            wait_for(lambda: serving_handler.live_messages_queue.qsize() < 8)

        def reported():
            puts = [p for m, p in platform.calls if m == "put"]
            return puts and "alpha" in (platform.read(puts[-1])["shift_detection"] or {})

        wait_for(reported)
        srv.fail_metrics()
        wait_for(lambda: not collector_threads())

    update = platform.read(f"deployments/1/instance/{collector.INSTANCE_ID}")
    report = update["shift_detection"]["alpha"]
    assert list(report) == ["text"]
    # role codes cycle 0, 1, 2: a third of the 48 reference rows are the assistant's
    assert report["text"]["n_reference"] == 32 and report["text"]["n_live"] == 16
    counters = update["metrics"]["models"]["alpha"]["metrics"]["counter"]
    words = sum(len(WORDS[i % 5].split()) for i in range(16))
    assert counters["prompt_tokens_total"]["value"] == words
    assert counters["generation_tokens_total"]["value"] > 0

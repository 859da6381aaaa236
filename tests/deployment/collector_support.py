"""Fixtures and helpers of the collector tests (imported by the test_collector modules)."""

import re
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
import requests

from zentory_sdk.client import FolderPlatformClient
from zentory_sdk.utils.inference_server import InferenceServer, SilentServer


@pytest.fixture
def collector():
    import zentory_sdk.fast.deployment.collector as module

    return module


@pytest.fixture(autouse=True)
def no_thread_left():
    """Every thread a test starts has ended when it is over."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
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


@pytest.fixture
def handler(monkeypatch, collector):
    """A handler of its own in place of the process-wide one."""
    from zentory_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler

    fresh = ShiftDetectionRequestHandler()
    monkeypatch.setattr(collector, "zentory_shift_detection_handler", fresh)
    return fresh


def launcher_args(name="shop assistant", adapter_paths="{}", recipe_paths="{}",
                  deployment_structure='{"replicas": 1}'):
    return SimpleNamespace(deployment_name=name, adapter_paths=adapter_paths,
                           recipe_paths=recipe_paths, deployment_structure=deployment_structure)


class ShortTimeouts:
    """Stands in for the requests module: records the time-out each GET asks
    for; the first `switch_after` requests wait at most `limit` seconds, later
    ones go to port `switch_to` with the time-out asked for."""

    def __init__(self, limit, switch_after, switch_to):
        self.limit = limit
        self.switch_after = switch_after
        self.switch_to = switch_to
        self.timeouts = []
        self.urls = []

    def get(self, url, timeout=None):
        self.timeouts.append(timeout)
        self.urls.append(url)
        if len(self.urls) <= self.switch_after:
            return requests.get(url, timeout=min(timeout, self.limit))
        return requests.get(re.sub(r":\d+/", f":{self.switch_to}/", url, count=1), timeout=timeout)


class EndAfterPuts:
    """Platform client whose `put` records each update; after `n` of them the
    server's metrics start failing, which ends the metrics cycle."""

    def __init__(self, server, n=1, fail_first=0):
        self.server = server
        self.n = n
        self.fail_first = fail_first
        self.puts = []
        self.attempts = 0

    def put(self, path, body):
        self.attempts += 1
        if self.attempts <= self.fail_first:
            raise RuntimeError(f"platform refused update {self.attempts}")
        self.puts.append((path, body))
        if len(self.puts) >= self.n:
            self.server.fail_metrics(500, "down")


def fill(handler, model, modality, rows):
    for row in rows:
        handler.add_embedding(model, modality, np.asarray(row))


def reference(train, roles, test=None):
    return {"train": np.asarray(train), "train_roles": np.asarray(roles),
            "test": np.asarray(train if test is None else test)}

"""Fixtures and helpers of the collector tests (imported by the test_collector modules)."""

import contextlib
import re
import socket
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
    """Stands in for the requests module: records the time-outs each GET asks
    for and when it was made; the first `switch_after` requests wait at most
    `limit` seconds, later ones go to port `switch_to` as asked."""

    def __init__(self, limit, switch_after, switch_to):
        self.limit = limit
        self.switch_after = switch_after
        self.switch_to = switch_to
        self.timeouts = []
        self.urls = []
        self.times = []

    def get(self, url, timeout=None, **kw):
        self.timeouts.append(timeout)
        self.urls.append(url)
        self.times.append(time.monotonic())
        if len(self.urls) <= self.switch_after:
            pair = timeout if isinstance(timeout, tuple) else (timeout, timeout)
            return requests.get(url, timeout=tuple(min(t, self.limit) for t in pair), **kw)
        return requests.get(re.sub(r":\d+/", f":{self.switch_to}/", url, count=1), timeout=timeout, **kw)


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


def collector_threads():
    return [t for t in threading.enumerate() if "wait_start_collector_thread" in t.name]


@contextlib.contextmanager
def collector_ended_at_exit(server):
    """The collector threads started inside the block end when it is left, on
    every path: the server turns healthy and its metrics fail, which ends the
    metrics cycle."""
    before = set(collector_threads())
    try:
        yield
    finally:
        server.unhealthy_answers = 0
        server.fail_metrics()
        for thread in set(collector_threads()) - before:
            thread.join(30)


class TricklingServer(SilentServer):
    """Answers every request on 127.0.0.1 at once with its status line and
    headers (a body of `length` bytes announced), then sends the body one byte
    every `every` seconds until the client goes away or the server stops."""

    def __init__(self, every=0.5, length=10_000, status="200 OK"):
        super().__init__()
        self.every = every
        self.length = length
        self.status = status
        self.bytes_sent = 0

    def _take(self, conn):
        with conn:
            try:
                self._trickle(conn)
            except OSError:
                pass  # the client went away

    def _trickle(self, conn):
        conn.settimeout(5)
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(4096)
            if not data:
                return
            request += data
        conn.sendall(f"HTTP/1.1 {self.status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     f"Content-Length: {self.length}\r\n\r\n".encode())
        for _ in range(self.length):
            if self._stopping.wait(self.every):
                return
            conn.sendall(b"x")
            self.bytes_sent += 1

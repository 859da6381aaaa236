"""Helpers of the collector tests: stand-ins for the requests module, the
platform and a slow server, and the collector threads' ending (their fixtures
are in the deployment conftest)."""

import contextlib
import re
import threading
import time
from types import SimpleNamespace

import numpy as np
import requests

from zentory_sdk.utils.inference_server import SilentServer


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

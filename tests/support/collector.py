"""Helpers of the collector tests: stand-ins for the requests module, the
platform and a slow server, and the collector threads' ending (their fixtures
are in the deployment conftest)."""

import contextlib
import re
import threading
import time
import zlib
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


class FirstGetToPeer:
    """Stands in for the requests module: the first GET of each path goes to
    the address asked for (a hostile peer), later ones to port `later`;
    records the path and the start of each GET."""

    def __init__(self, later):
        self.later = later
        self.gets = []

    def get(self, url, **kw):
        path = url.rsplit("/", 1)[1]
        if any(p == path for p, _ in self.gets):
            url = re.sub(r":\d+/", f":{self.later}/", url, count=1)
        self.gets.append((path, time.monotonic()))
        return requests.get(url, **kw)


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
    """Inserts `rows`; returns once the lines the inserts print are written
    (the interceptor's background writer prints them)."""
    from zentory_sdk.fast.deployment.ood import interceptor

    for row in rows:
        handler.add_embedding(model, modality, np.asarray(row))
    assert interceptor._flush_console(10)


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


class AnsweringServer(SilentServer):
    """Reads each request on 127.0.0.1 (one connection at a time, on the
    accepting thread) and answers it with `_answer(conn)`; counts the answers
    that ended because the client went away."""

    def __init__(self):
        super().__init__()
        self.client_left = 0

    def _take(self, conn):
        with conn:
            try:
                conn.settimeout(5)
                request = b""
                while b"\r\n\r\n" not in request:
                    data = conn.recv(4096)
                    if not data:
                        return
                    request += data
                self._answer(conn)
            except OSError:
                self.client_left += 1

    def _answer(self, conn):
        raise NotImplementedError


class TricklingServer(AnsweringServer):
    """Answers every request with its status line and headers (a body of
    `length` bytes announced) at once, or with `head_too` a byte at a time
    too, then the body one byte every `every` seconds, until the client goes
    away or the server stops; counts the body bytes sent."""

    def __init__(self, every=0.5, length=10_000, status="200 OK", head_too=False):
        super().__init__()
        self.every = every
        self.length = length
        self.status = status
        self.head_too = head_too
        self.bytes_sent = 0

    def _answer(self, conn):
        head = (f"HTTP/1.1 {self.status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                f"Content-Length: {self.length}\r\n\r\n").encode()
        if not self.head_too:
            conn.sendall(head)
        elif not self._trickle(conn, head):
            return
        self._trickle(conn, b"x" * self.length, counted=True)

    def _trickle(self, conn, data, counted=False):
        """Sends data a byte at a time; false when the server stopped first."""
        for i in range(len(data)):
            if self._stopping.wait(self.every):
                return False
            conn.sendall(data[i:i + 1])
            self.bytes_sent += counted
        return True


class LargeBodyServer(AnsweringServer):
    """Answers with `status` and a body that announces `length` bytes and
    streams `body` over and over (or once, when `repeat` is false), with the
    extra `headers`, as fast as the client reads; counts the bytes sent in
    all."""

    def __init__(self, length, body=bytes(1 << 20), headers="", repeat=True, status="200 OK"):
        super().__init__()
        self.status = status
        self.length = length
        self.body = body
        self.headers = headers
        self.repeat = repeat
        self.bytes_sent = 0

    def _answer(self, conn):
        conn.sendall(f"HTTP/1.1 {self.status}\r\nContent-Type: text/plain\r\nContent-Length: {self.length}\r\n"
                     f"{self.headers}\r\n".encode())
        sent = 0
        while sent < self.length and not self._stopping.is_set():
            part = self.body[:self.length - sent]
            conn.sendall(part)
            sent += len(part)
            self.bytes_sent += len(part)
            if not self.repeat:
                return


def gzip_of_zeros(size):
    """A gzip stream that expands to `size` zero bytes (about a thousandth of
    that itself)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [packer.compress(block[:min(len(block), size - done)]) for done in range(0, size, len(block))]
    return b"".join(parts) + packer.flush()


def gzip_bomb_server(expanded):
    """A server whose answer is a gzip body that expands to `expanded` bytes."""
    bomb = gzip_of_zeros(expanded)
    return LargeBodyServer(len(bomb), bomb, headers="Content-Encoding: gzip\r\n", repeat=False)

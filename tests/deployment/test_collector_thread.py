"""The collector thread against a real HTTP server on 127.0.0.1: the health
wait, the metrics cycle with its combined update, and the ways the thread ends."""

import json
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

from support import child_env
from support.collector import (EndAfterPuts, FirstGetToPeer, LargeBodyServer,
                               ShortTimeouts, TricklingServer, collector_ended_at_exit, gzip_bomb_server,
                               launcher_args)
from zentory_sdk.dto.deployment import DeploymentArgs, DeploymentCombinedUpdate
from zentory_sdk.fast.deployment.metrics.parser import VllmStats
from zentory_sdk.utils.inference_server import InferenceServer

pytestmark = pytest.mark.usefixtures("no_thread_left")  # every thread a test starts ends with it

DEPLOYMENT = SimpleNamespace(id=42)


def run_until_unhealthy(collector, client, server, interval=0.0, structure=None):
    """The metrics cycle on this thread, until the server's metrics fail."""
    with pytest.raises(SystemExit):
        collector.collect_metrics_loop(interval, client, DEPLOYMENT, structure, server.port)


def test_health_wait_then_cycles_until_metrics_fail(monkeypatch, collector, platform, collector_handler,
                                                    capsys):
    """start_collector end to end: after two 503 answers the thread starts
    collecting; its updates land on the platform; a 500 on /metrics ends it."""
    ended = []
    monkeypatch.setattr(threading, "excepthook", ended.append)
    with InferenceServer(["alpha", "beta"], unhealthy_answers=2) as srv, collector_ended_at_exit(srv):
        srv.prompt_tokens.labels("alpha").inc(7)
        args = launcher_args(deployment_structure='{"replicas": 2}')
        collector.start_collector(args, DeploymentArgs(port=srv.port), platform, interval_seconds=0.05)
        deadline = time.monotonic() + 10
        while len(platform.calls) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        srv.fail_metrics(500, "down [bold]now\\")
        deadline = time.monotonic() + 10
        while not ended and time.monotonic() < deadline:
            time.sleep(0.02)
        assert ended, "the collector thread did not end"
        ended[0].thread.join(5)
        assert ended[0].exc_type is SystemExit
        requests_at_end = srv.metrics_requests
        time.sleep(0.2)
        assert srv.metrics_requests == requests_at_end  # nothing more after the end
        assert srv.health_requests == 3

    out = " ".join(capsys.readouterr().out.split())  # the console wraps long lines
    before, _, after = out.partition("Starting collector")
    assert after and "Error" not in before
    # the server's body prints literally, markup and backslash included
    assert after.endswith("Error collecting metrics: down [bold]now\\. System is unhealthy")
    puts = [p for m, p in platform.calls if m == "put"]
    assert puts and set(puts) == {f"deployments/1/instance/{collector.INSTANCE_ID}"}
    update = platform.read(puts[0])
    assert update["deployment_structure"] == [{"replicas": 2}]
    assert update["shift_detection"] == {}
    alpha = update["metrics"]["models"]["alpha"]["metrics"]["counter"]
    assert alpha["prompt_tokens_total"] == {"value": 7.0}
    assert alpha["generation_tokens_total"] == {"value": 0.0}
    assert set(update["metrics"]["models"]) == {"alpha", "beta"}


def test_update_of_one_cycle(collector, server, collector_handler):
    client = EndAfterPuts(server)
    run_until_unhealthy(collector, client, server, structure=[1, 2])

    [(path, update)] = client.puts
    assert path == f"deployments/42/instance/{collector.INSTANCE_ID}"
    assert isinstance(update, DeploymentCombinedUpdate)
    assert update.deployment_structure == [[1, 2]]  # a sequence is nested once more
    assert update.shift_detection == {}
    assert set(update.metrics.models) == {"alpha", "beta"}


@pytest.mark.parametrize("models, expected", [
    ({}, {}),
    ({"a": {"gauge": {"x": {"value": 3}}}},
     {"a": {"gauge": {"x": {"value": 3}},
            "counter": {"prompt_tokens_total": {"value": 0}, "generation_tokens_total": {"value": 0}}}}),
    ({"b": {"counter": {"prompt_tokens_total": {"value": 7}}}},
     {"b": {"counter": {"prompt_tokens_total": {"value": 7}, "generation_tokens_total": {"value": 0}}}}),
    ({"c": {"counter": {"generation_tokens_total": "kept as it is"}}},
     {"c": {"counter": {"generation_tokens_total": "kept as it is", "prompt_tokens_total": {"value": 0}}}}),
])
def test_counter_defaults(monkeypatch, collector, server, collector_handler, models, expected):
    parsed = VllmStats.model_validate({"models": {k: {"metrics": v} for k, v in models.items()}})
    seen = []
    monkeypatch.setattr(collector, "parse_vllm_stats", lambda text: seen.append(text) or parsed)
    client = EndAfterPuts(server)
    run_until_unhealthy(collector, client, server)

    assert "vllm:prompt_tokens_total" in seen[0]  # the metrics body, handed over whole
    metrics = client.puts[0][1].metrics
    assert metrics is parsed
    assert {k: v.metrics for k, v in metrics.models.items()} == expected
    if len(models) == 1:
        counters = next(iter(metrics.models.values())).metrics["counter"]
        defaults = [v for v in counters.values() if v == {"value": 0}]
        assert len({id(v) for v in defaults}) == len(defaults)  # each default its own mapping


def test_no_handler_sends_none(monkeypatch, collector, server):
    monkeypatch.setattr(collector, "zentory_shift_detection_handler", None)
    client = EndAfterPuts(server)
    run_until_unhealthy(collector, client, server)
    assert client.puts[0][1].shift_detection is None


def test_failed_cycles_are_printed_and_the_next_one_reads_anew(monkeypatch, collector, server,
                                                              collector_handler, capsys):
    calls = []

    def parse(text):
        calls.append(text)
        if len(calls) == 1:
            raise ValueError("bad [metrics] text\\")
        return VllmStats()

    monkeypatch.setattr(collector, "parse_vllm_stats", parse)
    client = EndAfterPuts(server, n=1, fail_first=1)
    run_until_unhealthy(collector, client, server)

    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["Error in metrics collection loop: bad [metrics] text\\",
                       "Error in metrics collection loop: platform refused update 1"]
    # parse failed, put failed, then one update: nothing was resent
    assert len(calls) == 3 and client.attempts == 2 and len(client.puts) == 1
    assert server.metrics_requests == 4


def test_negative_interval_ends_the_thread_after_one_update(collector, server, collector_handler, capsys):
    client = EndAfterPuts(server, n=99)
    with pytest.raises(ValueError):
        collector.collect_metrics_loop(-1, client, DEPLOYMENT, None, server.port)
    assert len(client.puts) == 1
    [line] = capsys.readouterr().out.splitlines()
    assert line.startswith("Error in metrics collection loop: ")


def test_health_wait_retries_a_server_that_never_answers(monkeypatch, collector, server,
                                                         silent_server, collector_handler, capsys):
    """Each timed-out health request is followed by a 1 s pause and another
    attempt, without a line; the thread goes on once the server answers."""
    shim = ShortTimeouts(limit=0.2, switch_after=1, switch_to=server.port)
    monkeypatch.setattr(collector, "requests", shim)
    client = EndAfterPuts(server)
    started = time.monotonic()
    with pytest.raises(SystemExit):
        collector.wait_start_collector_thread(silent_server.port, client, DEPLOYMENT, None, 0.0)
    assert time.monotonic() - started >= 1.0

    assert silent_server.connections == 1
    # each request may take what remains of its 10 s, no more
    assert all(9 < t <= 10 for pair in shim.timeouts for t in pair)
    assert [u.rsplit("/", 1)[1] for u in shim.urls[:3]] == ["health", "health", "metrics"]
    assert all(u.startswith(f"http://127.0.0.1:{silent_server.port}/") for u in shim.urls)
    assert capsys.readouterr().out.startswith("Starting collector")
    assert len(client.puts) == 1


def test_metrics_request_that_times_out_is_a_failed_cycle(monkeypatch, collector, server,
                                                          silent_server, collector_handler, capsys):
    shim = ShortTimeouts(limit=0.2, switch_after=1, switch_to=server.port)
    monkeypatch.setattr(collector, "requests", shim)
    client = EndAfterPuts(server)
    with pytest.raises(SystemExit):
        collector.collect_metrics_loop(0.0, client, DEPLOYMENT, None, silent_server.port)
    out = " ".join(capsys.readouterr().out.split())
    assert out.startswith("Error in metrics collection loop: ") and "timed out" in out
    assert all(9 < t <= 10 for t in shim.timeouts[0]) and len(client.puts) == 1


def test_an_answer_that_trickles_is_cut_off_after_10_s(monkeypatch, collector, server, collector_handler,
                                                        capsys):
    """Each read of a trickling body brings a byte well within the read
    time-out; the request still ends 10 s after it began, as a failed cycle,
    and the next cycle reads anew."""
    shim = ShortTimeouts(limit=10, switch_after=1, switch_to=server.port)
    monkeypatch.setattr(collector, "requests", shim)
    client = EndAfterPuts(server)
    ended = []

    def loop(port):
        try:
            collector.collect_metrics_loop(0.0, client, DEPLOYMENT, None, port)
        except BaseException as exc:  # noqa: BLE001 - the loop ends by SystemExit
            ended.append(exc)

    with TricklingServer(every=0.2) as trickle:
        port = trickle.port
        thread = threading.Thread(target=loop, args=(port,))
        thread.start()
        try:
            thread.join(30)
        finally:
            trickle.stop()  # a body that still trickles ends with the server
            thread.join(30)
        assert not thread.is_alive()

    assert len(shim.times) == 3 and 9.5 <= shim.times[1] - shim.times[0] < 12
    assert 20 < trickle.bytes_sent < trickle.length
    assert [type(e) for e in ended] == [SystemExit] and len(client.puts) == 1
    out = " ".join(capsys.readouterr().out.split())
    assert out.startswith(f"Error in metrics collection loop: no complete answer from "
                          f"http://127.0.0.1:{port}/metrics within 10 s")


@pytest.mark.parametrize("make_peer, line, head_held", [
    (lambda: TricklingServer(every=0.5, head_too=True), "no complete answer from {url} within 10 s", True),
    (lambda: LargeBodyServer(128 << 20), "the answer from {url} is longer than 32 MiB", False),
    (lambda: gzip_bomb_server(64 << 20), "the answer from {url} is longer than 32 MiB", False),
], ids=["headers trickle", "endless body", "gzip bomb"])
def test_a_hostile_peer_fails_the_request_within_11_s(monkeypatch, collector, server, collector_handler,
                                                      capsys, make_peer, line, head_held):
    """The first health and the first metrics GET go to a peer that holds the
    request by its status line and headers, or floods it with a body (read as
    decoded): each ends within 11 s, a health request whose headers never end
    as a failed attempt (a 1 s pause, nothing printed), a metrics request as a
    failed cycle; later GETs reach a good server."""
    shim = FirstGetToPeer(later=server.port)
    monkeypatch.setattr(collector, "requests", shim)
    client = EndAfterPuts(server)
    ended = []

    def run(port):
        try:
            collector.wait_start_collector_thread(port, client, DEPLOYMENT, None, 0.0)
        except BaseException as exc:  # noqa: BLE001 - the thread ends by SystemExit
            ended.append(exc)

    with make_peer() as peer:
        url = f"http://127.0.0.1:{peer.port}/metrics"
        thread = threading.Thread(target=run, args=(peer.port,))
        thread.start()
        try:
            thread.join(40)
        finally:
            peer.stop()  # an answer that still goes on ends with the peer
            thread.join(30)
        assert not thread.is_alive()

    assert [type(e) for e in ended] == [SystemExit] and len(client.puts) == 1
    # how long each path's first GET took, up to the start of the next GET
    took = {}
    for (path, began), (_, next_began) in zip(shim.gets, shim.gets[1:]):
        took.setdefault(path, next_began - began)
    paths = [path for path, _ in shim.gets]
    out = " ".join(capsys.readouterr().out.split())
    assert out == ("Starting collector Error in metrics collection loop: " + line.format(url=url)
                   + " Error collecting metrics: down. System is unhealthy")
    if head_held:
        assert paths == ["health", "health", "metrics", "metrics", "metrics"]
        assert 10.5 < took["health"] < 12 and 9.5 < took["metrics"] < 11  # the deadline, then a 1 s pause
    else:
        # the health request reads no body: its 200 counts
        assert paths == ["health", "metrics", "metrics", "metrics"] and took["metrics"] < 11
    if getattr(peer, "repeat", False):
        assert peer.bytes_sent < 64 << 20  # not read to its end


def test_a_redirect_is_followed_without_its_body(collector, server, collector_handler):
    """The HTTP client reads a redirect's whole body before it follows it:
    a peer that redirects to the good server with a long body still gives a
    cycle of the good server's metrics, and its body is not read."""
    client = EndAfterPuts(server)
    with LargeBodyServer(128 << 20, status="302 Found", headers=f"Location: {server.url}/metrics\r\n") as peer:
        run_until_unhealthy(collector, client, peer)
    assert len(client.puts) == 1 and server.metrics_requests == 2
    assert peer.bytes_sent < 32 << 20


# argv: the error with which the child's own audit hook refuses later hooks,
# and what the peer trickles ("headers", or the body after them)
REFUSED_HOOK = """
import json, sys, threading, time

def refuse_later_hooks(event, args):
    if event == "sys.addaudithook":
        raise {"RuntimeError": RuntimeError, "PermissionError": PermissionError}[sys.argv[1]]("no more hooks")

sys.addaudithook(refuse_later_hooks)
import zentory_sdk.fast.deployment.collector as collector
from support.collector import TricklingServer

lines = []
collector.print = lambda text: lines.append((time.monotonic(), str(text)))
with TricklingServer(every=0.5, head_too=sys.argv[2] == "headers") as peer:
    began = time.monotonic()
    threading.Thread(target=collector.collect_metrics_loop, args=(0.0, None, None, None, peer.port),
                     daemon=True).start()
    while not lines and time.monotonic() < began + 20:
        time.sleep(0.05)
    print(json.dumps({"port": peer.port, "first line": lines[0][1] if lines else None,
                      "after": lines[0][0] - began if lines else None}))
"""


@pytest.mark.parametrize("refusal, trickled", [("RuntimeError", "headers"), ("PermissionError", "body")])
def test_a_refused_audit_hook_keeps_the_10_s_limit(refusal, trickled):
    """An application's audit hook that refuses later hooks (raising on
    "sys.addaudithook"; a RuntimeError is not even reported to the one
    adding): the request still ends 10 s after it began."""
    done = subprocess.run([sys.executable, "-c", REFUSED_HOOK, refusal, trickled], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["first line"] == (f"Error in metrics collection loop: no complete answer from "
                                 f"http://127.0.0.1:{out['port']}/metrics within 10 s")
    assert 9.5 < out["after"] < 11

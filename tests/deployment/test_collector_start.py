"""Collector start-up: deployment lookup or creation, reference loading, the
memory setting and the thread it starts, against the folder-backed platform."""

import json
import subprocess
import sys
import textwrap
import threading
import uuid
from types import SimpleNamespace

import pytest
import torch

from support.collector import launcher_args
from zentory_sdk.dto.deployment import Deployment, DeploymentArgs, DeploymentInit
from zentory_sdk.exceptions.api import ApiException, NotFoundException

pytestmark = pytest.mark.usefixtures("no_thread_left")  # every thread a test starts ends with it

FOUND = "\U0001F916 Deployment found in your zentory instance. Connect to existing one..."
NOT_FOUND = "\U0001F916 Deployment not found in your zentory instance. Create a new one..."


@pytest.fixture
def started(monkeypatch, collector, collector_handler):
    """Records, in order, the reference loading and the collector thread's start
    with its arguments (the thread's body is replaced)."""
    events = []
    done = threading.Event()

    def init_models(recipe_paths):
        events.append(("init_models", recipe_paths))

    def body(*args):
        events.append(("thread", args, threading.current_thread().daemon))
        done.set()

    monkeypatch.setattr(collector_handler, "init_models", init_models)
    monkeypatch.setattr(collector, "wait_start_collector_thread", body)
    return SimpleNamespace(events=events, done=done)


def test_new_deployment_is_created_and_start_up_runs_in_order(monkeypatch, collector, platform,
                                                               started, capsys):
    def share():
        started.events.append(("share",))
        return 0.75

    monkeypatch.setattr(collector, "get_gpu_free_memory_percentage_torch", share)
    args = launcher_args(name="shop assistant/v2", recipe_paths='{"b": "/r/b", "a": "/r/a"}',
                         deployment_structure="[1, 2]")
    settings = DeploymentArgs(port=8123, max_memory_utilization=0.9)

    assert collector.start_collector(args, settings, platform) is None
    assert started.done.wait(5)

    out = capsys.readouterr().out
    assert NOT_FOUND in out and FOUND not in out
    # the name goes into the lookup path unchanged
    assert platform.calls == [("get", "tenants/tenant-1/projects/project-1/deployments/shop assistant/v2"),
                              ("post", "deployments")]
    created = platform.read("deployments/1")
    assert created["name"] == "shop assistant/v2"

    (init, recipes), (share,), (thread, thread_args, daemon) = started.events
    assert (init, share, thread) == ("init_models", "share", "thread")
    assert list(recipes.items()) == [("b", "/r/b"), ("a", "/r/a")]
    port, client, deployment, structure, interval = thread_args
    assert (port, client, structure, interval) == (8123, platform, [1, 2], 10)
    assert isinstance(deployment, Deployment) and deployment.id == 1
    assert settings.max_memory_utilization == pytest.approx(0.675)
    assert daemon is False  # started from the main thread


def test_existing_deployment_is_reused(collector, platform, started, capsys):
    platform.post("deployments", DeploymentInit(name="shop assistant"))
    platform.calls.clear()

    collector.start_collector(launcher_args(), DeploymentArgs(port=1), platform, interval_seconds=0.5)
    assert started.done.wait(5)

    out = capsys.readouterr().out
    assert FOUND in out and NOT_FOUND not in out
    assert [m for m, _ in platform.calls] == ["get"]
    _, thread_args, _ = started.events[-1]
    assert thread_args[2].name == "shop assistant" and thread_args[4] == 0.5


def test_thread_takes_the_daemon_status_of_its_caller(collector, platform, started):
    caller = threading.Thread(target=collector.start_collector,
                              args=(launcher_args(), DeploymentArgs(), platform), daemon=True)
    caller.start()
    caller.join()
    assert started.done.wait(5)
    assert started.events[-1][2] is True


def server_error(*args, **kwargs):
    raise ApiException("platform unavailable", status=503)


@pytest.mark.parametrize("case", ["lookup fails", "creation fails", "bad adapter paths"])
def test_failures_reach_the_caller_and_stop_start_up(collector, platform, started, capsys, case):
    args = launcher_args()
    if case == "lookup fails":
        platform.get = server_error
        expected = ApiException
    elif case == "creation fails":
        platform.post = server_error
        expected = ApiException
    else:
        args.adapter_paths = "{not json"
        expected = json.JSONDecodeError

    with pytest.raises(expected) as caught:
        collector.start_collector(args, DeploymentArgs(), platform)

    out = capsys.readouterr().out
    assert started.events == []  # no reference loading, no thread
    if case == "lookup fails":
        assert out == ""
    if case == "creation fails":
        assert NOT_FOUND in out
        # raised while the lookup's not-found error was being handled
        assert isinstance(caught.value.__context__, NotFoundException)
    if case == "bad adapter paths":
        assert platform.read("deployments/1")["name"] == "shop assistant"


def test_without_a_share_the_setting_stays_and_the_thread_starts(monkeypatch, collector, platform,
                                                                 started, capsys):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    settings = DeploymentArgs(max_memory_utilization=0.9)

    collector.start_collector(launcher_args(), settings, platform)

    assert started.done.wait(5)
    assert settings.max_memory_utilization == 0.9
    assert "CUDA not available" in capsys.readouterr().out


GIB = 1 << 30


def fake_device(monkeypatch, total, reserved=0, fail=None):
    def properties(device):
        if fail:
            raise RuntimeError(fail)
        return SimpleNamespace(total_memory=total)

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 0)
    monkeypatch.setattr(torch.cuda, "get_device_properties", properties)
    monkeypatch.setattr(torch.cuda, "memory_reserved", lambda device=None: reserved)


@pytest.mark.parametrize("total, reserved, fail, share, line", [
    (8 * GIB, 0, None, 1.0, ""),
    (8 * GIB, 2 * GIB, None, 0.75, ""),
    (0, 0, None, None, "Error: Total GPU memory is 0"),
    (8 * GIB, 0, "device [lost]\\", None, "Error getting GPU memory via PyTorch: device [lost]\\"),
])
def test_gpu_free_memory_share(monkeypatch, collector, capsys, total, reserved, fail, share, line):
    fake_device(monkeypatch, total, reserved, fail)
    got = collector.get_gpu_free_memory_percentage_torch()
    assert got == share and (share is None or type(got) is float)
    assert capsys.readouterr().out.strip() == line


def test_memory_setting_scaled_by_the_measured_share(monkeypatch, collector, platform, started):
    fake_device(monkeypatch, 8 * GIB, 2 * GIB)
    settings = DeploymentArgs(max_memory_utilization=0.9)
    collector.start_collector(launcher_args(), settings, platform)
    assert started.done.wait(5)
    assert settings.max_memory_utilization == pytest.approx(0.675)


def test_instance_id_is_a_uuid4_text(collector):
    assert str(uuid.UUID(collector.INSTANCE_ID, version=4)) == collector.INSTANCE_ID


def test_a_forked_child_reports_under_an_identifier_of_its_own():
    script = textwrap.dedent("""
        import os
        import zentory_sdk.fast.deployment.collector as collector

        before = collector.INSTANCE_ID
        ids = []
        for _ in range(2):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(w, collector.INSTANCE_ID.encode())
                os._exit(0)
            os.close(w)
            ids.append(os.read(r, 100).decode())
            os.waitpid(pid, 0)
        print(before, collector.INSTANCE_ID, *ids)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    parent, parent_after, *children = done.stdout.split()
    assert parent_after == parent  # the parent keeps its own
    assert len(set(children)) == 2 and parent not in children
    assert all(str(uuid.UUID(c, version=4)) == c for c in children)

"""Chat request hook, live message queue and worker start."""

import threading

import pytest
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest

from support.interceptor import SlowThreads, first_requests_at_once


@pytest.fixture
def held(handler):
    """Replaces the handler's worker body by one that waits until released,
    so that queued records stay in the queue. Yields the release event."""
    release = threading.Event()
    started = []

    def worker():
        started.append(threading.current_thread())
        release.wait(30)

    handler.live_embedding_worker = worker
    handler.started = started
    yield release
    release.set()


def queued(handler):
    q = handler.live_messages_queue
    return [q.get_nowait() for _ in range(q.qsize())]


def test_full_queue_drops_and_the_worker_starts_once(handler, held, console, capsys):
    messages = [{"role": "user", "content": f"m{i}", "model": "old"} for i in range(20)]
    request = ChatCompletionRequest(model="served", messages=messages)
    assert handler.handle_chat_completion_request(request) is None

    assert all(m["model"] == "served" for m in request.messages)
    got = queued(handler)
    assert [m["content"] for m in got] == [f"m{i}" for i in range(16)]
    assert got[0] is request.messages[0]  # handed on by reference
    # one line for the first message dropped, one count for the rest
    assert console() == ["Live messages queue is full. Dropping message.",
                         "Live messages queue is full. Dropped 3 more messages of this request."]
    assert capsys.readouterr().err == ""

    thread = handler.embedding_thread
    assert thread.daemon and handler.started == [thread]
    handler.handle_chat_completion_request(request=ChatCompletionRequest(model="s", messages=[]))
    assert handler.embedding_thread is thread  # alive: nothing new

    held.set()
    thread.join(5)
    handler.handle_chat_completion_request(ChatCompletionRequest(model="s", messages=[]))
    assert handler.embedding_thread is not thread and len(handler.started) == 2


def test_empty_request_reads_no_model(handler, held, console):
    class Request:
        messages = []

        @property
        def model(self):
            raise AssertionError("model read")

    handler.handle_chat_completion_request(Request())
    assert console() == [] and handler.embedding_thread is not None


def test_derived_dict_stops_the_request(handler, held, console, capsys):
    class Message(dict):
        pass

    first, odd, last = {"content": "a"}, Message(content="b"), {"content": "c"}

    class Request:
        model = "served"
        messages = [first, odd, last]

    handler.handle_chat_completion_request(Request())
    assert first["model"] == odd["model"] == "served" and "model" not in last
    assert queued(handler) == [first]
    line = console()[-1]
    assert line.startswith("Error handling chat completion request: ")
    assert "message" in line and "dict" in line and "Message" in line
    assert "TypeError" in capsys.readouterr().err
    assert handler.embedding_thread is None


@pytest.mark.parametrize(
    "request_obj",
    [object(), type("R", (), {"messages": 5, "model": "m"})(),
     type("R", (), {"messages": [{"content": "x"}]})(), type("R", (), {"messages": ["text"], "model": "m"})()],
    ids=["no messages", "not iterable", "no model", "message without item assignment"],
)
def test_request_failures_are_printed(request_obj, handler, held, console):
    assert handler.handle_chat_completion_request(request_obj) is None
    assert console()[-1].startswith("Error handling chat completion request: ")
    assert handler.live_messages_queue.qsize() == 0 and handler.embedding_thread is None


def test_add_live_message(handler, console, capsys):
    with pytest.raises(TypeError, match="message"):
        handler.add_live_message(None)
    for i in range(16):
        handler.add_live_message(message={"i": i})
    assert handler.add_live_message({"i": 16}) is None
    assert console() == ["Live messages queue is full. Dropping message."]
    assert capsys.readouterr().err == ""

    handler.live_messages_queue = None
    handler.add_live_message({})
    assert console()[-1].startswith("Error adding live message: ")
    assert "AttributeError" in capsys.readouterr().err


def test_failed_start_is_printed_and_retried(handler, held, console, monkeypatch, interceptor):
    import threading as real_threading

    class NoThreads:
        def Thread(self, target, **kw):
            if target == handler.live_embedding_worker:
                raise RuntimeError("can't start new thread")
            return real_threading.Thread(target=target, **kw)

        Event = real_threading.Event

    monkeypatch.setattr(interceptor, "threading", NoThreads())
    handler.start_live_embedding_worker()
    assert console() == ["Error starting live embedding worker: can't start new thread"]
    assert handler.embedding_thread is None

    monkeypatch.setattr(interceptor, "threading", real_threading)
    handler.start_live_embedding_worker()
    assert handler.embedding_thread.is_alive()


def test_simultaneous_first_requests_start_one_worker(handler, held, console, monkeypatch,
                                                      interceptor, capsys):
    monkeypatch.setattr(interceptor, "threading", SlowThreads())
    first_requests_at_once(handler, ChatCompletionRequest(model="m", messages=[]), timeout=10)
    assert handler.started == [handler.embedding_thread]
    assert interceptor._worker_threads[-1] is handler.embedding_thread
    assert console() == [] and capsys.readouterr().err == ""

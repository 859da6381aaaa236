"""Live embedding rings: layout, capacity, write positions, the lock."""

import threading

import numpy as np
import pytest


def rings(handler, name):
    return {m: handler.live_embeddings[name][m]["live"] for m in ("text", "image")}


def test_new_handler_state(interceptor, handler):
    module_handler = interceptor.zentory_shift_detection_handler
    assert isinstance(module_handler, interceptor.ShiftDetectionRequestHandler)
    assert interceptor.ShiftDetectionRequestHandler.__bases__ == (object,)
    for h in (module_handler, handler):
        assert h.MAX_EMBEDDINGS == 1000
        assert h.live_messages_queue.maxsize == 16
        assert h.embedding_thread is None
        assert not hasattr(h, "text_prefixes")
    assert handler.embedding_models == handler.train_test_embeddings == {}
    assert handler.live_embeddings == handler.embedding_indices == {}
    assert handler.vllm_to_embedding_model_map == {}
    lock = handler.embedding_lock
    assert lock.acquire(blocking=False)
    assert not lock.acquire(blocking=False)  # not re-entrant
    lock.release()


def test_first_insert_creates_both_rings(handler, console):
    handler.add_embedding("m", "text", np.array([1.0, 2.0], dtype=np.float32))
    assert handler.live_embeddings == {"m": {"text": {"live": [[1.0, 2.0]]}, "image": {"live": []}}}
    assert handler.embedding_indices == {"m": {"text": 1, "image": 0}}
    assert console() == ["Model: m | Text: 1 embeddings | Image: 0 embeddings"]


def test_entry_forms(handler, console):
    plain = [0.5, 0.25]
    handler.add_embedding(vllm_model_name="m", modal_type="image", embedding=plain)
    handler.add_embedding("m", "image", np.arange(3, dtype=np.float32))
    stored = rings(handler, "m")["image"]
    assert stored[0] is plain
    assert stored[1] == [0.0, 1.0, 2.0] and all(type(x) is float for x in stored[1])


def test_capacity_and_round_robin(handler, markup):
    for i in range(1000):
        handler.add_embedding("m", "text", [float(i)])
    ring = rings(handler, "m")["text"]
    assert len(ring) == 1000 and handler.embedding_indices["m"]["text"] == 0
    # a burst beyond the console writer's backlog loses no line of a console
    # that keeps up
    assert len(markup()) == 1000 and not any("Round-robin" in line for line in markup())

    handler.add_embedding("m", "text", [1000.0])
    assert ring[0] == [1000.0] and ring[1] == [1.0] and len(ring) == 1000
    assert handler.embedding_indices["m"]["text"] == 1
    lines = markup()
    assert lines[-2] == (
        "[yellow]Round-robin replacement for text embedding at index 0 for model m.[/yellow]"
    )
    assert lines[-1] == "[green]Model: m | Text: 1000 embeddings | Image: 0 embeddings[/green]"

    for i in range(1001, 2000):
        handler.add_embedding("m", "text", [float(i)])
    assert ring[999] == [1999.0] and handler.embedding_indices["m"]["text"] == 0
    # the image ring of the same model is untouched; another model has its own
    handler.add_embedding("m", "image", [7.0])
    handler.add_embedding("other", "text", [8.0])
    assert rings(handler, "m")["image"] == [[7.0]]
    assert rings(handler, "other")["text"] == [[8.0]]
    assert markup()[-2] == "[green]Model: m | Text: 1000 embeddings | Image: 1 embeddings[/green]"


def test_unknown_modality_and_failing_tolist_release_the_lock(handler, console):
    with pytest.raises(KeyError):
        handler.add_embedding("m", "audio", [1.0])
    assert rings(handler, "m") == {"text": [], "image": []}
    assert handler.embedding_indices["m"] == {"text": 0, "image": 0}

    class Broken:
        def tolist(self):
            raise ValueError("no list")

    with pytest.raises(ValueError, match="no list"):
        handler.add_embedding("m", "text", Broken())
    assert rings(handler, "m")["text"] == [] and handler.embedding_indices["m"]["text"] == 0
    assert handler.embedding_lock.acquire(blocking=False)
    handler.embedding_lock.release()
    assert console() == []


def test_insert_waits_for_the_lock(handler, console):
    handler.embedding_lock.acquire()
    worker = threading.Thread(target=handler.add_embedding, args=("m", "text", [1.0]))
    worker.start()
    worker.join(0.2)
    assert worker.is_alive() and handler.live_embeddings == {}
    handler.embedding_lock.release()
    worker.join(5)
    assert rings(handler, "m")["text"] == [[1.0]]


@pytest.mark.parametrize("name", ["[bold]m[/bold] [red", "C:\\models\\"],
                         ids=["markup", "trailing backslash"])
def test_names_print_literally(handler, console, name):
    handler.MAX_EMBEDDINGS = 1
    handler.add_embedding(name, "text", [1.0])
    handler.add_embedding(name, "text", [2.0])
    assert console() == [
        f"Model: {name} | Text: 1 embeddings | Image: 0 embeddings",
        f"Round-robin replacement for text embedding at index 0 for model {name}.",
        f"Model: {name} | Text: 1 embeddings | Image: 0 embeddings",
    ]


def test_a_stalled_console_holds_up_neither_inserts_nor_the_lock(handler, monkeypatch,
                                                                  interceptor):
    printing, release = threading.Event(), threading.Event()

    def stalled_print(line):
        printing.set()
        release.wait(10)

    monkeypatch.setattr(interceptor, "print", stalled_print)
    worker = threading.Thread(target=lambda: [handler.add_embedding("m", "text", [float(i)])
                                              for i in range(5)])
    worker.start()
    try:
        assert printing.wait(5)
        worker.join(5)
        assert not worker.is_alive() and len(rings(handler, "m")["text"]) == 5
        assert handler.embedding_lock.acquire(timeout=5)
        handler.embedding_lock.release()
    finally:
        release.set()
        worker.join(5)
        assert interceptor._flush_console(10)


def test_a_failing_console_loses_only_the_line(handler, monkeypatch, interceptor):
    def full_disk(line):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(interceptor, "print", full_disk)
    handler.MAX_EMBEDDINGS = 1
    handler.add_embedding("m", "text", [1.0])
    handler.add_embedding("m", "text", [2.0])
    assert rings(handler, "m")["text"] == [[2.0]]
    assert interceptor._flush_console(10)  # the writer outlives the failed lines

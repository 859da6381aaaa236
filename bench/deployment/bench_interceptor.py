"""Shift-detection interceptor costs, each against a plain peer in the same run.

1. The chat hook per request of 4 messages (worker alive) against four bare
   put_nowait calls on a queue.Queue of 16 places; both sides empty the queue
   the same way after each request. Goal: at most 3x.
2. The worker's embeddings per second (text messages through the queue, each
   embedded and stored in the ring with its console line) against calling the
   same encoder's encode in a plain loop on a thread of its own. Goal: at
   least 0.9x. Measured with the tiny test encoder (hidden size 32) and with
   one of a common sentence-embedding size (hidden size 384, 6 layers): the
   worker's own cost is the console line each insert prints. PyTorch runs on one thread on both sides (the machine is
   shared; the ratio is what counts), and the two sides take turns.
"""

import os
import queue
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "deployment"))

import tiny_encoders  # noqa: E402
import torch  # noqa: E402
from rich.console import Console  # noqa: E402

from zentory_sdk.fast.deployment.ood import interceptor  # noqa: E402
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest  # noqa: E402

REQUESTS = 100_000
EMBEDDINGS = 300


def bench_hook():
    handler = interceptor.ShiftDetectionRequestHandler()
    alive = threading.Event()
    handler.embedding_thread = threading.Thread(target=alive.wait, daemon=True)
    handler.embedding_thread.start()
    request = ChatCompletionRequest(
        model="served", messages=[{"role": "user", "content": f"message {i}"} for i in range(4)]
    )
    hook = handler.handle_chat_completion_request
    pending = handler.live_messages_queue.queue

    def run_hook():
        t0 = time.perf_counter()
        for _ in range(REQUESTS):
            hook(request)
            pending.clear()
        return time.perf_counter() - t0

    peer = queue.Queue(maxsize=16)
    put = peer.put_nowait
    peer_pending = peer.queue
    m0, m1, m2, m3 = request.messages

    def run_peer():
        t0 = time.perf_counter()
        for _ in range(REQUESTS):
            put(m0)
            put(m1)
            put(m2)
            put(m3)
            peer_pending.clear()
        return time.perf_counter() - t0

    hook_t = min(run_hook() for _ in range(3))
    peer_t = min(run_peer() for _ in range(3))
    alive.set()
    print(f"hook, 4 messages:       {hook_t / REQUESTS * 1e6:7.2f} us/request")
    print(f"4 x Queue.put_nowait:   {peer_t / REQUESTS * 1e6:7.2f} us/request")
    print(f"ratio hook / put_nowait: {hook_t / peer_t:.2f}x (goal <= 3x)")


def bench_worker(folder, label, hidden, layers):
    text_path = tiny_encoders.build_text_encoder(Path(folder) / f"text{hidden}", hidden=hidden,
                                                 layers=layers)
    recipe = tiny_encoders.write_recipe(Path(folder) / f"recipe{hidden}", text_path, None,
                                        modalities=("text",), dim=hidden)
    sink = open(os.devnull, "w")
    interceptor.print = Console(file=sink, width=120).print
    handler = interceptor.ShiftDetectionRequestHandler()
    handler.init_models({"served": recipe})
    encoder = handler.embedding_models[text_path]
    texts = [f"the cat sat on the mat {i}" for i in range(EMBEDDINGS)]
    encoder.encode("warm up")

    def run_worker():
        # a fresh worker whose records all wait in its queue before it starts,
        # so that no producer shares the interpreter with it while it is timed
        fresh = interceptor.ShiftDetectionRequestHandler()
        for name in ("embedding_models", "vllm_to_embedding_model_map", "text_prefixes"):
            setattr(fresh, name, getattr(handler, name))
        q = fresh.live_messages_queue = queue.Queue()
        for t in texts:
            q.put({"role": "user", "content": t, "model": "served"})
        t0 = time.perf_counter()
        fresh.start_live_embedding_worker()
        q.join()
        took = time.perf_counter() - t0
        assert len(fresh.live_embeddings["served"]["text"]["live"]) == EMBEDDINGS
        return took

    def run_loop():
        encode = encoder.encode
        took = []

        def loop():
            t0 = time.perf_counter()
            for t in texts:
                encode("query: " + t)
            took.append(time.perf_counter() - t0)

        thread = threading.Thread(target=loop)
        thread.start()
        thread.join()
        return took[0]

    worker_t, loop_t = float("inf"), float("inf")
    for _ in range(4):
        worker_t = min(worker_t, run_worker())
        loop_t = min(loop_t, run_loop())
    sink.close()
    print(f"{label}:")
    print(f"  worker:               {EMBEDDINGS / worker_t:8.1f} embeddings/s")
    print(f"  encode loop:          {EMBEDDINGS / loop_t:8.1f} embeddings/s")
    print(f"  ratio worker / loop:   {loop_t / worker_t:.2f}x (goal >= 0.9x)")


def main():
    torch.set_num_threads(1)
    bench_hook()
    with tempfile.TemporaryDirectory() as folder:
        bench_worker(folder, "tiny encoder (hidden 32, 2 layers)", 32, 2)
        bench_worker(folder, "encoder of hidden 384, 6 layers", 384, 6)


if __name__ == "__main__":
    main()

"""Shift-detection interceptor costs, each against a plain peer in the same run.

1. The chat hook per request of 4 messages (worker alive) against four bare
   put_nowait calls on a queue.Queue of 16 places; both sides empty the queue
   the same way after each request. Goal: at most 3x.
2. The chat hook under load with the queue full (every message dropped and
   said on the console, here a rich console on the null device), called from
   1, 8 and 32 threads at once: median and 99th percentile of one call (a
   request of 4 messages), against a bare put_nowait on a full queue.Queue
   (its Full caught) from as many threads. Goal at 8 threads: median at most
   50 us.
3. The worker's embeddings per second (text messages through the queue, each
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

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

from support import tiny_encoders  # noqa: E402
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
    if hook_t / peer_t > 3:
        print(f"goal missed: hook / Queue.put_nowait {hook_t / peer_t:.2f}x (goal: at most 3x)")


LOADED_CALLS = 2_000


def per_call_times(threads, call):
    """Times of `call` made LOADED_CALLS times on each of `threads` threads
    started together, in seconds."""
    times = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads)

    def client(mine):
        barrier.wait()
        clock = time.perf_counter
        for _ in range(LOADED_CALLS):
            t0 = clock()
            call()
            mine.append(clock() - t0)

    clients = [threading.Thread(target=client, args=(times[i],)) for i in range(threads)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    return sorted(t for mine in times for t in mine)


def bench_hook_under_load():
    sink = open(os.devnull, "w")
    interceptor.print = Console(file=sink, width=120).print
    handler = interceptor.ShiftDetectionRequestHandler()
    alive = threading.Event()
    handler.embedding_thread = threading.Thread(target=alive.wait, daemon=True)
    handler.embedding_thread.start()
    while not handler.live_messages_queue.full():
        handler.live_messages_queue.put_nowait({})
    request = ChatCompletionRequest(
        model="served", messages=[{"role": "user", "content": f"message {i}"} for i in range(4)]
    )
    hook = handler.handle_chat_completion_request

    peer = queue.Queue(maxsize=16)
    while not peer.full():
        peer.put_nowait({})

    def put_full():
        try:
            peer.put_nowait(request.messages[0])
        except queue.Full:
            pass

    print("hook with the queue full, per call:")
    for threads in (1, 8, 32):
        hook_t = per_call_times(threads, lambda: hook(request))
        peer_t = per_call_times(threads, put_full)
        h50, h99 = hook_t[len(hook_t) // 2], hook_t[len(hook_t) * 99 // 100]
        p50 = peer_t[len(peer_t) // 2]
        goal = " (goal <= 50 us)" if threads == 8 else ""
        print(f"  {threads:2d} threads: hook median {h50 * 1e6:8.1f} us{goal}, p99 {h99 * 1e6:8.1f} us;"
              f" put_nowait median {p50 * 1e6:6.2f} us; ratio of medians {h50 / p50:.1f}x")
        if threads == 8 and h50 > 50e-6:
            print(f"goal missed: hook with the queue full, 8 threads, median {h50 * 1e6:.1f} us "
                  f"(goal: at most 50 us)")
    interceptor._flush_console(30)
    alive.set()
    sink.close()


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
    if loop_t / worker_t < 0.9:
        print(f"goal missed: {label}: worker / encode loop {loop_t / worker_t:.2f}x "
              f"(goal: at least 0.9x)")


def main():
    torch.set_num_threads(1)
    bench_hook()
    bench_hook_under_load()
    with tempfile.TemporaryDirectory() as folder:
        bench_worker(folder, "tiny encoder (hidden 32, 2 layers)", 32, 2)
        bench_worker(folder, "encoder of hidden 384, 6 layers", 384, 6)


if __name__ == "__main__":
    main()

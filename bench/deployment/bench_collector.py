"""Per-interval shift test against calling the same pipelines directly, in one run.

Two served models, each with 1,000 live and 1,000 reference embeddings of 384
dimensions for both modalities (a third of the reference rows carry the
assistant's role code and are left out). The direct version builds the same
pipeline on the kept reference matrix and runs it on the live matrix that it
was handed ready-made; the collector's version takes them from the handler's
rings under its lock. Prints both times (best of several alternating rounds),
the ratio, and the collector's own work per cycle (the same call with a
pipeline that does nothing), which does not depend on how busy the machine is.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python bench/deployment/bench_collector.py
"""

import time

import numpy as np

import zentory_sdk.fast.deployment.collector as collector
from zentory_sdk.dto.model import Role2Int
from zentory_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
from zentory_sdk.fast.ood import OODPipeline

N, D, ROUNDS = 1000, 384, 5
MODELS = ("alpha", "beta")
MODALITIES = ("text", "image")


def make_handler():
    rng = np.random.default_rng(0)
    handler = ShiftDetectionRequestHandler()
    direct = []
    for model in MODELS:
        handler.live_embeddings[model] = {}
        handler.train_test_embeddings[model] = {}
        for modality in MODALITIES:
            live = rng.normal(size=(N, D)).astype(np.float32)
            train = rng.normal(size=(N, D)).astype(np.float32)
            roles = np.arange(N) % 3
            # the ring holds plain lists, as the worker stores them
            handler.live_embeddings[model][modality] = {"live": [row.tolist() for row in live]}
            handler.train_test_embeddings[model][modality] = {
                "train": train, "train_roles": roles, "test": train}
            kept = train[roles != int(Role2Int.ASSISTANT)]
            direct.append((kept, np.array(handler.live_embeddings[model][modality]["live"])))
    return handler, direct


def best_interleaved(fns):
    """Best time of each function over ROUNDS rounds that alternate between
    them, so that a busy machine slows both alike."""
    times = [[] for _ in fns]
    outs = [None] * len(fns)
    for _ in range(ROUNDS):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            outs[i] = fn()
            times[i].append(time.perf_counter() - t0)
    return [min(t) for t in times], outs


def main():
    handler, direct = make_handler()
    collector.zentory_shift_detection_handler = handler

    def run_direct():
        return [OODPipeline(kept).detect_shift(live).model_dump() for kept, live in direct]

    def run_collector():
        return collector.compute_shift_detection()

    (t_direct, t_collector), (expected, results) = best_interleaved([run_direct, run_collector])
    got = [results[m][k] for m in MODELS for k in MODALITIES]
    print(f"{len(MODELS)} models x {len(MODALITIES)} modalities, {N} live and {N} reference rows, d = {D}")
    print(f"pipelines called directly: {t_direct * 1e3:8.1f} ms")
    print(f"compute_shift_detection:   {t_collector * 1e3:8.1f} ms")
    print(f"ratio: {t_collector / t_direct:.3f}x (goal: at most 1.1x)")
    if t_collector / t_direct > 1.1:
        print(f"goal missed: compute_shift_detection / pipelines called directly "
              f"{t_collector / t_direct:.3f}x (goal: at most 1.1x)")
    print("same results:", got == expected)

    collector.OODPipeline = NoPipeline
    t_own, _ = best_interleaved([run_collector])
    collector.OODPipeline = OODPipeline
    print(f"collector's own work: {t_own[0] * 1e3:.1f} ms per cycle "
          f"({100 * t_own[0] / t_direct:.1f}% of the pipelines' time)")


class NoPipeline:
    def __init__(self, kept_rows):
        pass

    def detect_shift(self, live):
        return self

    def model_dump(self):
        return {}


if __name__ == "__main__":
    main()

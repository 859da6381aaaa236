"""The metrics tables of one checkpoint save against pandas writing the same frames.

Snapshot: 4,000 training, 500 evaluation and 2 x 2,000 GPU entries. The
callback's save runs with a model whose save writes nothing and with the meta
file and the upload switched off, so it times the snapshot, the metrics folder
and the tables (written to a hidden file each and renamed into place). The
peer builds the same frames with pandas and writes them with to_parquet.
Prints the best time of several rounds of each and the ratio.
"""

import tempfile
import time
from pathlib import Path

import pandas as pd

from zentory_sdk.fast.train.callbacks import upload

ROUNDS = 7


class NoModel:
    def save_pretrained(self, path):
        pass


class Stats:
    def __init__(self):
        self.model = NoModel()
        self.progress = None
        self.train = [{"step": s, "loss": 1.0 / s, "epoch": s / 4000, "learning_rate": 1e-4,
                       "flos": 1.0e9 * s, "timestamp": 1.7e9 + s} for s in range(1, 4001)]
        self.eval = [{"step": 8 * s, "eval_loss": 1.0 / s, "eval_runtime": 0.5,
                      "eval_samples_per_second": 100.0, "eval_steps_per_second": 10.0,
                      "epoch": s / 500, "timestamp": 1.7e9 + s} for s in range(1, 501)]
        self.gpu = {g: [{"step": 2 * s, "memory_allocated": 1 << 30, "memory_reserved": 2 << 30,
                         "memory_used": 3 << 30, "memory_total": 8 << 30, "timestamp": 1.7e9 + s}
                        for s in range(1, 2001)] for g in (0, 1)}

    def get_all_metrics(self):
        return {"train": self.train, "eval": self.eval, "gpu": self.gpu, "layers": {}}


def run_callback(folder, stats):
    cb = upload.CheckpointAndUploadCallback(None, None, 1, 1, 1, 1, stats, output_dir=str(folder))
    cb._update_meta = lambda *a, **k: None
    cb._upload_to_zentory = lambda *a, **k: None
    t0 = time.perf_counter()
    cb.save_and_upload(None)
    return time.perf_counter() - t0


def run_pandas(folder, stats):
    t0 = time.perf_counter()
    metrics = Path(folder) / "_zentory" / "metrics"
    metrics.mkdir(parents=True, exist_ok=True)
    snap = stats.get_all_metrics()
    pd.DataFrame(snap["train"]).to_parquet(metrics / "train_metrics.parquet", index=False)
    pd.DataFrame(snap["eval"]).to_parquet(metrics / "eval_metrics.parquet", index=False)
    rows = []
    for index, entries in snap["gpu"].items():
        for e in entries:
            e["gpu_index"] = index
            rows.append(e)
    pd.DataFrame(rows).to_parquet(metrics / "gpu_metrics.parquet", index=False)
    return time.perf_counter() - t0


def main():
    stats = Stats()
    with tempfile.TemporaryDirectory() as tmp:
        run_callback(Path(tmp) / "warm", stats)
        ours, peer = [], []
        for i in range(ROUNDS):
            ours.append(run_callback(Path(tmp) / f"cb{i}", stats))
            peer.append(run_pandas(Path(tmp) / f"pd{i}", stats))
    print(f"callback save, tables: {min(ours) * 1e3:7.2f} ms")
    print(f"pandas, same frames:   {min(peer) * 1e3:7.2f} ms")
    print(f"ratio callback / pandas: {min(ours) / min(peer):.2f}x")


if __name__ == "__main__":
    main()

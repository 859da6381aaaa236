"""Helpers of the checkpoint-upload tests: a recording display, trainer
states, reading back the revisions of the folder-backed platform, logged
values without an ordinary text, and a tiny causal language model with a few
training examples (the platform with the adapter is the `platform` fixture of
their conftest)."""

import io
import json
import os
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import torch
from rich.console import Console

from zentory_sdk.dto.adapter import AdapterMeta
from zentory_sdk.utils.model import tiny_gpt2

ADAPTER_ID = 7


def adapter_platform(folder):
    """The folder-backed platform in `folder`, holding the adapter of the upload tests."""
    from zentory_sdk.client import FolderPlatformClient

    client = FolderPlatformClient(folder)
    client.write(f"adapters/{ADAPTER_ID}", AdapterMeta(id=ADAPTER_ID, name="demo"))
    return client


def quiet_console():
    return Console(file=io.StringIO(), width=120, force_terminal=False, color_system=None)


class RecordingDisplay:
    """Stands for the shared display: keeps its tasks and every call."""

    def __init__(self, live=False):
        self.live = live
        self.tasks = {}
        self.calls = []
        self._next = 0

    def add_task(self, description, total=100, **fields):
        self.calls.append(("add_task", description, total))
        task_id = str(self._next)
        self._next += 1
        self.tasks[task_id] = {"description": description, "total": total, "completed": 0}
        return task_id

    def update(self, task_id, advance=None, **changes):
        self.calls.append(("update", task_id, advance))
        if task_id in self.tasks and advance:
            self.tasks[task_id]["completed"] += advance

    def remove_task(self, task_id):
        self.calls.append(("remove_task", task_id))
        self.tasks.pop(task_id, None)

    def stop(self):
        self.calls.append(("stop",))
        self.live = False


class FileModel:
    """A model whose save writes one small weights file."""

    def __init__(self, payload=b"weights"):
        self.payload = payload
        self.saved = 0

    def save_pretrained(self, path):
        self.saved += 1
        Path(path).mkdir(parents=True, exist_ok=True)
        (Path(path) / "adapter_model.bin").write_bytes(self.payload)


class StatsStub:
    """The parts of the statistics callback a save reads: model, snapshot, display."""

    def __init__(self, display=None, model=None, train=(), evals=(), gpu=None, layers=None):
        self.model = model or FileModel()
        self.progress = display if display is not None else RecordingDisplay()
        self.train = list(train)
        self.evals = list(evals)
        self.gpu = gpu or {}
        self.layers = layers or {}

    def get_all_metrics(self):
        return {"train": self.train, "eval": self.evals, "gpu": self.gpu, "layers": self.layers}


def trainer_state(global_step=3, max_steps=10, main=True):
    from transformers import TrainerState

    state = TrainerState(global_step=global_step, max_steps=max_steps)
    state.is_world_process_zero = main
    return state


def make_callback(module, client, stats, output_dir, **kw):
    """The module's callback class with the recipe (and, for the full form, model) references."""
    refs = dict(recipe_id="recipe-1", recipe_revision=2)
    if module.__name__.endswith(".upload"):
        refs.update(model_id="model-1", model_revision=5)
    return module.CheckpointAndUploadCallback(
        client=client, adapter=AdapterMeta.model_validate(client.read(f"adapters/{ADAPTER_ID}")),
        stats_callback=stats, output_dir=str(output_dir), **refs, **kw)


def revisions(client, adapter_id=ADAPTER_ID):
    """Every revision stored for the adapter: its record and its files (relative path to bytes)."""
    out = []
    base = f"adapters/{adapter_id}/revisions"
    for rid in client.children(base):
        record = client.read(f"{base}/{rid}")
        files_dir = client.folder(f"{base}/{rid}") / "files"
        files = {}
        if files_dir.is_dir():
            for root, _, names in os.walk(files_dir):
                for name in names:
                    p = Path(root) / name
                    files[p.relative_to(files_dir).as_posix()] = p.read_bytes()
        out.append(SimpleNamespace(record=record, files=files))
    return out


def meta_of(revision):
    return json.loads(revision.files["meta.json"])


def table_of(revision, name, tmp_path):
    p = tmp_path / f"read-{name}"
    p.write_bytes(revision.files[f"_zentory/metrics/{name}"])
    return pd.read_parquet(p)


def leftovers(folder):
    """Hidden temporary files anywhere below the folder."""
    return [str(p) for p in Path(folder).rglob(".*.tmp")]


# ------------------------------------------------- values without plain text

class Unprintable:
    """A logged object whose str() fails."""

    def __str__(self):
        raise RuntimeError("no text for this value")


class Mute:
    """A value with neither a str() nor a repr()."""

    def __str__(self):
        raise ValueError("no str")

    def __repr__(self):
        raise ValueError("no repr")


class CountAsText:
    """A value whose __str__ returns an int, which str() refuses."""

    def __str__(self):
        return 5


# ---------------------------------------------------------------- tiny model

def tiny_lm():
    return tiny_gpt2(n_positions=32)


class TokenRows(torch.utils.data.Dataset):
    def __init__(self, n, length=8, seed=0):
        g = torch.Generator().manual_seed(seed)
        self.rows = torch.randint(0, 64, (n, length), generator=g)

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        ids = self.rows[i]
        return {"input_ids": ids, "labels": ids.clone()}


def training_args(out, **kw):
    from transformers import TrainingArguments

    base = dict(output_dir=str(out), use_cpu=True, per_device_train_batch_size=2,
                per_device_eval_batch_size=2, logging_steps=1, save_strategy="no", report_to=[],
                disable_tqdm=True, dataloader_num_workers=0)
    base.update(kw)
    return TrainingArguments(**base)

"""An adapter's whole life on the CPU, on tiny models built here, run by `make demo`.

1. Prepare: adapter initialization on a tiny Llama-style model and a small chat
   data set (layers selected, rank chosen, the run folder written).
2. Train: a Transformers `Trainer` trains that adapter with the statistics and
   the checkpoint callbacks; every save becomes a revision on the platform,
   which here is a local folder.
3. Serve: a small inference server on 127.0.0.1 hands its chat traffic to the
   shift-detection interceptor; the collector reports metrics and shift tests
   against reference embeddings of the training data. A batch of requests like
   the training data comes first, then a clearly different one.
4. Where everything is.

Nothing is downloaded. Everything lands in one output folder (default
build/demo), which a later run replaces.
"""

import argparse
import json
import os
import random
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

MARKER = ".zentory-demo"
SERVED_MODEL = "support-adapter"
TEXT_PREFIX = "query: "

# A small support-desk chat data set: user questions and assistant answers.
VERBS = ["reset", "update", "cancel", "renew", "change", "check"]
ITEMS = ["password", "order", "subscription", "invoice", "address", "account", "delivery"]
# Requests of another kind altogether, for the second batch.
ANIMALS = ["cat", "dog", "fox", "owl", "bear", "frog"]
DEEDS = ["sat on the red mat", "sang all night", "found a blue moon", "ran to the yellow sea",
         "ate green bread", "slept on a warm stone"]


@dataclass
class Settings:
    train_examples: int = 36
    eval_examples: int = 6
    max_steps: int = 40
    eval_steps: int = 10
    batch_size: int = 4
    learning_rate: float = 3e-2
    live_per_batch: int = 24
    collector_interval: float = 1.0
    wait_seconds: float = 60.0


def question(verb, item):
    return f"how do i {verb} my {item}?"


def answer(verb, item):
    return f"you can {verb} your {item} from the settings page."


def story_request(animal, deed):
    return f"tell me a story about a {animal} that {deed}."


def chat_pairs(n, seed):
    """`n` (question, answer) pairs of the support desk, drawn without repeats while they last."""
    combos = [(v, i) for v in VERBS for i in ITEMS]
    random.Random(seed).shuffle(combos)
    picked = [combos[k % len(combos)] for k in range(n)]
    return [(question(v, i), answer(v, i)) for v, i in picked]


def live_batches(n, seed):
    """Two batches of chat texts: support questions like the training data, then stories."""
    rng = random.Random(seed)
    like = [question(rng.choice(VERBS), rng.choice(ITEMS)) for _ in range(n)]
    unlike = [story_request(rng.choice(ANIMALS), rng.choice(DEEDS)) for _ in range(n)]
    return like, unlike


# ---------------------------------------------------------------------------
# Output folder


def fresh_output(out):
    """An empty output folder: a previous demo run's folder is replaced; any
    other non-empty folder is refused."""
    import shutil

    out = Path(out)
    if out.exists():
        if (out / MARKER).is_file():
            shutil.rmtree(out)
        elif not out.is_dir() or any(out.iterdir()):
            raise SystemExit(f"{out} exists and is not the output of an earlier demo run; "
                             "choose another folder with --out")
    out.mkdir(parents=True, exist_ok=True)
    (out / MARKER).write_text("output folder of demo/run_demo.py\n", encoding="utf-8")
    return out


def directory_tree(path, skip=()):
    from rich.tree import Tree

    path = str(path)
    tree = Tree(f"[bold]{path}")
    nodes = {path: tree}
    for root, dirs, files in os.walk(path):
        dirs[:] = sorted(d for d in dirs if d not in skip)
        for name in dirs:
            nodes[os.path.join(root, name)] = nodes[root].add(f"[blue]{name}/")
        for name in sorted(files):
            size = os.path.getsize(os.path.join(root, name))
            nodes[root].add(f"{name} [dim]({size} bytes)")
    return tree


# ---------------------------------------------------------------------------
# 1. Prepare


def prepare(out, settings, console):
    """Tiny base model, chat data set and adapter initialization; returns what later steps use."""
    from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
    from zentory_sdk.fast.train.initialize import initialize_adapter
    from zentory_sdk.utils.model import save_tiny_model

    model_path = save_tiny_model(str(out / "models" / "tiny-llama"))
    pairs = chat_pairs(settings.train_examples + settings.eval_examples, seed=0)
    train_pairs, eval_pairs = pairs[:settings.train_examples], pairs[settings.train_examples:]
    data = out / "data"
    data.mkdir()
    dataset_path, eval_path = data / "train.txt", data / "eval.txt"
    for path, rows in ((dataset_path, train_pairs), (eval_path, eval_pairs)):
        path.write_text("".join(f"user: {q} assistant: {a}\n" for q, a in rows), encoding="utf-8")
    recipe_path = out / "recipe"
    recipe_path.mkdir()

    args = AdapterArgs(layer_selection_percentage=0.25)
    run_dir = out / "run"
    initialize_adapter(args, TrainArgs(), InitArgs(n_test_samples=16), model_path, str(dataset_path),
                       str(recipe_path), run_id="demo-run", run_dir=str(run_dir))
    console.print("selected layers: " + ", ".join(args.target_modules))
    console.print(f"rank {args.rank}, alpha {args.alpha}")
    return SimpleNamespace(model_path=model_path, dataset_path=str(dataset_path),
                           eval_path=str(eval_path), recipe_path=str(recipe_path),
                           run_dir=str(run_dir), adapter_args=args, train_pairs=train_pairs)


# ---------------------------------------------------------------------------
# 2. Train


def train(prepared, out, settings, console):
    """Trains the initialized adapter; every save becomes a revision on the folder platform."""
    from peft import PeftModel
    from transformers import PrinterCallback, Trainer, TrainerCallback, TrainingArguments

    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.dto.adapter import AdapterMeta
    from zentory_sdk.dto.resource import ZentoryMetaState
    from zentory_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from zentory_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from zentory_sdk.fast.train.dataset import load_dataset
    from zentory_sdk.utils.model import load_model

    client = FolderPlatformClient(out / "platform")
    model_ref = client.post("models", {"name": "tiny-llama", "revision": 1})
    recipe_ref = client.post("recipes", {"name": "support-desk", "revision": 1})
    adapter = client.post("adapters", AdapterMeta(name=SERVED_MODEL, state=ZentoryMetaState.CREATED),
                          response_class=AdapterMeta)

    loaded = load_model(prepared.model_path)
    model = PeftModel.from_pretrained(loaded.model, os.path.join(prepared.run_dir, "init"),
                                      is_trainable=True)
    train_rows, _, collate = load_dataset(prepared.dataset_path, loaded.tokenizer, prepared.recipe_path)
    eval_rows, _, _ = load_dataset(prepared.eval_path, loaded.tokenizer, prepared.recipe_path)

    stats = StatisticsCollectionCallback(model, log_gpu_every=10, console=console)
    checkpoint_dir = out / "checkpoint"
    uploads = CheckpointAndUploadCallback(
        client, adapter, recipe_ref["id"], recipe_ref["revision"], model_ref["id"],
        model_ref["revision"], stats, output_dir=str(checkpoint_dir), upload_interval_minutes=5)
    training_args = TrainingArguments(
        output_dir=str(out / "trainer"), use_cpu=True, max_steps=settings.max_steps,
        per_device_train_batch_size=settings.batch_size, per_device_eval_batch_size=settings.batch_size,
        learning_rate=settings.learning_rate, eval_strategy="steps", eval_steps=settings.eval_steps,
        logging_steps=1, save_strategy="no", report_to=[], disable_tqdm=True,
        dataloader_num_workers=0, label_names=["labels"], seed=0)
    class StopDisplayAtTrainEnd(TrainerCallback):
        """Stops the progress display as training ends, while its row still shows
        the training task with every step done: the statistics callback then
        removes that task, which resets the row (0%, "Step: 0/100"), and a
        stopped display no longer draws."""

        def on_train_end(self, args, state, control, **kwargs):
            stats.progress.stop()

    # statistics first: an evaluation's entry is buffered before its save reads the tables
    trainer = Trainer(model=model, args=training_args, train_dataset=train_rows,
                      eval_dataset=eval_rows, data_collator=collate,
                      callbacks=[StopDisplayAtTrainEnd(), stats, uploads])
    trainer.remove_callback(PrinterCallback)
    trainer.train()

    revisions = read_revisions(client, uploads.adapter.id)
    return SimpleNamespace(client=client, adapter=uploads.adapter, checkpoint_dir=str(checkpoint_dir),
                           revisions=revisions, stats=stats)


def read_revisions(client, adapter_id):
    """Every revision of the adapter: its id, record, meta file and the tables it holds."""
    base = f"adapters/{adapter_id}/revisions"
    out = []
    for rid in client.children(base):
        files = client.folder(f"{base}/{rid}") / "files"
        meta_file = files / "meta.json"
        metrics = files / "_zentory" / "metrics"
        out.append(SimpleNamespace(
            id=rid, record=client.read(f"{base}/{rid}"), files=str(files),
            meta=json.loads(meta_file.read_text(encoding="utf-8")) if meta_file.is_file() else None,
            tables=sorted(p.name for p in metrics.glob("*.parquet")) if metrics.is_dir() else []))
    return out


# ---------------------------------------------------------------------------
# 3. Serve


def make_reporting_platform(root, console):
    """The folder platform, keeping every combined update it receives (the platform
    itself keeps only an instance's latest) and saying what each one found."""
    import re

    from zentory_sdk.client import FolderPlatformClient

    instance_path = re.compile(r"deployments/\d+/instance/[^/]+")

    class ReportingPlatform(FolderPlatformClient):
        def __init__(self, root):
            super().__init__(root)
            self.updates = []
            self.log = self.root / "instance-updates.jsonl"
            self.changed = threading.Condition()

        def put(self, path, body, response_class=None):
            answer = super().put(path, body, response_class)
            if instance_path.fullmatch(path):
                data = self.read(path)
                with self.log.open("a", encoding="utf-8") as f:
                    f.write(json.dumps(data) + "\n")
                with self.changed:
                    self.updates.append(data)
                    self.changed.notify_all()
                console.print(describe_update(len(self.updates), data))
            return answer

        def wait_for_update(self, predicate, seconds):
            with self.changed:
                if not self.changed.wait_for(lambda: any(map(predicate, self.updates)), seconds):
                    raise RuntimeError(f"no collector update as expected within {seconds} s")
                return next(u for u in self.updates if predicate(u))

    return ReportingPlatform(root)


def text_shift(update):
    return ((update.get("shift_detection") or {}).get(SERVED_MODEL) or {}).get("text")


def describe_update(number, update):
    counters = update["metrics"]["models"].get(SERVED_MODEL, {}).get("metrics", {}).get("counter", {})
    tokens = counters.get("prompt_tokens_total", {}).get("value", 0)
    shift = text_shift(update)
    if shift is None:
        found = "no shift test yet (fewer than 16 live embeddings)"
    else:
        verdict = "[bold red]SHIFT[/bold red]" if shift["shift_detected"] else "[bold green]no shift[/bold green]"
        found = (f"{verdict}: {shift['n_live']} live vs {shift['n_reference']} reference, "
                 f"p-value {shift['p_value']:.3f}, MMD {shift['mmd']:.4f}")
    return f"[cyan]update {number}[/cyan]: {tokens:.0f} prompt tokens so far; {found}"


def reference_recipe(prepared, out):
    """The tiny sentence encoder and the recipe's distribution files: reference
    embeddings of the training data's questions (user) and answers (assistant)."""
    from sentence_transformers import SentenceTransformer

    from zentory_sdk.dto.model import Role2Int
    from zentory_sdk.utils.encoders import build_text_encoder, write_distribution

    encoder_path = build_text_encoder(out / "models" / "text-encoder")
    encoder = SentenceTransformer(encoder_path, device="cpu")
    questions = [q for q, _ in prepared.train_pairs]
    answers = [a for _, a in prepared.train_pairs]
    texts = [TEXT_PREFIX + t for t in questions + answers]
    rows = encoder.encode(texts, convert_to_numpy=True)
    roles = [Role2Int.USER.value] * len(questions) + [Role2Int.ASSISTANT.value] * len(answers)
    held_out = encoder.encode([TEXT_PREFIX + question(v, "password") for v in VERBS])
    write_distribution(prepared.recipe_path, encoder_path, None, train={"text": (rows, roles)},
                       test={"text": held_out}, text_prefix=TEXT_PREFIX)
    return encoder_path


def serve(prepared, trained, out, settings, console):
    """Serves the adapter: server, interceptor hook, collector, two batches of chat requests."""
    import requests

    import zentory_sdk.fast.deployment.ood.interceptor as interceptor
    from zentory_sdk.dto.deployment import DeploymentArgs
    from zentory_sdk.fast.deployment.collector import start_collector
    from zentory_sdk.utils.inference_server import CHAT_PATH, InferenceServer

    reference_recipe(prepared, out)
    platform = make_reporting_platform(out / "platform", console)
    handler = interceptor.zentory_shift_detection_handler
    server = InferenceServer([SERVED_MODEL]).start()
    collector_threads = []
    try:
        launcher = SimpleNamespace(
            deployment_name="support-desk",
            adapter_paths=json.dumps({SERVED_MODEL: trained.checkpoint_dir}),
            recipe_paths=json.dumps({SERVED_MODEL: prepared.recipe_path}),
            deployment_structure=json.dumps({"served_models": [
                {"name": SERVED_MODEL, "adapter": trained.adapter.id,
                 "revision": trained.adapter.last_revision}]}))
        before = set(threading.enumerate())
        start_collector(launcher, DeploymentArgs(port=server.port), platform,
                        interval_seconds=settings.collector_interval)
        # the collector thread takes the caller's daemon status: it is the new
        # thread that would keep the process alive
        collector_threads = [t for t in threading.enumerate()
                             if t not in before and not t.daemon]

        like, unlike = live_batches(settings.live_per_batch, seed=1)
        results = []
        sent = 0
        for title, batch in (("like the training data", like), ("of another kind", unlike)):
            console.rule(f"[bold]{len(batch)} chat requests {title}", style="dim")
            for text in batch:
                body = {"model": SERVED_MODEL, "messages": [{"role": "user", "content": text}]}
                requests.post(server.url + CHAT_PATH, json=body, timeout=30).raise_for_status()
                # the hook never waits: keep the worker's queue of 16 from overflowing
                wait_until(lambda: handler.live_messages_queue.qsize() < 8, settings.wait_seconds)
            sent += len(batch)
            wait_until(lambda: live_count(handler) >= sent, settings.wait_seconds)
            n = sent
            update = platform.wait_for_update(lambda u: (text_shift(u) or {}).get("n_live") == n,
                                              settings.wait_seconds)
            results.append(text_shift(update))
    finally:
        # The collector thread has no stop: a failing "/metrics" ends it.
        console.print("Stopping the server: its /metrics now answers 503, so the collector's "
                      "next cycle prints \"Error collecting metrics: ... System is unhealthy\" "
                      "and ends; that line is the expected end.", markup=False, highlight=False)
        server.fail_metrics(503, "the demo server is shutting down")
        for thread in collector_threads:
            thread.join(settings.wait_seconds)
        server.stop()
    if any(t.is_alive() for t in collector_threads):
        raise RuntimeError("the collector thread did not end")
    return SimpleNamespace(platform=platform, deployment=platform.read("deployments/1"),
                           batches=results, updates=platform.updates, updates_file=str(platform.log))


def live_count(handler):
    with handler.embedding_lock:
        rings = handler.live_embeddings.get(SERVED_MODEL)
        return len(rings["text"]["live"]) if rings else 0


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {seconds} s")
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# 4. Where everything is


def summary(prepared, trained, served, timings, console):
    from rich.table import Table

    console.print(f"[bold]Run folder[/bold] (adapter initialization): {prepared.run_dir}")
    console.print(directory_tree(prepared.run_dir))

    revisions_dir = trained.client.folder(f"adapters/{trained.adapter.id}/revisions")
    table = Table(title=f"Revisions of adapter {trained.adapter.id}: {revisions_dir}/<revision>/files")
    for col in ("revision", "state", "meta state", "steps", "metrics tables"):
        table.add_column(col)
    for r in trained.revisions:
        meta = r.meta or {}
        table.add_row(str(r.id), str(r.record.get("state")), str(meta.get("state")),
                      f"{meta.get('completed_steps')}/{meta.get('total_steps')}",
                      ", ".join(r.tables) or "-")
    console.print(table)

    console.print(f"[bold]Collector updates[/bold]: {len(served.updates)} in {served.updates_file}; "
                  f"deployment {served.deployment['id']} ({served.deployment['name']})")
    for name, shift in zip(("like the training data", "of another kind"), served.batches):
        console.print(f"  after the requests {name}: shift detected = {shift['shift_detected']} "
                      f"(p-value {shift['p_value']:.3f})")

    last = trained.revisions[-1]
    train_table = os.path.join(last.files, "_zentory", "metrics", "train_metrics.parquet")
    py = sys.executable
    if py.startswith(os.getcwd() + os.sep):
        py = os.path.relpath(py)
    console.print("[bold]Look at the results[/bold]:")
    for command in (f"{py} -c \"import pandas as pd; print(pd.read_parquet('{train_table}'))\"",
                    f"cat {os.path.join(last.files, 'meta.json')}",
                    f"tail -n 1 {served.updates_file}"):
        console.print("  " + command, markup=False, highlight=False, soft_wrap=True)

    total = sum(timings.values())
    console.print("[bold]Time[/bold]: " + ", ".join(f"{k} {v:.1f} s" for k, v in timings.items())
                  + f"; total {total:.1f} s")


# ---------------------------------------------------------------------------


@contextmanager
def quiet_tiny_runs():
    """Process settings for the demo's steps, undone at the end: no hub access,
    one PyTorch thread (tiny models lose more to thread hand-offs than they
    gain), and no library progress bars or info lines between the demo's own."""
    import logging

    import torch
    from transformers.utils import logging as hf_logging

    for var in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"):
        os.environ.setdefault(var, "1")
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    threads = torch.get_num_threads()
    verbosity = hf_logging.get_verbosity()
    bars = hf_logging.is_progress_bar_enabled()
    st_logger = logging.getLogger("sentence_transformers")
    st_level = st_logger.level
    torch.set_num_threads(1)
    hf_logging.set_verbosity_error()
    hf_logging.disable_progress_bar()
    # its encode shows a progress bar whenever its logger is at info level
    st_logger.setLevel(logging.WARNING)
    try:
        yield
    finally:
        torch.set_num_threads(threads)
        hf_logging.set_verbosity(verbosity)
        if bars:
            hf_logging.enable_progress_bar()
        st_logger.setLevel(st_level)


def run_steps(out, settings, console):
    """The four steps in order, each timed."""
    timings = {}

    def step(name, title, fn, *args):
        console.rule(f"[bold cyan]{title}")
        start = time.perf_counter()
        result = fn(*args)
        timings[name] = time.perf_counter() - start
        return result

    prepared = step("prepare", "1. Prepare: adapter initialization", prepare, out, settings, console)
    trained = step("train", "2. Train: Trainer with the statistics and checkpoint callbacks",
                   train, prepared, out, settings, console)
    served = step("serve", "3. Serve: inference server, interceptor and collector",
                  serve, prepared, trained, out, settings, console)
    console.rule("[bold cyan]4. Where everything is")
    summary(prepared, trained, served, timings, console)
    return prepared, trained, served


def main(argv=None):
    from rich.console import Console

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/demo", help="output folder (default: %(default)s)")
    opts = parser.parse_args(argv)
    out = fresh_output(opts.out)
    with quiet_tiny_runs():
        run_steps(out, Settings(), Console())


if __name__ == "__main__":
    main()

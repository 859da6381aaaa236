"""End-to-end demonstration on a tiny model, run by `make demo`."""

import json
import os
import tempfile

from rich.console import Console
from rich.tree import Tree


def main():
    console = Console()
    console.rule("[bold cyan]Parameter encryption")
    from zentory_sdk.fast.args import decrypt_param, encrypt_param
    token = encrypt_param("api-token-123")
    console.print(f"encrypted: {token}\ndecrypted: {decrypt_param(token)}")

    console.rule("[bold cyan]Default DeepSpeed configuration")
    from zentory_sdk.fast.train.deepspeed import deepspeed1
    console.print(json.dumps(deepspeed1["zero_optimization"], indent=2))

    console.rule("[bold cyan]Adaptive log buffer")
    from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer
    buf = AdaptiveLogBuffer(max_size=8)
    for step in range(1, 101):
        buf.add({"step": step, "loss": 1.0 / step})
    console.print(f"kept steps {[e['step'] for e in buf.to_list()]} at factor {buf.skip_factor}")

    console.rule("[bold cyan]Adapter initialization")
    adapter_initialization(console)


def directory_tree(path):
    tree = Tree(f"[bold]{path}")
    nodes = {path: tree}
    for root, dirs, files in os.walk(path):
        dirs.sort()
        for name in dirs:
            nodes[os.path.join(root, name)] = nodes[root].add(f"[blue]{name}/")
        for name in sorted(files):
            size = os.path.getsize(os.path.join(root, name))
            nodes[root].add(f"{name} [dim]({size} bytes)")
    return tree


def adapter_initialization(console):
    """initialize_adapter end to end on a tiny local Llama-style model and a small text corpus."""
    for var in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"):
        os.environ.setdefault(var, "1")
    from transformers.utils import logging as hf_logging

    from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
    from zentory_sdk.fast.train.initialize import initialize_adapter
    from zentory_sdk.utils.model import save_tiny_model

    hf_logging.disable_progress_bar()
    with tempfile.TemporaryDirectory() as work:
        model_path = save_tiny_model(os.path.join(work, "tiny-llama"))
        dataset_path = os.path.join(work, "train.txt")
        with open(dataset_path, "w", encoding="utf-8") as f:
            for i in range(24):
                f.write(f"Example {i}: adapters learn a low-rank update of the chosen layers.\n")
        args = AdapterArgs(layer_selection_percentage=0.25)
        run_dir = os.path.join(work, "run")
        initialize_adapter(args, TrainArgs(), InitArgs(n_test_samples=16), model_path, dataset_path,
                           work, run_id="demo-run", run_dir=run_dir)
        console.print("selected layers:")
        for path in args.target_modules:
            console.print(f"  {path}")
        console.print(f"rank {args.rank}, alpha {args.alpha}")
        with open(os.path.join(run_dir, "output", "_zentory", "scores", "rankscopes.json")) as f:
            report = json.load(f)
        console.print(f"rank report: {report['num_layers']} layers, effective dimension ratio "
                      f"{report['min_dim_ratio']:.3f} to {report['max_dim_ratio']:.3f}")
        console.print(directory_tree(run_dir))


if __name__ == "__main__":
    main()

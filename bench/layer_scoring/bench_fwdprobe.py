"""One ForwardOnlyLayerSelector data pass against a bare no-grad forward loop.

Two tiny models, built locally (no download): the 10 -> 20 -> 5 model of the
self-test program, and a two-block Llama-style decoder from a small
Transformers config with every attention and MLP projection selected. Both
loops run over the same batches; the data pass includes its hooks, the three
metrics per layer and batch, and its progress bar. Prints the best-of-N times
per batch and their ratio.
"""

import io
import time

import torch
from rich.console import Console
from torch import nn

from zentory_sdk.fast.train.layer_scorer import fwdprobe
from zentory_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

REPEATS = 5


class TwoLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer1 = nn.Linear(10, 20)
        self.layer2 = nn.Linear(20, 5)

    def forward(self, x):
        return self.layer2(self.layer1(x))


def tiny_llama():
    from transformers import LlamaConfig, LlamaForCausalLM

    cfg = LlamaConfig(vocab_size=128, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                      num_attention_heads=4, num_key_value_heads=4, max_position_embeddings=64)
    model = LlamaForCausalLM(cfg).eval()
    layers = [name for name, mod in model.named_modules()
              if isinstance(mod, nn.Linear) and "lm_head" not in name]
    return model, layers


def bare(model, batches):
    t0 = time.perf_counter()
    with torch.no_grad():
        for b in batches:
            model(**b)
    return time.perf_counter() - t0


def probe(model, layers, batches):
    sel = ForwardOnlyLayerSelector(model, layers)
    t0 = time.perf_counter()
    sel.process_data(batches, len(batches))
    return time.perf_counter() - t0


def measure(label, model, layers, batches):
    bare(model, batches)  # warm up
    probe(model, layers, batches)
    t_bare = min(bare(model, batches) for _ in range(REPEATS))
    t_probe = min(probe(model, layers, batches) for _ in range(REPEATS))
    n = len(batches)
    print(f"{label}: {len(layers)} layers, {n} batches")
    print(f"  bare no-grad forward: {t_bare / n * 1e6:9.1f} us/batch")
    print(f"  fwdprobe data pass:   {t_probe / n * 1e6:9.1f} us/batch")
    print(f"  ratio pass / bare:    {t_probe / t_bare:9.2f}x")


def main():
    torch.manual_seed(0)
    torch.set_num_threads(1)
    # the pass's progress bar goes to a throwaway console, as in a batch job
    quiet = Console(file=io.StringIO())
    progress = fwdprobe.Progress
    fwdprobe.Progress = lambda *cols, **kw: progress(*cols, console=quiet, **kw)
    try:
        batches = [{"x": torch.randn(4, 10)} for _ in range(500)]
        measure("self-test model 10-20-5", TwoLayer(), ["layer1", "layer2"], batches)
        model, layers = tiny_llama()
        batches = [{"input_ids": torch.randint(0, 128, (4, 32))} for _ in range(100)]
        measure("tiny Llama decoder", model, layers, batches)
    finally:
        fwdprobe.Progress = progress


if __name__ == "__main__":
    main()

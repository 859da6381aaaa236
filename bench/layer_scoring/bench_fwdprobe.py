"""ForwardOnlyLayerSelector data passes against a bare no-grad forward loop.

Models built locally (no download): stacks of square Linear layers (4 x
Linear(2048) and 4 x Linear(512), batches of 32 rows, every layer selected),
the 10 -> 20 -> 5 model of the self-test program, and a two-block Llama-style
decoder from a small Transformers config with every attention and MLP
projection selected. Per model three loops run over the same batches,
alternating REPEATS times, best time of each kept:

- bare: the model called under torch.no_grad(), no hooks;
- pass: one process_data pass (hooks, the three metrics per layer and batch,
  the progress bar), captures read directly where they are plain host tensors;
- torch ops: the same pass with the selector's `torch` replaced by a copy
  whose Tensor class no tensor is exactly, so every capture goes through
  torch's own operations, as before the direct reading existed.

Prints the time per batch of each and the ratios pass / bare and torch ops /
bare. Goals: pass / bare at most 1.15x on 4 x Linear(2048) and at most 1.7x on
4 x Linear(512). One torch thread by default: the noise draw of
torch.randn_like runs on one thread whatever the setting, so with more threads
for the forward pass that draw alone takes a larger share (about 0.6x of a
4-thread bare forward at 4 x Linear(512)).

    python bench/layer_scoring/bench_fwdprobe.py [--threads N]
"""

import argparse
import io
import time
import types

import torch
from rich.console import Console
from torch import nn

from zentory_sdk.fast.train.layer_scorer import fwdprobe
from zentory_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

REPEATS = 7


class TwoLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer1 = nn.Linear(10, 20)
        self.layer2 = nn.Linear(20, 5)

    def forward(self, x):
        return self.layer2(self.layer1(x))


def square_stack(width, rows, n):
    model = nn.Sequential(*(nn.Linear(width, width) for _ in range(4))).eval()
    batches = [{"input": torch.randn(rows, width)} for _ in range(n)]
    return model, [str(i) for i in range(4)], batches


def tiny_llama():
    from transformers import LlamaConfig, LlamaForCausalLM

    cfg = LlamaConfig(vocab_size=128, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                      num_attention_heads=4, num_key_value_heads=4, max_position_embeddings=64)
    model = LlamaForCausalLM(cfg).eval()
    layers = [name for name, mod in model.named_modules()
              if isinstance(mod, nn.Linear) and "lm_head" not in name]
    batches = [{"input_ids": torch.randint(0, 128, (4, 32))} for _ in range(60)]
    return model, layers, batches


class _NoTensorIsExactly(type):
    def __instancecheck__(cls, obj):
        return isinstance(obj, torch.Tensor)


class _TensorAlike(metaclass=_NoTensorIsExactly):
    pass


def torch_ops_only():
    """A stand-in for the torch module, equal to it but for a Tensor class that every
    tensor is an instance of and none is exactly."""
    stand_in = types.ModuleType("torch")
    stand_in.__dict__.update(vars(torch))
    stand_in.Tensor = _TensorAlike
    return stand_in


def bare(model, layers, batches):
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


def probe_torch_ops(model, layers, batches):
    real = fwdprobe.torch
    fwdprobe.torch = torch_ops_only()
    try:
        return probe(model, layers, batches)
    finally:
        fwdprobe.torch = real


def measure(label, model, layers, batches):
    loops = {"bare": bare, "pass": probe, "torch ops": probe_torch_ops}
    best = {}
    for name, loop in loops.items():  # warm up
        loop(model, layers, batches[:2])
    for _ in range(REPEATS):  # alternate, so that load changes hit every loop alike
        for name, loop in loops.items():
            best[name] = min(best.get(name, float("inf")), loop(model, layers, batches))
    n = len(batches)
    per = {k: v / n * 1e6 for k, v in best.items()}
    print(f"{label:<34} bare {per['bare']:9.1f} us   pass {per['pass']:9.1f} us "
          f"({best['pass'] / best['bare']:.2f}x)   torch ops {per['torch ops']:9.1f} us "
          f"({best['torch ops'] / best['bare']:.2f}x)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1,
                        help="torch intra-op threads (default: %(default)s)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    print(f"torch threads: {args.threads}; time per batch, ratio to bare in parentheses")
    # the pass's progress bar goes to a throwaway console, as in a batch job
    quiet = Console(file=io.StringIO())
    progress = fwdprobe.Progress
    fwdprobe.Progress = lambda *cols, **kw: progress(*cols, console=quiet, **kw)
    try:
        measure("4 x Linear(2048), 32 rows", *square_stack(2048, 32, 20))
        measure("4 x Linear(512), 32 rows", *square_stack(512, 32, 100))
        measure("self-test model 10-20-5", TwoLayer(), ["layer1", "layer2"],
                [{"x": torch.randn(4, 10)} for _ in range(300)])
        measure("tiny Llama decoder", *tiny_llama())
    finally:
        fwdprobe.Progress = progress


if __name__ == "__main__":
    main()

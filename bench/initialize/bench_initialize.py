"""initialize_adapter on a tiny local model, time per phase.

The tiny Llama-style model of the stand-in loader (2 blocks, 14 candidate
layers) and 32 one-example batches per pass. Each outside callee is wrapped by
a timer through the module attribute it is looked up by, so the phases are the
loads, the two analysis passes, the memory releases and the rest (listing,
selection, configurations and the run directory). Two peers measured in the
same run:
- the run against the sum of its callees: what the orchestration itself adds;
- the candidate listing against the same walk written in Python, on the empty
  model of a 32-block decoder.
"""

import io
import os
import statistics
import tempfile
import time
from collections import defaultdict

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")

import rich.console  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402
from transformers.utils import logging as hf_logging  # noqa: E402

from zentory_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs  # noqa: E402
from zentory_sdk.fast.train import initialize  # noqa: E402
from zentory_sdk.fast.train.layer_scorer import gradient  # noqa: E402
from zentory_sdk.fast.train.rank import rankscope  # noqa: E402
from zentory_sdk.utils.model import save_tiny_model  # noqa: E402

RUNS = 3
PHASES = ["load_empty_model", "get_linear_module_paths", "load_model (analysis)", "load_dataset",
          "scoring pass", "estimation pass", "cleanup_gpu_memory", "load_model (final)"]


def quiet(cls):
    return lambda *cols, **kw: cls(*cols, console=rich.console.Console(file=io.StringIO()), **kw)


class Timers:
    def __init__(self):
        self.spent = defaultdict(float)

    def wrap(self, fn, phase):
        def timed(*a, **kw):
            t0 = time.perf_counter()
            try:
                return fn(*a, **kw)
            finally:
                self.spent[phase(a, kw) if callable(phase) else phase] += time.perf_counter() - t0
        return timed

    def analyser(self, cls, phase, result_method):
        def make(**kw):
            obj = cls(**kw)
            obj.process_data = self.wrap(obj.process_data, phase)
            setattr(obj, result_method, self.wrap(getattr(obj, result_method), phase))
            return obj
        return make


def one_run(model_path, dataset_path, work):
    t = Timers()
    saved = {name: getattr(initialize, name) for name in
             ("load_empty_model", "get_linear_module_paths", "load_model", "load_dataset",
              "cleanup_gpu_memory", "LayerOutputSensitivity", "EmpiricalRankEstimator4Bit", "Console")}
    initialize.load_empty_model = t.wrap(saved["load_empty_model"], "load_empty_model")
    initialize.get_linear_module_paths = t.wrap(saved["get_linear_module_paths"], "get_linear_module_paths")
    initialize.load_model = t.wrap(saved["load_model"], lambda a, kw: "load_model (final)" if len(a) > 1
                                   else "load_model (analysis)")
    initialize.load_dataset = t.wrap(saved["load_dataset"], "load_dataset")
    initialize.cleanup_gpu_memory = t.wrap(saved["cleanup_gpu_memory"], "cleanup_gpu_memory")
    initialize.LayerOutputSensitivity = t.analyser(saved["LayerOutputSensitivity"], "scoring pass",
                                                   "compute_scores")
    initialize.EmpiricalRankEstimator4Bit = t.analyser(saved["EmpiricalRankEstimator4Bit"],
                                                       "estimation pass", "estimate_rank")
    initialize.Console = lambda: rich.console.Console(file=io.StringIO())
    try:
        t0 = time.perf_counter()
        initialize.initialize_adapter(AdapterArgs(), TrainArgs(), InitArgs(n_test_samples=32),
                                      model_path, dataset_path, work, None, os.path.join(work, "run"))
        total = time.perf_counter() - t0
    finally:
        for name, value in saved.items():
            setattr(initialize, name, value)
    # the listing recurses through the wrapped attribute: count only the outer call
    return total, dict(t.spent)


def python_walk(model, base_path="", exclude_patterns=None):
    result = []
    patterns = set(exclude_patterns) if exclude_patterns else set()
    for name, child in model.named_children():
        path = f"{base_path}.{name}" if base_path else name
        if any(p in path for p in patterns):
            continue
        if isinstance(child, (nn.Linear, nn.Conv1d)):
            result.append(path)
        else:
            result.extend(python_walk(child, path, patterns))
    return result


def listing_peer():
    from transformers import LlamaConfig, LlamaForCausalLM

    cfg = LlamaConfig(vocab_size=256, hidden_size=64, intermediate_size=128, num_hidden_layers=32,
                      num_attention_heads=4, num_key_value_heads=4)
    with torch.device("meta"):
        model = LlamaForCausalLM(cfg)
    patterns = ["embed_tokens", "lm_head"]
    assert initialize.get_linear_module_paths(model, exclude_patterns=patterns) == python_walk(model, "", patterns)
    n = 50

    def best(fn):
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(n):
                fn(model, exclude_patterns=patterns)
            times.append((time.perf_counter() - t0) / n)
        return min(times)

    return best(initialize.get_linear_module_paths), best(python_walk), len(python_walk(model, "", patterns))


def main():
    torch.manual_seed(0)
    torch.set_num_threads(1)   # a tiny model gains nothing from a thread pool
    hf_logging.disable_progress_bar()
    gradient.Progress = quiet(gradient.Progress)
    rankscope.Progress = quiet(rankscope.Progress)
    with tempfile.TemporaryDirectory() as work:
        model_path = save_tiny_model(os.path.join(work, "model"))
        dataset_path = os.path.join(work, "train.txt")
        with open(dataset_path, "w", encoding="utf-8") as f:
            f.writelines(f"example {i}: a short line of training text for the analysis\n" for i in range(48))
        one_run(model_path, dataset_path, work)  # warm up imports and caches
        runs = [one_run(model_path, dataset_path, work) for _ in range(RUNS)]

    print(f"initialize_adapter, tiny model (2 blocks, 14 candidates), 32 batches per pass; "
          f"median of {RUNS} runs")
    for phase in PHASES:
        spent = statistics.median(s.get(phase, 0.0) for _, s in runs)
        print(f"  {phase:<26} {spent * 1e3:9.1f} ms")
    rest = statistics.median(total - sum(s.get(p, 0.0) for p in PHASES) for total, s in runs)
    total = statistics.median(total for total, _ in runs)
    print(f"  {'rest (selection, writing)':<26} {rest * 1e3:9.1f} ms")
    print(f"  {'total':<26} {total * 1e3:9.1f} ms")
    print(f"  run / sum of callees:      {total / (total - rest):9.3f}x")

    native, python, count = listing_peer()
    print(f"candidate listing, 32-block empty decoder ({count} layers)")
    print(f"  get_linear_module_paths:  {native * 1e6:9.1f} us")
    print(f"  Python walk:              {python * 1e6:9.1f} us")
    print(f"  ratio Python / native:    {python / native:9.2f}x")


if __name__ == "__main__":
    main()

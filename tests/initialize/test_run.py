"""The adapter initialization run: order of the road, selection, rank, documents, clean-up."""

import inspect
import json
import math
import os
import weakref
from types import SimpleNamespace

import pytest
import torch

pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")

CANDIDATES = ["model.layers.0.layer1", "model.layers.0.layer2",
              "model.layers.1.layer1", "model.layers.1.layer2"]
LINES = ["[bold cyan]Detecting possible LoRA modules...[/bold cyan]",
         "[bold green]Analyzing layer sensitivity based on training data...[/bold green]"]


def run(initialize, records, tmp_path, adapter=None, train=None, init=None, run_id="run-1"):
    args, train_args, init_args = records(adapter, train, init)
    result = initialize.initialize_adapter(args, train_args, init_args, "base-model", "data.txt",
                                           "recipe", run_id=run_id, run_dir=str(tmp_path / "run"))
    return args, result


def read(tmp_path, *parts):
    return (tmp_path / "run" / "output" / "_zentory").joinpath(*parts).read_text(encoding="utf-8")


# ---------------------------------------------------------------- end to end

def test_end_to_end_on_a_tiny_model(initialize, records, tiny_model_dir, dataset_file, tmp_path,
                                    console, quiet_passes, monkeypatch):
    run_dir = tmp_path / "run"
    stale = run_dir / "output" / "_zentory" / "config" / "adapter.json"
    stale.parent.mkdir(parents=True)
    stale.write_text("x" * 10000)          # an earlier, longer document is replaced
    real_load = initialize.load_model
    loads = []

    def load_model(*a, **kw):
        # the analysis model is gone before the final model is loaded
        if loads:
            assert loads[0]() is None
        result = real_load(*a, **kw)
        loads.append(weakref.ref(result.model))
        return result

    monkeypatch.setattr(initialize, "load_model", load_model)
    args, train_args, init_args = records({"layer_selection_percentage": 0.3}, {}, {"n_test_samples": 6})
    run_id, run_dir_text = "run-7", str(run_dir)
    result = initialize.initialize_adapter(args, train_args, init_args, tiny_model_dir, dataset_file,
                                           str(tmp_path), run_id, run_dir_text)
    assert result == (run_id, run_dir_text)
    assert result[0] is run_id and result[1] is run_dir_text

    relevance = json.loads(read(tmp_path, "scores", "layer_relevance.json"))["layers"]
    report = json.loads(read(tmp_path, "scores", "rankscopes.json"))
    assert len(relevance) == 14            # every projection of both blocks lies on the loss's path
    ranked = sorted(relevance, key=lambda p: relevance[p]["sensitivity"], reverse=True)
    kept = ranked[:int(14 * 0.3)]
    assert args.target_modules == kept
    assert {p: r["is_selected"] for p, r in relevance.items()} == {p: p in kept for p in relevance}
    assert all(list(r) == ["sensitivity", "is_selected"] for r in relevance.values())
    # half-precision accumulation would round the smallest of these to 0
    assert all(0 < r["sensitivity"] < math.inf for r in relevance.values())
    assert list(report) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio",
                            "num_layers", "layers"]
    assert list(report["layers"]) and set(report["layers"]) <= set(kept)
    rank = report["recommended_rank"]
    assert (args.rank, args.alpha) == (rank, 2 * rank)

    assert read(tmp_path, "config", "adapter.json") == args.model_dump_json(indent=4)
    assert read(tmp_path, "config", "train.json") == train_args.model_dump_json(indent=4)
    adapter = json.loads(read(tmp_path, "config", "adapter.json"))
    assert (adapter["rank"], adapter["alpha"], adapter["target_modules"]) == (rank, 2 * rank, kept)

    lora = json.loads((run_dir / "init" / "adapter_config.json").read_text())
    assert (lora["r"], lora["lora_alpha"], sorted(lora["target_modules"])) == (rank, 2 * rank, sorted(kept))
    assert (run_dir / "init" / "adapter_model.safetensors").is_file()
    assert sorted(os.listdir(run_dir / "output" / "_zentory")) == ["config", "scores"]

    assert [objs[0] for objs in console] == LINES + [
        f"[bold cyan]Selected {len(kept)} layers for LoRA adaptation with rank {rank}.[/bold cyan]",
        "[bold cyan]Creating a fresh run environment...[/bold cyan]"]


def test_signature(initialize):
    sig = inspect.signature(initialize.initialize_adapter)
    assert str(sig) == ("(args: 'AdapterArgs', train_args: 'TrainArgs', init_args: 'InitArgs', "
                        "model_path: 'str', dataset_path: 'str', recipe_path: 'str', "
                        "run_id: 'str' = None, run_dir: 'str' = None)")
    assert initialize.initialize_adapter.__doc__.endswith(
        "High-level API to set up an adapter for your model with minimal fuss.")


# ---------------------------------------------------------------- the road, with stand-in callees

def test_road_order_and_arguments(initialize, road, records, tmp_path):
    r = road()
    args, result = run(initialize, records, tmp_path, adapter={"layer_selection_percentage": 1.0},
                       init={"n_test_samples": 5})
    assert result == ("run-1", str(tmp_path / "run"))
    assert r.names() == [
        "load_empty_model", "cleanup", "bnb", "load_model", "load_dataset",
        "scorer", "scorer", "scorer", "scorer", "cleanup",
        "estimator", "estimator", "estimator", "estimator", "cleanup",
        "cleanup", "bnb", "load_model", "save_pretrained", "cleanup"]
    assert r.init_kwargs["scorer"] == {"model": r.init_kwargs["estimator"]["model"],
                                       "selected_layers": CANDIDATES,
                                       "accum_dtype": torch.float16}
    assert r.init_kwargs["estimator"]["selected_layers"] == ["model.layers.1.layer2", "model.layers.0.layer1"]
    assert r.calls("scorer")[1:3] == [("process_data", 40, 5), ("compute_scores",)]
    assert r.calls("scorer")[3] == ("remove_hooks",)
    assert r.calls("load_dataset") == [(("data.txt", "plain tokenizer", "recipe"), {"processor": None})]
    analysis_load, final_load = r.calls("load_model")
    assert analysis_load == (("base-model",), {"peft_config": None, "bnb_config": None, "dtype": torch.float32})
    path, lora, bnb, dtype = final_load[0]
    assert (path, dtype, final_load[1]) == ("base-model", torch.float32, {})
    assert (lora.r, lora.lora_alpha, lora.lora_dropout, lora.init_lora_weights) == (16, 32, 0.05, True)
    assert sorted(lora.target_modules) == ["model.layers.0.layer1", "model.layers.1.layer2"]
    assert bnb.load_in_4bit and bnb.bnb_4bit_compute_dtype == torch.float32
    assert r.calls("save_pretrained") == [(os.path.join(str(tmp_path / "run"), "init"),)]


@pytest.mark.parametrize("dtype_text, quantization_bits, dtype, quantized_analysis", [
    ("fp16", None, torch.float16, False),
    ("bf16", 4, torch.bfloat16, True),
    ("FP16", 0, torch.float32, True),
    ("float32", 8, torch.float32, True),
    (None, None, torch.float32, False),
])
def test_run_dtype_and_quantization(initialize, road, records, tmp_path, dtype_text,
                                    quantization_bits, dtype, quantized_analysis):
    r = road()
    run(initialize, records, tmp_path, train={"dtype": dtype_text, "quantization_bits": quantization_bits})
    assert [kw for (kw,) in r.calls("bnb")] == [{"load_in_4bit": True, "bnb_4bit_compute_dtype": dtype}] * 2
    analysis_load, final_load = r.calls("load_model")
    assert analysis_load[1]["dtype"] is dtype and final_load[0][3] is dtype
    assert (analysis_load[1]["bnb_config"] is not None) == quantized_analysis
    assert final_load[0][2].bnb_4bit_compute_dtype == dtype


@pytest.mark.parametrize("examples, n_test_samples, count", [
    (40, 100, 40), (40, 5, 5), (40, 0, 1), (40, -3, 1), (0, 8, 1)])
def test_batch_count_bounds_both_passes(initialize, road, records, tmp_path, examples,
                                        n_test_samples, count):
    r = road(examples=examples)
    run(initialize, records, tmp_path, init={"n_test_samples": n_test_samples})
    assert r.calls("scorer")[1] == ("process_data", examples, count)
    assert r.calls("estimator")[1] == ("process_data", examples, count)


def test_processor_supplies_the_tokenizer(initialize, road, records, tmp_path):
    class Processor:
        tokenizer = "processor tokenizer"

    r = road(processor=Processor())
    run(initialize, records, tmp_path)
    (args, kw), = r.calls("load_dataset")
    assert args[1] == "processor tokenizer" and kw == {"processor": r.processor}


@pytest.mark.parametrize("share, sensitivities, kept", [
    (0.5, [1, 7, 3, 5, 2, 6, 4], ["l1", "l5", "l3"]),
    (0.3, list(range(10)), ["l9", "l8", "l7"]),       # 10 * 0.3 = 3.0000000000000004
    (0, [1, 2], ["l1"]),
    (-2, [1, 2], ["l1"]),
    (1.5, [2, 1], ["l0", "l1"]),
    (1, [1.0, 3.0, 3.0, 2.0], ["l1", "l2", "l3", "l0"]),   # ties keep their scoring order
    (0.25, [1.0, 3.0, 3.0, 2.0], ["l1"]),
    (0.5, [1.0, math.inf, 2.0, 3.0], ["l1", "l3"]),
])
def test_selection(initialize, road, records, tmp_path, share, sensitivities, kept):
    road(scores={f"l{i}": {"sensitivity": s} for i, s in enumerate(sensitivities)})
    args, _ = run(initialize, records, tmp_path, adapter={"layer_selection_percentage": share})
    assert args.target_modules == kept
    layers = json.loads(read(tmp_path, "scores", "layer_relevance.json"))["layers"]
    assert list(layers) == [f"l{i}" for i in range(len(sensitivities))]
    assert [p for p, r in layers.items() if r["is_selected"]] == sorted(kept, key=list(layers).index)


def test_documents_are_json_with_indent_4(initialize, road, records, tmp_path):
    scores = {"b": {"sensitivity": math.inf, "is_selected": "old", "extra": 1}, "a": {"sensitivity": 0.5}}
    report = {"recommended_rank": 16, "layers": {"b": {"recommended_rank": 16}}, "note": "né"}
    road(scores=scores, report=report)
    run(initialize, records, tmp_path, adapter={"layer_selection_percentage": 0.5})
    relevance = read(tmp_path, "scores", "layer_relevance.json")
    expected = {"layers": {"b": {"sensitivity": math.inf, "is_selected": True, "extra": 1},
                           "a": {"sensitivity": 0.5, "is_selected": False}}}
    assert relevance == json.dumps(expected, indent=4)
    assert '"sensitivity": Infinity' in relevance
    assert read(tmp_path, "scores", "rankscopes.json") == json.dumps(report, indent=4)
    assert scores["b"]["is_selected"] == "old"        # the score set itself is not changed


def test_fixed_rank_is_kept_and_the_summary_shows_the_estimate(initialize, road, records, tmp_path, console):
    r = road()
    args, _ = run(initialize, records, tmp_path, adapter={"rank": 8, "alpha": 12})
    assert (args.rank, args.alpha) == (8, 12)
    lora = r.calls("load_model")[1][0][1]
    assert (lora.r, lora.lora_alpha) == (8, 12)
    assert console[2] == ("[bold cyan]Selected 1 layers for LoRA adaptation with rank 16.[/bold cyan]",)
    assert json.loads(read(tmp_path, "config", "adapter.json"))["rank"] == 8


def test_text_documents_are_utf8(initialize, road, records, tmp_path):
    road()
    _, result = run(initialize, records, tmp_path, run_id=None, train={"dtype": "fp16 ε"})
    assert result == (None, str(tmp_path / "run"))
    raw = (tmp_path / "run" / "output" / "_zentory" / "config" / "train.json").read_bytes()
    assert raw.decode("utf-8") == '{\n    "dtype": "fp16 ε",\n    "quantization_bits": null\n}'


def test_names_replaced_by_a_callee_take_effect_at_their_next_use(initialize, road, records,
                                                                   tmp_path, monkeypatch):
    from zentory_sdk.dto.adapter import AdapterArgs

    r = road()
    real_load, joins = r.load_model, []
    proxy_os = SimpleNamespace(makedirs=os.makedirs, path=SimpleNamespace(
        join=lambda *parts: joins.append(parts[-1]) or os.path.join(*parts)))

    def load_model(*a, **kw):
        monkeypatch.setattr(initialize, "torch", SimpleNamespace(float16="replaced float16",
                                                                 cuda=torch.cuda))
        return real_load(*a, **kw)

    class Args(AdapterArgs):
        def model_dump_json(self, **kw):
            monkeypatch.setattr(initialize, "os", proxy_os)
            return super().model_dump_json(**kw)

    monkeypatch.setattr(initialize, "load_model", load_model)
    _, train_args, init_args = records()
    initialize.initialize_adapter(Args(), train_args, init_args, "m", "d", "r", None,
                                  str(tmp_path / "run"))
    assert r.init_kwargs["scorer"]["accum_dtype"] == "replaced float16"
    assert joins == ["adapter.json", "train.json", "_zentory", "scores", "layer_relevance.json",
                     "rankscopes.json"]


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("fail, tail", [
    ("scorer.process_data", ["scorer", "scorer", "scorer", "cleanup", "cleanup"]),
    ("scorer.compute_scores", ["scorer", "scorer", "scorer", "scorer", "cleanup", "cleanup"]),
    ("estimator.estimate_rank", ["estimator", "estimator", "estimator", "estimator", "cleanup", "cleanup"]),
    ("scorer.remove_hooks", ["scorer", "scorer", "scorer", "scorer", "cleanup"]),
])
def test_failing_pass_removes_hooks_releases_memory_and_raises(initialize, road, records, tmp_path,
                                                               fail, tail):
    r = road(fail=fail)
    args, train_args, init_args = records()
    with pytest.raises(RuntimeError, match="pass failed"):
        initialize.initialize_adapter(args, train_args, init_args, "m", "d", "r", None, str(tmp_path / "run"))
    role = fail.split(".")[0]
    names = r.names()
    assert names[names.index(role):] == tail
    assert r.calls(role)[-1] == ("remove_hooks",)
    if role == "scorer":
        assert args.target_modules == CANDIDATES and "estimator" not in names
    assert len(r.calls("load_model")) == 1 and not (tmp_path / "run").exists()


def test_failing_scorer_pass_on_a_real_model(initialize, records, tiny_model_dir, dataset_file,
                                             tmp_path, console, quiet_passes, monkeypatch, caplog):
    real_load, real_data = initialize.load_model, initialize.load_dataset
    models = []

    def load_model(*a, **kw):
        result = real_load(*a, **kw)
        models.append(result.model)
        return result

    def load_dataset(*a, **kw):
        train, extra, collate = real_data(*a, **kw)
        def broken(items):      # token ids that the embedding refuses
            batch = collate(items)
            return dict(batch, input_ids=batch["input_ids"].float())

        return train, extra, broken

    monkeypatch.setattr(initialize, "load_model", load_model)
    monkeypatch.setattr(initialize, "load_dataset", load_dataset)
    args, train_args, init_args = records()
    with pytest.raises(RuntimeError, match="Long"):
        initialize.initialize_adapter(args, train_args, init_args, tiny_model_dir, dataset_file,
                                      str(tmp_path), None, str(tmp_path / "run"))
    assert len(models) == 1
    assert not any(m._backward_hooks or m._forward_hooks for m in models[0].modules())
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["Error during processing"]
    assert len(args.target_modules) == 14 and not (tmp_path / "run").exists()


def test_failing_remove_hooks_replaces_the_pass_error(initialize, road, records, tmp_path, monkeypatch):
    r = road(fail="scorer.process_data")
    real = r.maybe_fail

    def maybe_fail(where):
        if where == "scorer.remove_hooks":
            raise KeyError("hooks")
        real(where)

    monkeypatch.setattr(r, "maybe_fail", maybe_fail)
    with pytest.raises(KeyError) as info:
        run(initialize, records, tmp_path)
    assert str(info.value.__context__) == "pass failed"
    assert r.names()[-2:] == ["scorer", "cleanup"]     # only the final release


def test_failure_while_loading_releases_once(initialize, road, records, tmp_path, monkeypatch):
    r = road()
    monkeypatch.setattr(initialize, "load_dataset", lambda *a, **kw: (1, 2))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        run(initialize, records, tmp_path)
    assert r.names() == ["load_empty_model", "cleanup", "bnb", "load_model", "cleanup"]


def test_run_dir_none_is_refused_before_any_load(initialize, road, records, console):
    r = road()
    args, train_args, init_args = records()
    with pytest.raises(ValueError, match="run_dir"):
        initialize.initialize_adapter(args, train_args, init_args, "m", "d", "r", "id")
    assert r.log == [] and console == [] and args.target_modules is None


@pytest.mark.parametrize("position, value, name", [
    (3, None, "model_path"), (4, 1, "dataset_path"), (5, b"r", "recipe_path"), (6, 3, "run_id"),
    (7, ["dir"], "run_dir")])
def test_path_kinds(initialize, road, records, position, value, name):
    r = road()
    call = [*records(), "m", "d", "r", None, "dir"]
    call[position] = value
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected str, got "
                                        f"{type(value).__name__}\\)"):
        initialize.initialize_adapter(*call)
    assert r.log == []


@pytest.mark.parametrize("scores, report, message", [
    ({}, None, "rated no candidate layer"),
    (None, {}, "rank estimation rated none"),
])
def test_analysis_without_result_raises_value_error(initialize, road, records, tmp_path, scores,
                                                    report, message):
    r = road(scores=scores, report=report)
    with pytest.raises(ValueError, match=message):
        run(initialize, records, tmp_path)
    assert len(r.calls("load_model")) == 1 and not (tmp_path / "run").exists()
    assert r.names()[-1] == "cleanup"


def test_unserialisable_report_leaves_no_partial_document(initialize, road, records, tmp_path):
    road(report={"recommended_rank": 16, "bad": object()})
    with pytest.raises(TypeError, match="not JSON serializable"):
        run(initialize, records, tmp_path)
    scores = tmp_path / "run" / "output" / "_zentory" / "scores"
    assert os.listdir(scores) == ["layer_relevance.json"]
    assert not os.listdir(tmp_path / "run" / "init")

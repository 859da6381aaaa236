"""Reference loading: recipe folders, encoders, failures per step."""

import json
import os
from pathlib import Path

import numpy as np
import pytest
from sentence_transformers import SentenceTransformer

DIST = ("data", "distribution")


def test_loads_references_and_encoders(handler, console, recipe_dir, text_encoder_path,
                                       image_encoder_path, make_recipe):
    second = make_recipe(text_encoder_path, image_encoder_path, text_prefix="passage: ",
                         modalities=("text",))
    handler.init_models({"a": recipe_dir, "b": second})

    assert list(handler.embedding_models) == [text_encoder_path, image_encoder_path]
    assert all(isinstance(e, SentenceTransformer) for e in handler.embedding_models.values())
    assert handler.vllm_to_embedding_model_map == {
        "a": {"text": text_encoder_path, "image": image_encoder_path},
        "b": {"text": text_encoder_path, "image": image_encoder_path},
    }
    assert handler.text_prefixes == {"a": "query: ", "b": "passage: "}
    assert list(handler.train_test_embeddings) == ["a", "b"]
    assert list(handler.train_test_embeddings["b"]) == ["text"]

    record = handler.train_test_embeddings["a"]["image"]
    assert list(record) == ["train", "train_roles", "test"]
    train = np.load(os.path.join(recipe_dir, *DIST, "train", "embeddings.npz"))
    test = np.load(os.path.join(recipe_dir, *DIST, "test", "embeddings.npz"))
    np.testing.assert_array_equal(record["train"], train["image_embeddings"])
    np.testing.assert_array_equal(record["train_roles"], train["image_roles"])
    np.testing.assert_array_equal(record["test"], test["image_embeddings"])

    # the onnx back end cannot load here: one line per encoder says so
    fallback = [line for line in console() if "onnx back end" in line]
    assert len(fallback) == 2 and text_encoder_path in fallback[0]
    assert not any("Error" in line for line in console())


def _drop(name, key):
    def edit(recipe):
        path = Path(recipe, *DIST, name, "embeddings.npz")
        arrays = dict(np.load(path))
        del arrays[key]
        np.savez(path, **arrays)

    return edit


def _top_level_names(recipe):
    path = Path(recipe, *DIST, "test_config.json")
    config = json.loads(path.read_text())
    config = {**config["embeddings"], "embeddings": {"text_prefix": "x"}}
    path.write_text(json.dumps(config))


def _no_test_archive(recipe):
    Path(recipe, *DIST, "test", "embeddings.npz").unlink()


def _no_distribution(recipe):
    for name in ("train/embeddings.npz", "test/embeddings.npz", "test_config.json"):
        Path(recipe, *DIST, name).unlink()


# edit, the error line, served model in the name map, references, encoders kept
CASES = {
    "no distribution folder": (_no_distribution, "Error loading config for m:", False, None, set()),
    "names at top level": (_top_level_names, "Error loading config for m:", False, None, set()),
    "no test archive": (_no_test_archive, "Error loading embeddings for m:", True, None, set()),
    "text without roles": (_drop("train", "text_roles"),
                           "Error processing text embeddings for m:", True, ["image"], {"image"}),
    "image without roles": (_drop("train", "image_roles"),
                            "Error processing image embeddings for m:", True, ["text"],
                            {"text", "image"}),
    "test without text": (_drop("test", "text_embeddings"),
                          "Error processing text embeddings for m:", True, ["image"],
                          {"text", "image"}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_step_failures(case, handler, console, capsys, make_recipe, text_encoder_path,
                       image_encoder_path):
    edit, line, named, refs, encoders = CASES[case]
    recipe = make_recipe(text_encoder_path, image_encoder_path)
    edit(recipe)
    good = make_recipe(text_encoder_path, image_encoder_path, modalities=("text",))
    handler.init_models({"m": recipe, "ok": good})

    errors = [entry for entry in console() if "Error" in entry]
    assert len(errors) == 1 and errors[0].startswith(line)
    # the error itself follows on standard error
    assert ": " + errors[0][len(line):].strip() in capsys.readouterr().err
    assert ("m" in handler.vllm_to_embedding_model_map) == named
    assert ("m" in handler.text_prefixes) == named
    if refs is None:
        assert "m" not in handler.train_test_embeddings
    else:
        assert list(handler.train_test_embeddings["m"]) == refs
    # the other served model is loaded whatever happened to the first
    assert list(handler.train_test_embeddings["ok"]) == ["text"]
    paths = {"text": text_encoder_path, "image": image_encoder_path}
    assert set(handler.embedding_models) == {paths[m] for m in encoders | {"text"}}


@pytest.mark.parametrize("recipe_paths", [{"m": 5}, 42, ["m"]], ids=["number path", "int", "list"])
def test_whole_call_failure_keeps_the_handler(recipe_paths, handler, console, capsys):
    handler.add_embedding("x", "text", [1.0])
    before = {name: getattr(handler, name) for name in (
        "embedding_models", "train_test_embeddings", "vllm_to_embedding_model_map",
        "embedding_indices", "live_embeddings")}
    assert handler.init_models(recipe_paths) is None
    line = console()[-1]
    assert line.startswith("Error initializing models: ")
    assert line[len("Error initializing models: "):] in capsys.readouterr().err
    for name, value in before.items():
        assert getattr(handler, name) is value
    assert not hasattr(handler, "text_prefixes")


def test_reload_replaces_maps_and_keeps_rings_in_order(handler, markup, recipe_dir):
    handler.init_models({"m": recipe_dir})
    first = handler.embedding_models
    for i in range(1250):
        handler.add_embedding("m", "text", [float(i)])
    assert handler.embedding_indices["m"]["text"] == 250

    handler.init_models({"other": recipe_dir})
    assert handler.embedding_models is not first
    assert set(handler.embedding_models) == set(first)
    assert not any(a is b for a, b in zip(first.values(), handler.embedding_models.values()))
    assert list(handler.vllm_to_embedding_model_map) == ["other"]
    assert list(handler.train_test_embeddings) == ["other"]
    assert list(handler.text_prefixes) == ["other"]
    ring = handler.live_embeddings["m"]["text"]["live"]
    assert len(ring) == 1000

    # the next insert still replaces the oldest entry (index 250, value 250)
    assert ring[250] == [250.0]
    handler.add_embedding("m", "text", [1250.0])
    assert ring[250] == [1250.0] and ring[0] == [1000.0]
    assert "at index 250 for model m" in markup()[-2]

    handler.init_models({})
    assert handler.embedding_models == handler.train_test_embeddings == {}
    assert handler.vllm_to_embedding_model_map == handler.text_prefixes == {}
    assert len(handler.live_embeddings["m"]["text"]["live"]) == 1000


def test_shared_names_build_one_encoder(handler, console, monkeypatch, interceptor, make_recipe,
                                        text_encoder_path):
    built = []
    real = interceptor.SentenceTransformer

    def counting(name, **kw):
        built.append((name, kw.get("backend")))
        return real(name, **kw)

    monkeypatch.setattr(interceptor, "SentenceTransformer", counting)
    same = make_recipe(text_encoder_path, text_encoder_path)
    handler.init_models({"a": same, "b": same})
    # one onnx attempt, then the default back end, for the one name
    assert built == [(text_encoder_path, "onnx"), (text_encoder_path, None)]
    assert list(handler.embedding_models) == [text_encoder_path]

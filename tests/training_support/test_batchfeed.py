"""The recipe preprocessor loader on real recipe directories and a local dataset."""

import json
import os

import pytest

from zentory_sdk.fast.train import batchfeed

CODE = '''
import json

LIMIT = 3

def _clean(text):
    return text.strip().lower()

def preprocess(example):
    return {"text": _clean(example["text"]), "meta": json.dumps(example)}

def preprocess(example):
    raise AssertionError("only the first definition counts")
'''


def make_recipe(root, code=CODE, meta=None):
    pre = root / "preprocessor"
    pre.mkdir(parents=True, exist_ok=True)
    (pre / "code.py").write_text(code)
    (pre / "meta.json").write_text(json.dumps({"fn_name": "preprocess", "version": 2}
                                              if meta is None else meta))
    return root


@pytest.fixture
def dataset_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    (d / "train.jsonl").write_text("".join(json.dumps({"text": f" Row {i} "}) + "\n"
                                           for i in range(4)))
    return str(d)


@pytest.fixture
def spy(monkeypatch):
    """Records what reaches the two loaders, still calling the real ones."""
    calls = []
    real_code, real_data = batchfeed.load_code_from_string, batchfeed.load_dataset

    def code(**kw):
        fn = real_code(**kw)
        calls.append(("code", kw["function_name"], fn))
        return fn

    def data(path):
        ds = real_data(path)
        calls.append(("data", path, ds))
        return ds

    monkeypatch.setattr(batchfeed, "load_code_from_string", code)
    monkeypatch.setattr(batchfeed, "load_dataset", data)
    return calls


@pytest.mark.parametrize("trailing", ["", os.sep])
def test_loads_preprocessor_with_helper_then_dataset(tmp_path, dataset_dir, spy, trailing):
    recipe = make_recipe(tmp_path / "recipe")
    assert batchfeed.get_data_loaders(dataset_dir, str(recipe) + trailing) is None
    assert [c[0] for c in spy] == ["code", "data"]
    fn = spy[0][2]
    assert fn({"text": "  Hello "})["text"] == "hello"   # the helper is there
    assert len(spy[1][2]["train"]) == 4


def test_relative_to_current_directory(tmp_path, dataset_dir, spy, monkeypatch):
    make_recipe(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert batchfeed.get_data_loaders(dataset_dir, "") is None
    assert spy[0][1] == "preprocess"


def test_missing_code_file_fails_before_meta_is_read(tmp_path, spy, monkeypatch):
    (tmp_path / "preprocessor").mkdir()
    opened = []
    real_open = open
    monkeypatch.setattr(batchfeed, "open", lambda p, *a: opened.append(p) or real_open(p, *a),
                        raising=False)
    with pytest.raises(FileNotFoundError):
        batchfeed.get_data_loaders("unused", str(tmp_path))
    assert len(opened) == 1 and opened[0].endswith("code.py")
    assert spy == []


@pytest.mark.parametrize("meta, error, text", [
    ({"name": "preprocess"}, KeyError, "fn_name"),
    ({"fn_name": "absent"}, ValueError, "Function 'absent' not found in source code."),
    ({"fn_name": 7}, TypeError, "Argument 'function_name' has incorrect type"),
    ([1, 2], TypeError, "list indices must be integers"),
])
def test_meta_errors_reach_the_caller_and_no_dataset_is_loaded(tmp_path, spy, meta, error, text):
    make_recipe(tmp_path, meta=meta)
    with pytest.raises(error, match=text):
        batchfeed.get_data_loaders("unused", str(tmp_path))
    assert [c for c in spy if c[0] == "data"] == []


def test_missing_meta_file_and_bad_json(tmp_path):
    make_recipe(tmp_path)
    (tmp_path / "preprocessor" / "meta.json").write_text("{not json")
    with pytest.raises(ValueError):
        batchfeed.get_data_loaders("unused", str(tmp_path))
    (tmp_path / "preprocessor" / "meta.json").unlink()
    with pytest.raises(FileNotFoundError):
        batchfeed.get_data_loaders("unused", str(tmp_path))


def test_dataset_failure_reaches_the_caller(tmp_path):
    make_recipe(tmp_path)
    with pytest.raises(FileNotFoundError, match="no-such-dataset"):
        batchfeed.get_data_loaders(str(tmp_path / "no-such-dataset"), str(tmp_path))

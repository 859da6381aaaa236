"""Tiny sentence-transformers encoders and recipe folders, built offline.

Stand-in for the embedding models and recipe distribution files that the
platform provides; used by the demo and the tests:

- ``build_text_encoder(folder)``: a BERT-style text model (hand-written
  WordPiece vocabulary, hidden size 32, mean pooling) saved as a
  sentence-transformers folder; returns its path.
- ``build_image_encoder(folder)``: a CLIP-style model (hand-written BPE
  vocabulary and merges, 32 x 32 images, projection size 32) saved as a
  sentence-transformers folder; returns its path.
- ``write_distribution(folder, ...)``: a recipe folder with
  "data/distribution/test_config.json" and the train and test
  "embeddings.npz" archives holding the given rows; returns its path.
- ``write_recipe(folder, ...)``: the same with random reference rows.
- ``png_data_url`` / ``image_bytes``: small inline images.

Nothing is downloaded: weights are random (seeded), vocabularies are written
here.
"""

from __future__ import annotations

import base64
import io
import json
import os
import tempfile
from pathlib import Path

import numpy as np

HIDDEN = 32
IMAGE_SIZE = 32

TEXT_WORDS = [
    "query", ":", "passage", "hello", "world", "the", "a", "cat", "dog", "sat",
    "on", "mat", "what", "is", "how", "are", "you", "model", "image", "text",
    "shift", "live", "data", "test", "train", "good", "bad", "day", "night",
    "?", "!", ".", ",", "[", "]", "red", "green", "blue", "yellow",
]
TEXT_PIECES = ["##s", "##ing", "##ed", "##er", "##ly", "##a", "##e", "##o", "##t"]
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]


def _seed(seed):
    import torch

    torch.manual_seed(seed)


def build_text_encoder(folder, seed=0, hidden=HIDDEN, layers=2):
    """Saves a tiny BERT-style sentence encoder into ``folder``; returns the path.

    ``hidden`` and ``layers`` give larger models of the same kind (benchmarks).
    """
    with tempfile.TemporaryDirectory() as tmp:
        return _build_text_encoder(Path(folder), Path(tmp), seed, hidden, layers)


def _build_text_encoder(folder, hf_dir, seed, hidden, layers):
    from sentence_transformers import SentenceTransformer
    from sentence_transformers.sentence_transformer.modules import Pooling, Transformer
    from transformers import BertConfig, BertModel, BertTokenizer

    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab += TEXT_WORDS + LETTERS + ["##" + c for c in LETTERS] + TEXT_PIECES
    vocab = list(dict.fromkeys(vocab))
    vocab_file = hf_dir / "vocab.txt"
    vocab_file.write_text("\n".join(vocab) + "\n", encoding="utf-8")
    tokenizer = BertTokenizer(vocab_file=str(vocab_file), do_lower_case=True)
    config = BertConfig(
        vocab_size=len(vocab),
        hidden_size=hidden,
        num_hidden_layers=layers,
        num_attention_heads=2,
        intermediate_size=2 * hidden,
        max_position_embeddings=64,
    )
    _seed(seed)
    BertModel(config).eval().save_pretrained(str(hf_dir))
    tokenizer.save_pretrained(str(hf_dir))
    word = Transformer(str(hf_dir), max_seq_length=64)
    pooling = Pooling(word.get_embedding_dimension(), pooling_mode="mean")
    SentenceTransformer(modules=[word, pooling], device="cpu").save(str(folder))
    return str(folder)


def _clip_tokenizer_files(hf_dir):
    """Byte-level BPE vocabulary and merges for lower-case words."""
    words = ["hello", "world", "cat", "dog", "image", "red", "blue"]
    chars = sorted(set("".join(words)) | set(LETTERS))
    vocab = {}
    for c in chars:
        vocab.setdefault(c, len(vocab))
    for c in chars:
        vocab.setdefault(c + "</w>", len(vocab))
    merges = []
    for w in words:
        # merge left to right: h e -> he, he l -> hel, ... ending on </w>
        cur = w[0]
        for i, c in enumerate(w[1:], start=1):
            nxt = c + "</w>" if i == len(w) - 1 else c
            merges.append(f"{cur} {nxt}")
            cur = cur + nxt
            vocab.setdefault(cur, len(vocab))
    for special in ("<|startoftext|>", "<|endoftext|>"):
        vocab.setdefault(special, len(vocab))
    (hf_dir / "vocab.json").write_text(json.dumps(vocab), encoding="utf-8")
    (hf_dir / "merges.txt").write_text(
        "#version: 0.2\n" + "\n".join(dict.fromkeys(merges)) + "\n", encoding="utf-8"
    )
    return len(vocab)


def build_image_encoder(folder, seed=1):
    """Saves a tiny CLIP-style encoder (32 x 32 images) into ``folder``; returns the path."""
    with tempfile.TemporaryDirectory() as tmp:
        return _build_image_encoder(Path(folder), Path(tmp), seed)


def _build_image_encoder(folder, hf_dir, seed):
    from sentence_transformers import SentenceTransformer
    from sentence_transformers.sentence_transformer.modules import Transformer
    from transformers import (
        CLIPConfig,
        CLIPImageProcessor,
        CLIPModel,
        CLIPProcessor,
        CLIPTokenizer,
    )

    vocab_size = _clip_tokenizer_files(hf_dir)
    tokenizer = CLIPTokenizer(
        vocab_file=str(hf_dir / "vocab.json"), merges_file=str(hf_dir / "merges.txt")
    )
    image_processor = CLIPImageProcessor(
        size={"shortest_edge": IMAGE_SIZE},
        crop_size={"height": IMAGE_SIZE, "width": IMAGE_SIZE},
    )
    processor = CLIPProcessor(image_processor=image_processor, tokenizer=tokenizer)
    config = CLIPConfig(
        text_config={
            "vocab_size": vocab_size,
            "hidden_size": HIDDEN,
            "intermediate_size": 64,
            "num_hidden_layers": 1,
            "num_attention_heads": 2,
            "max_position_embeddings": 32,
            "bos_token_id": vocab_size - 2,
            "eos_token_id": vocab_size - 1,
            "pad_token_id": vocab_size - 1,
        },
        vision_config={
            "hidden_size": HIDDEN,
            "intermediate_size": 64,
            "num_hidden_layers": 1,
            "num_attention_heads": 2,
            "image_size": IMAGE_SIZE,
            "patch_size": 8,
        },
        projection_dim=HIDDEN,
    )
    _seed(seed)
    CLIPModel(config).eval().save_pretrained(str(hf_dir))
    processor.save_pretrained(str(hf_dir))
    SentenceTransformer(modules=[Transformer(str(hf_dir))], device="cpu").save(str(folder))
    return str(folder)


def image_bytes(fmt="PNG", color=(200, 30, 30), size=(IMAGE_SIZE, IMAGE_SIZE)):
    """Encoded bytes of a small solid-colour RGB image in Pillow format ``fmt``."""
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", size, color).save(buf, format=fmt)
    return buf.getvalue()


def data_url(fmt="PNG", mime=None, **kw):
    """An inline "data:image/...;base64," URL of a small image."""
    mime = mime or "image/" + fmt.lower()
    return f"data:{mime};base64," + base64.b64encode(image_bytes(fmt, **kw)).decode("ascii")


def png_data_url(**kw):
    return data_url("PNG", **kw)


def write_distribution(folder, text_model_name, image_model_name, train, test, text_prefix=None):
    """Writes a recipe folder's distribution files; returns the folder's path.

    ``train`` maps a modality ("text", "image") to its reference rows and their
    role codes, ``(rows, roles)``; ``test`` maps the same modalities to held-out
    rows. A model name of None is written as JSON null.
    """
    dist = Path(folder) / "data" / "distribution"
    (dist / "train").mkdir(parents=True, exist_ok=True)
    (dist / "test").mkdir(parents=True, exist_ok=True)
    embeddings = {"text_model_name": text_model_name, "image_model_name": image_model_name}
    if text_prefix is not None:
        embeddings["text_prefix"] = text_prefix
    with open(dist / "test_config.json", "w", encoding="utf-8") as f:
        json.dump({"embeddings": embeddings}, f)
    train_arrays = {}
    for modality, (rows, roles) in train.items():
        train_arrays[f"{modality}_embeddings"] = np.asarray(rows, dtype=np.float32)
        train_arrays[f"{modality}_roles"] = np.asarray(roles, dtype=np.int64)
    test_arrays = {f"{m}_embeddings": np.asarray(rows, dtype=np.float32) for m, rows in test.items()}
    np.savez(dist / "train" / "embeddings.npz", **train_arrays)
    np.savez(dist / "test" / "embeddings.npz", **test_arrays)
    return os.fspath(folder)


def write_recipe(
    folder,
    text_model_name,
    image_model_name,
    text_prefix=None,
    n_train=24,
    n_test=20,
    dim=HIDDEN,
    modalities=("text", "image"),
    seed=0,
):
    """Writes a recipe folder with its distribution files; returns its path.

    The archives hold random reference rows of width ``dim`` for each modality
    in ``modalities`` ("text", "image"), with role codes cycling 0, 1, 2.
    """
    rng = np.random.default_rng(seed)
    train, test = {}, {}
    for modality in modalities:
        rows = rng.standard_normal((n_train, dim)).astype(np.float32)
        train[modality] = (rows, np.arange(n_train, dtype=np.int64) % 3)
        test[modality] = rng.standard_normal((n_test, dim)).astype(np.float32)
    return write_distribution(folder, text_model_name, image_model_name, train, test, text_prefix)

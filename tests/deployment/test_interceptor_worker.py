"""The worker thread: real encoders on text and inline images."""

import base64
import struct
import zlib

import numpy as np
import pytest
from sentence_transformers import SentenceTransformer

from support import tiny_encoders

PNG = tiny_encoders.png_data_url()
JPEG = tiny_encoders.data_url("JPEG", color=(10, 200, 40))


@pytest.fixture(scope="module")
def text_model(text_encoder_path):
    return SentenceTransformer(text_encoder_path)


@pytest.fixture(scope="module")
def image_model(image_encoder_path):
    return SentenceTransformer(image_encoder_path)


@pytest.fixture
def served(handler, recipe_dir, console):
    handler.init_models({"m": recipe_dir})
    return handler


@pytest.fixture
def run(wait_done):
    """run(handler, *records): queues the records, starts the worker and waits
    until each was marked done. Returns the rings of the served model "m"."""

    def go(handler, *records):
        for record in records:
            handler.live_messages_queue.put(record)
        handler.start_live_embedding_worker()
        wait_done(handler.live_messages_queue)
        rings = handler.live_embeddings.get("m", {})
        return {k: v["live"] for k, v in rings.items()}

    return go


def image_part(url):
    return {"type": "image_url", "image_url": {"url": url}}


def test_text_and_images_in_content_order(served, run, text_model, image_model, console):
    record = {"role": "assistant", "model": "m", "content": [
        {"type": "text", "text": "hello"}, image_part(PNG), {"type": "text"},
        image_part(JPEG), image_part("https://example.invalid/cat.png")]}
    rings = run(served, {"role": "system", "model": "m", "content": "the cat"}, record)

    expected_text = [text_model.encode(t) for t in ("query: the cat", "query: hello", "query: ")]
    np.testing.assert_allclose(rings["text"], expected_text, rtol=1e-4, atol=1e-5)
    assert len(rings["image"]) == 2
    from PIL import Image
    import io

    png = Image.open(io.BytesIO(tiny_encoders.image_bytes("PNG")))
    np.testing.assert_allclose(rings["image"][0], image_model.encode(png), rtol=1e-4, atol=1e-5)
    assert all(type(x) is float for x in rings["image"][1])
    assert console()[-1] == "Model: m | Text: 3 embeddings | Image: 2 embeddings"
    assert not any("Error" in line for line in console())


def b64(data):
    return base64.b64encode(data).decode("ascii")


def png_header(width, height):
    """A PNG that declares its size and holds no pixel data: opening it reads
    the header only, decoding it would fail."""

    def chunk(kind, data):
        crc = struct.pack(">I", zlib.crc32(kind + data))
        return struct.pack(">I", len(data)) + kind + data + crc

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"") + chunk(b"IEND", b"")


@pytest.mark.parametrize(
    "url, error",
    [
        ("data:image/tiff;base64," + b64(tiny_encoders.image_bytes("TIFF")), "cannot identify image"),
        ("data:image/png;base64," + b64(b"not an image at all"), "cannot identify image"),
        ("data:image/png;base64" + b64(b"x"), "not enough values to unpack"),
        ("data:image/png;base64,abc", "Incorrect padding"),
        ("data:image/png;base64," + b64(png_header(9000, 9000)),
         "image of 9000 x 9000 pixels is over the limit of 40000000 pixels"),
        ("data:image/png;base64," + b64(png_header(13000, 13000)),
         "image of 13000 x 13000 pixels is over the limit"),
    ],
    ids=["refused format", "no image", "no comma", "bad base64", "81 megapixels",
         "169 megapixels (past Pillow's warning)"],
)
@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
def test_image_failures_go_on_with_the_next_part(url, error, served, run, console, capsys):
    record = {"model": "m", "content": [image_part(url), {"type": "text", "text": "after"}]}
    rings = run(served, record)
    assert rings == {"text": rings["text"], "image": []} and len(rings["text"]) == 1
    failures = [line for line in console() if line.startswith("Error")]
    assert len(failures) == 1 and failures[0].startswith("Error processing image: ")
    assert error in failures[0]
    assert error in capsys.readouterr().err


def test_prefix_and_the_model_skip_rule(handler, run, console, make_recipe, text_encoder_path,
                                        text_model):
    recipe = make_recipe(text_encoder_path, None, text_prefix="passage: ", modalities=("text",))
    handler.init_models({"m": recipe})
    rings = run(handler, {"model": "m", "content": "hi"}, {"model": "unknown", "content": "x"},
                {"content": "no model"})
    np.testing.assert_allclose(rings["text"], [text_model.encode("passage: hi")], rtol=1e-4,
                               atol=1e-5)
    assert [line for line in console() if "skipped" in line] == [
        "Shift detection skipped for model unknown",
        "Shift detection skipped for model None",
    ]
    assert list(handler.live_embeddings) == ["m"]


def test_image_model_falls_back_to_the_first_entry(handler, run, console, make_recipe,
                                                   text_encoder_path, image_encoder_path):
    first = make_recipe(text_encoder_path, image_encoder_path)
    no_image = make_recipe(text_encoder_path, None, modalities=("text",))
    handler.init_models({"first": first, "m": no_image})
    rings = run(handler, {"model": "m", "content": [image_part(PNG)]})
    assert len(rings["image"]) == 1

    # the first entry itself without an image model: images are ignored
    handler.init_models({"m": no_image, "first": first})
    rings = run(handler, {"model": "m", "content": [image_part(PNG)]})
    assert len(rings["image"]) == 1


def test_missing_encoders(served, run, console, capsys):
    served.embedding_models = {}
    run(served, {"model": "m", "content": "x"},
        {"model": "m", "content": [{"type": "text", "text": "a"}, image_part(PNG)]})
    name = served.vllm_to_embedding_model_map["m"]
    assert console()[-4:] == [
        f"Text embedding model {name['text']} not found in self.embedding_models",
        "Available models: dict_keys([])",
        f"Text embedding model {name['text']} not found in self.embedding_models",
        f"Image embedding model {name['image']} not found in self.embedding_models",
    ]
    assert capsys.readouterr().err == ""


def test_record_failures(interceptor, run, console, capsys, served):
    before_init = interceptor.ShiftDetectionRequestHandler()
    run(before_init, {"model": "m", "content": "x"})
    assert console()[-1].startswith("Error processing live message: ")
    assert "text_prefixes" in console()[-1]

    # a part whose image_url is a text abandons the rest of the record
    run(served, {"model": "m", "content": [
        {"type": "image_url", "image_url": PNG}, {"type": "text", "text": "never"}]})
    assert "m" not in served.live_embeddings
    assert console()[-1].startswith("Error processing live message: ")
    assert "AttributeError" in capsys.readouterr().err


def test_encode_failure_in_a_list_goes_on(served, run, console, monkeypatch):
    encoder = served.embedding_models[served.vllm_to_embedding_model_map["m"]["text"]]
    real = encoder.encode
    calls = []

    def flaky(value):
        calls.append(value)
        if value == "query: bad":
            raise RuntimeError("encoder [red]broke")
        return real(value)

    monkeypatch.setattr(encoder, "encode", flaky)
    rings = run(served, {"model": "m", "content": [
        {"type": "text", "text": "bad"}, {"type": "text", "text": "good"}]})
    assert calls == ["query: bad", "query: good"] and len(rings["text"]) == 1
    assert "Error computing text embedding in list: encoder [red]broke" in console()


def test_markup_in_a_served_model_name(handler, run, console, recipe_dir):
    name = "[bold red]served[/] [x"
    handler.init_models({name: recipe_dir})
    run(handler, {"model": name, "content": "hello"}, {"model": "[i]other", "content": "x"},
        {"model": "other\\", "content": "x"})
    assert f"Model: {name} | Text: 1 embeddings | Image: 0 embeddings" in console()
    assert "Shift detection skipped for model [i]other" in console()
    assert "Shift detection skipped for model other\\" in console()


def test_decompression_bomb_guard_stays_on(served, run, console, monkeypatch):
    from PIL import Image

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)  # a 32 x 32 image is over twice that
    run(served, {"model": "m", "content": [image_part(PNG)]})
    assert "m" not in served.live_embeddings
    assert console()[-1].startswith("Error processing image: ")
    assert "decompression bomb" in console()[-1]


@pytest.mark.parametrize("fmt, seen", [("JPEG", (32, 32)), ("PNG", (256, 256))])
def test_jpeg_is_decoded_at_the_encoder_scale(fmt, seen, served, run, monkeypatch):
    # the tiny image encoder resizes to 32 x 32: a 256 x 256 JPEG is decoded
    # at 1/8 scale; other formats are decoded whole
    encoder = served.embedding_models[served.vllm_to_embedding_model_map["m"]["image"]]
    real = encoder.encode
    sizes = []

    def spy(image):
        sizes.append(image.size)
        return real(image)

    monkeypatch.setattr(encoder, "encode", spy)
    rings = run(served, {"model": "m", "content": [image_part(tiny_encoders.data_url(fmt, size=(256, 256)))]})
    assert sizes == [seen] and len(rings["image"]) == 1

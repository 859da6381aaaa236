import sys
from pathlib import Path

import pytest

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import tiny_encoders  # noqa: E402


@pytest.fixture(scope="session")
def encoders_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("encoders")


@pytest.fixture(scope="session")
def text_encoder_path(encoders_dir):
    """Folder of a tiny BERT-style sentence encoder (32-wide, mean pooling)."""
    return tiny_encoders.build_text_encoder(encoders_dir / "text")


@pytest.fixture(scope="session")
def image_encoder_path(encoders_dir):
    """Folder of a tiny CLIP-style encoder for 32 x 32 images."""
    return tiny_encoders.build_image_encoder(encoders_dir / "image")


@pytest.fixture
def make_recipe(tmp_path):
    """Writes a recipe folder under tmp_path; same arguments as write_recipe."""
    count = [0]

    def make(text_model_name, image_model_name, **kw):
        count[0] += 1
        return tiny_encoders.write_recipe(
            tmp_path / f"recipe{count[0]}", text_model_name, image_model_name, **kw
        )

    return make

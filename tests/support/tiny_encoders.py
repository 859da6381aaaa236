"""The tiny offline encoders and recipe folders of the stand-ins, under the
name the deployment tests and the interceptor benchmark import."""

from zentory_sdk.utils.encoders import (  # noqa: F401
    HIDDEN,
    IMAGE_SIZE,
    build_image_encoder,
    build_text_encoder,
    data_url,
    image_bytes,
    png_data_url,
    write_distribution,
    write_recipe,
)

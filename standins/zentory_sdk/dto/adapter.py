"""Stand-in for the platform's adapter records (the platform side is not part of this repository)."""

from typing import List, Literal, Optional, Union

from pydantic import BaseModel


class AdapterArgs(BaseModel):
    """LoRA settings of an adapter; initialization fills in the layers and an "auto" rank."""

    target_modules: Optional[List[str]] = None
    layer_selection_percentage: float = 0.25
    rank: Union[int, Literal["auto"]] = "auto"
    alpha: int = 16
    dropout: float = 0.05


class TrainArgs(BaseModel):
    """Training settings: "fp16" or "bf16" for half-precision runs, 4 or 8 bits to quantize the base model."""

    dtype: Optional[str] = None
    quantization_bits: Optional[int] = None


class InitArgs(BaseModel):
    """Adapter initialization settings: how many training examples the layer analysis looks at."""

    n_test_samples: int = 32

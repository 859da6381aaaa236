"""Stand-in for the platform's adapter records (the platform side is not part of this repository)."""

from typing import Dict, List, Literal, Optional, Union

from pydantic import BaseModel

from zentory_sdk.dto.resource import ZentoryMetaState, ZentoryResourceRef, ZentoryRevisionState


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


class AdapterMeta(BaseModel):
    """An adapter on the platform; `last_revision` names its newest ready revision."""

    id: Optional[Union[int, str]] = None
    name: Optional[str] = None
    state: Optional[ZentoryMetaState] = None
    last_revision: Optional[Union[int, str]] = None


class AdapterRevision(BaseModel):
    """One revision of an adapter: its files live below it on the platform."""

    id: Optional[Union[int, str]] = None
    state: Optional[ZentoryRevisionState] = None
    fingerprints: Dict[str, str] = {}
    dependencies: List[ZentoryResourceRef] = []

"""Stand-in for the platform's shared resource records (the platform side is not part of this repository)."""

from enum import Enum
from typing import Optional, Union

from pydantic import BaseModel


class ZentoryMetaState(str, Enum):
    """Life state of a platform resource (an adapter, a model, a recipe)."""

    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


class ZentoryRevisionState(str, Enum):
    """Life state of one revision of a platform resource."""

    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


class ZentoryResourceRef(BaseModel):
    """Reference to one revision of another platform resource."""

    id: Union[int, str]
    revision: Optional[Union[int, str]] = None
    type: str

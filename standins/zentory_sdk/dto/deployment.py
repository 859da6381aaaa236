"""Stand-in for the platform's deployment records (the platform side is not part of this repository)."""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel


class DeploymentInit(BaseModel):
    """Body of a deployment's creation."""

    name: str


class Deployment(BaseModel):
    """A deployment as the platform keeps it."""

    id: int
    name: str
    tenant_id: Optional[str] = None
    project_id: Optional[str] = None


class DeploymentArgs(BaseModel):
    """The launcher's serving settings; the launcher reads them back after start-up."""

    port: int = 8000
    max_memory_utilization: float = 0.9
    max_model_len: Optional[int] = None


class DeploymentCombinedUpdate(BaseModel):
    """One serving instance's report: the server's metrics, the shift tests and the deployment layout."""

    metrics: Any
    shift_detection: Optional[Dict[str, Dict[str, Dict[str, Any]]]] = None
    deployment_structure: List[Any]

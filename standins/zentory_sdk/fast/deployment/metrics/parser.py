"""Stand-in for the SDK's metrics parser: the inference server's Prometheus text, grouped by served model.

Read with prometheus_client's own text parser. A sample belongs to the served
model named by its "model_name" label; samples without that label, and the
creation-time samples, are left out. Per model, `metrics` maps the metric type
("counter", "gauge", "histogram", ...) to sample name (without the "vllm:"
prefix) to {"value": number}; histogram buckets are kept under the sample name
as {"buckets": {le: count}}.
"""

from typing import Any, Dict

from prometheus_client.parser import text_string_to_metric_families
from pydantic import BaseModel, Field

PREFIX = "vllm:"


class ModelStats(BaseModel):
    metrics: Dict[str, Dict[str, Any]] = Field(default_factory=dict)


class VllmStats(BaseModel):
    models: Dict[str, ModelStats] = Field(default_factory=dict)


def parse_vllm_stats(text: str) -> VllmStats:
    stats = VllmStats()
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            model = sample.labels.get("model_name")
            if model is None or sample.name.endswith("_created"):
                continue
            name = sample.name[len(PREFIX):] if sample.name.startswith(PREFIX) else sample.name
            by_type = stats.models.setdefault(model, ModelStats()).metrics.setdefault(family.type, {})
            if "le" in sample.labels:
                by_type.setdefault(name, {"buckets": {}})["buckets"][sample.labels["le"]] = sample.value
            else:
                by_type[name] = {"value": sample.value}
    return stats

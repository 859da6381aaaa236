"""Stand-in for the SDK's training log helpers."""

from datetime import datetime, timezone
from typing import Any, Dict


def log_gpu_utilization(step: int) -> Dict[int, Dict[str, Any]]:
    """One log entry per CUDA device index for the given global step; empty without CUDA."""
    import torch

    if not torch.cuda.is_available():
        return {}
    now = datetime.now(timezone.utc).timestamp()
    usage = {}
    for index in range(torch.cuda.device_count()):
        free, total = torch.cuda.mem_get_info(index)
        usage[index] = {
            "step": step,
            "memory_allocated": torch.cuda.memory_allocated(index),
            "memory_reserved": torch.cuda.memory_reserved(index),
            "memory_used": total - free,
            "memory_total": total,
            "timestamp": now,
        }
    return usage

// Default DeepSpeed configuration, parsed once at load.
#include "zf/runtime/module.hpp"

namespace py = pybind11;

namespace {
// Raw string literal: the text starts with the newline after the opening delimiter and ends with
// the one before the closing delimiter. Numbers keep JSON's rules, so 2e8 parses as the float
// 200000000.0, not an int.
constexpr const char *CONFIG = R"json(
{
    "bf16": {
        "enabled": "auto"
    },
    "fp16": {
        "enabled": "auto",
        "loss_scale": 0,
        "loss_scale_window": 1000,
        "initial_scale_power": 16,
        "hysteresis": 2,
        "min_loss_scale": 1
    },
    "optimizer": {
        "type": "AdamW",
        "params": {
            "lr": "auto",
            "weight_decay": "auto",
            "torch_adam": true,
            "adam_w_mode": true
        }
    },
    "scheduler": {
        "type": "WarmupDecayLR",
        "params": {
            "warmup_min_lr": "auto",
            "warmup_max_lr": "auto",
            "warmup_num_steps": "auto",
            "total_num_steps": "auto"
        }
    },
    "zero_optimization": {
        "stage": 1,
        "allgather_partitions": true,
        "allgather_bucket_size": 2e8,
        "overlap_comm": true,
        "reduce_scatter": false,
        "reduce_bucket_size": "auto",
        "contiguous_gradients": true
    },
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": false
}
)json";
} // namespace

// Parsing runs once, when the module loads, so deepspeed1 is a single dict object shared by every
// reader and any change to it is seen by all.
ZF_MODULE(m) {
    // Binds loads into the module's namespace first, so the next line's lookup finds it.
    m.from("json", {"loads"});
    // strip drops the newlines around the literal before json.loads parses it.
    m.set("deepspeed1", m.get("loads")(py::str(CONFIG).attr("strip")()));
}

// The common frame of the layer scorers and the rank estimator: layer path
// resolution, the hook handle list and the data pass. Each class plugs in its
// one-layer registration method, its per-batch step and its progress text.
#pragma once

#include "zf/module.hpp"

#include <functional>
#include <string>

namespace zf::frame {

// Per-batch step: called with the object, the batch as drawn and the device.
using BatchStep = std::function<void(Call &c, py::handle self, py::handle batch, py::handle device)>;

struct Slots {
    std::string register_one;         // method called per resolved layer (module, path)
    std::string progress_description; // text of the per-pass progress task
    std::string error_prefix = "Error during processing: ";
    BatchStep step;
};

// Imports what the frame looks up at call time into the module namespace:
// the rich progress columns. The module must also define `logger`.
void import_names(Module &m);

// Adds _get_module, register_hooks, remove_hooks and process_data.
void add_methods(ClassDef &cls, Slots slots);

// Resolves a dotted layer path from `model`, attribute by attribute.
py::object resolve(py::handle model, const py::str &path);

// The device of the model's first parameter (StopIteration when it has none).
py::object first_param_device(py::handle model);

// Replaces each tensor value of the batch mapping by its copy on `device`
// (non_blocking), in place, and calls model(**batch). Returns the output.
py::object run_batch(Call &c, py::handle model, py::handle batch, py::handle device);

} // namespace zf::frame

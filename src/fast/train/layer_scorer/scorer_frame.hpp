// The common frame of the layer scorers and the rank estimator: layer path
// resolution, the hook handle list and the data pass. Each class plugs in its
// one-layer registration method, its per-batch step and its progress text.
#pragma once

#include "zf/runtime/module.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zf::frame {

// Per-batch step: called with the object, the batch as drawn and the device.
using BatchStep = std::function<void(Call &c, py::handle self, py::handle batch, py::handle device)>;

struct Slots {
    std::string register_one;         // method called per resolved layer (module, path)
    std::string progress_description; // text of the per-pass progress task
    std::string error_prefix = "Error during processing: ";
    BatchStep step;
};

// Constructor parameters shared by the scorers that take a batch size and an
// accumulation type: (self, model, selected_layers: List[str], batch_size: int
// = 1, accum_dtype: torch.dtype = torch.float32), and storing them unchanged.
std::vector<Arg> scorer_init_args(py::handle torch);
void store_scorer_init(Call &c);

// Imports what the frame looks up at call time into the module namespace:
// the rich progress columns. The module must also define `logger`.
void import_names(Module &m);

// Adds _get_module, register_hooks, remove_hooks and process_data.
void add_methods(ClassDef &cls, Slots slots);

// The _get_module method alone (for classes that keep their own data pass).
void add_get_module(ClassDef &cls);

// Resolves a dotted layer path from `model`, attribute by attribute.
py::object resolve(py::handle model, const py::str &path);

// The device of the model's first parameter (StopIteration when it has none).
py::object first_param_device(py::handle model);

// Replaces each tensor value of the batch mapping by its copy on `device`
// (non_blocking), in place, and calls model(**batch). Returns the output.
py::object run_batch(Call &c, py::handle model, py::handle batch, py::handle device);

// The two halves of run_batch, for steps that call the model in a scope of
// their own (torch.no_grad):
// each tensor value of the batch mapping replaced in place by its copy on `device`,
void move_batch(Call &c, py::handle batch, py::handle device);
// and model(**batch), through a fresh keyword mapping.
py::object call_batch(py::handle model, py::handle batch);

// The per-pass progress bar: a rich Progress of the description, bar, task
// progress and time remaining columns, looked up at call time.
py::object make_progress(Call &c);

// The per-pass progress bar over a batch source: builds the four-column rich
// Progress, enters it, adds one task (description, total=num_samples), draws
// batches and calls `each` for every batch within the limit, advancing the
// task after each. The limit is tested after each draw, so one batch beyond
// it is drawn and dropped. The bar is left on every path; failures pass on
// unchanged (C++ exceptions of `each` become the matching Python errors).
void progress_pass(Call &c, const std::string &description, py::handle batchfeed,
                   py::handle num_samples, const std::function<void(py::handle batch)> &each);


// One-layer hook registration, called from a `_register_hooks(self, module,
// layer_name)` method: makes the hook function of `spec`/`impl`, bound to
// the object (c[0]) and the layer path (c[2]), registers it on the module
// (c[1]) with the module's method `registrar` (the hook its only argument)
// and appends the returned handle to the object's `hooks`. An object
// without `registrar` raises AttributeError before anything is appended.
void register_layer_hook(Call &c, FnSpec spec, Impl impl, const char *registrar);

// Inside a hook made by register_layer_hook: the object and the layer path
// it is bound to. They live in the hook function's own __dict__, which the
// garbage collector sees, so a model that keeps a hook keeps the object, as
// a Python closure would.
struct HookBinding {
    py::object owner;
    py::object layer_name;
};
HookBinding hook_binding(Call &c);

// The self-test program of a scorer module run as the main program: defines
// DummyModel (10 -> 20 -> 5 linear layers, forward(x) returning a fresh class
// "Out" whose `loss` is mean((out - 1)^2)) and dummy_batchfeed(num_batches,
// batch_size) in the module, binds `model`, constructs the module attribute
// `scorer_class` with model=model, selected_layers=["layer1", "layer2"] and
// `kwargs`, binds it as `bound_name`, runs process_data over 50 random
// batches of 4 rows (num_samples=50), binds `scores` and prints them under
// "Layer Sensitivity Scores:", binding `layer` and `score` per line.
void run_self_test(Module &m, const char *scorer_class, const char *bound_name, py::dict kwargs);

} // namespace zf::frame

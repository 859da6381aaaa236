// Parameter-magnitude layer scorer: rates each selected layer by the size of
// its own parameters. It offers the whole layer scorer operation set so that
// it can stand in for another scorer, but only compute_scores does real work.
#include "zf/runtime/gil.hpp"
#include "train/layer_scorer/scorer_frame.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// Raises TypeError with the text type_error_text builds from the parameter name, the expected type
// name and the given object; __init__ uses it for selected_layers and batch_size.
[[noreturn]] void reject(const char *name, const char *expected, py::handle given) {
    throw py::type_error(type_error_text(name, expected, given));
}

// Shared body of register_hooks and remove_hooks: this scorer reads parameters directly, so it has
// no hook to add or remove.
py::object none_method(Call &) { return py::none(); }

// Every parameter element of `module` (all its submodules included) as one
// 1-D float32 tensor on the parameters' device, or none without parameters.
py::object flat_parameters(Call &c, py::handle module) {
    py::list parts;
    // detach keeps the flattened copy out of autograd, and float() brings float16 or float64
    // parameters to one element type so that they can be concatenated.
    for (py::handle p : module.attr("parameters")()) {
        parts.append(p.attr("detach")().attr("float")().attr("reshape")(-1));
    }
    // A module with no parameters yields None instead of a tensor, so that compute_scores can
    // record zero scores for it.
    if (parts.empty()) return py::none();
    return c.lookup("torch").attr("cat")(parts, 0);
}

void add_scorer(Module &m) {
    ClassDef cls(m, "LayerScorerParamMagnitude", py::tuple(),
                 "Rates each selected layer by the norm and mean magnitude of its parameters.");

    using InitParams = Params<"self", "model", "selected_layers", "batch_size", "eps">;
    cls.method(InitParams::check(
                   {.name = "__init__",
                    .args = {arg("self"), arg("model").ann("nn.Module"),
                             arg("selected_layers").ann("List[str]"), arg("batch_size").ann("int").d(1),
                             arg("eps").ann("float").d(1e-8)},
                    .doc = "Keep the model and the layer paths to score."}),
               [](Call &c) -> py::object {
                   using P = InitParams;
                   py::handle self = c[P::at<"self">], layers = c[P::at<"selected_layers">],
                              batch_size = c[P::at<"batch_size">];
                   // checked in this order: eps (converted), selected_layers, batch_size
                   py::object eps = py::reinterpret_borrow<py::object>(c[P::at<"eps">]);
                   // Anything other than an exact float goes through PyFloat_AsDouble, so eps=1 is
                   // stored as 1.0 and a float subclass is rebuilt as a plain float. A result of
                   // -1.0 is ambiguous, so the pending-error check tells a real -1.0 from a failed
                   // conversion.
                   if (!PyFloat_CheckExact(eps.ptr())) {
                       double v = PyFloat_AsDouble(eps.ptr());
                       if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                       eps = py::float_(v);
                   }
                   // These are exact type checks. A tuple or a list subclass is rejected here, and
                   // so is True for batch_size, because bool is only a subclass of int.
                   if (!PyList_CheckExact(layers.ptr())) reject("selected_layers", "list", layers);
                   if (!PyLong_CheckExact(batch_size.ptr())) reject("batch_size", "int", batch_size);
                   // eps is set separately because the converted value must be stored, not the
                   // argument as it was passed.
                   P::store_as_attributes<"model", "selected_layers", "batch_size">(c, self);
                   self.attr("eps") = eps;
                   return py::none();
               });

    frame::add_get_module(cls);

    cls.method({.name = "register_hooks",
                .args = {arg("self")},
                .doc = "Nothing to register: the scores need no data."},
               none_method);
    cls.method({.name = "remove_hooks",
                .args = {arg("self")},
                .doc = "Nothing to remove."}, none_method);

    cls.method({.name = "process_data",
                .args = {arg("self"), arg("batchfeed"), arg("num_samples").k(Kind::Int)},
                .doc = "Walk up to num_samples batches with a progress bar; the batches are not used."},
               [](Call &c) -> py::object {
                   // The callback ignores each batch, but the feed is still iterated, so a lazily
                   // built feed still builds every batch drawn. Only the progress bar advances.
                   frame::progress_pass(c, "[cyan]Processing (param-based, no actual forward pass)...",
                                        c[1], c[2], [](py::handle) {});
                   return py::none();
               });

    cls.method({.name = "compute_scores",
                .args = {arg("self")},
                .returns = "Dict[str, Dict[str, float]]",
                .doc = "L2 norm and mean absolute value of each selected layer's parameters."},
               [](Call &c) -> py::object {
                   // a daemon thread may be here when the interpreter exits
                   return gated([&]() -> py::object {
                       py::handle self = c[0];
                       py::object torch = c.lookup("torch");
                       py::dict result;
                       // A path that appears twice in selected_layers writes the same key twice,
                       // so the result holds one entry for it.
                       for (py::handle path : self.attr("selected_layers")) {
                           py::object module = self.attr("_get_module")(path);
                           py::object flat = flat_parameters(c, module);
                           py::dict record;
                           if (flat.is_none()) {
                               record["l2_norm"] = py::float_(0.0);
                               record["mean_abs"] = py::float_(0.0);
                           } else {
                               // For flattened parameters [3, -4], l2_norm is 5.0 and mean_abs is
                               // 3.5. item() turns each 0-dim tensor into a Python float.
                               record["l2_norm"] = torch.attr("norm")(flat, 2).attr("item")();
                               record["mean_abs"] =
                                   torch.attr("mean")(torch.attr("abs")(flat)).attr("item")();
                           }
                           result[path] = record;
                       }
                       return result;
                   });
               });

    cls.finish();
}

} // namespace

ZF_MODULE(m) {
    // flat_parameters and compute_scores look up torch by name at call time, so it must be in the
    // module namespace before they run.
    m.import("torch");
    m.from("typing", {"List", "Dict"});
    frame::import_names(m);

    add_scorer(m);
}

/*
 * Builds the shared parts of the layer scorer classes: the constructor argument list, dotted layer
 * lookup, moving a batch to a device and calling the model on it, and a rich progress loop over a
 * batch feed. add_methods puts these together on a class. Its process_data calls register_hooks,
 * which resolves each selected layer and calls the class's own one-layer method; that method may
 * use register_layer_hook to append its handle to self.hooks. The batches then run through the
 * class's step, and remove_hooks runs on every way out. Classes using it need model,
 * selected_layers and hooks attributes and a module-level logger.
 */
#include "train/layer_scorer/scorer_frame.hpp"

#include "zf/runtime/gil.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <climits>
#include <new>

namespace zf::frame {

namespace {
using InitParams = Params<"self", "model", "selected_layers", "batch_size", "accum_dtype">;
}

// The accum_dtype default is read once from the given torch module, at the time the argument list
// is built.
std::vector<Arg> scorer_init_args(py::handle torch) {
    return InitParams::check(
        {arg("self"), arg("model").ann("nn.Module"),
         arg("selected_layers").k(Kind::List).ann("List[str]"), arg("batch_size").k(Kind::Int).d(1),
         arg("accum_dtype").ann("torch.dtype").d(py::object(torch.attr("float32")))});
}

void store_scorer_init(Call &c) {
    using P = InitParams;
    py::handle self = c[P::at<"self">];
    P::store_as_attributes<"model", "selected_layers", "batch_size", "accum_dtype">(c, self);
}

void import_names(Module &m) {
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn",
                             "TimeRemainingColumn"});
}

// Splits the path on dots and applies getattr to each part, so "encoder.layers.0" resolves
// wherever each step is an attribute, as the numbered children of nn.Module containers are. The
// first missing part raises AttributeError, which register_hooks catches and logs.
py::object resolve(py::handle model, const py::str &path) {
    py::object cur = py::reinterpret_borrow<py::object>(model);
    py::list parts = path.attr("split")(".");
    for (py::handle part : parts) {
        PyObject *next = PyObject_GetAttr(cur.ptr(), part.ptr());
        if (!next) throw py::error_already_set();
        cur = py::reinterpret_steal<py::object>(next);
    }
    return cur;
}

py::object first_param_device(py::handle model) {
    py::object it = py::iter(model.attr("parameters")());
    PyObject *first = PyIter_Next(it.ptr());
    // A null from PyIter_Next with no pending error means the model has no parameters.
    // StopIteration is set so that the caller still has an exception to raise.
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(first).attr("device");
}

void move_batch(Call &c, py::handle batch, py::handle device) {
    py::object tensor_type = c.lookup("torch").attr("Tensor");
    // Walk the batch's own items; replacing the value of an existing key does
    // not change the mapping's size, so the walk stays valid.
    py::object items = batch.attr("items")();
    // Only torch.Tensor values are replaced, and other values stay as they are. The caller's
    // mapping is changed in place, so afterwards it holds the device copies.
    for (py::handle kv : items) {
        auto [key, value] = unpack<2>(kv);
        int is_tensor = PyObject_IsInstance(value.ptr(), tensor_type.ptr());
        if (is_tensor < 0) throw py::error_already_set();
        if (is_tensor) {
            py::object moved = value.attr("to")(device, py::arg("non_blocking") = true);
            if (PyObject_SetItem(batch.ptr(), key.ptr(), moved.ptr()) < 0)
                throw py::error_already_set();
        }
    }
}

py::object call_batch(py::handle model, py::handle batch) {
    // model(**batch): the call gets a copy of the mapping
    py::object kwargs;
    // A dict or dict subclass is copied directly, and any other mapping is merged into a fresh
    // dict through its keys. The model therefore always receives a separate dict, and changes it
    // makes to that dict do not reach the batch.
    if (PyDict_Check(batch.ptr())) {
        kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(batch.ptr()));
        if (!kwargs) throw py::error_already_set();
    } else {
        kwargs = py::dict();
        if (PyDict_Merge(kwargs.ptr(), batch.ptr(), 1) < 0) throw py::error_already_set();
    }
    PyObject *out = PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object run_batch(Call &c, py::handle model, py::handle batch, py::handle device) {
    move_batch(c, batch, device);
    return call_batch(model, batch);
}

py::object make_progress(Call &c) {
    // Every name is looked up in the module namespace at call time, so import_names must have run
    // first.
    return c.lookup("Progress")(c.lookup("TextColumn")("[progress.description]{task.description}"),
                           c.lookup("BarColumn")(), c.lookup("TaskProgressColumn")(),
                           c.lookup("TimeRemainingColumn")());
}

namespace {

// Saturates instead of failing. 2**70 becomes LLONG_MAX, so every batch runs. A huge negative
// becomes LLONG_MIN, which, like 0 or any other negative limit, stops the pass before the first
// batch is used.
long long as_limit(py::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void log_error(Call &c, const std::string &prefix, py::handle err) {
    c.lookup("logger").attr("error")(py::str(prefix) + py::str(err));
}

} // namespace


void progress_pass(Call &c, const std::string &description, py::handle batchfeed,
                   py::handle num_samples, const std::function<void(py::handle batch)> &each) {
    // a daemon thread stops between batches once the interpreter exits
    gated([&] {
        py::object mgr = make_progress(c);
        with_context(mgr, [&](py::handle progress) {
            // The limit is read inside the entered bar, so a conversion failure raises there and
            // the bar is left on the way out.
            const long long limit = as_limit(num_samples);
            py::object task = progress.attr("add_task")(description, py::arg("total") = num_samples);
            py::object update = progress.attr("update");
            py::object one = py::int_(1);
            py::object it = py::iter(batchfeed);
            long long processed = 0;
            while (true) {
                PyObject *raw = PyIter_Next(it.ptr());
                if (!raw) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                py::object batch = py::reinterpret_steal<py::object>(raw);
                // With num_samples=3 and a feed of 10 batches, the fourth draw hits the limit and
                // the loop ends with processed=3. A feed of exactly 3 batches ends on exhaustion
                // instead, with no extra draw.
                if (processed >= limit) break;
                exit_point();
                each(batch);
                ++processed;
                // The task advances by one only after a step returns, so a step that raises leaves
                // the bar at the count of finished batches.
                call_kw(update, {task}, {{ZF_NAME("advance"), one}});
            }
        });
    });
}

void add_get_module(ClassDef &cls) {
    cls.method({.name = "_get_module",
                .args = {arg("self"), arg("name").k(Kind::Str)},
                .doc = "Return the object reached from the model by a dotted layer path."},
               [](Call &c) { return resolve(c[0].attr("model"), py::reinterpret_borrow<py::str>(c[1])); });
}

void add_methods(ClassDef &cls, Slots slots) {
    add_get_module(cls);

    // The method name is copied out here because slots is moved into the shared Slots further
    // down.
    std::string reg = slots.register_one;
    cls.method({.name = "register_hooks",
                .args = {arg("self")},
                .doc = "Register one hook per selected layer."},
               [reg](Call &c) -> py::object {
                   py::handle self = c[0];
                   py::object layers = self.attr("selected_layers");
                   for (py::handle path : layers) {
                       try {
                           py::object module = self.attr("_get_module")(path);
                           self.attr(reg.c_str())(module, path);
                       } catch (py::error_already_set &e) {
                           // Only AttributeError is logged and skipped, as from a missing path
                           // part or a missing registration method. Any other error stops the
                           // loop, and the hooks registered so far stay in self.hooks.
                           if (!e.matches(PyExc_AttributeError)) throw;
                           c.lookup("logger").attr("error")(py::str("Error registering hook for ") +
                                                        py::str(path) + py::str(": ") +
                                                        py::str(e.value()));
                       }
                   }
                   return py::none();
               });

    cls.method({.name = "remove_hooks",
                .args = {arg("self")},
                .doc = "Remove every registered hook."},
               [](Call &c) -> py::object {
                   py::object hooks = c[0].attr("hooks");
                   for (py::handle h : hooks) h.attr("remove")();
                   hooks.attr("clear")();
                   return py::none();
               });

    // The lambda holds the Slots through a shared pointer, so every copy of the method body shares
    // one Slots.
    auto shared = std::make_shared<Slots>(std::move(slots));
    cls.method({.name = "process_data",
                .args = {arg("self"), arg("batchfeed"), arg("num_samples").k(Kind::Int)},
                .doc = "Run the batches through the model, up to num_samples of them."},
               [shared](Call &c) -> py::object {
                   py::handle self = c[0];
                   const Slots &s = *shared;
                   self.attr("register_hooks")();
                   py::object device = first_param_device(self.attr("model"));
                   // the hooks are removed on every way out
                   try_finally(
                       [&] {
                           try {
                               progress_pass(c, s.progress_description, c[1], c[2],
                                             [&](py::handle batch) { s.step(c, self, batch, device); });
                           } catch (py::error_already_set &e) {
                               // Only Exception subclasses are logged, as error_prefix followed by
                               // the text of the error. KeyboardInterrupt and other BaseException
                               // errors pass through unlogged, and in both cases the original
                               // error is rethrown.
                               if (!e.matches(PyExc_Exception)) throw;
                               // a failing log call must not replace the error being raised
                               guarded([&] { log_error(c, s.error_prefix, e.value()); },
                                       [](py::error_already_set &) {});
                               throw;
                           }
                       },
                       [&] { self.attr("remove_hooks")(); });
                   return py::none();
               });
}

void register_layer_hook(Call &c, FnSpec spec, Impl impl, const char *registrar) {
    py::object hook = make_function(std::move(spec), std::move(impl), c.globals);
    // The owner and the layer path are stored on the hook function itself, and hook_binding reads
    // them back through c.func.
    hook.attr("_owner") = c[0];
    hook.attr("_layer_name") = c[2];
    // For example, with registrar "register_forward_hook" this calls
    // module.register_forward_hook(hook), and the handle it returns goes into self.hooks for
    // remove_hooks.
    py::object handle = c[1].attr(registrar)(hook);
    c[0].attr("hooks").attr("append")(handle);
}

HookBinding hook_binding(Call &c) {
    auto bound = [&](const char *name) {
        PyObject *v = PyObject_GetAttrString(c.func, name);
        if (!v) {
            // Errors other than AttributeError propagate as raised; a missing attribute is
            // replaced by an AttributeError with a fixed message.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::attribute_error("the hook is not bound to a layer");
        }
        return py::reinterpret_steal<py::object>(v);
    };
    py::object owner = bound("_owner");
    return {owner, bound("_layer_name")};
}

void run_self_test(Module &m, const char *scorer_class, const char *bound_name, py::dict kwargs) {
    ClassDef dummy(m, "DummyModel", py::make_tuple(m.get("torch").attr("nn").attr("Module")));
    dummy.method({.name = "__init__",
                  .args = {arg("self")},
                  .doc = "Two linear layers, 10 -> 20 -> 5."},
                 [](Call &c) -> py::object {
                     py::object nn = c.lookup("torch").attr("nn");
                     // nn.Module.__init__ must run before the Linear children are assigned,
                     // because nn.Module's attribute assignment registers submodules in state that
                     // __init__ creates.
                     nn.attr("Module").attr("__init__")(c[0]);
                     c[0].attr("layer1") = nn.attr("Linear")(10, 20);
                     c[0].attr("layer2") = nn.attr("Linear")(20, 5);
                     return py::none();
                 });
    dummy.method({.name = "forward",
                  .args = {arg("self"), arg("x")},
                  .doc = "Mean squared distance of the output from 1, as the class attribute `loss`."},
                 [](Call &c) -> py::object {
                     // An x of shape (rows, 10) gives (rows, 20), then (rows, 5), and loss is the
                     // mean of (out - 1)^2 over all elements.
                     py::object out2 = c[0].attr("layer2")(c[0].attr("layer1")(c[1]));
                     py::object diff = out2 - py::float_(1.0);
                     py::dict body;
                     body["loss"] = (diff * diff).attr("mean")();
                     // named after this module, as type() called from its own code would
                     // do; called from C++, type() would take the caller's (torch's) name
                     body["__module__"] = c.lookup("__name__");
                     return c.lookup("type")("Out", py::make_tuple(c.lookup("object")), body);
                 });
    dummy.finish();

    py::dict globals = m.ns();
    m.def({.name = "dummy_batchfeed",
           .args = {arg("num_batches").k(Kind::Int), arg("batch_size").k(Kind::Int)},
           .doc = "Random batches {\"x\": a (batch_size, 10) tensor}, each made when drawn."},
          [globals](Call &c) -> py::object {
              // Each batch takes the batch_size argument as its row count; make_batch ignores its
              // own argument, which is the range value.
              py::object rows = py::reinterpret_borrow<py::object>(c[1]);
              py::object make = make_function(
                  {"make_batch", {arg("_")}, "", "One random batch."},
                  [rows](Call &b) -> py::object {
                      py::dict batch;
                      batch["x"] = b.lookup("torch").attr("randn")(rows, 10);
                      return batch;
                  },
                  globals);
              // map over range is lazy, so each batch is made only when the feed is drawn. With 50
              // batches and num_samples=50, progress_pass ends on exhaustion after the fiftieth
              // batch.
              return c.lookup("map")(make, c.lookup("range")(c[0]));
          });

    py::object model = m.get("DummyModel")();
    m.set("model", model);
    py::list layers;
    layers.append("layer1");
    layers.append("layer2");
    // model and selected_layers are written into the caller's kwargs dict and override any entries
    // of the same names.
    kwargs["model"] = model;
    kwargs["selected_layers"] = layers;
    py::object scorer = m.get(scorer_class)(**kwargs);
    m.set(bound_name, scorer);
    scorer.attr("process_data")(
        py::arg("batchfeed") = m.get("dummy_batchfeed")(50, py::arg("batch_size") = 4),
        py::arg("num_samples") = 50);
    py::object scores = scorer.attr("compute_scores")();
    m.set("scores", scores);
    py::object print = m.get("print");
    print("Layer Sensitivity Scores:");
    for (py::handle kv : scores.attr("items")()) {
        m.set("layer", kv[py::int_(0)]);
        m.set("score", kv[py::int_(1)]);
        print(py::str("  {}: {}").format(kv[py::int_(0)], kv[py::int_(1)]));
    }
}

} // namespace zf::frame

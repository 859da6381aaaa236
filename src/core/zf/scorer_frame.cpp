/*
 * Gives the layer scorers and the rank estimator their shared methods: layer lookup by dotted
 * path, hook registration and removal, and a data pass that hands each batch to the class's own
 * step under a rich progress bar. process_data and run_batch find Progress, its columns, logger
 * and torch through c.g at call time, so import_names must already have run on the module.
 */
#include "zf/scorer_frame.hpp"

#include <climits>

namespace zf::frame {

void import_names(Module &m) {
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn",
                             "TimeRemainingColumn"});
}

// One getattr per dot-separated part: "encoder.layers.0" makes three lookups, the last with the
// attribute name "0" rather than an index. The first missing part raises its AttributeError, which
// register_hooks logs and skips.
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

// Only the first item of parameters() is drawn. An exhausted iterator sets no error, so
// StopIteration is set here to give a model with no parameters an error to raise; an error from
// the iterator itself is kept as it is.
py::object first_param_device(py::handle model) {
    py::object it = py::iter(model.attr("parameters")());
    PyObject *first = PyIter_Next(it.ptr());
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(first).attr("device");
}

// Keys are copied into a list first, so writing batch[key] inside the loop never runs over a live
// keys view.
py::object run_batch(Call &c, py::handle model, py::handle batch, py::handle device) {
    py::object tensor_type = c.g("torch").attr("Tensor");
    py::list keys = py::list(batch.attr("keys")());
    for (py::handle key : keys) {
        py::object value = batch[key];
        if (py::isinstance(value, tensor_type)) {
            batch[key] = value.attr("to")(device, py::arg("non_blocking") = true);
        }
    }
    // model receives every item of the batch as a keyword argument, in items() order, with no
    // positional arguments.
    py::dict kwargs;
    py::object items = batch.attr("items")();
    for (py::handle kv : items) {
        kwargs[kv[py::int_(0)]] = kv[py::int_(1)];
    }
    PyObject *out = PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

namespace {

// Clamps instead of raising on overflow: 10**30 becomes LLONG_MAX, a limit no batch count reaches,
// and -10**30 becomes LLONG_MIN. The -1 test tells a real -1 from a failed conversion.
long long as_limit(py::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void log_error(Call &c, const std::string &prefix, py::handle err) {
    c.g("logger").attr("error")(py::str(prefix) + py::str(err));
}

} // namespace

void add_methods(ClassDef &cls, Slots slots) {
    cls.method({"_get_module", {arg("self"), arg("name").k(Kind::Str).ann("str")}, "",
                "Return the object reached from the model by a dotted layer path."},
               [](Call &c) { return resolve(c[0].attr("model"), py::reinterpret_borrow<py::str>(c[1])); });

    // Copied out before slots is moved into shared below, so this lambda owns its own method name.
    std::string reg = slots.register_one;
    cls.method({"register_hooks", {arg("self")}, "", "Register one hook per selected layer."},
               [reg](Call &c) -> py::object {
                   py::handle self = c[0];
                   py::object layers = self.attr("selected_layers");
                   // Only AttributeError is logged and skipped, whether _get_module or the
                   // registration method raised it; any other error ends the loop with the earlier
                   // layers already registered.
                   for (py::handle path : layers) {
                       try {
                           py::object module = self.attr("_get_module")(path);
                           self.attr(reg.c_str())(module, path);
                       } catch (py::error_already_set &e) {
                           if (!e.matches(PyExc_AttributeError)) throw;
                           c.g("logger").attr("error")(py::str("Error registering hook for ") +
                                                        py::str(path) + py::str(": ") +
                                                        py::str(e.value()));
                       }
                   }
                   return py::none();
               });

    cls.method({"remove_hooks", {arg("self")}, "", "Remove every registered hook."},
               [](Call &c) -> py::object {
                   py::object hooks = c[0].attr("hooks");
                   for (py::handle h : hooks) h.attr("remove")();
                   hooks.attr("clear")();
                   return py::none();
               });

    // Copies of the callable share one Slots through this pointer instead of each copying the step
    // and texts.
    auto shared = std::make_shared<Slots>(std::move(slots));
    cls.method({"process_data",
                {arg("self"), arg("batchfeed"), arg("num_samples").k(Kind::Int).ann("int")},
                "",
                "Run the batches through the model, up to num_samples of them."},
               [shared](Call &c) -> py::object {
                   py::handle self = c[0];
                   const Slots &s = *shared;
                   self.attr("register_hooks")();
                   py::object device = first_param_device(self.attr("model"));
                   long long processed = 0;
                   // The loop compares against the clamped limit, while add_task below gets c[2]
                   // unchanged as its total.
                   const long long limit = as_limit(c[2]);
                   try {
                       py::object progress = c.g("Progress")(
                           c.g("TextColumn")("[progress.description]{task.description}"),
                           c.g("BarColumn")(), c.g("TaskProgressColumn")(),
                           c.g("TimeRemainingColumn")());
                       progress.attr("__enter__")();
                       try {
                           py::object task = progress.attr("add_task")(
                               s.progress_description, py::arg("total") = c[2]);
                           py::object it = py::iter(c[1]);
                           while (true) {
                               PyObject *raw = PyIter_Next(it.ptr());
                               if (!raw) {
                                   if (PyErr_Occurred()) throw py::error_already_set();
                                   break;
                               }
                               py::object batch = py::reinterpret_steal<py::object>(raw);
                               // The limit is tested only after a batch is drawn: with num_samples
                               // 2 a third batch is taken from the iterator and dropped, and with
                               // 0 one batch is drawn and none is stepped.
                               if (processed >= limit) break;
                               s.step(c, self, batch, device);
                               ++processed;
                               progress.attr("update")(task, py::arg("advance") = 1);
                           }
                       } catch (py::error_already_set &e) {
                           // Only Python errors reach __exit__ here; other C++ exceptions skip it
                           // and go to the outer catch (...). A truthy __exit__ result swallows
                           // the error and the method returns None at once.
                           py::object suppress = progress.attr("__exit__")(e.type(), e.value(), e.trace());
                           if (!PyObject_IsTrue(suppress.ptr())) throw;
                           return py::none();
                       }
                       progress.attr("__exit__")(py::none(), py::none(), py::none());
                   } catch (py::error_already_set &e) {
                       // Errors outside the Exception family, such as KeyboardInterrupt, are not
                       // logged. A failure of the logging call itself is dropped, so the original
                       // error is the one rethrown.
                       if (e.matches(PyExc_Exception)) {
                           // log with the error still pending, then raise it unchanged
                           py::object value = e.value();
                           try {
                               log_error(c, s.error_prefix, value);
                           } catch (py::error_already_set &) {
                           }
                       }
                       self.attr("remove_hooks")();
                       throw;
                   } catch (...) {
                       self.attr("remove_hooks")();
                       throw;
                   }
                   self.attr("remove_hooks")();
                   return py::none();
               });
}

} // namespace zf::frame

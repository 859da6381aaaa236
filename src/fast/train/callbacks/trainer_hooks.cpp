/*
 * Builds the fixed parameter list of a trainer hook, reads whether this process is the world's
 * main one, and gives the UTC time, one-line error logs and modules that are already imported,
 * looking names up in the calling module where needed.
 */
#include "train/callbacks/trainer_hooks.hpp"

#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

namespace zf::hooks {

// The order is fixed: self, args, state, control, then `own` as given, then kwargs. Only args,
// state and control take annotations.
std::vector<Arg> hook_arg_list(std::initializer_list<Arg> own, Extras extras, Annotated annotated) {
    const bool ann = annotated == Annotated::Yes;
    std::vector<Arg> args;
    args.push_back(arg("self"));
    args.push_back(ann ? arg("args").ann("TrainingArguments") : arg("args"));
    args.push_back(ann ? arg("state").ann("TrainerState") : arg("state"));
    args.push_back(ann ? arg("control").ann("TrainerControl") : arg("control"));
    for (const Arg &a : own) args.push_back(a);
    args.push_back(extras == Extras::Borrowed ? varkw("kwargs").borrowed() : varkw("kwargs"));
    return args;
}

bool is_world_main(py::handle state) { return truthy(get_attr(state, ZF_NAME("is_world_process_zero"))); }

py::object utc_now(const Call &c, Clock form) {
    py::object utc = get_attr(c.lookup("timezone"), ZF_NAME("utc"));
    py::object now = call_method(c.lookup("datetime"), ZF_NAME("now"), utc);
    // For Clock::Seconds, the same aware moment becomes a POSIX float.
    if (form == Clock::Moment) return now;
    return call_method(now, ZF_NAME("timestamp"));
}

void log_error(const Call &c, const char *prefix, py::error_already_set &e) {
    c.lookup("logging").attr("error")(py::str(prefix) + py::str(e.value()));
}

py::object loaded_module(PyObject *name) {
    PyObject *mod = PyImport_GetModule(name);
    // A null result with no error set means the module is not imported, so the answer is none; a
    // null result with an error set raises.
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return steal(mod);
}

} // namespace zf::hooks

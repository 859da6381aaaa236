// What the trainer callbacks share: the parameter list of a trainer hook, the
// main-process gate every hook passes first, the UTC clock, error lines and
// modules already loaded.
#pragma once

#include "zf/runtime/func.hpp"

#include <initializer_list>
#include <vector>

namespace zf::hooks {

// How a hook takes the trainer's extra keywords (model, loaders, ...).
enum class Extras {
    Dict,     // as a dict, for a hook that reads them
    Borrowed, // left in the call's own arguments (no dict made); the hook ignores them
};

// Whether args, state and control carry their annotations
// (TrainingArguments, TrainerState, TrainerControl).
enum class Annotated { Yes, No };

// The names of a hook's parameters, read by name: self, args, state, control,
// the hook's own parameters, kwargs.
template <NameText... Own> using HookParams = Params<"self", "args", "state", "control", Own..., "kwargs">;

// (self, args, state, control, *own, **kwargs).
std::vector<Arg> hook_arg_list(std::initializer_list<Arg> own, Extras extras, Annotated annotated);

// The same, checked against `P` (a HookParams) where the hook is made.
template <typename P>
std::vector<Arg> hook_args(std::initializer_list<Arg> own, Extras extras, Annotated annotated = Annotated::Yes) {
    return P::check(hook_arg_list(own, extras, annotated));
}

// state.is_world_process_zero, as a truth value: only the world's main
// process keeps statistics, shows progress and saves.
bool is_world_main(py::handle state);

// What `utc_now` answers.
enum class Clock {
    Moment,  // the aware datetime (compared and subtracted, written as ISO text)
    Seconds, // its POSIX timestamp, a float (the time of a log entry)
};

// datetime.now(timezone.utc), with `datetime` and `timezone` looked up in the
// calling module's namespace at the call.
py::object utc_now(const Call &c, Clock form = Clock::Moment);

// logging.error(prefix + str(error)), with `logging` looked up in the calling
// module's namespace at the call: one line, no traceback.
void log_error(const Call &c, const char *prefix, py::error_already_set &e);

// The module `name` if it is already imported, or none; never imports it.
py::object loaded_module(PyObject *name);

} // namespace zf::hooks

// Pieces shared by the two console progress displays (progress and
// progressalt): the back-end setting, description cleaning, the singleton
// construction and the loss column.
#pragma once

#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace zf::display {
namespace py = pybind11;

// True when USE_TQDM (os.environ, "0" when unset), lower-cased and untrimmed,
// is "1", "true" or "yes".
bool use_tqdm_setting(const Call &c);

// Removes the five display-template placeholders ("{task.description}", ...),
// each everywhere, in a fixed order. `text` must be a str.
py::object drop_placeholders(py::handle text);

// Removes every "[...]" run, scanning from the left: from a "[" to the next
// "]". With `within_line`, a run may not cross a line break (a "[" whose next
// "]" lies beyond a "\n" stays). `text` must be a str.
py::object drop_bracket_runs(py::handle text, bool within_line);

// str.strip()
py::object strip(py::handle text);

// The single display of a class, kept in the class attribute `_instance`:
// adds `_instance` (None), a `__new__` that creates the instance once (with
// `_initialized` false) and hands it out ever after, and the set-up
// `__init__(self, *progress_args, console=None, **progress_kwargs)`, which
// does nothing once `_initialized` is true; otherwise it sets `use_tqdm` from
// USE_TQDM, runs `body` (the arguments are the Call's, `plain` the back end)
// and then sets `_initialized`. A failing body leaves `_initialized` false.
// The body reads the arguments by the names of SetUpParams.
using SetUp = std::function<void(Call &c, py::handle self, bool plain)>;
using SetUpParams = Params<"self", "progress_args", "console", "progress_kwargs">;
void add_singleton(ClassDef &cls, SetUp body);

// The live table of a display's set-up: a rich Progress (looked up as the
// module's `Progress`) over the items of the option "columns" (taken out of
// `options`) followed by `columns`, with `console` when it is true, else a
// new `Console()`, and the remaining options as keywords.
py::object make_live_table(const Call &c, py::handle columns, py::handle console,
                           py::dict options);

// Defines CustomLossColumn, a subclass of the module's TextColumn, in `m`.
void define_loss_column(Module &m);

} // namespace zf::display

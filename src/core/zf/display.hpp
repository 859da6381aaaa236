// Pieces shared by the two console progress displays (progress and
// progressalt): the back-end setting, description cleaning, the singleton
// construction and the loss column.
#pragma once

#include "zf/module.hpp"
#include "zf/pycall.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace zf::display {
namespace py = pybind11;

// An attribute an object keeps on itself: read straight from its instance
// __dict__ when it is there, else by the ordinary lookup (class attributes,
// the AttributeError of a missing one).
py::object own(py::handle obj, PyObject *name);

// The modification stamp of a dict: every new dict and every change of a
// dict's contents takes a fresh value from one process-wide counter, so a
// dict seen again with the same stamp holds exactly what it held then, and
// what was read from it then is still there. 0 where the interpreter keeps
// no stamps (then nothing may be remembered).
inline uint64_t dict_stamp(PyObject *dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// A reading of the process-wide counter behind the stamps, taken by making a
// dict: when a dict's stamp is clock + 1 right after one change made to it,
// that change was the only one made to any dict since the reading (no code
// that it ran, such as a key's __eq__ or a replaced value's __del__, changed
// a dict). 0 where the interpreter keeps no stamps.
inline uint64_t dict_clock() {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *probe = PyDict_New();
    if (!probe) throw py::error_already_set();
    uint64_t reading = dict_stamp(probe);
    Py_DECREF(probe);
    return reading;
#else
    return 0;
#endif
}

// map[key] for a key that is read again and again: the value is remembered
// while `map` is a plain dict whose stamp has not moved and the key is the
// same object. A null object when the key is not held.
class RememberedItem {
  public:
    py::object read(py::handle map, py::handle key) {
        if (PyObject *v = peek(map, key)) return py::reinterpret_borrow<py::object>(v);
        return look_up(map, key);
    }
    // The remembered value (borrowed) when read() would give it without a
    // look-up, else null.
    PyObject *peek(py::handle map, py::handle key) const {
        PyObject *m = map.ptr();
        if (PyDict_CheckExact(m) && m == map_ && key.ptr() == key_.ptr() && stamp_ &&
            dict_stamp(m) == stamp_)
            return value_;
        return nullptr;
    }

  private:
    py::object look_up(py::handle map, py::handle key);

    PyObject *map_ = nullptr; // compared only
    uint64_t stamp_ = 0;
    py::object key_;
    PyObject *value_ = nullptr; // borrowed from map_, valid while the stamp holds
};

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
using SetUp = std::function<void(Call &c, py::handle self, bool plain)>;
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

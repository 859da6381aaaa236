/*
 * Builds Python function objects whose body is a C++ Impl, binding each call's arguments with
 * Python's rules and error wording. make_function turns an FnSpec into a FuncObject holding an
 * FnData with interned parameter names and index lists. Each call enters func_vectorcall, where a
 * Binding fills one slot per parameter from positionals, keywords and defaults, checks declared
 * kinds, and hands a Call over those slots to the Impl. C++ exceptions from the Impl become Python
 * errors through set_error_from_exception. The type also exposes the attributes tools read from a
 * function, building __signature__ and __annotations__ lazily and caching them on the object.
 */
#include "zf/runtime/func.hpp"
#include "zf/runtime/pyops.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <new>
#include <string>

namespace zf {
namespace {

// Per-function data built once by make_function and owned by the FuncObject. Every index list
// refers to positions in spec.args, and names holds one owned interned string per parameter,
// released in func_dealloc.
struct FnData {
    FnSpec spec;
    Impl impl;
    std::vector<PyObject *> names;  // interned parameter names
    std::vector<size_t> positional; // indexes of Normal parameters, in order
    std::vector<size_t> by_keyword; // indexes of Normal and KwOnly parameters
    std::vector<size_t> checked;    // indexes of parameters with a declared kind
    // Index of the *args parameter in spec.args, or -1 when there is none; varkw is the same for
    // **kwargs.
    int varargs = -1;
    int varkw = -1;
};

// The Python object. FuncType takes its vectorcall, dict and weaklist offsets from these fields;
// data is owned and deleted in func_dealloc.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *globals;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;
    PyObject *annotations;
    FnData *data;
};

// Only the object header is set here; func_type fills in the rest on first use.
PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Type names for error messages and generated annotations. FloatConv reports as float, and Any or
// any other kind as object.
const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Str: return "str";
    case Kind::Int: return "int";
    case Kind::Float:
    case Kind::FloatConv: return "float";
    case Kind::Dict: return "dict";
    case Kind::List: return "list";
    case Kind::Set: return "set";
    case Kind::Tuple: return "tuple";
    default: return "object";
    }
}

// Checks one bound value against its declared kind. May replace *slot (number
// conversion). Returns false with an exception set on rejection.
bool check_value(const Arg &a, PyObject **slot) {
    PyObject *v = *slot;
    if (a.kind == Kind::Any) return true;
    // None passes only for optional parameters; for the others it goes on to the kind check and
    // fails there.
    if (v == Py_None && a.optional) return true;
    // Only exact types pass, so a str subclass is rejected for Str. Float also takes an exact int
    // without converting it; FloatConv takes anything PyFloat_AsDouble accepts, so an int 3 is
    // replaced in its slot by the float 3.0.
    bool ok = false;
    switch (a.kind) {
    case Kind::Str: ok = PyUnicode_CheckExact(v); break;
    case Kind::Int: ok = PyLong_CheckExact(v); break;
    case Kind::Float: ok = PyFloat_CheckExact(v) || PyLong_CheckExact(v); break;
    case Kind::Dict: ok = PyDict_CheckExact(v); break;
    case Kind::List: ok = PyList_CheckExact(v); break;
    case Kind::Set: ok = PySet_CheckExact(v); break;
    case Kind::Tuple: ok = PyTuple_CheckExact(v); break;
    case Kind::FloatConv: {
        if (PyFloat_CheckExact(v)) return true;
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return false;
        PyObject *f = PyFloat_FromDouble(d);
        if (!f) return false;
        // Py_SETREF stores the new float and then releases the old value, so the slot still owns
        // exactly one reference.
        Py_SETREF(*slot, f);
        return true;
    }
    default: ok = true;
    }
    if (ok) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)",
                 a.name.c_str(), kind_name(a.kind), Py_TYPE(v)->tp_name);
    return false;
}

// Quotes and joins names the way the interpreter lists missing arguments: ["a"] gives 'a',
// ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'.
std::string join_missing(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// The arguments of one call bound to the parameters, step by step: each
// step returns false with the Python error set when the call is refused.
// The bound values are owned references, released when the binding ends.
class Binding {
  public:
    // vals_ starts at small_ through its member initializer, and more than 16 parameters switch it
    // to the heap vector. Copying is deleted because vals_ may point into this object's own array.
    explicit Binding(const FnData &d) : d_(d), params_(d.spec.args), n_(params_.size()) {
        if (n_ > std::size(small_)) {
            big_.assign(n_, nullptr);
            vals_ = big_.data();
        } else {
            std::fill_n(vals_, n_, nullptr);
        }
        // Extra keywords may stay as borrowed pairs only when the **kwargs parameter is marked
        // borrowed_kw; otherwise a dict is built.
        keep_extra_ = d_.varkw >= 0 && params_[d_.varkw].borrowed_kw;
    }
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;
    // Releases every slot, so a refusal at any step frees what the earlier steps bound.
    ~Binding() {
        for (size_t i = 0; i < n_; ++i) Py_XDECREF(vals_[i]);
    }

    // Positional arguments, the surplus into *args; `kwnames` only for the
    // wording of the error.
    bool positional(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        const size_t npos = d_.positional.size();
        // Example: with three positional parameters and *args, five arguments bind the first three
        // and put the last two into a new tuple. Without *args the call is refused, and the
        // destructor releases the three already bound.
        const size_t take = std::min<size_t>(static_cast<size_t>(nargs), npos);
        for (size_t i = 0; i < take; ++i) vals_[d_.positional[i]] = Py_NewRef(args[i]);
        if (static_cast<size_t>(nargs) > npos) {
            if (d_.varargs < 0) return too_many_positional(nargs, kwnames);
            PyObject *rest = PyTuple_New(nargs - static_cast<Py_ssize_t>(npos));
            if (!rest) return false;
            for (Py_ssize_t i = static_cast<Py_ssize_t>(npos); i < nargs; ++i) {
                PyTuple_SET_ITEM(rest, i - static_cast<Py_ssize_t>(npos), Py_NewRef(args[i]));
            }
            vals_[d_.varargs] = rest;
        } else if (d_.varargs >= 0) {
            // *args becomes an empty tuple rather than staying unbound when there is no surplus,
            // so defaults() never reports it missing.
            vals_[d_.varargs] = PyTuple_New(0);
            if (!vals_[d_.varargs]) return false;
        }
        return true;
    }

    // Keyword arguments (`values` holds one per name of `kwnames`): to their
    // parameters, the others into **kwargs.
    bool keywords(PyObject *const *values, PyObject *kwnames) {
        // Without borrowing, **kwargs is made up front, so it is an empty dict even when no
        // keyword came.
        if (d_.varkw >= 0 && !keep_extra_ && !make_kwargs_dict()) return false;
        if (!kwnames) return true;
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = values[j];
            size_t found = find_keyword(key);
            // n_ means no match; an error set alongside it means the name comparison itself
            // failed.
            if (found == n_ && PyErr_Occurred()) return false;
            if (found == n_) {
                if (!extra_keyword(key, value)) return false;
                continue;
            }
            // A slot already filled by a positional argument or an earlier keyword is a duplicate,
            // e.g. f(1, a=2) for f(a).
            if (vals_[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname(),
                             key);
                return false;
            }
            vals_[found] = Py_NewRef(value);
        }
        return true;
    }

    // Defaults of the parameters still unbound; the others are missing.
    bool defaults() {
        std::vector<std::string> missing;
        bool missing_kwonly = false;
        for (size_t i = 0; i < n_; ++i) {
            // The **kwargs slot stays empty while extra keywords are kept as pairs, because the
            // Call carries them instead.
            if (vals_[i] || (keep_extra_ && static_cast<int>(i) == d_.varkw)) continue;
            if (params_[i].dflt) {
                // Each call takes a new reference to the same default object, and kinds() runs
                // afterwards, so defaults are checked too.
                vals_[i] = Py_NewRef(params_[i].dflt.ptr());
            } else {
                missing.push_back(params_[i].name);
                // A single keyword-only parameter among the missing switches the wording of the
                // whole message to keyword-only.
                missing_kwonly = missing_kwonly || params_[i].style == Style::KwOnly;
            }
        }
        if (missing.empty()) return true;
        // Example: f(a, b, c) called with no arguments gives "f() missing 3 required positional
        // arguments: 'a', 'b', and 'c'".
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", fname(),
                     missing.size(), missing_kwonly ? "keyword-only" : "positional",
                     missing.size() == 1 ? "" : "s", join_missing(missing).c_str());
        return false;
    }

    // The declared kinds.
    bool kinds() {
        // Only parameters with a declared kind are visited. check_value may replace a slot with a
        // converted value, which the binding then owns.
        for (size_t i : d_.checked) {
            if (!check_value(params_[i], &vals_[i])) return false;
        }
        return true;
    }

    // The bound call; valid while the binding lives.
    Call call(PyObject *globals, PyObject *func) {
        // The Call points into vals_ and borrows the kept pairs, so it must not outlive this
        // Binding or the caller's argument array.
        Call c{vals_, n_, globals, func};
        if (keep_extra_) {
            c.extra = extra_.data();
            c.n_extra = n_extra_;
        }
        return c;
    }

  private:
    // The interpreter's own wording: "f() takes from 1 to 2 positional
    // arguments but 3 were given", with the keyword-only arguments given
    // named too.
    bool too_many_positional(Py_ssize_t nargs, PyObject *kwnames) {
        const size_t npos = d_.positional.size();
        size_t with_default = 0;
        // Example: for f(a, b=1) given three arguments, npos is 2 and with_default is 1, which
        // gives "f() takes from 1 to 2 positional arguments but 3 were given".
        for (size_t i : d_.positional) with_default += params_[i].dflt ? 1 : 0;
        Py_ssize_t kwonly_given = 0;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Keyword-only arguments are counted only for the message; a failed name comparison
        // returns false with that comparison's error instead.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            size_t found = find_keyword(PyTuple_GET_ITEM(kwnames, k));
            if (found == n_ && PyErr_Occurred()) return false;
            if (found < n_ && params_[found].style == Style::KwOnly) ++kwonly_given;
        }
        std::string sig = with_default ? "from " + std::to_string(npos - with_default) + " to " + std::to_string(npos)
                                       : std::to_string(npos);
        const bool plural = with_default || npos != 1;
        std::string kwonly;
        if (kwonly_given) {
            // With one keyword-only argument and three positionals, the tail reads "but 3
            // positional arguments (and 1 keyword-only argument) were given".
            kwonly = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        }
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", fname(), sig.c_str(),
                     plural ? "s" : "", nargs, kwonly.c_str(), nargs == 1 && !kwonly_given ? "was" : "were");
        return false;
    }

    const char *fname() const { return d_.spec.name.c_str(); }

    // The parameter a keyword names (by keyword), else n_ (with an error set
    // when the comparison failed).
    size_t find_keyword(PyObject *key) const {
        // Identity is tried first and matches whenever the caller passes the same interned string
        // object.
        for (size_t i : d_.by_keyword) {
            if (d_.names[i] == key) return i;
        }
        // Parameter names are interned: an interned key that matched none by
        // identity equals none of them.
        if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) return n_;
        // This slow path handles keys that are not interned exact strings. A non-string key makes
        // PyUnicode_Compare raise, and that error is left for the caller.
        for (size_t i : d_.by_keyword) {
            if (PyUnicode_Compare(d_.names[i], key) == 0) return i;
        }
        return n_;
    }

    // A keyword that names no parameter: into **kwargs, kept in the call's
    // own argument array while a borrowed **kwargs allows it.
    bool extra_keyword(PyObject *key, PyObject *value) {
        // *args and **kwargs are not in by_keyword, so a keyword carrying one of their names also
        // ends up here.
        if (d_.varkw < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname(),
                         key);
            return false;
        }
        if (keep_extra_) {
            // Distinct interned names only: a dict would keep one value per name.
            bool distinct = n_extra_ < max_extra && PyUnicode_CheckExact(key) &&
                            PyUnicode_CHECK_INTERNED(key);
            // Linear scan by identity over the kept names, at most 16 of them.
            for (size_t k = 0; k < n_extra_ && distinct; ++k) distinct = extra_[2 * k] != key;
            if (distinct) {
                extra_[2 * n_extra_] = key;
                extra_[2 * n_extra_ + 1] = value;
                ++n_extra_;
                return true;
            }
            // A seventeenth name, a duplicate or a non-interned key moves all kept pairs into a
            // real dict. From then on every extra keyword goes there.
            if (!make_kwargs_dict()) return false;
        }
        return PyDict_SetItem(vals_[d_.varkw], key, value) == 0;
    }

    // Makes the **kwargs dict, moving the kept extra keywords into it.
    bool make_kwargs_dict() {
        // Cleared first so that defaults() and call() treat **kwargs as an ordinary bound slot
        // from here on.
        keep_extra_ = false;
        vals_[d_.varkw] = PyDict_New();
        if (!vals_[d_.varkw]) return false;
        for (size_t k = 0; k < n_extra_; ++k) {
            // On failure the partly filled dict stays in the slot and is released with the
            // binding.
            if (PyDict_SetItem(vals_[d_.varkw], extra_[2 * k], extra_[2 * k + 1]) < 0) return false;
        }
        n_extra_ = 0;
        return true;
    }

    static constexpr size_t max_extra = 16;
    const FnData &d_;
    const std::vector<Arg> &params_;
    const size_t n_;
    // Inline storage used when a function has at most 16 parameters, so binding needs no heap
    // allocation.
    PyObject *small_[16];
    std::vector<PyObject *> big_;
    PyObject **vals_ = small_;
    bool keep_extra_ = false;
    std::array<PyObject *, 2 * max_extra> extra_; // name, value, ... borrowed from the caller
    size_t n_extra_ = 0;
};

// Runs the implementation: its result (None for a null one), or null with
// the Python error its exception stands for.
PyObject *run_impl(const Impl &impl, Call &call) {
    // An empty result object stands for None. set_error_from_exception rethrows the forced unwind
    // that stops a thread, so that unwind leaves this handler without being converted.
    try {
        py::object result = impl(call);
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (...) {
        set_error_from_exception();
    }
    return nullptr;
}

PyObject *func_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    auto *self = reinterpret_cast<FuncObject *>(callable);
    const FnData &d = *self->data;
    // Strips the flag bits from nargsf. The keyword values follow the positional ones in args.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Binding bound(d);
    // The order matters. Keywords come after positionals so duplicates are seen, defaults after
    // both so only unbound slots are filled, and kinds last so defaults are checked too.
    if (!bound.positional(args, nargs, kwnames) || !bound.keywords(args + nargs, kwnames) ||
        !bound.defaults() || !bound.kinds())
        return nullptr;
    // The binding, with the references it owns, lives until run_impl returns.
    Call call = bound.call(self->globals, callable);
    return run_impl(d.impl, call);
}

// Visits the references through which the collector can break cycles, defaults included. name,
// qualname, module and doc are not visited and are dropped only in func_dealloc.
int func_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    Py_VISIT(self->dict);
    Py_VISIT(self->globals);
    Py_VISIT(self->signature);
    Py_VISIT(self->annotations);
    if (self->data) {
        for (auto &a : self->data->spec.args) Py_VISIT(a.dflt.ptr());
    }
    return 0;
}

int func_clear(PyObject *o) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->signature);
    Py_CLEAR(self->annotations);
    // Releasing each default out of its py::object leaves it empty, so later traversal, dealloc
    // and the defaults getters see none.
    if (self->data) {
        for (auto &a : self->data->spec.args) {
            PyObject *p = a.dflt.release().ptr();
            Py_XDECREF(p);
        }
    }
    return 0;
}

void func_dealloc(PyObject *o) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    // Untracked first, so the collector never visits the object while its fields are being
    // released.
    PyObject_GC_UnTrack(o);
    if (self->weaklist) PyObject_ClearWeakRefs(o);
    func_clear(o);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    // The interned names belong to this function and are dropped before FnData is deleted.
    if (self->data) {
        for (PyObject *nm : self->data->names) Py_XDECREF(nm);
        delete self->data;
        self->data = nullptr;
    }
    PyObject_GC_Del(o);
}

// Access through an instance gives a bound method; access through the class (obj null or None)
// gives the function itself.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *o) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    // Uses the qualname, e.g. "<function Outer.f at 0x...>".
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, o);
}

// Example: x with annotation int and default 3 gives "x: int = 3", without the annotation "x=3",
// and a VarArgs parameter args gives "*args".
std::string param_text(const Arg &a) {
    std::string s;
    if (a.style == Style::VarArgs) s = "*";
    if (a.style == Style::VarKw) s = "**";
    s += a.name;
    if (!a.annotation.empty()) s += ": " + a.annotation;
    if (a.dflt) {
        std::string r = py::repr(a.dflt).cast<std::string>();
        s += a.annotation.empty() ? "=" + r : " = " + r;
    }
    return s;
}

PyObject *get_signature(PyObject *o, void *) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    // Built on first access and cached on the object, so later reads return the same Signature.
    if (self->signature) return Py_NewRef(self->signature);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const auto &a : self->data->spec.args) {
            // Normal parameters map to POSITIONAL_OR_KEYWORD, and annotations are passed as the
            // strings in the spec.
            const char *kind = "POSITIONAL_OR_KEYWORD";
            if (a.style == Style::VarArgs) kind = "VAR_POSITIONAL";
            if (a.style == Style::KwOnly) kind = "KEYWORD_ONLY";
            if (a.style == Style::VarKw) kind = "VAR_KEYWORD";
            py::object ann = a.annotation.empty() ? empty : py::object(py::str(a.annotation));
            py::object dflt = a.dflt ? a.dflt : empty;
            params.append(Parameter(a.name, Parameter.attr(kind), py::arg("default") = dflt,
                                    py::arg("annotation") = ann));
        }
        const auto &ret = self->data->spec.returns;
        py::object rann = ret.empty() ? inspect.attr("Signature").attr("empty")
                                      : py::object(py::str(ret));
        py::object sig =
            inspect.attr("Signature")(params, py::arg("return_annotation") = rann);
        // The Signature's reference moves into the object, and func_traverse and func_clear handle
        // it from then on.
        self->signature = sig.release().ptr();
        return Py_NewRef(self->signature);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *get_annotations(PyObject *o, void *) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    // Built once. Parameters without an annotation are left out, and the return annotation goes
    // last under 'return'.
    if (!self->annotations) {
        PyObject *dct = PyDict_New();
        if (!dct) return nullptr;
        for (const auto &a : self->data->spec.args) {
            if (a.annotation.empty()) continue;
            PyObject *v = PyUnicode_FromString(a.annotation.c_str());
            // On a failure the half-built dict and the value are released and nothing is cached,
            // so the next access tries again.
            if (!v || PyDict_SetItemString(dct, a.name.c_str(), v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(dct);
                return nullptr;
            }
            Py_DECREF(v);
        }
        if (!self->data->spec.returns.empty()) {
            PyObject *v = PyUnicode_FromString(self->data->spec.returns.c_str());
            if (!v || PyDict_SetItemString(dct, "return", v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(dct);
                return nullptr;
            }
            Py_DECREF(v);
        }
        self->annotations = dct;
    }
    return Py_NewRef(self->annotations);
}

// Getter and setter for one object field. Any object may be stored, deletion is refused with
// TypeError, and Py_SETREF releases the old value after the new one is in place.
#define ZF_STR_GETSET(field)                                                                   \
    PyObject *get_##field(PyObject *o, void *) {                                               \
        return Py_NewRef(reinterpret_cast<FuncObject *>(o)->field);                            \
    }                                                                                          \
    int set_##field(PyObject *o, PyObject *v, void *) {                                        \
        if (!v) {                                                                              \
            PyErr_SetString(PyExc_TypeError, "cannot delete " #field);                         \
            return -1;                                                                         \
        }                                                                                      \
        Py_SETREF(reinterpret_cast<FuncObject *>(o)->field, Py_NewRef(v));                     \
        return 0;                                                                              \
    }
ZF_STR_GETSET(name)
ZF_STR_GETSET(qualname)
ZF_STR_GETSET(module)
ZF_STR_GETSET(doc)
#undef ZF_STR_GETSET

// __defaults__ and __kwdefaults__, as a Python function shows them: the
// defaults of the positional parameters in order (None when there are none),
// and the keyword-only defaults by name (None when there are none).
PyObject *get_defaults(PyObject *o, void *) {
    // Built afresh on each access, not cached. Example: f(a, b=1, *, c=2) gives (1,) here and
    // {'c': 2} from __kwdefaults__.
    auto *self = reinterpret_cast<FuncObject *>(o);
    std::vector<PyObject *> values;
    for (const auto &a : self->data->spec.args) {
        if (a.style == Style::Normal && a.dflt) values.push_back(a.dflt.ptr());
    }
    if (values.empty()) return Py_NewRef(Py_None);
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!t) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(values[i]));
    }
    return t;
}

PyObject *get_kwdefaults(PyObject *o, void *) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    PyObject *dct = nullptr;
    for (const auto &a : self->data->spec.args) {
        if (a.style != Style::KwOnly || !a.dflt) continue;
        // The dict is made only on the first keyword-only default, so a function without one
        // returns None.
        if (!dct && !(dct = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(dct, a.name.c_str(), a.dflt.ptr()) < 0) {
            Py_DECREF(dct);
            return nullptr;
        }
    }
    return dct ? dct : Py_NewRef(Py_None);
}

PyObject *get_globals(PyObject *o, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(o)->globals);
}

// __signature__, __annotations__, __globals__, __defaults__ and __kwdefaults__ have no setter and
// are read-only. __dict__ uses the generic accessors through tp_dictoffset.
PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject *func_type() {
    // The static type is readied on the first call. If PyType_Ready fails, its error is thrown and
    // ready stays false, so a later call tries again.
    static bool ready = false;
    if (!ready) {
        FuncType.tp_name = "zentory_sdk.fast.function";
        FuncType.tp_basicsize = sizeof(FuncObject);
        // With the method-descriptor flag, the interpreter may pass the instance as the first
        // argument instead of making a bound method. tp_call routes calls with a tuple and dict
        // through the same vectorcall slot.
        FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
        FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
        FuncType.tp_call = PyVectorcall_Call;
        FuncType.tp_dealloc = func_dealloc;
        FuncType.tp_traverse = func_traverse;
        FuncType.tp_clear = func_clear;
        FuncType.tp_descr_get = func_descr_get;
        FuncType.tp_repr = func_repr;
        FuncType.tp_getset = func_getset;
        FuncType.tp_dictoffset = offsetof(FuncObject, dict);
        FuncType.tp_weaklistoffset = offsetof(FuncObject, weaklist);
        FuncType.tp_doc = "Function implemented in C++.";
        if (PyType_Ready(&FuncType) < 0) throw py::error_already_set();
        ready = true;
    }
    return &FuncType;
}

} // namespace

// Looks a name up in the order Python uses for a global: the globals dict, then __builtins__ from
// it (a module's dict or a dict), then the interpreter's builtins when globals has none. Returns a
// new reference.
PyObject *lookup_name(PyObject *globals, PyObject *name) {
    // errors of the dictionary lookups are dropped, as a lookup by C string
    // drops them: an unknown name is a NameError
    PyObject *v = PyDict_GetItem(globals, name);
    if (!v) {
        PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");
        if (!builtins) builtins = PyEval_GetBuiltins();
        else if (PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
        // A __builtins__ that is neither a module nor a dict is skipped, and the name then counts
        // as undefined.
        if (builtins && PyDict_Check(builtins)) v = PyDict_GetItem(builtins, name);
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(v);
}

PyObject *lookup_name(PyObject *globals, const char *name) {
    // A temporary str for the lookup, released before returning.
    PyObject *s = PyUnicode_FromString(name);
    if (!s) return nullptr;
    PyObject *v = lookup_name(globals, s);
    Py_DECREF(s);
    return v;
}

py::object Call::lookup(const char *name) const { return steal(lookup_name(globals, name)); }
py::object Call::lookup(PyObject *name) const { return steal(lookup_name(globals, name)); }

// A forced unwind carries no exception object, so the handler's reference is
// bound to nothing (never read); the undefined-behaviour checker is told so.
__attribute__((no_sanitize("undefined"))) void set_error_from_exception() {
    // Must be called inside a catch handler, because the bare throw rethrows the exception being
    // handled.
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Linear search by name. An unknown name throws logic_error, which reports a mistake in the
// calling C++ code rather than in the Python call.
size_t param_index(const std::vector<Arg> &args, std::string_view name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].name == name) return i;
    }
    throw std::logic_error("no parameter named '" + std::string(name) + "'");
}

// Succeeds only when the declared names equal names exactly, in the same count and order.
// Otherwise it throws a logic_error naming where and the expected list, e.g. (a, b).
void check_param_names(const std::string &where, const std::vector<Arg> &args,
                       const std::string_view *names, size_t n) {
    bool same = args.size() == n;
    for (size_t i = 0; same && i < n; ++i) same = args[i].name == names[i];
    if (same) return;
    std::string want;
    for (size_t i = 0; i < n; ++i) {
        if (i) want += ", ";
        want += names[i];
    }
    throw std::logic_error(where + ": the parameters read by name are (" + want +
                           "), which is not the declared list");
}

// Same wording as check_value's TypeError, for implementations that check types themselves.
std::string type_error_text(const std::string &name, const char *expected, py::handle given) {
    return "Argument '" + name + "' has incorrect type (expected " + expected + ", got " +
           Py_TYPE(given.ptr())->tp_name + ")";
}

py::object make_function(FnSpec spec, Impl impl, py::handle globals) {
    PyTypeObject *tp = func_type();
    // An empty qualname falls back to the name.
    if (spec.qualname.empty()) spec.qualname = spec.name;
    for (Arg &a : spec.args) {
        // A parameter with a kind but no annotation gets one from the kind, e.g. an optional Int
        // becomes Optional[int]. Any stays unannotated.
        if (a.annotation.empty() && a.kind != Kind::Any) {
            a.annotation = kind_name(a.kind);
            if (a.optional) a.annotation = "Optional[" + a.annotation + "]";
        }
    }
    auto *data = new FnData{};
    data->spec = std::move(spec);
    data->impl = std::move(impl);
    // A single pass in parameter order builds every index list, so positional keeps the declared
    // order of the Normal parameters.
    for (size_t i = 0; i < data->spec.args.size(); ++i) {
        const Arg &a = data->spec.args[i];
        PyObject *nm = PyUnicode_InternFromString(a.name.c_str());
        // A failed interning deletes FnData and raises the Python error.
        if (!nm) {
            delete data;
            throw py::error_already_set();
        }
        data->names.push_back(nm);
        if (a.style == Style::Normal) data->positional.push_back(i);
        if (a.style == Style::Normal || a.style == Style::KwOnly) data->by_keyword.push_back(i);
        if (a.kind != Kind::Any) data->checked.push_back(i);
        if (a.style == Style::VarArgs) data->varargs = static_cast<int>(i);
        if (a.style == Style::VarKw) data->varkw = static_cast<int>(i);
    }
    // Doc: one line with the call signature, then the docstring.
    std::string sig = data->spec.qualname + "(";
    bool star_done = false;
    for (size_t i = 0; i < data->spec.args.size(); ++i) {
        const Arg &a = data->spec.args[i];
        if (i) sig += ", ";
        // Example: qualname f, parameters a and keyword-only b=1, and return int give "f(a, *,
        // b=1) -> int". When *args is present, no bare star is added.
        if (a.style == Style::KwOnly && !star_done && data->varargs < 0) {
            sig += "*, ";
            star_done = true;
        }
        sig += param_text(a);
    }
    sig += ")";
    if (!data->spec.returns.empty()) sig += " -> " + data->spec.returns;
    // The doc is the signature line, a newline, then spec.doc.
    std::string doc = sig + "\n" + data->spec.doc;

    auto *self = PyObject_GC_New(FuncObject, tp);
    // Until the object exists FnData is released by hand; after that func_dealloc releases it.
    if (!self) {
        for (PyObject *nm : data->names) Py_DECREF(nm);
        delete data;
        throw py::error_already_set();
    }
    self->vectorcall = func_vectorcall;
    self->dict = nullptr;
    self->weaklist = nullptr;
    self->globals = Py_NewRef(globals.ptr());
    self->name = PyUnicode_FromString(data->spec.name.c_str());
    self->qualname = PyUnicode_FromString(data->spec.qualname.c_str());
    // module is globals['__name__'] when globals is a dict holding that key, otherwise None.
    PyObject *modname = PyDict_Check(globals.ptr())
                            ? PyDict_GetItemString(globals.ptr(), "__name__")
                            : nullptr;
    self->module = modname ? Py_NewRef(modname) : Py_NewRef(Py_None);
    self->doc = PyUnicode_FromString(doc.c_str());
    self->signature = nullptr;
    self->annotations = nullptr;
    self->data = data;
    // Tracked only once every field is set, because traversal reads them.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    auto result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
    // The strings are checked after result owns the object, so a failure releases the object
    // through func_dealloc, whose Py_CLEAR calls accept the null fields.
    if (!self->name || !self->qualname || !self->doc) throw py::error_already_set();
    return result;
}

} // namespace zf

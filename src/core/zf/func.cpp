/*
 * Implements a Python function type whose body is a C++ Impl. make_function turns an FnSpec into a
 * FuncObject with precomputed parameter indexes. func_vectorcall binds positional and keyword
 * arguments to one slot per parameter the way the interpreter does, fills defaults, checks the
 * declared kinds, runs the Impl on a Call over those slots, and turns C++ exceptions into Python
 * errors. Getters expose the usual function attributes; the signature and annotations are built on
 * first read and cached on the object. Call::lookup resolves module-level names at call time
 * through the function's globals and then the builtins.
 */
#include "zf/func.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <new>

namespace zf {
namespace {

// Owned by one FuncObject and deleted in func_dealloc. The index lists are built once in
// make_function so that a call never rescans parameter styles. varargs and varkw hold -1 when the
// function has no such parameter. Each entry of names holds a reference, which func_dealloc
// releases.
struct FnData {
    FnSpec spec;
    Impl impl;
    std::vector<PyObject *> names;  // interned parameter names
    std::vector<size_t> positional; // indexes of Normal parameters, in order
    std::vector<size_t> by_keyword; // indexes of Normal and KwOnly parameters
    std::vector<size_t> checked;    // indexes of parameters with a declared kind
    int varargs = -1;
    int varkw = -1;
};

struct FuncObject {
    // vectorcall sits at tp_vectorcall_offset, and dict and weaklist are found through the type's
    // offsets. signature and annotations stay null until first read.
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

// Filled in and readied by func_type on first use.
PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// FloatConv shares "float" with Float. Any and every other kind give "object". The text appears
// both in generated annotations and in type errors.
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
    // The checks are on exact types, so subclasses fail: True is rejected for Kind::Int because
    // bool is not exactly int. Float accepts an exact int without converting it. FloatConv
    // converts anything PyFloat_AsDouble accepts, for example 3 to 3.0, and Py_SETREF releases the
    // old value held in the slot.
    PyObject *v = *slot;
    if (a.kind == Kind::Any) return true;
    if (v == Py_None && a.optional) return true;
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
        // A result of -1.0 is an error only when an exception is set; otherwise it is the real
        // value -1.0.
        if (d == -1.0 && PyErr_Occurred()) return false;
        PyObject *f = PyFloat_FromDouble(d);
        if (!f) return false;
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

std::string join_missing(const std::vector<std::string> &names) {
    // Example: ["a"] gives "'a'", ["a","b"] gives "'a' and 'b'", and ["a","b","c"] gives "'a',
    // 'b', and 'c'".
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

PyObject *func_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    // Each slot of vals owns a reference or is null. Cleanup releases them on every exit,
    // including after a successful Impl call.
    auto *self = reinterpret_cast<FuncObject *>(callable);
    FnData &d = *self->data;
    const auto &params = d.spec.args;
    const size_t n = params.size();
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const char *fname = d.spec.name.c_str();

    // Functions with up to 16 parameters bind on the C stack; larger ones use a heap vector.
    PyObject *small[16];
    std::vector<PyObject *> big;
    PyObject **vals = small;
    if (n > std::size(small)) {
        big.assign(n, nullptr);
        vals = big.data();
    } else {
        std::fill_n(vals, n, nullptr);
    }
    struct Cleanup {
        PyObject **v;
        size_t n;
        ~Cleanup() {
            for (size_t i = 0; i < n; ++i) Py_XDECREF(v[i]);
        }
    } cleanup{vals, n};

    const size_t npos = d.positional.size();
    // Example: two positional parameters, three arguments and no *args gives "f() takes 2
    // positional arguments but 3 were given".
    const size_t take = std::min<size_t>(static_cast<size_t>(nargs), npos);
    for (size_t i = 0; i < take; ++i) {
        vals[d.positional[i]] = Py_NewRef(args[i]);
    }
    if (static_cast<size_t>(nargs) > npos) {
        if (d.varargs < 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                         fname, npos, npos == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
            return nullptr;
        }
        PyObject *rest = PyTuple_New(nargs - static_cast<Py_ssize_t>(npos));
        if (!rest) return nullptr;
        for (Py_ssize_t i = static_cast<Py_ssize_t>(npos); i < nargs; ++i) {
            PyTuple_SET_ITEM(rest, i - static_cast<Py_ssize_t>(npos), Py_NewRef(args[i]));
        }
        vals[d.varargs] = rest;
    } else if (d.varargs >= 0) {
        // *args is always bound, to an empty tuple when there are no extra arguments.
        vals[d.varargs] = PyTuple_New(0);
        if (!vals[d.varargs]) return nullptr;
    }
    // Extra keywords of a borrowed **kwargs stay here while they can.
    constexpr size_t max_extra = 16;
    std::array<PyObject *, 2 * max_extra> extra;
    size_t n_extra = 0;
    // With a borrowed **kwargs, extra keywords are kept as borrowed (name, value) pointers into
    // the caller's arguments, which outlive this call, and no dict is built. Otherwise the dict is
    // created before any keyword is seen.
    bool keep_extra = d.varkw >= 0 && params[d.varkw].borrowed_kw;
    // Moves the kept extra keywords into the **kwargs dict.
    auto make_dict = [&]() -> bool {
        keep_extra = false;
        vals[d.varkw] = PyDict_New();
        if (!vals[d.varkw]) return false;
        for (size_t k = 0; k < n_extra; ++k) {
            if (PyDict_SetItem(vals[d.varkw], extra[2 * k], extra[2 * k + 1]) < 0) return false;
        }
        n_extra = 0;
        return true;
    };
    if (d.varkw >= 0 && !keep_extra && !make_dict()) return nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + j];
            size_t found = n;
            // A name matched by identity needs no string comparison.
            for (size_t i : d.by_keyword) {
                if (d.names[i] == key) { found = i; break; }
            }
            // Parameter names are interned: an interned key that matched none
            // by identity equals none of them.
            if (found == n && !(PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key))) {
                for (size_t i : d.by_keyword) {
                    // A key that is not a str makes PyUnicode_Compare raise, and the call then
                    // fails with that TypeError.
                    int eq = PyUnicode_Compare(d.names[i], key) == 0;
                    if (eq) { found = i; break; }
                }
                if (PyErr_Occurred()) return nullptr;
            }
            if (found == n) {
                if (d.varkw < 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 fname, key);
                    return nullptr;
                }
                // A repeated name, a name that is not interned, or a seventeenth extra ends the
                // borrowed form: make_dict moves what was kept into a real dict, clears
                // keep_extra, and this and every later extra go straight into the dict.
                if (keep_extra) {
                    // Distinct interned names only: a dict would keep one
                    // value per name.
                    bool distinct = n_extra < max_extra && PyUnicode_CheckExact(key) &&
                                    PyUnicode_CHECK_INTERNED(key);
                    for (size_t k = 0; k < n_extra && distinct; ++k) {
                        distinct = extra[2 * k] != key;
                    }
                    if (distinct) {
                        extra[2 * n_extra] = key;
                        extra[2 * n_extra + 1] = value;
                        ++n_extra;
                        continue;
                    }
                    if (!make_dict()) return nullptr;
                }
                if (PyDict_SetItem(vals[d.varkw], key, value) < 0) return nullptr;
                continue;
            }
            // A keyword that names a parameter already filled by position is rejected the way the
            // interpreter rejects it.
            if (vals[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname,
                             key);
                return nullptr;
            }
            vals[found] = Py_NewRef(value);
        }
    }
    std::vector<std::string> missing;
    bool missing_kwonly = false;
    for (size_t i = 0; i < n; ++i) {
        // Only positional and keyword-only parameters can be missing here. *args is always set,
        // and **kwargs is either a dict or intentionally left null while the extras are kept
        // borrowed. Defaults get a new reference each call.
        if (vals[i] || (keep_extra && static_cast<int>(i) == d.varkw)) continue;
        if (params[i].dflt) {
            vals[i] = Py_NewRef(params[i].dflt.ptr());
        } else {
            missing.push_back(params[i].name);
            missing_kwonly = missing_kwonly || params[i].style == Style::KwOnly;
        }
    }
    if (!missing.empty()) {
        // The word "keyword-only" is used when any missing parameter is keyword-only. Example: a
        // and b both missing gives "f() missing 2 required positional arguments: 'a' and 'b'".
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", fname,
                     missing.size(), missing_kwonly ? "keyword-only" : "positional",
                     missing.size() == 1 ? "" : "s", join_missing(missing).c_str());
        return nullptr;
    }
    // Kinds are checked only after binding has succeeded, in parameter order, so binding errors
    // are reported first.
    for (size_t i : d.checked) {
        if (!check_value(params[i], &vals[i])) return nullptr;
    }
    // Call views vals without owning them; Cleanup releases them after the Impl returns, so
    // anything kept beyond the call needs its own reference.
    Call call{vals, n, self->globals, callable};
    if (keep_extra) {
        call.extra = extra.data();
        call.n_extra = n_extra;
    }
    try {
        py::object result = d.impl(call);
        // An Impl returning an empty object gives None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Visits every object reference the function owns that the collector needs to see: its dict,
// globals, the cached signature and annotations, and each parameter default.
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

// Each default is detached from its py::object before being released, so the Arg is left with no
// default and the object is not released a second time.
int func_clear(PyObject *o) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->signature);
    Py_CLEAR(self->annotations);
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
    // Untracked before anything is released, so the collector never visits a half-freed object.
    // The name fields, which func_clear leaves alone, are released here.
    PyObject_GC_UnTrack(o);
    if (self->weaklist) PyObject_ClearWeakRefs(o);
    func_clear(o);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    if (self->data) {
        // Releases the references taken when the parameter names were interned in make_function.
        for (PyObject *nm : self->data->names) Py_XDECREF(nm);
        delete self->data;
        self->data = nullptr;
    }
    PyObject_GC_Del(o);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Binds like a Python function. Read through an instance it gives a bound method; read through
    // the class, where obj is null or None, it gives itself.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *o) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, o);
}

// Example: name "x", annotation "int" and default 3 give "x: int = 3"; without the annotation they
// give "x=3"; a VarArgs parameter named args gives "*args".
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
    // Built once on first read and then cached. Normal parameters map to POSITIONAL_OR_KEYWORD,
    // and annotations are passed as strings, not types.
    if (self->signature) return Py_NewRef(self->signature);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const auto &a : self->data->spec.args) {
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
        self->signature = sig.release().ptr();
        return Py_NewRef(self->signature);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *get_annotations(PyObject *o, void *) {
    auto *self = reinterpret_cast<FuncObject *>(o);
    // Built once and cached. It maps each annotated parameter, and "return" when a return
    // annotation exists, to its annotation text.
    if (!self->annotations) {
        PyObject *dct = PyDict_New();
        if (!dct) return nullptr;
        for (const auto &a : self->data->spec.args) {
            if (a.annotation.empty()) continue;
            PyObject *v = PyUnicode_FromString(a.annotation.c_str());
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

// Each getter returns a new reference. Each setter refuses deletion and stores any object given to
// it, not only a str.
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
    // The tuple is rebuilt on every read; only Normal parameters with a default are counted.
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
    // The dict is created only once a keyword-only default is found, and it is built afresh on
    // every read.
    PyObject *dct = nullptr;
    for (const auto &a : self->data->spec.args) {
        if (a.style != Style::KwOnly || !a.dflt) continue;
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

// Only the name, qualname, module and doc entries can be set; `__dict__` uses the generic getter
// and setter.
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
    // Readied once, on first call. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call the
    // function with self as the first argument instead of making a bound method. tp_call =
    // PyVectorcall_Call sends calls made through tp_call into func_vectorcall as well.
    static bool ready = false;
    if (!ready) {
        FuncType.tp_name = "zentory_sdk.fast.function";
        FuncType.tp_basicsize = sizeof(FuncObject);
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

py::object Call::lookup(const char *name) const {
    // Resolved at each call, so rebinding a module global is seen at once. The globals dict is
    // searched first, then its `__builtins__` (a module or a dict), and only when globals has no
    // `__builtins__` the interpreter's builtins. A name found nowhere raises the interpreter's
    // NameError text.
    PyObject *v = PyDict_GetItemString(globals, name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");
    if (builtins) {
        PyObject *bd = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
        if (PyDict_Check(bd)) {
            v = PyDict_GetItemString(bd, name);
            if (v) return py::reinterpret_borrow<py::object>(v);
        }
    } else {
        PyObject *bd = PyEval_GetBuiltins();
        v = bd ? PyDict_GetItemString(bd, name) : nullptr;
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

std::string type_error_text(const std::string &name, const char *expected, py::handle given) {
    // Builds the same message that check_value raises for a value of the wrong kind.
    return "Argument '" + name + "' has incorrect type (expected " + expected + ", got " +
           Py_TYPE(given.ptr())->tp_name + ")";
}

// Only exact instances of the type count; a subclass does not.
bool is_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), func_type()); }

py::object make_function(FnSpec spec, Impl impl, py::handle globals) {
    PyTypeObject *tp = func_type();
    // An empty qualname defaults to name. A parameter with a declared kind but no annotation gets
    // one from the kind: Kind::Float with optional set becomes "Optional[float]".
    if (spec.qualname.empty()) spec.qualname = spec.name;
    for (Arg &a : spec.args) {
        if (a.annotation.empty() && a.kind != Kind::Any) {
            a.annotation = kind_name(a.kind);
            if (a.optional) a.annotation = "Optional[" + a.annotation + "]";
        }
    }
    auto *data = new FnData{};
    data->spec = std::move(spec);
    data->impl = std::move(impl);
    for (size_t i = 0; i < data->spec.args.size(); ++i) {
        const Arg &a = data->spec.args[i];
        // Names are interned so that keyword binding in func_vectorcall can usually match a
        // parameter by identity.
        PyObject *nm = PyUnicode_InternFromString(a.name.c_str());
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
        // The bare "*" is written before the first keyword-only parameter only when there is no
        // *args. Example: qualname "f", a normal parameter a and a keyword-only b with default 1
        // give "f(a, *, b=1)".
        if (a.style == Style::KwOnly && !star_done && data->varargs < 0) {
            sig += "*, ";
            star_done = true;
        }
        sig += param_text(a);
    }
    sig += ")";
    if (!data->spec.returns.empty()) sig += " -> " + data->spec.returns;
    std::string doc = sig + "\n" + data->spec.doc;

    auto *self = PyObject_GC_New(FuncObject, tp);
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
    // `__module__` comes from globals["__name__"], or is None when globals is not a dict or has no
    // name.
    PyObject *modname = PyDict_Check(globals.ptr())
                            ? PyDict_GetItemString(globals.ptr(), "__name__")
                            : nullptr;
    self->module = modname ? Py_NewRef(modname) : Py_NewRef(Py_None);
    self->doc = PyUnicode_FromString(doc.c_str());
    self->signature = nullptr;
    self->annotations = nullptr;
    self->data = data;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    // From here on `result` owns the object and its FnData, so the throw below releases everything
    // through func_dealloc.
    auto result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
    if (!self->name || !self->qualname || !self->doc) throw py::error_already_set();
    return result;
}

} // namespace zf

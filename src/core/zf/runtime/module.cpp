/*
 * Fills an extension module's namespace dict with imported names, functions backed by C++ and
 * classes, and runs the init and exec steps of its import. Module writes straight into the
 * module's __dict__. ClassDef gathers a class body in its own dict until finish builds the class
 * with types.new_class and binds it through Module::set. init_module runs from PyInit and refuses
 * sub-interpreters. exec_module runs the body once per interpreter and turns a failure into an
 * ImportError naming the module, with the first error as its cause.
 */
#include "zf/runtime/module.hpp"
#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

namespace zf {

bool Module::is_main() const {
    // A missing __name__, or one that is not a str, counts as not main.
    py::object name = ns_.contains("__name__") ? py::object(ns_["__name__"]) : py::object(py::none());
    return py::isinstance<py::str>(name) && name.cast<std::string>() == "__main__";
}

py::object Module::import(const char *module, const char *alias) {
    py::object mod = py::module_::import(module);
    if (alias) {
        ns_[alias] = mod;
    } else {
        // `import a.b` binds `a`
        std::string top(module);
        // Without an alias a dotted path binds its top package, as Python does: import("os.path")
        // binds "os" to the os module but still returns os.path.
        auto dot = top.find('.');
        if (dot != std::string::npos) {
            top = top.substr(0, dot);
            ns_[top.c_str()] = py::module_::import(top.c_str());
        } else {
            ns_[module] = mod;
        }
    }
    return mod;
}

void Module::from(const char *module, std::initializer_list<const char *> names) {
    py::object mod = py::module_::import(module);
    for (const char *n : names) {
        // When the package has no such attribute, "module.n" is imported as a submodule; if that
        // import fails too, its error propagates.
        if (py::hasattr(mod, n)) {
            ns_[n] = mod.attr(n);
        } else {
            // a submodule not yet imported by its package
            std::string full = std::string(module) + "." + n;
            ns_[n] = py::module_::import(full.c_str());
        }
    }
}

py::object Module::def(FnSpec spec, Impl impl) {
    // The name is copied first because spec is moved into make_function.
    std::string name = spec.name;
    py::object f = make_function(std::move(spec), std::move(impl), ns_);
    ns_[name.c_str()] = f;
    return f;
}

py::object Module::get(const char *name) const { return steal(lookup_name(ns_.ptr(), name)); }

ClassDef::ClassDef(Module &m, std::string name, py::tuple bases, std::string doc)
    : m_(m), name_(std::move(name)), bases_(std::move(bases)) {
    // __module__ is the module's __name__ at this moment, so classes of a module run as a script
    // get "__main__".
    dict_["__module__"] = m_.ns()["__name__"];
    dict_["__qualname__"] = name_;
    if (!doc.empty()) dict_["__doc__"] = doc;
}

py::object ClassDef::fn(FnSpec &spec, Impl impl) {
    // spec is taken by reference so that the filled-in "Class.method" qualname reaches
    // make_function; the globals of every method are the module's namespace.
    if (spec.qualname.empty()) spec.qualname = name_ + "." + spec.name;
    return make_function(std::move(spec), std::move(impl), m_.ns());
}

ClassDef &ClassDef::method(FnSpec spec, Impl impl) {
    std::string name = spec.name;
    dict_[name.c_str()] = fn(spec, std::move(impl));
    return *this;
}

ClassDef &ClassDef::static_method(FnSpec spec, Impl impl) {
    std::string name = spec.name;
    py::object f = fn(spec, std::move(impl));
    dict_[name.c_str()] = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    return *this;
}

ClassDef &ClassDef::class_method(FnSpec spec, Impl impl) {
    std::string name = spec.name;
    py::object f = fn(spec, std::move(impl));
    dict_[name.c_str()] = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
    return *this;
}

ClassDef &ClassDef::attr(const std::string &name, py::handle value) {
    dict_[name.c_str()] = value;
    return *this;
}

py::object ClassDef::finish() {
    // types.new_class resolves the metaclass of the bases, as a class
    // statement does.
    py::object types = py::module_::import("types");
    // Copying the py::dict handle shares the same dict, and capturing it by value keeps it alive
    // for the body callback.
    py::dict ns = dict_;
    py::object body = py::cpp_function([ns](py::dict target) {
        for (auto item : ns) {
            // __qualname__ is not put into the namespace the class is built from; it is set on the
            // class once the class exists.
            if (item.first.cast<std::string>() == "__qualname__") continue;
            target[item.first] = item.second;
        }
    });
    // The empty dict holds the class keywords, so the metaclass comes only from the bases.
    py::object cls = types.attr("new_class")(name_, bases_, py::dict(), body);
    cls.attr("__qualname__") = name_;
    m_.set(name_.c_str(), cls);
    return cls;
}

void with_context(py::handle mgr, const std::function<void(py::handle entered)> &body,
                  ExitSees sees) {
    // __exit__ is fetched before __enter__ runs, so a manager without __exit__ fails before it is
    // entered.
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(mgr));
    py::object exit = get_attr(type, ZF_NAME("__exit__"));
    py::object entered = park_call(get_attr(type, ZF_NAME("__enter__")), mgr);
    auto leave = [&] { park_call(exit, mgr, py::none(), py::none(), py::none()); };
    if (sees == ExitSees::nothing) {
        // Converting C++ exceptions inside the body means try_finally sees one kind of error, and
        // leave runs on every path.
        try_finally([&] { as_python_error([&] { body(entered); }); }, leave);
        return;
    }
    // __exit__ is called exactly once: here with the error's details, or through leave after the
    // body returns normally.
    try {
        as_python_error([&] { body(entered); });
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        py::object suppress = park_call(exit, mgr, e.type(), e.value(), trace);
        int yes = PyObject_IsTrue(suppress.ptr());
        if (yes < 0) throw py::error_already_set();
        // A false result re-raises the body's error; a failing truth test raises that failure
        // instead.
        if (!yes) throw;
        return;
    }
    leave();
}

py::object get_logger(const std::string &name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

namespace {

// The module's path: its spec's name (a module run by the package's runner is
// named "__main__" but keeps its spec), else its name, else `leaf`. New
// reference; leaves no error set.
PyObject *module_path(PyObject *module, const char *leaf) {
    PyObject *name = nullptr;
    // __spec__.name is used first; a missing or None spec, or a name that is not a str, falls back
    // to __name__ and then to leaf, and each fallback clears the lookup error.
    if (PyObject *spec = PyObject_GetAttrString(module, "__spec__")) {
        if (spec != Py_None) name = PyObject_GetAttrString(spec, "name");
        Py_DECREF(spec);
    }
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        PyErr_Clear();
        name = PyModule_GetNameObject(module);
    }
    if (!name) {
        PyErr_Clear();
        name = PyUnicode_FromString(leaf);
    }
    return name;
}

// With an error set: replaces it by an ImportError that names the module and
// the error, which becomes its cause (and context, as `raise ... from` sets).
void name_import_error(PyObject *module, const char *leaf) {
    PyObject *type, *cause, *tb;
    PyErr_Fetch(&type, &cause, &tb);
    // Normalising makes cause an exception instance, and the traceback is attached to it so that
    // it survives as the ImportError's __cause__.
    PyErr_NormalizeException(&type, &cause, &tb);
    if (!cause) {
        PyErr_Restore(type, cause, tb);
        return;
    }
    if (tb) PyException_SetTraceback(cause, tb);
    PyObject *name = module_path(module, leaf);
    PyObject *why = PyObject_Str(cause);
    // An empty message is replaced by the type's name, so a bare KeyError() reads "pkg.mod:
    // KeyError".
    if (!why || PyUnicode_GetLength(why) <= 0) {
        Py_XDECREF(why);
        PyErr_Clear();
        why = PyUnicode_FromString(Py_TYPE(cause)->tp_name);
    }
    PyObject *text = name && why ? PyUnicode_FromFormat("%U: %U", name, why) : nullptr;
    Py_XDECREF(why);
    if (!text) { // out of memory: the original error stands
        Py_XDECREF(name);
        PyErr_Clear();
        PyErr_Restore(type, cause, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetImportError(text, name, nullptr);
    Py_DECREF(text);
    Py_DECREF(name);
    PyObject *itype, *error, *itb;
    PyErr_Fetch(&itype, &error, &itb);
    PyErr_NormalizeException(&itype, &error, &itb);
    if (error) {
        // Both setters steal a reference, so cause needs one more: the fetched reference goes to
        // one setter and this new one to the other.
        Py_INCREF(cause);
        PyException_SetContext(error, cause); // steals
        PyException_SetCause(error, cause);   // steals
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(itype, error, itb);
}

} // namespace

PyObject *init_module(PyModuleDef *def, const char *path) {
    // Refused before pybind11 is touched, with an ImportError whose name is path.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyObject *name = PyUnicode_FromString(path);
        PyObject *text = PyUnicode_FromFormat(
            "%s cannot be loaded in a sub-interpreter; import it in the main interpreter", path);
        if (name && text) PyErr_SetImportError(text, name, nullptr);
        Py_XDECREF(text);
        Py_XDECREF(name);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        return PyModuleDef_Init(def);
    } catch (...) {
        set_error_from_exception();
    }
    return nullptr;
}

int exec_module(PyObject *module, const char *leaf, void (*body)(Module &)) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        // Keyed by the spec's name; the module is cached only after the body finishes, so a body
        // that fails runs again on the next import.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            Module zm(m);
            body(zm);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        set_error_from_exception();
    }
    // Reached only after a C++ exception has been turned into a Python error.
    name_import_error(module, leaf);
    return -1;
}

void basic_config_info() {
    py::object logging = py::module_::import("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
}

} // namespace zf

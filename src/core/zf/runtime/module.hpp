// Module-level conventions shared by every extension module of the package.
#pragma once

#include "zf/runtime/func.hpp"
#include "zf/runtime/gil.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace zf {
namespace py = pybind11;

// Wraps the module being executed. Imported names are stored as module
// attributes at load, and code looks them up in the module namespace at call
// time (Call::lookup), so that replacing a module attribute takes effect.
class Module {
  public:
    // Every module joins the process's exit gate as it loads (zf/runtime/gil.hpp).
    explicit Module(py::module_ m) : m_(std::move(m)), ns_(m_.attr("__dict__")) {
        install_exit_gate();
    }

    py::dict ns() const { return ns_; }
    bool is_main() const;

    // import module [as alias]
    py::object import(const char *module, const char *alias = nullptr);
    // from module import name [as alias], ...
    void from(const char *module, std::initializer_list<const char *> names);

    py::object def(FnSpec spec, Impl impl);
    void set(const char *name, py::handle value) { ns_[name] = value; }
    py::object get(const char *name) const; // late lookup (lookup_name)

  private:
    py::module_ m_;
    py::dict ns_;
};

// Builds a Python class (a real `type`, optionally subclassing Python bases)
// whose methods are C++ functions. Instances keep their state in their
// __dict__, like instances of a class written in Python.
class ClassDef {
  public:
    ClassDef(Module &m, std::string name, py::tuple bases = py::tuple(), std::string doc = "");

    ClassDef &method(FnSpec spec, Impl impl);
    ClassDef &static_method(FnSpec spec, Impl impl);
    ClassDef &class_method(FnSpec spec, Impl impl);
    ClassDef &attr(const std::string &name, py::handle value);

    // Creates the class and binds it in the module.
    py::object finish();

  private:
    py::object fn(FnSpec &spec, Impl impl);
    Module &m_;
    std::string name_;
    py::tuple bases_;
    py::dict dict_;
};

// What __exit__ is told when an error leaves the body of a with statement.
enum class ExitSees {
    error,   // (type, value, traceback), as the with statement tells it
    nothing, // (None, None, None) on every way out; it cannot suppress the error
};

// The with statement: enters `mgr` (special methods looked up on its type),
// runs `body` with the entered value and leaves it on every path, with the
// error passing through unless __exit__ suppresses it. Entering and leaving
// are parked calls (zf/runtime/daemon_call.hpp). With ExitSees::nothing, an
// error raised by __exit__ replaces the body's, which becomes its context.
void with_context(py::handle mgr, const std::function<void(py::handle entered)> &body,
                  ExitSees sees = ExitSees::error);

// Runs `f`, turning a C++ exception into the matching Python error (as
// set_error_from_exception does) raised as py::error_already_set, so that
// Python-level handlers see it.
template <class F> void as_python_error(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (py::error_already_set &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        throw py::error_already_set();
    }
}

// Logging through the standard logging facility.
py::object get_logger(const std::string &name);
void basic_config_info();

// The body of a module's init function (PyInit_...): gives `def` for
// multi-phase initialisation, or null with the error set. In a sub-interpreter
// the module fails to load at once, with an ImportError that names it (`path`)
// and says why: pybind11's set-up cannot serve one (it would take the GIL
// through the main interpreter's state of the thread, and wait for ever).
PyObject *init_module(PyModuleDef *def, const char *path);

// Runs a module's body in the exec step of its import (multi-phase
// initialisation), once per interpreter as pybind11's own module macro does.
// A failure becomes an ImportError whose text names the module and the cause,
// "zentory_sdk.fast.train.initialize: No module named 'zentory_sdk.dto'",
// with the original error as its cause. `leaf` names the module when its
// spec cannot. Returns 0, or -1 with the error set.
int exec_module(PyObject *module, const char *leaf, void (*body)(Module &));

} // namespace zf

// Defines the module's body. The build sets ZF_MODULE_NAME to the last part
// of the module path and ZF_MODULE_PATH to the whole path.
#define ZF_MODULE(var) ZF_MODULE_AS(ZF_MODULE_NAME, var)
#define ZF_MODULE_AS(leaf, var)                                                                \
    static void zf_module_body(::zf::Module &);                                                \
    static int zf_exec_module(PyObject *zf_pm) {                                               \
        return ::zf::exec_module(zf_pm, PYBIND11_TOSTRING(leaf), &zf_module_body);             \
    }                                                                                          \
    PYBIND11_PLUGIN_IMPL(leaf) {                                                               \
        PYBIND11_CHECK_PYTHON_VERSION                                                          \
        static ::pybind11::detail::slots_array zf_slots =                                      \
            ::pybind11::detail::init_slots(&zf_exec_module);                                   \
        static PyModuleDef zf_def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(leaf), nullptr, 0,  \
                                  nullptr, zf_slots.data(), nullptr, nullptr, nullptr};        \
        return ::zf::init_module(&zf_def, ZF_MODULE_PATH);                                     \
    }                                                                                          \
    static void zf_module_body(::zf::Module &var)

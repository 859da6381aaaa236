// Python-visible functions implemented in C++.
//
// A zf function is a callable object with a real Python signature: it binds
// positional and keyword arguments to named parameters, applies defaults,
// checks declared parameter kinds exactly, exposes __signature__, __doc__,
// __annotations__, __name__, __qualname__ and __module__, and binds like a
// plain Python function when stored in a class (so it works as a method).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"

namespace zf {
namespace py = pybind11;

// Declared kind of a parameter.
enum class Kind {
    Any,        // not tested
    Str,        // exactly str
    Int,        // exactly int (bool is not an int)
    Float,      // exactly float or int; error names the parameter
    FloatConv,  // anything float() accepts through the number protocol; the
                // conversion's own error does not name the parameter
    Dict,
    List,
    Set,
    Tuple,
};

enum class Style { Normal, VarArgs, KwOnly, VarKw };

struct Arg {
    std::string name;
    Kind kind = Kind::Any;
    bool optional = false;  // None is accepted besides the declared kind
    py::object dflt;        // null handle: no default (required)
    // Source text of the annotation. Left empty on a parameter with a kind, it
    // is the kind's type name ("int", "str", "float", "dict", ...), as
    // "Optional[...]" when None is accepted; "" on a parameter of any kind
    // means no annotation.
    std::string annotation;
    Style style = Style::Normal;
    bool borrowed_kw = false; // **kwargs: see borrowed()

    Arg() = default;
    explicit Arg(std::string n) : name(std::move(n)) {}
    Arg &&k(Kind kd) && { kind = kd; return std::move(*this); }
    Arg &&opt() && { optional = true; return std::move(*this); }
    Arg &&ann(std::string a) && { annotation = std::move(a); return std::move(*this); }
    Arg &&kwonly() && { style = Style::KwOnly; return std::move(*this); }
    template <typename T> Arg &&d(T &&v) && {
        dflt = py::cast(std::forward<T>(v));
        return std::move(*this);
    }
    Arg &&d(py::object v) && { dflt = std::move(v); return std::move(*this); }
    Arg &&dnone() && { dflt = py::none(); return std::move(*this); }
    // On a **kwargs parameter: the extra keywords stay in the call's own
    // argument array when they can (distinct interned names), and no dict is
    // made; read them with Call::each_keyword.
    Arg &&borrowed() && { borrowed_kw = true; return std::move(*this); }
};

inline Arg arg(std::string name) { return Arg(std::move(name)); }
inline Arg varargs(std::string name) { Arg a(std::move(name)); a.style = Style::VarArgs; return a; }
inline Arg varkw(std::string name) { Arg a(std::move(name)); a.style = Style::VarKw; return a; }

struct Call;
using Impl = std::function<py::object(Call &)>;

struct FnSpec {
    std::string name;
    std::vector<Arg> args;
    std::string returns;  // result annotation text, "" for none
    std::string doc;      // docstring after the signature line
    std::string qualname; // defaults to name
};

// Bound arguments of one call, in parameter order.
struct Call {
    PyObject **values;   // owned references, one per parameter
    size_t count;
    PyObject *globals;   // the defining module's namespace
    PyObject *func;      // the zf function object
    // The extra keywords of a borrowed **kwargs parameter when no dict was
    // made (its value is then null): name, value, name, value, ... in call
    // order, borrowed from the caller.
    PyObject *const *extra = nullptr;
    size_t n_extra = 0;

    py::handle operator[](size_t i) const { return values[i]; }
    // f(name, value) for each extra keyword of the **kwargs parameter at
    // position i, in call order, whether or not a dict was made for them.
    template <typename F> void each_keyword(size_t i, F &&f) const {
        if (!values[i]) {
            for (size_t k = 0; k < n_extra; ++k) f(extra[2 * k], extra[2 * k + 1]);
            return;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(values[i], &pos, &key, &value)) f(key, value);
    }
    // Looks a module-level name up at call time (see lookup_name).
    py::object lookup(const char *name) const;
    // The same for a str name (an interned one, ZF_NAME("x")), which spares
    // making a str per lookup on a path that runs often.
    py::object lookup(PyObject *name) const;
    py::dict globals_dict() const { return py::reinterpret_borrow<py::dict>(globals); }
};

// Creates a function object. `globals` is the namespace the function resolves
// names in (its module's __dict__); `module` is the module name shown.
py::object make_function(FnSpec spec, Impl impl, py::handle globals);

// The typed-parameter type error text.
std::string type_error_text(const std::string &name, const char *expected, py::handle given);

// ---- late lookup of module-level names ----

// New reference to the value `name` has now in the module namespace
// `globals`, else in builtins (the namespace's own __builtins__ when it has
// one, else the interpreter's), as a Python function resolves a global name;
// null with NameError set when neither has it. Plain C-API and no C++
// exception, so that code that must not unwind through C++ frames (a daemon
// thread's reader) can use it too. Call::lookup and Module::get are this.
PyObject *lookup_name(PyObject *globals, const char *name);
PyObject *lookup_name(PyObject *globals, PyObject *name);

// ---- C++ exceptions as Python errors ----

// Inside a catch block: sets the Python error that the C++ exception being
// handled stands for. This is the one translation every entry point uses:
//   py::error_already_set        the Python error it holds
//   py::value_error, ... (pybind11's builtin exceptions)  that error
//   std::bad_alloc               MemoryError
//   any other std::exception     RuntimeError with its what() text
//   anything else                RuntimeError "unknown C++ exception"
// A forced unwind (a thread being ended at interpreter exit) is not an
// error: it is rethrown.
void set_error_from_exception();

// ---- parameters by name ----

// The position of parameter `name` in `args`, resolved where a function is
// made (so a parameter list built at run time, with optional parameters in
// the middle, still gives each name its place). std::logic_error when there
// is no such parameter, so a renamed parameter fails at import, not later.
size_t param_index(const std::vector<Arg> &args, std::string_view name);

// std::logic_error (naming `where`) unless `args` are exactly `names`, in
// that order.
void check_param_names(const std::string &where, const std::vector<Arg> &args,
                       const std::string_view *names, size_t n);

// A fixed parameter list named once, read by name rather than by a number
// that a reordered list would silently shift:
//
//   using P = Params<"self", "path", "timeout">;
//   ... c[P::at<"timeout">] ...                   // a constant; an unknown name does not compile
//   m.def(P::check({.name = "f", .args = {arg("self"), arg("path"), ...}}), impl);
//
// check() verifies, where the function is made, that its declared parameter
// list has exactly these names in this order (std::logic_error otherwise). For a list
// whose length depends on run-time choices, use param_index instead.
template <NameText... N> struct Params {
    template <NameText X> static consteval size_t index_of() {
        for (size_t i = 0; i < sizeof...(N); ++i) {
            if (names[i] == std::string_view(X.text)) return i;
        }
        throw "not a parameter of this list"; // not a constant: the use does not compile
    }
    template <NameText X> static constexpr size_t at = index_of<X>();

    static FnSpec check(FnSpec spec) {
        check_param_names(spec.name, spec.args, names, sizeof...(N));
        return spec;
    }
    // self.<name> = the argument of that name, for each name in turn: the
    // constructors that keep their parameters as attributes of the same name.
    template <NameText... X> static void store_as_attributes(const Call &c, py::handle self) {
        (set_attr(self, name<X>(), c[at<X>]), ...);
    }
    // The same for a parameter list made on its own (shared by several classes).
    static std::vector<Arg> check(std::vector<Arg> args) {
        check_param_names("parameter list", args, names, sizeof...(N));
        return args;
    }

  private:
    static constexpr std::string_view names[] = {std::string_view(N.text)...};
};

} // namespace zf

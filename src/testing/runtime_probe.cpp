// Functions that exercise the shared helpers from Python: argument binding,
// the translation of C++ exceptions, late lookup, parameters read by name and
// the exit gate.
// Built for the tests only (ZF_TEST_MODULES), never installed.
#include "zf/runtime/gil.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace zf;

namespace {

// The bound values, in parameter order.
py::object bound_values(Call &c) {
    // The tuple has one slot per declared parameter, c.count in all, so in bind_all the varargs
    // and varkw slots appear as single values: calling bind_all(1) gives six entries, a, b, rest,
    // c, d and kw.
    py::tuple out(c.count);
    for (size_t i = 0; i < c.count; ++i) out[i] = c[i];
    return out;
}

// Throws the C++ exception called `kind`.
[[noreturn]] void throw_kind(const std::string &kind) {
    // The ZeroDivisionError is set before the throw, so error_already_set captures it and this
    // kind yields an error Python already holds rather than one made from a C++ message.
    if (kind == "python") {
        PyErr_SetString(PyExc_ZeroDivisionError, "a Python error");
        throw py::error_already_set();
    }
    if (kind == "value_error") throw py::value_error("a value error");
    if (kind == "type_error") throw py::type_error("a type error");
    if (kind == "key_error") throw py::key_error("a key error");
    if (kind == "index_error") throw py::index_error("an index error");
    if (kind == "attribute_error") throw py::attribute_error("an attribute error");
    // These four are standard library exceptions, not pybind11 ones, so they take the translation
    // path for plain C++ errors.
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "runtime_error") throw std::runtime_error("a C++ failure");
    if (kind == "out_of_range") throw std::out_of_range("a C++ range failure");
    if (kind == "logic_error") throw std::logic_error("a C++ logic failure");
    // Any unknown kind ends here, and an int lies outside every std::exception handler.
    throw 42; // not a std::exception
}

using NamedParams = Params<"first", "second", "third">;

} // namespace

ZF_MODULE(m) {
    // One signature mixes a default, varargs, keyword-only parameters with and without a default,
    // and a keyword catch-all, so binding is exercised across all these kinds.
    m.def({.name = "bind_all",
           .args = {arg("a"), arg("b").d(2), varargs("rest"), arg("c").kwonly(),
                    arg("d").kwonly().d(4), varkw("kw")},
           .doc = "The bound values: (a, b, rest, c, d, kw)."},
          bound_values);

    m.def({.name = "keyword_only",
           .args = {arg("a"), arg("b").d(2), arg("c").kwonly(), arg("d").kwonly().d(4)},
           .doc = "The bound values: (a, b, c, d)."},
          [](Call &c) -> py::object { return py::make_tuple(c[0], c[1], c[2], c[3]); });

    m.def({.name = "borrowed_kw",
           .args = {arg("a"), varkw("kw").borrowed()},
           .doc = "a and the extra keywords as a list of (name, value) in call order."},
          [](Call &c) -> py::object {
              py::list seen;
              // Slot 1 is the borrowed keyword parameter; the handles k and v own nothing, so
              // make_tuple takes its own references before the callback returns.
              c.each_keyword(1, [&](PyObject *k, PyObject *v) {
                  seen.append(py::make_tuple(py::handle(k), py::handle(v)));
              });
              return py::make_tuple(c[0], seen);
          });

    m.def({.name = "kinds",
           .args = {arg("s").k(Kind::Str), arg("i").k(Kind::Int), arg("f").k(Kind::Float),
                    arg("fc").k(Kind::FloatConv), arg("d").k(Kind::Dict).d(py::object(py::dict())),
                    arg("l").k(Kind::List).d(py::object(py::list())), arg("st").k(Kind::Set).d(py::object(py::set())),
                    arg("t").k(Kind::Tuple).d(py::object(py::tuple())),
                    arg("o").k(Kind::Int).opt().dnone()},
           .doc = "The bound values, after the kind checks."},
          bound_values);

    // throw_kind never returns, so the lambda needs no return statement and payload is never read.
    m.def({.name = "raise_cpp",
           .args = {arg("kind").k(Kind::Str), arg("payload").dnone()},
           .doc = "Throws the C++ exception named by kind out of the function."},
          [](Call &c) -> py::object { throw_kind(c[0].cast<std::string>()); });

    m.def({.name = "caught_as_python",
           .args = {arg("kind").k(Kind::Str)},
           .doc = "(type, str(error)) of the Python error that as_python_error makes of the\n"
                  "C++ exception named by kind, caught in C++."},
          [](Call &c) -> py::object {
              std::string kind = c[0].cast<std::string>();
              try {
                  // Whatever as_python_error makes of the C++ exception arrives here as
                  // error_already_set, and the tuple reports its type and message.
                  as_python_error([&] { throw_kind(kind); });
              } catch (py::error_already_set &e) {
                  return py::make_tuple(e.type(), py::str(e.value()));
              }
              // Reached only if as_python_error returns without throwing.
              return py::none();
          });

    // target starts as the module's value of len, but late reads it again at each call, so
    // rebinding target from Python changes what late calls.
    m.set("target", m.get("len"));
    m.def({.name = "late",
           .args = {arg("value")},
           .doc = "target(value), target looked up at the call."},
          [](Call &c) -> py::object { return call(c.lookup("target"), c[0]); });
    m.def({.name = "late_name",
           .args = {arg("name").k(Kind::Str)},
           .doc = "The value the name has now for this module (module, then builtins)."},
          [](Call &c) -> py::object { return c.lookup(c[0].cast<std::string>().c_str()); });

    // NamedParams::check compares these parameter names with the ones the code reads by name.
    m.def(NamedParams::check({.name = "named",
                              .args = {arg("first"), arg("second"), arg("third").d(3)},
                              .doc = "(third, second, first), read by name."}),
          [](Call &c) -> py::object {
              using P = NamedParams;
              // Reading by name gives third index 2 and first index 0, whatever the order of the
              // returned tuple.
              return py::make_tuple(c[P::at<"third">], c[P::at<"second">], c[P::at<"first">]);
          });
    m.def({.name = "make_misnamed",
           .args = {},
           .doc = "Makes a function whose parameters are not the ones its code reads by name."},
          [](Call &c) -> py::object {
              // The check runs when make_misnamed is called, so a mismatch from the swapped second
              // and third shows up at that call and not at import.
              return make_function(
                  NamedParams::check({.name = "misnamed",
                                      .args = {arg("first"), arg("third"), arg("second")}}),
                  [](Call &) { return py::object(py::none()); }, c.globals);
          });
    m.def({.name = "index_in_list",
           .args = {arg("name").k(Kind::Str), arg("with_middle").d(false)},
           .doc = "The position of a parameter in a list built at run time."},
          [](Call &c) -> py::object {
              // With with_middle false, output_dir is at index 2; adding model_id first moves it
              // to 3, while self and client stay at 0 and 1.
              std::vector<Arg> args = {arg("self"), arg("client")};
              if (truthy(c[1])) args.push_back(arg("model_id"));
              args.push_back(arg("output_dir"));
              return py::int_(param_index(args, c[0].cast<std::string>()));
          });

    m.def({.name = "gated",
           .args = {arg("fn")},
           .doc = "fn() as a call that the exit gate knows to be under way."},
          [](Call &c) -> py::object {
              return gated([&]() -> py::object {
                  // The call to fn runs inside gated, so it counts as under way for the exit gate
                  // until it returns or throws.
                  return call(c[0]);
              });
          });
    m.def({.name = "note_this_thread", .args = {}, .doc = "Notes the calling thread."},
          [](Call &) -> py::object {
              // The thread passed to park_on_terminate_if_alive must have called this first; the
              // parking applies only to threads that noted themselves.
              note_this_thread();
              return py::none();
          });
    m.def({.name = "park_on_terminate_if_alive",
           .args = {arg("thread")},
           .doc = "The thread stops at std::terminate, if it is alive and noted itself."},
          [](Call &c) -> py::object {
              park_on_terminate_if_alive(c[0]);
              return py::none();
          });
    m.def({.name = "terminate", .args = {}, .doc = "std::terminate(), as a C++ fault would."},
          [](Call &) -> py::object { std::terminate(); });
}

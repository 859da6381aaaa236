// Interned names (attribute names, dict keys, keyword names), each made once
// per process on first use and kept for the life of the process:
//
//   zf::name<"total">()          the interned str "total" (borrowed)
//   ZF_NAME("total")             the same, as an expression macro
//   zf::name_tuple<"dim">()      the tuple ("dim",) of interned names, for
//                                the keyword names of a vectorcall
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace zf {
namespace py = pybind11;

// A string literal usable as a template argument.
template <std::size_t N> struct NameText {
    char text[N];
    consteval NameText(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The interned str of `T` (a borrowed reference that stays valid).
template <NameText T> PyObject *name() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([] {
            PyObject *s = PyUnicode_InternFromString(T.text);
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        })
        .get_stored()
        .ptr();
}

// The tuple of the interned names `T...` (borrowed, stays valid).
template <NameText... T> PyObject *name_tuple() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([] {
            PyObject *t = PyTuple_Pack(sizeof...(T), name<T>()...);
            if (!t) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(t);
        })
        .get_stored()
        .ptr();
}

} // namespace zf

#define ZF_NAME(text) (::zf::name<text>())

// Interned names (attribute names, dict keys, keyword names), each made once
// per process on first use and kept for the life of the process:
//
//   zf::name<"total">()          the interned str "total" (borrowed)
//   ZF_NAME("total")             the same, as an expression macro
//   zf::name_tuple<"dim">()      the tuple ("dim",) of interned names, for
//                                the keyword names of a vectorcall
#pragma once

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

// Each is made on first use with the GIL held and never given it up while
// made: a first use can come on a daemon thread while the interpreter ends,
// and a GIL given up there is never given back (a std::call_once guarded by
// releasing the GIL, as pybind11's call-once store does, would unwind that
// thread through a destructor that may not throw, which aborts the process).
// Should two threads make the same one (building a tuple can run the garbage
// collector, and finalizers can switch threads), both stay valid: none is
// ever released.

// The interned str of `T` (a borrowed reference that stays valid).
template <NameText T> PyObject *name() {
    static PyObject *made = nullptr;
    if (!made) {
        PyObject *s = PyUnicode_InternFromString(T.text);
        if (!s) throw py::error_already_set();
        made = s;
    }
    return made;
}

// The tuple of the interned names `T...` (borrowed, stays valid).
template <NameText... T> PyObject *name_tuple() {
    static PyObject *made = nullptr;
    if (!made) {
        PyObject *t = PyTuple_Pack(sizeof...(T), name<T>()...);
        if (!t) throw py::error_already_set();
        made = t;
    }
    return made;
}

} // namespace zf

#define ZF_NAME(text) (::zf::name<text>())

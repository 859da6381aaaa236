// Input rows of the isolation forest: the array as the kernels read it, and
// NumPy's comparison of its elements with a split point (a Python float).
//
// Comparisons follow NumPy's rules for an array of the input's type against
// a Python float: float32 and float16 rows are compared with the split point
// rounded to their own type, integer rows as float64.
#pragma once

#include "zf/runtime/func.hpp"

#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <type_traits>

namespace zf::isotrees {

// float(v) for a number, with the conversion's own errors.
inline double as_double(py::handle v) {
    const double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// A C-contiguous array of one of the element types below, native byte order.
// Other numeric types are converted to float64 first, which changes no
// comparison result (NumPy compares them as float64 as well).
enum class DType { F64, F32, F16, F80, I64, U64 };

struct Rows {
    py::object array; // keeps the data alive
    const void *data = nullptr;
    int64_t n = 0;
    int64_t d = -1; // -1: one-dimensional input, rows without a column axis
    DType dtype = DType::F64;
};

// The rows of X (anything numpy.asarray takes), with NumPy's errors for
// inputs of the wrong shape.
Rows rows_of(Call &c, py::handle X);

// Element access and NumPy's comparison of an element with a Python float.
template <class S> struct Elem;

template <> struct Elem<double> {
    using V = double;
    static V load(const double *p) { return *p; }
    static bool less(V x, double s) { return x < s; }
    static double as_double(V x) { return x; }
};
template <> struct Elem<float> {
    using V = float;
    static V load(const float *p) { return *p; }
    static bool less(V x, double s) { return x < static_cast<float>(s); }
    static double as_double(V x) { return x; }
};
struct Half {
    uint16_t bits;
};
template <> struct Elem<Half> {
    using V = float; // every half value is exact in float
    static V load(const Half *p) { return static_cast<float>(std::bit_cast<_Float16>(p->bits)); }
    static bool less(V x, double s) { return x < static_cast<float>(static_cast<_Float16>(s)); }
    static double as_double(V x) { return x; }
};
template <> struct Elem<long double> {
    using V = long double;
    static V load(const long double *p) { return *p; }
    static bool less(V x, double s) { return x < static_cast<long double>(s); }
    static double as_double(V x) { return static_cast<double>(x); }
};
template <> struct Elem<int64_t> {
    using V = int64_t;
    static V load(const int64_t *p) { return *p; }
    static bool less(V x, double s) { return static_cast<double>(x) < s; }
    static double as_double(V x) { return static_cast<double>(x); }
};
template <> struct Elem<uint64_t> {
    using V = uint64_t;
    static V load(const uint64_t *p) { return *p; }
    static bool less(V x, double s) { return static_cast<double>(x) < s; }
    static double as_double(V x) { return static_cast<double>(x); }
};

// f(tag), tag a null pointer to the element type of `t`.
template <class F> decltype(auto) with_type(DType t, F &&f) {
    switch (t) {
    case DType::F32: return f(static_cast<const float *>(nullptr));
    case DType::F16: return f(static_cast<const Half *>(nullptr));
    case DType::F80: return f(static_cast<const long double *>(nullptr));
    case DType::I64: return f(static_cast<const int64_t *>(nullptr));
    case DType::U64: return f(static_cast<const uint64_t *>(nullptr));
    default: return f(static_cast<const double *>(nullptr));
    }
}

// The element type a with_type tag points to.
template <class Tag> using ElementOf = std::remove_cv_t<std::remove_pointer_t<Tag>>;

} // namespace zf::isotrees

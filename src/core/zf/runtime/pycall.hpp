// Python calls written in C++ through the public C-API, each raising
// py::error_already_set with the interpreter's own error on failure:
// attribute and item access, method calls (positional and keyword, through
// vectorcall), integer conversion, and the "except Exception" wrapper.
//
// Names are PyObject* str objects, usually interned ones from zf/names.hpp.
//
// Which style for attributes, items and method calls:
//   - Code that runs again and again while the program works (per call of a
//     function called often, per training step, per batch, per hook call,
//     per element) uses these helpers with interned names:
//     get_attr(obj, ZF_NAME("x")), set_attr, call_method, call_kw. They make
//     no str from a C string and no bound method or keyword dict per call.
//   - Code that runs once or rarely (module set-up, class building, a
//     launch, an error path, a demonstration) uses pybind11's
//     obj.attr("x") and obj.attr("f")(..., py::arg("k") = v), which read
//     more plainly there.
// Within one function keep to one style for the same object.
#pragma once

#include "zf/runtime/names.hpp"
#include "zf/runtime/pyops.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zf {
namespace py = pybind11;

// ---- attributes and items ----

// obj.name
inline py::object get_attr(py::handle obj, PyObject *name) {
    return steal(PyObject_GetAttr(obj.ptr(), name));
}
// obj.name = value
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
// obj[key]
py::object item(py::handle obj, py::handle key);
// obj[key] = value
void set_item(py::handle obj, py::handle key, py::handle value);

// Two str objects with the same text (the identity test first).
inline bool same_name(PyObject *a, PyObject *b) {
    return a == b ||
           (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// mapping.get(key) and mapping.get(key, fallback); a plain dict is read
// directly, with the dictionary's own lookup and errors.
py::object get_or(py::handle mapping, py::handle key);
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);

// "".join(parts): the texts (str objects) joined as one str.
py::str join_text(std::initializer_list<py::handle> parts);

// ---- integers ----

// operator.index(v): an int, or the TypeError of a value that is none.
inline py::object index_of(py::handle v) { return steal(PyNumber_Index(v.ptr())); }

// An int (or an object with __index__) as a 64-bit integer; OverflowError
// when it does not fit.
int64_t to_int64(py::handle v);

// ---- calls ----

// fn(args...)
template <typename... A> py::object call(py::handle fn, A &&...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// obj.name(args...), without making a bound method.
template <typename... A> py::object call_method(py::handle obj, PyObject *name, A &&...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// A short sequence kept inline, spilling to the heap when it grows.
template <typename T, size_t N> class SmallVec {
  public:
    SmallVec() = default;
    SmallVec(std::initializer_list<T> init) {
        for (const T &v : init) push_back(v);
    }
    SmallVec(const SmallVec &) = delete;
    SmallVec &operator=(const SmallVec &) = delete;
    void push_back(T v) {
        if (heap_.empty() && n_ < N) {
            inline_[n_++] = std::move(v);
            return;
        }
        if (heap_.empty()) {
            heap_.reserve(2 * N);
            for (size_t i = 0; i < n_; ++i) heap_.push_back(std::move(inline_[i]));
        }
        heap_.push_back(std::move(v));
        ++n_;
    }
    template <typename... A> void emplace_back(A &&...a) { push_back(T(std::forward<A>(a)...)); }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T *begin() { return heap_.empty() ? inline_ : heap_.data(); }
    T *end() { return begin() + n_; }
    const T *begin() const { return heap_.empty() ? inline_ : heap_.data(); }
    const T *end() const { return begin() + n_; }
    T &operator[](size_t i) { return begin()[i]; }
    const T &operator[](size_t i) const { return begin()[i]; }

  private:
    T inline_[N];
    std::vector<T> heap_;
    size_t n_ = 0;
};

// Keyword arguments in call order, and the references that keep them alive.
using Keywords = SmallVec<std::pair<py::handle, py::handle>, 12>;
using Held = SmallVec<py::object, 16>;

// fn(*args, **{name: value, ...}) with the keywords in the given order. A
// name given twice, or one that is not a str, raises the interpreter's own
// error for such a call.
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, const Keywords &kw);
// obj.name(*args, **kw), without making a bound method. With `names`, the
// tuple of keyword names is kept there and reused while the names stay the
// same objects.
py::object call_method_kw(py::handle obj, PyObject *name, std::initializer_list<py::handle> args,
                          const Keywords &kw, py::object *names = nullptr);

// obj.name(arg, **{fixed...}, **mapping): the fixed keywords first, then
// the mapping's items in order. The tuple of keyword names is kept in
// `names` and reused while the names are the same objects. Names given twice
// raise the interpreter's own error for such a call.
py::object call_method_items(py::handle obj, PyObject *name, py::handle arg,
                             std::initializer_list<std::pair<PyObject *, py::handle>> fixed,
                             py::handle mapping, py::object &names);

// Appends the items of a mapping to `kw`, holding references in `held`.
void append_items(Keywords &kw, py::handle mapping, Held &held);

// ---- errors ----

// try: return body() except Exception as e: return on_fail(e). pybind11's
// C++ exceptions (py::value_error, ...) count as the Python errors they
// stand for; anything outside the Exception family (KeyboardInterrupt,
// SystemExit) passes through.
template <typename Body, typename OnFail> auto guarded(Body &&body, OnFail &&on_fail) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return on_fail(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        return on_fail(err);
    }
}

} // namespace zf

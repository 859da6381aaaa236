/*
 * Decides whether a Python object is a plain CPU torch tensor whose memory C++ can read, returning
 * its element type, shape, element count and data pointer. host_tensor runs probe with a shared
 * failed flag, which probe sets only when a Python query raised. Checks run in order: type, dtype,
 * device, autograd, layout, contiguity, then shape and pointer. Attribute names come from names(),
 * and torch objects are compared by identity.
 */
#include "zf/host_tensor.hpp"

#include <utility>

namespace zf {
namespace {

struct Names {
    PyObject *Tensor, *dtype, *float32, *float64, *float16, *bfloat16, *is_cpu, *layout, *strided,
        *requires_grad, *is_contiguous, *shape, *data_ptr;
};

const Names &names() {
    // Built once under the GIL and kept for the process; the interned strings are never released,
    // so every pointer in Names stays valid for later lookups.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> store;
    return store
        .call_once_and_store_result([] {
            auto s = [](const char *t) {
                PyObject *o = PyUnicode_InternFromString(t);
                if (!o) throw py::error_already_set();
                return o;
            };
            return Names{s("Tensor"),   s("dtype"),    s("float32"),       s("float64"),
                         s("float16"),  s("bfloat16"), s("is_cpu"),        s("layout"),
                         s("strided"),  s("requires_grad"), s("is_contiguous"), s("shape"),
                         s("data_ptr")};
        })
        .get_stored();
}

// A new reference, or null with the error left set.
PyObject *attr(PyObject *o, PyObject *name) { return PyObject_GetAttr(o, name); }

// Compares by identity, not equality; a lookup error sets failed and also returns false, so
// callers must test failed to tell a refusal from a mismatch.
bool is_attr(PyObject *o, PyObject *name, PyObject *expected, bool &failed) {
    PyObject *v = attr(o, name);
    if (!v) {
        failed = true;
        return false;
    }
    bool same = v == expected;
    Py_DECREF(v);
    return same;
}

std::optional<HostTensor> probe(PyObject *torch, PyObject *t, bool &failed) {
    const Names &n = names();
    py::object tensor_type = py::reinterpret_steal<py::object>(attr(torch, n.Tensor));
    if (!tensor_type) return failed = true, std::nullopt;
    // A subclass instance gives none here without setting failed.
    if (reinterpret_cast<PyObject *>(Py_TYPE(t)) != tensor_type.ptr()) return std::nullopt;

    py::object dtype = py::reinterpret_steal<py::object>(attr(t, n.dtype));
    if (!dtype) return failed = true, std::nullopt;
    const std::pair<PyObject *, HostElem> kinds[] = {{n.float32, HostElem::F32},
                                                     {n.float64, HostElem::F64},
                                                     {n.float16, HostElem::F16},
                                                     {n.bfloat16, HostElem::BF16}};
    std::optional<HostElem> elem;
    // The first matching dtype object ends the loop; a failed fetch from torch stops at once
    // instead of trying the remaining kinds.
    for (auto [name, kind] : kinds) {
        if (is_attr(torch, name, dtype.ptr(), failed)) {
            elem = kind;
            break;
        }
        if (failed) return std::nullopt;
    }
    if (!elem) return std::nullopt;

    // Short-circuit: if the is_cpu query raises, requires_grad is not queried, so at most one
    // error is pending.
    if (!is_attr(t, n.is_cpu, Py_True, failed) || !is_attr(t, n.requires_grad, Py_False, failed))
        return std::nullopt;
    py::object strided = py::reinterpret_steal<py::object>(attr(torch, n.strided));
    if (!strided) return failed = true, std::nullopt;
    if (!is_attr(t, n.layout, strided.ptr(), failed)) return std::nullopt;
    PyObject *self[] = {t};
    py::object contiguous = py::reinterpret_steal<py::object>(
        PyObject_VectorcallMethod(n.is_contiguous, self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!contiguous) return failed = true, std::nullopt;
    if (contiguous.ptr() != Py_True) return std::nullopt;

    // numel starts at 1 so a zero-dimensional tensor (shape ()) counts one element; shape (3, 4)
    // gives 12 and any zero dimension gives 0.
    HostTensor v{*elem, {}, 1, nullptr};
    py::object shape = py::reinterpret_steal<py::object>(attr(t, n.shape));
    // A missing shape sets failed; a shape that is not a tuple gives none with no error pending.
    if (!shape || !PyTuple_Check(shape.ptr())) return failed = !shape, std::nullopt;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    v.shape.reserve(static_cast<size_t>(ndim));
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        long long d = PyLong_AsLongLong(PyTuple_GET_ITEM(shape.ptr(), i));
        if (d == -1 && PyErr_Occurred()) return failed = true, std::nullopt;
        v.shape.push_back(d);
        v.numel *= d;
    }
    py::object ptr = py::reinterpret_steal<py::object>(
        PyObject_VectorcallMethod(n.data_ptr, self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!ptr) return failed = true, std::nullopt;
    v.data = PyLong_AsVoidPtr(ptr.ptr());
    // A zero pointer without a pending error is kept, so data may be null.
    if (!v.data && PyErr_Occurred()) return failed = true, std::nullopt;
    return v;
}

} // namespace

std::optional<HostTensor> host_tensor(py::handle torch, py::handle t) {
    bool failed = false;
    std::optional<HostTensor> v = probe(torch.ptr(), t.ptr(), failed);
    if (failed) {
        // A query the tensor refuses means the tensor library has to do the work;
        // an interrupt or a failure outside the ordinary family passes on.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

} // namespace zf

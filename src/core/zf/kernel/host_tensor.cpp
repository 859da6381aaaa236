/*
 * Checks that a Python object is a contiguous, strided CPU torch tensor outside autograd with one
 * of four float dtypes and, if so, reports its element type, shape, element count and data
 * pointer. probe walks those checks in order and raises the failed flag only when a Python query
 * left an error set; host_tensor then decides whether that error is swallowed or propagated.
 */
#include "zf/kernel/host_tensor.hpp"

#include "zf/runtime/names.hpp"

#include <utility>

namespace zf {
namespace {

// True only when the attribute is the expected object itself; false covers both a different value
// and a failed lookup, which the failed flag tells apart.
bool is_attr(PyObject *o, PyObject *name, PyObject *expected, bool &failed) {
    PyObject *v = PyObject_GetAttr(o, name);
    if (!v) {
        failed = true;
        return false;
    }
    bool same = v == expected;
    Py_DECREF(v);
    return same;
}

std::optional<HostTensor> probe(PyObject *torch, PyObject *t, bool &failed) {
    py::object tensor_type =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(torch, ZF_NAME("Tensor")));
    if (!tensor_type) return failed = true, std::nullopt;
    // Only the exact tensor type passes; subclasses return none with failed still false.
    if (reinterpret_cast<PyObject *>(Py_TYPE(t)) != tensor_type.ptr()) return std::nullopt;

    py::object dtype = py::reinterpret_steal<py::object>(PyObject_GetAttr(t, ZF_NAME("dtype")));
    if (!dtype) return failed = true, std::nullopt;
    const std::pair<PyObject *, HostElem> kinds[] = {{ZF_NAME("float32"), HostElem::F32},
                                                     {ZF_NAME("float64"), HostElem::F64},
                                                     {ZF_NAME("float16"), HostElem::F16},
                                                     {ZF_NAME("bfloat16"), HostElem::BF16}};
    std::optional<HostElem> elem;
    // Each dtype singleton is looked up on torch in turn and matched by identity against the
    // tensor's dtype.
    for (auto [name, kind] : kinds) {
        if (is_attr(torch, name, dtype.ptr(), failed)) {
            elem = kind;
            break;
        }
        if (failed) return std::nullopt;
    }
    if (!elem) return std::nullopt;

    if (!is_attr(t, ZF_NAME("is_cpu"), Py_True, failed) ||
        !is_attr(t, ZF_NAME("requires_grad"), Py_False, failed))
        return std::nullopt;
    py::object strided =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(torch, ZF_NAME("strided")));
    if (!strided) return failed = true, std::nullopt;
    if (!is_attr(t, ZF_NAME("layout"), strided.ptr(), failed)) return std::nullopt;
    PyObject *self[] = {t};
    py::object contiguous = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        ZF_NAME("is_contiguous"), self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!contiguous) return failed = true, std::nullopt;
    if (contiguous.ptr() != Py_True) return std::nullopt;

    // Element count begins as the empty product 1, so shape (2, 5) yields 10.
    HostTensor v{*elem, {}, 1, nullptr};
    py::object shape = py::reinterpret_steal<py::object>(PyObject_GetAttr(t, ZF_NAME("shape")));
    // failed is set only when the lookup itself raised; a non-tuple shape just rejects the tensor.
    if (!shape || !PyTuple_Check(shape.ptr())) return failed = !shape, std::nullopt;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    v.shape.reserve(static_cast<size_t>(ndim));
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        long long d = PyLong_AsLongLong(PyTuple_GET_ITEM(shape.ptr(), i));
        if (d == -1 && PyErr_Occurred()) return failed = true, std::nullopt;
        v.shape.push_back(d);
        v.numel *= d;
    }
    py::object ptr = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        ZF_NAME("data_ptr"), self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!ptr) return failed = true, std::nullopt;
    v.data = PyLong_AsVoidPtr(ptr.ptr());
    // PyLong_AsVoidPtr can legitimately return null, so only a pending error marks failure.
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
        // Only errors of the ordinary Exception family reach here, and clearing them lets the
        // caller proceed with no error set.
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

} // namespace zf

/*
 * Turns flat grown trees into node objects and reads node fields back. NodeMaker walks a pre-order
 * Grown array from the end, so each node's children exist before the node itself. It builds nodes
 * directly with object.__new__ and generic attribute writes only when the class has plain fields
 * and the __init__ recorded by remember_node_class; otherwise it calls the class. So
 * remember_node_class must run before a NodeMaker is made, or the calling path is taken. NodeView
 * reads fields lazily, first trying a single pass over the instance __dict__.
 */
#include "algorithms/isotrees/nodes.hpp"

#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"

namespace zf::isotrees {

namespace {

// This module's IsolationTreeNode.__init__, set when the class is made.
PyObject *node_init = nullptr;

} // namespace

const std::array<PyObject *, 6> &field_names() {
    // The order must match the constructor arguments and NodeView::Field, because direct() and
    // NodeView index this array by position.
    static const std::array<PyObject *, 6> all = {
        ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"),
        ZF_NAME("left"),          ZF_NAME("right"),       ZF_NAME("height")};
    return all;
}

PyObject *class_attribute(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    // A type without an MRO tuple (not yet ready) is treated as defining nothing.
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject *found = PyDict_GetItemWithError(dict, name);
        if (found) return found;
        // A null result without an error set means the name is absent from this dict, so the
        // search continues along the MRO.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

bool plain_fields(PyTypeObject *type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    // Custom attribute hooks, the lack of an instance dict, or any class attribute named like a
    // field (such as a property) could intercept access, so all of these rule out the dict path.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return false;
    for (int i = 0; i < 6; ++i)
        if (class_attribute(type, field_names()[i])) return false;
    return true;
}

py::object node_init_method(Call &c) {
    using P = NodeInitParams;
    P::store_as_attributes<"split_feature", "split_value", "size", "left", "right", "height">(
        c, c[P::at<"self">]);
    return py::none();
}

void remember_node_class(py::handle cls) {
    node_init = py::object(cls.attr("__dict__")["__init__"]).release().ptr();
}

// ---------------------------------------------------------------------------
// NodeMaker

namespace {

bool constructor_is_ours(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || !plain_fields(type)) return false;
    py::str init_name("__init__");
    PyObject *init = class_attribute(type, init_name.ptr());
    return init && init == node_init;
}

} // namespace

NodeMaker::NodeMaker(py::object cls) : cls_(std::move(cls)), direct_(constructor_is_ours(cls_)) {}

py::object NodeMaker::make(const std::vector<Grown> &nodes) {
    std::vector<py::object> objs(nodes.size());
    // Left children sit at k+1 and right children at g.right, both after k, so a backward pass
    // always finds them built.
    for (size_t k = nodes.size(); k-- > 0;) {
        const Grown &g = nodes[k];
        // Only inner nodes have a right child; a leaf's -1 feature and 0.0 split become None.
        const bool inner = g.right >= 0;
        py::object none = py::none();
        py::object fields[6] = {
            inner ? py::object(py::int_(g.feature)) : none,
            inner ? py::object(py::float_(g.split)) : none,
            py::int_(g.size),
            inner ? objs[k + 1] : none,
            inner ? objs[static_cast<size_t>(g.right)] : none,
            py::int_(g.height)};
        objs[k] = direct_ ? direct(fields) : called(fields);
        if (inner) {
            // Drops the vector's hold on the children once the parent owns them, so in the end
            // only objs[0] keeps the tree alive.
            objs[k + 1] = py::object();
            objs[static_cast<size_t>(g.right)] = py::object();
        }
    }
    return objs.empty() ? py::object(py::none()) : objs[0];
}

py::object NodeMaker::direct(py::object (&fields)[6]) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls_.ptr());
    // Skips __init__, which is valid because constructor_is_ours showed it would only store these
    // six fields.
    PyObject *obj = PyBaseObject_Type.tp_new(type, empty_.ptr(), nullptr);
    if (!obj) throw py::error_already_set();
    py::object node = py::reinterpret_steal<py::object>(obj);
    for (int i = 0; i < 6; ++i) {
        if (PyObject_GenericSetAttr(obj, field_names()[i], fields[i].ptr()) < 0)
            throw py::error_already_set();
    }
    return node;
}

py::object NodeMaker::called(py::object (&fields)[6]) {
    PyObject *args[6];
    for (int i = 0; i < 6; ++i) args[i] = fields[i].ptr();
    PyObject *obj = PyObject_Vectorcall(cls_.ptr(), args, 6, nullptr);
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// ---------------------------------------------------------------------------
// NodeView

NodeView::NodeView(PyObject *node, bool plain) : node_(node) {
    if (!plain) return;
    PyObject *dict = PyObject_GenericGetDict(node, nullptr);
    if (!dict) {
        // If the dict cannot be fetched, every field falls back to attribute access in get().
        PyErr_Clear();
        return;
    }
    const auto &keys = field_names();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        for (int i = 0; i < COUNT; ++i) {
            // Pointer comparison relies on interned keys; a key that is equal but not identical
            // goes unmatched and is read through get() instead.
            if (key == keys[i]) {
                f_[i] = py::reinterpret_borrow<py::object>(value);
                break;
            }
        }
    }
    Py_DECREF(dict);
}

const py::object &NodeView::get(Field i) {
    if (!f_[i]) f_[i] = get_attr(node_, field_names()[i]);
    return f_[i];
}

} // namespace zf::isotrees

// IsolationTreeNode objects: the model's only tree storage. Growing hands
// its flat trees out as node objects (NodeMaker); scoring and the documents
// read them back field by field (NodeView), going through the class's own
// attribute access whenever the class may have changed what it does.
#pragma once

#include "zf/runtime/func.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zf::isotrees {

// The node fields, in constructor order (interned names).
const std::array<PyObject *, 6> &field_names();

// The attribute `name` of instances of `type` as their class defines it:
// the first entry of that name in the dicts along the method resolution
// order, or null (borrowed).
PyObject *class_attribute(PyTypeObject *type, PyObject *name);

// Whether the fields of instances of `type` live in their __dict__ and plain
// attribute access reads and writes them there: generic attribute access and
// no class attribute of a field's name.
bool plain_fields(PyTypeObject *type);

// IsolationTreeNode.__init__: stores its six arguments as the fields.
using NodeInitParams =
    Params<"self", "split_feature", "split_value", "size", "left", "right", "height">;
py::object node_init_method(Call &c);

// Remembers the node class's own __init__ (for good): growing recognises
// the node class, and classes that keep its constructor, by it.
void remember_node_class(py::handle cls);

// A node of a grown tree. Trees are flat arrays in pre-order: a node's left
// child follows it directly, `right` gives the right child's index.
struct Grown {
    int64_t feature = -1; // -1 in a leaf
    double split = 0.0;
    int64_t size = 0;
    int64_t height = 0;
    int64_t right = -1;
};

// Turns grown trees into node objects of `cls`, children first. When cls is
// this module's node class, or a class that keeps its constructor and plain
// fields, the objects are made directly with the six fields the constructor
// would store; any other class is called.
class NodeMaker {
  public:
    explicit NodeMaker(py::object cls);
    // The root object of `nodes` (None for an empty tree).
    py::object make(const std::vector<Grown> &nodes);

  private:
    py::object direct(py::object (&fields)[6]);
    py::object called(py::object (&fields)[6]);

    py::object cls_;
    bool direct_;
    py::tuple empty_;
};

// The fields of one node object, read when first asked for. Instances of a
// plain class (see plain_fields) are read in one pass over their __dict__; a
// field found there is what attribute access would give. Others, and fields
// not found that way, go through attribute access, with its errors.
class NodeView {
  public:
    enum Field { SPLIT_FEATURE, SPLIT_VALUE, SIZE, LEFT, RIGHT, HEIGHT, COUNT };

    NodeView(PyObject *node, bool plain);
    const py::object &get(Field i);

  private:
    PyObject *node_;
    py::object f_[COUNT];
};

} // namespace zf::isotrees

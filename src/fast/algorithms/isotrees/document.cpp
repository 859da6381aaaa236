#include "algorithms/isotrees/document.hpp"

#include "algorithms/isotrees/nodes.hpp"

#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace zf::isotrees {

namespace {

// Both directions walk the nested node mappings with an explicit stack, and
// refuse nesting deeper than the interpreter's recursion limit, as the JSON
// reader and writer do.

[[noreturn]] void too_deep(const char *what) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while %s", what);
    throw py::error_already_set();
}

// True when `obj.to_dict` is this module's node to_dict (so the walk can go on
// here instead of calling it).
bool native_to_dict(py::handle obj, PyObject *fn) {
    return class_attribute(Py_TYPE(obj.ptr()), ZF_NAME("to_dict")) == fn;
}

py::dict node_document_head(py::handle node) {
    py::dict d;
    for (PyObject *key : {ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"), ZF_NAME("height")}) {
        py::object v = get_attr(node, key);
        if (PyDict_SetItem(d.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// One node being converted: its source (node object or node document), the
// result being built and which child comes next (0 left, 1 right, 2 done).
struct Frame {
    py::object src;
    py::object out;
    int side;
};

// Depth-first walk, left subtree before right, that builds one result per
// node. `step(frame, key, enter)` deals with the child under `key`: it returns
// the frame to descend into (after calling enter(), which refuses nesting
// beyond the limit), or nothing when it has put the child in place itself;
// `attach(parent, key, result)` puts a finished child in place.
template <class Step, class Attach>
py::object build_nested(Frame root, Step step, Attach attach, const char *what) {
    const size_t limit = static_cast<size_t>(std::max(1, Py_GetRecursionLimit()));
    std::vector<Frame> stack;
    stack.push_back(std::move(root));
    auto enter = [&] {
        if (stack.size() >= limit) too_deep(what);
    };
    while (true) {
        Frame &top = stack.back();
        if (top.side == 2) {
            py::object done = std::move(top.out);
            stack.pop_back();
            if (stack.empty()) return done;
            Frame &parent = stack.back();
            attach(parent, parent.side == 0 ? ZF_NAME("left") : ZF_NAME("right"), done);
            parent.side += 1;
            continue;
        }
        std::optional<Frame> child = step(top, top.side == 0 ? ZF_NAME("left") : ZF_NAME("right"), enter);
        if (child) stack.push_back(std::move(*child));
        else top.side += 1;
    }
}

void put(py::handle dict, PyObject *key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// The document of the node `root` and its subtree; `fn` is this module's
// node to_dict.
py::object tree_document(py::handle root, PyObject *fn) {
    auto step = [&](Frame &f, PyObject *key, auto &enter) -> std::optional<Frame> {
        py::object child = get_attr(f.src, key);
        if (child.is_none()) {
            put(f.out, key, Py_None);
        } else if (native_to_dict(child, fn)) {
            enter();
            return Frame{child, node_document_head(child), 0};
        } else {
            put(f.out, key, child.attr("to_dict")());
        }
        return std::nullopt;
    };
    auto attach = [](Frame &parent, PyObject *key, py::handle done) { put(parent.out, key, done); };
    Frame top{py::reinterpret_borrow<py::object>(root), node_document_head(root), 0};
    return build_nested(std::move(top), step, attach, "converting a tree to its document");
}

py::object read_key(py::handle doc, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(doc.ptr(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void check_document(py::handle doc, const char *param) {
    if (!PyDict_CheckExact(doc.ptr())) throw py::type_error(type_error_text(param, "dict", doc));
}

// cls(split_feature=..., split_value=..., size=..., height=...) from a node
// document (checked to be a plain dict).
py::object node_from_head(py::handle cls, py::handle doc) {
    py::dict kwargs;
    for (PyObject *key : {ZF_NAME("split_feature"), ZF_NAME("split_value"), ZF_NAME("size"), ZF_NAME("height")}) {
        py::object v = read_key(doc, key);
        PyDict_SetItem(kwargs.ptr(), key, v.ptr());
    }
    PyObject *obj = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// Rebuilds a node and its subtree through `cls`. Children are rebuilt here
// while cls.from_dict is this module's node from_dict (`fn`), else through
// cls.from_dict.
py::object tree_from_document(py::handle cls, py::handle doc, PyObject *fn) {
    check_document(doc, "node_dict");
    py::object from_dict = get_attr(cls, ZF_NAME("from_dict"));
    const bool native = PyMethod_Check(from_dict.ptr()) &&
                        PyMethod_GET_FUNCTION(from_dict.ptr()) == fn &&
                        PyMethod_GET_SELF(from_dict.ptr()) == cls.ptr();
    auto step = [&](Frame &f, PyObject *key, auto &enter) -> std::optional<Frame> {
        py::object child = read_key(f.src, key);
        if (!truthy(child)) return std::nullopt;
        if (native) {
            enter();
            check_document(child, "node_dict");
            return Frame{child, node_from_head(cls, child), 0};
        }
        set_attr(f.out, key, from_dict(child));
        return std::nullopt;
    };
    auto attach = [&](Frame &parent, PyObject *key, py::handle done) {
        set_attr(parent.out, key, done);
    };
    Frame top{py::reinterpret_borrow<py::object>(doc), node_from_head(cls, doc), 0};
    return build_nested(std::move(top), step, attach, "rebuilding a tree from its document");
}

// The construction parameters, which the model document keeps.
constexpr const char *FOREST_PARAMETERS[] = {"n_estimators", "max_samples", "contamination",
                                             "random_state"};

} // namespace

py::object node_to_dict(Call &c) {
    using P = NodeToDictParams;
    return tree_document(c[P::at<"self">], c.func);
}

py::object node_from_dict(Call &c) {
    using P = NodeFromDictParams;
    return tree_from_document(c[P::at<"cls">], c[P::at<"node_dict">], c.func);
}

py::object forest_to_dict(Call &c) {
    using P = ForestToDictParams;
    py::handle self = c[P::at<"self">];
    py::dict d;
    for (const char *key : FOREST_PARAMETERS) d[key] = self.attr(key);
    d["threshold_"] = self.attr("threshold_");
    py::list trees;
    for (py::handle t : py::iter(self.attr("trees"))) trees.append(t.attr("to_dict")());
    d["trees"] = trees;
    return d;
}

py::object forest_from_dict(Call &c) {
    using P = ForestFromDictParams;
    py::handle cls = c[P::at<"cls">], doc = c[P::at<"model_dict">];
    py::dict kwargs;
    for (const char *key : FOREST_PARAMETERS) {
        py::str k(key);
        kwargs[k] = read_key(doc, k.ptr());
    }
    py::object forest = steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
    forest.attr("threshold_") = read_key(doc, py::str("threshold_").ptr());
    py::object node_from = c.lookup("IsolationTreeNode").attr("from_dict");
    py::list trees;
    for (py::handle t : py::iter(read_key(doc, py::str("trees").ptr()))) trees.append(node_from(t));
    forest.attr("trees") = trees;
    return forest;
}

} // namespace zf::isotrees

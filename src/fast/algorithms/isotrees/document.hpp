// Model documents: the forest and its trees as plain dicts (JSON-ready), and
// back. Trees nest one mapping per node.
#pragma once

#include "zf/runtime/func.hpp"

namespace zf::isotrees {

// IsolationTreeNode.to_dict and IsolationTreeNode.from_dict (a class method).
using NodeToDictParams = Params<"self">;
py::object node_to_dict(Call &c);
using NodeFromDictParams = Params<"cls", "node_dict">;
py::object node_from_dict(Call &c);

// IsolationForest.to_dict and IsolationForest.from_dict (a class method).
using ForestToDictParams = Params<"self">;
py::object forest_to_dict(Call &c);
using ForestFromDictParams = Params<"cls", "model_dict">;
py::object forest_from_dict(Call &c);

} // namespace zf::isotrees

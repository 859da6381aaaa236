// Scoring with an isolation forest: the trees, held as node objects, are
// flattened again at every call and the rows walked through them in
// parallel without the GIL, each row's path lengths added in tree order. A
// call on a thread that is to end at interpreter exit stops before its next
// tree to flatten or run of rows to walk (zf/runtime/gil.hpp).
#pragma once

#include "zf/runtime/func.hpp"

namespace zf::isotrees {

// The expected path length of an unsuccessful search in a random binary tree
// over n rows (n a Python int of any size; 0.0 for n <= 1), the normaliser
// of path lengths. The logarithm is NumPy's, so that values agree with NumPy
// to the last bit.
double avg_path_length(Call &c, py::handle n);

// IsolationForest.decision_function, predict and _compute_path_length.
using ScoreParams = Params<"self", "X">;
py::object decision_function(Call &c);
py::object predict(Call &c);
using TreePathParams = Params<"self", "X", "tree">;
py::object compute_path_length(Call &c);

// IsolationForest._average_path_length (a static method).
using AvgPathLengthParams = Params<"n_samples">;
py::object average_path_length_method(Call &c);

} // namespace zf::isotrees

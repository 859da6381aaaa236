// Growing isolation trees, in C++ on flat node arrays (see nodes.hpp). The
// random draws are those of numpy.random.RandomState, reproduced exactly
// (zf/kernel/mt19937.hpp): the subsample of each tree is the head of a legacy
// permutation, the split column a legacy randint and the split point a
// legacy uniform, in the order a recursive pre-order build makes them.
#pragma once

#include "zf/runtime/func.hpp"

namespace zf::isotrees {

// IsolationForest.fit: grows n_estimators trees on row subsamples of X.
using FitParams = Params<"self", "X">;
py::object fit(Call &c);

// IsolationForest._build_tree: the subtree of the rows X reaching a node at
// depth `height`, drawn from `rng`.
using BuildTreeParams = Params<"self", "X", "height", "max_height", "rng">;
py::object build_tree(Call &c);

// IsolationForest._sample_feature_range: a random column with its range.
using SampleFeatureRangeParams = Params<"self", "X", "rng">;
py::object sample_feature_range(Call &c);

} // namespace zf::isotrees

// Isolation forest: random isolation trees grown on row subsamples, anomaly
// scores from the mean path length over the trees, labels against a threshold
// that the first labelled batch fixes, and a JSON-ready model document.
//
// The parts live next to this file: isotrees/grow (growing, with NumPy's
// legacy draws reproduced exactly), isotrees/nodes (the IsolationTreeNode
// objects, the model's only tree storage), isotrees/score (flattening the
// node objects and walking the rows in parallel without the GIL),
// isotrees/document (model documents) and isotrees/rows (the input rows and
// NumPy's comparison rules). This file makes the two classes.
#include "algorithms/isotrees/document.hpp"
#include "algorithms/isotrees/grow.hpp"
#include "algorithms/isotrees/nodes.hpp"
#include "algorithms/isotrees/score.hpp"

#include "zf/runtime/module.hpp"

namespace py = pybind11;
using namespace zf;
using namespace zf::isotrees;

namespace {

using ForestInitParams =
    Params<"self", "n_estimators", "max_samples", "contamination", "random_state">;

// Stores the four construction arguments on self under their own names, and starts the model with
// an empty tree list and threshold_ set to None; fit's docstring has it replace both, and
// predict's has its first call fix the threshold.
py::object forest_init(Call &c) {
    using P = ForestInitParams;
    py::handle self = c[P::at<"self">];
    P::store_as_attributes<"n_estimators", "max_samples", "contamination", "random_state">(c, self);
    self.attr("trees") = py::list();
    self.attr("threshold_") = py::none();
    return py::none();
}

// Run as a program: a forest finds planted outliers, and survives a trip
// through JSON.
void demonstrate(Module &m) {
    // np and IsolationForest are read back from the module namespace, so this runs only after
    // ZF_MODULE has imported numpy and finished both classes.
    py::object np = m.get("np");
    py::object print = m.get("print");
    py::object rng = np.attr("random").attr("RandomState")(0);
    // RandomState(0) makes the data repeatable: 500 two-column rows from a standard normal, then
    // 10 rows drawn uniformly from [-6, 6). vstack puts the planted rows last, at indices 500 to
    // 509, which the slices below rely on.
    py::object inliers = rng.attr("normal")(py::arg("size") = py::make_tuple(500, 2));
    py::object outliers = rng.attr("uniform")(-6, 6, py::arg("size") = py::make_tuple(10, 2));
    py::object X = np.attr("vstack")(py::make_tuple(inliers, outliers));
    // With contamination 0.02 the threshold sits at the 98th percentile of the first predicted
    // scores, so about 2% of the 510 rows, roughly 10, get label 1, close to the 10 planted ones.
    py::object forest = m.get("IsolationForest")(py::arg("n_estimators") = 50,
                                                 py::arg("contamination") = 0.02,
                                                 py::arg("random_state") = 42);
    forest.attr("fit")(X);
    py::object scores = forest.attr("decision_function")(X);
    py::object labels = forest.attr("predict")(X);
    print("trees:", py::len(forest.attr("trees")), "rows:", py::len(X));
    print("threshold:", forest.attr("threshold_"));
    // Scores are negated mean path lengths divided by c(max_samples): a row isolated in 4 steps
    // with c = 10 scores -0.4, one needing 8 steps scores -0.8, so the outlier mean should come
    // out higher.
    print("mean score, inliers: ", scores[py::slice(0, 500, 1)].attr("mean")());
    print("mean score, outliers:", scores[py::slice(500, 510, 1)].attr("mean")());
    // __eq__ on an ndarray compares element by element, so sum() counts the rows labelled 1.
    print("labelled 1:", (labels.attr("__eq__")(1)).attr("sum")(), "of", py::len(X),
          "(planted outliers: rows 500-509)");
    py::object planted = labels[py::slice(500, 510, 1)];
    print("planted outliers found:", planted.attr("__eq__")(1).attr("sum")());
    // The document goes through json dumps and loads, so to_dict must yield only JSON types.
    // predict already ran above, so the threshold is fixed before the document is made and the
    // restored forest labels with that same threshold; array_equal then compares the labels row by
    // row.
    py::object doc = py::module_::import("json").attr("loads")(
        py::module_::import("json").attr("dumps")(forest.attr("to_dict")()));
    py::object restored = m.get("IsolationForest").attr("from_dict")(doc);
    py::object same = np.attr("array_equal")(restored.attr("predict")(X), labels);
    print("restored from JSON labels the same:", same);
}

} // namespace

ZF_MODULE(m) {
    // numpy is bound as np in the module namespace, where demonstrate reads it.
    m.import("numpy", "np");

    ClassDef node(m, "IsolationTreeNode", py::tuple(),
                  "A node of an isolation tree: an inner node splits on one column, a leaf\n"
                  "records how many training rows reached it.");
    // By the docstring ties go right: with split_value 2.0, a row holding exactly 2.0 in
    // split_feature goes right. The three split fields default to None and height to 0.
    node.method(NodeInitParams::check({.name = "__init__",
                 .args = {arg("self"),
                          arg("split_feature").k(Kind::Int).opt().dnone(),
                          arg("split_value").k(Kind::Float).opt().dnone(),
                          arg("size").k(Kind::Int).opt().dnone(),
                          arg("left").ann("Optional[IsolationTreeNode]").dnone(),
                          arg("right").ann("Optional[IsolationTreeNode]").dnone(),
                          arg("height").k(Kind::Int).d(0)},
                 .returns = "None",
                 .doc = "Create a node. Rows whose value in split_feature is below split_value\n"
                        "go left, all others right."}),
                node_init_method);
    node.method(NodeToDictParams::check({.name = "to_dict",
                 .args = {arg("self")},
                 .returns = "Dict[str, Any]",
                 .doc = "The node document of this node and its whole subtree."}),
                node_to_dict);
    node.class_method(NodeFromDictParams::check({.name = "from_dict",
                       .args = {arg("cls"), arg("node_dict").k(Kind::Dict).ann("Dict[str, Any]")},
                       .returns = "IsolationTreeNode",
                       .doc = "A new node, with its subtree, built from a node document."}),
                      node_from_dict);
    remember_node_class(node.finish());

    ClassDef cls(m, "IsolationForest", py::tuple(),
                 "Isolation forest for outlier detection on numeric feature vectors.");
    // max_samples carries only an annotation and no Kind, since it takes either an int count or a
    // float fraction of the training rows.
    cls.method(ForestInitParams::check({.name = "__init__",
                .args = {arg("self"), arg("n_estimators").k(Kind::Int).d(100),
                         arg("max_samples").ann("Union[int, float]").d(256),
                         arg("contamination").k(Kind::FloatConv).d(0.1),
                         arg("random_state").k(Kind::Int).opt().dnone()},
                .returns = "None",
                .doc = "n_estimators trees, each grown on max_samples rows (a count, or a\n"
                       "fraction of the training rows when a float); contamination is the share\n"
                       "of the first batch given to predict that is labelled as outliers;\n"
                       "random_state seeds the generator of every fit."}),
               forest_init);
    cls.method(FitParams::check({.name = "fit",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "IsolationForest",
                .doc = "Grow n_estimators trees on random row subsamples of X, replacing the\n"
                       "former trees and threshold. Returns the model."}),
               fit);
    cls.method(BuildTreeParams::check({.name = "_build_tree",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("height").k(Kind::Int),
                         arg("max_height").k(Kind::Int),
                         arg("rng").ann("np.random.RandomState")},
                .returns = "IsolationTreeNode",
                .doc = "Grow the subtree for the rows X reaching a node at depth height."}),
               build_tree);
    cls.method(SampleFeatureRangeParams::check({.name = "_sample_feature_range",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("rng").ann("np.random.RandomState")},
                .returns = "Tuple[int, float, float]",
                .doc = "A random column of X with its maximum and its minimum."}),
               sample_feature_range);
    // decision_function and predict are checked against the same ScoreParams, as both take only
    // self and X.
    cls.method(ScoreParams::check({.name = "decision_function",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "np.ndarray",
                .doc = "Anomaly scores, one per row: the mean path length over the trees\n"
                       "divided by c(max_samples), negated. Higher scores are easier to isolate."}),
               decision_function);
    // Label 1 goes to rows scoring above the threshold, which are the easier-to-isolate rows, so 1
    // marks an outlier and -1 an inlier, as the demonstration's counts assume.
    cls.method(ScoreParams::check({.name = "predict",
                .args = {arg("self"), arg("X").ann("np.ndarray")},
                .returns = "np.ndarray",
                .doc = "Labels, one per row: 1 above the threshold, -1 at or below it. The first\n"
                       "call fixes the threshold at the (1 - contamination) percentile of its\n"
                       "scores."}),
               predict);
    cls.method(TreePathParams::check({.name = "_compute_path_length",
                .args = {arg("self"), arg("X").ann("np.ndarray"),
                         arg("tree").ann("IsolationTreeNode")},
                .returns = "np.ndarray",
                .doc = "Path length of every row of X through one tree: the depth of the node\n"
                       "where it ends plus c of that node's size."}),
               compute_path_length);
    // By the docstrings, c(n) is the divisor decision_function uses with n = max_samples and the
    // term compute_path_length adds for the size of the node where a row ends.
    cls.static_method(AvgPathLengthParams::check({.name = "_average_path_length",
                       .args = {arg("n_samples").k(Kind::Int)},
                       .returns = "float",
                       .doc = "c(n): the average path length of an unsuccessful search in a\n"
                              "random binary tree over n rows; 0.0 for n <= 1."}),
                      average_path_length_method);
    cls.method(ForestToDictParams::check({.name = "to_dict",
                .args = {arg("self")},
                .returns = "Dict[str, Any]",
                .doc = "The model document: construction parameters, threshold and trees."}),
               forest_to_dict);
    cls.class_method(ForestFromDictParams::check({.name = "from_dict",
                      .args = {arg("cls"), arg("model_dict").k(Kind::Dict).ann("Dict[str, Any]")},
                      .returns = "IsolationForest",
                      .doc = "A new forest built from a model document."}),
                     forest_from_dict);
    cls.finish();

    // is_main holds only when the module runs as a program, so importing it never runs the
    // demonstration; both classes are finished by this point.
    if (m.is_main()) demonstrate(m);
}

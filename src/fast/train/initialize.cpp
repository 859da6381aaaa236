// Adapter initialization: lists a base model's linear and one-dimensional
// convolution layers, rates them by output-gradient sensitivity on training
// batches, keeps the most sensitive share, sizes the adapter from the output
// statistics of the kept layers, then loads the adapted model and writes the
// run directory.
#include "zf/runtime/gil.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// ---------------------------------------------------------------- listing

// `any(pattern in path for pattern in patterns)`, for a set of patterns.
bool excluded(py::handle path, py::handle patterns) {
    for (py::handle pattern : patterns)
        if (contains(path, pattern)) return true;
    return false;
}

py::object get_linear_module_paths(Call &c) {
    py::handle model = c[0], exclude_patterns = c[2];
    py::handle base_path = c[1];
    const bool nested = PyUnicode_GET_LENGTH(base_path.ptr()) > 0;

    py::list result;
    py::object patterns = steal(PySet_New(truthy(exclude_patterns) ? exclude_patterns.ptr() : nullptr));
    py::object nn = c.lookup("nn");
    py::object linear = steal(PyObject_GetAttr(nn.ptr(), ZF_NAME("Linear")));
    py::object conv1d = steal(PyObject_GetAttr(nn.ptr(), ZF_NAME("Conv1d")));
    py::object prefix;
    if (nested) prefix = steal(PyUnicode_Concat(base_path.ptr(), ZF_NAME(".")));

    py::object children = steal(PyObject_CallMethodNoArgs(model.ptr(), ZF_NAME("named_children")));
    py::object it = steal(PyObject_GetIter(children.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        py::object name, child;
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
            name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 0));
            child = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 1));
        } else {
            auto pair = unpack<2>(item);
            name = std::move(pair[0]);
            child = std::move(pair[1]);
        }
        py::object path = name;
        if (nested) {
            py::object text = steal(PyObject_Format(name.ptr(), nullptr));
            path = steal(PyUnicode_Concat(prefix.ptr(), text.ptr()));
        }
        if (PySet_GET_SIZE(patterns.ptr()) > 0 && excluded(path, patterns)) continue;
        int is_layer = PyObject_IsInstance(child.ptr(), linear.ptr());
        if (is_layer == 0) is_layer = PyObject_IsInstance(child.ptr(), conv1d.ptr());
        if (is_layer < 0) throw py::error_already_set();
        if (is_layer) {
            if (PyList_Append(result.ptr(), path.ptr()) < 0) throw py::error_already_set();
            continue;
        }
        // through the module attribute, so a replaced walker takes over below
        py::object walk = c.lookup("get_linear_module_paths");
        PyObject *argv[3] = {child.ptr(), path.ptr(), patterns.ptr()};
        // counted against the interpreter's recursion limit: a module tree
        // that contains itself raises RecursionError instead of overflowing
        // the C stack
        if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
        PyObject *raw_below = PyObject_Vectorcall(walk.ptr(), argv, 3, nullptr);
        Py_LeaveRecursiveCall();
        py::object below = steal(raw_below);
        py::object found = steal(PySequence_Fast(below.ptr(), "argument must be iterable"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(found.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyList_Append(result.ptr(), PySequence_Fast_GET_ITEM(found.ptr(), i)) < 0)
                throw py::error_already_set();
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::object cleanup_gpu_memory(Call &c) {
    c.lookup("gc").attr("collect")();
    py::object cuda = c.lookup("torch").attr("cuda");
    if (truthy(cuda.attr("is_available")())) {
        cuda.attr("empty_cache")();
        cuda.attr("synchronize")();
    }
    return py::none();
}

// ---------------------------------------------------------------- the run

void release_memory(Call &c) { c.lookup("cleanup_gpu_memory")(); }

// One analysis pass of a scorer or the estimator: its data pass over at most
// `count` batches, then its result; the hooks are removed and memory released
// whatever happens.
py::object analysis_pass(Call &c, py::handle analyser, py::handle loader, py::handle count,
                         const char *result_method) {
    py::object result;
    try_finally(
        [&] {
            analyser.attr("process_data")(loader, py::arg("num_samples") = count);
            result = analyser.attr(result_method)();
        },
        [&] {
            analyser.attr("remove_hooks")();
            release_memory(c);
        });
    return result;
}

// The most sensitive share of the scored layers, most sensitive first; equal
// scores keep their scoring order. At least one layer is kept when any was
// scored.
py::list select_layers(Call &c, py::handle scores, py::handle share) {
    py::object p = share.attr("layer_selection_percentage");
    py::list pairs;
    py::str sensitivity("sensitivity");
    for (py::handle kv : scores.attr("items")()) {
        auto [path, record] = unpack<2>(kv);
        pairs.append(py::make_tuple(path, steal(PyObject_GetItem(record.ptr(), sensitivity.ptr()))));
    }
    py::object by_score = py::module_::import("operator").attr("itemgetter")(1);
    py::object ranked = c.lookup("sorted")(pairs, py::arg("key") = by_score, py::arg("reverse") = true);
    py::object product = steal(PyNumber_Multiply(py::int_(py::len(pairs)).ptr(), p.ptr()));
    py::object kept_count = steal(PyNumber_Long(product.ptr()));
    if (compare(py::int_(1), kept_count, Py_GT)) kept_count = py::int_(1);
    py::object head = steal(PyObject_GetItem(ranked.ptr(), py::slice(py::none(), kept_count, py::none()).ptr()));
    py::list kept;
    for (py::handle pair : head) kept.append(steal(PySequence_GetItem(pair.ptr(), 0)));
    return kept;
}

py::object dump_json(Call &c, py::handle document) {
    return c.lookup("json").attr("dumps")(document, py::arg("indent") = 4);
}

// The document is formed before its file is opened, so a failing
// serialisation leaves no empty or partial file behind.
void write_document(Call &c, py::handle path, py::handle text) {
    py::object file = c.lookup("open")(path, "w", py::arg("encoding") = "utf-8");
    with_context(file, [&](py::handle f) { f.attr("write")(text); });
}

void makedirs(Call &c, py::handle path) {
    c.lookup("os").attr("makedirs")(path, py::arg("exist_ok") = true);
}

// Writes the configuration and score documents; returns the init path.
py::object write_run_directory(Call &c, py::handle console, py::handle run_dir, py::handle args,
                               py::handle train_args, py::handle scores, py::handle kept,
                               py::handle report) {
    console.attr("print")("[bold cyan]Creating a fresh run environment...[/bold cyan]");
    // `os.path.join`, looked up at each use like every outside name of the run
    auto join = [&](auto &&...parts) { return c.lookup("os").attr("path").attr("join")(parts...); };
    py::object init_path = join(run_dir, "init");
    py::object output_path = join(run_dir, "output");
    py::object config_path = join(output_path, "_zentory", "config");
    for (py::handle dir : {init_path, output_path, config_path}) makedirs(c, dir);

    py::object adapter_text = args.attr("model_dump_json")(py::arg("indent") = 4);
    write_document(c, join(config_path, "adapter.json"), adapter_text);
    py::object train_text = train_args.attr("model_dump_json")(py::arg("indent") = 4);
    write_document(c, join(config_path, "train.json"), train_text);

    py::object meta_path = join(output_path, "_zentory");
    makedirs(c, meta_path);

    py::dict layers;
    for (py::handle kv : scores.attr("items")()) {
        auto [path, record] = unpack<2>(kv);
        py::object entry = steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type),
                                                     record.ptr()));
        entry[py::str("is_selected")] = py::bool_(contains(kept, path));
        layers[path] = entry;
    }
    py::object scores_path = join(meta_path, "scores");
    makedirs(c, scores_path);
    py::dict relevance;
    relevance["layers"] = layers;
    py::object relevance_text = dump_json(c, relevance);
    write_document(c, join(scores_path, "layer_relevance.json"), relevance_text);
    py::object report_text = dump_json(c, report);
    write_document(c, join(scores_path, "rankscopes.json"), report_text);
    return init_path;
}

// The compute type of the run: float16 for "fp16", bfloat16 for "bf16",
// else float32.
py::object compute_dtype(Call &c, py::handle train_args) {
    py::object torch = c.lookup("torch");
    if (compare(train_args.attr("dtype"), py::str("fp16"), Py_EQ)) return torch.attr("float16");
    if (compare(train_args.attr("dtype"), py::str("bf16"), Py_EQ)) return torch.attr("bfloat16");
    return torch.attr("float32");
}

// The candidate layers: every linear and conv1d layer of the model's
// skeleton outside the embeddings and the output head. They become the
// adapter's target modules until the selection narrows them.
py::object detect_candidates(Call &c, py::handle console, py::handle args, py::handle model_path) {
    console.attr("print")("[bold cyan]Detecting possible LoRA modules...[/bold cyan]");
    py::object candidates;
    {
        py::object empty_model = c.lookup("load_empty_model")(model_path);
        py::list exclude;
        exclude.append("embed_tokens");
        exclude.append("lm_head");
        candidates = c.lookup("get_linear_module_paths")(empty_model, py::arg("exclude_patterns") = exclude);
        args.attr("target_modules") = candidates;
    }
    release_memory(c);
    return candidates;
}

// The model the analysis runs on: 4-bit when the run is quantized.
py::object load_analysis_model(Call &c, py::handle train_args, py::handle model_path,
                               py::handle dtype) {
    py::object bnb = c.lookup("BitsAndBytesConfig")(py::arg("load_in_4bit") = true,
                                                    py::arg("bnb_4bit_compute_dtype") = dtype);
    if (train_args.attr("quantization_bits").is_none()) bnb = py::none();
    return c.lookup("load_model")(model_path, py::arg("peft_config") = py::none(),
                                  py::arg("bnb_config") = bnb, py::arg("dtype") = dtype);
}

// The training batches, one example each, and how many of them each pass
// uses: the test-sample count, bounded by the batches there are, at least one.
struct Batches {
    py::object loader, count;
};
Batches training_batches(Call &c, py::handle analysis, py::handle init_args,
                         py::handle dataset_path, py::handle recipe_path) {
    py::object loader;
    {
        py::object processor = analysis.attr("processor");
        py::object tokenizer = truthy(processor) ? processor.attr("tokenizer") : analysis.attr("tokenizer");
        auto [train_dataset, unused, collate_fn] = unpack<3>(c.lookup("load_dataset")(
            dataset_path, tokenizer, recipe_path, py::arg("processor") = analysis.attr("processor")));
        loader = c.lookup("DataLoader")(train_dataset, py::arg("batch_size") = 1,
                                        py::arg("collate_fn") = collate_fn);
    }
    py::object batches = py::int_(py::len(loader));
    py::object limit = init_args.attr("n_test_samples");
    py::object count = compare(batches, limit, Py_LT) ? batches : limit;
    if (compare(py::int_(1), count, Py_GT)) count = py::int_(1);
    return {loader, count};
}

// The layers the adapter targets: the most sensitive share of the candidates
// by output-gradient sensitivity, with the scores of every candidate.
std::pair<py::object, py::list> choose_layers(Call &c, py::handle args, py::handle model,
                                              py::handle candidates, const Batches &data) {
    py::object scorer = c.lookup("LayerOutputSensitivity")(
        py::arg("model") = model, py::arg("selected_layers") = candidates,
        py::arg("accum_dtype") = c.lookup("torch").attr("float16"));
    py::object scores = analysis_pass(c, scorer, data.loader, data.count, "compute_scores");
    py::list kept = select_layers(c, scores, args);
    args.attr("target_modules") = kept;
    if (py::len(kept) == 0)
        throw py::value_error(
            "The sensitivity analysis rated no candidate layer (the model has no linear "
            "or conv1d layer outside the embeddings and the output head, the training "
            "data has no example, or no candidate lies on the loss's backward path), "
            "so no layer can be selected for the adapter");
    return {scores, kept};
}

// The rank report of the kept layers' outputs. An "auto" rank becomes the
// recommended rank, with alpha twice that.
py::object choose_rank(Call &c, py::handle args, py::handle model, py::handle kept,
                       const Batches &data) {
    py::object estimator = c.lookup("EmpiricalRankEstimator4Bit")(py::arg("model") = model,
                                                                  py::arg("selected_layers") = kept);
    py::object report = analysis_pass(c, estimator, data.loader, data.count, "estimate_rank");
    py::str recommended("recommended_rank");
    if (!contains(report, recommended))
        throw py::value_error(
            "The rank estimation rated none of the selected layers (each needs at least "
            "two output rows from the training data), so no adapter rank can be "
            "recommended");
    if (compare(args.attr("rank"), py::str("auto"), Py_EQ)) {
        args.attr("rank") = report[recommended];
        args.attr("alpha") =
            steal(PyNumber_Multiply(py::object(report[recommended]).ptr(), py::int_(2).ptr()));
    }
    return report;
}

// What the analysis decides: the candidates' scores, the kept layers and the
// rank report. The analysis model is gone, and memory released, on return.
struct Analysis {
    py::object scores;
    py::list kept;
    py::object report;
};
Analysis analyse(Call &c, py::handle console, py::handle args, py::handle train_args,
                 py::handle init_args, py::handle model_path, py::handle dataset_path,
                 py::handle recipe_path, py::handle dtype, py::handle candidates) {
    Analysis out;
    {
        py::object analysis = load_analysis_model(c, train_args, model_path, dtype);
        console.attr("print")(
            "[bold green]Analyzing layer sensitivity based on training data...[/bold green]");
        Batches data = training_batches(c, analysis, init_args, dataset_path, recipe_path);
        py::object model = analysis.attr("model");
        std::tie(out.scores, out.kept) = choose_layers(c, args, model, candidates, data);
        out.report = choose_rank(c, args, model, out.kept, data);
    }
    release_memory(c);
    return out;
}

// The adapted model: the base model with LoRA layers of the chosen rank on
// the kept layers, loaded in 4 bits.
py::object load_adapted_model(Call &c, py::handle args, py::handle kept, py::handle model_path,
                              py::handle dtype) {
    py::object lora = c.lookup("LoraConfig")(
        py::arg("r") = args.attr("rank"), py::arg("lora_alpha") = args.attr("alpha"),
        py::arg("lora_dropout") = args.attr("dropout"), py::arg("target_modules") = kept,
        py::arg("init_lora_weights") = true);
    py::object bnb = c.lookup("BitsAndBytesConfig")(py::arg("load_in_4bit") = true,
                                                    py::arg("bnb_4bit_compute_dtype") = dtype);
    return c.lookup("load_model")(model_path, lora, bnb, dtype);
}

using InitializeParams = Params<"args", "train_args", "init_args", "model_path", "dataset_path",
                                "recipe_path", "run_id", "run_dir">;

py::object initialize_adapter(Call &c) {
    using P = InitializeParams;
    py::handle args = c[P::at<"args">], train_args = c[P::at<"train_args">],
               init_args = c[P::at<"init_args">];
    py::handle model_path = c[P::at<"model_path">], dataset_path = c[P::at<"dataset_path">],
               recipe_path = c[P::at<"recipe_path">];
    py::handle run_id = c[P::at<"run_id">], run_dir = c[P::at<"run_dir">];
    if (run_dir.is_none())
        throw py::value_error("initialize_adapter needs run_dir: the run directory receives the "
                              "adapter and its configuration and score reports");

    // a daemon thread may be anywhere in here when the interpreter exits
    return gated([&]() -> py::object {
        py::object console = c.lookup("Console")();
        try_finally(
            [&] {
                py::object dtype = compute_dtype(c, train_args);
                py::object candidates = detect_candidates(c, console, args, model_path);
                Analysis found = analyse(c, console, args, train_args, init_args, model_path,
                                         dataset_path, recipe_path, dtype, candidates);
                py::object rank_text =
                    steal(PyObject_Format(py::object(found.report["recommended_rank"]).ptr(), nullptr));
                console.attr("print")(py::str("[bold cyan]Selected {} layers for LoRA adaptation with "
                                              "rank {}.[/bold cyan]")
                                          .format(py::len(found.kept), rank_text));
                py::object adapted = load_adapted_model(c, args, found.kept, model_path, dtype);
                py::object init_path = write_run_directory(c, console, run_dir, args, train_args,
                                                           found.scores, found.kept, found.report);
                adapted.attr("model").attr("save_pretrained")(init_path);
            },
            [&] { release_memory(c); });
        return py::make_tuple(run_id, run_dir);
    });
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("json");
    m.import("gc");
    m.import("torch");
    m.import("torch.nn", "nn");
    m.from("torch.utils.data", {"DataLoader"});
    m.from("transformers", {"BitsAndBytesConfig"});
    m.from("peft", {"LoraConfig"});
    m.from("rich.console", {"Console"});
    m.from("zentory_sdk.utils.model", {"load_empty_model", "load_model"});
    m.from("zentory_sdk.fast.train.dataset", {"load_dataset"});
    m.from("zentory_sdk.fast.train.rank.rankscope", {"EmpiricalRankEstimator4Bit"});
    m.from("zentory_sdk.fast.train.layer_scorer.gradient", {"LayerOutputSensitivity"});

    m.def({.name = "cleanup_gpu_memory",
           .doc = "Utility function to clean up GPU memory."},
          cleanup_gpu_memory);

    m.def({.name = "get_linear_module_paths",
           .args = {arg("model").ann("nn.Module"), arg("base_path").k(Kind::Str).d(""),
                   arg("exclude_patterns").ann("Union[List[str], Set[str]]").dnone()},
           .returns = "List[str]",
           .doc = "Retrieves linear/conv1d submodules from the given model."},
          get_linear_module_paths);

    m.def(InitializeParams::check({.name = "initialize_adapter",
           .args = {arg("args").ann("AdapterArgs"), arg("train_args").ann("TrainArgs"),
                   arg("init_args").ann("InitArgs"), arg("model_path").k(Kind::Str),
                   arg("dataset_path").k(Kind::Str), arg("recipe_path").k(Kind::Str),
                   arg("run_id").k(Kind::Str).opt().ann("str").dnone(),
                   arg("run_dir").k(Kind::Str).opt().ann("str").dnone()},
           .doc = "High-level API to set up an adapter for your model with minimal fuss."}),
          initialize_adapter);
}

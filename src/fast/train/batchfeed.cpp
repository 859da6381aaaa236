// Recipe preprocessor loader: the recipe's preprocessor function, then the
// dataset.
#include "zf/runtime/module.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// with open(path, "r") as f: return f.read()  (closed on every path)
py::object read_text(Call &c, py::handle path, bool as_json) {
    py::object result;
    // with_context closes the file whether the read or the JSON parse succeeds or raises.
    with_context(c.lookup("open")(path, "r"), [&](py::handle f) {
        result = as_json ? c.lookup("json").attr("load")(f) : f.attr("read")();
    });
    return result;
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("json");
    m.from("zentory_sdk.fast.inspect", {"load_code_from_string"});
    m.from("datasets", {"load_dataset"});

    m.def({.name = "get_data_loaders",
           .args = {arg("dataset_path"), arg("recipe_path")},
           .doc = "Load the recipe's preprocessor function, then the dataset at dataset_path."},
          [](Call &c) -> py::object {
              py::object join = c.lookup("os").attr("path").attr("join");
              // The recipe folder must hold preprocessor/code.py and preprocessor/meta.json.
              py::object code_path = join(c[1], "preprocessor", "code.py");
              py::object meta_path = join(c[1], "preprocessor", "meta.json");
              py::object code = read_text(c, code_path, false);
              py::object meta = read_text(c, meta_path, true);
              // meta.json must hold an fn_name key naming the function in code.py; without it,
              // indexing raises.
              py::object fn_name = meta["fn_name"];
              // The preprocessor is loaded from the code text and named function before the
              // dataset is loaded.
              c.lookup("load_code_from_string")(py::arg("source_code") = code,
                                           py::arg("function_name") = fn_name);
              c.lookup("load_dataset")(c[0]);
              return py::none();
          });
}

// Source inspection and packaging: captures the source of user functions (from
// files and notebook cells), reduces a function to a minimal formatted module,
// lists the installed packages that a source imports, hashes source by its
// syntax tree and loads a function back from source.
//
// Everything here runs on the caller's thread and keeps no state between calls.
// Module-level names (inspect, ast, re, black, ...) are looked up in the module
// namespace at every call, so that a replacement bound there is the one used.
#include "zf/runtime/gil.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using namespace zf;

namespace {

// This is str(obj); it puts an exception's value into warning and error messages.
py::str str_of(py::handle obj) { return py::str(obj); }

// Raises a new exception of `type` with `message` while `caught` is being
// handled: the caught exception becomes its context (no explicit cause), as a
// raise inside an except block does.
[[noreturn]] void raise_in_context(PyObject *type, py::handle message, py::error_already_set &caught) {
    py::object context = caught.value();
    auto traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(context.ptr()));
    // When the caught exception has no traceback of its own, the one held by the error_already_set
    // is attached, so the context still shows where it was raised.
    if (!traceback && caught.trace()) PyException_SetTraceback(context.ptr(), caught.trace().ptr());
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    // SetContext steals the reference that is released here.
    PyException_SetContext(exc.ptr(), context.release().ptr());
    // PyErr_Restore does no implicit chaining, so the context set above stays.
    PyErr_Restore(Py_NewRef(type), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// Reads a text file whole and closes it, also when reading fails.
py::object read_text(Call &c, py::handle path, const char *encoding) {
    py::object open = c.lookup("open");
    // With no encoding, open's platform default applies; find_dependencies reads its files this
    // way.
    py::object f = encoding ? open(path, "r", py::arg("encoding") = encoding) : open(path, "r");
    py::object text;
    try {
        // a thread that the ending interpreter stops in the read has no GIL
        // to close the file with: it stops there
        text = parked([&] { return f.attr("read")(); });
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
        // A failing close is ignored, so the read's own exception is the one that propagates.
        throw;
    }
    f.attr("close")();
    return text;
}

// The part of a dotted module name before its first ".".
py::object root_name(py::handle dotted) {
    // Example: "os.path" gives "os"; a name without a dot gives itself.
    return dotted.attr("partition")(".")[py::int_(0)];
}

// Calls fn(node) for `root` and every node below it, in the order of ast.walk:
// breadth first, children in the order of their node's _fields.
template <typename Fn> void walk(py::handle ast_mod, py::handle root, Fn &&fn) {
    // This name is interned once and kept for the life of the process.
    static PyObject *fields_name = PyUnicode_InternFromString("_fields");
    py::object base = ast_mod.attr("AST");
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(root));
    while (!todo.empty()) {
        py::object node = std::move(todo.front());
        todo.pop_front();
        py::object fields = py::reinterpret_steal<py::object>(PyObject_GetAttr(node.ptr(), fields_name));
        if (!fields) throw py::error_already_set();
        for (py::handle field : fields) {
            PyObject *raw = PyObject_GetAttr(node.ptr(), field.ptr());
            // A field listed in `_fields` but unset on the node is skipped, as ast.iter_fields
            // does; any other attribute error propagates.
            if (!raw) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(raw);
            if (is_instance(value, base)) {
                todo.push_back(std::move(value));
            } else if (PyList_Check(raw)) {
                // Only the AST items of a list field are queued; strings and other values in the
                // list are ignored.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
                    py::handle item = PyList_GET_ITEM(raw, i);
                    if (is_instance(item, base)) {
                        todo.push_back(py::reinterpret_borrow<py::object>(item));
                    }
                }
            }
        }
        // fn runs after the node's children are queued, which yields the same order as ast.walk.
        // An exception from fn ends the walk.
        fn(node);
    }
}

// Keeps texts once each, in the order of their first occurrence.
class UniqueLines {
  public:
    void add(std::string line) {
        // insert reports whether the text is new, and only new texts are appended, so the first
        // position wins. Example: add a, b, a gives [a, b].
        if (seen_.insert(line).second) lines_.push_back(std::move(line));
    }
    py::list to_list() const {
        py::list out;
        for (const auto &l : lines_) out.append(py::str(l));
        return out;
    }
    bool empty() const { return lines_.empty(); }

  private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> lines_;
};

// Example: name "numpy" with asname "np" gives "numpy as np".
std::string alias_text(py::handle alias) {
    std::string s = alias.attr("name").cast<std::string>();
    py::object asname = alias.attr("asname");
    if (!asname.is_none()) s += " as " + asname.cast<std::string>();
    return s;
}

// Adds the root name of the top-level package of every module that a value
// of the notebook namespace comes from (modules named "_..." aside).
template <typename Add> void scan_namespace(Call &c, py::handle user_ns, Add &&add) {
    py::object getmodule = c.lookup("inspect").attr("getmodule");
    for (py::handle pair : user_ns.attr("items")()) {
        // Values for which getmodule finds no module give None and are skipped.
        py::object module = getmodule(pair[py::int_(1)]);
        if (!truthy(module)) continue;
        py::object name = module.attr("__name__");
        // Names such as `__main__` also start with "_", so values defined in the main module are
        // dropped too.
        if (truthy(name.attr("startswith")("_"))) continue;
        add(root_name(name));
    }
}

// ---------------------------------------------------------------------------
// Source capture

py::object get_ipython_imports(Call &c) {
    // The second function is the handler: on a Python error in the scan it prints a warning and
    // returns an empty list.
    return guarded(
        [&]() -> py::object {
            py::object shell = py::module_::import("IPython").attr("get_ipython")();
            // Outside a running IPython shell, get_ipython returns None, which gives no imports.
            if (shell.is_none()) return py::list();
            UniqueLines lines;
            py::object user_ns = shell.attr("user_ns");
            scan_namespace(c, user_ns, [&](py::handle root) {
                // Lines derived from the namespace come before the cells' own import lines,
                // because UniqueLines keeps first positions.
                lines.add("import " + root.cast<std::string>());
            });
            py::object ast = c.lookup("ast");
            py::object parse = ast.attr("parse");
            py::object Import = ast.attr("Import");
            py::object ImportFrom = ast.attr("ImportFrom");
            // "In" is the shell's input history; entries that are not str are skipped.
            for (py::handle entry : user_ns.attr("get")("In", py::list())) {
                if (!PyUnicode_Check(entry.ptr())) continue;
                py::object tree;
                try {
                    tree = parse(entry);
                } catch (py::error_already_set &e) {
                    // A cell that does not parse is skipped; any other error goes to the handler.
                    if (e.matches(PyExc_SyntaxError)) continue;
                    throw;
                }
                walk(ast, tree, [&](py::handle node) {
                    if (is_instance(node, Import)) {
                        for (py::handle alias : node.attr("names")) {
                            lines.add("import " + alias_text(alias));
                        }
                    } else if (is_instance(node, ImportFrom)) {
                        py::object module = node.attr("module");
                        // A relative import without a module, such as "from . import x", is left
                        // out.
                        if (module.is_none() || !truthy(module)) return;
                        std::string line = "from ";
                        // The level gives the leading dots. Example: level 2, module "pkg", names
                        // a and b as c gives "from ..pkg import a, b as c".
                        line.append(node.attr("level").cast<size_t>(), '.');
                        line += module.cast<std::string>() + " import ";
                        bool first = true;
                        for (py::handle alias : node.attr("names")) {
                            if (!first) line += ", ";
                            line += alias_text(alias);
                            first = false;
                        }
                        lines.add(std::move(line));
                    }
                });
            }
            return lines.to_list();
        },
        [&](py::error_already_set &e) -> py::object {
            c.lookup("print")(py::str("Warning: Error getting IPython imports: ") + str_of(e.value()));
            return py::list();
        });
}

// Notebook code as a cell's captured source carries it: the notebook's import
// lines, one empty line, the code; the code alone when there are no imports.
py::object under_notebook_imports(Call &c, py::handle code) {
    py::object imports = c.lookup("get_ipython_imports")();
    if (!truthy(imports)) return py::reinterpret_borrow<py::object>(code);
    // Example: imports ["import os", "import re"] with code "x = 1" give "import os\nimport
    // re\n\nx = 1".
    return py::str("\n").attr("join")(imports) + py::str("\n\n") + code;
}

// This pattern matches the file name of code defined in a notebook cell; re.match anchors it only
// at the start.
constexpr const char *NOTEBOOK_CELL_FILE = R"(<ipython-input-\d+-\w+>)";

py::object get_full_source_with_imports(Call &c, py::handle obj) {
    return guarded(
        [&]() -> py::object {
            py::object inspect = c.lookup("inspect");
            py::object source = inspect.attr("getsource")(obj);
            py::object file = inspect.attr("getfile")(obj);
            if (truthy(c.lookup("re").attr("match")(NOTEBOOK_CELL_FILE, file))) {
                return under_notebook_imports(c, source);
            }
            // For a real file the whole file is returned, not just the function, so the module's
            // imports and helpers come along.
            if (!truthy(file.attr("startswith")("<"))) return read_text(c, file, "utf-8");
            // Any other "<...>" file name gives only the function's own source.
            return source;
        },
        [&](py::error_already_set &e) -> py::object {
            c.lookup("print")(py::str("Warning: Error getting source code: ") + str_of(e.value()));
            // The fallback calls getsource again without a handler, so a second failure reaches
            // the caller.
            return c.lookup("inspect").attr("getsource")(obj);
        });
}

// ---------------------------------------------------------------------------
// Loading a function from source

py::object load_code_from_string(Call &c, py::handle source_code, py::handle function_name) {
    py::str name = py::reinterpret_borrow<py::str>(function_name);
    // "<prefix>{function_name}': "
    auto quoted = [&](const char *prefix) { return py::str(prefix) + name + py::str("': "); };
    // This raises ValueError "Function '<name>" followed by the suffix, and never returns.
    auto fail = [&](const char *suffix) {
        PyErr_SetObject(PyExc_ValueError, (py::str("Function '") + name + py::str(suffix)).ptr());
        throw py::error_already_set();
    };
    py::object ast = c.lookup("ast");
    py::object tree;
    try {
        tree = ast.attr("parse")(source_code);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        // Only a SyntaxError is rewrapped, with the parse error as its context; other exceptions
        // pass through unchanged.
        raise_in_context(PyExc_SyntaxError, py::str("Failed to parse source code: ") + str_of(e.value()), e);
    }

    // The imports of the module body, its other plain functions (the helpers
    // that a packaged function calls) and the first definition of the name.
    py::object Import = ast.attr("Import");
    py::object ImportFrom = ast.attr("ImportFrom");
    py::object FunctionDef = ast.attr("FunctionDef");
    py::list import_nodes, helper_nodes;
    py::object function_node;
    // Only top-level statements are read; classes, async functions and assignments are not carried
    // into the module built below.
    for (py::handle stmt : tree.attr("body")) {
        if (is_instance(stmt, Import) || is_instance(stmt, ImportFrom)) {
            import_nodes.append(stmt);
        } else if (is_instance(stmt, FunctionDef)) {
            py::object stmt_name = stmt.attr("name");
            // A name that is not a str never matches. Later definitions of the same name are
            // neither used nor kept as helpers.
            bool same = PyUnicode_Check(stmt_name.ptr()) &&
                        PyUnicode_Compare(stmt_name.ptr(), function_name.ptr()) == 0;
            if (!same) {
                helper_nodes.append(stmt);
            } else if (!function_node) {
                function_node = py::reinterpret_borrow<py::object>(stmt);
            }
        }
    }
    if (!function_node) fail("' not found in source code.");

    // The order is imports, then helpers, then the function, so the function's own definition
    // comes last.
    py::list body = import_nodes;
    for (py::handle h : helper_nodes) body.append(h);
    body.append(function_node);
    // compile needs type_ignores on a Module that is built by hand.
    py::object module_ast =
        ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());

    py::object compiled_code;
    try {
        // "<ast>" is the file name that tracebacks of the loaded code show.
        compiled_code = c.lookup("compile")(module_ast, "<ast>", "exec");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        raise_in_context(PyExc_SyntaxError, quoted("Failed to compile function '") + str_of(e.value()), e);
    }

    // The globals start as a copy of the builtins module's dict, so running the code cannot rebind
    // anything in builtins itself.
    py::dict globals_dict = py::reinterpret_steal<py::dict>(
        PyDict_Copy(c.lookup("builtins").attr("__dict__").ptr()));
    if (!globals_dict) throw py::error_already_set();
    try {
        // As exec does for a namespace without __builtins__.
        if (!globals_dict.contains("__builtins__")) {
            globals_dict["__builtins__"] = py::handle(PyEval_GetBuiltins());
        }
        py::object result = py::reinterpret_steal<py::object>(
            PyEval_EvalCode(compiled_code.ptr(), globals_dict.ptr(), globals_dict.ptr()));
        if (!result) throw py::error_already_set();
    } catch (py::error_already_set &e) {
        // Only Exception subclasses become RuntimeError; for example, KeyboardInterrupt and
        // SystemExit propagate as they are.
        if (!e.matches(PyExc_Exception)) throw;
        raise_in_context(PyExc_RuntimeError, quoted("Error executing function '") + str_of(e.value()), e);
    }

    // This is a borrowed reference; NULL with no error set means the name was never bound.
    PyObject *found = PyDict_GetItemWithError(globals_dict.ptr(), function_name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object loaded = py::reinterpret_borrow<py::object>(found);
    // A bound but falsy value also counts as not loaded.
    if (!loaded || loaded.is_none() || !truthy(loaded)) fail("' was not successfully loaded.");
    return loaded;
}

// ---------------------------------------------------------------------------
// Minimal module source

// Names of the top-level functions reachable from func_name through calls by
// bare name (func_name included when it is a top-level function).
py::set get_function_dependencies(Call &c, py::handle tree, py::handle func_name) {
    py::object ast = c.lookup("ast");
    py::object FunctionDef = ast.attr("FunctionDef");
    py::object CallNode = ast.attr("Call");
    py::object Name = ast.attr("Name");
    py::dict func_map;
    for (py::handle stmt : tree.attr("body")) {
        // A later definition of a name replaces an earlier one here, so only the last one is
        // walked.
        if (is_instance(stmt, FunctionDef)) func_map[stmt.attr("name")] = stmt;
    }
    py::list to_visit;
    to_visit.append(func_name);
    py::set included;
    // pop takes from the end, which gives a depth-first visit; the result is a set, so the order
    // does not matter.
    while (py::len(to_visit)) {
        py::object current = to_visit.attr("pop")();
        // A name already included, or one with no top-level definition (a builtin, a method), is
        // skipped; this also ends call cycles. Example: main calls helper and print, and helper
        // calls main, which gives {main, helper}.
        if (contains(included, current) || !contains(func_map, current)) continue;
        included.add(current);
        walk(ast, func_map[current], [&](py::handle node) {
            if (!is_instance(node, CallNode)) return;
            py::object func = node.attr("func");
            // Only calls by bare name are followed; obj.method() and calls of call results are
            // not.
            if (!is_instance(func, Name)) return;
            py::object id = func.attr("id");
            if (contains(func_map, id) && !contains(included, id)) to_visit.append(id);
        });
    }
    return included;
}

// Every name and dotted attribute chain (a.b.c, a.b, a) used in a definition.
void collect_used_names(py::handle ast, py::handle definition, py::set &used) {
    py::object Name = ast.attr("Name");
    py::object Attribute = ast.attr("Attribute");
    walk(ast, definition, [&](py::handle node) {
        if (is_instance(node, Name)) {
            used.add(node.attr("id"));
        } else if (is_instance(node, Attribute)) {
            std::vector<py::object> parts;
            py::object current = py::reinterpret_borrow<py::object>(node);
            while (is_instance(current, Attribute)) {
                parts.push_back(current.attr("attr"));
                current = current.attr("value");
            }
            // A chain not rooted in a Name, such as f().x, adds nothing here; the walk still
            // reaches the Names inside it.
            if (!is_instance(current, Name)) return;
            parts.push_back(current.attr("id"));
            py::str dot(".");
            for (size_t start = 0; start < parts.size(); ++start) {
                py::list chain;
                // For a.b.c, parts is [c, b, a]; reading from the end down to start gives "a.b.c",
                // "a.b" and "a" for start 0, 1 and 2.
                for (size_t i = parts.size(); i-- > start;) chain.append(parts[i]);
                used.add(dot.attr("join")(chain));
            }
        }
    });
}

void remove_unused_imports(Call &c, py::handle tree, py::handle needed_functions) {
    py::object ast = c.lookup("ast");
    py::object Import = ast.attr("Import");
    py::object ImportFrom = ast.attr("ImportFrom");
    py::object FunctionDef = ast.attr("FunctionDef");
    // This is a copy of the body, read while the tree's body is rebuilt.
    py::list body = py::list(tree.attr("body"));

    // Import table: per top-level import statement, None for a star import,
    // else bound name -> (imported name, alias entry) in alias order.
    py::dict imported_names;
    for (py::handle stmt : body) {
        bool is_from = is_instance(stmt, ImportFrom);
        if (!is_from && !is_instance(stmt, Import)) continue;
        py::dict bound;
        bool star = false;
        for (py::handle alias : stmt.attr("names")) {
            py::object orig = alias.attr("name");
            // A star import keeps its whole statement unchanged.
            if (is_from && py::str("*").equal(orig)) star = true;
            py::object asname = alias.attr("asname");
            py::object alias_name = asname.is_none() ? orig : asname;
            // Example: "import numpy as np" maps "np" to ("numpy", alias). A bound name that
            // repeats in one statement keeps its last alias.
            bound[alias_name] = py::make_tuple(orig, alias);
        }
        // The statement node itself is the key, hashed by identity.
        imported_names[stmt] = star ? py::object(py::none()) : py::object(bound);
    }
    // With no imports at all, the tree is left untouched.
    if (!py::len(imported_names)) return;

    // Every definition of a needed name counts, not only the last one.
    py::set used_names;
    for (py::handle stmt : body) {
        if (is_instance(stmt, FunctionDef) && contains(needed_functions, stmt.attr("name"))) {
            collect_used_names(ast, stmt, used_names);
        }
    }

    py::list new_body;
    for (py::handle stmt : body) {
        if (!contains(imported_names, stmt)) {
            new_body.append(stmt);
            continue;
        }
        py::object entry = imported_names[stmt];
        if (entry.is_none()) {
            new_body.append(stmt);
            continue;
        }
        py::list used_aliases;
        for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item.second);
            // An alias is kept when either its bound name or its imported name is used. Example:
            // "import os.path" binds "os.path", which collect_used_names yields for os.path.join.
            if (contains(used_names, item.first) || contains(used_names, pair[0])) {
                used_aliases.append(pair[1]);
            }
        }
        // An import with no used alias is dropped entirely.
        if (!py::len(used_aliases)) continue;
        if (is_instance(stmt, Import)) {
            // The rebuilt node carries no source positions, which ast.unparse does not need.
            new_body.append(Import(py::arg("names") = used_aliases));
        } else {
            new_body.append(ImportFrom(py::arg("module") = stmt.attr("module"),
                                       py::arg("names") = used_aliases,
                                       py::arg("level") = stmt.attr("level")));
        }
    }
    tree.attr("body") = new_body;
}

py::object get_cleaned_module_source(Call &c, py::handle obj) {
    // The source may be the whole file, or cell code under the notebook's imports.
    py::object source_code = c.lookup("get_full_source_with_imports")(obj);
    py::object file_path;
    try {
        file_path = c.lookup("inspect").attr("getfile")(obj);
    } catch (py::error_already_set &e) {
        // getfile raises TypeError for built-in objects; the path is then "<ipython-input>".
        if (!e.matches(PyExc_TypeError)) throw;
        file_path = py::str("<ipython-input>");
    }
    py::object ast = c.lookup("ast");
    py::object tree = ast.attr("parse")(source_code);
    py::object func_name = obj.attr("__name__");
    py::object needed_functions = c.lookup("get_function_dependencies")(tree, func_name);
    // The name is added even when the source has no top-level def of it.
    needed_functions.attr("add")(func_name);

    py::object Import = ast.attr("Import");
    py::object ImportFrom = ast.attr("ImportFrom");
    py::object FunctionDef = ast.attr("FunctionDef");
    py::object Expr = ast.attr("Expr");
    py::object Constant = ast.attr("Constant");
    py::list filtered_body;
    bool docstring_included = false;
    // This keeps every import, the needed defs and the first string expression statement at top
    // level, wherever that statement stands.
    for (py::handle stmt : tree.attr("body")) {
        if (is_instance(stmt, Import) || is_instance(stmt, ImportFrom)) {
            filtered_body.append(stmt);
        } else if (is_instance(stmt, FunctionDef)) {
            if (contains(needed_functions, stmt.attr("name"))) filtered_body.append(stmt);
        } else if (!docstring_included && is_instance(stmt, Expr)) {
            py::object value = stmt.attr("value");
            if (is_instance(value, Constant) && PyUnicode_Check(value.attr("value").ptr())) {
                filtered_body.append(stmt);
                docstring_included = true;
            }
        }
    }
    tree.attr("body") = filtered_body;
    // Imports are pruned after filtering, so only the kept defs decide which names are used.
    c.lookup("remove_unused_imports")(tree, needed_functions);

    py::object cleaned_code = ast.attr("unparse")(tree);
    py::object black = c.lookup("black");
    // The code is formatted with black's default mode.
    cleaned_code = black.attr("format_str")(cleaned_code, py::arg("mode") = black.attr("FileMode")());
    return py::make_tuple(file_path, func_name, cleaned_code);
}

// ---------------------------------------------------------------------------
// Package dependencies and source hash

// The parts of a relative POSIX path, as a path object splits it: empty and
// "." segments dropped.
std::vector<std::string_view> path_parts(std::string_view path) {
    // Example: "./pkg//mod.py" gives ["pkg", "mod.py"], and an empty path gives no parts. The "<="
    // also reads the segment after the last "/".
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Adds the import names that the ".py" files of a RECORD text provide: the
// first part of a file's path, or the file's stem for a file at the top.
void record_top_levels(std::string_view record, std::unordered_set<std::string> &out) {
    size_t pos = 0;
    while (pos < record.size()) {
        size_t eol = record.find('\n', pos);
        if (eol == std::string_view::npos) eol = record.size();
        std::string_view line = record.substr(pos, eol - pos);
        pos = eol + 1;
        // first CSV field, quoted when it holds a comma or a quote
        std::string path;
        // In a quoted field, a doubled quote stands for one quote and the first lone quote ends
        // the field.
        if (!line.empty() && line.front() == '"') {
            for (size_t i = 1; i < line.size(); ++i) {
                if (line[i] != '"') {
                    path += line[i];
                } else if (i + 1 < line.size() && line[i + 1] == '"') {
                    path += '"';
                    ++i;
                } else {
                    break;
                }
            }
        } else {
            path = std::string(line.substr(0, line.find(',')));
            // A trailing "\r" from CRLF line ends is removed when the line has no comma.
            if (!path.empty() && path.back() == '\r') path.pop_back();
        }
        // An absolute path's first part is the root "/" itself, never a name.
        if (!path.empty() && path.front() == '/') continue;
        auto parts = path_parts(path);
        if (parts.empty()) continue;
        std::string_view name = parts.back();
        // a ".py" suffix, as a path object sees it (".py" alone is no suffix)
        if (name.size() <= 3 || name.substr(name.size() - 3) != ".py") continue;
        if (parts.size() > 1) {
            out.emplace(parts.front());
        } else {
            out.emplace(name.substr(0, name.size() - 3));
        }
    }
}

// The import names that an installed distribution provides: those that its
// top_level.txt declares, else those that its file list shows.
std::unordered_set<std::string> top_levels(py::handle dist) {
    std::unordered_set<std::string> tops;
    // read_text returns None when the distribution has no such metadata file.
    py::object declared = dist.attr("read_text")("top_level.txt");
    if (!declared.is_none()) {
        for (py::handle name : declared.attr("split")()) tops.insert(name.cast<std::string>());
    }
    // An empty or whitespace-only top_level.txt falls through to the file list.
    if (!tops.empty()) return tops;
    py::object record = dist.attr("read_text")("RECORD");
    if (!record.is_none() && truthy(record)) {
        record_top_levels(record.cast<std::string>(), tops);
        // A RECORD without any ".py" file returns an empty set without consulting files.
        return tops;
    }
    py::object files = dist.attr("files");
    if (files.is_none()) return tops;
    for (py::handle f : files) {
        if (!py::str(".py").equal(f.attr("suffix"))) continue;
        py::tuple parts = f.attr("parts");
        // This follows the same rule as record_top_levels: the first path part for nested files,
        // the stem for a file at the top.
        py::object top = parts.size() > 1 ? py::object(parts[0])
                                          : py::object(f.attr("with_suffix")("").attr("name"));
        tops.insert(top.cast<std::string>());
    }
    return tops;
}

// Installed distributions that provide the given top-level import names,
// sorted. Standard-library modules and names that no installed distribution
// provides are left out; a name that several distributions share (a namespace
// package) gives all of them.
py::list distributions_of(py::handle roots) {
    py::object stdlib = py::module_::import("sys").attr("stdlib_module_names");
    std::unordered_set<std::string> wanted;
    for (py::handle root : roots) {
        // stdlib_module_names holds top-level names, so for example "os" and "json" are dropped
        // here.
        if (!contains(stdlib, root)) wanted.insert(root.cast<std::string>());
    }
    py::set names;
    if (!wanted.empty()) {
        py::object metadata = py::module_::import("importlib.metadata");
        // Every installed distribution is examined, and its top-level names are worked out again
        // on each call.
        for (py::handle dist : metadata.attr("distributions")()) {
            bool provides = false;
            for (const auto &top : top_levels(dist)) {
                if (wanted.count(top)) {
                    provides = true;
                    break;
                }
            }
            if (!provides) continue;
            py::object name = dist.attr("metadata")["Name"];
            // The set keeps each distribution name once, even when it is found twice.
            if (!name.is_none()) names.add(name);
        }
    }
    py::list sorted = py::reinterpret_steal<py::list>(PySequence_List(names.ptr()));
    if (!sorted) throw py::error_already_set();
    sorted.attr("sort")();
    return sorted;
}

// Runs the interpreter's own pipdeptree on the given distributions and turns
// its JSON listing into Package records.
py::object run_pipdeptree(Call &c, py::handle names) {
    // This is checked in this process before anything is spawned, so a missing tool raises
    // ModuleNotFoundError instead of a failed run.
    if (py::module_::import("importlib.util").attr("find_spec")("pipdeptree").is_none()) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'pipdeptree'");
        throw py::error_already_set();
    }
    py::object subprocess = c.lookup("subprocess");
    py::object json = c.lookup("json");
    py::list listing;
    try {
        // -P: the current directory is not put on the child's module path, so
        // a file named like the tool there can't take its place.
        py::list argv;
        argv.append(py::module_::import("sys").attr("executable"));
        for (const char *a : {"-P", "-m", "pipdeptree", "--json", "--packages"}) argv.append(a);
        // --packages takes a comma-separated list; the names arrive sorted from distributions_of.
        argv.append(py::str(",").attr("join")(names));
        py::object done = subprocess.attr("run")(argv, py::arg("capture_output") = true,
                                                 py::arg("text") = true, py::arg("check") = true);
        py::object parsed = json.attr("loads")(done.attr("stdout"));
        py::object Package = c.lookup("Package");
        for (py::handle element : parsed) {
            py::object package = element["package"];
            py::list dependencies;
            for (py::handle dep : element["dependencies"]) dependencies.append(dep["package_name"]);
            listing.append(Package(py::arg("name") = package["package_name"],
                                   py::arg("version") = package["installed_version"],
                                   py::arg("dependencies") = dependencies));
        }
    } catch (py::error_already_set &e) {
        // A failed run or unreadable JSON becomes a warning and an empty list; a missing key in
        // the listing propagates.
        if (!e.matches(subprocess.attr("SubprocessError")) &&
            !e.matches(json.attr("JSONDecodeError")))
            throw;
        c.lookup("print")(py::str("Warning: Error running pipdeptree: ") + str_of(e.value()));
        return py::list();
    }
    return listing;
}

py::object find_dependencies(Call &c, py::handle code_file) {
    return guarded(
        [&]() -> py::object {
            py::object ast = c.lookup("ast");
            py::set packages;
            py::object tree;
            if (truthy(code_file.attr("startswith")("<ipython-input"))) {
                py::object shell = py::module_::import("IPython").attr("get_ipython")();
                if (shell.is_none()) return py::list();
                py::object user_ns = shell.attr("user_ns");
                scan_namespace(c, user_ns, [&](py::handle root) { packages.add(root); });
                // The running cell, under the notebook's imports as a cell's
                // captured source carries them.
                py::list no_history;
                // A shell with no "In" history parses an empty cell.
                no_history.append(py::str(""));
                // The last history entry is the cell that is running.
                py::object code = user_ns.attr("get")("In", no_history)[py::int_(-1)];
                tree = ast.attr("parse")(under_notebook_imports(c, code));
            } else {
                // Any other path is read with open's default encoding.
                tree = ast.attr("parse")(read_text(c, code_file, nullptr));
            }
            py::object Import = ast.attr("Import");
            py::object ImportFrom = ast.attr("ImportFrom");
            // The whole tree is walked, so imports inside functions count too.
            walk(ast, tree, [&](py::handle node) {
                if (is_instance(node, Import)) {
                    for (py::handle alias : node.attr("names")) packages.add(root_name(alias.attr("name")));
                } else if (is_instance(node, ImportFrom)) {
                    py::object module = node.attr("module");
                    // The level is ignored: "from .x import y" adds "x", while "from . import y"
                    // adds nothing.
                    if (!module.is_none() && truthy(module)) packages.add(root_name(module));
                }
            });
            // With no imports, distributions and pipdeptree are skipped entirely.
            if (!py::len(packages)) return py::list();
            py::list names = distributions_of(packages);
            if (!py::len(names)) return py::list();
            return run_pipdeptree(c, names);
        },
        [&](py::error_already_set &e) -> py::object {
            c.lookup("print")(py::str("Warning: Error finding dependencies: ") + str_of(e.value()));
            return py::list();
        });
}

py::object hash_code_by_ast(Call &c, py::handle source_code) {
    py::object ast = c.lookup("ast");
    py::object tree = ast.attr("parse")(source_code);
    // include_attributes=False leaves out line and column numbers, so changes in spacing or
    // comments keep the hash, while renaming anything changes it.
    py::object ast_repr = ast.attr("dump")(tree, py::arg("include_attributes") = false);
    py::object hash_obj = c.lookup("hashlib").attr("sha256")();
    hash_obj.attr("update")(ast_repr.attr("encode")("utf-8"));
    return hash_obj.attr("hexdigest")();
}

} // namespace

// Module set-up imports the names that the functions look up at call time, then registers each
// function.
ZF_MODULE(m) {
    m.import("inspect");
    m.import("ast");
    m.import("hashlib");
    m.import("black");
    m.import("builtins");
    m.import("json");
    m.import("subprocess");
    m.import("re");
    // Package is the record that run_pipdeptree builds for each listed distribution.
    m.from("zentory_sdk.dto.preprocessor", {"Package"});

    m.def({.name = "get_ipython_imports",
           .doc = "Get all imports from the IPython environment."},
          [](Call &c) { return get_ipython_imports(c); });

    m.def({.name = "get_full_source_with_imports",
           .args = {arg("obj").ann("Any")},
           .returns = "str",
           .doc = "Get the complete source code including imports for both file-based and IPython code."},
          [](Call &c) { return get_full_source_with_imports(c, c[0]); });

    m.def({.name = "load_code_from_string",
           .args = {arg("source_code").k(Kind::Str), arg("function_name").k(Kind::Str)},
           .returns = "Any",
           .doc = "Load a function from a string of source code."},
          [](Call &c) { return load_code_from_string(c, c[0], c[1]); });

    // These two are registered because get_cleaned_module_source calls them through the module
    // namespace.
    m.def({.name = "get_function_dependencies",
           .args = {arg("tree").ann("ast.Module"), arg("func_name").k(Kind::Str)},
           .returns = "set",
           .doc = "Given an AST and a function name, returns a set of function names that need to be "
                  "included.\n\n"
                  "Follows calls by bare name through the top-level function definitions."},
          [](Call &c) -> py::object { return get_function_dependencies(c, c[0], c[1]); });

    m.def({.name = "remove_unused_imports",
           .args = {arg("tree").ann("ast.Module"), arg("needed_functions").k(Kind::Set)},
           .doc = "Remove unused import statements and unused symbols from imports from the AST.\n\n"
                  "The tree is changed in place; star imports are kept."},
          [](Call &c) -> py::object {
              remove_unused_imports(c, c[0], c[1]);
              return py::none();
          });

    m.def({.name = "get_cleaned_module_source",
           .args = {arg("obj").ann("Any")},
           .returns = "Tuple[str, str, str]",
           .doc = "Given a function object, return minimal source code containing:\n"
                  "- the module docstring,\n"
                  "- the imports that the kept functions use,\n"
                  "- the function and the top-level functions it calls,\n"
                  "formatted by black. Returns (file_path, func_name, cleaned_code)."},
          [](Call &c) { return get_cleaned_module_source(c, c[0]); });

    m.def({.name = "find_dependencies",
           .args = {arg("code_file").k(Kind::Str)},
           .returns = "List[Package]",
           .doc = "Extract root package names from imports in a Python file"},
          [](Call &c) { return find_dependencies(c, c[0]); });

    m.def({.name = "hash_code_by_ast",
           .args = {arg("source_code").k(Kind::Str)},
           .returns = "str",
           .doc = "Returns a SHA256 hash of the AST (structure only) of the given source_code."},
          [](Call &c) { return hash_code_by_ast(c, c[0]); });
}

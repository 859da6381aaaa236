/*
 * Helpers behind the console progress displays, built on the raw C API. They cover attribute and
 * item access that raises the pending Python error, and function and method calls through
 * vectorcall whose keyword-name tuples a caller can cache and reuse. Dict reads are remembered
 * across calls while the dict's modification stamp holds still. On top of these sit the USE_TQDM
 * setting, the two description cleaners, the rich Progress factory, the singleton
 * `__new__`/`__init__` pair and the CustomLossColumn class. A null result from the C API becomes a
 * thrown py::error_already_set, so the interpreter's own exception reaches Python.
 */
#include "zf/display.hpp"

#include <memory>

namespace zf::display {

namespace {

// Takes over a new reference from a C-API call, or throws the error that call set when it returned
// null; most C-API results in this file pass through here.
py::object steal_or_throw(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// How the interpreter names a callable in its call errors: "module.qualname()".
py::object function_text(py::handle fn) {
    // A callable without `__qualname__` falls back to str(fn), with the attribute error cleared
    // first. A missing `__module__` is cleared too and leaves `md` empty, so no module prefix is
    // written. Example: module "pkg.mod" and qualname "f" give "pkg.mod.f()", while a builtin such
    // as print gives "print()".
    PyObject *qual = PyObject_GetAttrString(fn.ptr(), "__qualname__");
    if (!qual) {
        PyErr_Clear();
        return steal_or_throw(PyObject_Str(fn.ptr()));
    }
    py::object q = py::reinterpret_steal<py::object>(qual);
    PyObject *mod = PyObject_GetAttrString(fn.ptr(), "__module__");
    if (!mod) PyErr_Clear();
    py::object md = py::reinterpret_steal<py::object>(mod);
    if (md && PyUnicode_Check(md.ptr()) &&
        PyUnicode_CompareWithASCIIString(md.ptr(), "builtins") != 0) {
        return steal_or_throw(PyUnicode_FromFormat("%U.%U()", md.ptr(), q.ptr()));
    }
    return steal_or_throw(PyUnicode_FromFormat("%S()", q.ptr()));
}

// Default text_format of CustomLossColumn: rich markup around a format field that render fills
// from task.fields. The same placeholder is one of those drop_placeholders removes.
constexpr const char *LOSS_TEMPLATE = "[bold red]Loss: {task.fields[current_loss]}";

} // namespace

py::object get(py::handle obj, PyObject *name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name));
}

// The instance dict is read before the ordinary lookup, so a value stored there wins even over a
// data descriptor on the class. An error raised while looking up the key, for instance by a key's
// `__eq__`, propagates instead of falling back.
py::object own(py::handle obj, PyObject *name) {
    PyObject **dp = _PyObject_GetDictPtr(obj.ptr());
    if (dp && *dp) {
        PyObject *v = PyDict_GetItemWithError(*dp, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get(obj, name);
}

void set(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Only an exact dict takes the fast path; a subclass goes through PyObject_GetItem so its
// `__missing__` still runs. The missing key is wrapped in a 1-tuple, so a tuple key shows as
// itself in the KeyError instead of being spread over its arguments.
py::object item(py::handle obj, PyObject *key) {
    if (PyDict_CheckExact(obj.ptr())) { // no __missing__ on a plain dict
        PyObject *v = PyDict_GetItemWithError(obj.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) {
            py::object k = py::reinterpret_borrow<py::object>(key);
            PyErr_SetObject(PyExc_KeyError, py::make_tuple(k).ptr());
        }
        throw py::error_already_set();
    }
    return steal_or_throw(PyObject_GetItem(obj.ptr(), key));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // An exact dict is stored into directly; anything else, dict subclasses included, goes through
    // PyObject_SetItem so an overridden `__setitem__` runs.
    int failed = PyDict_CheckExact(obj.ptr())
                     ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                     : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (failed < 0) throw py::error_already_set();
}



py::object call_method(py::handle obj, PyObject *name, std::initializer_list<py::handle> args) {
    // The stack holds obj and at most seven arguments. PY_VECTORCALL_ARGUMENTS_OFFSET lets the
    // interpreter overwrite stack[0] for the duration of the call, so calling a plain attribute
    // needs no bound-method object.
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    return steal_or_throw(
        PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool use_tqdm_setting(const Call &c) {
    // `os` is looked up in the module's globals at each call through Call::lookup, so a rebinding
    // of that name is seen. Example: "TRUE" lowers to "true" and counts as set, "on" does not, and
    // " yes" with its space does not either.
    py::object environ = get(c.lookup("os"), ZF_NAME("environ"));
    py::object value = environ.attr("get")("USE_TQDM", "0");
    py::object lowered = call_method(value, ZF_NAME("lower"), {});
    for (const char *yes : {"1", "true", "yes"}) {
        int eq = PyObject_RichCompareBool(lowered.ptr(), py::str(yes).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return true;
    }
    return false;
}

py::object drop_placeholders(py::handle text) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    // Nothing to do without a brace; the common case for descriptions.
    Py_ssize_t brace = PyUnicode_FindChar(out.ptr(), '{', 0, PyUnicode_GET_LENGTH(out.ptr()), 1);
    if (brace == -2) throw py::error_already_set();
    if (brace == -1) return out;
    // Made and interned on first use, then kept for the life of the process. The replacements run
    // in the listed order with a count of -1, meaning every occurrence. Example:
    // "{task.description} {task.percentage}%" becomes " %".
    static PyObject *const empty = PyUnicode_InternFromString("");
    for (PyObject *placeholder :
         {ZF_NAME("{task.description}"), ZF_NAME("{task.percentage}"),
          ZF_NAME("{task.completed}"), ZF_NAME("{task.total}"),
          ZF_NAME("{task.fields[current_loss]}")}) {
        out = steal_or_throw(PyUnicode_Replace(out.ptr(), placeholder, empty, -1));
    }
    return out;
}

py::object drop_bracket_runs(py::handle text, bool within_line) {
    PyObject *s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Kept stretches of text collect here and are joined once at the end.
    py::list pieces;
    Py_ssize_t kept_from = 0; // start of the text not yet copied
    Py_ssize_t scan = 0;      // where the next "[" is looked for
    auto find = [&](Py_UCS4 ch, Py_ssize_t from, Py_ssize_t to) {
        Py_ssize_t at = PyUnicode_FindChar(s, ch, from, to, 1);
        if (at == -2) throw py::error_already_set();
        return at;
    };
    while (scan < n) {
        // A run is cut from each '[' to the first ']' after it, so nesting is not tracked.
        // Example: "[a[b]c]" loses "[a[b]" and keeps "c]", and "a[b]c[d" becomes "ac[d".
        Py_ssize_t open = find('[', scan, n);
        if (open < 0) break;
        Py_ssize_t close = find(']', open + 1, n);
        if (close < 0) break; // no "]" anywhere after: no later run either
        if (within_line) {
            Py_ssize_t nl = find('\n', open + 1, close);
            if (nl >= 0) { // every "[" before this line break fails the same way
                scan = nl + 1;
                continue;
            }
        }
        pieces.append(steal_or_throw(PyUnicode_Substring(s, kept_from, open)));
        // Both the copy start and the search move past the ']', so the next run is looked for only
        // in the text after this one.
        kept_from = scan = close + 1;
    }
    // When no run was removed, the input object itself is handed back and no new string is built.
    // Example with within_line: "x[y\nz]w" finds a line break inside its only run, skips past it,
    // finds no later '[', and comes back unchanged.
    if (kept_from == 0) return py::reinterpret_borrow<py::object>(text);
    pieces.append(steal_or_throw(PyUnicode_Substring(s, kept_from, n)));
    return steal_or_throw(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

py::object strip(py::handle text) { return call_method(text, ZF_NAME("strip"), {}); }

py::object make_live_table(const Call &c, py::handle columns, py::handle console,
                           py::dict options) {
    // "columns" is popped so it is not passed a second time through the remaining options. Its
    // items go in front of `columns`, which must be a tuple.
    py::object extra = options.attr("pop")("columns", py::list());
    py::object positional = py::reinterpret_borrow<py::tuple>(columns);
    if (truthy(extra)) positional = py::tuple(extra) + positional;
    py::dict kwargs;
    kwargs["console"] =
        truthy(console) ? py::reinterpret_borrow<py::object>(console) : c.lookup("Console")();
    // The options are copied after "console" is set, so an option with that name would replace it.
    for (auto kv : options) kwargs[kv.first] = kv.second;
    return steal_or_throw(PyObject_Call(c.lookup("Progress").ptr(), positional.ptr(), kwargs.ptr()));
}

// The singleton state lives in class attributes. `__new__` accepts and ignores any arguments and
// passes only cls to object.__new__, so object.__new__ does not reject the extra arguments meant
// for `__init__`.
void add_singleton(ClassDef &cls, SetUp body) {
    cls.attr("_instance", py::none());
    cls.static_method(
        {"__new__", {arg("cls"), varargs("args"), varkw("kwargs")}},
        [](Call &c) -> py::object {
            py::handle cls = c[0];
            // `_instance` is read through normal attribute lookup and written on cls itself.
            if (get(cls, ZF_NAME("_instance")).is_none()) {
                py::object inst = steal_or_throw(PyObject_CallMethod(
                    reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__", "O", cls.ptr()));
                set(cls, ZF_NAME("_instance"), inst);
                set(inst, ZF_NAME("_initialized"), Py_False);
            }
            return get(cls, ZF_NAME("_instance"));
        });
    cls.method(
        {"__init__",
         {arg("self"), varargs("progress_args"),
          arg("console").kwonly().ann("Optional[Console]").dnone(), varkw("progress_kwargs")}},
        [body = std::move(body)](Call &c) -> py::object {
            py::handle self = c[0];
            // Python calls `__init__` every time the class is called. Once set-up is done, later
            // calls return at once and their arguments are ignored. An instance with no
            // `_initialized` attribute counts as not set up.
            if (truthy(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
            const bool plain = use_tqdm_setting(c);
            set(self, ZF_NAME("use_tqdm"), py::bool_(plain));
            body(c, self, plain);
            set(self, ZF_NAME("_initialized"), Py_True);
            return py::none();
        });
}

void define_loss_column(Module &m) {
    // The class itself, for super() in __init__; filled once it exists.
    auto self_class = std::make_shared<py::object>();
    ClassDef cls(m, "CustomLossColumn", py::make_tuple(m.get("TextColumn")),
                 "Custom column for displaying loss values that works with both Rich and tqdm.");
    cls.method({"__init__",
                {arg("self"), arg("text_format").k(Kind::Str).ann("str").d(LOSS_TEMPLATE)}},
               [self_class](Call &c) -> py::object {
                   // The two-argument form super(cls, self) is used because there is no
                   // `__class__` cell to give the zero-argument form its class; the call then goes
                   // to TextColumn's `__init__` with text_format.
                   py::object parent = steal_or_throw(PyObject_CallFunctionObjArgs(
                       reinterpret_cast<PyObject *>(&PySuper_Type), self_class->ptr(),
                       c[0].ptr(), nullptr));
                   call_method(parent, ZF_NAME("__init__"), {c[1]});
                   return py::none();
               });
    cls.method({"render", {arg("self"), arg("task")}, "str"}, [](Call &c) -> py::object {
        py::object fields = get(c[1], ZF_NAME("fields"));
        PyObject *key = ZF_NAME("current_loss");
        // A task whose fields lack current_loss, or hold None there, renders as an empty str.
        // Otherwise the result is text_format.format(task=task).
        if (!contains(fields, key) || item(fields, key).is_none()) return py::str("");
        py::object format = get(get(c[0], ZF_NAME("text_format")), ZF_NAME("format"));
        return call_kw(format, {}, {{ZF_NAME("task"), c[1]}});
    });
    *self_class = cls.finish();
}

namespace {

// The tuple of keyword names keys[0..n), with the interpreter's own error
// for names that are not str or given twice (naming what `target.name`, or
// `target` itself, is).
py::object keyword_names(py::handle target, PyObject *name, PyObject *const *keys, size_t n) {
    // Duplicates are checked only among str keys, each key against every earlier one with
    // same_name, which is quadratic in the number of keywords. The error texts copy the
    // interpreter's own.
    py::object names = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        PyObject *key = keys[i];
        bool clash = false;
        if (PyUnicode_Check(key)) {
            for (size_t j = 0; j < i && !clash; ++j) clash = same_name(keys[j], key);
        }
        if (!PyUnicode_Check(key) || clash) {
            // The callable is fetched only to build the error text; for a method call it is
            // obj.name.
            py::object fn = name ? get(target, name) : py::reinterpret_borrow<py::object>(target);
            py::object f = function_text(fn);
            if (clash)
                PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                             f.ptr(), key);
            else
                PyErr_Format(PyExc_TypeError, "%U keywords must be strings", f.ptr());
            throw py::error_already_set();
        }
        // PyTuple_SET_ITEM steals a reference, so the key gets a new one here.
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(key));
    }
    return names;
}

// True when `names` is a tuple of exactly the objects keys[0..n).
bool same_names(const py::object &names, PyObject *const *keys, size_t n) {
    // Keys are compared by identity, not by value, so equal but distinct str objects cause a
    // rebuild. An empty cache never matches.
    if (!names || PyTuple_GET_SIZE(names.ptr()) != static_cast<Py_ssize_t>(n)) return false;
    for (size_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i)) != keys[i]) return false;
    }
    return true;
}

// The vectorcall of fn(*args, **kw), or of obj.name(*args, **kw) when `name`
// is given (then `target` is obj).
py::object call_with_keywords(py::handle target, PyObject *name,
                              std::initializer_list<py::handle> args, const Keywords &kw,
                              py::object *names_cache) {
    SmallVec<PyObject *, 24> stack;
    // For a plain function call, slot 0 stays null. PY_VECTORCALL_ARGUMENTS_OFFSET then lets the
    // callee store a bound self there without copying the arguments.
    stack.push_back(name ? target.ptr() : nullptr); // self, or room for a bound self
    for (py::handle a : args) stack.push_back(a.ptr());
    SmallVec<PyObject *, 12> keys;
    for (auto &entry : kw) {
        keys.push_back(entry.first.ptr());
        stack.push_back(entry.second.ptr());
    }
    py::object names_ref;
    // The caller's cached names tuple is reused only when it holds the same key objects in the
    // same order. Otherwise a new tuple is built and stored back into the cache.
    if (names_cache && same_names(*names_cache, keys.begin(), keys.size())) {
        names_ref = *names_cache;
    } else if (!kw.empty()) {
        names_ref = keyword_names(target, name, keys.begin(), keys.size());
        if (names_cache) *names_cache = names_ref;
    }
    PyObject *names = kw.empty() ? nullptr : names_ref.ptr();
    PyObject *r;
    if (name) {
        // The method path counts self among the positional arguments and passes no offset flag.
        r = PyObject_VectorcallMethod(name, stack.begin(), (args.size() + 1), names);
    } else {
        r = PyObject_Vectorcall(target.ptr(), stack.begin() + 1,
                                args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    }
    return steal_or_throw(r);
}

} // namespace

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, const Keywords &kw) {
    return call_with_keywords(fn, nullptr, args, kw, nullptr);
}

py::object call_method_kw(py::handle obj, PyObject *name, std::initializer_list<py::handle> args,
                          const Keywords &kw, py::object *names) {
    return call_with_keywords(obj, name, args, kw, names);
}

py::object call_method_items(py::handle obj, PyObject *name, py::handle arg,
                             std::initializer_list<std::pair<PyObject *, py::handle>> fixed,
                             py::handle mapping, py::object &names) {
    // A mapping that is not an exact dict goes the general way: the fixed keywords first, then the
    // pairs from items(), each pair kept alive by `keep`.
    if (!PyDict_CheckExact(mapping.ptr())) {
        Held keep;
        Keywords kw;
        for (auto &entry : fixed) kw.emplace_back(entry.first, entry.second);
        append_items(kw, mapping, keep);
        return call_with_keywords(obj, name, {arg}, kw, &names);
    }
    const size_t n = fixed.size() + static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr()));
    // self, arg, then the keyword values; the keys alongside
    constexpr size_t inline_size = 24;
    // Up to 24 keywords fit on the C stack. Beyond that, one heap block holds the stack (self, arg
    // and n values) followed by the n keys. Example: n = 30 gives 62 slots, with the stack in
    // 0..31 and the keys in 32..61.
    PyObject *inline_stack[inline_size + 2], *inline_keys[inline_size];
    std::vector<PyObject *> heap;
    PyObject **stack = inline_stack, **keys = inline_keys;
    if (n > inline_size) {
        heap.resize(2 * n + 2);
        stack = heap.data();
        keys = stack + n + 2;
    }
    stack[0] = obj.ptr();
    stack[1] = arg.ptr();
    size_t k = 0;
    for (auto &entry : fixed) {
        keys[k] = entry.first;
        stack[2 + k++] = entry.second.ptr();
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // `k < n` bounds the walk by the size read before it, so the arrays are never written past n.
    while (k < n && PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        keys[k] = key;
        stack[2 + k++] = value;
    }
    // The mapping's items are held for the call: looking up the method may
    // run code that changes the mapping.
    struct Hold {
        PyObject **keys, **values;
        size_t from, to;
        Hold(PyObject **k, PyObject **v, size_t f, size_t t) : keys(k), values(v), from(f), to(t) {
            for (size_t i = from; i < to; ++i) {
                Py_INCREF(keys[i]);
                Py_INCREF(values[i]);
            }
        }
        ~Hold() {
            for (size_t i = from; i < to; ++i) {
                Py_DECREF(keys[i]);
                Py_DECREF(values[i]);
            }
        }
    } hold(keys, stack + 2, fixed.size(), n);
    // `names` is the caller's cache; it is replaced whenever the key objects differ from the last
    // call's.
    if (!same_names(names, keys, n)) names = keyword_names(obj, name, keys, n);
    return steal_or_throw(PyObject_VectorcallMethod(name, stack, 2, names.ptr()));
}

py::object RememberedItem::look_up(py::handle map, py::handle key) {
    PyObject *m = map.ptr();
    if (!PyDict_CheckExact(m)) {
        // A non-dict mapping costs two lookups, a membership test and then the item read, and its
        // value is never remembered.
        if (!contains(map, key)) return py::object();
        return steal_or_throw(PyObject_GetItem(m, key.ptr()));
    }
    // The stamp is read before the lookup, so a key `__eq__` that changes the dict leaves a
    // different stamp afterwards and the value is not remembered.
    uint64_t stamp = dict_stamp(m);
    PyObject *v = PyDict_GetItemWithError(m, key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object value = py::reinterpret_borrow<py::object>(v);
    // Remembered only when the look-up ran no code that changed the dict.
    if (stamp && dict_stamp(m) == stamp) {
        // The stamp is cleared before the old key is released. Releasing it may run a `__del__`
        // that calls peek, and while the fields are half replaced peek must return null.
        stamp_ = 0;
        key_ = py::reinterpret_borrow<py::object>(key);
        map_ = m;
        value_ = v;
        stamp_ = stamp;
    }
    return value;
}

void append_items(Keywords &kw, py::handle mapping, Held &held) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            // held, so the call does not depend on the mapping staying as it is
            held.push_back(py::reinterpret_borrow<py::object>(key));
            held.push_back(py::reinterpret_borrow<py::object>(value));
            kw.emplace_back(key, value);
        }
        return;
    }
    py::object items = call_method(mapping, ZF_NAME("items"), {});
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
        // Each item must be a pair; the held tuple keeps both of its halves alive.
        if (kv.size() != 2) throw py::value_error("mapping items must be pairs");
        held.push_back(kv);
        kw.emplace_back(kv[0], kv[1]);
    }
}

} // namespace zf::display

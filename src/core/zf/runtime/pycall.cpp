/*
 * Helpers for calling Python from C++: item access with fast paths for a plain dict, int64
 * conversion, and vectorcalls that place positional arguments and keyword values on one stack next
 * to a tuple of keyword names. That tuple is checked as the interpreter checks it (str keys, no
 * key twice). A caller may keep it in a py::object cache, which is reused while the same key
 * objects come in the same order. call_method_items spreads a mapping into keyword arguments and
 * holds its items for the length of the call.
 */
#include "zf/runtime/pycall.hpp"

namespace zf {

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()".
py::object function_text(py::handle fn) {
    // Without __qualname__ the callable's str is used. A builtins module is left out, so len gives
    // "len()" while f in module m gives "m.f()"; a missing or non-str __module__ gives "f()".
    PyObject *qual = PyObject_GetAttrString(fn.ptr(), "__qualname__");
    if (!qual) {
        PyErr_Clear();
        return steal(PyObject_Str(fn.ptr()));
    }
    py::object q = py::reinterpret_steal<py::object>(qual);
    PyObject *mod = PyObject_GetAttrString(fn.ptr(), "__module__");
    if (!mod) PyErr_Clear();
    py::object md = py::reinterpret_steal<py::object>(mod);
    if (md && PyUnicode_Check(md.ptr()) &&
        PyUnicode_CompareWithASCIIString(md.ptr(), "builtins") != 0) {
        return steal(PyUnicode_FromFormat("%U.%U()", md.ptr(), q.ptr()));
    }
    return steal(PyUnicode_FromFormat("%S()", q.ptr()));
}

} // namespace

py::object item(py::handle obj, py::handle key) {
    // For an exact dict the key is wrapped in a 1-tuple before KeyError is raised, so a tuple key
    // such as (1, 2) becomes the error's one argument instead of being spread into two.
    if (PyDict_CheckExact(obj.ptr())) { // no __missing__ on a plain dict
        // A null result with no error set means the key is absent; a null result with an error set
        // (an unhashable key, say) propagates that error.
        PyObject *v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) {
            py::object k = py::reinterpret_borrow<py::object>(key);
            PyErr_SetObject(PyExc_KeyError, py::make_tuple(k).ptr());
        }
        throw py::error_already_set();
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // Dict subclasses take the PyObject_SetItem path so that an overridden __setitem__ runs.
    int failed = PyDict_CheckExact(obj.ptr())
                     ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                     : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (failed < 0) throw py::error_already_set();
}



int64_t to_int64(py::handle v) {
    int overflow = 0;
    // A non-int gives -1 with an error set; a value outside long long sets overflow instead, so
    // 2**63 raises OverflowError.
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        throw py::error_already_set();
    }
    return r;
}

namespace {

// The tuple of keyword names keys[0..n), with the interpreter's own error
// for names that are not str or given twice (naming what `target.name`, or
// `target` itself, is).
py::object keyword_names(py::handle target, PyObject *name, PyObject *const *keys, size_t n) {
    py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    // Duplicates are compared only among str keys, pairwise against earlier keys, which is
    // quadratic in n. The callable is looked up only to name it in the error text.
    for (size_t i = 0; i < n; ++i) {
        PyObject *key = keys[i];
        bool clash = false;
        if (PyUnicode_Check(key)) {
            for (size_t j = 0; j < i && !clash; ++j) clash = same_name(keys[j], key);
        }
        if (!PyUnicode_Check(key) || clash) {
            py::object fn = name ? get_attr(target, name) : py::reinterpret_borrow<py::object>(target);
            py::object f = function_text(fn);
            if (clash)
                PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                             f.ptr(), key);
            else
                PyErr_Format(PyExc_TypeError, "%U keywords must be strings", f.ptr());
            throw py::error_already_set();
        }
        // PyTuple_SET_ITEM steals a reference, hence Py_NewRef.
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(key));
    }
    return names;
}

// True when `names` is a tuple of exactly the objects keys[0..n).
bool same_names(const py::object &names, PyObject *const *keys, size_t n) {
    // Identity, not equality: a cached tuple matches only the same key objects in the same order,
    // which interned names such as ZF_NAME keep stable from call to call.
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
    // For f(a, b, x=1) the stack is [null, a, b, 1] with names ("x",). The leading slot lets
    // PY_VECTORCALL_ARGUMENTS_OFFSET callees put a bound self there, and a method call stores self
    // in it.
    stack.push_back(name ? target.ptr() : nullptr); // self, or room for a bound self
    for (py::handle a : args) stack.push_back(a.ptr());
    SmallVec<PyObject *, 12> keys;
    for (auto &entry : kw) {
        keys.push_back(entry.first.ptr());
        stack.push_back(entry.second.ptr());
    }
    py::object names_ref;
    // The cache is reused when its keys match; otherwise a fresh tuple is built and stored. With
    // no keywords, null names are passed whatever the cache holds.
    if (names_cache && same_names(*names_cache, keys.begin(), keys.size())) {
        names_ref = *names_cache;
    } else if (!kw.empty()) {
        names_ref = keyword_names(target, name, keys.begin(), keys.size());
        if (names_cache) *names_cache = names_ref;
    }
    PyObject *names = kw.empty() ? nullptr : names_ref.ptr();
    PyObject *r;
    if (name) {
        // For a method call nargs counts self, so obj.m(a) passes 2.
        r = PyObject_VectorcallMethod(name, stack.begin(), (args.size() + 1), names);
    } else {
        r = PyObject_Vectorcall(target.ptr(), stack.begin() + 1,
                                args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    }
    return steal(r);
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
    if (!PyDict_CheckExact(mapping.ptr())) {
        // A mapping that is not an exact dict is read through its items(), with Held keeping each
        // pair alive until the call returns.
        Held keep;
        Keywords kw;
        for (auto &entry : fixed) kw.emplace_back(entry.first, entry.second);
        append_items(kw, mapping, keep);
        return call_with_keywords(obj, name, {arg}, kw, &names);
    }
    const size_t n = fixed.size() + static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr()));
    // self, arg, then the keyword values; the keys alongside
    constexpr size_t inline_size = 24;
    // Up to 24 keywords use stack arrays. Above that, one vector is split in two: for n = 30 it
    // has 62 slots, 32 for the stack (self, arg, values) and 30 for keys from offset 32.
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
    // k < n bounds the writes by the size read above.
    while (k < n && PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        keys[k] = key;
        stack[2 + k++] = value;
    }
    // The mapping's items are held for the call: looking up the method may
    // run code that changes the mapping.
    struct Hold {
        PyObject **keys, **values;
        size_t from, to;
        // Only the mapping's items (indices from fixed.size() to n) are held; the fixed pairs
        // belong to the caller.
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
    if (!same_names(names, keys, n)) names = keyword_names(obj, name, keys, n);
    // nargs 2 covers self and arg; every other value is passed as a keyword.
    return steal(PyObject_VectorcallMethod(name, stack, 2, names.ptr()));
}

void append_items(Keywords &kw, py::handle mapping, Held &held) {
    // An exact dict is walked with PyDict_Next, whose references are borrowed, so each key and
    // value is held. Any other mapping goes through items(), where a pair whose length is not 2
    // raises ValueError.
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
    py::object items = call_method(mapping, ZF_NAME("items"));
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
        if (kv.size() != 2) throw py::value_error("mapping items must be pairs");
        held.push_back(kv);
        kw.emplace_back(kv[0], kv[1]);
    }
}

namespace {
py::object dict_get(py::handle dict, py::handle key, py::handle fallback) {
    if (PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
}
} // namespace

py::object get_or(py::handle mapping, py::handle key) {
    // Without a fallback an exact dict gives None for a missing key; other mappings get their own
    // get(key).
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, Py_None);
    return call_method(mapping, ZF_NAME("get"), key);
}

py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, fallback);
    return call_method(mapping, ZF_NAME("get"), key, fallback);
}

// PyUnicode_Join with an empty separator, so "a", "b" gives "ab"; a part that is not a str makes
// the join raise TypeError.
py::str join_text(std::initializer_list<py::handle> parts) {
    py::object items = steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (py::handle p : parts) PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(p.ptr()));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(ZF_NAME(""), items.ptr())).release());
}

} // namespace zf

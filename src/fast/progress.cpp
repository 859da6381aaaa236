// The process-wide console progress display: any number of tasks, one of
// them (the active task) drawn on a single row of a rich live table, or on a
// single tqdm bar when USE_TQDM asks for plain bars.
#include "zf/display.hpp"

#include <memory>
#include <optional>

namespace py = pybind11;
using namespace zf;
using namespace zf::display;

namespace {

constexpr const char *DESCRIPTION_TEMPLATE = "[bold]{task.description}";

// The error-level line on the root logger, with the exception's text.
void log_failure(const Call &c, const char *prefix, py::error_already_set &e) {
    py::str message = py::str(prefix) + py::str(e.value());
    c.lookup("logging").attr("error")(message);
}

// min(total, value) as the display counts: the total when it is smaller than
// the value, else the value. A task without a total (None) counts unlimited.
py::object capped(py::handle total, py::handle value) {
    if (total.is_none()) return py::reinterpret_borrow<py::object>(value);
    int smaller = PyObject_RichCompareBool(total.ptr(), value.ptr(), Py_LT);
    if (smaller < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(smaller ? total : value);
}

// The most recently added key of the task map.
py::object last_key(py::handle tasks_state) {
    if (PyDict_CheckExact(tasks_state.ptr())) {
        PyObject *key = nullptr, *value, *last = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(tasks_state.ptr(), &pos, &key, &value)) last = key;
        return py::reinterpret_borrow<py::object>(last);
    }
    py::object rev = py::module_::import("builtins").attr("reversed")(tasks_state);
    return py::reinterpret_steal<py::object>(PyIter_Next(rev.ptr()));
}

// The bar's description as it was given: tqdm appends ": " to a non-empty
// text passed to set_description.
py::object bar_description(py::handle bar) {
    PyObject *d = PyObject_GetAttr(bar.ptr(), ZF_NAME("desc"));
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("");
    }
    py::object desc = py::reinterpret_steal<py::object>(d);
    if (!truthy(desc)) return py::str("");
    if (PyUnicode_Check(desc.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(desc.ptr());
        int ends = PyUnicode_Tailmatch(desc.ptr(), py::str(": ").ptr(), 0, n, 1);
        if (ends < 0) throw py::error_already_set();
        if (ends) {
            PyObject *cut = PyUnicode_Substring(desc.ptr(), 0, n - 2);
            if (!cut) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(cut);
        }
    }
    return desc;
}

// completed / total * 100 when the total is true, else the integer 0.
py::object percent_of(py::handle completed, py::handle total) {
    if (!truthy(total)) return py::int_(0);
    // Small integers divide exactly as the interpreter divides them.
    constexpr long long exact = 1LL << 53;
    if (PyLong_CheckExact(completed.ptr()) && PyLong_CheckExact(total.ptr())) {
        int o1 = 0, o2 = 0;
        long long c = PyLong_AsLongLongAndOverflow(completed.ptr(), &o1);
        long long t = PyLong_AsLongLongAndOverflow(total.ptr(), &o2);
        if (!o1 && !o2 && c > -exact && c < exact && t > -exact && t < exact)
            return py::float_(static_cast<double>(c) / static_cast<double>(t) * 100.0);
    }
    py::object ratio = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(completed.ptr(), total.ptr()));
    if (!ratio) throw py::error_already_set();
    return ratio * py::int_(100);
}

bool differ(py::handle a, py::handle b) {
    int ne = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne == 1;
}

// An interned name, kept for the life of the process.
PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

// The display attributes that every update reads.
enum Attr : int {
    TASKS_STATE,
    ACTIVE_TASK_ID,
    LIVE,
    USE_TQDM,
    PROGRESS,
    DISPLAY_TASK_ID,
    KNOWN_FIELDS,
    RICH_FORMATS,
    UPDATE_DISPLAY,     // methods, present on the instance only when a caller
    FORMAT_DESCRIPTION, // has put a replacement there
    ATTR_COUNT
};

// Their names, made when the module loads.
PyObject *attr_names[ATTR_COUNT];

// What an instance __dict__ held under the names above when it had the
// stamp `stamp` (borrowed from that dict; null for a name it lacked).
struct AttrSnapshot {
    PyObject *const *names = attr_names;
    PyObject *dict = nullptr; // compared only
    uint64_t stamp = 0;       // 0: nothing remembered
    PyObject *value[ATTR_COUNT] = {};
};

// What the display's class does with the methods and the attribute store of
// the refresh path, while its version tag stays the same.
struct ClassFacts {
    PyTypeObject *type = nullptr; // compared only
    unsigned int tag = 0;         // 0: nothing known
    bool own_update_display = false, own_format_description = false;
    bool plain_active_store = false; // self.active_task_id = v stores into __dict__
};

// Keys of a task record that the update path reads or writes.
enum Key : int { COMPLETED, TOTAL, DESCRIPTION, FIELDS, PERCENTAGE, KEY_COUNT };

// Their names, made when the module loads.
PyObject *key_names[KEY_COUNT];

inline PyObject *key_name(Key k) { return key_names[k]; }

// What a task record held under those keys at the stamp `stamp`, when an
// update was last done with it (borrowed from that dict, so valid only while
// its stamp stays the same; null for a key not known then).
struct RecordSnapshot {
    PyObject *state = nullptr; // compared only
    uint64_t stamp = 0;        // 0: nothing remembered
    PyObject *value[KEY_COUNT] = {};
};

// Per-module objects of the refresh path.
struct Hot {
    py::object task_type;          // the class handed to description templates
    py::object update_display;     // the class's own _update_display and
    py::object format_description; // _format_description, once the class exists
    py::object row_names;          // keyword names of the last row update
    py::object plain_desc, shown_desc; // the last description and its default formatting
    py::object default_template;       // the "description" template set up by default
    AttrSnapshot attrs;
    ClassFacts facts;
    RememberedItem held_state;  // tasks_state[task_id]
    RememberedItem template_;   // rich_formats["description"]
    RecordSnapshot last_record; // the record the last update left
};
using HotRef = std::shared_ptr<Hot>;

// The display's own attributes (self.name as `own` reads them), taken from
// the snapshot while the instance __dict__ is unchanged, and the facts of its
// class while the class is unchanged.
class Attrs {
  public:
    Attrs(Hot &hot, py::handle self)
        : hot_(hot), snap_(hot.attrs), self_(self), slot_(_PyObject_GetDictPtr(self.ptr())) {}

    py::object get(Attr a) {
        if (fresh()) {
            if (PyObject *v = snap_.value[a]) return py::reinterpret_borrow<py::object>(v);
        }
        return get_slow(a);
    }

    // The truth of self.name.
    bool is_true(Attr a) {
        if (fresh()) {
            PyObject *v = snap_.value[a];
            if (v == Py_True) return true;
            if (v == Py_False) return false;
        }
        return truthy(get(a));
    }

    // The snapshot of the instance __dict__, when it is up to date and the
    // refresh methods are the class's own (on neither the instance nor the
    // class replaced); else null.
    const AttrSnapshot *with_own_refresh() {
        if (!fresh() || snap_.value[UPDATE_DISPLAY] || snap_.value[FORMAT_DESCRIPTION])
            return nullptr;
        const ClassFacts &f = facts();
        return f.tag && f.own_update_display && f.own_format_description ? &snap_ : nullptr;
    }

    // self.<method> is the class's own: no replacement on the instance or
    // the class.
    bool own_method(Attr method) {
        if (holds(method)) return false;
        const ClassFacts &f = facts();
        if (f.tag) return method == UPDATE_DISPLAY ? f.own_update_display : f.own_format_description;
        return is_class_method(method);
    }

    // self.active_task_id = task_id; a store of the object the attribute
    // already holds is left out where it is the plain attribute store.
    void set_active(py::handle task_id) {
        if (fresh() && snap_.value[ACTIVE_TASK_ID] == task_id.ptr()) {
            const ClassFacts &f = facts();
            if (f.tag ? f.plain_active_store : plain_store(ACTIVE_TASK_ID)) return;
        }
        set_attr(self_, snap_.names[ACTIVE_TASK_ID], task_id);
    }

  private:
    [[gnu::noinline]] py::object get_slow(Attr a) { return own(self_, snap_.names[a]); }

    // The instance __dict__ holds the name.
    bool holds(Attr a) {
        if (fresh()) return snap_.value[a] != nullptr;
        if (!slot_ || !*slot_) return false;
        int in = PyDict_Contains(*slot_, snap_.names[a]);
        if (in < 0) throw py::error_already_set();
        return in != 0;
    }

    bool is_class_method(Attr method) {
        const py::object &fn =
            method == UPDATE_DISPLAY ? hot_.update_display : hot_.format_description;
        return fn && _PyType_Lookup(Py_TYPE(self_.ptr()), snap_.names[method]) == fn.ptr();
    }

    // Storing the attribute is the plain store into the instance __dict__:
    // no __setattr__ of a subclass, no data descriptor of that name.
    bool plain_store(Attr a) {
        if (Py_TYPE(self_.ptr())->tp_setattro != PyObject_GenericSetAttr) return false;
        PyObject *descr = _PyType_Lookup(Py_TYPE(self_.ptr()), snap_.names[a]);
        return !descr || !Py_TYPE(descr)->tp_descr_set;
    }

    const ClassFacts &facts() {
        PyTypeObject *t = Py_TYPE(self_.ptr());
        ClassFacts &f = hot_.facts;
        bool valid = PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
        if (valid && t == f.type && t->tp_version_tag == f.tag) return f;
        f.tag = 0;
        if (!hot_.update_display || !hot_.format_description) return f; // class not made yet
        // The look-ups below give the class a valid tag when it can have one.
        f.own_update_display = is_class_method(UPDATE_DISPLAY);
        f.own_format_description = is_class_method(FORMAT_DESCRIPTION);
        f.plain_active_store = plain_store(ACTIVE_TASK_ID);
        if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
            f.type = t;
            f.tag = t->tp_version_tag;
        }
        return f;
    }

    // The snapshot describes the instance __dict__ (it is taken anew when it
    // is out of date and can be taken).
    bool fresh() {
        PyObject *d = slot_ ? *slot_ : nullptr;
        if (d && d == snap_.dict && snap_.stamp && dict_stamp(d) == snap_.stamp) return true;
        return retake(d);
    }

    [[gnu::noinline]] bool retake(PyObject *d) {
        if (!d) return false;
        uint64_t stamp = dict_stamp(d);
        if (!stamp) return false;
        snap_.stamp = 0;
        for (int a = 0; a < ATTR_COUNT; ++a) {
            PyObject *v = PyDict_GetItemWithError(d, snap_.names[a]);
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            snap_.value[a] = v;
        }
        if (dict_stamp(d) != stamp) return false; // changed while being read
        snap_.dict = d;
        snap_.stamp = stamp;
        return true;
    }

    Hot &hot_;
    AttrSnapshot &snap_;
    py::handle self_;
    PyObject **slot_; // where the instance keeps its __dict__, if it has one
};

// One task record as an update reads and writes it. A value read or written
// once is known without being looked up again while the record is a plain
// dict that nothing but this update's own writes has changed since: the
// record's stamp tells, and the dict clock tells that a write of ours was the
// only change made.
class Record {
  public:
    // With `last`: what the last update left known of this record counts as
    // known while the record is unchanged since.
    explicit Record(py::handle state, const RecordSnapshot *last = nullptr)
        : state_(state.ptr()), plain_(PyDict_CheckExact(state.ptr()) && dict_stamp(state.ptr())) {
        if (plain_ && last && last->state == state_ && last->stamp &&
            dict_stamp(state_) == last->stamp) {
            stamp_ = last->stamp;
            for (int k = 0; k < KEY_COUNT; ++k) known_[k] = Py_XNewRef(last->value[k]);
        }
    }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { forget(); }

    py::handle state() const { return state_; }

    // Leaves what is known of the record for the next update.
    void leave(RecordSnapshot &last) const {
        last.stamp = 0;
        if (!current()) return;
        last.state = state_;
        for (int k = 0; k < KEY_COUNT; ++k) last.value[k] = known_[k];
        last.stamp = stamp_;
    }

    // state[key] (borrowed) when it is known, else null.
    PyObject *known(Key k) const { return known_[k] && current() ? known_[k] : nullptr; }

    // state[key]
    py::object get(Key k) {
        if (known_[k] && current()) return py::reinterpret_borrow<py::object>(known_[k]);
        return read(k);
    }

    // state[key] = value, where `key` has the text of key_name(k), or is
    // any other key when k is KEY_COUNT.
    void put(PyObject *key, py::handle value, Key k = KEY_COUNT) {
        if (!plain_) {
            set_item(state_, key, value);
            return;
        }
        const bool kept = current();
        const uint64_t before = dict_stamp(state_);
        const uint64_t base = clock();
        set_item(state_, key, value);
        const uint64_t after = dict_stamp(state_);
        // unchanged (the key held that very value), or changed by this write alone
        const bool ours = after == before || (base && after == base + 1);
        if (after != before) last_ = ours ? after : 0;
        if (!ours || !kept) forget();
        stamp_ = ours ? after : 0;
        if (ours && k != KEY_COUNT) remember(k, value);
    }
    void put(Key k, py::handle value) { put(key_name(k), value, k); }

    // dict[key] = value on another dict (the record's fields), counted on the
    // clock like the record's own writes.
    void put_into(py::handle dict, PyObject *key, py::handle value) {
        const uint64_t before = PyDict_CheckExact(dict.ptr()) ? dict_stamp(dict.ptr()) : 0;
        const uint64_t base = before ? clock() : 0;
        set_item(dict, key, value);
        const uint64_t after = before ? dict_stamp(dict.ptr()) : 0;
        if (after != before) last_ = base && after == base + 1 ? after : 0;
    }

  private:
    bool current() const { return stamp_ && dict_stamp(state_) == stamp_; }

    [[gnu::noinline]] py::object read(Key k) {
        const uint64_t before = plain_ ? dict_stamp(state_) : 0;
        py::object value = item(state_, key_name(k));
        if (before && dict_stamp(state_) == before) {
            if (before != stamp_) {
                forget();
                stamp_ = before;
            }
            remember(k, value);
        }
        return value;
    }

    void remember(Key k, py::handle value) { Py_XSETREF(known_[k], Py_NewRef(value.ptr())); }
    void forget() {
        for (auto &v : known_) Py_CLEAR(v);
    }

    // The clock's reading that this update's writes move on from.
    uint64_t clock() {
        if (!last_) last_ = dict_clock();
        return last_;
    }

    PyObject *state_;
    bool plain_;
    uint64_t stamp_ = 0; // the record's stamp at which known_ holds; 0: none
    uint64_t last_ = 0;  // the clock after this update's last write; 0: unknown
    PyObject *known_[KEY_COUNT] = {};
};

py::object format_description(Hot &hot, Attrs &attrs, py::handle self, Record &rec);

// self._format_description(state)
py::object description_for(Hot &hot, Attrs &attrs, py::handle self, Record &rec) {
    if (PyDict_CheckExact(rec.state().ptr()) && attrs.own_method(FORMAT_DESCRIPTION))
        return format_description(hot, attrs, self, rec);
    return call_method(self, ZF_NAME("_format_description"), rec.state());
}

// The plain-bar refresh: the bar shows the task's count, total, description
// and set fields, drawn once.
void draw_bar(Hot &hot, Attrs &attrs, py::handle self, Record &rec) {
    py::handle state = rec.state();
    call_method(self, ZF_NAME("_recreate_tqdm_if_needed"), state);
    set_attr(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("n"), item(state, ZF_NAME("completed")));
    set_attr(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("total"), item(state, ZF_NAME("total")));
    py::object bar = own(self, ZF_NAME("tqdm_instance"));
    py::object desc = description_for(hot, attrs, self, rec);
    // Each setter would redraw by itself; the single refresh below draws once.
    call_method_kw(bar, ZF_NAME("set_description"), {desc}, {{ZF_NAME("refresh"), Py_False}});
    py::object fields = item(state, ZF_NAME("fields"));
    Held keep;
    Keywords all, shown;
    append_items(all, fields, keep);
    bool names_refresh = false;
    for (auto &kv : all) {
        if (kv.second.is_none()) continue;
        shown.push_back(kv);
        if (PyUnicode_Check(kv.first.ptr()) &&
            PyUnicode_CompareWithASCIIString(kv.first.ptr(), "refresh") == 0)
            names_refresh = true;
    }
    if (!shown.empty()) {
        if (!names_refresh) shown.emplace_back(ZF_NAME("refresh"), Py_False);
        call_method_kw(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("set_postfix"), {}, shown);
    }
    call_method(own(self, ZF_NAME("tqdm_instance")), ZF_NAME("refresh"));
}

// The live-table refresh: one update of the display row with all the task's
// values.
void draw_row(Hot &hot, Attrs &attrs, py::handle self, Record &rec) {
    py::object table = attrs.get(PROGRESS);
    py::object row = attrs.get(DISPLAY_TASK_ID);
    py::object completed = rec.get(COMPLETED);
    py::object total = rec.get(TOTAL);
    py::object desc = description_for(hot, attrs, self, rec);
    py::object fields = rec.get(FIELDS);
    call_method_items(table, ZF_NAME("update"), row,
                      {{key_name(COMPLETED), completed},
                       {key_name(TOTAL), total},
                       {key_name(DESCRIPTION), desc}},
                      fields, hot.row_names);
}

// The refresh: draws the task on the display row or bar while the display is
// live; drawing failures are logged, not raised. `rec` is the record that an
// update has just read and written, if any.
void update_display(const Call &c, Hot &hot, Attrs &attrs, py::handle self, py::handle task_id,
                    Record *rec = nullptr) {
    if (!attrs.is_true(LIVE)) return;
    py::object state = hot.held_state.read(attrs.get(TASKS_STATE), task_id);
    if (!state) return;
    std::optional<Record> fresh;
    if (!rec || rec->state().ptr() != state.ptr()) rec = &fresh.emplace(state);
    try {
        if (attrs.is_true(USE_TQDM))
            draw_bar(hot, attrs, self, *rec);
        else
            draw_row(hot, attrs, self, *rec);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(c, "Error updating progress: ", e);
    }
}

// self._update_display(task_id)
void redraw(const Call &c, Hot &hot, Attrs &attrs, py::handle self, py::handle task_id,
            Record *rec = nullptr) {
    if (PyUnicode_CheckExact(task_id.ptr()) && attrs.own_method(UPDATE_DISPLAY))
        update_display(c, hot, attrs, self, task_id, rec);
    else
        call_method(self, ZF_NAME("_update_display"), task_id);
}

// "[bold]" + desc: the default description template, formatted without the
// format machinery (the last one made is kept).
py::object bold_description(Hot &hot, py::handle desc) {
    if (desc.ptr() != hot.plain_desc.ptr()) {
        static PyObject *const bold = PyUnicode_InternFromString("[bold]");
        PyObject *joined = PyUnicode_Concat(bold, desc.ptr());
        if (!joined) throw py::error_already_set();
        hot.shown_desc = py::reinterpret_steal<py::object>(joined);
        hot.plain_desc = py::reinterpret_borrow<py::object>(desc);
    }
    return hot.shown_desc;
}

// The refresh that an update of a live table display makes, done at once
// when all it consults is known already: the display attributes from the
// snapshot, the row's values from the update's record, the task and the
// default description template from what the last look-ups found. Returns
// false, having done nothing, when anything would have to be looked up.
bool draw_row_directly(const Call &c, Hot &hot, Attrs &attrs, py::handle task_id, Record &rec) {
    const AttrSnapshot *snap = attrs.with_own_refresh();
    if (!snap || snap->value[LIVE] != Py_True || snap->value[USE_TQDM] != Py_False) return false;
    PyObject *tasks = snap->value[TASKS_STATE], *formats = snap->value[RICH_FORMATS];
    if (!tasks || !formats || !snap->value[PROGRESS] || !snap->value[DISPLAY_TASK_ID]) return false;
    if (hot.held_state.peek(tasks, task_id) != rec.state().ptr() ||
        hot.template_.peek(formats, ZF_NAME("description")) != hot.default_template.ptr())
        return false;
    PyObject *completed = rec.known(COMPLETED), *total = rec.known(TOTAL);
    PyObject *desc = rec.known(DESCRIPTION), *fields = rec.known(FIELDS);
    if (!completed || !total || !desc || !fields || !PyUnicode_CheckExact(desc)) return false;
    // held: finding the table's update may run code
    auto hold = [](PyObject *o) { return py::reinterpret_borrow<py::object>(o); };
    py::object table = hold(snap->value[PROGRESS]), row = hold(snap->value[DISPLAY_TASK_ID]);
    py::object count = hold(completed), limit = hold(total), items = hold(fields);
    try {
        py::object shown = bold_description(hot, desc);
        call_method_items(table, ZF_NAME("update"), row,
                          {{key_name(COMPLETED), count},
                           {key_name(TOTAL), limit},
                           {key_name(DESCRIPTION), shown}},
                          items, hot.row_names);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(c, "Error updating progress: ", e);
    }
    return true;
}

py::object format_description(Hot &hot, Attrs &attrs, py::handle self, Record &rec) {
    py::object desc = rec.get(DESCRIPTION);
    if (attrs.is_true(USE_TQDM))
        return call_method(self, ZF_NAME("_clean_rich_markup"), desc);
    py::object formats = attrs.get(RICH_FORMATS);
    py::object tmpl;
    if (PyDict_CheckExact(formats.ptr())) tmpl = hot.template_.read(formats, ZF_NAME("description"));
    if (!tmpl) tmpl = item(formats, ZF_NAME("description")); // or its KeyError
    if (PyUnicode_CheckExact(desc.ptr()) && PyUnicode_CheckExact(tmpl.ptr()) &&
        (tmpl.ptr() == hot.default_template.ptr() ||
         PyUnicode_CompareWithASCIIString(tmpl.ptr(), DESCRIPTION_TEMPLATE) == 0))
        return bold_description(hot, desc);
    py::object task = hot.task_type();
    set_attr(task, ZF_NAME("description"), desc);
    return call_kw(get_attr(tmpl, ZF_NAME("format")), {}, {{ZF_NAME("task"), task}});
}

} // namespace

ZF_MODULE(m) {
    m.import("os");
    m.import("logging");
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    // The object handed to description templates: only `description`.
    py::object task_type = py::module_::import("builtins").attr("type")(
        "Task", py::tuple(),
        py::dict(py::arg("__slots__") = py::make_tuple("description"),
                 py::arg("__module__") = m.ns()["__name__"]));
    for (auto [a, text] : {std::pair{TASKS_STATE, "tasks_state"},
                           {ACTIVE_TASK_ID, "active_task_id"},
                           {LIVE, "live"},
                           {USE_TQDM, "use_tqdm"},
                           {PROGRESS, "progress"},
                           {DISPLAY_TASK_ID, "display_task_id"},
                           {KNOWN_FIELDS, "known_fields"},
                           {RICH_FORMATS, "rich_formats"},
                           {UPDATE_DISPLAY, "_update_display"},
                           {FORMAT_DESCRIPTION, "_format_description"}})
        attr_names[a] = interned(text);
    for (auto [k, text] : {std::pair{COMPLETED, "completed"},
                           {TOTAL, "total"},
                           {DESCRIPTION, "description"},
                           {FIELDS, "fields"},
                           {PERCENTAGE, "percentage"}})
        key_names[k] = interned(text);
    auto hot = std::make_shared<Hot>();
    hot->task_type = task_type;
    hot->default_template = py::str(DESCRIPTION_TEMPLATE);

    ClassDef cls(m, "ProgressWrapper", py::tuple(),
                 "A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
                 "Maintains multiple task states and handles attribute switching correctly.\n"
                 "Automatically discovers and manages additional fields across all tasks.");
    add_singleton(cls, [hot](Call &c, py::handle self, bool plain) {
        set_attr(self, ZF_NAME("tasks_state"), py::dict());
        set_attr(self, ZF_NAME("active_task_id"), Py_None);
        set_attr(self, ZF_NAME("display_task_id"), Py_None);
        set_attr(self, ZF_NAME("live"), Py_False);
        set_attr(self, ZF_NAME("tqdm_instance"), Py_None);
        set_attr(self, ZF_NAME("known_fields"), py::set());
        set_attr(self, ZF_NAME("_task_count"), py::int_(0));

        py::dict options = py::reinterpret_borrow<py::dict>(c[3]);
        py::dict formats;
        set_item(formats, ZF_NAME("description"),
                 options.attr("pop")("description_format", hot->default_template));
        set_item(formats, ZF_NAME("percentage"),
                 options.attr("pop")("percentage_format",
                                     "[progress.percentage]{task.percentage:>3.0f}%"));
        set_item(formats, ZF_NAME("loss"),
                 options.attr("pop")("loss_format", "[bold red]Loss: {task.fields[current_loss]}"));
        set_attr(self, ZF_NAME("rich_formats"), formats);
        if (!plain) set_attr(self, ZF_NAME("progress"), make_live_table(c, c[1], c[2], options));
    });

    cls.method({"add_task",
                {arg("self"), arg("description").k(Kind::Str),
                 arg("total").k(Kind::Int).opt().d(100), varkw("kwargs")},
                "str",
                "Add a new task with the given description and total steps.\n"
                "Automatically handles all fields across tasks."},
               [hot](Call &c) -> py::object {
                   py::handle self = c[0];
                   py::handle kwargs = c[3];
                   py::object count = own(self, ZF_NAME("_task_count"));
                   py::object task_id = py::str(count);
                   set_attr(self, ZF_NAME("_task_count"), count + py::int_(1));

                   py::object known = own(self, ZF_NAME("known_fields"));
                   PyObject *key, *value;
                   Py_ssize_t pos = 0;
                   while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
                       if (PySet_CheckExact(known.ptr())) {
                           if (PySet_Add(known.ptr(), key) < 0) throw py::error_already_set();
                       } else {
                           call_method(known, ZF_NAME("add"), key);
                       }
                   }
                   py::dict fields;
                   for (py::handle name : known) fields[name] = py::none();
                   if (PyDict_Update(fields.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();

                   py::dict state;
                   py::object zero = py::int_(0);
                   set_item(state, ZF_NAME("description"), c[1]);
                   set_item(state, ZF_NAME("total"), c[2]);
                   set_item(state, ZF_NAME("completed"), zero);
                   set_item(state, ZF_NAME("fields"), fields);
                   set_item(state, ZF_NAME("percentage"), zero);
                   set_item(own(self, ZF_NAME("tasks_state")), task_id, state);

                   if (own(self, ZF_NAME("active_task_id")).is_none()) {
                       set_attr(self, ZF_NAME("active_task_id"), task_id);
                       if (!own(self, ZF_NAME("display_task_id")).is_none()) {
                           Attrs attrs(*hot, self);
                           redraw(c, *hot, attrs, self, task_id);
                       }
                   }
                   return task_id;
               });

    cls.method(
        {"update",
         {arg("self"), arg("task_id").k(Kind::Str),
          arg("advance").k(Kind::Int).opt().dnone(),
          varkw("kwargs").borrowed()},
         "None",
         "Update task state with improved attribute handling.\n"
         "Automatically discovers and manages new fields across all tasks."},
        [hot](Call &c) -> py::object {
            py::handle self = c[0], task_id = c[1], advance = c[2];
            Attrs attrs(*hot, self);
            py::object tasks = attrs.get(TASKS_STATE);
            py::object state = hot->held_state.read(tasks, task_id);
            if (!state) return py::none();

            Record rec(state, &hot->last_record);
            if (!advance.is_none()) {
                py::object sum = py::reinterpret_steal<py::object>(
                    PyNumber_Add(rec.get(COMPLETED).ptr(), advance.ptr()));
                if (!sum) throw py::error_already_set();
                rec.put(COMPLETED, capped(rec.get(TOTAL), sum));
            }
            c.each_keyword(3, [&](PyObject *key, PyObject *value) {
                if (same_name(key, key_name(COMPLETED))) {
                    rec.put(COMPLETED, capped(rec.get(TOTAL), value));
                } else if (same_name(key, key_name(DESCRIPTION))) {
                    rec.put(key, value, DESCRIPTION);
                } else if (same_name(key, key_name(TOTAL))) {
                    rec.put(key, value, TOTAL);
                } else if (same_name(key, ZF_NAME("unit"))) {
                    rec.put(key, value);
                } else {
                    py::object known = attrs.get(KNOWN_FIELDS);
                    if (!contains(known, key)) {
                        call_method(known, ZF_NAME("add"), key);
                        py::object all = call_method(tasks, ZF_NAME("values"));
                        for (py::handle other : all) {
                            py::object other_fields = item(other, key_name(FIELDS));
                            if (!contains(other_fields, key)) set_item(other_fields, key, Py_None);
                        }
                    }
                    rec.put_into(rec.get(FIELDS), key, value);
                }
            });

            rec.put(PERCENTAGE, percent_of(rec.get(COMPLETED), rec.get(TOTAL)));
            attrs.set_active(task_id);
            if (!draw_row_directly(c, *hot, attrs, task_id, rec))
                redraw(c, *hot, attrs, self, task_id, &rec);
            rec.leave(hot->last_record);
            return py::none();
        });

    cls.method({"remove_task",
                {arg("self"), arg("task_id").k(Kind::Str)},
                "None",
                "Remove a task's state and clear the display if it was active."},
               [hot](Call &c) -> py::object {
                   py::handle self = c[0], task_id = c[1];
                   py::object tasks = own(self, ZF_NAME("tasks_state"));
                   if (!contains(tasks, task_id)) return py::none();
                   py::object active = own(self, ZF_NAME("active_task_id"));
                   int same = PyObject_RichCompareBool(task_id.ptr(), active.ptr(), Py_EQ);
                   if (same < 0) throw py::error_already_set();
                   if (same) {
                       set_attr(self, ZF_NAME("active_task_id"), Py_None);
                       py::object row = own(self, ZF_NAME("display_task_id"));
                       if (!truthy(own(self, ZF_NAME("use_tqdm"))) && !row.is_none()) {
                           call_method_kw(own(self, ZF_NAME("progress")), ZF_NAME("update"), {row},
                                   {{ZF_NAME("completed"), py::int_(0)},
                                    {ZF_NAME("total"), py::int_(100)},
                                    {ZF_NAME("description"), py::str("")}});
                       }
                   }
                   if (PyObject_DelItem(tasks.ptr(), task_id.ptr()) < 0)
                       throw py::error_already_set();
                   if (truthy(tasks) && own(self, ZF_NAME("active_task_id")).is_none()) {
                       py::object next = last_key(tasks);
                       if (!next) throw py::error_already_set();
                       set_attr(self, ZF_NAME("active_task_id"), next);
                       Attrs attrs(*hot, self);
                       redraw(c, *hot, attrs, self, next);
                   }
                   return py::none();
               });

    cls.method({"get_task_progress",
                {arg("self"), arg("task_id").k(Kind::Str)},
                "Optional[Dict[str, Any]]",
                "Get the current progress state of a task."},
               [hot](Call &c) -> py::object {
                   py::object state = hot->held_state.read(own(c[0], ZF_NAME("tasks_state")), c[1]);
                   return state ? state : py::none();
               });

    cls.method({"start", {arg("self")}, "None", "Start the progress tracking."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   if (!truthy(own(self, ZF_NAME("use_tqdm"))) && !truthy(own(self, ZF_NAME("live")))) {
                       py::object table = own(self, ZF_NAME("progress"));
                       call_method(table, ZF_NAME("start"));
                       py::object row = call_method_kw(table, ZF_NAME("add_task"), {py::str("")},
                                                {{ZF_NAME("total"), py::int_(100)},
                                                 {ZF_NAME("visible"), Py_True}});
                       set_attr(self, ZF_NAME("display_task_id"), row);
                   }
                   set_attr(self, ZF_NAME("live"), Py_True);
                   return py::none();
               });

    cls.method({"stop", {arg("self")}, "None", "Stop the progress tracking."},
               [](Call &c) -> py::object {
                   py::handle self = c[0];
                   try {
                       if (!truthy(own(self, ZF_NAME("use_tqdm")))) {
                           call_method(own(self, ZF_NAME("progress")), ZF_NAME("stop"));
                       } else {
                           py::object bar = py::getattr(self, "tqdm_instance", py::none());
                           if (!bar.is_none()) {
                               call_method(bar, ZF_NAME("close"));
                               set_attr(self, ZF_NAME("tqdm_instance"), Py_None);
                           }
                       }
                       set_attr(self, ZF_NAME("live"), Py_False);
                   } catch (py::error_already_set &e) {
                       if (!e.matches(PyExc_Exception)) throw;
                       log_failure(c, "Error stopping progress: ", e);
                       set_attr(self, ZF_NAME("live"), Py_False);
                   }
                   return py::none();
               });

    cls.method({"_update_display",
                {arg("self"), arg("task_id").k(Kind::Str)},
                "None",
                "Update progress display with improved attribute handling."},
               [hot](Call &c) -> py::object {
                   Attrs attrs(*hot, c[0]);
                   update_display(c, *hot, attrs, c[0], c[1]);
                   return py::none();
               });

    cls.method({"_recreate_tqdm_if_needed",
                {arg("self"), arg("task_state").k(Kind::Dict).ann("Dict[str, Any]")},
                "None",
                "Recreate tqdm instance if significant attributes have changed."},
               [](Call &c) -> py::object {
                   py::handle self = c[0], state = c[1];
                   py::object cleaned = call_method(self, ZF_NAME("_clean_rich_markup"),
                                                    item(state, ZF_NAME("description")));
                   py::object total = item(state, ZF_NAME("total"));
                   py::object bar = own(self, ZF_NAME("tqdm_instance"));
                   if (!bar.is_none() && !differ(get_attr(bar, ZF_NAME("total")), total) &&
                       !differ(bar_description(bar), cleaned))
                       return py::none();
                   if (!bar.is_none()) call_method(bar, ZF_NAME("close"));
                   py::object unit = contains(state, py::handle(ZF_NAME("unit")))
                                         ? item(state, ZF_NAME("unit"))
                                         : py::str("");
                   py::object fresh = call_kw(c.lookup("tqdm"), {},
                                              {{ZF_NAME("total"), total},
                                               {ZF_NAME("desc"), cleaned},
                                               {ZF_NAME("unit"), unit},
                                               {ZF_NAME("position"), py::int_(0)},
                                               {ZF_NAME("leave"), Py_True}});
                   set_attr(self, ZF_NAME("tqdm_instance"), fresh);
                   return py::none();
               });

    cls.method({"_format_description",
                {arg("self"), arg("task_state").k(Kind::Dict).ann("Dict[str, Any]")},
                "str",
                "Format the description string based on the current progress mode."},
               [hot](Call &c) -> py::object {
                   Attrs attrs(*hot, c[0]);
                   Record rec(c[1]);
                   return format_description(*hot, attrs, c[0], rec);
               });

    cls.static_method({"_clean_rich_markup",
                       {arg("text").k(Kind::Str)},
                       "str",
                       "Remove Rich formatting tags while preserving the actual text content."},
                      [](Call &c) -> py::object {
                          if (PyUnicode_GET_LENGTH(c[0].ptr()) == 0) return py::str("");
                          py::object text = drop_placeholders(c[0]);
                          text = drop_bracket_runs(text, false);
                          return strip(text);
                      });

    py::object wrapper = cls.finish();
    py::dict members = wrapper.attr("__dict__").attr("copy")();
    hot->update_display = members["_update_display"];
    hot->format_description = members["_format_description"];
    define_loss_column(m);
}

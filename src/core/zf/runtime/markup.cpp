#include "zf/runtime/markup.hpp"

#include "zf/runtime/daemon_call.hpp"
#include "zf/runtime/func.hpp"
#include "zf/runtime/names.hpp"
#include "zf/runtime/pyops.hpp"

#include <string>
#include <vector>

namespace zf::markup {
namespace {

// Texts travel as UTF-8 with lone surrogates passed through, so that any
// str (a file name decoded with surrogateescape, say) comes back unchanged.
std::string to_utf8(py::handle s) {
    py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

py::str from_utf8(const std::string &s) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass")).release());
}

bool opens_tag_char(char ch) { return (ch >= 'a' && ch <= 'z') || ch == '#' || ch == '/' || ch == '@'; }

// Length of the tag "[x...]" starting at s[i] (x a letter a-z, '#', '/' or
// '@', no '[' inside), or 0 where none starts there.
size_t tag_at(const std::string &s, size_t i) {
    if (i + 1 >= s.size() || s[i] != '[' || !opens_tag_char(s[i + 1])) return 0;
    for (size_t j = i + 2; j < s.size(); ++j) {
        if (s[j] == ']') return j - i + 1;
        if (s[j] == '[') return 0;
    }
    return 0;
}

// Every tag in outside text escaped together with the backslashes before
// it: a run of n backslashes before a tag becomes 2n + 1, so that the run
// prints as written and the bracket literally.
std::string escape_tags(const std::string &s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        size_t run = 0;
        while (i + run < s.size() && s[i + run] == '\\') ++run;
        size_t tag = tag_at(s, i + run);
        if (tag) {
            out.append(2 * run + 1, '\\');
            out.append(s, i + run, tag);
            i += run + tag;
        } else if (run) {
            out.append(run, '\\');
            i += run;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

void double_trailing_backslashes(std::string &s) {
    size_t run = 0;
    while (run < s.size() && s[s.size() - 1 - run] == '\\') ++run;
    s.append(run, '\\');
}

// Whether `text` (a str) may hold an emoji code: a ':' then another with no
// white space between them, the least rich's pattern ":name:" needs. Lines
// such as "Model: m | Text: 3 embeddings" are passed over without a render.
bool may_hold_emoji_code(PyObject *text) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    bool open = false; // inside a run that began with ':'
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == ':') {
            if (open) return true;
            open = true;
        } else if (Py_UNICODE_ISSPACE(ch)) {
            open = false;
        }
    }
    return false;
}

py::object parked_attr(py::handle obj, const char *name) {
    return park_result([&] { return PyObject_GetAttrString(obj.ptr(), name); });
}

} // namespace

py::object renderable(py::handle text) {
    py::object same = py::reinterpret_borrow<py::object>(text);
    if (!PyUnicode_Check(text.ptr()) || !may_hold_emoji_code(text.ptr())) return same;
    py::object module = park_result([] { return PyImport_ImportModule("rich.text"); });
    py::object from_markup = parked_attr(parked_attr(module, "Text"), "from_markup");
    py::dict no_emoji;
    no_emoji["emoji"] = py::bool_(false);
    py::object as_written = park_call_kw(from_markup, py::make_tuple(text), no_emoji);
    py::object replaced = park_call(from_markup, text);
    int equal = PyObject_RichCompareBool(parked_attr(as_written, "plain").ptr(),
                                         parked_attr(replaced, "plain").ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal ? same : as_written;
}

Piece lit(py::handle value) { return Piece(steal(PyObject_Str(value.ptr())), true); }

py::str line(std::initializer_list<Piece> pieces) {
    // Adjacent outside pieces merged, so that escaping sees them as one text.
    struct Part {
        std::string text;
        bool literal;
    };
    std::vector<Part> parts;
    for (const Piece &p : pieces) {
        std::string t = to_utf8(p.text);
        if (p.literal && !parts.empty() && parts.back().literal)
            parts.back().text += t;
        else
            parts.push_back({std::move(t), p.literal});
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k].literal) {
            out += parts[k].text;
            continue;
        }
        std::string escaped = escape_tags(parts[k].text);
        std::string rest;
        for (size_t j = k + 1; j < parts.size(); ++j) rest += parts[j].text;
        if (tag_at(rest, 0)) double_trailing_backslashes(escaped);
        out += escaped;
    }
    return from_utf8(out);
}

void print_line(const Call &c, py::handle text) { park_call(c.lookup(ZF_NAME("print")), renderable(text)); }

void print_line(const Call &c, std::initializer_list<Piece> pieces) { print_line(c, line(pieces)); }

} // namespace zf::markup

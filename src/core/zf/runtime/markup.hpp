// Console lines in rich markup that carry outside text (model names, paths,
// error texts, answers of a server). Outside text prints exactly as it is:
// every bracket that would open a tag is escaped, and backslashes at its end
// are doubled only where a tag follows it in the line (rich prints a run of
// backslashes literally unless a tag comes next). Rich also replaces emoji
// codes (":name:") in markup; a line in which it would replace one is shown
// as a rich Text made with that replacement off (`renderable`).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zf {
struct Call;
}

namespace zf::markup {
namespace py = pybind11;

// One piece of a line: markup written by this library, or outside text.
struct Piece {
    Piece(const char *markup) : text(py::str(markup)), literal(false) {}
    Piece(py::str markup) : text(std::move(markup)), literal(false) {}
    Piece(py::object text, bool literal) : text(std::move(text)), literal(literal) {}
    py::object text;
    bool literal;
};

// str(value) as outside text.
Piece lit(py::handle value);

// The pieces joined into one markup text. Adjacent outside pieces are
// escaped as one text.
py::str line(std::initializer_list<Piece> pieces);

// What to print or show for the markup text `text`: the text itself, or,
// where rich would replace an emoji code in it (a text such as "1:x:2"), a
// rich Text of it rendered with emoji replacement off, so that it shows as
// written. Library markup holds no emoji codes, so only outside text can
// have one. The calls it makes into Python are parked calls.
py::object renderable(py::handle text);

// print(renderable(text)): one console line through the `print` of the
// calling function's module (rich's markup print), looked up when the line
// is printed so that replacing the module attribute takes effect. A console
// line may be printed from a daemon thread and a console write can block, so
// the print is a parked call (zf/runtime/daemon_call.hpp). Its errors pass
// through.
void print_line(const Call &c, py::handle text);
// line(pieces), printed as above.
void print_line(const Call &c, std::initializer_list<Piece> pieces);

} // namespace zf::markup

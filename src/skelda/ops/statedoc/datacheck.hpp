// The check that the generated schema text holds only data before it is written: importing the file must
// do no more than build the dictionary. Text the interpreter's parser reads is judged node by node (the
// module holds the import line and the class whose body is the one assignment, whose value is made of
// constants, negative numbers, dict/list/tuple/set displays and `Any()`); text it cannot read (a leaf
// written as `str or None` leaves ", or None" behind) is judged token by token, so that completing such a
// file by hand cannot bring back what the parser never saw.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace statedoc {

namespace py = pybind11;

// What would make the text more than data: the line it stands on (counted as the interpreter counts
// lines), the page whose entry holds that line (an index into the pages' offsets), a description, and
// the line's text.
struct Finding {
  long line;
  std::optional<size_t> page;
  py::object what;
  py::object source;
};

// `text`: the whole generated text; `page_offsets`: where each page's entry begins in it, in code points,
// in order. Everything before the first page and the text's last line are the generator's own.
std::optional<Finding> find_code(py::handle text, const std::vector<size_t> &page_offsets);

}  // namespace statedoc

// The matching engine of the query object: leaves read in place, element tests that keep the
// work per leaf bounded by its depth, and the indexes that keep whole-branch widening and list
// matching linear in the number of leaves.
#pragma once

#include "kit/kit.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace siftr {
namespace py = pybind11;

// The framework's list-position marker class, bound when the module is imported.
PyTypeObject *&marker_type();

inline bool is_marker(PyObject *element) { return PyObject_TypeCheck(element, marker_type()) != 0; }
inline bool is_list_or_tuple(PyObject *o) { return PyList_Check(o) || PyTuple_Check(o); }

inline bool truth(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `a == b` as the interpreter's containment tests ask it (identity first).
inline bool equal(PyObject *a, PyObject *b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// One leaf of a flattened dictionary: the key path (list positions as markers) and the value.
struct Leaf {
  py::object object;  // the leaf itself, handed unchanged to filter results
  py::tuple path;
  py::object value;
};

Leaf read_leaf(py::handle leaf);
// The leaves of `query.paths`, in order.
std::vector<Leaf> read_leaves(py::handle query);

// The full path of a leaf, `path + (value,)`, read in place; or any sequence taken as a tuple.
class FullPath {
 public:
  FullPath(const py::tuple &path, py::handle value)
      : items_(&PyTuple_GET_ITEM(path.ptr(), 0)), count_(PyTuple_GET_SIZE(path.ptr())), last_(value.ptr()) {}
  explicit FullPath(const Leaf &leaf) : FullPath(leaf.path, leaf.value) {}
  explicit FullPath(const py::tuple &elements)
      : items_(&PyTuple_GET_ITEM(elements.ptr(), 0)), count_(PyTuple_GET_SIZE(elements.ptr())), last_(nullptr) {}

  Py_ssize_t size() const { return count_ + (last_ ? 1 : 0); }
  PyObject *operator[](Py_ssize_t i) const { return i < count_ ? items_[i] : last_; }

 private:
  PyObject *const *items_;
  Py_ssize_t count_;
  PyObject *last_;
};

// Position of the first element of `path` equal to `target`, or -1.
Py_ssize_t find_first(const py::tuple &path, PyObject *target);
// The same, raising the ValueError of `tuple.index` when there is none.
Py_ssize_t index_of(const py::tuple &path, PyObject *target);
// `path[:stop]` with the slice rules (a negative stop counts from the end).
py::tuple prefix(const py::tuple &path, Py_ssize_t stop);
// `str(element)`, without a new object for a plain string.
py::object text_of(PyObject *element);

// A regular expression that must match the whole text form of an element. Compiled on first use,
// so a bad pattern fails only once an element is tested; a pattern without special characters is
// compared as text; results are remembered per text, since keys repeat across leaves.
class TextPattern {
 public:
  TextPattern(py::object source, bool ignore_case);
  bool matches(PyObject *element);

 private:
  bool matches_text(py::handle text);
  py::object source_;
  int flags_;
  bool plain_;
  py::object compiled_;
  py::dict memo_;
};

// True when `text` holds none of the characters that make a regular expression more than text.
bool is_plain_pattern(py::handle text);

// Tests one path element against a query value: by equality, or by a whole-element regular
// expression. `markers_by_equality`: under a pattern, list positions are compared by equality
// (key-value filters) instead of never matching (membership filters).
class ElementTest {
 public:
  ElementTest(py::object value, bool regex, bool ignore_case, bool markers_by_equality);
  bool matches(PyObject *element);
  const py::object &value() const { return value_; }

 private:
  py::object value_;
  bool regex_, markers_by_equality_;
  TextPattern pattern_;
};

// Positions of a full path whose elements match, widened to every position holding an equal
// element, as the key-value filters collect them.
using Positions = std::vector<char>;
void matched_positions(ElementTest &test, const FullPath &full_path, Positions &out);

// Which candidate list positions a rule may accept: a key restriction, or none (all).
using Accept = std::function<bool(Py_ssize_t)>;

// The list rule: whether a leaf lies in a list, hanging under an accepted key, that equals the
// value looked for. The query object's nested structure is rebuilt once, on first need, and each
// list is compared with the value once.
class ListRule {
 public:
  ListRule(py::handle query, py::object value) : query_(query), value_(std::move(value)) {}
  bool matches(const py::tuple &path, const FullPath &full_path, const Accept &accept);

 private:
  bool list_equals_value(const py::tuple &path, Py_ssize_t exclude_length);
  py::handle query_;
  py::object value_;
  py::object rebuilt_;
  py::dict verdicts_;  // path prefix of a list -> whether the list equals the value
};

// The object of a nested structure found by walking `path[:stop]` (list positions by index).
py::object walk(py::object node, const py::tuple &path, Py_ssize_t stop);

// Widening keys in the order first met, and for any full path the first of them that it holds:
// by equality, or with each key's text as a whole-element regular expression. Plain keys are found
// by text, keys whose only special character is "." (addresses, sub-interfaces) through an index
// of their dot positions, so only the rare keys with other special characters are tried one by one.
class WideningIndex {
 public:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  explicit WideningIndex(bool regex) : regex_(regex) {}
  void add(PyObject *key);
  bool empty() const { return count_ == 0; }
  size_t first_match(const FullPath &full_path);

 private:
  size_t first_equal(const FullPath &full_path);
  size_t first_pattern(PyObject *element);
  size_t first_pattern_of_text(py::handle text);
  struct DotGroup {
    Py_ssize_t length;
    std::vector<Py_ssize_t> dots;
    std::unordered_map<std::u32string, size_t> keys;
  };
  void add_dotted(const std::u32string &text, size_t position);

  bool regex_;
  size_t count_ = 0;
  py::dict equal_keys_;   // key -> position (equality)
  py::dict texts_;        // text -> position (patterns, repeats dropped)
  py::dict plain_;        // plain text -> position
  std::vector<DotGroup> dotted_;
  std::vector<std::pair<size_t, py::object>> others_;  // (position, compiled pattern), in order
  py::dict memo_;         // element text -> first position, or NONE
};

std::u32string code_points(py::handle text);

}  // namespace siftr

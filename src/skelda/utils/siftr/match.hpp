// The matching engine of the query object: leaves read in place, element tests that keep the
// work per leaf bounded by its depth, and the indexes that keep whole-branch widening, list
// matching and path-prefix records linear in the number of leaves.
#pragma once

#include "kit/kit.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace siftr {
namespace py = pybind11;

// The framework's list-position marker class, bound when the module is imported.
PyTypeObject *&marker_type();

inline bool is_marker(PyObject *element) { return PyObject_TypeCheck(element, marker_type()) != 0; }
inline bool is_list_or_tuple(PyObject *o) { return PyList_Check(o) || PyTuple_Check(o); }

// `a is b or a == b`, as the interpreter's containment tests ask it: kit::same_or_equal, made fast
// for path elements and leaf values. Plain texts, the bulk of every path, are told apart here without
// a call into the interpreter, and a plain text is never equal to a number or None. Every filter
// compares elements per leaf: through kit::same_or_equal alone it does up to three times the work.
bool same_characters(PyObject *a, PyObject *b);
bool same_or_equal_mixed(PyObject *a, PyObject *b);
inline bool same_or_equal_item(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b))
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && same_characters(a, b);
  return same_or_equal_mixed(a, b);
}

// `hash(o)`, read from the object for a text that has been hashed before.
inline Py_hash_t hash_of(PyObject *o) {
  if (PyUnicode_CheckExact(o)) {
    Py_hash_t h = kit::cpython::cached_text_hash(o);
    if (h != -1) return h;
  }
  Py_hash_t h = PyObject_Hash(o);
  if (h == -1) throw py::error_already_set();
  return h;
}

// `str(element)`, kit::text made fast for the elements a pattern is tested on: a plain text, the
// bulk of them, is its own text, taken without the interpreter's call (which checks for signals
// first, a cost that shows on every element).
inline py::str element_text(PyObject *element) {
  if (PyUnicode_CheckExact(element)) return py::reinterpret_borrow<py::str>(element);
  return kit::text(element);
}

// One leaf of a flattened dictionary: the key path (a tuple, list positions as markers) and the
// value. Borrowed: a `Leaves` snapshot keeps them alive.
struct Leaf {
  PyObject *object;
  PyObject *path;
  PyObject *value;
  Py_ssize_t depth() const { return PyTuple_GET_SIZE(path); }
  PyObject *at(Py_ssize_t i) const { return PyTuple_GET_ITEM(path, i); }
};

// The full path of a leaf, `path + (value,)`, read in place; or a tuple taken as a full path.
class FullPath {
 public:
  explicit FullPath(const Leaf &leaf)
      : items_(kit::cpython::tuple_items(leaf.path)), count_(leaf.depth()), last_(leaf.value) {}
  explicit FullPath(const py::tuple &elements)
      : items_(kit::cpython::tuple_items(elements.ptr())),
        count_(PyTuple_GET_SIZE(elements.ptr())),
        last_(nullptr) {}

  Py_ssize_t size() const { return count_ + (last_ ? 1 : 0); }
  PyObject *operator[](Py_ssize_t i) const { return i < count_ ? items_[i] : last_; }

 private:
  PyObject *const *items_;
  Py_ssize_t count_;
  PyObject *last_;
};

// Position of the first element of `path` equal to `target`, or -1.
Py_ssize_t find_first(PyObject *path, PyObject *target);
// The same, raising the ValueError of `tuple.index` when there is none.
Py_ssize_t index_in_path(PyObject *path, PyObject *target);
// `path[:stop]` with the slice rules (a negative stop counts from the end).
Py_ssize_t slice_length(Py_ssize_t depth, Py_ssize_t stop);
py::tuple prefix(PyObject *path, Py_ssize_t stop);
// The object of a nested structure found by walking `path[:stop]` (list positions by index).
py::object walk(py::object node, PyObject *path, Py_ssize_t stop);

// Mixes the high bits of a hash into the low ones that pick a slot of an open-addressed table.
inline size_t spread(size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

// Records keyed by a leading part of a leaf's path, compared as tuples are (element by element),
// without building the tuples. Each leaf's prefix hashes are computed once (`hashes`).
class PrefixHashes {
 public:
  void compute(const Leaf &leaf);
  size_t operator[](Py_ssize_t length) const { return hashes_[length]; }

 private:
  std::vector<size_t> hashes_;
  py::object path_;  // the path last computed: the leading elements a next path shares keep theirs
};

// Kept in one open-addressed table (at most half full), so a lookup is a short probe through
// adjacent slots instead of a walk through separately allocated nodes.
template <class V>
class PrefixMap {
 public:
  // The value recorded for `leaf.path[:length]`, or null.
  V *find(const Leaf &leaf, Py_ssize_t length, const PrefixHashes &hashes) {
    if (slots_.empty()) return nullptr;
    const size_t h = hashes[length], mask = slots_.size() - 1;
    for (size_t i = spread(h) & mask; slots_[i].path; i = (i + 1) & mask) {
      const Entry &e = slots_[i];
      if (e.hash == h && e.length == length && same_prefix(e.path, leaf.path, length)) return &slots_[i].value;
    }
    return nullptr;
  }
  V &insert(const Leaf &leaf, Py_ssize_t length, const PrefixHashes &hashes, V value) {
    if (V *known = find(leaf, length, hashes)) return *known = value;
    return insert_new(leaf, length, hashes, value);
  }
  // `insert` of a prefix known to have no value yet.
  V &insert_new(const Leaf &leaf, Py_ssize_t length, const PrefixHashes &hashes, V value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    ++count_;
    return place(Entry{leaf.path, length, hashes[length], value});
  }
  bool empty() const { return count_ == 0; }

 private:
  static bool same_prefix(PyObject *a, PyObject *b, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i)
      if (!same_or_equal_item(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
    return true;
  }
  struct Entry {
    PyObject *path = nullptr;  // borrowed from a leaf held by the caller; null: a free slot
    Py_ssize_t length = 0;
    size_t hash = 0;
    V value{};
  };
  V &place(const Entry &entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = spread(entry.hash) & mask;
    while (slots_[i].path) i = (i + 1) & mask;
    slots_[i] = entry;
    return slots_[i].value;
  }
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Entry{});
    for (const Entry &e : old)
      if (e.path) place(e);
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
};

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
bool is_special(char32_t c);

// Tests one path element against a query value: by equality, or by a whole-element regular
// expression. `markers_by_equality`: under a pattern, list positions are compared by equality
// (key-value filters) instead of never matching (membership filters).
class ElementTest {
 public:
  ElementTest(py::object value, bool regex, bool ignore_case, bool markers_by_equality);
  bool matches(PyObject *element) {
    if (!regex_) return same_or_equal_item(element, value_.ptr());
    if (is_marker(element)) return markers_by_equality_ && same_or_equal_item(element, value_.ptr());
    return pattern_.matches(element);
  }

 private:
  py::object value_;
  bool regex_, markers_by_equality_;
  TextPattern pattern_;
};

// Positions of a full path whose elements match, widened to every position holding an equal
// element, as the key-value filters collect them. False when no element matches.
using Positions = std::vector<char>;
bool matched_positions(ElementTest &test, const FullPath &full_path, Positions &out);

// Which candidate list positions a rule may accept: a key restriction, or none (all).
using Accept = std::function<bool(Py_ssize_t)>;

// The list rule: whether a leaf lies in a list, hanging under an accepted key, that equals the
// value looked for. The query object's nested structure is rebuilt once, on first need, and each
// list is compared with the value once.
class ListRule {
 public:
  ListRule(py::handle query, py::object value) : query_(query), value_(std::move(value)) {}
  bool matches(const Leaf &leaf, const FullPath &full_path, const Accept &accept);

 private:
  bool list_equals_value(const Leaf &leaf, Py_ssize_t exclude_length);
  py::handle query_;
  py::object value_;
  py::object rebuilt_;
  py::dict verdicts_;  // path prefix of a list -> whether the list equals the value
};

// Widening keys in the order first met, and for any full path the first of them that it holds:
// by equality, or with each key's text as a whole-element regular expression. Equal keys are
// found by hash; plain texts by text; keys whose only special character is "." (addresses,
// sub-interfaces) through an index of their dot positions; only the rare keys with other special
// characters are tried one by one.
class WideningIndex {
 public:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  explicit WideningIndex(bool regex) : regex_(regex) {}
  void add(PyObject *key);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t first_match(const FullPath &full_path);
  // The position of the key equal to `key` (by equality; keys added while not a pattern), or NONE.
  size_t position_of(PyObject *key) const { return first_equal(key); }

 private:
  size_t first_equal(PyObject *element) const;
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
  // Equality keys in an open-addressed table by hash; a bit per low hash bits in front of it, so
  // most path elements, which are no key, stop at one bit.
  struct Slot {
    PyObject *key = nullptr;
    Py_hash_t hash = 0;
    size_t position = 0;
  };
  void insert_slot(const Slot &slot);
  std::vector<py::object> keys_;  // kept alive for the table
  bool text_keys_ = true;         // every key a plain text: numbers and None can equal none of them
  std::vector<Slot> slots_;
  std::vector<uint64_t> hash_bits_ = std::vector<uint64_t>(1024, 0);
  py::dict texts_;   // text -> position (patterns, repeats dropped)
  py::dict plain_;   // plain text -> position
  std::vector<DotGroup> dotted_;
  std::vector<std::pair<size_t, py::object>> others_;  // (position, compiled pattern), in order
  py::dict memo_;    // element text -> first position, or NONE
};

}  // namespace siftr

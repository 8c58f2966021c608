#include "match.hpp"

#include <algorithm>

namespace siftr {

PyTypeObject *&marker_type() {
  static PyTypeObject *type = nullptr;
  return type;
}

// ---------------------------------------------------------------------------------------------
// Leaves

Leaf read_leaf(py::handle leaf) {
  Leaf out;
  out.object = py::reinterpret_borrow<py::object>(leaf);
  py::object path;
  if (PyTuple_Check(leaf.ptr()) && PyTuple_GET_SIZE(leaf.ptr()) == 2) {
    path = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(leaf.ptr(), 0));
    out.value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(leaf.ptr(), 1));
  } else {
    path = leaf.attr("path");
    out.value = leaf.attr("value");
  }
  out.path = PyTuple_Check(path.ptr()) ? py::reinterpret_borrow<py::tuple>(path)
                                       : py::reinterpret_steal<py::tuple>(PySequence_Tuple(path.ptr()));
  if (!out.path) throw py::error_already_set();
  return out;
}

std::vector<Leaf> read_leaves(py::handle query) {
  std::vector<Leaf> leaves;
  py::object paths = query.attr("paths");
  Py_ssize_t hint = PyObject_LengthHint(paths.ptr(), 0);
  if (hint > 0) leaves.reserve(static_cast<size_t>(hint));
  for (py::handle leaf : paths) leaves.push_back(read_leaf(leaf));
  return leaves;
}

Py_ssize_t find_first(const py::tuple &path, PyObject *target) {
  const Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (equal(PyTuple_GET_ITEM(path.ptr(), i), target)) return i;
  return -1;
}

Py_ssize_t index_of(const py::tuple &path, PyObject *target) {
  Py_ssize_t at = find_first(path, target);
  if (at < 0) kit::raise(PyExc_ValueError, "tuple.index(x): x not in tuple");
  return at;
}

py::tuple prefix(const py::tuple &path, Py_ssize_t stop) {
  const Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
  if (stop < 0) stop = std::max<Py_ssize_t>(stop + n, 0);
  if (stop >= n) return path;
  return py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(path.ptr(), 0, stop));
}

py::object text_of(PyObject *element) {
  if (PyUnicode_CheckExact(element)) return py::reinterpret_borrow<py::object>(element);
  return py::reinterpret_steal<py::object>(PyObject_Str(element));
}

py::object walk(py::object node, const py::tuple &path, Py_ssize_t stop) {
  const Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
  if (stop < 0) stop = std::max<Py_ssize_t>(stop + n, 0);
  stop = std::min(stop, n);
  for (Py_ssize_t i = 0; i < stop; ++i) {
    PyObject *element = PyTuple_GET_ITEM(path.ptr(), i);
    node = is_marker(element) ? node[py::handle(element).attr("index")] : node[py::handle(element)];
  }
  return node;
}

std::u32string code_points(py::handle text) {
  PyObject *s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::u32string out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Element tests

namespace {
constexpr char32_t SPECIAL[] = U".^$*+?{}[]\\|()";

bool is_special(char32_t c) {
  for (char32_t s : SPECIAL)
    if (s && c == s) return true;
  return false;
}
}  // namespace

bool is_plain_pattern(py::handle text) {
  for (char32_t c : code_points(text))
    if (is_special(c)) return false;
  return true;
}

TextPattern::TextPattern(py::object source, bool ignore_case)
    : flags_(ignore_case ? 2 /* re.IGNORECASE */ : 0), plain_(false) {
  if (!source) return;
  source_ = py::str(source);
  // A plain pattern matches exactly its own text; under IGNORECASE the regular-expression engine's
  // own case rules decide.
  plain_ = !ignore_case && is_plain_pattern(source_);
}

bool TextPattern::matches(PyObject *element) { return matches_text(text_of(element)); }

bool TextPattern::matches_text(py::handle text) {
  if (plain_) return equal(text.ptr(), source_.ptr());
  PyObject *known = PyDict_GetItemWithError(memo_.ptr(), text.ptr());
  if (known) return known == Py_True;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!compiled_) compiled_ = kit::global("re").attr("compile")(source_, flags_);
  bool found = !compiled_.attr("fullmatch")(text).is_none();
  memo_[text] = py::bool_(found);
  return found;
}

ElementTest::ElementTest(py::object value, bool regex, bool ignore_case, bool markers_by_equality)
    : value_(value),
      regex_(regex),
      markers_by_equality_(markers_by_equality),
      pattern_(regex ? value : py::object(), ignore_case) {}

bool ElementTest::matches(PyObject *element) {
  if (!regex_) return equal(element, value_.ptr());
  if (is_marker(element)) return markers_by_equality_ && equal(element, value_.ptr());
  return pattern_.matches(element);
}

void matched_positions(ElementTest &test, const FullPath &full_path, Positions &out) {
  const Py_ssize_t n = full_path.size();
  out.assign(static_cast<size_t>(n), 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (out[i] || !test.matches(full_path[i])) continue;
    // Every position holding an element equal to the matched one counts, not only this one.
    for (Py_ssize_t j = 0; j < n; ++j)
      if (!out[j] && equal(full_path[j], full_path[i])) out[j] = 1;
  }
}

// ---------------------------------------------------------------------------------------------
// List rule

bool ListRule::matches(const py::tuple &path, const FullPath &full_path, const Accept &accept) {
  for (Py_ssize_t i = 0; i < full_path.size(); ++i) {
    PyObject *marker = full_path[i];
    if (!is_marker(marker)) continue;
    // The first path element equal to the marker locates the list (markers of one position are equal).
    Py_ssize_t exclude_length = index_of(path, marker) - 1;
    Py_ssize_t before = exclude_length < 0 ? exclude_length + full_path.size() : exclude_length;
    if (before >= 0 && is_marker(full_path[before])) continue;  // a list directly inside a list
    if (accept && !accept(exclude_length)) continue;
    if (list_equals_value(path, exclude_length)) return true;
  }
  return false;
}

bool ListRule::list_equals_value(const py::tuple &path, Py_ssize_t exclude_length) {
  py::tuple where = prefix(path, exclude_length + 1);
  PyObject *known = PyDict_GetItemWithError(verdicts_.ptr(), where.ptr());
  if (known) return known == Py_True;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!rebuilt_) rebuilt_ = query_.attr("reconstruct")();
  bool same = equal(value_.ptr(), walk(rebuilt_, path, exclude_length + 1).ptr());
  verdicts_[where] = py::bool_(same);
  return same;
}

// ---------------------------------------------------------------------------------------------
// Widening index

void WideningIndex::add(PyObject *key) {
  // A list or tuple key would be compared with whole lists, which a rebuilt list never equals.
  if (is_list_or_tuple(key)) return;
  if (!regex_) {
    if (PyDict_Contains(equal_keys_.ptr(), key)) return;
    equal_keys_[py::handle(key)] = py::int_(count_++);
    return;
  }
  py::object text = text_of(key);
  if (PyDict_Contains(texts_.ptr(), text.ptr())) return;
  size_t position = count_++;
  texts_[text] = py::int_(position);
  std::u32string points = code_points(text);
  bool dotted = false, other = false;
  for (char32_t c : points) {
    if (c == U'.') dotted = true;
    else if (is_special(c)) other = true;
  }
  if (other) {
    others_.emplace_back(position, kit::global("re").attr("compile")(text));
  } else if (dotted) {
    add_dotted(points, position);
  } else {
    plain_[text] = py::int_(position);
  }
}

void WideningIndex::add_dotted(const std::u32string &text, size_t position) {
  std::vector<Py_ssize_t> dots;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == U'.') dots.push_back(static_cast<Py_ssize_t>(i));
  const auto length = static_cast<Py_ssize_t>(text.size());
  for (auto &group : dotted_) {
    if (group.length == length && group.dots == dots) {
      group.keys.emplace(text, position);  // an earlier equal text keeps its position
      return;
    }
  }
  dotted_.push_back(DotGroup{length, std::move(dots), {{text, position}}});
}

size_t WideningIndex::first_match(const FullPath &full_path) {
  if (!regex_) return first_equal(full_path);
  size_t best = NONE;
  for (Py_ssize_t i = 0; i < full_path.size(); ++i) {
    PyObject *element = full_path[i];
    if (is_marker(element)) continue;  // list positions never match a pattern
    best = std::min(best, first_pattern(element));
  }
  return best;
}

size_t WideningIndex::first_equal(const FullPath &full_path) {
  size_t best = NONE;
  for (Py_ssize_t i = 0; i < full_path.size(); ++i) {
    PyObject *found = PyDict_GetItemWithError(equal_keys_.ptr(), full_path[i]);
    if (found) {
      best = std::min(best, py::handle(found).cast<size_t>());
    } else if (PyErr_Occurred()) {
      // An unhashable element (a list or dictionary value) equals no key.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  return best;
}

size_t WideningIndex::first_pattern(PyObject *element) {
  py::object text = text_of(element);
  PyObject *known = PyDict_GetItemWithError(memo_.ptr(), text.ptr());
  if (known) return py::handle(known).cast<size_t>();
  if (PyErr_Occurred()) throw py::error_already_set();
  size_t best = first_pattern_of_text(text);
  memo_[text] = py::int_(best);
  return best;
}

size_t WideningIndex::first_pattern_of_text(py::handle text) {
  size_t best = NONE;
  PyObject *plain = PyDict_GetItemWithError(plain_.ptr(), text.ptr());
  if (plain) best = py::handle(plain).cast<size_t>();
  else if (PyErr_Occurred()) throw py::error_already_set();
  if (!dotted_.empty()) {
    // "." matches any character but a line break: mask the dot positions and look the text up.
    std::u32string points = code_points(text);
    for (auto &group : dotted_) {
      if (group.length != static_cast<Py_ssize_t>(points.size())) continue;
      std::u32string masked = points;
      bool possible = true;
      for (Py_ssize_t dot : group.dots) {
        if (masked[dot] == U'\n') possible = false;
        masked[dot] = U'.';
      }
      if (!possible) continue;
      auto it = group.keys.find(masked);
      if (it != group.keys.end()) best = std::min(best, it->second);
    }
  }
  for (auto &[position, compiled] : others_) {
    if (position >= best) break;
    if (!compiled.attr("fullmatch")(text).is_none()) {
      best = position;
      break;
    }
  }
  return best;
}

}  // namespace siftr

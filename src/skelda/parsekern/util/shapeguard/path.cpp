// Key paths: the pattern equality of `Path` and the expansion of its wildcard levels.
#include "engine.hpp"

namespace shapeguard {
namespace {

bool values_equal(py::handle left, py::handle right) {
  PyObject *result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
  if (!result) throw py::error_already_set();
  return is_truthy(py::reinterpret_steal<py::object>(result));
}

// Texts match as a pattern (the left one) at the start of the right one; other keys by equality.
bool keys_match(py::handle left, py::handle right) {
  if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr()))
    return !kit::global("re").attr("match")(left, right).is_none();
  return values_equal(left, right);
}

py::object item(py::handle sequence, Py_ssize_t i) {
  PyObject *value = PySequence_GetItem(sequence.ptr(), i);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::list as_list(py::handle sequence) {
  PyObject *list = PySequence_List(sequence.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// Keys of a data path and of a schema path compared literally; a wildcard on either side takes any.
bool literal_match(py::handle data_key, py::handle schema_key) {
  py::object left = unwrap_optional(data_key), right = unwrap_optional(schema_key);
  return is_any(left) || is_any(right) || values_equal(left, right);
}

// A known path that counts: a plain tuple (a list never equals a tuple, and a Path never equals
// anything but a Path) whose first elements are the candidate, so that the data holds the
// candidate's key whatever lies below it.
bool holds(py::handle known, const py::tuple &candidate) {
  if (!PyTuple_Check(known.ptr()) || is_instance(known, names().Path)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(candidate.ptr());
  if (PyTuple_GET_SIZE(known.ptr()) < n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(known.ptr(), i), PyTuple_GET_ITEM(candidate.ptr(), i), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return false;
  }
  return true;
}

// Adds `key` to `keys` unless an equal key is there already.
void add_distinct(py::list &keys, py::handle key) {
  int found = PySequence_Contains(keys.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) keys.append(key);
}

// Every combination of one key per wildcard position, the other positions as given.
void combine(const py::list &elements, const std::vector<std::pair<size_t, py::list>> &choices, size_t c,
             py::list &current, py::list &out) {
  if (c == choices.size()) {
    out.append(py::tuple(current));
    return;
  }
  auto &[position, keys] = choices[c];
  for (py::handle key : keys) {
    current[position] = key;
    combine(elements, choices, c + 1, current, out);
  }
  current[position] = elements[position];
}

}  // namespace

py::object unwrap_optional(py::handle key) {
  if (reinterpret_cast<PyObject *>(Py_TYPE(key.ptr())) == names().Optional) return attr(key, KIT_NAME("schema"));
  return borrow(key);
}

py::object unwrap_key(py::handle key) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(key.ptr()));
  if (type == names().Optional || type == names().Required) return attr(key, KIT_NAME("schema"));
  return borrow(key);
}

bool path_equal(py::handle left, py::handle right) {
  if (!is_instance(right, names().Path)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(left.ptr());
  if (PyTuple_GET_SIZE(right.ptr()) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object x = unwrap_optional(PyTuple_GET_ITEM(left.ptr(), i));
    py::object y = unwrap_optional(PyTuple_GET_ITEM(right.ptr(), i));
    if (keys_match(x, y) || is_any(x) || is_any(y)) continue;
    return false;
  }
  return true;
}

bool path_is_dynamic(py::handle path) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(path.ptr()); ++i)
    if (is_any(PyTuple_GET_ITEM(path.ptr(), i))) return true;
  return false;
}

py::list path_missing_from(py::handle path, py::handle known) {
  py::list known_list = as_list(known);
  Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
  py::list elements;
  for (Py_ssize_t i = 0; i < n; ++i) elements.append(unwrap_optional(PyTuple_GET_ITEM(path.ptr(), i)));

  // For each wildcard position, the keys that known paths reaching that far have there.
  std::vector<std::pair<size_t, py::list>> choices;
  for (Py_ssize_t w = 0; w < n; ++w) {
    if (!is_any(PyTuple_GET_ITEM(path.ptr(), w))) continue;
    py::list keys;
    for (py::handle entry : known_list) {
      Py_ssize_t length = PyObject_Size(entry.ptr());
      if (length < 0) throw py::error_already_set();
      if (length <= w) continue;
      bool matches = true;
      for (Py_ssize_t i = 0; i <= w && matches; ++i) matches = literal_match(item(entry, i), PyTuple_GET_ITEM(path.ptr(), i));
      if (matches) add_distinct(keys, item(entry, w));
    }
    if (keys.empty()) return py::list();
    choices.emplace_back(static_cast<size_t>(w), keys);
  }

  py::list candidates, current = as_list(elements);
  combine(elements, choices, 0, current, candidates);
  py::list missing;
  for (py::handle candidate : candidates) {
    bool known_already = false;
    for (py::handle entry : known_list)
      if ((known_already = holds(entry, py::reinterpret_borrow<py::tuple>(candidate)))) break;
    if (!known_already) missing.append(candidate);
  }
  return missing;
}

}  // namespace shapeguard

// Key paths: the pattern equality of `Path` and the expansion of its wildcard levels.
#include "engine.hpp"

namespace shapeguard {
namespace {

// Texts match as a pattern (the left one) at the start of the right one; other keys by equality.
bool keys_match(py::handle left, py::handle right) {
  if (PyUnicode_CheckExact(left.ptr()) && PyUnicode_CheckExact(right.ptr()))
    return !kit::global("re").attr("match")(left, right).is_none();
  return kit::equal(left, right);
}

// Keys of a data path and of a schema path compared literally; a wildcard on either side takes any.
bool literal_match(py::handle data_key, py::handle schema_key) {
  py::object left = unwrap_optional(data_key), right = unwrap_optional(schema_key);
  return is_any(left) || is_any(right) || kit::equal(left, right);
}

// A known path that counts: a plain tuple (a list never equals a tuple, and a Path never equals
// anything but a Path) whose first elements are the candidate, so that the data holds the
// candidate's key whatever lies below it.
bool known_covers(py::handle known, const py::tuple &candidate) {
  if (!PyTuple_Check(known.ptr()) || kit::has_type(known, names().Path)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(candidate.ptr());
  if (PyTuple_GET_SIZE(known.ptr()) < n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!kit::same_or_equal(PyTuple_GET_ITEM(known.ptr(), i), PyTuple_GET_ITEM(candidate.ptr(), i))) return false;
  }
  return true;
}

// Keys gathered once each, in the order first seen: hashed when they can be, compared otherwise.
class DistinctKeys {
 public:
  void add(py::handle key) {
    if (hashed_) {
      if (PySet_Add(seen_.ptr(), key.ptr()) == 0) {
        if (PySet_GET_SIZE(seen_.ptr()) > static_cast<Py_ssize_t>(keys_.size())) keys_.append(key);
        return;
      }
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      hashed_ = false;
    }
    if (!kit::contains(keys_, key)) keys_.append(key);
  }
  const py::list &keys() const { return keys_; }

 private:
  py::set seen_;
  py::list keys_;
  bool hashed_ = true;
};

// The first `n` keys of every known path that counts (see `known_covers`), hashed for quick lookup;
// none when a key cannot be hashed.
py::object known_prefixes(const py::list &known, Py_ssize_t n) {
  py::set prefixes;
  for (py::handle entry : known) {
    if (!PyTuple_Check(entry.ptr()) || kit::has_type(entry, names().Path) || PyTuple_GET_SIZE(entry.ptr()) < n)
      continue;
    py::object prefix = kit::checked(PyTuple_GetSlice(entry.ptr(), 0, n));
    if (PySet_Add(prefixes.ptr(), prefix.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      return py::object();
    }
  }
  return std::move(prefixes);
}

// Every combination of one key per wildcard position, the other positions as given.
void combine(const py::list &elements, const std::vector<std::pair<size_t, DistinctKeys>> &choices, size_t c,
             py::list &current, py::list &out) {
  if (c == choices.size()) {
    out.append(py::tuple(current));
    return;
  }
  auto &[position, keys] = choices[c];
  for (py::handle key : keys.keys()) {
    current[position] = key;
    combine(elements, choices, c + 1, current, out);
  }
  current[position] = elements[position];
}

}  // namespace

py::object unwrap_optional(py::handle key) {
  if (kit::is_exactly(key, names().Optional)) return kit::get_attr(key, KIT_NAME("schema"));
  return kit::borrow(key);
}

py::object unwrap_key(py::handle key) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(key.ptr()));
  if (type == names().Optional || type == names().Required) return kit::get_attr(key, KIT_NAME("schema"));
  return kit::borrow(key);
}

bool path_equal(py::handle left, py::handle right) {
  if (!kit::has_type(right, names().Path)) return false;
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
  py::list known_list = kit::new_list(known);
  Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
  py::list elements;
  for (Py_ssize_t i = 0; i < n; ++i) elements.append(unwrap_optional(PyTuple_GET_ITEM(path.ptr(), i)));

  // For each wildcard position, the keys that known paths reaching that far have there.
  std::vector<std::pair<size_t, DistinctKeys>> choices;
  for (Py_ssize_t w = 0; w < n; ++w) {
    if (!is_any(PyTuple_GET_ITEM(path.ptr(), w))) continue;
    DistinctKeys keys;
    for (py::handle entry : known_list) {
      if (kit::length(entry) <= w) continue;
      bool matches = true;
      for (Py_ssize_t i = 0; i <= w && matches; ++i)
        matches = literal_match(kit::sequence_item(entry, i), PyTuple_GET_ITEM(path.ptr(), i));
      if (matches) keys.add(kit::sequence_item(entry, w));
    }
    if (keys.keys().empty()) return py::list();
    choices.emplace_back(static_cast<size_t>(w), std::move(keys));
  }

  py::list candidates, current = kit::new_list(elements);
  combine(elements, choices, 0, current, candidates);
  py::object prefixes = known_prefixes(known_list, n);
  py::list missing;
  for (py::handle candidate : candidates) {
    bool known_already = false;
    int found = prefixes ? PySet_Contains(prefixes.ptr(), candidate.ptr()) : -1;
    if (found < 0 && prefixes) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    if (found >= 0) {
      known_already = found == 1;
    } else {
      for (py::handle entry : known_list)
        if ((known_already = known_covers(entry, py::reinterpret_borrow<py::tuple>(candidate)))) break;
    }
    if (!known_already) missing.append(candidate);
  }
  return missing;
}

}  // namespace shapeguard

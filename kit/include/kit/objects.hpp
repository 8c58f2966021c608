// Object protocol calls whose Python errors become C++ exceptions.
#pragma once

#include <pybind11/pybind11.h>

namespace kit {
namespace py = pybind11;

// `bool(value)`: the object's own truth (__bool__, then __len__). A handle's `operator bool` only
// tells whether it holds an object. An error raised by the test propagates.
inline bool truth(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// `item in container`: __contains__, else iteration (or __getitem__) as the `in` test falls back on.
// An error raised by the test propagates.
inline bool contains(py::handle container, py::handle item) {
  int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// `mapping[key]`, or an empty object when the mapping has no such key (KeyError). Dictionaries take
// the direct path. Other errors (an unhashable key) propagate. The result is owned.
inline py::object find(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
  }
  PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// `target.add(item)` on a set. pybind11's set::add reports a failing hash by its return value only;
// this raises it.
inline void add(py::handle target, py::handle item) {
  if (PySet_Add(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kit

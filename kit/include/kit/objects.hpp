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

}  // namespace kit

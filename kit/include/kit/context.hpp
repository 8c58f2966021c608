// The `with` statement from native code.
//
//   kit::with(pool.attr("allocate")(), [&](py::object conn) { ...; return result; });
//
// `__exit__` receives the error that left the body (type, value, traceback) or three Nones; a true
// answer suppresses the error, and `with` then returns None, as the statement would carry on.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/errors.hpp"

namespace kit {
namespace py = pybind11;

class With {
 public:
  explicit With(py::object manager) : manager_(std::move(manager)) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager_));
    exit_ = py::getattr(type, "__exit__");
    entered_ = py::getattr(type, "__enter__")(manager_);
  }
  const py::object &value() const { return entered_; }

  // Leaves after the body ended normally.
  void exit_ok() { exit_(manager_, py::none(), py::none(), py::none()); }

  // Leaves with the body's error; true when the manager suppresses it.
  bool exit_error(const py::error_already_set &e) {
    Handling handling(e);
    // An error raised from native code has no traceback yet: `__exit__` then receives None.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    return py::bool_(exit_(manager_, e.type(), e.value(), trace)).cast<bool>();
  }

 private:
  py::object manager_, exit_, entered_;
};

template <class Body>
py::object with(py::object manager, Body &&body) {
  With w(std::move(manager));
  py::object result;
  try {
    result = body(w.value());
  } catch (py::error_already_set &e) {
    if (w.exit_error(e)) return py::none();
    throw;
  }
  w.exit_ok();
  return result;
}

}  // namespace kit

// The `with` statement from native code.
//
//   kit::with(pool.attr("allocate")(), [&](py::object conn) { ...; return result; });
//
// `__exit__` receives the error that left the body (type, value, traceback) or three Nones; a true
// answer suppresses the error, and `with` then returns None, as the statement would carry on.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/capi.hpp"
#include "kit/cpython.hpp"
#include "kit/errors.hpp"
#include "kit/function.hpp"
#include "kit/module.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace py = pybind11;

namespace detail {

// `type(obj).name` bound to `obj` as the interpreter looks up special methods; empty when absent.
inline py::object lookup_special(py::handle obj, py::handle name) {
  PyTypeObject *type = Py_TYPE(obj.ptr());
  PyObject *found = cpython::type_lookup(type, name.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  if (!bind) return py::reinterpret_borrow<py::object>(found);
  PyObject *bound = bind(found, obj.ptr(), reinterpret_cast<PyObject *>(type));
  if (!bound) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

[[noreturn]] inline void not_a_context_manager(py::handle obj, const char *detail) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(obj.ptr())->tp_name, detail);
  throw py::error_already_set();
}

}  // namespace detail

class With {
 public:
  // Both methods are looked up before `__enter__` runs, with the statement's errors when one is missing.
  explicit With(py::object manager) : manager_(std::move(manager)) {
    py::object enter = detail::lookup_special(manager_, KIT_NAME("__enter__"));
    if (!enter) detail::not_a_context_manager(manager_, "");
    exit_ = detail::lookup_special(manager_, KIT_NAME("__exit__"));
    if (!exit_) detail::not_a_context_manager(manager_, " (missed __exit__ method)");
    entered_ = enter();
  }
  const py::object &value() const { return entered_; }
  // For a lazy iterator's state that stays inside the context between steps.
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, manager_, exit_, entered_); }

  // Leaves after the body ended normally.
  void exit_ok() { exit_(py::none(), py::none(), py::none()); }

  // Leaves with the body's error; true when the manager suppresses it.
  bool exit_error(const py::error_already_set &e) {
    Handling handling(e);
    // An error raised from native code has no traceback yet: `__exit__` then receives None.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    return truth(exit_(e.type(), e.value(), trace));
  }

  // Leaves with the Python error that is pending (a body that reported it by its result, without
  // a C++ exception); true when the manager suppresses it, which clears it, false with it pending again.
  bool exit_pending() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    auto error_type = py::reinterpret_steal<py::object>(type), error = py::reinterpret_steal<py::object>(value),
         error_trace = py::reinterpret_steal<py::object>(trace);
    bool suppressed;
    {
      Handling handling(error);
      // The traceback lives on the exception instance once the error is normalised.
      auto held = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
      if (error_trace && !held) PyException_SetTraceback(error.ptr(), error_trace.ptr());
      suppressed = truth(exit_(error_type, error, error_trace ? error_trace : py::object(py::none())));
    }
    if (!suppressed) PyErr_Restore(error_type.release().ptr(), error.release().ptr(), error_trace.release().ptr());
    return suppressed;
  }

 private:
  py::object manager_, exit_, entered_;
};

// A C++ exception leaving the body (a pybind11 cast or builtin error, std::exception) reaches
// `__exit__` as the Python error it becomes at the function's boundary; unsuppressed, it goes on as it was.
// A body may also end with the Python error set and an empty result, as an impl may: the error then
// reaches `__exit__` without a C++ exception (cheaper where the body's error is the common way out,
// such as a result signal that the manager absorbs), and only an unsuppressed one is thrown.
template <class Body>
py::object with(py::object manager, Body &&body) {
  With w(std::move(manager));
  py::object result;
  try {
    result = body(w.value());
  } catch (py::error_already_set &e) {
    if (w.exit_error(e)) return py::none();
    throw;
  } catch (...) {
    detail::set_python_error_from_current();
    py::error_already_set error;
    if (w.exit_error(error)) return py::none();
    throw;
  }
  if (!result && PyErr_Occurred()) {
    if (w.exit_pending()) return py::none();
    throw py::error_already_set();
  }
  w.exit_ok();
  return result;
}

// `with open(path, mode) as stream: return body(stream)`, with the interpreter's own open.
template <class Body>
py::object with_open(py::handle path, const char *mode, Body &&body) {
  return with(builtin("open")(path, mode), std::forward<Body>(body));
}

}  // namespace kit

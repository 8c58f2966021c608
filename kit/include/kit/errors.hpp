// Raising and handling Python errors from native code, with the chaining a Python `raise` gives.
//
//   kit::raise(SchemaError, py::make_tuple(path, "list", data));        // raise E(*args)
//   kit::raise_from(ClassError, args, cause);                            // raise E(*args) from cause
//   kit::raise_from(ValueError, args, py::none());                       // raise E(*args) from None
//
//   try { ... } catch (py::error_already_set &e) {
//     if (!e.matches(KeyError)) throw;
//     kit::Handling handling(e);          // like the body of `except KeyError:`
//     log.attr("exception")("failed");     // logging.exception / traceback.format_exc see `e`
//     kit::raise(ValueError, ...);         // the new error's __context__ is `e`
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "kit/cpython.hpp"

namespace kit {
namespace py = pybind11;

// Python text from UTF-8 bytes that may carry lone surrogates in their three-byte form (as
// kit::surrogate_text writes them), so outside text taken into a C++ message comes back unchanged.
inline py::str decoded(const std::string &text) {
  PyObject *out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

// Raises an already made exception instance. The implicit context is the error being handled.
[[noreturn]] inline void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// raise type(*args)
[[noreturn]] inline void raise(py::handle type, py::tuple args = py::tuple()) {
  raise_instance(py::reinterpret_borrow<py::object>(type)(*args));
}
[[noreturn]] inline void raise(py::handle type, const std::string &message) { raise(type, py::make_tuple(decoded(message))); }

// Makes `exc` as if raised `from cause`; None suppresses the context (`from None`). As the statement
// does, an exception class is instantiated and anything else that is no exception is a TypeError.
inline void set_cause(py::handle exc, py::handle cause) {
  if (cause.is_none()) {
    PyException_SetCause(exc.ptr(), nullptr);
    return;
  }
  py::object fixed;
  if (PyExceptionClass_Check(cause.ptr())) {
    fixed = py::reinterpret_borrow<py::object>(cause)();
  } else if (PyExceptionInstance_Check(cause.ptr())) {
    fixed = py::reinterpret_borrow<py::object>(cause);
  } else {
    PyErr_SetString(PyExc_TypeError, "exception causes must derive from BaseException");
    throw py::error_already_set();
  }
  PyException_SetCause(exc.ptr(), fixed.release().ptr());
}

// raise type(*args) from cause
[[noreturn]] inline void raise_from(py::handle type, py::tuple args, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
  set_cause(exc, cause);
  raise_instance(exc);
}
[[noreturn]] inline void raise_from(py::handle type, const std::string &message, py::handle cause) {
  raise_from(type, py::make_tuple(decoded(message)), cause);
}

// The exception instance held by a caught error.
inline py::object error_value(const py::error_already_set &e) { return e.value(); }

// Marks an error as "being handled" for the scope's lifetime, as inside an `except` block: sys.exc_info(),
// logging.exception and traceback.format_exc see it, and errors raised meanwhile get it as __context__.
class Handling {
 public:
  explicit Handling(const py::error_already_set &e) : Handling(e.value()) {
    // The traceback lives on the exception instance once the error is normalised.
    auto held = py::reinterpret_steal<py::object>(PyException_GetTraceback(e.value().ptr()));
    if (e.trace() && !held) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
  }
  // The state saved and restored is the running frame's own (the thread's, or that of the generator
  // being run): PyErr_GetHandledException would also see a caller's error through an empty one, and
  // writing that back would leave the caller's error handled in the generator after it returns.
  explicit Handling(py::handle exc)
      : previous_(py::reinterpret_borrow<py::object>(cpython::handled_exception())) {
    PyErr_SetHandledException(exc.ptr());
  }
  ~Handling() {
    PyObject *&slot = cpython::handled_exception();
    PyObject *replaced = slot;
    slot = previous_.release().ptr();
    Py_XDECREF(replaced);
  }
  Handling(const Handling &) = delete;
  Handling &operator=(const Handling &) = delete;

 private:
  py::object previous_;
};

// True when the caught error is an instance of `type` (an exception class or tuple of them).
inline bool matches(const py::error_already_set &e, py::handle type) { return e.matches(type); }

// The ordinary `Exception` family: what an `except Exception:` catches (not KeyboardInterrupt,
// SystemExit or GeneratorExit).
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

}  // namespace kit

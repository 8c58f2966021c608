// Per-module runtime: the module object, globals looked up at call time, the module's logger, the
// interpreter's optimisation flag and recursion guards.
//
// Every extension module has its own copy of these statics (symbols are hidden), so `this_module()`
// is always the module whose code is running.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace kit {
namespace py = pybind11;

// Kept for the life of the process: statics that hold Python objects are never destroyed, since
// their destructors would run after the interpreter has gone.
inline py::module_ &this_module() {
  static auto *module = new py::module_();
  return *module;
}

inline py::object current_module_name() {
  return this_module() ? py::object(this_module().attr("__name__")) : py::object(py::str("builtins"));
}

// A module attribute read at call time, so tests and users may replace it (`mod.log = ...`).
// Names are interned once per text address (string literals keep theirs); a buffer reused for
// another name (a std::string's text) is checked against the cached name and interned anew.
inline py::object global(const char *name) {
  static auto *interned = new std::unordered_map<const char *, PyObject *>();
  PyObject *&key = (*interned)[name];
  if (key && std::strcmp(PyUnicode_AsUTF8(key), name) != 0) Py_CLEAR(key);
  if (!key) key = PyUnicode_InternFromString(name);
  if (!key) throw py::error_already_set();
  PyObject *value = PyObject_GetAttr(this_module().ptr(), key);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// `from module import name`: a missing name fails with the ImportError text of the statement.
inline py::object import_from(const char *module_name, const char *name) {
  py::object module = py::module_::import(module_name);
  PyObject *value = PyObject_GetAttrString(module.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  std::string text = std::string("cannot import name '") + name + "' from '" + module_name + "'";
  PyErr_SetString(PyExc_ImportError, text.c_str());
  throw py::error_already_set();
}

// `logging.getLogger(<module name>)`.
inline py::object module_logger() {
  return py::module_::import("logging").attr("getLogger")(this_module().attr("__name__"));
}

// True when the interpreter runs with -O: checks written as assertions are skipped then.
inline bool assertions_enabled() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// Turns runaway recursion through native code into RecursionError instead of a crash.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char *where = " in native code") {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Interned text, made once per call site: `kit::name<"path">()` is costly to spell, so use
// KIT_NAME("path"), which keeps the interned string in a function-local static.
#define KIT_NAME(text)                                                                                     \
  ([]() -> ::pybind11::handle {                                                                            \
    static PyObject *interned = PyUnicode_InternFromString(text);                                          \
    return interned;                                                                                       \
  }())

}  // namespace kit

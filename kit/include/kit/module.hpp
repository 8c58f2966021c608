// Per-module runtime: the module object, globals looked up at call time, the module's logger, the
// interpreter's optimisation flag and recursion guards.
//
// Every extension module has its own copy of these statics (symbols are hidden), so `this_module()`
// is always the module whose code is running.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kit/objects.hpp"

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

namespace detail {

// A global found in the module's dict, with the dict's version when it was found. A dict's version
// changes at every change of the dict, to a number no dict had before: while it stands, the dict
// still holds that very value (borrowed here) under the name (held, so that no other text takes its
// address).
struct KeptGlobal {
  PyObject *name = nullptr;
  uint64_t version = 0;
  PyObject *value = nullptr;
};

inline KeptGlobal &kept_global(PyObject *name) {
  static KeptGlobal kept[64];
  return kept[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> 58];  // the address's top bits, mixed
}

inline void keep_global(KeptGlobal &kept, PyObject *name, uint64_t version, PyObject *value) {
  if (kept.name != name) {
    Py_INCREF(name);
    Py_XDECREF(kept.name);  // a text: freeing it runs no Python code
    kept.name = name;
  }
  kept.version = version;
  kept.value = value;
}

}  // namespace detail

// A module attribute read at call time, so tests and users may replace it (`mod.log = ...`). This
// form takes a name already interned (KIT_NAME("log")): no search of the name's text, for paths that
// read a global on every call. A name read before from an unchanged dict costs one compare.
inline py::object global(py::handle name) {
  PyObject *module = this_module().ptr();
  // A plain module answers a text that its type does not define from its own dict, before any hook
  // of its own: read there, as getattr would find it.
  if (Py_IS_TYPE(module, &PyModule_Type) && PyUnicode_CheckExact(name.ptr())) {
    PyObject *dict = PyModule_GetDict(module);
    const uint64_t version = cpython::dict_version(dict);
    detail::KeptGlobal &kept = detail::kept_global(name.ptr());
    if (kept.name == name.ptr() && kept.version == version) return py::reinterpret_borrow<py::object>(kept.value);
    if (!cpython::type_lookup(&PyModule_Type, name.ptr())) {
      if (PyObject *value = PyDict_GetItemWithError(dict, name.ptr())) {
        detail::keep_global(kept, name.ptr(), version, value);
        return py::reinterpret_borrow<py::object>(value);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  PyObject *value = PyObject_GetAttr(module, name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The same by the name's text. Names are interned once per text address (string literals keep theirs); a buffer reused for
// another name (a std::string's text) is checked against the cached name and interned anew.
inline py::object global(const char *name) {
  static auto *interned = new std::unordered_map<const char *, PyObject *>();
  PyObject *&key = (*interned)[name];
  if (key && std::strcmp(PyUnicode_AsUTF8(key), name) != 0) Py_CLEAR(key);
  if (!key) key = PyUnicode_InternFromString(name);
  if (!key) throw py::error_already_set();
  return global(py::handle(key));
}

namespace detail {

// A package's submodule `name` that is not imported yet is imported, as the statement does; a
// submodule that does not exist is no error here, but one blocked by None in sys.modules is (the
// statement's "import of ... halted").
inline void import_submodule(py::handle package, const std::string &full_name) {
  if (!py::hasattr(package, "__path__")) return;
  PyObject *submodule = PyImport_ImportModule(full_name.c_str());
  if (submodule) {
    Py_DECREF(submodule);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
  py::error_already_set missing;
  py::str wanted(full_name);
  py::object missing_name = py::getattr(missing.value(), "name", py::none());
  if (!(py::isinstance<py::str>(missing_name) && missing_name.equal(wanted))) throw missing;
  PyObject *listed = PyImport_GetModule(wanted.ptr());
  if (!listed && PyErr_Occurred()) throw py::error_already_set();
  bool blocked = listed == Py_None;
  Py_XDECREF(listed);
  if (blocked) throw missing;
}

// The ImportError of `from module import name`, worded and filled (name, path) as the interpreter does.
[[noreturn]] inline void cannot_import(py::handle module, const char *name) {
  py::object module_name = py::getattr(module, "__name__", py::str("<unknown module name>"));
  py::object path = py::getattr(module, "__file__", py::none());
  std::string text = "cannot import name " + py::repr(py::str(name)).cast<std::string>() + " from ";
  if (!py::isinstance<py::str>(path)) {
    text += py::repr(module_name).cast<std::string>() + " (unknown location)";
    path = py::object();
  } else {
    py::object spec = py::getattr(module, "__spec__", py::none());
    bool initializing = !spec.is_none() && kit::truth(py::getattr(spec, "_initializing", py::bool_(false)));
    if (initializing) text += "partially initialized module ";
    text += py::repr(module_name).cast<std::string>();
    if (initializing) text += " (most likely due to a circular import)";
  }
  // Kept as Python text: a file name may hold lone surrogates (undecodable bytes).
  py::object message = py::str(text);
  if (path) message = message + py::str(" (") + path + py::str(")");
  PyErr_SetImportError(message.ptr(), module_name.ptr(), path ? path.ptr() : nullptr);
  throw py::error_already_set();
}

}  // namespace detail

// `from module import name`: a submodule not imported yet is imported; a missing name fails with
// the ImportError of the statement.
inline py::object import_from(const char *module_name, const char *name) {
  py::object module = py::module_::import(module_name);
  py::str attribute(name);
  if (py::object value = optional_attr(module, attribute)) return value;
  std::string full_name = std::string(module_name) + "." + name;
  detail::import_submodule(module, full_name);
  if (py::object value = optional_attr(module, attribute)) return value;
  PyObject *submodule = PyImport_GetModule(py::str(full_name).ptr());
  if (submodule) return py::reinterpret_steal<py::object>(submodule);
  if (PyErr_Occurred()) throw py::error_already_set();
  detail::cannot_import(module, name);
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

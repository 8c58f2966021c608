// Shared pieces of the show-output front end: small object helpers, the services every parse
// class uses (engine lookups, device choice, output fetch) and the module's parts.
#pragma once

#include "kit/kit.hpp"

namespace rowforge {
namespace py = pybind11;

// A new reference from the C API, or the error it set.
inline py::object checked(PyObject *result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// str(obj)
inline py::str text(py::handle obj) { return py::reinterpret_steal<py::str>(checked(PyObject_Str(obj.ptr())).release()); }

inline py::object get(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline void set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// An operation or table of the engine, read through the module's `core` at each call so that a
// replaced engine (or a replaced operation of it) is the one used.
inline py::object engine(py::handle name) { return get(kit::global("core"), name); }

// Logs `text % argument` through the module's logger at warning level.
inline void warn(const char *text, py::handle argument) {
  kit::global("logger").attr("warning")(text, argument);
}

// The device a parse object reads: the given one (its OS from get_os_type), or, with output text
// alone, a placeholder `Device("device_name")` on the connection "any" with `device_os`. False
// when neither is given.
bool choose_device(py::handle self, py::handle device, py::handle conn_alias, py::handle output, py::handle device_os);

// raise type(format % (argument,))
[[noreturn]] void raise_formatted(py::handle type, const char *format, py::handle argument);

// Puts the output for the parse object's device into the engine's text table: the cached output,
// or, when `_refresh_cache` is true or nothing is cached for `name`, the output of its command now.
void fetch_output(py::handle self, py::handle name, py::handle table);

// Module parts, in the order the module defines them.
void define_services(py::module_ &m);
void define_check(py::module_ &m, py::object predicate);
void define_tabular(py::module_ &m, py::object base);
void define_device(py::module_ &m);

}  // namespace rowforge

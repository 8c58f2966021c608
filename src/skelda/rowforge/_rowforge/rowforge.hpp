// Shared pieces of the show-output front end: the services every parse class uses (engine lookups,
// device choice, output fetch) and the module's parts. Log records go through the module's
// `logger`, read at each use.
#pragma once

#include "kit/kit.hpp"

namespace rowforge {
namespace py = pybind11;

// An operation or table of the engine, read through the module's `core` at each call so that a
// replaced engine (or a replaced operation of it) is the one used.
inline py::object engine(py::handle name) { return kit::get_attr(kit::global("core"), name); }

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

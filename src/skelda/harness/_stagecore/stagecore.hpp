// Shared by the sources of skelda.harness._stagecore: collaborators read as module globals at call
// time, the logger, text formatting, and the routine families each source defines at import.
#pragma once

#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace stagecore {
namespace py = pybind11;

// A module global (an imported name, a constant or one of this module's routines), read when used
// so that a test or a user can replace it.
inline py::object g(const char *name) { return kit::global(name); }

inline void log_info(py::handle text) { g("log").attr("info")(text); }
inline void log_error(py::handle text) { g("log").attr("error")(text); }
inline void log_info(const char *text) { log_info(py::str(text)); }

// `template.format(**fields)` on Python text, so any text (lone surrogates included) goes through.
template <class... Fields>
py::str format(const char *templ, Fields &&...fields) {
  return py::str(templ).format(std::forward<Fields>(fields)...);
}

// `mapping.get(key, fallback)` through the object's own `get`, as the datafile readers do.
inline py::object get(py::handle mapping, const char *key, py::object fallback = py::none()) {
  return mapping.attr("get")(py::str(key), fallback);
}

// raise type(text), raise type(text) from cause
[[noreturn]] inline void raise_text(py::handle type, py::handle text) {
  kit::raise(type, py::make_tuple(py::reinterpret_borrow<py::object>(text)));
}
[[noreturn]] inline void raise_text_from(py::handle type, py::handle text, py::handle cause) {
  kit::raise_from(type, py::make_tuple(py::reinterpret_borrow<py::object>(text)), cause);
}

// A device type the device-wide routines leave out (traffic generators).
inline bool is_excluded_type(py::handle device) {
  return kit::contains(g("EXCLUDED_DEVICE_TYPES"), device.attr("type"));
}

// `fn(*args, **mapping)`: the mapping's entries become keyword arguments, refused as a call
// statement refuses them (not a mapping, keys that are not text).
py::object call_with_keywords(py::handle fn, py::tuple args, py::handle mapping, const char *what);

// `a, b, ... = value` for `count` names, with the interpreter's unpacking errors.
std::vector<py::object> unpack(py::handle value, size_t count);

// Routine families, made at import in the module's order of definition.
void define_connection(py::module_ &m);     // connect, disconnect
void define_configuration(py::module_ &m);  // _configure_find_protocol ... verify_configuration
void define_filetransfer(py::module_ &m);   // set_filetransfer_argument
void define_configuration_checks(py::module_ &m);  // check_config, check_post_config
void define_profile_section(py::module_ &m);       // class ProfileSystem
void define_snapshot_worker(py::module_ &m);       // asynchronous_configure_snapshot
void define_traffic(py::module_ &m);         // initialize_traffic
void define_traffic_legacy(py::module_ &m);  // initialize_traffic_tcl, stop_traffic_tcl
void define_traffic_profile(py::module_ &m); // profile_traffic, stop_traffic
void define_plugin_cleanup(py::module_ &m); // delete_plugin

}  // namespace stagecore

// Shared by the sources of skelda.harness._stagecore: the device types left out, calls with a `**`
// mapping (and its refusal), and the routine families each source defines at import.
//
// Every collaborator (an imported name, a constant, one of this module's routines, the logger `log`)
// is read with kit::global when it is used, so that a test or a user can replace it.
#pragma once

#include "kit/kit.hpp"

namespace stagecore {
namespace py = pybind11;

// A device type the device-wide routines leave out (traffic generators).
inline bool is_excluded_type(py::handle device) {
  return kit::contains(kit::global("EXCLUDED_DEVICE_TYPES"), device.attr("type"));
}

// What a call statement takes after `**`: a mapping with `keys`.
inline bool is_keywords_mapping(py::handle value) { return PyMapping_Check(value.ptr()) && py::hasattr(value, "keys"); }

// Refuses a `**` value that is no such mapping, with the call statement's TypeError naming `what`
// ("f()" for a call of f).
void require_keywords_mapping(py::handle value, const char *what);

// `fn(*args, **mapping)`: the mapping's entries become keyword arguments, refused as a call
// statement refuses them (not a mapping, keys that are not text).
py::object call_with_mapping(py::handle fn, py::tuple args, py::handle mapping, const char *what);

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

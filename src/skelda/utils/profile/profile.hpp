// Shared by the sources of skelda.utils.profile: the collaborators read as module globals at call
// time, text formatting and the routines each source defines for the module's start-up.
#pragma once

#include "kit/kit.hpp"

namespace profile {
namespace py = pybind11;

// A module global (an imported module or name, or one of this module's routines), read when used
// so that it can be replaced.
inline py::object g(const char *name) { return kit::global(name); }

inline void log_info(py::handle text) { g("log").attr("info")(text); }

// `template.format(**fields)` on Python text, so any text (lone surrogates included) goes through.
template <class... Fields>
py::str format(const char *templ, Fields &&...fields) {
  return py::str(templ).format(std::forward<Fields>(fields)...);
}

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `with open(path, mode) as stream: return body(stream)`.
template <class Body>
py::object with_open(py::handle path, const char *mode, Body &&body) {
  static auto *open = new py::object(builtin("open"));
  return kit::with((*open)(path, mode), std::forward<Body>(body));
}

// True for what the file system functions take as a path (text, bytes, os.PathLike): an integer
// would name an open file descriptor, never a datafile.
inline bool is_path(py::handle value) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return true;
  return py::hasattr(py::type::handle_of(value), "__fspath__");
}

inline bool is_regular_file(py::handle value) {
  return is_path(value) && kit::truth(g("os").attr("path").attr("isfile")(value));
}

// The profile datafile content: loaded from the default datafile when `pts_data` is false, from
// the file it names when it is the path of an existing file, else `pts_data` itself.
py::object settle_datafile(py::handle pts_data);

// The routines of each source, made at import in the module's order of definition.
void define_profile(py::module_ &m);
void define_datafile_and_worker(py::module_ &m);
void define_snapshot_files(py::module_ &m);
void define_summary(py::module_ &m);
void define_traffic_files(py::module_ &m);

}  // namespace profile

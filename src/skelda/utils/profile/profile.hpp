// Shared by the sources of skelda.utils.profile: the profile datafile, and the routines each source
// defines for the module's start-up.
#pragma once

#include "kit/kit.hpp"

namespace profile {
namespace py = pybind11;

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

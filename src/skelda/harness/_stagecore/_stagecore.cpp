// skelda.harness._stagecore: the routines a test job's common setup and common cleanup run.
//
// Python form of the module, in the order of definition:
//
//   import os, time, json, logging, pathlib, importlib; format_exc; ThreadPoolExecutor
//   pcall (from "trovan.async", else "trovan.async_")
//   banner, CommonSetup, CommonCleanup, Lookup, Siftr, FileUtils, zip_longest, sdk, Diff, Config,
//   Summary, Timeout, Profile, unpickle, summarize_comparison, pickle_traffic, unpickle_traffic,
//   unpickle_stream_data, connect_device, SkeldaTgnError, Dialog, Statement
//   log, EXCLUDED_DEVICE_TYPES, VALID_FILE_TRANSFER_PROTOCOL
//   connect(self, testbed, steps, parallel=True), disconnect(self, testbed, steps)     (connection.cpp)
//   _configure_find_protocol, _get_config_sequence, configure, pcall_configure          (configuration.cpp)
//   _configure_on_device(**kwargs), verify_configuration(device, args)                   (workers.cpp)
//   set_filetransfer_argument(self, testbed, address, protocol)                          (filetransfer.cpp)
//   check_config, check_post_config                                                      (snapshots.cpp)
//   initialize_traffic                                                                   (traffic.cpp)
//   initialize_traffic_tcl, stop_traffic_tcl                                             (traffic_legacy.cpp)
//   profile_traffic, stop_traffic                                                        (traffic_profile.cpp)
//   class ProfileSystem: ProfileSystem(self, feature, container, testscript, testbed, steps)  (profile_section.cpp)
//   asynchronous_configure_snapshot(device, configs, section=None)                       (snapshots.cpp)
//   delete_plugin(self, testbed, testscript, steps)                                      (plugin.cpp)
//
// Every collaborator is a module global read when a routine runs, so it can be replaced.
#include <string>

#include "skelda/framework.hpp"
#include "stagecore.hpp"

namespace py = pybind11;

namespace {

void bind_standard_library(py::module_ &m) {
  for (const char *name : {"os", "time", "json", "logging", "pathlib"}) m.attr(name) = py::module_::import(name);
  m.attr("format_exc") = kit::import_from("traceback", "format_exc");
  m.attr("ThreadPoolExecutor") = kit::import_from("concurrent.futures", "ThreadPoolExecutor");
  m.attr("importlib") = py::module_::import("importlib");
}

// The names the routines use from the framework, the connection library, the package and its
// content library, in the order they are imported.
void bind_outside_names(py::module_ &m) {
  m.attr("banner") = kit::import_from("trovan.log.utils", "banner");
  m.attr("CommonSetup") = kit::import_from("trovan.trialkit", "CommonSetup");
  m.attr("CommonCleanup") = kit::import_from("trovan.trialkit", "CommonCleanup");
  m.attr("Lookup") = kit::import_from("skelda.abstract", "Lookup");
  m.attr("Siftr") = kit::import_from("skelda.utils", "Siftr");
  m.attr("FileUtils") = kit::import_from("trovan.utils.fileutils", "FileUtils");
  m.attr("zip_longest") = kit::import_from("itertools", "zip_longest");
  m.attr("sdk") = kit::import_from("skelda.libs", "sdk");
  m.attr("Diff") = kit::import_from("skelda.utils.diff", "Diff");
  m.attr("Config") = kit::import_from("skelda.utils.config", "Config");
  m.attr("Summary") = kit::import_from("skelda.utils.summary", "Summary");
  m.attr("Timeout") = kit::import_from("skelda.utils.timeout", "Timeout");
  for (const char *name : {"Profile", "unpickle", "summarize_comparison", "pickle_traffic", "unpickle_traffic",
                           "unpickle_stream_data"})
    m.attr(name) = kit::import_from("skelda.utils.profile", name);
  m.attr("connect_device") = kit::import_from("skelda.harness.utils", "connect_device");
  m.attr("SkeldaTgnError") = kit::import_from("skelda.harness.exceptions", "SkeldaTgnError");
  m.attr("Dialog") = kit::import_from("corvex.eal.dialogs", "Dialog");
  m.attr("Statement") = kit::import_from("corvex.eal.dialogs", "Statement");
}

}  // namespace

namespace stagecore {

void require_keywords_mapping(py::handle value, const char *what) {
  if (!is_keywords_mapping(value))
    kit::raise(PyExc_TypeError,
               std::string(what) + " argument after ** must be a mapping, not " + Py_TYPE(value.ptr())->tp_name);
}

py::object call_with_mapping(py::handle fn, py::tuple args, py::handle mapping, const char *what) {
  require_keywords_mapping(mapping, what);
  py::dict keywords;
  kit::check(PyDict_Merge(keywords.ptr(), mapping.ptr(), 1));
  return kit::checked(PyObject_Call(fn.ptr(), args.ptr(), keywords.ptr()));
}

}  // namespace stagecore

KIT_MODULE(_stagecore, m) {
  bind_standard_library(m);
  m.attr("pcall") = skelda::framework::parallel_call();
  bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  py::list excluded;
  excluded.append("tgn");
  excluded.append("flowgen");
  m.attr("EXCLUDED_DEVICE_TYPES") = excluded;
  py::list protocols;
  protocols.append("tftp");
  m.attr("VALID_FILE_TRANSFER_PROTOCOL") = protocols;

  stagecore::define_connection(m);
  stagecore::define_configuration(m);
  stagecore::define_filetransfer(m);
  stagecore::define_configuration_checks(m);
  stagecore::define_traffic(m);
  stagecore::define_traffic_legacy(m);
  stagecore::define_traffic_profile(m);
  stagecore::define_profile_section(m);
  stagecore::define_snapshot_worker(m);
  stagecore::define_plugin_cleanup(m);
}

// Configuration snapshots: check_config takes one of every chosen device at common setup,
// check_post_config takes them again at common cleanup and compares, and
// asynchronous_configure_snapshot is the parallel worker both hand to pcall.
#include "stagecore.hpp"

namespace py = pybind11;

namespace {

constexpr const char *SNAPSHOT_SAVED = "Successfully saved configuration snapshot";
constexpr const char *SNAPSHOT_FAILED = "Failed to save configuration snapshot {}";

// Left out of every cleanup comparison: four key names, then four patterns of lines that change
// on their own (banners, load and clock lines).
constexpr const char *FIXED_EXCLUSIONS[] = {
    "device",
    "maker",
    "diff_ignore",
    "callables",
    "(Current configuration.*)",
    "(.*Load for.*)",
    "(.*[t|T]ime source.*)",
    // one pattern over two lines: the parentheses tell the reader (and clang) no comma is missing
    ("(^[Wed|Thu|Fri|Sat|Sun|Mon|Tue]+ +[Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec]+ +\\d{1,2} "
     "+\\d{1,2}:\\d{1,2}:\\d{1,2}[\\.]\\d{1,3} +[A-Z]{3})"),
};

// ----- asynchronous_configure_snapshot ----------------------------------------------------------

py::object abstracted_libs(py::handle abstract) {
  return abstract.attr("sdk").attr("libs").attr("abstracted_libs");
}

// A text `file_location` overrides the content library's default directory; a directory always
// ends with "/" so the file name can follow it.
py::object save_directory(py::handle libs, py::handle device) {
  py::object location = kit::optional_attr(device, KIT_NAME("file_location"));
  py::object directory;
  if (location && PyUnicode_Check(location.ptr())) {
    directory = location;
    kit::global("log").attr("warning")(kit::format("Overriding the default directory with {}", directory));
  } else {
    directory = libs.attr("subsection").attr("get_default_dir")(device);
  }
  // 'flash:/snap' becomes 'flash:/snap/', while 'flash:/snap/' stays as it is. An empty text is
  // left empty, since adding a slash would turn it into the root directory.
  if (PyUnicode_Check(directory.ptr()) && kit::truth(directory) &&
      !kit::truth(directory.attr("endswith")(py::str("/"))))
    directory = directory + py::str("/");
  return directory;
}

void save_to_file(py::handle libs, py::handle device, py::handle file_name) {
  py::object directory = save_directory(libs, device);
  py::object restore = libs.attr("restore").attr("Restore")();
  restore.attr("save_configuration_to_file")(py::arg("device") = device, py::arg("file_name") = file_name,
                                             py::arg("default_dir") = directory);
}

// Runs the command, keeps the parsed configuration and, when asked, saves it to a file; a failure
// on the way is recorded in the entry, keeping what was already stored.
void take_snapshot(py::handle entry, py::handle libs, py::handle device, py::handle command, py::handle section) {
  try {
    // The order matters: the configuration and its message are stored before the file is written,
    // so a failed save leaves the parsed configuration in the entry next to the failure mark.
    // Callers test for the mark first and do not use that configuration.
    py::object output = device.attr("execute")(command);
    py::object config = kit::global("Config")(output);
    // tree() must run before the Config is stored: it parses the output into the structure that is
    // compared later.
    config.attr("tree")();
    kit::set_item(entry, py::str("config"), config);
    kit::set_item(entry, py::str("summary_msg"), py::str(SNAPSHOT_SAVED));
    // check_config passes the section's parent here and so gets files; check_post_config passes
    // nothing, the default None applies, and the cleanup snapshot is not written to a file.
    if (!kit::truth(section)) return;
    py::object file_name = kit::optional_attr(device, KIT_NAME("file_name"));
    if (file_name) save_to_file(libs, device, file_name);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    // The presence of this key, not its value, marks the failure for both callers; the message
    // below replaces any success message written above.
    kit::set_item(entry, py::str("config_snapshot_failed"), py::bool_(true));
    kit::set_item(entry, py::str("summary_msg"), kit::format(SNAPSHOT_FAILED, e.value()));
  }
}

py::object asynchronous_configure_snapshot(kit::Args &a) {
  py::handle device = a[0], configs = a[1], section = a[2];
  py::dict entry;
  // The entry is registered under the device name before it is filled, and the later steps write
  // into this same dict. The result has the shape {'R1': {'config': ..., 'summary_msg': ...}},
  // with config_snapshot_failed added on failure.
  kit::set_item(configs, device.attr("name"), entry);
  py::dict packages;
  packages["sdk"] = kit::global("sdk");
  py::object abstract = kit::global("Lookup").attr("from_device")(device, py::arg("packages") = packages);
  py::object libs = abstracted_libs(abstract);
  py::object conf_command = libs.attr("configure_snapshot_command").attr("ConfigureSnapshotCommand")();
  py::object command = conf_command.attr("command");
  // With no command for this device nothing is run. The text stored in place of a Config object is
  // what compare_device recognises to leave the device out of the diff.
  if (!kit::truth(command)) {
    entry["config"] = py::str("N/A");
    entry["summary_msg"] = py::str(SNAPSHOT_SAVED);
  } else {
    take_snapshot(entry, libs, device, command, section);
  }
  return kit::borrow(configs);
}

// Runs the worker once per device through the framework's parallel call.
py::object snapshot_in_parallel(py::list device_list, py::dict ckwargs) {
  return kit::global("pcall")(kit::global("asynchronous_configure_snapshot"),
                              py::arg("device") = py::tuple(device_list), py::arg("ckwargs") = ckwargs);
}

// ----- check_config -----------------------------------------------------------------------------

struct Selection {
  // Examples for devices: {'R1': {...}} makes named() true, {'all': {...}} makes all() true, and
  // None or an empty value makes neither true, which leaves the choice to the filters. A mapping
  // with both 'all' and 'R1' counts as all, so the two are never true together.
  py::object devices, include_os, exclude_os, include_devices, exclude_devices;
  bool named() const { return kit::truth(devices) && !kit::contains(devices, py::str("all")); }
  bool all() const { return kit::truth(devices) && kit::contains(devices, py::str("all")); }
};

void log_filters(const Selection &s) {
  if (kit::truth(s.exclude_devices))
    kit::global("log").attr("info")(kit::format("Excluded devices by exclude_devices: {}", s.exclude_devices));
  if (kit::truth(s.include_devices))
    kit::global("log").attr("info")(kit::format("Included devices by include_devices: {}", s.include_devices));
  if (kit::truth(s.include_os))
    kit::global("log").attr("info")(kit::format("Included OS by include_os: {}", s.include_os));
  if (kit::truth(s.exclude_os))
    kit::global("log").attr("info")(kit::format("Excluded OS by exclude_os: {}", s.exclude_os));
}

void refuse_overlap(py::handle exclude, py::handle include, const char *refusal) {
  // A filter left at None cannot clash. Otherwise one shared name is enough: exclude ['R1', 'R2']
  // with include ['R2'] intersects in {'R2'} and raises ValueError.
  if (exclude.is_none() || include.is_none()) return;
  if (kit::truth(kit::builtin("set")(exclude).attr("intersection")(include))) kit::raise(PyExc_ValueError, refusal);
}

// The named form: every name must be a testbed device with a non-empty entry, whose file
// attributes go onto the device. False when the section has been ended.
bool accept_named(py::handle self, py::handle testbed, py::handle devices, py::list accepted, py::list names) {
  // An unknown name raises ValueError out of check_config, while a known device with an empty
  // entry ends the section through errored() and a false return. accepted collects the device
  // objects that select_devices tests against, and names collects their names for its skip
  // message.
  py::object testbed_devices = testbed.attr("devices");
  for (py::handle dev : devices) {
    if (!kit::contains(testbed_devices, dev))
      kit::raise_message(PyExc_ValueError, kit::format("'{}' is not a valid device", dev));
    py::object device = testbed_devices[dev];
    accepted.append(device);
    py::object entry = devices[dev];
    if (!kit::truth(entry)) {
      self.attr("errored")(
          kit::format("Issue while taking configuration, file name is missing for the device {}", dev));
      return false;
    }
    // The attributes are how the names reach the worker: take_snapshot reads file_name and
    // save_directory reads file_location from the device. A key missing from the entry leaves the
    // device's attribute untouched.
    for (const char *key : {"file_name", "file_location"})
      if (kit::contains(entry, py::str(key))) device.attr(key) = entry[py::str(key)];
    names.append(device.attr("name"));
  }
  return true;
}

bool passes_filters(const Selection &s, py::handle dev, py::handle testbed_devices) {
  // The filters combine, and the first one that objects decides: a device listed in
  // include_devices is still dropped when its os is not in a given include_os. An empty or None
  // filter objects to nothing.
  if (kit::truth(s.exclude_devices) && kit::contains(s.exclude_devices, dev)) return false;
  if (kit::truth(s.include_devices) && !kit::contains(s.include_devices, dev)) return false;
  py::object device = testbed_devices[dev];
  py::object os_name = device.attr("os");
  if (kit::truth(s.include_os) && !kit::contains(s.include_os, os_name)) return false;
  if (kit::truth(s.exclude_os) && kit::contains(s.exclude_os, os_name)) return false;
  return true;
}

// Covers the whole testbed, not just the mapped devices, and gives them all the same file_name and
// file_location.
void give_all_file_attributes(py::handle testbed, py::handle entry) {
  py::object testbed_devices = testbed.attr("devices");
  for (py::handle item : testbed_devices.attr("items")()) {
    py::object device = testbed_devices[py::tuple(kit::borrow(item))[0]];
    for (const char *key : {"file_name", "file_location"})
      if (kit::contains(entry, py::str(key))) device.attr(key) = entry[py::str(key)];
  }
}

// Chooses the devices of the mapping datafile, in name order, writing a summary line for each one
// left out on purpose. False when the section has been ended.
bool select_devices(py::handle self, py::handle testbed, const Selection &s, py::list accepted, py::list names,
                    py::list device_list, py::dict summary) {
  py::object testbed_devices = testbed.attr("devices");
  py::object mapped = self.attr("parent").attr("mapping_data")[py::str("devices")];
  for (py::handle dev : kit::builtin("sorted")(mapped)) {
    if (!passes_filters(s, dev, testbed_devices)) continue;
    py::object device = testbed_devices[dev];
    if (kit::contains(testbed_devices, dev)) device_list.append(testbed_devices[dev]);
    // The device was appended just above, so remove() finds it. Membership is tested with device
    // objects, not names, as accepted holds objects.
    if (s.named() && !kit::contains(accepted, device)) {
      device_list.attr("remove")(device);
      summary[dev] = kit::format("Skipped configuration check, device is not in the provided devices list: '{}'",
                                 kit::join(py::str(", "), names));
    }
    if (s.all()) {
      py::object entry = s.devices[py::str("all")];
      if (!kit::truth(entry)) {
        self.attr("errored")("Issue while taking configuration file name is missing for all the devices");
        return false;
      }
      give_all_file_attributes(testbed, entry);
    }
    // The membership test prevents a second remove() for a device already taken out by the named
    // form, which would raise ValueError; that device also keeps its first skip message.
    if (kit::contains(device_list, device) && stagecore::is_excluded_type(device)) {
      device_list.attr("remove")(device);
      summary[dev] = py::str("Skipped configuration check, subsection is not supported for TGN devices");
    }
  }
  return true;
}

void print_check_config_summary(py::dict lines) {
  py::object summary = kit::global("Summary")(py::arg("title") = "Check config Summary", py::arg("width") = 150);
  // A copy of the pairs: the table's methods may run any code, the section's attribute included.
  for (auto &[name, value] : kit::items_of(lines)) {
    // The type of the value carries the severity: check_config wraps a failure message in a
    // one-item list, which gives an error line, and stores other messages as plain text.
    if (PyList_Check(value.ptr()))
      summary.attr("summarize_section")(py::arg("message") = value[py::int_(0)], py::arg("device") = name,
                                        py::arg("level") = "error");
    else
      summary.attr("summarize_section")(py::arg("message") = value, py::arg("device") = name);
  }
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
}

// The arguments of check_config, in the order of its signature.
struct CheckConfigArg {
  // These values index kit::Args and must follow the name list in define_configuration_checks;
  // kCount comes out as 9, the length of that list.
  enum { kSelf, kTestbed, kTestscript, kSteps, kDevices, kIncludeOs, kExcludeOs, kIncludeDevices, kExcludeDevices,
         kCount };
};

py::object check_config(kit::Args &a) {
  py::handle self = a[CheckConfigArg::kSelf], testbed = a[CheckConfigArg::kTestbed],
             testscript = a[CheckConfigArg::kTestscript];
  // The brace order follows the member order of Selection, which is devices, include_os,
  // exclude_os, include_devices, exclude_devices; the fields share one type, so a swap would
  // compile unnoticed.
  Selection s{kit::borrow(a[CheckConfigArg::kDevices]), kit::borrow(a[CheckConfigArg::kIncludeOs]),
              kit::borrow(a[CheckConfigArg::kExcludeOs]), kit::borrow(a[CheckConfigArg::kIncludeDevices]),
              kit::borrow(a[CheckConfigArg::kExcludeDevices])};
  kit::global("log").attr("info")(
      "Take a snapshot of the configuration of each device. In the Common Cleanup, the same process will be done to "
      "make sure no extra configuration remains on the devices");
  kit::global("log").attr("info")(kit::format(
      "For more information visit Skelda check_config section {url}/harness/user/gettingstarted.html#check-config",
      py::arg("url") = self.attr("parent").attr("url")));
  log_filters(s);
  // Checked before any device is touched, so a contradictory filter raises with no attribute
  // changed and no command sent.
  refuse_overlap(s.exclude_devices, s.include_devices,
                 "Same device is specified in both include and exclude devices filter. Use only one filter. Both are "
                 "not allowed");
  refuse_overlap(s.exclude_os, s.include_os,
                 "Same os is specified in both include and exclude os filter. Use only one filter. Both are not "
                 "allowed");

  py::list accepted, names, device_list;
  py::dict summary;
  // The section attribute refers to the same dict that is filled below, so lines added later show
  // up in it too.
  self.attr("check_config_summary") = summary;
  // accept_named has to run first, as select_devices skips devices that are not in accepted. A
  // false return means errored() was called, and the method ends without a table or stored
  // configurations.
  if (s.named() && !accept_named(self, testbed, s.devices, accepted, names)) return py::none();
  if (!select_devices(self, testbed, s, accepted, names, device_list, summary)) return py::none();

  py::dict configs;
  py::dict ckwargs;
  ckwargs["configs"] = configs;
  ckwargs["section"] = self.attr("parent");
  py::object results = snapshot_in_parallel(device_list, ckwargs);
  bool snapshot_failed = false;
  for (py::handle item : results) {
    for (py::handle name : item) {
      py::object entry = item[name];
      if (kit::contains(entry, py::str("config_snapshot_failed"))) {
        py::list line;
        line.append(entry[py::str("summary_msg")]);
        summary[name] = line;
        snapshot_failed = true;
      } else {
        summary[name] = entry[py::str("summary_msg")];
        // Replaces the worker's entry by the bare configuration, the form in which
        // check_post_config expects its configs argument: {'R1': config}.
        configs[name] = entry[py::str("config")];
      }
    }
  }
  // Stored before the verdict and even after a failure, so cleanup can still compare the devices
  // whose snapshot succeeded.
  kit::set_item(testscript.attr("parameters"), py::str("configs"), configs);
  print_check_config_summary(summary);
  if (snapshot_failed)
    self.attr("errored")(
        "Issue while taking configuration snapshot on one of the devices, check summary table for details");
  return py::none();
}

// ----- check_post_config ------------------------------------------------------------------------

// The fixed exclusions, then the config datafile's own; a job without a config datafile adds none.
py::list config_exclusions(py::handle self) {
  // A new list per call, so extending it with the datafile's entries does not pile up from device
  // to device.
  py::list exclude;
  for (const char *entry : FIXED_EXCLUSIONS) exclude.append(py::str(entry));
  py::object config_data = self.attr("parent").attr("config_data");
  if (kit::truth(config_data) && kit::contains(config_data, py::str("exclude_config_check")))
    exclude.attr("extend")(config_data[py::str("exclude_config_check")]);
  return exclude;
}

// failed and passed cover devices whose diff was completed. passx is set by a cleanup snapshot
// that failed or a diff that raised; check_post_config looks at it after failed, so a real
// difference outranks it.
struct Comparison {
  py::dict failed;  // device name -> difference object
  py::list passed;  // device names
  bool passx = false;
};

// Compares one device's setup and cleanup snapshots. A comparison that raises is reported on the
// device's own line and counts as a missing cleanup snapshot, so it can never pass silently.
void compare_device(py::handle self, py::handle device, py::handle before, py::handle after, py::handle summary,
                    Comparison &result) {
  py::list exclude = config_exclusions(self);
  // A text in place of a Config is the worker's N/A for a device without a snapshot command. Such
  // a device lands in neither failed nor passed, and passx stays as it is.
  if (PyUnicode_Check(before.ptr()) || PyUnicode_Check(after.ptr())) {
    kit::global("log").attr("warning")(
        kit::format("Could not diff configuration for device '{d}'", py::arg("d") = device));
    return;
  }
  py::object diff = kit::global("Diff")(before, after, py::arg("exclude") = exclude);
  try {
    diff.attr("findDiff")();
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::global("log").attr("exception")(
        kit::format("Could not diff configuration for device '{d}'", py::arg("d") = device));
    summary.attr("summarize_section")(
        py::arg("message") = kit::format("Could not compare the configuration snapshots: {}", e.value()),
        py::arg("device") = device, py::arg("level") = "error");
    result.passx = true;
    return;
  }
  // findDiff() fills diffs, so the length means something only after it has run: zero entries is a
  // pass, one or more a failure.
  if (py::len(diff.attr("diffs")) != 0)
    result.failed[device] = diff;
  else
    result.passed.append(device);
}

// The arguments of check_post_config, in the order of its signature.
struct CheckPostConfigArg {
  enum { kSelf, kTestbed, kTestscript, kSteps, kConfigs, kCount };
};

py::object check_post_config(kit::Args &a) {
  py::handle self = a[CheckPostConfigArg::kSelf], testbed = a[CheckPostConfigArg::kTestbed],
             testscript = a[CheckPostConfigArg::kTestscript], configs = a[CheckPostConfigArg::kConfigs];
  kit::global("log").attr("info")(
      "Verify if the devices' configuration has been modified within the run. A new snapshot is taken and is "
      "compared with the one taken in Common Setup");
  kit::global("log").attr("info")(kit::format(
      "For more information visit Skelda check_config section {url}/harness/user/gettingstarted.html#check-config",
      py::arg("url") = self.attr("parent").attr("url")));
  // Covers both None and an empty dict, for instance when check_config selected no device.
  if (!kit::truth(configs)) {
    self.attr("skipped")("No initial configuration was taken in Common Setup");
    return py::none();
  }
  py::list device_list;
  py::object summary =
      kit::global("Summary")(py::arg("title") = "Check Post configuration Summary", py::arg("width") = 150);
  py::object testbed_devices = testbed.attr("devices");
  // The devices come from the setup snapshots, not from the mapping datafile, so a device that had
  // no snapshot at setup is not taken here.
  for (py::handle dev : kit::builtin("sorted")(configs)) {
    py::object device = testbed_devices[dev];
    if (stagecore::is_excluded_type(device))
      summary.attr("summarize_section")(py::arg("message") = "Verify configuration snapshot is not supported for TGN device",
                                        py::arg("device") = dev);
    else
      device_list.append(device);
  }

  py::dict post_configs;
  py::dict ckwargs;
  ckwargs["configs"] = post_configs;
  py::object results = snapshot_in_parallel(device_list, ckwargs);
  Comparison result;
  for (py::handle item : results) {
    for (py::handle dev : item) {
      py::object entry = item[dev];
      if (kit::contains(entry, py::str("config_snapshot_failed"))) {
        result.passx = true;
        summary.attr("summarize_section")(py::arg("message") = entry[py::str("summary_msg")], py::arg("device") = dev,
                                          py::arg("level") = "error");
      } else {
        post_configs[dev] = entry[py::str("config")];
      }
    }
  }
  kit::set_item(testscript.attr("parameters"), py::str("post_configs"), post_configs);

  // Walks the setup side, so a device with a setup snapshot and no cleanup snapshot gets an error
  // line instead of being passed over.
  for (py::handle item : configs.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object device = pair[0], before = pair[1];
    if (!kit::contains(post_configs, device)) {
      const char *msg = result.passx
                            ? "Configuration snapshot was taken in Common Setup but failed while taking in the Common Cleanup"
                            : "Configuration snapshot was taken in Common Setup but no snapshot was taken in the Common Cleanup";
      summary.attr("summarize_section")(py::arg("message") = msg, py::arg("device") = device, py::arg("level") = "error");
      continue;
    }
    compare_device(self, device, before, post_configs[device], summary, result);
  }

  for (py::handle device : kit::builtin("sorted")(result.failed))
    summary.attr("summarize_profile")(py::arg("device") = device, py::arg("diff") = result.failed[device],
                                      py::arg("PTS") = false);
  for (py::handle device : kit::builtin("sorted")(result.passed))
    summary.attr("summarize_profile")(py::arg("device") = device, py::arg("PTS") = false);

  summary.attr("print")();
  kit::global("log").attr("info")("\n");
  // The table is printed before the verdict. One differing device is enough for failed; passx
  // applies when no difference was found but a snapshot or a diff failed; with neither, the method
  // returns without setting a result.
  if (py::len(result.failed) != 0) {
    self.attr("failed")(
        "Comparison of Configuration in Common Setup and Common Cleanup has been modified.  Check the summary table "
        "for more details");
  } else if (result.passx) {
    self.attr("passx")(
        "Post configuration snapshot is missing for one of the devices but a snapshot was taken in the Common Setup, "
        "Check summary table for details");
  }
  return py::none();
}

}  // namespace

namespace stagecore {

void define_configuration_checks(py::module_ &m) {
  // devices and the four filters default to None, which log_filters, refuse_overlap and Selection
  // treat as not given.
  kit::def(
      m, "check_config",
      kit::slots<CheckConfigArg>({"self", "testbed", "testscript", "steps", kit::arg("devices", py::none()),
                                  kit::arg("include_os", py::none()), kit::arg("exclude_os", py::none()),
                                  kit::arg("include_devices", py::none()), kit::arg("exclude_devices", py::none())}),
      check_config, "Take snapshot of configuration for each devices");
  kit::def(m, "check_post_config",
           kit::slots<CheckPostConfigArg>({"self", "testbed", "testscript", "steps", "configs"}), check_post_config,
           "Verify the configuration for the devices has not changed");
}

// snapshot_in_parallel finds the worker by this registered name. The order of the names matches
// a[0], a[1] and a[2] in the worker, and section defaults to None for callers that want no file.
void define_snapshot_worker(py::module_ &m) {
  kit::def(m, "asynchronous_configure_snapshot", {"device", "configs", kit::arg("section", py::none())},
           asynchronous_configure_snapshot, "Use asynchronous execution when taking configuration snapshots");
}

}  // namespace stagecore

// The configuration road: the file-transfer server lookup, the sequence of the config datafile,
// `configure` (which builds every device's items and reports) and `pcall_configure` (which applies
// them group by group in parallel, verifies and checks the devices still answer).
#include <vector>

#include "stagecore.hpp"

namespace py = pybind11;

namespace {

// Builds the `goto` argument passed to `failed` when a template cannot be rendered or applying the
// configuration raises. Each call returns a new list.
py::list common_cleanup() {
  py::list sections;
  sections.append("common_cleanup");
  return sections;
}

// ---------------------------------------------------------------------------------------------
// _configure_find_protocol

void report_missing_server(py::handle self, py::handle summary, py::str line, py::str reason) {
  // The summary is printed before `errored` is called, because `errored` ends the section and
  // nothing after it can be counted on to run.
  summary.attr("summarize_section")(py::arg("message") = line, py::arg("level") = "error");
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
  self.attr("errored")(reason);
}

// Returns a null object, not None, when reading `address` raises an ordinary exception. Callers
// test for null, so an address that is None or an empty string still counts as present. The
// caller's subscript runs before this try block, so a failing lookup of the entry itself is not
// absorbed.
py::object address_or_empty(py::handle entry) {
  try {
    return entry.attr("address");
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return py::object();
  }
}

// The server of the protocol the job names, whatever its name; a missing one ends the section.
py::object named_server(py::handle self, py::handle protocol, py::handle testbed, py::handle summary) {
  py::object servers = testbed.attr("servers");
  // Membership is tested on the testbed's servers and not on VALID_FILE_TRANSFER_PROTOCOL, so a
  // job may name a protocol that the automatic search would pass over.
  if (!kit::contains(servers, protocol)) {
    report_missing_server(
        self, summary, kit::format("'{p}' protocol server is missing from the testbed file", py::arg("p") = protocol),
        kit::format("\n'{p}' protocol server must be provided in the testbed file", py::arg("p") = protocol));
    return py::none();
  }
  py::object address = address_or_empty(servers[protocol]);
  if (!address) {
    report_missing_server(
        self, summary,
        kit::format("'{p}' protocol server is missing the address in the testbed yaml file", py::arg("p") = protocol),
        kit::format("A file transfer protocol '{p}' has been provided, but no server info found in the testbed yaml "
                    "datafile.Example;\nservers:\n    {p}:\n        server: 'server_name'\n        address: 'server "
                    "address'\n        username: 'username accessing the server'\n        password: 'password when "
                    "accessinhg the server'\n        path: 'default path on the server'",
                    py::arg("p") = protocol));
    return py::none();
  }
  return py::make_tuple(address, protocol);
}

// The first server, in name order, of an accepted protocol that has an address.
py::object first_accepted_server(py::handle protocol, py::handle testbed) {
  py::object servers;
  // Unlike in named_server, a testbed whose `servers` cannot be read is treated like one with no
  // servers: `servers` stays null and the next test returns the "no server" pair.
  try {
    servers = testbed.attr("servers");
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
  if (!servers || !kit::truth(servers)) return py::make_tuple(py::none(), protocol);
  for (py::handle name : py::list(kit::builtin("sorted")(servers))) {
    // The accepted list is read at each step. With ["tftp"] and servers named "ftp" and "tftp",
    // "ftp" is skipped even if it has an address, and "tftp" is returned if it has one.
    if (!kit::contains(kit::global("VALID_FILE_TRANSFER_PROTOCOL"), name)) continue;
    py::object address = address_or_empty(servers[name]);
    if (address) return py::make_tuple(address, name);
  }
  // The protocol handed back is the falsy one received, since a truthy one goes to named_server.
  // configure recognises "no server found" by that falsy second value, not by the None address.
  return py::make_tuple(py::none(), protocol);
}

// The arguments of _configure_find_protocol, in the order of its signature.
struct FindProtocolArg {
  // The order must match the parameter names given to kit::slots in define_configuration, because
  // the values index the argument slots.
  enum { kSelf, kProtocol, kTestbed, kSummary, kCount };
};

// A protocol named by the job is looked up strictly, and its absence is an error. Without one, the
// search is lenient and reports nothing, leaving configure to decide whether a server is needed at
// all.
py::object configure_find_protocol(kit::Args &a) {
  py::handle self = a[FindProtocolArg::kSelf], protocol = a[FindProtocolArg::kProtocol],
             testbed = a[FindProtocolArg::kTestbed], summary = a[FindProtocolArg::kSummary];
  if (kit::truth(protocol)) return named_server(self, protocol, testbed, summary);
  return first_accepted_server(protocol, testbed);
}

// ---------------------------------------------------------------------------------------------
// _get_config_sequence

py::object get_config_sequence(kit::Args &a) {
  // Collects the union of the keys of all entries, so a key used by several devices appears once.
  // The keys keep their own form and only the comparison uses int: "1", "10", "2" come out as "1",
  // "2", "10", where text order would put "10" before "2". A key that int() refuses raises.
  py::set keys;
  for (py::handle entry : a[0])
    for (py::handle key : entry.attr("keys")()) kit::add(keys, key);
  return kit::builtin("sorted")(keys, py::arg("key") = kit::builtin("int"));
}

// ---------------------------------------------------------------------------------------------
// configure

struct Road {
  // `address` and `protocol` hold empty placeholders until configure has run the server lookup.
  // copy_item reads both when it builds a source, so items must not be built before then.
  py::object self, testbed, configs, address, protocol;
};

// A server is needed only when some item copies a file from it: it names `config` and no template.
bool needs_server(py::handle devices) {
  // PyMapping_Check also accepts strings and lists, hence the additional attribute tests here and
  // below. Data of another shape is passed over instead of raising, and so does not ask for a
  // server.
  if (!PyMapping_Check(devices.ptr()) || !py::hasattr(devices, "values")) return false;
  for (py::handle entry : devices.attr("values")()) {
    if (!PyMapping_Check(entry.ptr()) || !py::hasattr(entry, "values")) continue;
    for (py::handle item : entry.attr("values")()) {
      if (!PyMapping_Check(item.ptr()) || !py::hasattr(item, "get")) continue;
      // {"config": "r1.cfg"} needs a server and {"jinja2_config": "r1.j2"} does not. An item with
      // both does not either, in step with build_item, which prefers the template.
      if (kit::contains(item, py::str("config")) && !kit::truth(kit::get_or(item, "jinja2_config"))) return true;
    }
  }
  return false;
}

// The truth test comes first so that None or an empty configuration is never searched. Only the
// presence of `devices` is checked: an empty `devices` mapping still passes.
bool has_devices(py::handle configs) { return kit::truth(configs) && kit::contains(configs, py::str("devices")); }

void skip_nothing_to_apply(const Road &road, py::handle summary) {
  summary.attr("summarize_section")(py::arg("message") = "No configuration to apply on any device",
                                    py::arg("level") = "warning");
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
  road.self.attr("skipped")("No configuration to be applied on any device");
}

// Holds the place of a sequence key for which the device has nothing to do, so that its list stays
// aligned with those of the other devices. The empty `rendered` and `config_file` make
// pcall_configure leave it out of the parallel call, while its sleep of 0 still enters the group's
// maximum harmlessly.
py::dict placeholder_item(py::handle device, py::handle key) {
  py::dict item;
  item["device"] = device;
  item["source"] = "";
  item["destination"] = "";
  item["invalid"] = py::list();
  item["type"] = py::none();
  item["rendered"] = "";
  item["sleep"] = 0;
  item["config_file"] = "";
  item["verify"] = "";
  item["sequence"] = key;
  return item;
}

// Template arguments are shown by name only: their values may hold secrets.
py::object argument_names(py::handle arguments) {
  // The handle is null when rendering failed before the arguments were read. None then becomes
  // null in the JSON text of the log message.
  if (!arguments || !stagecore::is_keywords_mapping(arguments)) return py::none();
  py::list names;
  for (py::handle name : arguments.attr("keys")()) names.append(py::str(name));
  return names;
}

// `path=directory, file=file, **arguments`, refused as the call statement refuses it.
py::dict template_keywords(py::handle directory, py::handle file, py::handle arguments) {
  stagecore::require_keywords_mapping(arguments, "load_jinja_template()");
  py::dict keywords;
  keywords["path"] = directory;
  keywords["file"] = file;
  // The clash must be detected before the merge, which overrides existing keys: arguments such as
  // {"file": "x"} would otherwise silently replace the template's own name. The TypeError is
  // raised inside render_template's try block and so ends up as a logged rendering failure.
  for (py::handle given : arguments.attr("keys")())
    if (kit::contains(keywords, given))
      kit::raise_message(PyExc_TypeError,
                         kit::format("load_jinja_template() got multiple values for keyword argument '{}'", given));
  kit::check(PyDict_Merge(keywords.ptr(), arguments.ptr(), 1));
  return keywords;
}

// The rendered text of a template item, or an empty object when rendering failed (logged).
py::object render_template(py::handle device, py::handle name, py::handle key, py::handle item) {
  // Starts as the raw value and is replaced by the Path once that is built, so the failure message
  // can name the template even if building the Path raised.
  py::object template_path = kit::get_or(item, "jinja2_config");
  py::object arguments;
  try {
    py::object path = kit::global("pathlib").attr("Path")(template_path);
    template_path = path;
    kit::global("log").attr("debug")(py::str("fullpath: ").attr("__add__")(py::str(path)));
    // A relative path is resolved against the current working directory: "templates/r1.j2" in
    // /work gives the directory /work/templates and the file r1.j2.
    py::str directory(path.attr("absolute")().attr("parent"));
    kit::global("log").attr("debug")(py::str("path: ") + directory);
    py::object file = path.attr("name");
    arguments = kit::get_or(item, "jinja2_arguments", py::dict());
    py::dict keywords = template_keywords(directory, file, arguments);
    py::object load = device.attr("api").attr("load_jinja_template");
    // Only an exception counts as a failed rendering. An empty text or None is a non-null object,
    // so build_item keeps it as the rendered value.
    return kit::checked(PyObject_Call(load.ptr(), py::tuple().ptr(), keywords.ptr()));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    py::str message = py::str("Provided Jinja2 file ") + py::str(template_path) + py::str(" is not valid for device ") +
                      py::str(name) + py::str(" seq ") + py::str(key) + py::str(" with jinja2_arguments\n") +
                      py::str(kit::global("json").attr("dumps")(argument_names(arguments)));
    kit::global("log").attr("exception")(message);
    return py::object();
  }
}

// `type` becomes "jinja" here; the item's own setup or cleanup type has already been used by
// build_item. The keys other than `sleep` and `verify` reach the worker as keyword arguments, so
// adding one changes that call.
py::dict template_item(py::handle device, py::handle key, py::handle item, py::handle rendered) {
  py::dict built;
  built["device"] = device;
  built["sleep"] = kit::get_or(item, "sleep", py::int_(0));
  built["rendered"] = rendered;
  built["type"] = "jinja";
  built["config_file"] = kit::get_or(item, "jinja2_config");
  built["configure_arguments"] = kit::get_or(item, "configure_arguments", py::dict());
  built["verify"] = kit::get_or(item, "verify");
  built["sequence"] = key;
  return built;
}

py::dict copy_item(const Road &road, py::handle device, py::handle name, py::handle item) {
  // `config` is mandatory on this branch: a non-empty item with neither a template nor this key
  // raises, and configure does not catch errors raised while items are being built.
  py::object config_file = item[py::str("config")];
  py::object source, destination;
  if (kit::same_or_equal(road.testbed.attr("devices")[name].attr("os"), py::str("kestos"))) {
    py::object username = device.attr("filetransfer_attributes")[py::str("username")];
    source = kit::format("{username}@{address}:/{config_file}", py::arg("username") = username,
                         py::arg("address") = road.address, py::arg("config_file") = config_file);
    destination = py::str("");
  } else {
    source = kit::format("{e}://{address}/{config_file}", py::arg("e") = road.protocol,
                         py::arg("address") = road.address, py::arg("config_file") = config_file);
    destination = py::str("running-config");
  }
  py::dict built;
  built["device"] = device;
  built["source"] = source;
  built["destination"] = destination;
  built["invalid"] = kit::get_or(item, "invalid", py::list());
  built["sleep"] = kit::get_or(item, "sleep", py::int_(0));
  built["config_file"] = config_file;
  built["verify"] = kit::get_or(item, "verify");
  return built;
}

// One device's item for one sequence key; an empty object once the section has been ended.
py::object build_item(const Road &road, py::handle device, py::handle name, py::handle key, py::handle item) {
  // The key comes from the union over all devices, so this device may lack it. With keys "1" and
  // "2" and a device that defines only "2", its first item is a placeholder.
  if (!kit::truth(item)) return placeholder_item(device, key);
  py::object type = kit::get_or(item, "type", py::str("setup"));
  bool setup = kit::same_or_equal(type, py::str("setup")), cleanup = kit::same_or_equal(type, py::str("cleanup"));
  if (!setup && !cleanup) {
    road.self.attr("failed")(
        kit::format("Configuration 'type' must be either setup or cleanup - not '{t}'", py::arg("t") = type));
    return py::object();
  }
  // One datafile can serve both sections: setup items are held back during common cleanup and
  // cleanup items during common setup. When `self` is neither class, both types are applied.
  if ((setup && kit::is_instance(road.self, kit::global("CommonCleanup"))) ||
      (cleanup && kit::is_instance(road.self, kit::global("CommonSetup"))))
    return placeholder_item(device, key);
  py::dict built;
  if (kit::truth(kit::get_or(item, "jinja2_config"))) {
    py::object rendered = render_template(device, name, key, item);
    // The test is for a null object, so an empty rendered text does not fail the section.
    if (!rendered) {
      road.self.attr("failed")(py::arg("goto") = common_cleanup());
      return py::object();
    }
    built = template_item(device, key, item, rendered);
  } else {
    built = copy_item(road, device, name, item);
  }
  // Copied only when given, so the worker receives no `vrf` argument for the other items.
  if (kit::contains(item, py::str("vrf"))) built["vrf"] = item[py::str("vrf")];
  return built;
}

// device_dict: each configured device's items, one per sequence key, in ascending name order. An
// empty object once the section has been ended.
py::object build_device_dict(const Road &road) {
  py::object devices = road.configs[py::str("devices")];
  // One sequence is computed from all configured devices, excluded ones included, before the loop.
  // Position n therefore means the same key in each device's list, which pcall_configure relies on
  // when it groups items by position.
  py::object sequence = kit::global("_get_config_sequence")(devices.attr("values")());
  py::dict device_dict;
  for (py::handle name : py::list(kit::builtin("sorted")(devices))) {
    py::object entry = devices[name];
    py::object device;
    try {
      device = road.testbed.attr("devices")[name];
    } catch (py::error_already_set &e) {
      // Only a missing device is turned into the explanatory exception. It leaves configure
      // uncaught, since this function is called outside its try block.
      if (!e.matches(PyExc_KeyError)) throw;
      kit::Handling handling(e);
      kit::raise_message(PyExc_Exception,
                         kit::format("Couldn't configure '{d}' as it does notexists in the testbed file "
                                     "but is defined in the config datafile",
                                     py::arg("d") = name));
    }
    // The exclusion comes after the testbed lookup, so even an excluded device must exist in the
    // testbed.
    if (stagecore::is_excluded_type(device)) continue;
    py::list items;
    for (py::handle key : sequence) {
      py::object item = build_item(road, device, name, key, entry.attr("get")(key));
      // Gives up on all devices, including those already built. Nothing has been sent to a device
      // at this stage.
      if (!item) return py::object();
      items.append(item);
    }
    // A list is empty only when the sequence is. Such a device must stay out, because check_alive
    // reads the first item of each list.
    if (py::len(items) > 0) device_dict[name] = items;
  }
  return device_dict;
}

void report_applied(const Road &road, py::handle summary, py::handle device_dict) {
  for (py::handle name : device_dict) {
    summary.attr("add_message")(
        py::arg("msg") = kit::format("Successfully applied the following configuration(s) on device: {}", name));
    summary.attr("add_sep_line")();
    for (py::handle item : device_dict[name]) {
      py::object config_file = kit::get_or(item, "config_file");
      // Placeholders have an empty `config_file` and so are not reported as applied.
      if (kit::truth(config_file))
        summary.attr("add_message")(py::arg("msg") = kit::format("{} ({})", config_file, kit::get_or(item, "sequence")));
    }
    summary.attr("add_subtitle_line")();
  }
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
  // This pause for the whole configuration comes on top of the sleeps already made after each
  // group.
  if (kit::contains(road.configs, py::str("sleep"))) {
    py::object seconds = road.configs[py::str("sleep")];
    kit::global("log").attr("info")(
        kit::format("Sleeping for '{s}' seconds to make sure the configuration is stable. Sleeping time can be "
                    "adjusted in the configuration datafile",
                    py::arg("s") = seconds));
    kit::global("time").attr("sleep")(seconds);
  }
  kit::global("log").attr("info")(kit::format("Configuration applied on the following devices: {devs}",
                                              py::arg("devs") = kit::join(py::str(", "), device_dict)));
}

// Finds a server, decides whether the job can go on without one, builds the items of all devices,
// then applies them. Each early return follows a call that has already reported the outcome on the
// section, so the caller gets None in every case.
py::object configure(kit::Args &a) {
  Road road{kit::borrow(a[0]), kit::borrow(a[1]), py::dict(), py::dict(), py::list()};
  py::object parent = road.self.attr("parent");
  kit::global("log").attr("info")("Configure each device with the configuration provided in the 'Config datafile'");
  kit::global("log").attr("info")(kit::format(
      "For more information visit Skelda configure section {url}/harness/user/gettingstarted.html#configuration",
      py::arg("url") = parent.attr("url")));
  road.configs = parent.attr("config_data");
  py::object asked = parent.attr("filetransfer_protocol");
  py::object summary = kit::global("Summary")(py::arg("title") = "Configuration Summary", py::arg("width") = 150);
  py::object server =
      kit::global("_configure_find_protocol")(road.self, kit::truth(asked) ? asked : py::none(), road.testbed, summary);
  std::vector<py::object> found = kit::unpack(server, 2);
  road.address = found[0];
  road.protocol = found[1];

  // Without a server there are three outcomes: an item that copies a file ends the section with an
  // error, a configuration with templates goes on with no address, and anything else is skipped as
  // nothing to apply.
  if (!kit::truth(road.protocol)) {
    py::object query = kit::global("Siftr")(road.configs);
    if (has_devices(road.configs) && needs_server(road.configs[py::str("devices")])) {
      summary.attr("summarize_section")(
          py::arg("message") = "Can't proceed with configuration, Server info is missing from the testbed yaml file",
          py::arg("level") = "error");
      summary.attr("print")();
      kit::global("log").attr("info")("\n");
      road.self.attr("errored")(kit::format(
          "To copy the configuration to the devices, a server must be provided in the testbed datafile. Supported "
          "types: {ps}",
          py::arg("ps") = kit::join(py::str(", "), kit::global("VALID_FILE_TRANSFER_PROTOCOL"))));
      return py::none();
    }
    if (!(has_devices(road.configs) && kit::truth(query.attr("contains")("jinja2_config")))) {
      skip_nothing_to_apply(road, summary);
      return py::none();
    }
  } else {
    // Runs before the items are built, since copy_item reads the device's
    // `filetransfer_attributes` for some systems.
    kit::global("set_filetransfer_argument")(road.self, road.testbed, road.address, road.protocol);
  }
  // Matters when a server was found; the branch without one has already established that there are
  // devices.
  if (!has_devices(road.configs)) {
    skip_nothing_to_apply(road, summary);
    return py::none();
  }

  py::object device_dict = build_device_dict(road);
  // Null means build_item has already called `failed`, so nothing more is reported. An empty
  // dictionary is not null and goes on.
  if (!device_dict) return py::none();
  py::object failure;
  try {
    kit::global("pcall_configure")(device_dict);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    // The message names all devices of the run, not just the one that failed.
    summary.attr("summarize_section")(
        py::arg("message") = kit::format("Failed in applying configuration(s) on one of the devices '{d}'",
                                         py::arg("d") = kit::join(py::str(", "), device_dict)),
        py::arg("level") = "error", py::arg("end") = false);
    summary.attr("print")();
    kit::global("log").attr("info")("\n");
    kit::global("log").attr("exception")("Failed to configure devices");
    // Only the value is kept, so that `failed` is called after the handler has been left and the
    // summary printed.
    failure = e.value();
  }
  if (failure) {
    road.self.attr("failed")(kit::format("{err}", py::arg("err") = failure), py::arg("goto") = common_cleanup());
    return py::none();
  }
  report_applied(road, summary, device_dict);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// pcall_configure

// The worker's arguments of an item: everything but `sleep` and `verify`, in the item's order.
py::dict worker_arguments(py::handle item) {
  // Builds a separate dictionary and leaves the item whole, because apply_group still reads
  // `sleep` from it and report_applied reads it later. `verify` is left out since it goes to the
  // verification jobs.
  py::dict arguments;
  py::object items = item.attr("items")();
  for (py::handle pair : items) {
    py::object key = pair[py::int_(0)];
    if (kit::same_or_equal(key, py::str("sleep")) || kit::same_or_equal(key, py::str("verify"))) continue;
    arguments[key] = pair[py::int_(1)];
  }
  return arguments;
}

// Applies one group in parallel and waits its longest sleep.
void apply_group(const py::list &group, const py::list &arguments) {
  kit::global("log").attr("info")(kit::global("banner")("Applying configurations in parallel"));
  for (py::handle item : arguments)
    kit::global("log").attr("info")(
        kit::format("Applying '{p}' on '{d}' #{s}", py::arg("p") = item[py::str("config_file")],
                    py::arg("d") = item[py::str("device")], py::arg("s") = kit::get_or(item, "sequence")));
  // Each dictionary of the list supplies the keywords of one _configure_on_device call.
  kit::global("pcall")(kit::global("_configure_on_device"), py::arg("ikwargs") = arguments);
  py::list sleeps;
  // Reads the whole group and not just the applied items; None entries from shorter lists are
  // skipped. max() needs at least one value, which holds because the items built above all carry
  // `sleep` and a group without work never gets here. Sleeps of 0, 5 and 30 give one wait of 30
  // seconds, not 35.
  for (py::handle entry : group)
    if (kit::truth(entry) && kit::contains(entry, py::str("sleep"))) sleeps.append(entry[py::str("sleep")]);
  py::object wait = kit::builtin("max")(sleeps);
  if (!kit::truth(wait)) return;
  kit::global("log").attr("info")(
      kit::format("Sleeping for the '{s}' seconds , the longest provided in the config datafile per configuration file",
                  py::arg("s") = wait));
  kit::global("time").attr("sleep")(wait);
}

// Sends an empty command to one device after another and stops at the first that raises, chaining
// the original error. In configure that exception is caught and fails the section, even though the
// configurations were applied.
void check_alive(py::handle device_dict) {
  kit::global("log").attr("info")(
      kit::global("banner")("Checking devices are still alive after applying configuration"));
  for (py::handle items : device_dict.attr("values")()) {
    // The items in a list all belong to the same device, so the first is enough, placeholder or
    // not.
    py::object device = items[py::int_(0)][py::str("device")];
    try {
      kit::global("log").attr("info")(
          kit::format("Sending empty command on device '{d}'", py::arg("d") = device.attr("name")));
      device.attr("execute")("");
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      kit::Handling handling(e);
      kit::global("log").attr("error")(py::str(e.value()));
      kit::raise_from(PyExc_Exception,
                      py::make_tuple(kit::format("{d} is not responding after applying configuration",
                                                 py::arg("d") = device.attr("name"))),
                      e.value());
    }
  }
}

// Turns the lists per device into groups per position and runs the groups one after another. For
// r1 with [a1, a2] and r2 with [b1, b2], a1 and b1 are applied together, then their longest sleep
// passes, then a2 and b2 follow. Verification and the check of the devices come after the last
// group.
py::object pcall_configure(kit::Args &a) {
  py::handle device_dict = a[0];
  std::vector<py::list> lists;
  size_t groups = 0;
  for (py::handle items : device_dict.attr("values")()) {
    lists.push_back(py::list(kit::borrow(items)));
    groups = std::max(groups, static_cast<size_t>(py::len(lists.back())));
  }
  py::list verifications;
  for (size_t n = 0; n < groups; ++n) {
    py::list group, arguments;
    for (const py::list &items : lists) {
      // Pads shorter lists with None, so lists of unequal length are accepted too.
      py::object entry = n < py::len(items) ? py::object(items[n]) : py::object(py::none());
      group.append(entry);
      if (!kit::truth(entry)) continue;
      // Leaves placeholders out of the call. The entry is already in `group`, so its sleep still
      // counts there.
      if (!kit::truth(kit::get_or(entry, "rendered")) && !kit::truth(kit::get_or(entry, "config_file"))) continue;
      arguments.append(worker_arguments(entry));
      py::object verify = kit::get_or(entry, "verify");
      if (!kit::truth(verify)) continue;
      // Jobs are collected across all groups and run once at the end, so each check sees the
      // device after the last group and not just after its own item.
      py::dict job;
      job["device"] = entry[py::str("device")];
      job["args"] = verify;
      verifications.append(job);
    }
    // A group made only of placeholders causes neither a call nor a sleep.
    if (py::len(arguments) == 0) continue;
    try {
      apply_group(group, arguments);
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      kit::Handling handling(e);
      kit::global("log").attr("error")(py::str("Issue while applying the configuration on the devices."));
      // Passes the same exception on to configure. Later groups, the verification and the device
      // check are not run, and groups already applied are not undone.
      throw;
    }
  }
  if (py::len(verifications) > 0)
    kit::global("pcall")(kit::global("verify_configuration"), py::arg("ikwargs") = verifications);
  check_alive(device_dict);
  return py::none();
}

}  // namespace

namespace stagecore {

// Declared here because define_configuration also registers the workers, which pcall_configure
// looks up by name as module globals.
void define_workers(py::module_ &m);

// The Python names matter beyond the interface: configure and its helpers reach
// `_configure_find_protocol`, `_get_config_sequence` and `pcall_configure` through kit::global, so
// a renamed entry must be changed there as well.
void define_configuration(py::module_ &m) {
  kit::def(m, "_configure_find_protocol", kit::slots<FindProtocolArg>({"self", "protocol", "testbed", "summary"}),
           configure_find_protocol);
  kit::def(m, "_get_config_sequence", {"device_config_items"}, get_config_sequence,
           "Get list of sequence numbers from the config sequence");
  kit::def(m, "configure", {"self", "testbed", "steps"}, configure, "Configure the devices");
  kit::def(m, "pcall_configure", {"device_dict"}, pcall_configure,
           "Use asynchronous execution when applying configurations to devices.");
  define_workers(m);
}

}  // namespace stagecore

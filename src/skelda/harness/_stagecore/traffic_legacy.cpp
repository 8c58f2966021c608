// initialize_traffic_tcl and stop_traffic_tcl: the older traffic generator start and stop, driven
// by the script's option dictionary `tgn_keys` and the connection opened under the mapping
// datafile's "context" alias.
#include "traffic.hpp"

namespace py = pybind11;
using namespace stagecore::traffic;

namespace {

// For texts that use the named field "{d}", which may occur more than once, as in the banner
// below. Texts with a positional "{}" go through `named` instead.
py::str with_d(const char *text, py::handle device) { return kit::format(text, py::arg("d") = device.attr("name")); }

// The mapping datafile's entry of the device, or an empty object when the script has no mapping
// datafile or it does not name the device.
bool is_mapped(py::handle self, py::handle device) {
  // The default empty object makes a missing `mapping_data` answer false and not raise. The null
  // test must stay ahead of the subscript, which needs a real object.
  py::object mapping = kit::attr_or(self.attr("parent"), KIT_NAME("mapping_data"), py::object());
  return mapping && kit::contains(mapping[py::str("devices")], device.attr("name"));
}

// Expects `is_mapped` to have answered true, since it subscripts without checking and would raise
// for an unknown device.
py::object mapping_entry(py::handle self, py::handle device) {
  return option(self, "mapping_data")[py::str("devices")][device.attr("name")];
}

// The configuration file the connect loads, or None when the options skip loading.
py::object configuration_of(py::handle self, py::handle device, py::str &step_message) {
  // Read from the device, where `start_generator` has just copied the script's `tgn_keys`, so this
  // has to run after that copy.
  if (kit::truth(device.attr("tgn_skip_configuration"))) {
    kit::global("log").attr("info")(
        kit::global("banner")(with_d("User has elected to skip loading configuration on TGN '{d}'.\n"
                                     "Continuing execution assuming that TGN '{d}' has been correctly\n"
                                     "configured by user prior to launching Skelda.",
                                     device)));
    // The title is handed back through the reference with its "{}" still open, and `connect_step`
    // fills in the device name. The None returned with it makes the connect leave out its `config`
    // argument.
    step_message = py::str("Connect to TGN '{}'");
    return py::none();
  }
  py::object config_data = kit::attr_or(self.attr("parent"), KIT_NAME("config_data"), py::object());
  // The null test guards `kit::truth`, which needs a real object. A missing and an empty
  // `config_data` are treated alike, and the signal ends the section because no step is open yet.
  if (!config_data || !kit::truth(config_data)) self.attr("skipped")("Device configuration datafile not provided.");
  py::object name = device.attr("name");
  if (!kit::contains(option(self, "config_data")[py::str("devices")], name))
    self.attr("skipped")(named("TGN '{}' information not found in configuration datafile", device));
  py::object configurations = option(self, "config_data")[py::str("devices")][name];
  // Only the first entry is read below, so a single entry is required for the choice to be
  // unambiguous.
  if (py::len(configurations) != 1)
    self.attr("failed")(
        named("Multiple configuration files found for TGN '{}'. Only single configuration file loading supported.", device));
  step_message = py::str("Connect to TGN '{}' and load configuration");
  return first_item_config(configurations);
}

// The connect step; the connection object left under the alias, or None when the step did not pass.
py::object connect_step(py::handle steps, py::handle device, py::handle via, py::handle alias,
                        py::handle configuration, py::str step_message) {
  // Lives outside the step so that it outlasts the exception which normally ends the body. It
  // stays None if the connect fails and the step's exit absorbs that failure.
  py::object connection = py::none();
  in_step(steps, step_message.format(device.attr("name")), [&](py::object step) {
    // The signal raised by `passed` also travels through here as a C++ exception. It is not a
    // SkeldaTgnError, so it is rethrown for the step's exit to handle.
    catching_tgn_error(
        [&] {
          py::object connect = device.attr("connect");
          // A falsy configuration drops the keyword altogether, so the device's `connect` falls
          // back to its own default and does not receive None.
          if (kit::truth(configuration))
            connect(py::arg("via") = via, py::arg("alias") = alias, py::arg("config") = configuration);
          else
            connect(py::arg("via") = via, py::arg("alias") = alias);
          // The connection is read by its alias only after `connect` returns. It must be stored
          // before `passed` is called, because the signal `passed` raises skips whatever follows
          // in this body.
          connection = py::getattr(device, alias);
          step.attr("passed")(named("Successfully connected to TGN {}", device));
        },
        [&](py::handle error) {
          step.attr("failed")(with_d("Aborting subsection: Unable to connect to TGN '{d}'", device),
                              py::arg("from_exception") = error);
        });
  });
  return connection;
}

// One step of the connection's sequence; a wait (the device attribute in seconds) follows it.
struct ConnectionStep {
  // The two kinds of text differ in their fields: `title` and `success` hold "{}" for `named`,
  // while `failure` holds "{d}" for `with_d`. `operation` is looked up by name on the connection,
  // not on the device.
  const char *title, *operation, *success, *failure;
  bool warn_only;          // a SkeldaTgnError ends the step passx and the routine goes on
  bool first_sample;       // called with first_sample=True
  const char *wait_attr;   // seconds to wait after the step, or none
  const char *wait_text;
};

// Run from top to bottom for each device. Only the ARP, ND, PIM entry is allowed to fail with a
// warning, and only the routing and traffic entries have a wait, so the first rate sample is taken
// after the traffic wait.
const ConnectionStep SEQUENCE[] = {
    {"Learn traffic configuration on TGN '{}'", "learn_traffic_streams",
     "Successfully learnt traffic configuration on TGN {}",
     "Aborting subsection: Unable to learn traffic configuration on TGN '{d}'", false, false, nullptr, nullptr},
    {"Start routing engine on TGN '{}'", "start_routing", "Successfully started routing engine on TGN '{}'",
     "Aborting subsection: Unable to start routing engine on TGN '{d}'", false, false, "tgn_routing_threshold",
     "Waiting {} seconds after starting TGN routing engine."},
    {"Initialize TGN ARP, ND, PIM on TGN '{}'", "initialize_tgn_ArpNdPim", "Successfully initialized ARP, ND, PIM on TGN '{}'",
     "Warning - Unable to initialize ARP, ND, PIM on TGN {d} - continuing execution", true, false, nullptr, nullptr},
    {"Start TGN traffic on TGN '{}'", "start_traffic", "Successfully started traffic on TGN '{}'",
     "Aborting subsection: Unable to start traffic on TGN '{d}'", false, false, "tgn_first_sample_threshold",
     "Waiting {} seconds after starting traffic for steady state to be reached"},
    {"Collecting first sample of traffic rates on TGN '{}'", "get_current_packet_rate",
     "Successfully collected first sample of traffic rates on TGN '{}'",
     "Aborting subsection: Unable to colled first sample of traffic rates on TGN '{d}'", false, true, nullptr, nullptr},
    {"Collect reference traffic rates on TGN '{}'", "get_reference_packet_rate",
     "Successfully collected reference traffic rates on TGN '{}'",
     "Aborting subsection: Unable to collect reference traffic rates on TGN '{d}'", false, false, nullptr, nullptr},
};

void connection_step(py::handle steps, py::handle device, py::handle connection, py::str title,
                     const ConnectionStep &s) {
  in_step(steps, title, [&](py::object step) {
    catching_tgn_error(
        [&] {
          // The lookup is inside the action, but a connection without this method raises an
          // attribute error, which is not caught as a generator error.
          py::object operation = connection.attr(s.operation);
          // Other operations are called with no argument at all, so they need not accept
          // `first_sample`.
          if (s.first_sample)
            operation(py::arg("first_sample") = true);
          else
            operation();
          step.attr("passed")(named(s.success, device));
        },
        [&](py::handle error) {
          // With `warn_only` the step ends as passx and the sequence can go on. Otherwise `failed`
          // is called, and the step's exit decides whether that ends the routine.
          step.attr(s.warn_only ? "passx" : "failed")(with_d(s.failure, device), py::arg("from_exception") = error);
        });
  });
  // The wait comes after the step has closed, so it is not part of the step. It is skipped when an
  // exception gets past the step's exit.
  if (s.wait_attr) {
    kit::global("log").attr("info")(py::str(s.wait_text).format(device.attr(s.wait_attr)));
    // The seconds are a device attribute copied from `tgn_keys`. A `tgn_routing_threshold` of 120
    // logs "Waiting 120 seconds after starting TGN routing engine." and then sleeps for 120
    // seconds.
    kit::global("time").attr("sleep")(device.attr(s.wait_attr));
  }
}

// Kept out of SEQUENCE because its title also needs the tolerance percentage. The title here is
// null, and `connection_step` uses the one passed to it.
const ConnectionStep LOSS_CHECK{nullptr, "check_traffic_loss",
                                "Successfully validated traffic loss is within expected tolerance on TGN '{}'",
                                "Aborting subsection: Unexpected traffic loss is observed on TGN '{d}'", false, false,
                                nullptr, nullptr};

// Prepares one device and then runs its steps. The mapping check comes first because
// `mapping_entry` subscripts without testing.
void start_generator(py::handle self, py::handle steps, py::handle device) {
  if (!is_mapped(self, device))
    self.attr("skipped")(named("TGN '{}' information not found in mapping datafile", device));
  py::object entry = mapping_entry(self, device);
  // The alias serves twice: as the key of the connection to use and later as the device attribute
  // that holds it. With {"context": "tgn", "mapping": {"tgn": "tcl"}}, `via` is "tcl" and the
  // connection is read from `device.tgn`.
  py::object alias = entry[py::str("context")];
  py::object via = entry[py::str("mapping")][alias];
  py::object keys = option(self, "tgn_keys");
  // Each option becomes an attribute of the device, replacing one of the same name. The skip flag,
  // the wait thresholds and the loss tolerance are all read from the device afterwards, so this
  // must precede them.
  for (py::handle key : keys) py::setattr(device, key, keys[key]);

  py::str step_message;
  // Fills `step_message` as well as returning the configuration, so it must run before
  // `connect_step` uses either.
  py::object configuration = configuration_of(self, device, step_message);
  py::object connection = connect_step(steps, device, via, alias, configuration, step_message);
  for (const ConnectionStep &s : SEQUENCE) connection_step(steps, device, connection, named(s.title, device), s);
  // Two named fields need a direct format. A tolerance of 15 on tg1 gives "Validate traffic loss
  // (if any) is within expected tolerance: 15% on TGN 'tg1'".
  py::str loss_title = kit::format("Validate traffic loss (if any) is within expected tolerance: {num}% on TGN '{d}'",
                                   py::arg("num") = device.attr("tgn_traffic_loss_tolerance_percentage"),
                                   py::arg("d") = device.attr("name"));
  connection_step(steps, device, connection, loss_title, LOSS_CHECK);
}

py::object initialize_traffic_tcl(kit::Args &a) {
  py::handle self = a[0], testbed = a[1], steps = a[2];
  log_opening(self, "Starts the traffic");
  // Only a missing attribute gives the empty object. The check comes before the next one, which
  // subscripts `tgn_keys`.
  if (!kit::attr_or(self.attr("parent"), KIT_NAME("tgn_keys"), py::object()))
    self.attr("skipped")("TGN arguments not configured.");
  if (!kit::truth(option(self, "tgn_keys")[py::str("tgn_enable")]))
    self.attr("skipped")("Traffic not enabled; 'tgn_enable' is set to False");
  // The devices are iterated without a truth test, so the flag is what shows that there were none.
  // This also works when `find_devices` returns a plain iterator.
  bool found = false;
  for (py::handle device : testbed.attr("find_devices")(py::arg("type") = "tgn")) {
    found = true;
    start_generator(self, steps, device);
  }
  if (!found) self.attr("skipped")("No traffic generator devices has been found in the testbed.");
  return py::none();
}

void stop_generator(py::handle self, py::handle device) {
  if (!is_mapped(self, device))
    self.attr("skipped")(named("TGN '{}' information not found in mapping datafile", device));
  // Must precede reading the alias from the device, since that attribute is expected only once a
  // connection has been opened.
  if (!kit::truth(device.attr("is_connected")())) self.attr("skipped")(named("TGN '{}' not connected.", device));
  py::object alias = mapping_entry(self, device)[py::str("context")];
  py::object connection = py::getattr(device, alias);
  // A truthy value stops the traffic, and a falsy one leaves it running and marks the section as
  // skipped.
  if (kit::truth(option(self, "tgn_keys")[py::str("tgn_disable_traffic_post_execution")])) {
    kit::global("log").attr("info")("Stopping traffic");
    catching_tgn_error([&] { connection.attr("stop_traffic")(); },
                       [&](py::handle error) {
                         // No step is open in this routine, so the failure is reported on the
                         // section itself, with the generator's error attached.
                         self.attr("failed")("Unable to stop traffic after Skelda execution.",
                                             py::arg("from_exception") = error);
                       });
  } else {
    self.attr("skipped")("User has elected *NOT* to stop traffic after Skelda execution completes.");
  }
}

py::object stop_traffic_tcl(kit::Args &a) {
  py::handle self = a[0], testbed = a[1];
  log_opening(self, "Stops the traffic");
  bool found = false;
  // A skipped or failed signal raised for one device leaves the loop, so the devices after it are
  // not handled.
  for (py::handle device : testbed.attr("find_devices")(py::arg("type") = "tgn")) {
    found = true;
    stop_generator(self, device);
  }
  if (!found) self.attr("skipped")("No traffic generator devices has been found in the testbed.");
  return py::none();
}

}  // namespace

namespace stagecore {

// The order of the names gives the positions that both routines read from their arguments: self
// first, testbed second, steps third.
void define_traffic_legacy(py::module_ &m) {
  kit::def(m, "initialize_traffic_tcl", {"self", "testbed", "steps"}, initialize_traffic_tcl);
  kit::def(m, "stop_traffic_tcl", {"self", "testbed", "steps"}, stop_traffic_tcl);
}

}  // namespace stagecore

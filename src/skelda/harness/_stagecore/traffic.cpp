// initialize_traffic: connects every mapped traffic generator and takes it through the start
// sequence, ten steps each switchable by the script's options (all but the connect and the view).
#include "traffic.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace py = pybind11;
using namespace stagecore::traffic;

namespace stagecore::traffic {

namespace {

// A literal text with one "{}" and no other brace, in the two parts around the field (null when the
// text is of another form). Made once per literal: the routines format the same texts for every device.
struct FieldText {
  // Both pointers hold references that are never released, so a cached text lives as long as the
  // process. A null `before` marks a text that cannot be split, and `named` tests it to pick its
  // slower path.
  PyObject *before = nullptr, *after = nullptr;
};

// The map is keyed by the address of the text, not by its characters, so callers must pass string
// literals or other storage that never changes. A reused buffer would get the parts of the text it
// held earlier. Returning a reference is sound because `unordered_map` keeps its elements in place
// when it rehashes.
const FieldText &literal_with_field(const char *text) {
  static auto *made = new std::unordered_map<const char *, FieldText>();
  auto [entry, fresh] = made->try_emplace(text);
  // The entry is inserted before the text is examined, so a text of another form is scanned once
  // and then keeps answering with null parts.
  if (!fresh) return entry->second;
  const char *field = std::strstr(text, "{}");
  // Three conditions must hold: a "{}" exists, no brace follows it, and the first brace in the
  // text is the one that opens it. "Connect to '{}'" splits into "Connect to '" and "'", while
  // "{d} on {}" is rejected because a brace comes before the field.
  if (field && !std::strpbrk(field + 2, "{}") && std::find_if(text, field, [](char c) { return c == '{' || c == '}'; }) == field) {
    entry->second.before = kit::checked(PyUnicode_FromStringAndSize(text, field - text)).release().ptr();
    entry->second.after = kit::checked(PyUnicode_FromString(field + 2)).release().ptr();
  }
  return entry->second;
}

// Also keyed by address, so it needs literals. The map keeps the reference for good, which lets
// callers hold the result as a borrowed handle.
PyObject *interned_name(const char *name) {
  static auto *made = new std::unordered_map<const char *, PyObject *>();
  // The subscript creates a null slot on first use and `interned` refers to that slot, so the
  // assignment below fills the cache itself.
  PyObject *&interned = (*made)[name];
  if (!interned) interned = kit::checked(PyUnicode_InternFromString(name)).release().ptr();
  return interned;
}

}  // namespace

// The format operation puts format(name, "") in the field: so do the two parts.
py::object named(const char *text, py::handle device) {
  // The name is read from the device on every call, and only the text around it is cached, so a
  // renamed device shows its new name.
  py::object name = kit::get_attr(device, KIT_NAME("name"));
  const FieldText &parts = literal_with_field(text);
  // Escaped braces, named fields or several fields need the real `str.format`, which gets the name
  // as its one positional argument.
  if (!parts.before) return kit::call_method(py::str(text), KIT_NAME("format"), name);
  // With the text "Connect to '{}'" and a device named tg1, this makes "Connect to 'tg1", and the
  // next line adds the closing quote.
  py::object shown = kit::checked(PyUnicode_Concat(parts.before, kit::format_value(name).ptr()));
  return kit::checked(PyUnicode_Concat(shown.ptr(), parts.after));
}

// For names that arrive as a `const char *` at run time, such as those in the step tables below.
// The name must still be a literal, because `interned_name` caches by address.
py::object attribute(py::handle obj, const char *name) { return kit::get_attr(obj, py::handle(interned_name(name))); }

// Runs before any device is touched. The collection is tested for truth as a whole, so
// `find_devices` has to return something whose emptiness shows in its truth value, such as a list.
py::object select_generators(py::handle self, py::handle testbed) {
  py::object devices = testbed.attr("find_devices")(py::arg("type") = "tgn");
  if (!kit::truth(devices)) self.attr("skipped")("Traffic generator devices not found in testbed YAML");
  return devices;
}

// Reads `mapping_data` as a plain attribute of the parent, so a script without it gets an
// attribute error here and not a skipped section.
void check_mapped(py::handle self, py::handle device) {
  py::object mapped = kit::get_item(option(self, "mapping_data"), KIT_NAME("devices"));
  if (!kit::contains(mapped, kit::get_attr(device, KIT_NAME("name"))))
    self.attr("skipped")(named("Traffic generator device {} not specified in mapping datafile", device));
}

// The title is formatted before the step opens, while the failure reason is formatted only if
// `connect` raises SkeldaTgnError. Any other exception passes through to the step's exit.
void connect_step(py::handle steps, py::handle device) {
  in_step(steps, named("Connect to traffic generator device '{}'", device), [&](py::object step) {
    guarded(step, named_later("Error while connecting to traffic generator device '{}'", device),
            [&] { kit::vectorcall(device.attr(KIT_NAME("connect")), {KIT_NAME("tgn")}, TRAFFIC_KEYWORD("via")); });
    // The empty result with the Python error set must be returned at once, since running more
    // Python code with an error pending would break the interpreter's rules.
    return pass_step(step, named("Successfully connected to traffic generator device '{}'", device));
  });
}

}  // namespace stagecore::traffic

namespace {

// `dev.<method>(wait_time=self.parent.<wait option>)`: the method is looked up before the option is read.
void call_with_wait(py::handle self, py::handle device, const char *method, const char *wait_option) {
  // Looking up the method first keeps Python's order of evaluation: a device lacking the method
  // raises before `self.parent` is read.
  py::object operation = attribute(device, method);
  kit::vectorcall(operation, {option(self, wait_option)}, TRAFFIC_KEYWORD("wait_time"));
}

// The option's own name goes into the text, as in "SKIP: 'tgn_disable_send_arp' set to True.", and
// any truthy value of the option gives that same wording. The field is a named one, so this
// formats directly and does not go through `named`.
py::str skip_text(const char *switch_name) {
  return kit::format("SKIP: '{name}' set to True.", py::arg("name") = switch_name);
}

// A switchable step that makes one timed device call.
struct TimedStep {
  // All six fields have the same type, so the compiler will not notice two swapped initializers.
  // `title`, `failure` and `success` each need one "{}" for the device name, `switch_name` and
  // `wait_option` are attributes of the parent, and `method` is an attribute of the device. They
  // must be literals because the caches key on their addresses.
  const char *title, *switch_name, *method, *wait_option, *failure, *success;
};

// The convergence time is handed to `start_all_protocols` as `wait_time`. Nothing on this side
// sleeps, so the waiting is left to the device call.
const TimedStep START_PROTOCOLS{"Start protocols on traffic generator device '{}'", "tgn_disable_start_protocols",
                                "start_all_protocols", "tgn_protocols_convergence_time",
                                "Error while starting all protocols on traffic generator device '{}'",
                                "Successfully started all protocols on traffic generator device '{}'"};
const TimedStep APPLY_TRAFFIC{"Apply L2/L3 traffic on traffic generator device '{}'", "tgn_disable_apply_traffic",
                              "apply_traffic", "tgn_apply_traffic_time",
                              "Error while applying L2/L3 traffic on traffic generator device '{}'",
                              "Successfully applied L2/L3 traffic on traffic generator device '{}'"};
// The steady state time plays the part of the wait here, so the device call receives it before the
// later steps clear statistics and check for loss.
const TimedStep START_TRAFFIC{"Start L2/L3 traffic on traffic generator device '{}'", "tgn_disable_start_traffic",
                              "start_traffic", "tgn_steady_state_convergence_time",
                              "Unable to start L2/L3 traffic on traffic generator device '{}'",
                              "Successfully started L2/L3 traffic on traffic generator device '{}'"};
const TimedStep CLEAR_STATISTICS{
    "Clear all traffic, port, protocol statistics on traffic generator device '{}'", "tgn_disable_clear_statistics",
    "clear_statistics", "tgn_clear_stats_time", "Error while clear statistics on traffic generator device '{}'",
    "Successfully cleared statistics on traffic generator device '{}'"};

// Serves the four table-driven steps. The tables are constants of this file, so `s` outlives the
// step body that captures it by reference.
void timed_step(py::handle self, py::handle steps, py::handle device, const TimedStep &s) {
  in_step(steps, named(s.title, device), [&](py::object step) {
    // The switch is read inside the open step, so a step that is switched off still appears in the
    // results, as passed with the skip text. Returning here keeps the device call from being made.
    if (kit::truth(option(self, s.switch_name))) return pass_step(step, skip_text(s.switch_name));
    guarded(step, named_later(s.failure, device), [&] { call_with_wait(self, device, s.method, s.wait_option); });
    return pass_step(step, named(s.success, device));
  });
}

// The `config` of the device's single configuration item; the section ends when there is none.
py::object single_config_file(py::handle self, py::handle device) {
  // The empty object is the default for a missing attribute, which keeps "no attribute" apart from
  // an attribute that is present but None or empty.
  py::object config_data = kit::attr_or(self.attr("parent"), KIT_NAME("config_data"), py::object());
  // The null test must come first, because `kit::truth` needs a real object. Both a missing and a
  // falsy `config_data` end the section through `self`, not just the current step.
  if (!config_data || !kit::truth(config_data))
    self.attr("skipped")("Argument 'config_datafile' is not provided in the jobfile or the command line arguments.");
  py::object name = device.attr("name");
  if (!kit::contains(option(self, "config_data")[py::str("devices")], name))
    self.attr("skipped")(named("Device '{}' configuration information not provided in config_datafile", device));
  py::object configurations = option(self, "config_data")[py::str("devices")][name];
  // `first_item_config` looks only at the first key, so this check is what makes its choice
  // unambiguous. With {"a": {"config": "x.cfg"}} the length is 1 and the result is "x.cfg".
  if (py::len(configurations) != 1)
    self.attr("failed")(named("Multiple configuration files found for device '{}'\n"
                              "Only single configuration file loading is supported",
                              device));
  return first_item_config(configurations);
}

// Two device operations share one step, each with its own switch. The first half reports success
// only in the log, because calling `passed` there would normally end the step before the ports are
// assigned.
void load_and_assign_step(py::handle self, py::handle steps, py::handle device) {
  in_step(steps, named("Load configuration and assign ports on traffic generator device '{}'", device),
          [&](py::object step) {
            // When `passed` raises its signal, the step ends here and port assignment does not
            // run. The second switch is reached on this path only if `passed` returns normally.
            if (kit::truth(option(self, "tgn_disable_load_configuration"))) {
              // The step goes on when `passed` returns.
              if (py::object signal = pass_step(step, skip_text("tgn_disable_load_configuration")); !signal)
                return signal;
            } else {
              // Found outside the guarded call, yet inside the step: the skipped or failed signals
              // it raises belong to the section and pass through this step's exit.
              py::object config_file = single_config_file(self, device);
              // Unlike the `named_later` reasons, this one is formatted before the call, so the
              // device's name is read even when loading succeeds. The lambda below only hands the
              // finished text back.
              py::str failure =
                  kit::format("Error while loading static configuration file onto traffic generator device '{d}'",
                              py::arg("d") = device.attr("name"));
              guarded(step, [&] { return failure; }, [&] {
                // The method is fetched before the options are read, the same order that
                // `call_with_wait` keeps.
                py::object load = device.attr("load_configuration");
                load(py::arg("configuration") = config_file,
                     py::arg("wait_time") = option(self, "tgn_load_configuration_time"));
              });
              kit::global("log").attr("info")(
                  named("Successfully loaded static configuration file onto traffic generator device '{}'", device));
            }
            // This switch covers the assignment alone. When it is on, the step passes with the
            // skip text even though a configuration may just have been loaded.
            if (kit::truth(option(self, "tgn_disable_assign_ports")))
              return pass_step(step, skip_text("tgn_disable_assign_ports"));
            guarded(step,
                    named_later("Error while assigning physical ports to virtual ports in configuration on traffic "
                          "generator device '{}'",
                          device),
                    [&] { call_with_wait(self, device, "assign_flowgen_ports", "tgn_assign_ports_time"); });
            kit::global("log").attr("info")(
                named("Successfully assigned physical ports to virtual ports in configuration on traffic "
                      "generator device '{}'",
                      device));
            // Reached when the assignment was not switched off. This is the closing `passed` of
            // the step, so its signal is returned directly.
            return pass_step(step, named(
                "Successfully loaded static configuration file onto traffic generator device '{}' and assigned ports",
                device));
          });
}

// Fetches the stream names and then regenerates them, in two guarded calls so that each failure
// carries its own reason.
void regenerate_step(py::handle self, py::handle steps, py::handle device) {
  in_step(steps, named("Regenerate traffic streams on traffic generator device '{}'", device), [&](py::object step) {
    if (kit::truth(option(self, "tgn_disable_regenerate_traffic")))
      return pass_step(step, skip_text("tgn_disable_regenerate_traffic"));
    // Declared outside the first lambda so that the names it fetches survive for the second call.
    py::object traffic_items = py::none();
    guarded(step, named_later("Error while getting all traffic streams configured on traffic generator device '{}'", device),
            [&] { traffic_items = device.attr("get_traffic_stream_names")(); });
    guarded(step, named_later("Error while regenerating traffic items on traffic generator device '{}'", device), [&] {
      // The names fetched above are passed back whole, so every stream the device reported is
      // regenerated, with no filter by the script's options.
      py::object generate = device.attr("generate_traffic_streams");
      generate(py::arg("traffic_streams") = traffic_items,
               py::arg("wait_time") = option(self, "tgn_regenerate_traffic_time"));
    });
    return pass_step(step, named("Successfully regenerated all traffic streams on traffic generator device '{}'", device));
  });
}

// One half of the ARP/NS step: true when switched off or sent.
bool send_half(py::handle self, py::handle step, py::handle device, const char *switch_name, const char *method,
               const char *wait_option, const char *failure, const char *success) {
  // A half that is switched off counts as done, so it cannot make the combined step fail. It is
  // only logged, because `passed` would end the step before the other half runs.
  if (kit::truth(option(self, switch_name))) {
    kit::global("log").attr("info")(skip_text(switch_name));
    return true;
  }
  // `guarded` gives no result of its own, so this flag tells success from an error that was
  // handled. It is set after the device call, hence it stays false if the call raises.
  bool sent = false;
  guarded(step, named_later(failure, device), [&] {
    call_with_wait(self, device, method, wait_option);
    sent = true;
  });
  if (sent) kit::global("log").attr("info")(named(success, device));
  return sent;
}

// Runs both halves before judging them. With ARP switched off and NS sent, both flags are true and
// the step passes.
void arp_ns_step(py::handle self, py::handle steps, py::handle device) {
  in_step(steps, named("Send ARP/NS packet from traffic generator device '{}'", device), [&](py::object step) -> py::object {
    bool arp_pass = send_half(self, step, device, "tgn_disable_send_arp", "send_arp", "tgn_arp_wait_time",
                              "Error while sending ARP from traffic generator device '{}'",
                              "Successfully sent ARP from traffic generator device '{}'");
    // A separate statement, not an operand of `&&`, so NS is attempted even when `arp_pass` is
    // false.
    bool ns_pass = send_half(self, step, device, "tgn_disable_send_ns", "send_ns", "tgn_ns_wait_time",
                             "Error while sending NS packet from traffic generator device '{}'",
                             "Successfully sent NS packet from traffic generator device '{}'");
    // Reached once both halves have returned. If the `failed` call within a half raises, the
    // exception leaves the body earlier and this verdict is not made.
    if (arp_pass && ns_pass)
      return pass_step(step, named("Successfully sent ARP/NS packet from traffic generator device '{}", device));
    step.attr("failed")(named("Error while sending ARP/NS packet from traffic generator device '{}", device));
    return py::none();
  });
}

// Has no switch, so it runs for each device that gets this far. Its four options are read inside
// the guarded call, but a missing option raises an attribute error, which is not a SkeldaTgnError
// and so is not turned into a step failure.
void statistics_view_step(py::handle self, py::handle steps, py::handle device) {
  in_step(steps, named("Create custom traffic items view 'SKELDA' on traffic generator '{}'", device),
          [&](py::object step) {
            guarded(step,
                    named_later("Unable to created custom traffic items view 'SKELDA' on traffic generator device '{}'",
                          device),
                    [&] {
                      py::object create = device.attr("create_skelda_statistics_view");
                      create(py::arg("view_create_interval") = option(self, "tgn_view_create_interval"),
                             py::arg("view_create_iteration") = option(self, "tgn_view_create_iteration"),
                             py::arg("disable_tracking") = option(self, "tgn_disable_tracking_filter"),
                             py::arg("disable_port_pair") = option(self, "tgn_disable_port_pair_filter"));
                    });
            return pass_step(step, named(
                "Successfully created custom traffic items view 'SKELDA'on traffic generator device '{}'", device));
          });
}

// The stream data the user gave outage or tolerance values for, copied into the run directory;
// streams it names that the device does not carry are reported and kept.
py::object stream_data(py::handle self, py::handle device) {
  // `copy` and `copy_file` ask the loader for the copy, and the file to read is the path held by
  // the script's option. The caller tests that option for truth first, so this runs only when a
  // file was given.
  py::object streams = kit::global("unpickle_stream_data")(py::arg("file") = option(self, "tgn_traffic_streams_data"),
                                                           py::arg("copy") = true,
                                                           py::arg("copy_file") = "initialize_traffic_stream_data");
  kit::global("log").attr("info")("User has provided outage/tolerance values for the following streams:");
  for (py::handle stream : streams[py::str("traffic_streams")])
    kit::global("log").attr("info")(py::str("-> {}").format(stream));
  // A second pass, so the full list of streams is logged before any warning about one of them. The
  // device is asked for its stream names again for each entry: three streams mean three calls.
  for (py::handle stream : streams[py::str("traffic_streams")]) {
    if (!kit::contains(device.attr("get_traffic_stream_names")(), stream))
      kit::global("log").attr("error")(
          py::str("WARNING: Traffic item '{}' was not found in configuration but provided in traffic streams YAML")
              .format(stream));
  }
  return streams;
}

void traffic_loss_step(py::handle self, py::handle steps, py::handle device) {
  // The return type is spelled out because the body returns both `py::object` and `py::none`,
  // which deduction would refuse as different types.
  in_step(steps, named("Verify traffic loss (if any) within expected tolerance on traffic generator device '{}'", device),
          [&](py::object step) -> py::object {
            if (kit::truth(option(self, "tgn_disable_check_traffic_loss")))
              return pass_step(step, skip_text("tgn_disable_check_traffic_loss"));
            kit::global("log").attr("info")(
                kit::global("banner")("Checking for traffic outage/loss on all configured traffic streams"));
            // An empty dictionary goes to the check when the user gave no stream file, so
            // `outage_dict` is passed in either case.
            py::object streams_dict = py::dict();
            if (kit::truth(option(self, "tgn_traffic_streams_data"))) streams_dict = stream_data(self, device);
            // Becomes true only after `check_traffic_loss` returns, so the passing result below
            // cannot follow a handled error.
            bool within = false;
            // Used directly in place of `guarded` because the error is also logged before the step
            // is failed.
            catching_tgn_error(
                [&] {
                  py::object check = device.attr("check_traffic_loss");
                  check(py::arg("max_outage") = option(self, "tgn_traffic_outage_tolerance"),
                        py::arg("loss_tolerance") = option(self, "tgn_traffic_loss_tolerance"),
                        py::arg("rate_tolerance") = option(self, "tgn_traffic_rate_tolerance"),
                        py::arg("check_iteration") = option(self, "tgn_stabilization_iteration"),
                        py::arg("check_interval") = option(self, "tgn_stabilization_interval"),
                        py::arg("traffic_streams") = option(self, "tgn_check_traffic_streams"),
                        py::arg("outage_dict") = streams_dict,
                        py::arg("disable_port_pair") = option(self, "tgn_disable_port_pair_filter"));
                  within = true;
                },
                [&](py::handle error) {
                  kit::global("log").attr("error")(error);
                  step.attr("failed")(py::arg("from_exception") = error,
                                      py::arg("reason") = "Traffic outage/loss observed for configured traffic streams.");
                });
            if (within) return pass_step(step, "Traffic outage/loss is within expected thresholds for all traffic streams.");
            return py::none();
          });
}

// Takes one device through the whole sequence before touching the next. A signal that escapes a
// step therefore ends the routine with the later devices not yet connected.
py::object initialize_traffic(kit::Args &a) {
  py::handle self = a[0], testbed = a[1], steps = a[2];
  log_opening(self, "Connect to traffic generator device and configure/start traffic");
  py::object devices = select_generators(self, testbed);
  for (py::handle device : devices) {
    // Checked per device, inside the loop. If A is mapped and B is not, A has gone through its
    // steps by the time B's check skips the section.
    check_mapped(self, device);
    connect_step(steps, device);
    // The order of the calls carries meaning: the configuration and ports come before the
    // protocols, the streams are regenerated before they are applied, and the loss check comes
    // last, after traffic has started and statistics are cleared.
    load_and_assign_step(self, steps, device);
    timed_step(self, steps, device, START_PROTOCOLS);
    regenerate_step(self, steps, device);
    timed_step(self, steps, device, APPLY_TRAFFIC);
    arp_ns_step(self, steps, device);
    timed_step(self, steps, device, START_TRAFFIC);
    timed_step(self, steps, device, CLEAR_STATISTICS);
    statistics_view_step(self, steps, device);
    traffic_loss_step(self, steps, device);
  }
  return py::none();
}

}  // namespace

namespace stagecore {

// The order of the names here fixes the indexes that `initialize_traffic` reads: 0 is self, 1 is
// testbed and 2 is steps.
void define_traffic(py::module_ &m) {
  kit::def(m, "initialize_traffic", {"self", "testbed", "steps"}, initialize_traffic,
           "Connect to traffic generator device, load configuration, start protocols and traffic");
}

}  // namespace stagecore

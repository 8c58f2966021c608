// profile_traffic: saves each traffic generator's table of configured streams in the run directory
// and compares it with the script's golden profile; stop_traffic: stops protocols and traffic at
// common cleanup and, when asked, removes the generators' configuration.
#include "traffic.hpp"

namespace py = pybind11;
using namespace stagecore::traffic;

namespace {

// The current table of one device: set only by that device's own create step, so a compare step
// never sees another generator's streams.
struct CurrentProfile {
  // Set after the create call has returned, so it tells a stored table from the null handle that a
  // default py::object holds.
  bool taken = false;
  py::object table;
};

// Fills current for compare_step, which must therefore run after this step for the same device.
// The table is kept in memory as well as pickled, and the comparison uses the one in memory.
void create_and_save_step(py::handle self, py::handle steps, py::handle device, CurrentProfile &current) {
  in_step(steps, named("Create and save traffic profile of configured streams on traffic generator device '{}'", device),
          [&](py::object step) {
            guarded(step,
                    named_later("Error while creating snapshot profile of traffic stream configured on traffic generator "
                          "device '{}'",
                          device),
                    [&] {
                      // The method is looked up inside the guarded call, so a device that lacks it
                      // is handled in the same way as a create call that raises.
                      py::object create = device.attr("create_traffic_streams_table");
                      current.table = create(py::arg("set_golden") = true,
                                             py::arg("clear_stats") = option(self, "tgn_disable_profile_clear_stats"),
                                             py::arg("clear_stats_time") = option(self, "tgn_clear_stats_time"));
                      // Comes after the assignment: if the lookup, an option or the call raises,
                      // the flag stays false and compare_step can tell that there is no table.
                      current.taken = true;
                    });
            kit::global("log").attr("info")(
                named("Successfully created snapshot profile of traffic streams configured on traffic generator "
                      "device '{}'",
                      device));
            // Saving has its own handler because its failure has a different reason from a failed
            // create call; by now current is already filled.
            try {
              kit::global("pickle_traffic")(py::arg("tgn_profile") = current.table,
                                            py::arg("tgn_profile_name") = "golden_traffic_profile");
            } catch (py::error_already_set &e) {
              // Errors that is_ordinary rejects travel on unchanged and are not turned into a step
              // failure.
              if (!kit::is_ordinary(e)) throw;
              kit::Handling handling(e);
              // No return follows, so leaving the step here depends on failed() raising; if it
              // returned, control would reach pass_step below.
              step.attr("failed")(py::arg("from_exception") = e.value(),
                                  py::arg("reason") = "Error while saving golden traffic profile to runtime logs");
            }
            return pass_step(step, "Saved traffic profile to runtime logs");
          });
}

// Works through its preconditions in order: a golden profile was named, it can be unpacked, and a
// current table exists. The two tables are compared after that. It reads current and leaves it
// unchanged.
void compare_step(py::handle self, py::handle steps, py::handle device, const CurrentProfile &current) {
  in_step(steps, named("Compare current traffic profile to golden traffic profile for traffic generator device '{}", device),
          [&](py::object step) {
            // Reported on the step, so the next generators are still profiled.
            if (!kit::truth(option(self, "tgn_golden_profile")))
              return pass_step(step, "SKIP: 'tgn_golden_profile' not provided.");
            kit::global("log").attr("info")(kit::global("banner")("User Provided Golden Traffic Profile"));
            // Declared outside the try block because the log line and the comparison below still
            // need it.
            py::object golden;
            try {
              // An ordinary error from reading the option or unpacking the profile becomes this
              // step's failure, with the error attached.
              golden = kit::global("unpickle_traffic")(option(self, "tgn_golden_profile"));
            } catch (py::error_already_set &e) {
              if (!kit::is_ordinary(e)) throw;
              kit::Handling handling(e);
              step.attr("failed")(py::arg("from_exception") = e.value(),
                                  py::arg("reason") = "Error while unpacking golden traffic profile into table format");
            }
            // Logged before the comparison, so the expected values are in the log even when the
            // comparison then fails.
            kit::global("log").attr("info")(golden);
            // Without this check a create step that ended without a table would lead to a null
            // handle being passed as profile1.
            if (!current.taken)
              step.attr("failed")(py::arg("reason") = named(
                                      "No current traffic profile of traffic generator device '{}' to compare", device));
            // The first callable does the comparison; the second turns a caught error into the
            // step's failure.
            catching_tgn_error(
                [&] {
                  py::object compare = device.attr("compare_traffic_profile");
                  // The result of the call is not examined, so a difference fails the step through
                  // an exception and not through a false return value. The current table goes in
                  // as profile1 and the golden one as profile2.
                  compare(py::arg("profile1") = current.table, py::arg("profile2") = golden,
                          py::arg("loss_tolerance") = option(self, "tgn_profile_traffic_loss_tolerance"),
                          py::arg("rate_tolerance") = option(self, "tgn_profile_rate_loss_tolerance"));
                },
                [&](py::handle error) {
                  // The failure reason below is fixed text, so the error's own details are written
                  // to the log here.
                  kit::global("log").attr("error")(error);
                  step.attr("failed")(
                      py::arg("reason") = "Unexpected differences while comparing current traffic to golden traffic profile");
                });
            return pass_step(step, "Verified key, values between current traffic profile and golden traffic profile match");
          });
}

// Handles the selected generators one after another: the mapping check, connection, creation and
// comparison for one device come before the next device is touched.
py::object profile_traffic(kit::Args &a) {
  py::handle self = a[0], testbed = a[1], steps = a[2];
  log_opening(self, "Create profile of traffic streams and compare to golden profile");
  py::object devices = select_generators(self, testbed);
  for (py::handle device : devices) {
    check_mapped(self, device);
    // Declared inside the loop so that every device starts with taken false and no table left over
    // from the device before it.
    CurrentProfile current;
    connect_step(steps, device);
    create_and_save_step(self, steps, device, current);
    compare_step(self, steps, device, current);
  }
  return py::none();
}

// A cleanup step: one device call given the script's wait time.
struct StopStep {
  // title, failure and success are format texts whose '{}' takes the device. method is the name of
  // an attribute on the device, and wait_option is the script option that holds the wait time.
  // With STOP_TRAFFIC, for example, the step calls the device's stop_traffic with wait_time set to
  // the value of tgn_stop_traffic_time.
  const char *title, *method, *wait_option, *failure, *success;
};

const StopStep STOP_PROTOCOLS{"Stop protocols on traffic generator device '{}'", "stop_all_protocols",
                              "tgn_stop_protocols_time",
                              "Error while stoping all protocols on traffic generator device '{}'",
                              "Successfully stopped all protocols on traffic generator device '{}'"};
const StopStep STOP_TRAFFIC{"Stop L2/L3 traffic on traffic generator device '{}'", "stop_traffic", "tgn_stop_traffic_time",
                            "Unable to stop L2/L3 traffic on traffic generator device '{}'",
                            "Successfully stopped L2/L3 traffic on traffic generator device '{}'"};
// Unlike the two steps above, this one runs only when the tgn_remove_configuration option is true.
const StopStep REMOVE_CONFIGURATION{"Remove configuration on traffic generator device '{}'", "remove_configuration",
                                    "tgn_remove_configuration_time",
                                    "Unable to remove configuration on traffic generator device '{}'",
                                    "Successfully removed configuration on traffic generator device '{}'"};

// Runs any StopStep; a further cleanup action of the same shape needs a new constant and a call in
// stop_traffic, not another function.
void stop_step(py::handle self, py::handle steps, py::handle device, const StopStep &s) {
  in_step(steps, named(s.title, device), [&](py::object step) {
    guarded(step, named_later(s.failure, device), [&] {
      // The method name is data here, so it is looked up at run time; doing so inside the guarded
      // call gives a missing method the step's own failure text.
      py::object operation = attribute(device, s.method);
      // Passes one value, by the keyword wait_time, so a device method used in a StopStep has to
      // accept that keyword.
      kit::vectorcall(operation, {option(self, s.wait_option)}, TRAFFIC_KEYWORD("wait_time"));
    });
    return pass_step(step, named(s.success, device));
  });
}

// Selects, checks and connects to the generators as profile_traffic does, so it does not rely on a
// connection left by an earlier section.
py::object stop_traffic(kit::Args &a) {
  py::handle self = a[0], testbed = a[1], steps = a[2];
  log_opening(self, "Stop protocols and traffic on traffic generator");
  py::object devices = select_generators(self, testbed);
  for (py::handle device : devices) {
    check_mapped(self, device);
    connect_step(steps, device);
    // The order matters: protocols stop first, then traffic, and the configuration that both
    // depend on is removed last.
    stop_step(self, steps, device, STOP_PROTOCOLS);
    stop_step(self, steps, device, STOP_TRAFFIC);
    if (kit::truth(option(self, "tgn_remove_configuration"))) stop_step(self, steps, device, REMOVE_CONFIGURATION);
  }
  return py::none();
}

}  // namespace

namespace stagecore {

// The names in braces are the Python parameters, in the order in which the functions read a[0],
// a[1] and a[2]; changing one side alone would mix up the arguments.
void define_traffic_profile(py::module_ &m) {
  kit::def(m, "profile_traffic", {"self", "testbed", "steps"}, profile_traffic,
           "Connect to traffic generator device, create traffic profile, compare to golden profile");
  kit::def(m, "stop_traffic", {"self", "testbed", "steps"}, stop_traffic);
}

}  // namespace stagecore

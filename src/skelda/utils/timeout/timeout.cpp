// Polling with a time budget (Timeout), and a section result collected while work runs and applied
// at its end (TempResult).
//
//   timeout = Timeout(max_time=60, interval=5)
//   while timeout.iterate():
//       if check(): break
//       timeout.sleep()
//
// The clock and the pause are read through the module's `time` at every call, so a test can drive
// a Timeout with a fake clock. All arithmetic is the interpreter's, so any number type works.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

constexpr const char *START_MESSAGE =
    "Starting a timeout with maximum time of {mt} seconds with interval of {i} seconds, Test case will fail after "
    "the maximum time set";
constexpr const char *LAST_ATTEMPT_MESSAGE = "Performing the last attempt";
constexpr const char *OUT_OF_TIME_MESSAGE = "Ran out of time for this timeout";
constexpr const char *NO_SLEEP_MESSAGE = "0 second remaining; Will not sleep";
constexpr const char *SLEEPING_MESSAGE =
    "{0:.2f} seconds remaining; Sleeping for {1:.2f} seconds. '{v}' attempt(s) have been performed";

// The outcome values of the framework, in the order `result()` tries them, with the name of the
// container method that applies each.
constexpr const char *OUTCOMES[][2] = {{"Passed", "passed"},   {"Failed", "failed"},   {"Aborted", "aborted"},
                                       {"Errored", "errored"}, {"Skipped", "skipped"}, {"Blocked", "blocked"},
                                       {"Passx", "passx"}};

// `left < right`, taken as a truth value.
bool less_than(py::handle left, py::handle right) { return kit::truth(kit::rich_compare(left, right, Py_LT)); }

// ---------------------------------------------------------------------------------------------
// Timeout

bool timeout_disabled(py::handle self);
bool last_attempt_made(py::handle self, py::handle deadline);
void log_unless_disabled(py::handle self, py::handle message);

struct TimeoutInitArg {
  enum { kSelf, kMaxTime, kInterval, kDisableLog, kCount };
};

py::object timeout_init(kit::Args &a) {
  py::handle self = a[TimeoutInitArg::kSelf], max_time = a[TimeoutInitArg::kMaxTime],
             interval = a[TimeoutInitArg::kInterval], disable_log = a[TimeoutInitArg::kDisableLog];
  self.attr("max_time") = max_time;
  self.attr("interval") = interval;
  self.attr("snapshot_time") = kit::now();
  self.attr("one_more_time") = py::bool_(false);
  self.attr("count") = py::int_(1);
  self.attr("disable_log") = disable_log;
  if (kit::truth(max_time) && kit::truth(interval) && !kit::truth(disable_log)) {
    py::str message = kit::format(START_MESSAGE, py::arg("mt") = max_time, py::arg("i") = interval);
    kit::global("log").attr("info")(message);
  }
  return py::none();
}

// The deadline, recomputed at every read so a changed `max_time` moves it at once.
py::object timeout_timeout(kit::Args &a) {
  py::object snapshot_time = a[0].attr("snapshot_time");
  return snapshot_time + py::object(a[0].attr("max_time"));
}

// True when an attempt is to be made now. A pause shortened to end at the deadline grants one
// last attempt there, without reading the clock again; after it the budget is spent, whatever the
// clock says (a clock that stands still, or reads the deadline itself, would otherwise grant a
// last attempt after every pause), until `max_time` moves the deadline.
py::object timeout_iterate(kit::Args &a) {
  py::handle self = a[0];
  if (timeout_disabled(self)) return py::bool_(false);
  if (kit::truth(self.attr("one_more_time"))) {
    log_unless_disabled(self, py::str(LAST_ATTEMPT_MESSAGE));
    self.attr("one_more_time") = py::bool_(false);
    self.attr(KIT_NAME("_last_attempt_at")) = self.attr("timeout");
    return py::bool_(true);
  }
  py::object deadline = self.attr("timeout");
  py::object keep_going = py::bool_(false);
  if (!last_attempt_made(self, deadline)) {
    keep_going = kit::rich_compare(kit::now(), deadline, Py_LT);
  }
  if (!kit::truth(keep_going)) log_unless_disabled(self, py::str(OUT_OF_TIME_MESSAGE));
  return keep_going;
}

// Pauses for the interval, or for the time left when that is shorter (and then grants one last
// attempt at the deadline); counts the attempt just made.
py::object timeout_sleep(kit::Args &a) {
  py::handle self = a[0];
  if (timeout_disabled(self)) return py::none();
  py::object deadline = self.attr("timeout");
  py::object remaining_time = deadline - kit::now();
  if (less_than(remaining_time, py::int_(0)) || last_attempt_made(self, deadline)) {
    log_unless_disabled(self, py::str(NO_SLEEP_MESSAGE));
    return py::none();
  }
  py::object interval = self.attr("interval");
  py::object sleep_time = interval;
  if (less_than(remaining_time, interval)) {
    sleep_time = remaining_time;
    self.attr("one_more_time") = py::bool_(true);
  }
  py::object count = self.attr("count");
  log_unless_disabled(self, kit::format(SLEEPING_MESSAGE, remaining_time, sleep_time, py::arg("v") = count));
  self.attr("count") = count + py::int_(1);
  kit::global("time").attr("sleep")(sleep_time);
  return py::none();
}

// True once the last attempt at `deadline` has been granted.
bool last_attempt_made(py::handle self, py::handle deadline) {
  py::object granted_at = kit::attr_or(self, KIT_NAME("_last_attempt_at"), py::object());
  return granted_at && kit::equal(granted_at, deadline);
}

// With neither a budget nor an interval there is nothing to poll: spent from the start.
bool timeout_disabled(py::handle self) {
  return py::object(self.attr("max_time")).is_none() && py::object(self.attr("interval")).is_none();
}

void log_unless_disabled(py::handle self, py::handle message) {
  if (!kit::truth(self.attr("disable_log"))) kit::global("log").attr("info")(message);
}

// ---------------------------------------------------------------------------------------------
// TempResult

py::object temp_result_init(kit::Args &a) {
  py::handle self = a[0];
  self.attr("container") = a[1];
  self.attr("goto") = py::none();
  self.attr("temp_result") = kit::global("Passed");
  self.attr("reason") = py::none();
  self.attr("from_exception") = py::none();
  return py::none();
}

// One record, not a history: the last recording wins, all four fields at once.
struct UpdateResultArg {
  enum { kSelf, kTempResult, kReason, kFromException, kGoto, kCount };
};

py::object temp_result_update_result(kit::Args &a) {
  py::handle self = a[UpdateResultArg::kSelf], reason = a[UpdateResultArg::kReason];
  kit::global("log").attr("info")(reason);
  self.attr("temp_result") = a[UpdateResultArg::kTempResult];
  self.attr("reason") = reason;
  self.attr("goto") = a[UpdateResultArg::kGoto];
  self.attr("from_exception") = a[UpdateResultArg::kFromException];
  return py::none();
}

// A recording method (`passed`, `failed`, ...): records the outcome named `outcome` and returns
// what the recording step returns.
struct RecordingArg {
  enum { kSelf, kReason, kFromException, kGoto };
};

kit::Impl recording_method(const char *outcome) {
  return [outcome](kit::Args &a) {
    return a[RecordingArg::kSelf].attr("_update_result")(
        py::arg("temp_result") = kit::global(outcome), py::arg("reason") = a[RecordingArg::kReason],
        py::arg("from_exception") = a[RecordingArg::kFromException], py::arg("goto") = a[RecordingArg::kGoto]);
  };
}

// Applies the record through the container's method of the same outcome; `goto` is passed only
// when there is a jump target.
py::object temp_result_result(kit::Args &a) {
  py::handle self = a[0];
  py::dict kwargs;
  kwargs["reason"] = self.attr("reason");
  kwargs["from_exception"] = self.attr("from_exception");
  py::object goto_ = self.attr("goto");
  if (kit::truth(goto_)) kwargs["goto"] = goto_;
  py::object outcome = self.attr("temp_result");
  for (const auto &entry : OUTCOMES) {
    if (!kit::equal(outcome, kit::global(entry[0]))) continue;
    py::object(self.attr("container")).attr(entry[1])(**kwargs);
    break;
  }
  return py::none();
}

void define_timeout(py::module_ &m) {
  kit::Class timeout(m, "Timeout");
  timeout.def("__init__",
              kit::slots<TimeoutInitArg>({"self", "max_time", "interval", kit::arg("disable_log", py::bool_(false))}),
              timeout_init);
  timeout.def_property("timeout", timeout_timeout);
  timeout.def("iterate", {"self"}, timeout_iterate);
  timeout.def("sleep", {"self"}, timeout_sleep);
  timeout.finish();
}

void define_temp_result(py::module_ &m) {
  kit::Class temp_result(m, "TempResult");
  temp_result.def("__init__", {"self", kit::arg("container", py::none())}, temp_result_init);
  const kit::Signature recording{"self", kit::arg("reason", py::none()), kit::arg("from_exception", py::none()),
                                 kit::arg("goto", py::none())};
  for (const auto &entry : OUTCOMES) temp_result.def(entry[1], recording, recording_method(entry[0]));
  temp_result.def("_update_result",
                  kit::slots<UpdateResultArg>({"self", "temp_result", "reason", "from_exception", "goto"}),
                  temp_result_update_result);
  temp_result.def("result", {"self"}, temp_result_result);
  temp_result.finish();
}

}  // namespace

KIT_MODULE(timeout, m) {
  m.attr("time") = py::module_::import("time");
  m.attr("logging") = py::module_::import("logging");
  py::object results = py::module_::import("trovan.results");
  for (const auto &entry : OUTCOMES) m.attr(entry[0]) = results.attr(entry[0]);
  m.attr("log") = kit::module_logger();
  define_timeout(m);
  define_temp_result(m);
}

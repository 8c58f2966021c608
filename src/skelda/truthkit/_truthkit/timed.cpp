// Timed predicates: a polling loop over a time budget on the wall clock, and the prerequisites that
// wait for all their objects to have tested true (Prerequisite) or watch that they stay true
// (PrerequisiteWhile). `time.time`, `time.sleep` and DEFAULT_INTERVAL are read at each use.
#include "truthkit.hpp"

namespace truthkit {
namespace {

constexpr const char *BOTH_GIVEN = "timeout and iterations are mutually exclusive, yet they were both specified.";
constexpr const char *NEITHER_GIVEN = "Neither timeout nor iterations were specified.  Please specify at least one.";
constexpr const char *SHORT_TIMEOUT =
    "The timeout was specified as {}, which being less than the interval value {} could lead to unnecessary waiting.";
constexpr const char *REASSIGNED = "Reassigning the default interval value to {}.";
constexpr const char *NOT_CALLABLE = "testFunction must be a callable.";
constexpr const char *RUN_START = "{} is checking predicates over {:0.1f}s at {:0.1f}s intervals.";
constexpr const char *ELAPSED = "Elapsed time [{:0.1f}s of {:0.1f}s] ";
constexpr const char *SLEEPING = "Sleeping remaining {:0.1f} seconds in interval";

// Uses the interpreter's own subtraction, so ints, floats and other number types mix as they would
// in Python code.
py::object minus(py::handle a, py::handle b) { return kit::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

// kwargs.pop(name, fallback)
py::object take(py::dict &kwargs, const char *name, py::object fallback) {
  return kwargs.attr("pop")(name, fallback);
}

// ---------------------------------------------------------------------------------------------
// TimedPredicate

py::object timed_init(kit::Args &a) {
  py::handle self = a[0];
  py::dict kwargs = a.dict_at(2);
  // Set before anything can raise or read it: None means "no run yet" to time_remaining and to
  // dump().
  kit::set_attr(self, KIT_NAME("last_elapsed_time"), py::none());
  py::object default_interval = kit::global("DEFAULT_INTERVAL");
  py::object timeout = take(kwargs, "timeout", py::none());
  py::object iterations = take(kwargs, "iterations", py::none());
  py::object interval = take(kwargs, "interval", default_interval);
  // Presence is judged by truth, so 0 counts as not given: timeout=0 with iterations=3 is
  // accepted, while timeout=0 alone raises NEITHER_GIVEN.
  const bool has_timeout = kit::truth(timeout), has_iterations = kit::truth(iterations);
  if (has_timeout && has_iterations) kit::raise(PyExc_ValueError, BOTH_GIVEN);
  if (!has_timeout && !has_iterations) kit::raise(PyExc_ValueError, NEITHER_GIVEN);
  if (has_iterations) {
    kit::set_attr(self, KIT_NAME("_iterations"), iterations);
    // The run loop knows only a time budget, so a count is turned into one: iterations=5 at
    // interval=2 gives a timeout of 10. Slow tests can therefore mean fewer than 5 passes.
    kit::set_attr(self, KIT_NAME("_timeout"), kit::checked(PyNumber_Multiply(iterations.ptr(), interval.ptr())));
  } else {
    if (less(timeout, interval)) {
      py::str short_timeout = kit::format(SHORT_TIMEOUT, timeout, interval);
      kit::global("logger").attr("warning")(short_timeout);
      // Compared by value, so an interval passed explicitly but equal to the default is shortened
      // too. With timeout=3 and a default of 10 the interval becomes 3; with an explicit
      // interval=5 there is only the warning, and a quick pass still sleeps until 5.
      if (kit::equal(interval, default_interval)) {
        py::str reassigned = kit::format(REASSIGNED, timeout);
        kit::global("logger").attr("warning")(reassigned);
        // Changes this object's interval only; the module's DEFAULT_INTERVAL keeps its value.
        interval = timeout;
      }
    }
    kit::set_attr(self, KIT_NAME("_timeout"), timeout);
  }
  kit::set_attr(self, KIT_NAME("_interval"), interval);
  kit::set_attr(self, KIT_NAME("object_list"), flattened_list(kit::new_list(a[1])));
  return py::none();
}

// Passes start once per interval while the budget lasts; each is measured from its own start. The
// budget is checked only as a pass is about to begin, so a run may outlast it by one interval.
py::object timed_iterate(kit::Args &a) {
  py::handle self = a[0];
  py::object test_function = a.get(1);
  if (!PyCallable_Check(test_function.ptr())) kit::raise(PyExc_ValueError, NOT_CALLABLE);
  py::str run_start = kit::format(RUN_START, kit::class_name(self), self.attr("_timeout"), self.attr("_interval"));
  kit::global("logger").attr("debug")(run_start);
  // The interval and the end time are fixed here, so changing `_interval` or `_timeout` during a
  // run does not alter its schedule.
  py::object interval = self.attr("_interval");
  py::object start = kit::now();
  py::object end = kit::checked(PyNumber_Add(start.ptr(), py::object(self.attr("_timeout")).ptr()));
  py::object pass_start = start;
  // With timeout=10, interval=3 and quick tests, passes start at about 0, 3, 6 and 9; the last
  // sleeps until 12, where the comparison fails and the loop ends.
  while (less(pass_start, end)) {
    py::object cstime = pass_start;
    // Refreshed before the test so that test code reading time_remaining sees the budget as it
    // stands at this pass.
    kit::set_attr(self, KIT_NAME("last_elapsed_time"), minus(kit::now(), start));
    py::str elapsed = kit::format(ELAPSED, self.attr("last_elapsed_time"), self.attr("_timeout"));
    kit::global("logger").attr("debug")(elapsed);
    try {
      test_function();
    } catch (py::error_already_set &e) {
      // Raising is how a test function ends the run early, so this path also serves normal
      // success. The elapsed time is brought up to date before the error goes on to polling_run or
      // another caller.
      kit::Handling handling(e);  // an error while measuring chains to the test's, as in a `finally`
      kit::set_attr(self, KIT_NAME("last_elapsed_time"), minus(kit::now(), start));
      throw;
    }
    kit::set_attr(self, KIT_NAME("last_elapsed_time"), minus(kit::now(), start));
    // Looked up on the object, so a subclass may replace the wait. Its return value becomes the
    // next pass's start: if a test takes 4s at interval 3, the next pass begins at 4 and the one
    // after at 7, with no catching up.
    pass_start = self.attr("sleepUntilCheckIntervalExpired")(cstime, interval);
    kit::set_attr(self, KIT_NAME("last_elapsed_time"), minus(pass_start, start));
  }
  return a.get(2);
}

py::object sleep_until_interval_expired(kit::Args &a) {
  py::object dtime = minus(kit::now(), a[0]);
  // With cstime=100, interval=3 and the clock at 101.5, this sleeps 1.5s. Once the interval is
  // used up the sleep is skipped, which also keeps a negative value from time.sleep, which would
  // raise ValueError.
  if (less(dtime, a[1])) {
    py::object time_to_sleep = minus(a[1], dtime);
    py::str sleeping = kit::format(SLEEPING, time_to_sleep);
    kit::global("logger").attr("debug")(sleeping);
    kit::global("time").attr("sleep")(time_to_sleep);
  }
  return kit::now();
}

py::object time_remaining(kit::Args &a) {
  py::handle self = a[0];
  py::object elapsed = self.attr("last_elapsed_time");
  py::object timeout = self.attr("_timeout");
  // None (no run yet) and a zero elapsed time both mean that the whole budget is left.
  if (!kit::truth(elapsed)) return timeout;
  py::object rest = minus(timeout, elapsed);
  // A run can outlast its budget, so the difference may be negative: timeout 10 with 12 elapsed
  // gives 0, not -2.
  if (less(rest, py::int_(0))) return py::int_(0);
  return rest;
}

// ---------------------------------------------------------------------------------------------
// Prerequisites

py::object prerequisite_init(kit::Args &a) {
  // Lets dump() work before the first run, when there is no AND predicate to describe.
  kit::set_attr(a[0], KIT_NAME("andPredicate"), py::none());
  py::list args(0);
  args.append(a[0]);
  for (py::handle arg : a.tuple_at(1)) args.append(arg);
  // Calls TimedPredicate's __init__ directly with self put in front of the objects, and hands the
  // keywords on unchanged, so the timeout, iterations and interval rules are those of timed_init.
  kit::checked(
      PyObject_Call(py::object(bound().timed.attr("__init__")).ptr(), py::tuple(args).ptr(), a.dict_at(2).ptr()));
  return py::none();
}

// One polling run over a new AND of the objects; the signal `ends_run` ends it early with `on_signal`.
py::object polling_run(py::handle self, bool on_timeout, py::handle ends_run, bool on_signal) {
  // The AND gets its objects from a tuple copy and is built anew for each run, so objects dropped
  // in an earlier run are tested again and `object_list` keeps its full contents.
  py::object objects = kit::checked(PySequence_Tuple(py::object(self.attr("object_list")).ptr()));
  kit::set_attr(self, KIT_NAME("andPredicate"), bound().and_predicate(*objects));
  try {
    py::dict options;
    // Looked up on the object: this is where Prerequisite and PrerequisiteWhile supply their
    // different passes to the same loop.
    options["testFunction"] = self.attr("test_during_iteration");
    options["valToReturnOnTimeout"] = py::bool_(on_timeout);
    return self.attr("timed_iterate")(**options);
  } catch (py::error_already_set &e) {
    // Only the expected signal is turned into a result. Any other error, the opposite signal
    // included, leaves test() as an error.
    if (!e.matches(ends_run)) throw;
    return py::bool_(on_signal);
  }
}

// The two tests mirror each other: here running out of time is False and the true signal gives
// True; in while_test surviving the budget is True and the false signal gives False.
py::object prerequisite_test(kit::Args &a) { return polling_run(a[0], false, bound().true_signal, true); }
py::object while_test(kit::Args &a) { return polling_run(a[0], true, bound().false_signal, false); }

// One pass: done when every remaining object holds; otherwise report, and drop those that passed.
py::object prerequisite_pass(kit::Args &a) {
  py::object and_predicate = a[0].attr("andPredicate");
  // The truth test runs the AND over the objects still in it; the signal then passes through
  // timed_iterate, which records the elapsed time, and is caught in polling_run.
  if (kit::truth(and_predicate)) kit::raise(bound().true_signal);
  // The report is taken before the removal, so it describes the AND as it was just tested, before
  // its passed objects are dropped.
  py::object report = and_predicate.attr("dump")();
  kit::global("logger").attr("info")(report);
  and_predicate.attr("remove_last_passed")();
  return py::none();
}

py::object while_pass(kit::Args &a) {
  // Nothing is removed here, unlike in prerequisite_pass: an object that held once must be tested
  // again on later passes.
  if (!kit::truth(a[0].attr("andPredicate"))) kit::raise(bound().false_signal);
  return py::none();
}

py::object prerequisite_dump(kit::Args &a) {
  py::handle self = a[0];
  py::object elapsed = self.attr("last_elapsed_time");
  py::object shown = py::none();
  // Rounds by way of text and back to a float, so 1.234 shows as 1.23 and 2.0 as 2.0 rather than
  // 2.00. None or 0 shows as None.
  if (kit::truth(elapsed)) shown = py::float_(kit::format("{0:.2f}", elapsed));
  py::str head = kit::format_value(kit::class_name(self)) + py::str(" (max wait time: ") +
                 kit::format_value(self.attr("_timeout")) + py::str(", last elapsed: ") + kit::format_value(shown);
  py::object and_predicate = self.attr("andPredicate");
  // Before the first run the text ends here, as in "Prerequisite (max wait time: 10, last elapsed:
  // None)".
  if (and_predicate.is_none()) return head + py::str(")");
  return head + py::str(", \n") + kit::format_value(and_predicate.attr("dump")()) + py::str(")");
}

}  // namespace

void define_timed(py::module_ &m) {
  // Needs define_predicate to have run, as the base comes from bound(). No test() is defined here,
  // so a plain TimedPredicate inherits the one that gives False.
  kit::Class timed(m, "TimedPredicate", kit::bases(bound().predicate),
                   "TimedPredicate Class\n\n"
                   "Polls over a time budget: timeout seconds, or iterations times interval seconds\n"
                   "(interval defaults to DEFAULT_INTERVAL).");
  timed.def("__init__", {"self", kit::varargs("test_args"), kit::varkw()}, timed_init);
  // polling_run passes these parameters by keyword, so renaming one here means renaming it there
  // too.
  timed.def("timed_iterate", {"self", "testFunction", "valToReturnOnTimeout"}, timed_iterate,
            "Calls testFunction once per interval until the budget is used up, then returns\n"
            "valToReturnOnTimeout. testFunction ends the run early by raising.");
  timed.def_staticmethod("sleepUntilCheckIntervalExpired", {"cstime", "interval"}, sleep_until_interval_expired,
                         "Sleeps out what is left of the interval begun at cstime; returns the time after.");
  timed.def_property("time_remaining", time_remaining, {}, {}, "Seconds left of the budget, never below 0.");
  // Must be stored before a Prerequisite is created: the class statement below uses it as base and
  // prerequisite_init calls its __init__.
  bound().timed = timed.finish();

  kit::Class prerequisite(m, "Prerequisite", kit::bases(bound().timed),
                          "Prerequisite Class\n\n"
                          "True when every object has tested true within the budget; an object that passed\n"
                          "is not tested again in the same run.");
  prerequisite.def("__init__", {"self", kit::varargs("test_args"), kit::varkw()}, prerequisite_init);
  prerequisite.def("test_during_iteration", {"self"}, prerequisite_pass);
  prerequisite.def("test", {"self"}, prerequisite_test);
  prerequisite.def("dump", {"self"}, prerequisite_dump);
  py::object Prerequisite = prerequisite.finish();

  // Inherits __init__ and dump() from Prerequisite and replaces just the pass and the test, which
  // have to change together because each pass raises the signal its test waits for.
  kit::Class while_cls(m, "PrerequisiteWhile", kit::bases(Prerequisite),
                       "PrerequisiteWhile Class\n\n"
                       "True when every object keeps testing true for the whole budget; false at the first\n"
                       "object that tests false.");
  while_cls.def("test_during_iteration", {"self"}, while_pass);
  while_cls.def("test", {"self"}, while_test);
  while_cls.finish();
}

}  // namespace truthkit

// What the traffic generator routines share: the script's options, the step contexts, the guarded
// device calls, and the selection, mapping check and connect step of the newer routines.
#pragma once

#include "stagecore.hpp"

namespace stagecore::traffic {
namespace py = pybind11;

inline constexpr const char *DOC_LINE =
    "For more information visit Skelda traffic section {url}/userguide/harness/user/traffic.html";

// `self.parent.<name>`, the parent fetched anew on every read.
inline py::object option(py::handle self, const char *name) { return self.attr(KIT_NAME("parent")).attr(name); }

// `text.format(device.name)`
inline py::str named(const char *text, py::handle device) {
  py::object name = device.attr(KIT_NAME("name"));
  return kit::call_method(py::str(text), KIT_NAME("format"), name);
}

// The step's `passed` with its one positional reason.
inline void pass_step(py::handle step, py::handle reason) { kit::call_method(step, KIT_NAME("passed"), reason); }
inline void pass_step(py::handle step, const char *reason) { pass_step(step, py::str(reason)); }

// The keyword names of one-keyword calls, made once (leaked, as statics holding objects must be).
inline py::handle keyword_names(py::handle interned_name) { return py::make_tuple(interned_name).release(); }
#define TRAFFIC_KEYWORD(text)                                                                              \
  ([]() -> ::pybind11::handle {                                                                            \
    static ::pybind11::handle names = ::stagecore::traffic::keyword_names(KIT_NAME(text));                 \
    return names;                                                                                          \
  }())

// The two opening info lines: the routine's purpose, then the documentation pointer.
inline void log_opening(py::handle self, const char *purpose) {
  kit::global("log").attr("info")(purpose);
  kit::global("log").attr("info")(kit::format(DOC_LINE, py::arg("url") = option(self, "url")));
}

// The `config` of the item under the first key of a device's configuration entries.
inline py::object first_item_config(py::handle configurations) {
  py::object first_key = kit::next_or_empty(py::iter(configurations));
  if (!first_key) kit::raise(PyExc_IndexError, "list index out of range");
  return configurations[first_key][py::str("config")];
}

// `with steps.start(title) as step: body(step)`: the step context's exit decides whether an
// exception leaving the body ends the routine (let through) or not (absorbed).
template <class Body>
void in_step(py::handle steps, py::handle title, Body &&body) {
  kit::with(kit::call_method(steps, KIT_NAME("start"), title), [&](py::object step) {
    body(step);
    return py::object(py::none());
  });
}

// `try: action() except SkeldaTgnError as e: on_error(e)`: only the module's own traffic
// generator error is caught; step and section signals pass untouched.
template <class Action, class OnError>
void catching_tgn_error(Action &&action, OnError &&on_error) {
  try {
    action();
  } catch (py::error_already_set &e) {
    if (!e.matches(kit::global("SkeldaTgnError"))) throw;
    kit::Handling handling(e);
    on_error(e.value());
  }
}

// A guarded device call: its SkeldaTgnError fails the step with `reason`, the error attached.
template <class Action>
void guarded(py::handle step, py::handle reason, Action &&action) {
  catching_tgn_error(std::forward<Action>(action), [&](py::handle error) {
    step.attr("failed")(py::arg("from_exception") = error, py::arg("reason") = reason);
  });
}

// The traffic generators of the testbed; the section is skipped when there is none.
py::object select_generators(py::handle self, py::handle testbed);

// The section is skipped for a device that the mapping datafile does not name.
void check_mapped(py::handle self, py::handle device);

// The connect step of the newer routines.
void connect_step(py::handle steps, py::handle device);

}  // namespace stagecore::traffic

// What the traffic generator routines share: the script's options, the step contexts, the guarded
// device calls, and the selection, mapping check and connect step of the newer routines.
#pragma once

#include "stagecore.hpp"

namespace stagecore::traffic {
namespace py = pybind11;

inline constexpr const char *DOC_LINE =
    "For more information visit Skelda traffic section {url}/userguide/harness/user/traffic.html";

// `getattr(obj, name)` for a literal name, interned once.
py::object attribute(py::handle obj, const char *name);

// `self.parent.<name>`, the parent fetched anew on every read.
inline py::object option(py::handle self, const char *name) {
  return attribute(kit::get_attr(self, KIT_NAME("parent")), name);
}

// `text.format(device.name)` for a literal text of the routines.
py::object named(const char *text, py::handle device);

// The same, made when called: a failure reason, which the Python form makes only in its except block.
inline auto named_later(const char *text, py::handle device) {
  return [text, device] { return named(text, device); };
}

// The step's `passed` with its one positional reason. The result signal it raises is a step's usual
// way out, so it comes back as an empty result with the error set, not thrown: a step body returns it
// at once (`return pass_step(...)`, or `if (!signal) return signal;` where more follows a `passed`
// that may return), and the step's exit takes it without a C++ exception.
[[nodiscard]] inline py::object pass_step(py::handle step, py::handle reason) {
  PyObject *stack[] = {step.ptr(), reason.ptr()};
  return py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(KIT_NAME("passed").ptr(), stack, 2, nullptr));
}
[[nodiscard]] inline py::object pass_step(py::handle step, const char *reason) {
  return pass_step(step, py::str(reason));
}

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
// exception leaving the body ends the routine (let through) or not (absorbed). The body returns what
// pass_step returned, or nothing.
template <class Body>
void in_step(py::handle steps, py::handle title, Body &&body) {
  kit::with(kit::call_method(steps, KIT_NAME("start"), title), [&](py::object step) -> py::object {
    if constexpr (std::is_void_v<decltype(body(step))>) {
      body(step);
      return py::none();
    } else {
      return body(step);
    }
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

// A guarded device call: its SkeldaTgnError fails the step with the reason `reason()` makes (made
// then, while the error is being handled), the error attached.
template <class Reason, class Action>
void guarded(py::handle step, Reason &&reason, Action &&action) {
  catching_tgn_error(std::forward<Action>(action), [&](py::handle error) {
    step.attr("failed")(py::arg("from_exception") = error, py::arg("reason") = reason());
  });
}

// The traffic generators of the testbed; the section is skipped when there is none.
py::object select_generators(py::handle self, py::handle testbed);

// The section is skipped for a device that the mapping datafile does not name.
void check_mapped(py::handle self, py::handle device);

// The connect step of the newer routines.
void connect_step(py::handle steps, py::handle device);

}  // namespace stagecore::traffic

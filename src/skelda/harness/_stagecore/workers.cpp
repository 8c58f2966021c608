// The parallel workers of the configuration road: `_configure_on_device` applies one item to one
// device (rendered text through the device's configure, or a file copied from the server) and
// `verify_configuration` retries the item's check within its time budget.
#include <vector>

#include "stagecore.hpp"

namespace py = pybind11;

namespace {

// The worker's arguments as a log line shows them: without the rendered configuration, which
// may hold secrets.
py::str shown(const py::dict &kwargs) {
  // The key is deleted from a shallow copy because the caller still needs its own dictionary with
  // the rendered text in place.
  py::dict copy = kit::checked<py::dict>(PyDict_Copy(kwargs.ptr()));
  if (PyDict_DelItemString(copy.ptr(), "rendered") < 0) {
    // A missing key is normal, as for a file copy, and its KeyError is cleared so that later
    // Python calls do not start with an error pending. Other errors are thrown on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::str(copy);
}

// Picks one road: no device is logged as an error, type "jinja" sends rendered text, a config_file
// is copied, and anything else is logged as nothing to do. These roads return None, so a caller
// learns of a failed configure or copy from the exception.
py::object configure_on_device(kit::Args &a) {
  py::dict kwargs = a.dict_at(0);
  py::object device = kit::get_or(kwargs, "device");
  py::object rendered = kit::get_or(kwargs, "rendered");
  py::object configure_arguments = kit::get_or(kwargs, "configure_arguments", py::dict());
  // Removed from kwargs, not just read, so that neither the copyfile call nor the log lines below
  // carry it.
  py::object type = kwargs.attr("pop")("type", py::none());
  py::object config_file = kit::get_or(kwargs, "config_file");
  if (!kit::truth(device)) {
    kit::global("log").attr("error")(py::str("No device ") + shown(kwargs));
    return py::none();
  }
  // Tested before config_file, so an item that has both is applied as rendered text.
  if (kit::same_or_equal(type, py::str("jinja"))) {
    stagecore::call_with_mapping(device.attr("configure"), py::make_tuple(rendered), configure_arguments,
                                 "configure()");
    return py::none();
  }
  if (kit::truth(config_file)) {
    py::object utility = kit::global("FileUtils").attr("from_device")(device);
    // Whatever is left in kwargs becomes a keyword of copyfile, device included, so a new worker
    // argument reaches copyfile too unless it is popped first.
    stagecore::call_with_mapping(utility.attr("copyfile"), py::tuple(), kwargs, "copyfile()");
    return py::none();
  }
  kit::global("log").attr("info")(py::str("Nothing to configure for device ") + py::str(device) + py::str(" with ") +
                                  shown(kwargs));
  return py::none();
}

// The verification method a dotted path names.
py::object load_method(py::handle method) {
  std::vector<py::object> parts;
  py::object failure;
  try {
    // Splits at the last dot: "pkg.checks.is_up" gives "pkg.checks" and "is_up". A name without a
    // dot gives one part where two are asked for, which leads to the "not a valid one" message.
    parts = kit::unpack(method.attr("rsplit")(".", 1), 2);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_Exception, kit::format("Method name '{m}' is not a valid one\n{e}", py::arg("m") = method,
                                                    py::arg("e") = py::str(e.value())));
  }
  // A separate try block, so a well-formed name that cannot be imported or lacks the attribute
  // gets its own message. The first part must be a module: a method inside a class cannot be
  // reached this way.
  try {
    py::object module = kit::global("importlib").attr("import_module")(parts[0]);
    return py::getattr(module, parts[1]);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_Exception, kit::format("Could not find '{m}' - It could not be loaded\n{e}",
                                                    py::arg("m") = method, py::arg("e") = py::str(e.value())));
  }
}

// One attempt: true when the method answered true; an error is logged and counts as a failure.
bool attempt(py::handle method, py::handle function, py::handle parameters) {
  try {
    // The conversion to true or false is inside the try block, so an error raised by the answer's
    // own truth test also counts as a failed attempt.
    return kit::truth(stagecore::call_with_mapping(function, py::tuple(), parameters, "verification method"));
  } catch (py::error_already_set &e) {
    // Errors that is_ordinary rejects end the retry loop instead of being logged and tried again.
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::global("log").attr("error")(kit::format("{method} has raised an exception - Trying again\n{e}",
                                                 py::arg("method") = method, py::arg("e") = py::str(e.value())));
    return false;
  }
}

// Returns None once an attempt succeeds and raises when the time budget runs out, so callers need
// not look at the return value.
py::object verify_configuration(kit::Args &a) {
  py::handle device = a[0], args = a[1];
  if (!kit::truth(args)) return py::none();
  // The values are tested for truth as well as presence, so a max_time or interval of 0 is
  // reported as missing.
  for (const char *key : {"method", "max_time", "interval"}) {
    py::str name(key);
    if (!kit::contains(args, name) || !kit::truth(args[name]))
      kit::raise_message(PyExc_Exception,
                         kit::format("timeout has been provided but '{v}' is missing", py::arg("v") = name));
  }
  py::object method = args[py::str("method")];
  // Loaded before the timeout is created, so a wrong method name fails at once and is not retried
  // until the time runs out.
  py::object function = load_method(method);
  py::object max_time = args[py::str("max_time")], interval = args[py::str("interval")];
  py::object parameters = kit::get_or(args, "parameters", py::dict());
  // Set after the parameters are read, so the device given to this function replaces a "device"
  // entry among them.
  parameters[py::str("device")] = device;
  kit::global("log").attr("info")(
      kit::format("{method} has been provided to verify the configuration", py::arg("method") = method));
  py::object timeout = kit::global("Timeout")(py::arg("max_time") = max_time, py::arg("interval") = interval);
  while (kit::truth(timeout.attr("iterate")())) {
    // Success returns before the sleep, so no interval is waited out after a good answer.
    if (attempt(method, function, parameters)) return py::none();
    timeout.attr("sleep")();
  }
  kit::raise_message(PyExc_Exception,
                     kit::format("{method} failed to verify the configuration", py::arg("method") = method));
}

}  // namespace

namespace stagecore {

void define_workers(py::module_ &m) {
  kit::def(m, "_configure_on_device", {kit::varkw("kwargs")}, configure_on_device,
           "Helper function for pcall to configure devices");
  kit::def(m, "verify_configuration", {"device", "args"}, verify_configuration);
}

}  // namespace stagecore

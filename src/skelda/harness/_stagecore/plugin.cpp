// delete_plugin: removes at common cleanup the debug plug-ins copied onto the devices at setup,
// answering each device's confirmation prompt.
#include "stagecore.hpp"

namespace py = pybind11;

namespace {

py::object confirming_dialog() {
  // Answers y whenever the output matches the delete question; loop_continue keeps the dialog
  // running afterwards, so a second prompt from the same command is answered too.
  py::object statement =
      kit::global("Statement")(py::arg("pattern") = ".*Do you want to delete.*", py::arg("action") = "sendline(y)",
                               py::arg("loop_continue") = true, py::arg("continue_timer") = false);
  py::list statements;
  statements.append(statement);
  return kit::global("Dialog")(statements);
}

bool has_plugin(py::handle device) {
  try {
    py::object location = device.attr("debug_plugin");  // read now: an accessor alone reads nothing
    return true;
  } catch (py::error_already_set &e) {
    // An ordinary exception while reading the attribute counts as no plug-in; the rest travel on
    // to the caller.
    if (!kit::is_ordinary(e)) throw;
    return false;
  }
}

py::object delete_plugin(kit::Args &a) {
  py::handle self = a[0], testbed = a[1];
  kit::global("log").attr("info")("Delete all the devices' debug plugins copied during the run");
  py::object dialog = confirming_dialog();
  py::object devices = testbed.attr("devices");
  for (py::handle dev : devices) {
    py::object device = testbed.attr("devices")[dev];
    // A device without a live connection cannot run the delete command, so it is passed over
    // before its plug-in is looked up.
    if (!kit::truth(device.attr("is_connected")())) continue;
    if (!has_plugin(device)) continue;
    py::object failure;
    try {
      device.attr("execute")(kit::format("delete {dp}", py::arg("dp") = device.attr("debug_plugin")),
                             py::arg("reply") = dialog);
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      failure = e.value();
    }
    // Reported after the catch block has closed, so failed() does not run inside the handler. The
    // first failed delete ends the method, and devices later in the loop are not visited.
    if (failure) {
      self.attr("failed")(kit::format("Unable to delete debug plugin from device {dev}", py::arg("dev") = dev),
                          py::arg("from_exception") = failure);
      return py::none();
    }
  }
  return py::none();
}

}  // namespace

namespace stagecore {

void define_plugin_cleanup(py::module_ &m) {
  kit::def(m, "delete_plugin", {"self", "testbed", "testscript", "steps"}, delete_plugin,
           "Delete all the plugins associated with the device during the run");
}

}  // namespace stagecore

// set_filetransfer_argument: gives every mapped device a file utility, the record of the server to
// copy from and, when the job names a debug plug-in, the plug-in's location on the device.
#include "stagecore.hpp"

namespace py = pybind11;

namespace {

constexpr const char *SERVER_FIELDS[] = {"path", "username", "password"};

// The plug-in goes to a device when the option names an existing file, or the device asks for it.
bool wants_plugin(py::handle option, py::handle device) {
  if (!kit::truth(option)) return false;
  return kit::names_existing_file(option) || kit::contains(device.attr("custom"), py::str("debug_plugin"));
}

void copy_plugin(py::handle device, py::handle option) {
  py::dict packages;
  packages["sdk"] = kit::global("sdk");
  py::object abstract = kit::global("Lookup").attr("from_device")(device, py::arg("packages") = packages);
  py::object ha_class = abstract.attr("sdk").attr("libs").attr("abstracted_libs").attr("ha").attr("HA");
  py::object ha = ha_class(py::arg("device") = device, py::arg("filetransfer") = device.attr("filetransfer"));
  device.attr("debug_plugin") = ha.attr("get_debug_plugin")(option);
}

py::object set_filetransfer_argument(kit::Args &a) {
  py::handle self = a[0], testbed = a[1], address = a[2], protocol = a[3];
  py::object names = kit::builtin("sorted")(self.attr("parent").attr("mapping_data")[py::str("devices")]);
  for (py::handle dev : names) {
    py::object device = testbed.attr("devices")[dev];
    if (stagecore::is_excluded_type(device)) {
      kit::global("log").attr("info")(
          kit::format("This subsection is not supported for TGN device '{}'", device.attr("name")));
      continue;
    }
    device.attr("filetransfer") = kit::global("FileUtils").attr("from_device")(device);
    py::dict attributes;
    device.attr("filetransfer_attributes") = attributes;
    attributes["server_address"] = address;
    attributes["protocol"] = protocol;
    for (const char *field : SERVER_FIELDS)
      attributes[field] = testbed.attr("servers")[protocol].attr("get")(field, py::none());
    py::object option = self.attr("parent").attr("debug_plugin");
    if (wants_plugin(option, device)) copy_plugin(device, option);
  }
  return py::none();
}

}  // namespace

namespace stagecore {

void define_filetransfer(py::module_ &m) {
  kit::def(m, "set_filetransfer_argument", {"self", "testbed", "address", "protocol"}, set_filetransfer_argument,
           "Add filetransfer argument to the device object to be used in copying\n    to/from device during the run");
}

}  // namespace stagecore

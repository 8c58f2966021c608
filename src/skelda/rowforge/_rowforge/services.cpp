// What the parse classes share: OS detection, registration with the engine, the process-wide cache
// of the last show output per device, and the placeholder device that stands in when a caller
// hands in output text instead of a device.
#include "rowforge.hpp"

#include "kit/tcl.hpp"

namespace rowforge {
namespace {

// getattr(obj, name), or an empty object when reading it fails in any ordinary way: OS detection
// takes a device whose property raises for one without the attribute.
py::object attribute_or_missing(py::handle obj, py::handle name) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return {};
}

// The OS of a connected device: its own `os`, else what the Tcl bridge answers for the
// connection's handle (lower-cased), else "unknown". The handle goes to the bridge as one quoted
// word, so a handle holding Tcl syntax names a command and runs nothing.
py::object os_of_connected(py::handle device, py::handle connection) {
  if (py::object os = attribute_or_missing(device, KIT_NAME("os"))) return os;
  py::object handle = attribute_or_missing(connection, KIT_NAME("handle"));
  if (!handle) return py::str("unknown");
  try {
    py::str command = py::str("{} get_os_type").format(kit::tcl_word(handle));
    return kit::global("tcl").attr("eval")(command).attr("lower")();
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    raise_formatted(PyExc_Exception, "'%s' doesn't have 'os'", kit::text(device));
  }
}

py::object get_os_type(kit::Args &a) {
  py::handle device = a[0], alias = a[1];
  py::object connection = kit::truth(alias) ? kit::get_attr(device, alias) : kit::borrow(device);
  try {
    py::object connected = kit::get_attr(device, KIT_NAME("is_connected"))(py::arg("alias") = alias);
    if (!kit::truth(connected)) return py::str("unknown");
    return os_of_connected(device, connection);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) throw;
    kit::Handling handling(e);
    // A device whose is_connected is no method taking `alias` (a plain flag, an older signature).
    if (!attribute_or_missing(device, KIT_NAME("name")))
      kit::set_attr(device, KIT_NAME("name"), kit::get_attr(device, KIT_NAME("hostname")));
    if (!kit::truth(kit::get_attr(device, KIT_NAME("is_connected")))) return py::str("unknown");
    return os_of_connected(device, connection);
  }
}

py::object extend_markup(kit::Args &a) {
  engine(KIT_NAME("extend_markup"))(a[0]);
  return py::none();
}

py::object extend(kit::Args &a) {
  engine(KIT_NAME("extend"))(a[0], a[1], a[2]);
  return py::none();
}

py::object isstr(kit::Args &a) { return py::bool_(PyUnicode_Check(a[0].ptr())); }

// CmdCache.refresh_cache(obj, show_command): runs the command for the object's device and keeps
// the output, as returned, in the engine's text table and in the cache, both under the device name.
py::object refresh_cache(kit::Args &a) {
  py::handle self = a[0], obj = a[1], show_command = a[2];
  py::object command = engine(KIT_NAME("_get_show_command"))(kit::get_attr(obj, KIT_NAME("_device_os")), show_command);
  py::object device = kit::get_attr(obj, KIT_NAME("_device"));
  py::object alias = kit::get_attr(obj, KIT_NAME("_device_conn_alias"));
  py::object runner = kit::truth(alias) ? kit::get_attr(device, alias) : device;
  py::object output = runner.attr("execute")(command);
  py::object name = kit::get_attr(device, KIT_NAME("name"));
  kit::set_item(engine(KIT_NAME("text_to_parse")), name, output);
  kit::set_attr(obj, KIT_NAME("_refresh_cache"), kit::get_attr(obj, KIT_NAME("_refresh_cache_init")));
  kit::set_item(kit::get_attr(self, KIT_NAME("cache")), name, output);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// The placeholder device

py::object device_init(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("name"), a[1]);
  return py::none();
}

py::object device_execute(kit::Args &) { return py::none(); }

py::object device_is_connected(kit::Args &) { return py::bool_(true); }

}  // namespace

bool choose_device(py::handle self, py::handle device, py::handle conn_alias, py::handle output, py::handle device_os) {
  if (kit::truth(device)) {
    kit::set_attr(self, KIT_NAME("_device"), device);
    kit::set_attr(self, KIT_NAME("_device_conn_alias"), conn_alias);
    py::object os = kit::global("get_os_type")(py::arg("device") = device, py::arg("alias") = conn_alias);
    kit::set_attr(self, KIT_NAME("_device_os"), os);
    return true;
  }
  if (!kit::truth(output)) return false;
  kit::set_attr(self, KIT_NAME("_device"), kit::global("Device")("device_name"));
  kit::set_attr(self, KIT_NAME("_device_conn_alias"), py::str("any"));
  kit::set_attr(self, KIT_NAME("_device_os"), device_os);
  return true;
}

[[noreturn]] void raise_formatted(py::handle type, const char *format, py::handle argument) {
  kit::raise_message(type, py::str(format).attr("__mod__")(py::make_tuple(argument)));
}

void fetch_output(py::handle self, py::handle name, py::handle table) {
  py::object cache_owner = kit::global("showCmdCache");
  py::object cache = kit::get_attr(cache_owner, KIT_NAME("cache"));
  bool refresh = kit::truth(kit::get_attr(self, KIT_NAME("_refresh_cache")));
  if (!refresh && !kit::contains(cache, name)) {
    kit::global("logger").attr("warning")("refresh_cache = False but no output found for %s => collect output", name);
    refresh = true;
  }
  if (refresh)
    cache_owner.attr("refresh_cache")(self, kit::get_attr(self, KIT_NAME("_show_command")));
  else
    kit::set_item(table, name, kit::get_item(cache, name));
}

void define_services(py::module_ &m) {
  kit::def(m, "get_os_type", {"device", kit::arg("alias", py::none())}, get_os_type,
           "The OS name of a device: its `os`, else the Tcl bridge's answer for its connection's handle,\n"
           "or \"unknown\" when it is not connected (or neither is known).");
  kit::def(m, "extend_markup", {"marked_up_input"}, extend_markup,
           "Registers the regexes, regex tags and commands of marked-up show output with the engine.");
  kit::def(m, "extend",
           {kit::arg("regex_ext", py::none()), kit::arg("show_cmds", py::none()), kit::arg("regex_tags", py::none())},
           extend,
           "Registers regexes (OS -> tag -> regex or list of regexes), show commands (OS -> tag -> text)\n"
           "and regex tags (OS -> tags in declaration order) with the engine.");
  kit::def(m, "isstr", {"s"}, isstr, "True when s is a text string (str or a subclass).");

  kit::Class cache(m, "CmdCache", py::tuple(),
                   "The output of the last show command run for each device name, shared by the process.");
  cache.attr("cache", py::dict());
  cache.def("refresh_cache", {"self", "obj", "show_command"}, refresh_cache,
            "Runs the parse object's show command on its device (or connection) and keeps the output\n"
            "for its device name, in the engine's text table and in the cache.");
  m.attr("showCmdCache") = cache.finish()();
}

void define_device(py::module_ &m) {
  kit::Class device(m, "Device", py::tuple(),
                    "Stands in for a device when a parse object is given output text instead of a device.");
  device.def("__init__", {"self", "name", kit::varargs(), kit::varkw()}, device_init);
  device.def("execute", {"self", kit::varargs(), kit::varkw()}, device_execute, "Does nothing.");
  device.def("is_connected", {"self", "alias", kit::varargs(), kit::varkw()}, device_is_connected,
             "Always connected.");
  device.finish();
}

}  // namespace rowforge

// connect and disconnect: opening every mapped device's connections at common setup (in a thread
// pool, one worker per device, or one device after another) and closing them at common cleanup,
// each with its summary table.
#include <vector>

#include "stagecore.hpp"

namespace py = pybind11;

namespace {

constexpr const char *NOT_SUPPORTED = "This subsection is not supported for TGN device '{}'";
constexpr const char *INFORMATION_LINE =
    "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile";

py::object mapped_devices(py::handle self) {
  return self.attr("parent").attr("mapping_data")[py::str("devices")];
}

py::object new_summary(const char *title) {
  return kit::global("Summary")(py::arg("title") = title, py::arg("width") = 150);
}

// Python's sorted iterates over the mapping's keys, so the result is a new list of keys and not of
// devices. Both summaries walk it, which keeps their row order independent of the mapping file and
// of which task finished first.
py::list sorted_keys(py::handle mapping) { return kit::builtin("sorted")(mapping); }

// ---------------------------------------------------------------------------------------------
// connect

// What one call of connect shares with its tasks: the section, the testbed, each device's summary
// record (keyed by the device's identity; the devices stay alive in the testbed) and the errors of
// the devices that could not be connected, in the order they were recorded.
struct ConnectionState {
  py::object self, testbed;
  py::dict summary_information, errored_message;
  // Mutable because tasks receive the state as const and still append here.
  mutable py::list held;  // the devices recorded, kept alive while their identity is a key
  // Presents the Python references to the garbage collector's cycle search. A further field that
  // owns a Python object has to be added to this list too.
  int traverse(visitproc visit, void *arg) const {
    return kit::visit(visit, arg, self, testbed, summary_information, errored_message, held);
  }
};

// The object's address serves as the key, so a device needs no hash and two equal devices keep
// separate records. An address is unique only while its object lives, which is why callers append
// the device to a held list before using the key.
py::object identity(py::handle device) { return py::int_(reinterpret_cast<uintptr_t>(device.ptr())); }

void identify_management(py::handle device) {
  py::object name = device.attr("name");
  kit::global("log").attr("info")("");
  kit::global("log").attr("info")(
      kit::global("banner")(kit::format("Identifying device '{d}' management interface", py::arg("d") = name)));
  // Cleared first so that the check inside the loop sees only what learn_management finds in this
  // run, not a value left from an earlier connect.
  device.attr("management_interface") = py::none();
  py::object connections = device.attr("connections");
  for (py::handle connection : connections) {
    py::object record = connections[connection];
    // Connections are tried in their own order and the first one that yields a management
    // interface ends the search. Those without an ip entry have nothing to look up and are passed
    // over.
    if (!kit::contains(record, py::str("ip"))) continue;
    device.attr("learn_management")(record[py::str("ip")].attr("exploded"));
    py::object found = device.attr("management_interface");
    if (!kit::truth(found)) continue;
    kit::global("log").attr("info")("");
    kit::global("log").attr("info")(
        kit::format("Device '{d}' management interface is '{m}'", py::arg("d") = name, py::arg("m") = found));
    return;
  }
  kit::global("log").attr("info")("");
  kit::global("log").attr("info")(kit::format(
      "Device '{d}' does not have a management interface configured which could be found", py::arg("d") = name));
}

// connection_task(dev): connects one device and finds its management interface. A failure of
// connect_device is recorded for the report; any other failure leaves the task.
py::object connection_task(const ConnectionState &state, py::handle dev) {
  py::object device = state.testbed.attr("devices")[dev];
  py::object entry = mapped_devices(state.self)[dev];
  py::object pool_size = kit::get_or(entry, "pool_size");
  py::object netconf_pool_size = kit::get_or(entry, "netconf_pool_size");
  // The record is stored while still empty and then handed to connect_device. report_connections
  // later reads its "connected" entry, so both must refer to this same dict.
  py::dict record;
  state.held.append(device);
  state.summary_information[identity(device)] = record;
  try {
    kit::global("connect_device")(device, pool_size, netconf_pool_size, record);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    // format_exc describes the exception currently being handled, so this guard has to be in place
    // before the log call below.
    kit::Handling handling(e);
    kit::global("log").attr("error")(kit::global("format_exc")());
    // The entry is keyed by the mapping key, not the device name, because report_failures compares
    // these keys with the mapping. Returning normally lets a sequential run go on to the next
    // device.
    state.errored_message[dev] = e.value();
    return py::none();
  }
  // Runs outside the try block, so an error here is not entered in errored_message. In a pool it
  // ends up in the task's future; in a sequential run it propagates out of connect.
  identify_management(device);
  return py::none();
}

// The parallel road: every task at once. A task that fails outside connect_device is logged with
// its traceback, naming the device; the report then shows what the device's record holds.
void connect_in_pool(py::handle task, const py::list &keys) {
  if (py::len(keys) == 0) return;  // no device to connect: nothing for a pool to do
  std::vector<py::object> futures;
  // One worker per key means no device waits for another's connection to finish. Leaving the with
  // block waits for all submitted tasks, so every future below is already done and the shared
  // dicts are complete.
  kit::with(kit::global("ThreadPoolExecutor")(py::arg("max_workers") = py::len(keys)), [&](py::object pool) {
    for (py::handle key : keys) futures.push_back(pool.attr("submit")(task, key));
    return py::none();
  });
  // Futures were pushed in key order, so futures[i] belongs to keys[i]. Without asking each future
  // for its exception, a failed task would go unnoticed.
  for (size_t i = 0; i < futures.size(); ++i) {
    py::object error = futures[i].attr("exception")();
    if (error.is_none()) continue;
    kit::global("log").attr("error")(kit::format("Connection task of device '{d}' failed", py::arg("d") = keys[i]),
                                     py::arg("exc_info") = error);
  }
}

// Every failed device gets its own error line; the section ends errored, naming the first failure.
void report_failures(const ConnectionState &state, py::handle summary) {
  // The caller guarantees at least one recorded error, so taking element 0 is valid. With devices
  // a, b and c mapped and only b recorded, failed is [b] and remaining is [a, c]. In a pool the
  // order is that in which failures were recorded, so the first one need not be the first device
  // mapped.
  py::list failed(state.errored_message.attr("keys")());
  py::object first = failed[0];
  py::list remaining;
  for (py::handle key : mapped_devices(state.self))
    if (!kit::contains(state.errored_message, key)) remaining.append(key);
  for (py::handle key : failed)
    summary.attr("summarize_section")(
        py::arg("message") =
            kit::format("Failed to establish connection, {}. Scroll up for tracebacks.", state.errored_message[key]),
        py::arg("level") = "error", py::arg("device") = key);
  if (py::len(remaining) > 0) {
    summary.attr("add_message")(py::arg("msg") =
                                    kit::format("* Summary for devices: '{}'", kit::join(py::str(", "), remaining)));
    summary.attr("add_sep_line")();
    summary.attr("summarize_section")(
        py::arg("message") = kit::format("Didn't try to establish connection due to failure in establishing connection "
                                         "with one of the required devices '{d}'",
                                         py::arg("d") = first));
  }
  // The table is printed before errored is called, since that ends the section and its message
  // refers the reader to the table.
  summary.attr("print")();
  kit::global("log").attr("info")(INFORMATION_LINE);
  py::list goto_sections;
  goto_sections.append("common_cleanup");
  state.self.attr("errored")(
      kit::format("Failed to establish connection to {dev}. Please check summary table for details",
                  py::arg("dev") = first),
      py::arg("goto") = goto_sections);
}

void report_connections(const ConnectionState &state, py::handle summary) {
  py::object devices = state.testbed.attr("devices");
  for (py::handle key : sorted_keys(mapped_devices(state.self))) {
    py::object device = devices[key];
    py::object name = device.attr("name");
    // An empty handle means the device has no record at all, as for excluded types, which never
    // get a task. A record that exists but is an empty dict passes this test and is caught by the
    // "connected" check below.
    py::object record = kit::subscript_or_empty(state.summary_information, identity(device));
    if (!record) {
      summary.attr("summarize_section")(
          py::arg("message") = "Connection to this device has not been established - This is expected",
          py::arg("device") = name);
      continue;
    }
    // A device that had a task but no "connected" entry raises here, before the table is printed.
    py::object connected = kit::subscript_or_empty(record, py::str("connected"));
    if (!connected)
      kit::raise_message(PyExc_Exception, kit::format("Connection to '{d}' is not successfull", py::arg("d") = key));
    for (py::handle entry : connected) {
      // Each entry holds three fields: alias, connection and pool. For example ("cli", "ssh",
      // None) gives "Connected with alias 'cli' using connection 'ssh'", and a third field of 5
      // adds " with '5' connection pool".
      std::vector<py::object> fields = kit::unpack(entry, 3);
      py::str message = kit::format("Connected with alias '{a}' using connection '{v}'", py::arg("a") = fields[0],
                                    py::arg("v") = fields[1]);
      if (!fields[2].is_none())
        message = message + kit::format(" with '{p}' connection pool", py::arg("p") = fields[2]);
      summary.attr("summarize_section")(py::arg("message") = message, py::arg("device") = name);
    }
  }
  summary.attr("print")();
  kit::global("log").attr("info")(INFORMATION_LINE);
}

// The arguments of connect, in the order of its signature.
struct ConnectArg {
  // These indexes must stay in step with the order of the names that define_connection passes to
  // kit::slots.
  enum { kSelf, kTestbed, kSteps, kParallel, kCount };
};

py::object connect(kit::Args &a) {
  ConnectionState state{kit::borrow(a[ConnectArg::kSelf]), kit::borrow(a[ConnectArg::kTestbed]), py::dict(), py::dict(),
                        py::list()};
  py::object devices = state.testbed.attr("devices");
  // Two parallel lists in mapping order: the device objects supply the names for the log line,
  // while the mapping keys are what the tasks take as argument.
  py::list devs, devs_as_provided;
  for (py::handle key : mapped_devices(state.self)) {
    py::object device = devices[key];
    if (stagecore::is_excluded_type(device)) {
      kit::global("log").attr("info")(kit::format(NOT_SUPPORTED, device.attr("name")));
      continue;
    }
    devs.append(device);
    devs_as_provided.append(key);
  }
  py::list names;
  for (py::handle device : devs) names.append(device.attr("name"));
  kit::global("log").attr("info")(
      kit::format("Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': {devs}",
                  py::arg("devs") = kit::join(py::str(", "), names)));
  kit::global("log").attr("info")(
      kit::format("For more information visit Skelda connection section documentation: "
                  "{url}/harness/user/gettingstarted.html#set-up\n",
                  py::arg("url") = state.self.attr("parent").attr("url")));

  // The closure owns a copy of the state, but copying a pybind11 object only adds a reference. The
  // tasks therefore fill the same dicts and list that the reports below read through the local
  // state.
  py::object task = kit::closure("connect.<locals>.connection_task", {"dev"}, std::make_shared<ConnectionState>(state),
                                 [](ConnectionState &s, kit::Args &t) { return connection_task(s, t[0]); });
  if (kit::truth(a[ConnectArg::kParallel])) {
    connect_in_pool(task, devs_as_provided);
  } else {
    for (py::handle key : devs_as_provided) task(key);
  }
  kit::global("log").attr("info")("\n");
  py::object summary = new_summary("Connection Summary");
  // Failures are checked first because report_connections would raise on a device whose record
  // lacks "connected".
  if (py::len(state.errored_message) > 0) {
    report_failures(state, summary);
    return py::none();
  }
  report_connections(state, summary);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// disconnect

constexpr const char *ALLOWED_MAPPING[] = {"cli", "yang", "rest", "xml", "web", "restconf", "netconf", "gnmi"};

// A device's `context` is read and given back to it: some device objects act on the assignment.
void reassign_context(py::handle device) {
  try {
    py::object context = device.attr("context");
    device.attr("context") = context;
  } catch (py::error_already_set &e) {
    // Ordinary errors are dropped, so a device without a readable or writable context still gets
    // disconnected.
    if (!kit::is_ordinary(e)) throw;
  }
}

// Closes each known alias the device maps; the alias keys closed, in order.
py::list disconnect_aliases(py::handle device) {
  py::list closed;
  py::object mapping = device.attr("mapping");
  py::list pair;
  pair.append("a");
  pair.append("b");
  // The fixed table sets the order of closing and of the summary rows. Mapping keys outside it are
  // ignored.
  for (const char *alias : ALLOWED_MAPPING) {
    py::str key(alias);
    if (!kit::contains(mapping, key)) continue;
    try {
      py::object via = mapping[key];
      // A mapping of {"cli": "a"} disconnects alias "a", whereas {"cli": ["a", "b"]} names both
      // connections at once and so disconnects by the key "cli" itself.
      device.attr("disconnect")(py::arg("alias") = kit::same_or_equal(via, pair) ? py::object(key) : via);
    } catch (py::error_already_set &e) {
      // Only ValueError is reworded as a mapping mistake, with the original kept as its cause.
      // Either way the exception leaves disconnect, so later devices are not processed and no
      // summary is printed.
      if (!e.matches(PyExc_ValueError)) throw;
      kit::Handling handling(e);
      kit::raise_from(PyExc_ValueError,
                      py::make_tuple(kit::format(
                          "'{m}' was provided in the mapping_datafile but does not exists in the testbed file",
                          py::arg("m") = key)),
                      e.value());
    }
    // Reached only after disconnect returned. The mapping key is recorded, not the connection
    // name, so the summary shows "cli" even when "a" was passed.
    closed.append(key);
  }
  return closed;
}

py::object disconnect(kit::Args &a) {
  py::handle self = a[0], testbed = a[1];
  py::dict summary_information;
  py::list held;  // the devices recorded, kept alive while their identity is a key
  for (py::handle name : sorted_keys(mapped_devices(self))) {
    py::object device = testbed.attr("devices")[name];
    held.append(device);
    // An empty list is recorded up front, so an excluded device is later reported as not
    // disconnected. For other devices it is replaced by the aliases closed.
    summary_information[identity(device)] = py::list();
    reassign_context(device);
    if (stagecore::is_excluded_type(device)) {
      kit::global("log").attr("info")(kit::format(NOT_SUPPORTED, device.attr("name")));
      continue;
    }
    summary_information[identity(device)] = disconnect_aliases(device);
  }
  py::object summary = new_summary("Disconnection Summary");
  for (py::handle name : sorted_keys(mapped_devices(self))) {
    // The device is looked up again and matched by identity, so this relies on the testbed
    // returning the same object as in the first loop.
    py::object device = testbed.attr("devices")[name];
    py::object aliases = kit::subscript_or_empty(summary_information, identity(device));
    // A missing entry and an empty list are treated alike, which also covers a device whose
    // mapping has none of the known aliases.
    if (aliases && py::len(aliases) > 0) {
      for (py::handle alias : aliases)
        summary.attr("summarize_section")(
            py::arg("message") = kit::format("Disconnected with alias '{a}'", py::arg("a") = alias),
            py::arg("device") = device.attr("name"));
    } else {
      summary.attr("summarize_section")(
          py::arg("message") = "Disconnection to this device has not been executed - This is expected",
          py::arg("device") = device.attr("name"));
    }
  }
  summary.attr("print")();
  kit::global("log").attr("info")(INFORMATION_LINE);
  return py::none();
}

}  // namespace

namespace stagecore {

void define_connection(py::module_ &m) {
  // Leaving out parallel selects the thread pool. The steps argument is accepted by both functions
  // but read by neither.
  kit::def(m, "connect", kit::slots<ConnectArg>({"self", "testbed", "steps", kit::arg("parallel", py::bool_(true))}),
           connect, "Connect to all the devices defined in mapping file");
  kit::def(m, "disconnect", {"self", "testbed", "steps"}, disconnect,
           "Disconnect to all the devices defined in mapping file");
}

}  // namespace stagecore

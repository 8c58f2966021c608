// The `qalt` command (a prototype): learns features of the devices of a testbed through the network
// controller's REST interface, one feature at a time on all devices in parallel (or one device after
// another), writes each into a JSON feature file or an exception file, and prints one summary table
// per device.
#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/device_learning.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

// ---------------------------------------------------------------------------------------------
// Constants

constexpr const char *kFeatureTemplate = "{o}_{do}_{dn}_feature.txt";
constexpr const char *kExceptionTemplate = "{o}_{do}_{dn}_exception.txt";
constexpr const char *kFileTemplates[] = {kFeatureTemplate, kExceptionTemplate};
constexpr const char *kFailureText = "Issue while learning the feature\n\n";
constexpr const char *kDefaultConnection = "rest";

constexpr const char *kHelp = "Command to learn QALT features and save to file (Prototype)";
constexpr const char *kDoc = "\n    Command to learn QALT features and save to file (Prototype)\n    ";

constexpr const char *kDescription =
    "\n"
    "Command to learn QALT features and save to fil (Prototype)\n"
    "\n"
    "    Available features: Interface, isis, ospf";

constexpr const char *kUsage =
    "{prog} [commands] [options]\n"
    "\n"
    "Example\n"
    "-------\n"
    "  {prog} interface --testbed-file tb.yaml --output snapshot1\n";

constexpr int kSummaryWidth = 80;

// Private helpers of the methods, defined below them.
void silence_insecure_requests();
py::object expanded_features(py::handle feature_list);
void connect_by_chosen_connection(py::handle self, py::handle devices, cli::OutputNames &names, py::handle testbed,
                                  cli::DeviceRecords &records);
void print_summary(const cli::DeviceRecord &record);
py::object file_word(py::handle feature);
py::object connection_name(py::handle self, py::handle device);
py::object parsed_feature(py::handle device, py::handle rest_path, py::handle via);
py::object raw_feature(py::handle device, py::handle feature, py::handle via);
py::str write_failure(py::handle device, py::handle word, py::handle directory, const py::error_already_set &error);

// ---------------------------------------------------------------------------------------------
// QaltCommand

py::object qalt_command_init(kit::Args &a) {
  cli::construct_base(kit::global("QaltCommand"), a);
  py::object add = a[0].attr("parser").attr("add_argument");
  add("feature", py::arg("type") = kit::builtin("str"), py::arg("nargs") = "*",
      py::arg("help") =
          "List of Feature to learn, comma separated, interface, isis; all can instead be provided to learn all "
          "features");
  add("--testbed-file", py::arg("help") = "specify testbed_file yaml", py::arg("type") = kit::builtin("str"));
  add("--devices", py::arg("nargs") = "*",
      py::arg("help") = "List of devices, comma separated, if not provided it will learn on all devices (Optional)");
  add("--output", py::arg("default") = ".",
      py::arg("help") = "Which directory to store logs, by default it will be current directory (Optional)");
  add("--single-process", py::arg("action") = "store_true",
      py::arg("help") = "Learn one device at the time instead of in parallel (Optional)");
  add("--via", py::arg("nargs") = "*", py::arg("help") = "List of connection to use per device \"zelk-1:ssh\"");
  return py::none();
}

py::object parse_args(kit::Args &a) { return cli::parse_known_args(a[0], a[1]); }

py::object run(kit::Args &a) {
  py::object self = a.get(0), args = a.get(1);
  py::object testbed_file = args.attr("testbed_file");
  if (!kit::truth(testbed_file)) kit::raise(PyExc_Exception, "No --testbed-file provided, skelda qalt --help for usage");
  py::object features = args.attr("feature");
  if (!kit::truth(features)) kit::raise(PyExc_Exception, "No feature provided, skelda qalt --help for usage");
  // The controller is reached without certificate checks: its warning is silenced for this run
  // alone, and every filter is as before once the run is over (the host imports every command).
  kit::with(kit::global("warnings").attr("catch_warnings")(), [&](py::object) {
    silence_insecure_requests();
    py::object testbed = kit::global("Skelda").attr("init")(testbed_file);
    py::object devices = args.attr("devices");
    if (!kit::truth(devices)) devices = testbed.attr("devices");
    py::object pairs = args.attr("via");
    py::dict vias;
    self.attr("vias") = vias;
    cli::read_vias(kit::truth(pairs) ? pairs : py::list(), vias);
    py::object directory = args.attr("output");
    kit::global("os").attr("makedirs")(directory, py::arg("exist_ok") = true);
    cli::leaving_only_kept_files(directory, [&] {
      self.attr("_learn_feature")(features, devices, directory, testbed, args.attr("single_process"));
    });
    return py::none();
  });
  return py::none();
}

enum LearnFeatureArg { kSelf, kFeatureList, kDevices, kDirectory, kTestbed, kSingle, kLearnFeatureArgCount };

py::object learn_feature(kit::Args &a) {
  py::object self = a.get(kSelf), devices = a.get(kDevices), directory = a.get(kDirectory), testbed = a.get(kTestbed);
  py::object features = expanded_features(a[kFeatureList]);
  kit::global("log").attr("info")(
      kit::format("\nLearning '{o}' on devices '{d}'", py::arg("o") = features, py::arg("d") = py::list(devices)));
  cli::OutputNames names(directory, {std::begin(kFileTemplates), std::end(kFileTemplates)});
  // A word's file word fills "{o}" of its files' names, so two words with one file word would share
  // files: the later one is refused, as is one whose files may not be made.
  cli::FeatureWords words =
      cli::sort_feature_words(names, features, [](py::handle word) { return cli::file_name_field(file_word(word)); });
  for (py::handle refusal : words.refusals) kit::global("log").attr("error")(refusal);
  cli::DeviceRecords records;
  connect_by_chosen_connection(self, devices, names, testbed, records);
  if (records.learned().empty()) {
    kit::global("log").attr("error")("No devices provided exists");
    return py::none();
  }
  cli::retrieve_every_feature(self, "_retrieve_feature", features, words, records, directory, a[kSingle], "feature");
  for (const cli::DeviceRecord &record : records.all()) print_summary(record);
  return py::none();
}

py::object retrieve_feature(kit::Args &a) {
  py::object self = a.get(0), device = a.get(1), feature = a.get(2), directory = a.get(3);
  py::object word = file_word(feature);
  py::str feature_file = cli::output_file_name(kFeatureTemplate, directory, word, device);
  py::object via = connection_name(self, device);
  py::object rest_path = kit::subscript_or_empty(kit::global("FEATURES"), feature);
  py::object text;
  try {
    py::object value = rest_path ? parsed_feature(device, rest_path, via) : raw_feature(device, feature, via);
    // Encoded before the file is opened: a value that is no JSON leaves no empty feature file.
    text = cli::json_text(value);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    py::str exception_file = write_failure(device, word, directory, e);
    return py::make_tuple(py::none(), py::none(), exception_file, device.attr("name"));
  }
  cli::write_whole_file(feature_file, text);
  return py::make_tuple(feature_file, py::none(), py::none(), device.attr("name"));
}

// ---------------------------------------------------------------------------------------------
// Private helpers of run

void silence_insecure_requests() {
  py::object urllib3 = kit::global("urllib3");
  urllib3.attr("disable_warnings")(urllib3.attr("exceptions").attr("InsecureRequestWarning"));
}

// ---------------------------------------------------------------------------------------------
// Private helpers of _learn_feature

// "all" alone stands for every feature of the table, in its order; any other list is taken as given.
py::object expanded_features(py::handle feature_list) {
  if (py::len(feature_list) == 1 && py::object(feature_list[py::int_(0)]).equal(py::str("all")))
    return py::list(kit::global("FEATURES"));
  return py::reinterpret_borrow<py::object>(feature_list);
}

// The connection chosen for the device: by its name first, else by its alias, else "rest".
py::object chosen_connection(py::handle vias, py::handle device) {
  if (py::object via = kit::subscript_or_empty(vias, device.attr("name"))) return via;
  if (py::object via = kit::subscript_or_empty(vias, device.attr("alias"))) return via;
  return py::str(kDefaultConnection);
}

// Connects every named device that the testbed holds and whose files can be made in the output
// directory (`names`), over the connection chosen for it (registered under that name as its alias),
// and lists the devices to learn in `records`. A failing connection ends the command, where the learn
// command records it and goes on.
void connect_by_chosen_connection(py::handle self, py::handle devices, cli::OutputNames &names, py::handle testbed,
                                  cli::DeviceRecords &records) {
  auto no_own_files = [](py::handle) { return cli::OwnFiles(); };  // every file of a device here is a feature's
  cli::connect_chosen_devices(devices, testbed, names, records, no_own_files, [&](py::handle, py::handle device) {
    py::object via = chosen_connection(self.attr("vias"), device);
    device.attr("connect")(py::arg("via") = via, py::arg("alias") = via);
    return cli::device_record("connected", py::bool_(true));
  });
}

using cli::add_message;

// The line on the device's connection: connected, or not in the testbed; then why it was not
// learned, when it was refused.
void add_connection_line(py::handle summary, const cli::DeviceRecord &record) {
  py::handle name = record.shown;
  py::object connected = record.connection ? kit::subscript_or_empty(record.connection, py::str("connected"))
                                           : py::object();
  if (connected && kit::truth(connected))
    add_message(summary, " Connected to {d}", py::arg("d") = name);
  else if (!record.refusal)
    add_message(summary, " Device '{d}' does not exists in the  Testbed file", py::arg("d") = name);
  if (record.refusal)
    add_message(summary, kit::format(" Device '{d}' not learned: {reason}", py::arg("d") = name,
                                     py::arg("reason") = record.refusal));
}

// The lines of one feature entry: what was fetched and its feature file, or the exception file and
// why the fetch failed. The learn command's entries name ops and console files: each command keeps
// its own lines.
void add_controller_feature_lines(py::handle summary, const cli::DeviceRecord &record, py::handle feature,
                                  py::handle files) {
  if (cli::add_refused_feature_line(summary, feature, files)) return;
  py::object exception_file = files["exception"];
  if (exception_file.is_none()) {
    add_message(summary, " Learnt '{o}'", py::arg("o") = feature);
    add_message(summary, " -  output:  {l}", py::arg("l") = files["feature"]);
    return;
  }
  add_message(summary, " Could not learn '{o}'", py::arg("o") = feature);
  add_message(summary, " -  Exception:      {l}", py::arg("l") = exception_file);
  const bool generic = py::object(record.device.attr("os")).equal(py::str("generic"));
  add_message(summary, py::str(generic ? " -  Mandatory field 'os' was not given in the yaml file"
                                       : " -  Feature not yet developed for this os"));
}

void print_summary(const cli::DeviceRecord &record) {
  py::object summary = kit::global("Summary")(
      kit::format("Skelda QALT Summary for device {d}", py::arg("d") = record.shown), kSummaryWidth);
  add_connection_line(summary, record);
  summary.attr("add_sep_line")();
  const size_t count = py::len(record.features);
  size_t position = 0;
  for (auto item : record.features.attr("items")()) {
    py::tuple pair = item.cast<py::tuple>();
    const bool last = ++position == count;
    add_controller_feature_lines(summary, record, pair[0], pair[1]);
    if (!last) summary.attr("add_sep_line")();
  }
  summary.attr("add_subtitle_line")();
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
}

// ---------------------------------------------------------------------------------------------
// Private helpers of _retrieve_feature

// The feature as a file word: a REST path's segments joined by "-", without leading dashes.
py::object file_word(py::handle feature) { return kit::borrow(feature).attr("replace")("/", "-").attr("lstrip")("-"); }

// The `vias` entry of the device's name, else of its alias, else "rest". Both lookups run.
py::object connection_name(py::handle self, py::handle device) {
  py::object vias = self.attr("vias");
  py::object by_alias = kit::subscript_or_empty(vias, device.attr("alias"));
  py::object by_name = kit::subscript_or_empty(vias, device.attr("name"));
  if (by_name) return by_name;
  if (by_alias) return by_alias;
  return py::str(kDefaultConnection);
}

// A table feature, through the device's parser for its REST path; an empty parser output is {}.
py::object parsed_feature(py::handle device, py::handle rest_path, py::handle via) {
  try {
    return device.attr("parse")(rest_path, py::arg("alias") = via);
  } catch (py::error_already_set &e) {
    if (!e.matches(kit::global("SchemaEmptyParserError"))) throw;
  }
  return py::dict();
}

// Any other feature text is a REST path fetched raw. An answer outside 2xx is the controller's
// refusal, not the feature: it fails the fetch, naming the status.
py::object raw_feature(py::handle device, py::handle feature, py::handle via) {
  py::object connection = device.attr("connectionmgr").attr("connections")[via];
  py::object response = connection.attr("get")(feature);
  py::object status = kit::attr_or(response, KIT_NAME("status_code"), py::none());
  if (!status.is_none()) {
    const bool success = status >= py::int_(200) && status < py::int_(300);
    if (!success)
      kit::raise_message(PyExc_Exception, kit::format("The controller answered GET '{p}' with status {s}",
                                                      py::arg("p") = feature, py::arg("s") = status));
  }
  return response.attr("json")();
}

// Writes the failure line and the traceback of `error` into the exception file; returns its name.
py::str write_failure(py::handle device, py::handle word, py::handle directory, const py::error_already_set &error) {
  kit::Handling handling(error);
  py::str path = cli::output_file_name(kExceptionTemplate, directory, word, device);
  py::object traceback_text =
      kit::global("format_filter_exception")(py::arg("exc_type") = error.type(), py::arg("exc_value") = error.value(),
                                             py::arg("tb") = error.value().attr("__traceback__"));
  cli::write_whole_file(path, py::str(kFailureText) + traceback_text);
  return path;
}

// ---------------------------------------------------------------------------------------------
// Module load

void bind_outside_names(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  m.attr("logging") = py::module_::import("logging");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("format_filter_exception") = py::module_::import("trovan.trialkit.utils").attr("format_filter_exception");
  m.attr("SchemaEmptyParserError") =
      py::module_::import("skelda.parsekern.util.exceptions").attr("SchemaEmptyParserError");
  m.attr("Command") = py::module_::import("trovan.cli.base").attr("Command");
  m.attr("urllib3") = py::module_::import("urllib3");
  cli::bind_device_learning_names(m);
  m.attr("Skelda") = py::module_::import("skelda.conf").attr("Skelda");
  m.attr("Summary") = py::module_::import("skelda.utils.summary").attr("Summary");
}

// Controller feature -> the REST path that fetches it.
py::dict features_table() {
  py::dict features;
  features["interface"] = "/vorn/intent/api/v1/interface";
  features["ospf"] = "/vorn/intent/api/v1/interface/ospf";
  features["isis"] = "/vorn/intent/api/v1/interface/isis";
  return features;
}

void define_qalt_command(py::module_ &m) {
  kit::Class cls(m, "QaltCommand", kit::bases(kit::global("Command")), kDoc);
  cls.attr("name", py::str("qalt"));
  cls.attr("help", py::str(kHelp));
  cls.attr("description", py::str(kDescription));
  cls.attr("usage", py::str(kUsage));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, qalt_command_init);
  cls.def("parse_args", {"self", "argv"}, parse_args);
  cls.def("run", {"self", "args"}, run);
  cls.def("_learn_feature",
          kit::slots<kLearnFeatureArgCount>({"self", "feature_list", "devices", "directory", "testbed", "single"}),
          learn_feature);
  cls.def("_retrieve_feature", {"self", "device", "feature", "directory"}, retrieve_feature);
  cls.finish();
}

}  // namespace

KIT_MODULE(qalt, m) {
  bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  m.attr("FEATURES") = features_table();
  define_qalt_command(m);
}

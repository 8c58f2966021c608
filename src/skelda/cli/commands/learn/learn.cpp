// The `learn` command: connects the chosen devices of a testbed, learns features on them in parallel
// and writes one ops file, console file and (on failure) exception file per feature and device, then
// prints one summary table per device.
#include <optional>
#include <string>

#include "kit/files.hpp"
#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/device_learning.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

// A device's name and os come from the testbed file and become parts of file names: separators
// become "_"; a device whose name or os holds ".." (which could leave the output directory), a NUL or
// a lone surrogate (which the archive's names cannot hold), whose files would have names too long for
// the file system, or would take the names of an earlier device's files, is refused alone and the run
// goes on; so is a feature word that may not name files (cli::OutputNames).
using cli::json_bytes;
using cli::testbed_field_part;

// ---------------------------------------------------------------------------------------------
// Constants

constexpr const char *kOpsTemplate = "{o}_{do}_{dn}_ops.txt";
constexpr const char *kConsoleTemplate = "{o}_{do}_{dn}_console.txt";
constexpr const char *kExceptionTemplate = "{o}_{do}_{dn}_exception.txt";
constexpr const char *kFeatureFileTemplates[] = {kOpsTemplate, kConsoleTemplate, kExceptionTemplate};
constexpr const char *kConnectionLogTemplate = "connection_{device}.txt";

constexpr const char *kNotDevelopedText = "{f} is not yet developed for device {d}\n\n";
constexpr const char *kParsingIssueText = "Issue while parsing: {p}\n\n";
constexpr const char *kBuildingIssueText = "Issue while building the feature\n\n";

constexpr const char *kDescription =
    "\n"
    "Learn device feature and parse into Python datastructures\n"
    "\n"
    "    List of available features: \n";  // no online catalogue to link to

constexpr const char *kUsage =
    "{prog} [commands] [options]\n"
    "\n"
    "Example\n"
    "-------\n"
    "  {prog} ospf --testbed-file /path/to/testbed.yaml\n"
    "  {prog} ospf --testbed-file /path/to/testbed.yaml --output features_snapshots/ --devices \"zelk-osv-1\"\n"
    "  {prog} ospf config interface bgp platform --testbed-file /path/to/testbed.yaml --output "
    "features_snapshots/\n";

constexpr int kSummaryWidth = 80;

py::object info_level() { return py::int_(20); }  // logging.INFO

// Whether the records of `logger` reach the handlers of `root`: the chain of parents leads there and
// no logger on the way stops their propagation.
bool reaches_root(py::handle logger, py::handle root) {
  py::object node = kit::borrow(logger);
  while (!node.is(root)) {
    if (node.is_none() || !kit::truth(node.attr("propagate"))) return false;
    node = node.attr("parent");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Console capture: while a device is worked on, the process's log records (root logger) and the
// device's own records go into its console file. The file is opened once, by one handler shared by
// both loggers, and everything is put back and closed when the work ends, whatever happens.

class ConsoleCapture {
 public:
  // Opens the console file and notes the loggers' state; nothing is changed yet.
  ConsoleCapture(py::handle device, py::handle path)
      : root_(kit::global("log").attr("root")), device_log_(device.attr("log")) {
    root_handlers_ = root_.attr("handlers");
    root_level_ = root_.attr("level");
    device_handlers_ = device_log_.attr("handlers");
    device_level_ = device_log_.attr("level");
    handler_ = kit::global("CorvexFileHandler")(path, "w+");
    handler_.attr("setLevel")(info_level());
  }

  // Runs `body` with the capture in place and puts everything back afterwards, also when it fails.
  template <class Body>
  static void around(py::handle device, py::handle path, Body &&body) {
    ConsoleCapture capture(device, path);
    try {
      capture.install();
      body();
    } catch (...) {
      capture.restore_after_failure();
      throw;
    }
    capture.restore();
  }

 private:
  void install() {
    device_log_.attr("handlers") = py::list();
    root_.attr("handlers") = py::list();
    root_.attr("addHandler")(handler_);
    root_.attr("setLevel")(info_level());
    // A device logger whose records reach the root's handler already must not hold it a second time:
    // every device line would be written twice.
    if (!reaches_root(device_log_, root_)) device_log_.attr("addHandler")(handler_);
    device_log_.attr("setLevel")(info_level());
  }

  void restore() {
    root_.attr("handlers") = root_handlers_;
    root_.attr("setLevel")(root_level_);
    device_log_.attr("handlers") = device_handlers_;
    device_log_.attr("setLevel")(device_level_);
    handler_.attr("close")();
  }

  // Puts everything back after the body failed. The body's own error is the one to report, so an
  // ordinary error of the restoring is dropped; an interrupt or an exit is not lost to it.
  void restore_after_failure() {
    try {
      restore();
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
    }
  }

  py::object root_, device_log_, handler_;
  py::object root_handlers_, root_level_, device_handlers_, device_level_;
};

// Private helpers of the methods, defined below them.
void write_archive(py::handle directory, py::handle archive_dir);
void pack_directory(py::handle file, py::handle directory, py::handle zip_name);
py::object feature_list(py::handle ops_list);
void connect_with_logs(py::handle self, py::handle devices, cli::OutputNames &names, py::handle directory,
                       py::handle testbed, py::handle learn_hostname, py::handle learn_os,
                       cli::DeviceRecords &records);
void add_summary(const cli::DeviceRecord &record);
py::str write_exception(py::handle device, py::handle feature, py::handle directory, py::handle first_text,
                        const py::error_already_set &error, bool append);
std::optional<std::string> running_config_text(py::handle device, py::handle feature, py::handle directory,
                                               py::handle console_file, py::object &exception_file);
std::optional<std::string> learned_ops_text(py::handle ops_class, py::handle device, py::handle feature,
                                            py::handle directory, py::handle console_file,
                                            py::object &exception_file);
void learn_noting_failure(py::handle ops, py::handle device, py::handle feature, py::handle directory,
                          py::object &exception_file);
py::object dictionary_with_exclusions(py::handle ops, py::handle feature, py::handle device);

// ---------------------------------------------------------------------------------------------
// LearnCommand

py::object learn_command_init(kit::Args &a) {
  cli::construct_base(kit::global("LearnCommand"), a);
  py::object add = a[0].attr("parser").attr("add_argument");
  add("ops", py::arg("type") = kit::builtin("str"), py::arg("nargs") = "*", py::arg("default") = py::list(),
      py::arg("help") =
          "List of Feature to learn, comma separated, ospf,bgp ; all can instead be provided to learn all features");
  add("--testbed-file", py::arg("help") = "specify testbed_file yaml", py::arg("type") = kit::builtin("str"));
  add("--devices", py::arg("nargs") = "*",
      py::arg("help") =
          "\"DEVICE_1 DEVICE_2\", spaceseparated, if not provided it will learn on all devices (Optional)");
  add("--output", py::arg("help") = "Which directory to store logs, by default it will be current directory (Optional)",
      py::arg("default") = ".");
  add("--single-process", py::arg("action") = "store_true",
      py::arg("help") = "Learn one device at the time instead of in parallel (Optional)");
  add("--via", py::arg("nargs") = "*", py::arg("help") = "List of connection to use per device \"zelk-1:ssh\"");
  add("--archive-dir", py::arg("help") = "Directory to store a .zip of the output", py::arg("metavar") = "");
  add("--learn-hostname", py::arg("action") = "store_true",
      py::arg("help") = "Learn the device hostname during connection (Optional)");
  add("--learn-os", py::arg("action") = "store_true",
      py::arg("help") = "Learn the device OS during connection (Optional)");
  return py::none();
}

py::object parse_args(kit::Args &a) { return cli::parse_known_args(a[0], a[1]); }

py::object run(kit::Args &a) {
  py::object self = a.get(0), args = a.get(1);
  py::object testbed_file = args.attr("testbed_file");
  if (!kit::truth(testbed_file)) kit::raise(PyExc_Exception, "No --testbed-file provided, skelda learn --help for usage");
  py::object ops = args.attr("ops");
  if (!kit::truth(ops)) kit::raise(PyExc_Exception, "No feature provided, skelda learn --help for usage");
  py::object testbed = kit::global("Skelda").attr("init")(testbed_file);
  py::object devices = args.attr("devices");
  if (!kit::truth(devices)) devices = testbed.attr("devices");
  py::object archive_dir = args.attr("archive_dir");
  py::object via = args.attr("via");
  py::dict vias;
  cli::read_vias(kit::truth(via) ? via : py::list(), vias);
  self.attr("vias") = vias;
  py::object directory = args.attr("output");
  py::module_::import("os").attr("makedirs")(directory, py::arg("exist_ok") = true);
  cli::leaving_only_kept_files(directory, [&] {
    self.attr("_learn_ops")(ops, devices, directory, testbed, args.attr("single_process"),
                            args.attr("learn_hostname"), args.attr("learn_os"));
  });
  kit::sync_file_system(directory);  // the run's learned files, on disk before the archive lists them
  if (!directory.equal(py::str(".")) && kit::truth(archive_dir)) write_archive(directory, archive_dir);
  return py::none();
}

enum LearnOpsArg {
  kSelf, kOpsList, kDevices, kDirectory, kTestbed, kSingle, kLearnHostname, kLearnOs, kLearnOpsArgCount
};

py::object learn_ops(kit::Args &a) {
  py::object self = a.get(kSelf), devices = a.get(kDevices), directory = a.get(kDirectory), testbed = a.get(kTestbed);
  py::object features = feature_list(a[kOpsList]);
  kit::global("log").attr("info")(
      kit::format("\nLearning '{o}' on devices '{d}'", py::arg("o") = features, py::arg("d") = py::list(devices)));
  cli::OutputNames names(directory, {std::begin(kFeatureFileTemplates), std::end(kFeatureFileTemplates)});
  // The word itself fills "{o}" of its files' names.
  cli::FeatureWords words = cli::sort_feature_words(names, features, cli::file_name_field);
  for (py::handle refusal : words.refusals) kit::global("log").attr("error")(refusal);
  cli::DeviceRecords records;
  connect_with_logs(self, devices, names, directory, testbed, a[kLearnHostname], a[kLearnOs], records);
  if (py::len(records.learned()) == 0) {
    kit::global("log").attr("error")("No devices provided exists");
    return py::none();
  }
  cli::retrieve_every_feature(self, "_retrieve_ops", features, words, records, directory, a[kSingle], "ops");
  for (const cli::DeviceRecord &record : records.all()) add_summary(record);
  return py::none();
}

py::object retrieve_ops(kit::Args &a) {
  py::object device = a.get(1), feature = a.get(2), directory = a.get(3);
  py::object console_file = cli::output_file_name(kConsoleTemplate, directory, feature, device);
  py::object ops_file = cli::output_file_name(kOpsTemplate, directory, feature, device);
  py::object exception_file = py::none();
  std::optional<std::string> text;
  if (feature.equal(py::str("config"))) {
    text = running_config_text(device, feature, directory, console_file, exception_file);
  } else {
    py::object ops_class;
    std::optional<py::error_already_set> library_failure;
    try {
      ops_class = kit::global("get_ops")(feature, device);
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      if (!e.matches(PyExc_LookupError)) {
        library_failure = e;  // a broken library, not a missing feature: reported with a console file
      } else {
        py::str first = kit::format(kNotDevelopedText, py::arg("f") = feature, py::arg("d") = device.attr("name"));
        exception_file = write_exception(device, feature, directory, first, e, false);
        return py::make_tuple(py::none(), py::none(), exception_file, device.attr("name"));
      }
    }
    if (library_failure)
      ConsoleCapture::around(device, console_file, [&] {
        exception_file =
            write_exception(device, feature, directory, py::str(kBuildingIssueText), *library_failure, false);
      });
    else
      text = learned_ops_text(ops_class, device, feature, directory, console_file, exception_file);
  }
  if (text)
    cli::write_learned_file(ops_file, *text);
  else
    ops_file = py::none();
  return py::make_tuple(ops_file, console_file, exception_file, device.attr("name"));
}

// ---------------------------------------------------------------------------------------------
// Output file names

// A feature's files are named by cli::output_file_name; the connection log by the name as given.
py::str connection_log_name(py::handle given_name) {
  return kit::format(kConnectionLogTemplate, py::arg("device") = testbed_field_part(given_name));
}

// The files a device is given apart from its features: its connection log, named by the name it was
// given, unless that name may not name files (Python text: the names come from the testbed file).
cli::OwnFiles connection_log_of(py::handle given_name) {
  cli::OwnFiles own;
  own.refusal = cli::device_field_refusal(given_name);
  if (!own.refusal) own.names.append(connection_log_name(given_name));
  return own;
}

// ---------------------------------------------------------------------------------------------
// Files written by a retrieval (created with the process umask, like any file the user writes)

// Writes the first text and the traceback of `error` into the exception file. A second failure of
// the same retrieval is appended, so the first one stays readable.
py::str write_exception(py::handle device, py::handle feature, py::handle directory, py::handle first_text,
                        const py::error_already_set &error, bool append) {
  kit::Handling handling(error);
  py::str path = cli::output_file_name(kExceptionTemplate, directory, feature, device);
  py::object traceback_text =
      kit::global("format_filter_exception")(py::arg("exc_type") = error.type(), py::arg("exc_value") = error.value(),
                                             py::arg("tb") = error.value().attr("__traceback__"));
  kit::with_open(path, append ? "a" : "w", [&](py::object file) {
    if (append) file.attr("write")("\n");
    file.attr("write")(first_text);
    file.attr("write")(traceback_text);
    return py::none();
  });
  return path;
}

// The first text of the exception file after `learn` failed: the failing parser's class when the
// error names one. Only an AttributeError means it names none; any other error of the lookup
// propagates, its context the learn failure.
py::str learn_failure_text(const py::error_already_set &error) {
  kit::Handling handling(error);
  py::object parser = kit::optional_attr(error.value(), KIT_NAME("parser"));
  if (!parser) return py::str(kBuildingIssueText);
  return kit::format(kParsingIssueText, py::arg("p") = py::type::handle_of(parser));
}

// ---------------------------------------------------------------------------------------------
// Private helpers of run

// Packs everything under `directory` into "<archive_dir>/snapshot.zip", paths relative to it. The
// archive replaces any earlier one whole (kit::replace_file_with): it is written into a new file beside
// it, on disk before it takes the name, and a run that fails while packing (a file it cannot read, a
// name it cannot hold, an interrupt) removes what it wrote and leaves an earlier snapshot.zip byte for
// byte, never a zip holding part of what it lists.
void write_archive(py::handle directory, py::handle archive_dir) {
  py::object os = py::module_::import("os");
  py::object archive = os.attr("path").attr("join")(archive_dir, "snapshot");
  kit::global("log").attr("info")(kit::format("Creating archive file: {a}.zip", py::arg("a") = archive));
  os.attr("makedirs")(archive_dir, py::arg("exist_ok") = true);
  py::object zip_name = archive + py::str(".zip");
  cli::leaving_only_kept_files(archive_dir, [&] {
    kit::replace_file_with(zip_name, "wb", [&](py::object file) {
      pack_directory(file, directory, zip_name);
      return py::none();
    });
  });
}

// Writes into `file` the zip of every file and folder under `directory` (walked in name order), except
// the archives themselves when they lie inside it (the file being written, and the earlier `zip_name`
// it replaces) and the hidden names of replacements, which are never files to keep.
void pack_directory(py::handle file, py::handle directory, py::handle zip_name) {
  py::object os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object earlier = path.attr("realpath")(zip_name);
  py::object being_written = os.attr("fstat")(file.attr("fileno")());
  auto is_own_file = [&](py::handle name, py::handle full) {
    if (kit::is_hidden_replacement_name(name)) return true;
    if (kit::equal(path.attr("realpath")(full), earlier)) return true;
    return kit::truth(path.attr("isfile")(full)) &&
           kit::truth(path.attr("samestat")(os.attr("stat")(full), being_written));
  };
  py::object zipfile = kit::global("zipfile");
  kit::with(zipfile.attr("ZipFile")(file, "w", zipfile.attr("ZIP_DEFLATED")), [&](py::object zip) {
    for (auto step : os.attr("walk")(directory)) {
      py::tuple level = step.cast<py::tuple>();
      py::object root = level[0];
      py::list names = py::list(level[1]) + py::list(level[2]);
      names.attr("sort")();
      for (auto name : names) {
        py::object full = path.attr("join")(root, name);
        if (is_own_file(name, full)) continue;
        zip.attr("write")(full, path.attr("relpath")(full, directory));
      }
    }
    return py::none();
  });
}

// ---------------------------------------------------------------------------------------------
// Private helpers of _learn_ops

// "all" alone stands for every feature folder of the content library's ops package, then "config".
py::object feature_list(py::handle ops_list) {
  if (!(py::len(ops_list) == 1 && py::object(ops_list[py::int_(0)]).equal(py::str("all"))))
    return py::reinterpret_borrow<py::object>(ops_list);
  py::object os = py::module_::import("os");
  py::object location = os.attr("path").attr("dirname")(kit::global("OpsDir").attr("__file__"));
  py::iterator walk = py::iter(os.attr("walk")(location));
  if (walk == py::iterator::sentinel())
    kit::raise_message(PyExc_RuntimeError, kit::format("No ops package directory at {}", location));
  py::list folders = py::reinterpret_borrow<py::tuple>(*walk)[1];
  folders.attr("sort")();
  py::object excluded = kit::global("EXCLUDE_OPS");
  py::list features;
  for (auto name : folders)
    if (!kit::truth(excluded.attr("__contains__")(name))) features.append(name);
  features.append("config");
  return features;
}

// The connection named for the device in `--via`: by its name first, else by its alias.
py::object chosen_via(py::handle self, py::handle device) {
  py::object vias = self.attr("vias");
  for (const char *key : {"name", "alias"}) {
    py::object value = kit::attr_or(device, py::str(key));
    if (kit::truth(vias.attr("__contains__")(value))) return vias[value];
  }
  return py::object();
}

// Connects every given device that the testbed holds and whose files may be made, each writing its
// own connection log, and lists the devices to learn in `records`. A device that cannot be connected
// is recorded and still learned (its retrievals report their own failures), where the controller
// command stops at a failed connection.
void connect_with_logs(py::handle self, py::handle devices, cli::OutputNames &names, py::handle directory,
                       py::handle testbed, py::handle learn_hostname, py::handle learn_os,
                       cli::DeviceRecords &records) {
  auto connect = [&](py::handle name, py::handle dev) {
    py::dict kwargs;
    kwargs["log_stdout"] = py::bool_(false);
    py::object logfile = cli::in_directory(directory, connection_log_name(name));
    kwargs["logfile"] = logfile;
    kwargs["init_config_commands"] = py::list();
    kwargs["learn_hostname"] = learn_hostname;
    kwargs["learn_os"] = learn_os;
    py::object via = chosen_via(self, dev);
    if (via) kwargs["via"] = via;
    try {
      dev.attr("connect")(**kwargs);
    } catch (py::error_already_set &e) {
      if (!e.matches(kit::global("ConnectionError"))) throw;
      return cli::device_record("not_connected", logfile);
    }
    return cli::device_record("connected", logfile);
  };
  cli::connect_chosen_devices(devices, testbed, names, records, connection_log_of, connect);
}

// ---------------------------------------------------------------------------------------------
// Summary of one device (_learn_ops)

using cli::add_message;

// The lines on the device's connection: connected or not (with its log), or not in the testbed; then
// why it was not learned, when it was refused.
void add_connection_lines(py::handle summary, const cli::DeviceRecord &record) {
  py::handle name = record.shown, connection = record.connection;
  if (connection && kit::contains(connection, py::str("connected"))) {
    py::object log_path = connection["connected"];
    if (kit::truth(log_path)) {
      add_message(summary, " Connected to {d}", py::arg("d") = name);
      add_message(summary, " -   Log: {log}", py::arg("log") = log_path);
    } else {
      add_message(summary, " Device '{d}' does not exist in the  Testbed file", py::arg("d") = name);
    }
  }
  if (connection && kit::contains(connection, py::str("not_connected"))) {
    add_message(summary, " Failed to connect to {d}", py::arg("d") = name);
    add_message(summary, " -   Log: {log}", py::arg("log") = connection["not_connected"]);
  }
  if (record.refusal)
    add_message(summary,
                kit::format(" Device '{d}' not learned: {e}", py::arg("d") = name, py::arg("e") = record.refusal));
}

// The lines of one feature entry: what was learned, or why not, and where its ops and console files
// are. The controller command's entries name one feature file and always say why a fetch failed:
// each command keeps its own lines.
void add_ops_feature_lines(py::handle summary, const cli::DeviceRecord &record, py::handle feature, py::handle files) {
  if (cli::add_refused_feature_line(summary, feature, files)) return;
  py::object exception_file = files["exception"];
  if (!kit::truth(exception_file)) {
    add_message(summary, " Learnt feature '{o}'", py::arg("o") = feature);
  } else {
    add_message(summary, " Could not learn feature '{o}'", py::arg("o") = feature);
    add_message(summary, " -  Exception:      {l}", py::arg("l") = exception_file);
    if (files["ops"].is_none() && files["console"].is_none()) {  // no ops class for the device
      const bool generic = py::object(record.device.attr("os")).equal(py::str("generic"));
      add_message(summary, py::str(generic ? " -  Mandatory field 'os' was not given in the yaml file"
                                           : " -  Feature not yet developed for this os"));
      return;
    }
  }
  add_message(summary, " -  Ops structure:  {l}", py::arg("l") = files["ops"]);
  add_message(summary, " -  Device Console: {l}", py::arg("l") = files["console"]);
}

void add_summary(const cli::DeviceRecord &record) {
  py::object summary = kit::global("Summary")(
      kit::format("Skelda Learn Summary for device {d}", py::arg("d") = record.shown), kSummaryWidth);
  add_connection_lines(summary, record);
  summary.attr("add_sep_line")();
  const size_t count = py::len(record.features);
  size_t number = 0;
  for (auto entry : record.features.attr("items")()) {
    const bool last = number++ + 1 == count;
    py::tuple pair = entry.cast<py::tuple>();
    add_ops_feature_lines(summary, record, pair[0], pair[1]);
    if (!last) summary.attr("add_sep_line")();
  }
  summary.attr("add_subtitle_line")();
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
}

// ---------------------------------------------------------------------------------------------
// Private helpers of _retrieve_ops

// The running configuration of the device, taken with the console captured, as its JSON bytes; on
// failure the exception file is written and there are none.
std::optional<std::string> running_config_text(py::handle device, py::handle feature, py::handle directory,
                                               py::handle console_file, py::object &exception_file) {
  try {
    py::object config;
    ConsoleCapture::around(device, console_file,
                           [&] { config = device.attr("api").attr("get_running_config_dict")(); });
    return json_bytes(config);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    exception_file = write_exception(device, feature, directory, py::str(kBuildingIssueText), e, false);
  }
  return std::nullopt;
}

// Builds the ops object and learns it with the console captured, then takes its dictionary (with the
// feature's exclusions) as JSON bytes. A failed `learn` still writes what the object holds; any other
// failure leaves no ops text.
std::optional<std::string> learned_ops_text(py::handle ops_class, py::handle device, py::handle feature,
                                            py::handle directory, py::handle console_file,
                                            py::object &exception_file) {
  try {
    py::object ops;
    ConsoleCapture::around(device, console_file, [&] {
      ops = ops_class(device);
      learn_noting_failure(ops, device, feature, directory, exception_file);
      ops.attr("device") = ops.attr("device").attr("name");
    });
    return json_bytes(dictionary_with_exclusions(ops, feature, device));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    exception_file =
        write_exception(device, feature, directory, py::str(kBuildingIssueText), e, !exception_file.is_none());
  }
  return std::nullopt;
}

// Calls the ops object's `learn`; an ordinary failure is written to the exception file, not raised.
void learn_noting_failure(py::handle ops, py::handle device, py::handle feature, py::handle directory,
                          py::object &exception_file) {
  try {
    ops.attr("learn")();
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    exception_file = write_exception(device, feature, directory, learn_failure_text(e), e, false);
  }
}

// The ops object's dictionary with the keys to leave out when learned features are compared; none
// when they cannot be had.
py::object dictionary_with_exclusions(py::handle ops, py::handle feature, py::handle device) {
  py::object output = ops.attr("to_dict")();
  try {
    output["_exclude"] = kit::global("get_ops_exclude")(feature, device);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    output["_exclude"] = py::list();
  }
  return output;
}

// ---------------------------------------------------------------------------------------------
// Module load

void bind_outside_names(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  m.attr("zipfile") = py::module_::import("zipfile");
  m.attr("logging") = py::module_::import("logging");
  py::object ops_utils = py::module_::import("skelda.ops.utils");
  m.attr("get_ops") = ops_utils.attr("get_ops");
  m.attr("get_ops_exclude") = ops_utils.attr("get_ops_exclude");
  m.attr("OpsDir") = py::module_::import("skelda.libs.ops");
  m.attr("format_filter_exception") = py::module_::import("trovan.trialkit.utils").attr("format_filter_exception");
  m.attr("Command") = py::module_::import("trovan.cli.base").attr("Command");
  cli::bind_device_learning_names(m);
  m.attr("Skelda") = py::module_::import("skelda.conf").attr("Skelda");
  m.attr("Summary") = py::module_::import("skelda.utils.summary").attr("Summary");
  m.attr("CorvexFileHandler") = py::module_::import("corvex.logs").attr("CorvexFileHandler");
  m.attr("ConnectionError") = py::module_::import("corvex.core.errors").attr("ConnectionError");
}

void define_learn_command(py::module_ &m) {
  kit::Class cls(m, "LearnCommand", kit::bases(kit::global("Command")), "Command to learn Ops object and save to file");
  cls.attr("name", py::str("learn"));
  cls.attr("help", py::str("Command to learn device features and save to file"));
  cls.attr("description", py::str(kDescription));
  cls.attr("usage", py::str(kUsage));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, learn_command_init);
  cls.def("parse_args", {"self", "argv"}, parse_args);
  cls.def("run", {"self", "args"}, run);
  cls.def("_learn_ops",
          kit::slots<kLearnOpsArgCount>(
              {"self", "ops_list", "devices", "directory", "testbed", "single", "learn_hostname", "learn_os"}),
          learn_ops);
  cls.def("_retrieve_ops", {"self", "device", "feature", "directory"}, retrieve_ops);
  cls.finish();
}

}  // namespace

KIT_MODULE(learn, m) {
  bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  py::list exclude_ops;
  for (const char *name : {"__init__.py", "__pycache__", "tests", "vxlan_consistency"}) exclude_ops.append(name);
  m.attr("EXCLUDE_OPS") = exclude_ops;
  define_learn_command(m);
}

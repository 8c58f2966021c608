// The package tools of the running environment: the framework's version check, the pip and
// setuptools upgrade, pip's editable listing (development mode), the results table and the outdated
// development-mode packages; and the `_shell_quote` method, cli::shell_word (the quoting of values
// inserted into shell command lines) offered to Python callers.
#include "develop.hpp"

namespace py = pybind11;

namespace develop {
namespace {

constexpr const char *kVersionCheck = "trovan version check --outdated";
constexpr const char *kPipUpgrade = "pip install --upgrade pip setuptools";
constexpr const char *kEditableListing = "pip list -e --format json";
constexpr const char *kVerboseListing = "pip list --format json -v";
constexpr const char *kOutdatedListing = "pip list --outdated -e";

constexpr const char *kNotUpToDate =
    "\nERROR: Not all trovan packages are up to date. Please run 'trovan version update' before using this tool.";
constexpr const char *kPipVersionWarning = "WARNING: You are using pip version";
constexpr const char *kOutdated =
    "\nThe following development mode packages are outdated. \n"
    "Pull the latest code from git and if applicable, merge it into your branch. \n\n%s";
constexpr const char *kNothingHandled =
    "This tool's execution has not put any packages into or removed any packages from development mode.";
constexpr const char *kNoListing = "No package list found in pip's output:\n%s";

// The framework package is listed by pip under its distribution name.
constexpr const char *kFramework = "trovan";
constexpr const char *kFrameworkDistribution = "orv";

const py::object &json_decoder() {
  static auto *decoder = new py::object(py::module_::import("json").attr("JSONDecoder")());
  return *decoder;
}

// A decoded pip listing: a list whose every entry is a mapping.
bool is_listing(py::handle value) {
  if (!PyList_Check(value.ptr())) return false;
  for (auto entry : value) {
    if (!PyDict_Check(entry.ptr())) return false;
  }
  return true;
}

// The listing that begins at the '[' at `start`, or nothing when the text there is no JSON listing.
py::object listing_at(py::handle text, Py_ssize_t start) {
  try {
    py::tuple decoded = json_decoder().attr("raw_decode")(text, start);
    if (is_listing(decoded[0])) return decoded[0];
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ValueError)) throw;  // JSONDecodeError: no listing starts here
  }
  return py::object();
}

// The first JSON listing in pip's output. Notices that pip writes around it (its version warning
// before, "[notice]" lines after) are skipped.
py::object find_listing(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) kit::raise(PyExc_TypeError, "pip's output must be text");
  Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t at = 0; at < length; ++at) {
    at = PyUnicode_FindChar(text.ptr(), '[', at, length, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) break;
    if (py::object listing = listing_at(text, at)) return listing;
  }
  return py::object();
}

// pip's JSON listing in `output` (through the overridable helper), or none.
py::object read_listing(py::handle self, py::handle output) { return self.attr("_pip_json_list")(output); }

// Adds one status row for every entry of pip's listing that names a handled package.
void add_result_rows(py::handle table, py::handle listing, py::handle successful, py::handle failed) {
  py::object success = kit::global("Palette").attr("paint")("SUCCESS", kit::global("FgColour").attr("GREEN"));
  py::object failure = kit::global("Palette").attr("paint")("FAILURE", kit::global("FgColour").attr("RED"),
                                                            kit::global("Style").attr("BOLD"));
  for (auto entry : listing) {
    py::object name = entry["name"];
    py::object status;
    if (kit::contains(successful, name)) {
      status = success;
    } else if (kit::contains(failed, name)) {
      status = failure;
    } else {
      continue;
    }
    table.attr("add_row")(py::make_tuple(name, entry["version"], entry["location"], status));
  }
}

}  // namespace

// The only verdict is whether the check failed; the runner's own report is not passed on.
py::object check_version(kit::Args &) {
  kit::global("log").attr("info")("Ensuring you have the latest trovan version. Please be patient...\n");
  bool outdated = false;
  try {
    kit::global("cmd")(kVersionCheck, py::arg("incl_stderr") = false);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    outdated = true;
  }
  if (outdated) kit::raise(PyExc_Exception, kNotUpToDate);
  kit::global("log").attr("info")("All packages are up to date!\n");
  return py::none();
}

py::object install_upgrade_pip_setuptools(kit::Args &) {
  kit::global("log").attr("info")("Upgrading pip and setuptools...");
  run_shell(py::str(kPipUpgrade));
  return py::none();
}

// pip is asked once per command object; the listing is cached in `pip_data`.
py::object package_is_in_dev_mode(kit::Args &a) {
  py::object self = a.get(0), package_name = a.get(1);
  if (self.attr("pip_data").is_none()) {
    self.attr("pip_data") = py::dict();
    py::object listing = read_listing(self, run_shell(py::str(kEditableListing)));
    if (!listing.is_none()) self.attr("pip_data") = listing;
  }
  py::object wanted =
      package_name.equal(py::str(kFramework)) ? py::object(py::str(kFrameworkDistribution)) : package_name;
  for (auto entry : self.attr("pip_data")) {
    if (py::object(entry["name"]).equal(wanted)) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object show_results(kit::Args &a) {
  py::object self = a.get(0), successful = a.get(1), failed = a.get(2);
  if (!kit::truth(successful + failed)) {
    kit::global("log").attr("info")(kNothingHandled);
    return py::none();
  }
  py::str framework(kFramework);
  if (kit::contains(successful, framework)) {
    successful.attr("remove")(framework);
    successful.attr("extend")(self.attr("pkg_data")[framework]["related_pkgs"]);
  }
  py::list columns;
  for (const char *column : {"Package", "Version", "Location", "Status"}) columns.append(column);
  py::object table = kit::global("PrettyTable")(columns);
  for (auto column : columns) table.attr("align")[column] = "l";
  py::list line;
  line.append(kVerboseListing);
  py::object listing = read_listing(self, run_shell(line));
  if (!listing.is_none()) {
    add_result_rows(table, listing, successful, failed);
    kit::global("log").attr("info")(py::str(table));
  }
  if (kit::truth(failed)) kit::global("log").attr("error")("Please refer to above log for error details of failures");
  return py::none();
}

py::object show_outdated_dev_mode_packages(kit::Args &) {
  py::object output = run_shell(py::str(kOutdatedListing));
  if (kit::truth(output.attr("startswith")(kPipVersionWarning))) {
    kit::global("log").attr("error")(output);
  } else if (kit::truth(output)) {
    kit::global("log").attr("error")(kOutdated, output);
  }
  return py::none();
}

// `value` as text, quoted for the shell as one word when it holds anything but plain name characters.
py::object shell_quote(kit::Args &a) { return cli::shell_word(a[1]); }

py::object pip_json_list(kit::Args &a) {
  py::handle output = a[1];
  if (py::object listing = find_listing(output)) return listing;
  if (kit::truth(output.attr("strip")())) kit::global("log").attr("warning")(kNoListing, output);
  return py::none();
}

}  // namespace develop

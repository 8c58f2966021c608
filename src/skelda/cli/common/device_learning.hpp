// What the two commands that learn features of a testbed's devices into files share: `learn` (through
// the content library's ops) and `qalt` (through the network controller's REST interface). Both name a
// device's files "{dir}/{o}_{do}_{dn}_<kind>.txt", keep one record per device for its summary table,
// and retrieve one feature on every device at a time, in the framework's parallel workers or one
// device after another. The module globals it reads (`OrderedDict`, `product`, `pcall`) it binds
// itself, through bind_device_learning_names, which every including module calls at load; they are
// read at call time, so a test may replace one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/framework.hpp"

namespace skelda {
namespace cli {
namespace py = pybind11;

// --- the module globals read here -----------------------------------------------------------

namespace detail {

// Whether the including module bound the names below (each module has its own copy of this flag).
inline bool &device_learning_names_bound() {
  static bool bound = false;
  return bound;
}

// A global this header reads: the running module's, once bind_device_learning_names bound it there.
inline py::object learning_global(const char *name) {
  if (!device_learning_names_bound())
    kit::raise(PyExc_RuntimeError, std::string("the module reads '") + name +
                                       "' before binding the device learning names (bind_device_learning_names)");
  return kit::global(name);
}

}  // namespace detail

// Binds in `m` the names the helpers below read: `OrderedDict` (collections), `product` (itertools)
// and `pcall` (the framework's parallel call). Called by the module's load, before any helper runs.
inline void bind_device_learning_names(py::module_ &m) {
  m.attr("OrderedDict") = kit::import_from("collections", "OrderedDict");
  m.attr("product") = kit::import_from("itertools", "product");
  m.attr("pcall") = skelda::framework::parallel_call();
  detail::device_learning_names_bound() = true;
}

// --- file names ---------------------------------------------------------------------------------

// "{dir}/{name}": the directory exactly as given, joined as text, never normalised (a directory
// given with a final "/" gives a doubled one).
inline py::str in_directory(py::handle directory, py::handle file_name) {
  return kit::format("{}/{}", directory, file_name);
}

// The name of one of a device's files for a feature, without its directory: the template's {o},
// {do} and {dn} filled with the feature's word and the device's os and name as file name parts.
inline py::str device_file_name(const char *templ, py::handle word, py::handle os_part, py::handle name_part) {
  return kit::format(templ, py::arg("o") = word, py::arg("do") = os_part, py::arg("dn") = name_part);
}

// Why a device's field (its name, its os, or the name the command was given) may not name its
// files, or an empty object when it may: what file_name_refusal refuses, and a lone surrogate. The
// file system writes one back as the undecodable byte it stands for, but the files' names go on
// into text that must be UTF-8 (an archive's member names, the summary, JSON), which cannot hold it:
// the device is refused before anything is written, not the archive left half made after.
inline py::object device_field_refusal(py::handle value) {
  if (py::object refusal = file_name_refusal(value)) return refusal;
  py::str text = py::str(value);
  PyObject *utf8 = PyUnicode_AsUTF8String(text.ptr());
  if (utf8) {
    Py_DECREF(utf8);
    return py::object();
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return detail::refusing_name(text, "it holds a lone surrogate, which UTF-8 text cannot hold");
}

// A device's field as part of its files' names (testbed_field_part), a field that
// device_field_refusal refuses raising ValueError with its text.
inline py::str device_field_part(py::handle value) {
  if (py::object refusal = device_field_refusal(value)) kit::raise_message(PyExc_ValueError, refusal);
  return testbed_field_part(value);
}

// The path of one of a device's files for a feature. The device's os and name (read in that order)
// come from the testbed file, or from the device when its connection learns them: their separators
// become "_", and a field that may not name its files (one holding ".." or a lone surrogate) raises
// ValueError, so the file stays in the output directory and its name goes on into the archive.
inline py::str output_file_name(const char *templ, py::handle directory, py::handle word, py::handle device) {
  py::str os_part = device_field_part(device.attr("os"));
  py::str name_part = device_field_part(device.attr("name"));
  return in_directory(directory, device_file_name(templ, word, os_part, name_part));
}

// A new record of the summary table, an insertion-ordered mapping whose first entry (the device's
// connection) is `key`: `value`. Feature entries follow it.
inline py::object device_record(const char *key, py::handle value) {
  py::object record = detail::learning_global("OrderedDict")();
  record[key] = value;
  return record;
}

// One message line of a device's summary table; the second form fills the template's one named field.
inline void add_message(py::handle summary, py::handle text) { summary.attr("add_message")(text); }

inline void add_message(py::handle summary, const char *templ, py::arg_v field) {
  add_message(summary, kit::format(templ, std::move(field)));
}

// One feature on every device, the results in device order: `retrieve(device, feature, directory)`
// one device after another in this process when `single` is true, else one call per device at once
// through the framework's parallel call, over the product of the devices, [feature] and [directory]
// (handed over as the product itself, not a list).
inline py::object retrieve_on_every_device(py::handle retrieve, const py::list &devices, py::handle feature,
                                           py::handle directory, py::handle single) {
  if (kit::truth(single)) {
    py::list results;
    for (auto device : devices) results.append(retrieve(device, feature, directory));
    return std::move(results);
  }
  py::list one_feature, one_directory;
  one_feature.append(feature);
  one_directory.append(directory);
  py::object triples = detail::learning_global("product")(devices, one_feature, one_directory);
  return detail::learning_global("pcall")(retrieve, py::arg("iargs") = triples);
}

// Files one retrieval result, `(file, console, exception, device name)` unpacked as four names,
// under its device's record: {"console", file_key, "exception"} for the feature, `file_key` naming
// the retrieved file ("ops" for learn, "feature" for qalt). A feature retrieved twice keeps its first
// place and its last result.
inline void file_result(py::handle summary_table, py::handle feature, py::handle result, const char *file_key) {
  std::vector<py::object> members = kit::unpack(result, 4);
  py::object entry = detail::learning_global("OrderedDict")();
  entry["console"] = members[1];
  entry[file_key] = members[0];
  entry["exception"] = members[2];
  summary_table[members[3]][feature] = entry;
}

}  // namespace cli
}  // namespace skelda

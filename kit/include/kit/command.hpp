// What the package's command-line commands share: parsing their words on the host's argument parser,
// the "--via" pairs, output file names made of testbed fields, the JSON text of learned data, and the
// framework's parallel call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace command {
namespace py = pybind11;

// A command's `parse_args`: the host's general options join the command's parser, the words it
// knows are parsed, and the process's argument vector keeps the program name and the words it did
// not know (the host hands those on). Returns the namespace.
inline py::object parse_known_args(py::handle command, py::handle argv) {
  py::object parser = command.attr("parser");
  command.attr("add_general_opts")(parser);
  py::tuple parsed = parser.attr("parse_known_args")(argv);
  py::object sys = py::module_::import("sys");
  py::list words = py::list(sys.attr("argv")[py::slice(0, 1, 1)]);
  for (auto unknown : parsed[1]) words.append(unknown);
  sys.attr("argv") = words;
  return parsed[0];
}

// Stores the "device:connection" pairs of --via into `vias`, in order; a later pair for a device
// replaces an earlier one. A pair that does not split into exactly two pieces at its colons raises
// the ValueError of a two-name unpacking; the pairs before it stay stored.
inline void read_vias(py::handle pairs, py::handle vias) {
  for (auto pair : pairs) {
    py::list parts = pair.attr("split")(":");
    const size_t n = py::len(parts);
    if (n > 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    vias[parts[0]] = parts[1];
  }
}

// Why a testbed field (a device's name or os) may not be part of an output file name: the text of
// the refusal, or an empty object when it may. A ".." could climb out of the output directory.
inline py::object file_name_refusal(py::handle value) {
  py::str text = py::str(value);
  if (!kit::contains(text, py::str(".."))) return py::object();
  return py::str("Refusing the name {!r} for output files: it holds '..'").format(text);
}

// A testbed field as part of an output file name: path separators become "_", and a field holding
// ".." is refused with ValueError, so the file stays inside the output directory.
inline py::str file_name_part(py::handle value) {
  if (py::object refusal = file_name_refusal(value)) kit::raise(PyExc_ValueError, py::make_tuple(refusal));
  static auto *os = new py::object(py::module_::import("os"));
  py::str text = py::str(value);
  for (const char *name : {"sep", "altsep"}) {
    py::object separator = os->attr(name);
    if (!separator.is_none()) text = text.attr("replace")(separator, "_");
  }
  return text;
}

// The JSON text of learned data: keys sorted, indented by 2, separators "," and ": ".
inline py::object json_text(py::handle data) {
  static auto *dumps = new py::object(py::module_::import("json").attr("dumps"));
  return (*dumps)(data, py::arg("indent") = 2, py::arg("sort_keys") = true,
                  py::arg("separators") = py::make_tuple(",", ": "));
}

// Writes `text` into the file `path`, created or emptied first (with the process umask, like any
// file the user writes), and closes it whatever happens.
inline void write_text(py::handle path, py::handle text) {
  static auto *open = new py::object(py::module_::import("builtins").attr("open"));
  kit::with((*open)(path, "w"), [&](py::object file) {
    file.attr("write")(text);
    return py::none();
  });
}

// The framework's parallel call: in "trovan.async" on older releases, "trovan.async_" on newer. Only
// an ImportError of the first sends the search to the second.
inline py::object framework_pcall() {
  try {
    return py::module_::import("importlib").attr("import_module")("trovan.async").attr("pcall");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::module_::import("trovan.async_").attr("pcall");
}

}  // namespace command
}  // namespace kit

// What the package's command-line commands share: parsing their words on the host's argument parser,
// the "--via" pairs, output file names made of testbed fields (and whether the file system takes
// them), the JSON text of learned data, and the framework's parallel call.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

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

namespace detail {

inline py::str refusing_name(py::handle text, const char *why) {
  return py::str("Refusing the name {!r} for output files: {}").format(text, why);
}

// The length of `text` in the file-system encoding (its bytes as open() would pass them, a lone
// surrogate from an undecodable byte being that one byte again), or -1 when that encoding cannot
// write it.
inline Py_ssize_t file_system_length(py::handle text) {
  PyObject *bytes = PyUnicode_EncodeFSDefault(text.ptr());
  if (!bytes) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return -1;
  }
  const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
  Py_DECREF(bytes);
  return length;
}

}  // namespace detail

// Why a testbed field (a device's name or os) may not be part of an output file name: the text of
// the refusal, or an empty object when it may. A ".." could climb out of the output directory; a
// NUL, or a character the file-system encoding cannot write, makes a name no file can have.
inline py::object file_name_refusal(py::handle value) {
  py::str text = py::str(value);
  if (kit::contains(text, py::str(".."))) return detail::refusing_name(text, "it holds '..'");
  const Py_ssize_t nul = PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (nul == -2) throw py::error_already_set();
  if (nul >= 0) return detail::refusing_name(text, "it holds a NUL character");
  if (detail::file_system_length(text) < 0)
    return detail::refusing_name(text, "the file system's encoding cannot write it");
  return py::object();
}

// The longest file name, in bytes, that the file system holding `directory` takes; 255 when it
// cannot tell (the directory is not there yet, or the file system sets no limit).
inline Py_ssize_t file_name_limit(py::handle directory) {
  constexpr Py_ssize_t kUsualLimit = 255;
  PyObject *path = nullptr;
  if (!PyUnicode_FSConverter(directory.ptr(), &path)) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(path);
  const long limit = ::pathconf(PyBytes_AS_STRING(path), _PC_NAME_MAX);
  return limit > 0 ? static_cast<Py_ssize_t>(limit) : kUsualLimit;
}

// Why no file named `file_name` (one name, no directory; made of testbed fields that passed
// file_name_refusal) can be made in a directory whose file names take at most `limit` bytes, or an
// empty object when it can. Checked before a device is worked on, for each of its files, so a name
// too long for the file system is refused for that device instead of failing the write.
inline py::object file_name_length_refusal(py::handle file_name, Py_ssize_t limit) {
  const Py_ssize_t length = detail::file_system_length(file_name);
  if (length < 0) return detail::refusing_name(file_name, "the file system's encoding cannot write it");
  if (length <= limit) return py::object();
  return py::str("Refusing the output file name {!r}: it is {} bytes long, the file system takes at most {}")
      .format(file_name, length, limit);
}

// A testbed field as part of an output file name: path separators become "_", and a field that
// file_name_refusal refuses raises ValueError with its text, so the file stays inside the output
// directory and is one the file system can make.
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

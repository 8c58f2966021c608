// What every command of the package's command line shares (this folder is header-only: CMake builds
// no module from it). Each command is a class on the framework's command base, made by its own
// module; the pieces below are what several of them need:
//
//   construct_base(cls, a)                 the base constructor with the command's own arguments
//   parse_known_args(command, argv)        the host's `parse_args`: the general options join the
//                                          command's parser; the words it does not know stay in
//                                          sys.argv for the host
//   read_vias(pairs, vias)                 the "device:connection" words of --via
//   file_name_refusal(field)               why a testbed field (a device's name or os) may not be
//                                          part of an output file name: "..", a NUL, or a character
//                                          the file system's encoding cannot write; empty when it may
//   testbed_field_part(field)              the field as part of a file name: separators become "_",
//                                          a refused field raises ValueError with the refusal
//   file_name_limit(directory)             the longest file name, in bytes, that the directory's
//                                          file system takes (255 when it cannot tell)
//   file_name_length_refusal(name, limit)  why no file of that name fits that limit (counted in the
//                                          file-system encoding's bytes), or empty: checked before a
//                                          device is worked on, so a name too long is refused for
//                                          that device instead of failing its write
//   json_text(data)                        learned data as JSON text (sorted keys, indent 2)
//   json_bytes(data)                       the same text as its bytes
//   write_whole_file(path, text)           a text file replaced whole
//   write_learned_file(path, bytes)        a learned file replaced whole, on disk once the run
//                                          syncs its output (kit::sync_file_system)
//
// Beside it: device_learning.hpp and output_names.hpp (learn, qalt), development_mode.hpp (develop, retrack) and
// project_template.hpp (create and its template subcommands). The framework's parallel call is bound
// through skelda/framework.hpp, which modules outside the command line share too.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <vector>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/kit.hpp"

namespace skelda {
namespace cli {
namespace py = pybind11;

// `super().__init__(*args, **kwargs)` in a command's constructor declared (self, *args, **kwargs):
// the base makes the command's `parser`, which the constructor then fills with its options.
inline void construct_base(py::handle cls, const kit::Args &a) {
  kit::super_call(cls, a[0], "__init__", *a.tuple_at(1), **a.dict_at(2));
}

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
    std::vector<py::object> parts = kit::unpack(pair.attr("split")(":"), 2);  // device, connection = ...
    kit::set_item(vias, parts[0], parts[1]);
  }
}

// --- output file names made of testbed fields -------------------------------------------------

namespace detail {

inline py::str refusing_name(py::handle text, py::handle why) {
  return kit::format("Refusing the name {!r} for output files: {}", text, why);
}

inline py::str refusing_name(py::handle text, const char *why) { return refusing_name(text, py::str(why)); }

// The length of `text` in the file-system encoding, or -1 when that encoding cannot write it.
inline Py_ssize_t file_system_length(py::handle text) {
  try {
    return PyBytes_GET_SIZE(kit::path_bytes(text).ptr());
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
  }
  return -1;
}

// A testbed field as exact text: a text's own characters (a subclass's methods play no part, so the
// text checked is the text that names the file), anything else str().
inline py::str field_text(py::handle value) {
  py::object text = PyUnicode_Check(value.ptr()) ? kit::borrow(value) : py::object(kit::text(value));
  return kit::checked<py::str>(PyUnicode_FromObject(text.ptr()));
}

// Why no file name can hold `text` (exact text): a NUL, or a character the file-system encoding
// cannot write; null when one can.
inline const char *unwritable_name_reason(py::handle text) {
  const Py_ssize_t nul = PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (nul == -2) throw py::error_already_set();
  if (nul >= 0) return "it holds a NUL character";
  if (file_system_length(text) < 0) return "the file system's encoding cannot write it";
  return nullptr;
}

}  // namespace detail

// Why a testbed field (a device's name or os) may not be part of an output file name: the text of
// the refusal, or an empty object when it may. A ".." could climb out of the output directory; a
// NUL, or a character the file-system encoding cannot write, makes a name no file can have.
inline py::object file_name_refusal(py::handle value) {
  py::str text = detail::field_text(value);
  if (kit::contains(text, py::str(".."))) return detail::refusing_name(text, "it holds '..'");
  if (const char *why = detail::unwritable_name_reason(text)) return detail::refusing_name(text, why);
  return py::object();
}

// The longest file name, in bytes, that the file system holding `directory` takes; 255 when it
// cannot tell (the directory is not there yet, or the file system sets no limit).
inline Py_ssize_t file_name_limit(py::handle directory) {
  constexpr Py_ssize_t kUsualLimit = 255;
  py::bytes path = kit::path_bytes(directory);
  const long limit = ::pathconf(PyBytes_AS_STRING(path.ptr()), _PC_NAME_MAX);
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
  return kit::format("Refusing the output file name {!r}: it is {} bytes long, the file system takes at most {}",
                     file_name, length, limit);
}

// A testbed field as part of an output file name: path separators become "_", and a field that
// file_name_refusal refuses raises ValueError with its text, so the file stays inside the output
// directory and is one the file system can make.
inline py::str testbed_field_part(py::handle value) {
  if (py::object refusal = file_name_refusal(value)) kit::raise_message(PyExc_ValueError, refusal);
  static auto *os = new py::object(py::module_::import("os"));
  py::str text = detail::field_text(value);
  for (const char *name : {"sep", "altsep"}) {
    py::object separator = os->attr(name);
    if (!separator.is_none()) text = text.attr("replace")(separator, "_");
  }
  return text;
}

// --- files --------------------------------------------------------------------------------------

// The JSON of learned data, as json.dumps(data, indent=2, sort_keys=True) writes it (separators ","
// and ": "): its bytes (ASCII), and the text.
inline std::string json_bytes(py::handle data) { return kit::sorted_indented_json(data, 2); }

inline py::object json_text(py::handle data) {
  std::string bytes = json_bytes(data);
  return kit::checked(PyUnicode_DecodeASCII(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
}

// Writes `text` as the file `path`, encoded as open(path, "w") encodes it: a new file gets the process
// umask, like any file the user writes; a file learnt before is replaced whole, so a write that fails
// (a full disk, text the encoding cannot hold, an interrupt) leaves the earlier one.
inline void write_whole_file(py::handle path, py::handle text) {
  kit::replace_file_with(path, "w", [&](py::object file) { return file.attr("write")(text); });
}

// Writes the JSON bytes of learned data as the file `path`, replaced whole (old or whole whatever ends
// the run), without a sync of its own: the run syncs its output folder's file system once, after its
// last file and before its archive.
inline void write_learned_file(py::handle path, const std::string &json) {
  kit::replace_file_bytes(path, json, kit::Sync::kLater);
}

}  // namespace cli
}  // namespace skelda

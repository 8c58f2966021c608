// The YAML check's parsers: the loader a document is composed on, and what is done again on the pure
// parser when the C one fails.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/capi.hpp"
#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/yaml/composer.hpp"

namespace kit {
namespace detail {
namespace py = pybind11;

// --- loading --------------------------------------------------------------------------------------------

// What one loader made of a stream: the document (None when only checked or empty), or the refusal.
struct YamlOutcome {
  py::object document = py::none();
  py::object refusal;
};

inline YamlOutcome compose_checked(py::handle loader, py::handle file, bool construct) {
  YamlComposer composer(loader, construct);
  composer.compose();
  YamlOutcome outcome;
  outcome.refusal = composer.refusal(file);
  if (!outcome.refusal && construct && !composer.empty())
    outcome.document = call_method(loader, KIT_NAME("construct_document"), composer.root());
  return outcome;
}

inline py::object document_or_refusal(const YamlOutcome &outcome) {
  if (outcome.refusal) raise_message(PyExc_ValueError, outcome.refusal);
  return outcome.document;
}

// `body()` with `loader.dispose()` after it, whether it returns or raises (`try: ... finally:`).
template <class Body>
py::object disposing(py::handle loader, Body &&body) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set &e) {
    {
      Handling handling(e);
      call_method(loader, KIT_NAME("dispose"));
    }
    throw;
  } catch (YamlParsersDiffer &) {
    call_method(loader, KIT_NAME("dispose"));
    throw;
  }
  call_method(loader, KIT_NAME("dispose"));
  return result;
}

// `attempt(loader)` on a loader of `loader_class` over the file at `path`, opened as text.
template <class Attempt>
YamlOutcome on_file_with(py::handle loader_class, py::handle path, Attempt &attempt) {
  YamlOutcome outcome;
  with_open(path, "r", [&](py::object stream) {
    py::object loader = loader_class(stream);
    return disposing(loader, [&]() -> py::object {
      outcome = attempt(loader);
      return py::none();
    });
  });
  return outcome;
}

// The C parser reads the text as the pure one does, as far as they have been compared, unless it holds
// a tab, a byte order mark past its start, a block scalar's header with "#" right after it, a "#" on a
// directive's line, or a tag ("!" up to the next blank) holding one of ",[]{}": the C parser takes the
// first four where the pure one refuses them or reads a mark as text, and ends a tag in a flow
// collection at those characters, which the pure one reads on. (The C parser reading on past "?" in a
// flow collection's plain scalar is told by the composer, from the events.)
inline bool parsers_read_alike(py::handle text) {
  PyObject *s = text.ptr();
  if (!PyUnicode_Check(s)) return false;
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  auto at = [&](Py_ssize_t i) { return i >= 0 ? PyUnicode_READ(kind, data, i) : Py_UCS4(0); };
  auto line_break = [](Py_UCS4 c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; };
  auto header = [](Py_UCS4 c) { return c == '|' || c == '>'; };
  auto header_mark = [](Py_UCS4 c) { return c == '-' || c == '+' || (c >= '0' && c <= '9'); };
  // "|", ">" and up to two indicators before position i.
  auto after_header = [&](Py_ssize_t i) {
    return header(at(i - 1)) || (header_mark(at(i - 1)) && header(at(i - 2))) ||
           (header_mark(at(i - 1)) && header_mark(at(i - 2)) && header(at(i - 3)));
  };
  bool in_tag = false, in_directive = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '\t' || (c == 0xFEFF && i > 0)) return false;
    if (c == '#' && (in_directive || after_header(i))) return false;
    if (in_tag && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) return false;
    bool line_start = i == 0 || line_break(at(i - 1)) || (i == 1 && at(0) == 0xFEFF);
    if (c == '%' && line_start) in_directive = true;
    if (line_break(c)) in_directive = false;
    if (c == '!') in_tag = true;
    if (c == ' ' || line_break(c)) in_tag = false;
  }
  return true;
}

// A path (text, bytes or PathLike, not a file descriptor) naming a regular file, one that can be read
// twice.
inline bool names_regular_file(py::handle path) {
  PyObject *p = path.ptr();
  bool path_like = PyUnicode_Check(p) || PyBytes_Check(p) ||
                   optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(p)), KIT_NAME("__fspath__"));
  return path_like && truth(call_one(yaml_module().isfile, path));
}

// `attempt` on the C parser when PyYAML has it, `path` names a regular file and the parsers read its
// text alike; then, if that raised, on the pure parser over the file, whose outcome stands. A refusal
// is an outcome. The C parser reads the text already read: its marks never reach an error, since every
// error is the pure parser's.
template <class Attempt>
YamlOutcome on_file(py::handle path, Attempt &&attempt) {
  const YamlModule &y = yaml_module();
  if (!y.c_loader.is_none() && names_regular_file(path)) {
    try {
      py::object text = with_open(path, "r", [](py::object stream) { return call_method(stream, KIT_NAME("read")); });
      if (parsers_read_alike(text)) {
        YamlOutcome outcome;
        py::object loader = y.c_loader(text);
        disposing(loader, [&]() -> py::object {
          outcome = attempt(loader);
          return py::none();
        });
        return outcome;
      }
    } catch (py::error_already_set &e) {
      if (!is_ordinary(e)) throw;
    } catch (YamlParsersDiffer &) {
    }
  }
  return on_file_with(y.safe_loader, path, attempt);
}

}  // namespace detail
}  // namespace kit

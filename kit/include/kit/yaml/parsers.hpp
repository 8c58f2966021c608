// The YAML check's parsers. A load composes on the safe loader (yaml.SafeLoader as the process has it),
// over its own parser, and constructs on that same loader. The check alone of a regular file composes
// on libyaml's parser where PyYAML has it, with the safe loader's resolvers and constructors; the pure
// parser decides wherever the C one fails, reads the text otherwise, or refuses it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "kit/capi.hpp"
#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/yaml/composer.hpp"
#include "kit/yaml/names.hpp"

namespace kit {
namespace detail {
namespace py = pybind11;

// What one loader made of a stream: the document (None when only checked or empty), or the refusal.
struct YamlOutcome {
  py::object document = py::none();
  py::object refusal;
};

// Composes the loader's single document, measuring it, then constructs it on the same loader when
// `construct` asks and the document is within every bound. `c_source`: the text the C parser reads.
inline YamlOutcome compose_checked(py::handle loader, py::handle file, bool construct,
                                   py::handle c_source = py::handle()) {
  YamlComposer composer(loader, construct, c_source);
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

// `attempt()` with `loader.dispose()` after it, whether it returns or raises (`try: ... finally:`).
template <class Attempt>
YamlOutcome disposing(py::handle loader, Attempt &&attempt) {
  YamlOutcome outcome;
  try {
    outcome = attempt();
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
  return outcome;
}

// --- the safe loader --------------------------------------------------------------------------------------

// `yaml.load(stream, yaml.SafeLoader)`, checked between composing and constructing (or only checked).
inline YamlOutcome on_safe_loader(py::handle stream, py::handle file, bool construct) {
  py::object loader = safe_loader_class()(stream);
  return disposing(loader, [&] { return compose_checked(loader, file, construct); });
}

// The same over the file at `path`, opened as text.
inline YamlOutcome on_safe_loader_file(py::handle path, bool construct) {
  YamlOutcome outcome;
  with_open(path, "r", [&](py::object stream) {
    outcome = on_safe_loader(stream, path, construct);
    return py::none();
  });
  return outcome;
}

// --- the check on the C parser ------------------------------------------------------------------------------

// The safe loader with libyaml's parser in place of its own (CParser first among its bases): the
// resolvers and constructors the process gave yaml.SafeLoader resolve and measure what the C parser
// reads. Made again when yaml.SafeLoader is another class.
inline py::object c_safe_loader_class() {
  static auto *made = new std::pair<py::object, py::object>(py::none(), py::none());  // (SafeLoader, class)
  py::object safe = safe_loader_class();
  if (!made->first.is(safe)) {
    py::dict body;
    body["__module__"] = py::str("kit.yaml");
    made->second = builtin("type")(py::str("CSafeLoader"), py::make_tuple(yaml_module().c_parser, safe), body);
    made->first = safe;
  }
  return made->second;
}

// A loader of that class over `text`, set up as yaml.CSafeLoader sets itself up.
inline py::object c_safe_loader(py::handle text) {
  py::object loader = c_safe_loader_class()(text);
  yaml_module().safe_constructor.attr("__init__")(loader);
  yaml_module().resolver.attr("__init__")(loader);
  return loader;
}

// A byte order mark past the text's start: the C parser skips one at a line's start, where the pure
// parser reads it as the first character of a text. The only difference of the two read from the
// text itself; the others show in the C parser's events (the composer's rules).
inline bool has_inner_mark(py::handle text) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  if (length < 2) return false;
  Py_ssize_t found = PyUnicode_FindChar(text.ptr(), 0xFEFF, 1, length, 1);
  if (found == -2) throw py::error_already_set();
  return found >= 0;
}

// The check of the file at `path`, when the path names a regular file (kit::names_existing_file):
// anything else is left to the loader that reads it next (a missing file fails there, and a pipe can be
// read only once). On the C parser when PyYAML has it, whose outcome stands only where the document
// passes: the pure parser decides a refusal, a failure, or a text the parsers read otherwise, so every
// error and refusal is the safe loader's. A text the C parser reads where the pure one fails passes:
// the loader that reads it next fails on it.
inline YamlOutcome check_outcome(py::handle path) {
  if (!names_existing_file(path)) return {};
  if (!yaml_module().c_parser.is_none()) {
    try {
      py::object text = with_open(path, "r", [](py::object stream) { return call_method(stream, KIT_NAME("read")); });
      if (PyUnicode_Check(text.ptr()) && !has_inner_mark(text)) {
        py::object loader = c_safe_loader(text);
        YamlOutcome outcome = disposing(loader, [&] { return compose_checked(loader, path, false, text); });
        if (!outcome.refusal) return outcome;
      }
    } catch (py::error_already_set &e) {
      if (!is_ordinary(e)) throw;
    } catch (YamlParsersDiffer &) {
    }
  }
  return on_safe_loader_file(path, false);
}

}  // namespace detail
}  // namespace kit

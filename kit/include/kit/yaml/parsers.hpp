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

// Composes the loader's single document as `composing` says the loader composes it, measured: by this
// header's composer in the stock composer's place or libyaml's, by the loader's own get_single_node
// otherwise (a program's composer: `own_single_node`, the loader's get_single_node as it was), its
// graph measured then. The outcome's document is the root node when nodes are built (always for a
// loader's own composer), None otherwise.
inline YamlOutcome compose_measured(py::handle loader, YamlComposing composing, py::handle file, bool build_nodes,
                                    py::handle c_source = py::handle(), py::handle own_single_node = py::handle()) {
  YamlComposer composer(loader, build_nodes, c_source, composing == YamlComposing::kCParser);
  if (composing == YamlComposing::kOwn)
    composer.measure_graph(own_single_node ? own_single_node() : call_method(loader, KIT_NAME("get_single_node")));
  else
    composer.compose();
  return YamlOutcome{composer.root(), composer.refusal(file)};
}

// Composes the single document of a loader that composes as the stock composer does (the C parser's
// events in the pure one's place with `c_source`, the text it reads), then constructs it on the same
// loader when `construct` asks and the document is within every bound.
inline YamlOutcome compose_checked(py::handle loader, py::handle file, bool construct,
                                   py::handle c_source = py::handle()) {
  YamlOutcome outcome = compose_measured(loader, YamlComposing::kStock, file, construct, c_source);
  if (outcome.refusal || !construct) outcome.document = py::none();
  else if (!outcome.document.is_none())
    outcome.document = call_method(loader, KIT_NAME("construct_document"), outcome.document);
  return outcome;
}

inline py::object document_or_refusal(const YamlOutcome &outcome) {
  if (outcome.refusal) raise_message(PyExc_ValueError, outcome.refusal);
  return outcome.document;
}

// `attempt()` with `loader.dispose()` after it, whether it returns or raises (`try: ... finally:`).
template <class Attempt>
auto disposing(py::handle loader, Attempt &&attempt) -> decltype(attempt()) {
  try {
    auto outcome = attempt();
    call_method(loader, KIT_NAME("dispose"));
    return outcome;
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
}

// --- the safe loader --------------------------------------------------------------------------------------

// The get_single_node a load puts on its loader: the document composed as the loader composes it, and
// refused (ValueError) past a bound, before the loader's get_single_data constructs anything.
struct YamlCheckedNode {
  py::object loader, file;
  YamlComposing composing;
  py::object own_single_node;  // the loader's get_single_node before the load put this one in its place
  int traverse(visitproc visit_fn, void *arg) const { return visit(visit_fn, arg, loader, file, own_single_node); }
};

// `yaml.load(stream, yaml.SafeLoader)`: the loader's own get_single_data (and whatever it overrides),
// its get_single_node composing checked for that one call.
inline py::object load_on_safe_loader(py::handle stream, py::handle file) {
  py::object loader = safe_loader_class()(stream);
  py::handle name = KIT_NAME("get_single_node");
  auto state = std::make_shared<YamlCheckedNode>(
      YamlCheckedNode{loader, borrow(file), composing_of(loader), get_attr(loader, name)});
  py::object checked_node = closure("get_single_node", {}, state, [](YamlCheckedNode &s, Args &) {
    return document_or_refusal(compose_measured(s.loader, s.composing, s.file, true, {}, s.own_single_node));
  });
  // What the instance held under the name (a loader may set its own), put back after the load.
  py::object own = yaml_steps::own_attributes(loader);
  py::object held = own && PyDict_Check(own.ptr()) ? get_or(own, name, py::none()) : py::none();
  auto put_back = [&] {
    return held.is_none() ? PyObject_DelAttr(loader.ptr(), name.ptr()) : PyObject_SetAttr(loader.ptr(), name.ptr(), held.ptr());
  };
  return disposing(loader, [&] {
    set_attr(loader, name, checked_node);
    try {
      py::object document = call_method(loader, KIT_NAME("get_single_data"));
      check(put_back());
      return document;
    } catch (py::error_already_set &e) {
      Handling handling(e);
      if (put_back() != 0) PyErr_Clear();
      throw;
    }
  });
}

// The check alone, on the safe loader: the document composed and measured as the loader composes it.
inline YamlOutcome check_on_safe_loader(py::handle stream, py::handle file) {
  py::object loader = safe_loader_class()(stream);
  return disposing(loader, [&] {
    YamlOutcome outcome = compose_measured(loader, composing_of(loader), file, false);
    outcome.document = py::none();
    return outcome;
  });
}

// `with open(path) as f: return body(f)`.
template <class Body>
auto with_text_file(py::handle path, Body &&body) -> decltype(body(py::object())) {
  decltype(body(py::object())) result;
  with_open(path, "r", [&](py::object stream) {
    result = body(stream);
    return py::none();
  });
  return result;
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
  if (!yaml_module().c_parser.is_none() && composes_as_stock(safe_loader_class())) {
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
  return with_text_file(path, [&](py::object stream) { return check_on_safe_loader(stream, path); });
}

}  // namespace detail
}  // namespace kit

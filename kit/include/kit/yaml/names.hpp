// PyYAML's names the YAML check reads, imported once.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/capi.hpp"
#include "kit/cpython.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace detail {
namespace py = pybind11;

// --- PyYAML's names ----------------------------------------------------------------------------------

struct YamlModule {
  py::object yaml;      // the module: its SafeLoader is read at each call, as yaml.load(f, yaml.SafeLoader) reads it
  py::object c_parser;  // libyaml's parser (yaml._yaml.CParser), None without it
  py::object safe_constructor, resolver;
  py::object scalar_node, sequence_node, mapping_node, composer_error;
  py::object alias, scalar, sequence_start, sequence_end, mapping_start, mapping_end, stream_end;
  py::object int_max_str_digits;
  // The stock steps this header's composer stands in for, as the classes define them: a loader whose
  // class has others composes, or resolves, its own way.
  py::object composer_steps;   // (name, function) of the stock composer's methods and the parser's event steps it calls
  py::object resolver_steps;   // (name, function) of yaml.resolver.BaseResolver's resolve and path steps
  py::object c_single_node;    // CParser.get_single_node (libyaml's own composer), None without it
};

inline const YamlModule &yaml_module() {
  static auto *names = [] {
    py::module_ yaml = py::module_::import("yaml");
    py::module_ events = py::module_::import("yaml.events");
    py::module_ nodes = py::module_::import("yaml.nodes");
    auto *n = new YamlModule;
    n->yaml = yaml;
    n->c_parser = py::none();
    if (truth(py::getattr(yaml, "__with_libyaml__", py::bool_(false))))
      n->c_parser = py::module_::import("yaml._yaml").attr("CParser");
    n->safe_constructor = py::module_::import("yaml.constructor").attr("SafeConstructor");
    n->resolver = py::module_::import("yaml.resolver").attr("Resolver");
    n->scalar_node = nodes.attr("ScalarNode");
    n->sequence_node = nodes.attr("SequenceNode");
    n->mapping_node = nodes.attr("MappingNode");
    n->composer_error = py::module_::import("yaml.composer").attr("ComposerError");
    n->alias = events.attr("AliasEvent");
    n->scalar = events.attr("ScalarEvent");
    n->sequence_start = events.attr("SequenceStartEvent");
    n->sequence_end = events.attr("SequenceEndEvent");
    n->mapping_start = events.attr("MappingStartEvent");
    n->mapping_end = events.attr("MappingEndEvent");
    n->stream_end = events.attr("StreamEndEvent");
    n->int_max_str_digits = py::module_::import("sys").attr("get_int_max_str_digits");
    auto steps = [](py::handle cls, std::initializer_list<const char *> names) {
      py::list found;
      for (const char *name : names) found.append(py::make_tuple(name, cls.attr("__dict__")[name]));
      return py::tuple(found);
    };
    n->composer_steps = steps(py::module_::import("yaml.composer").attr("Composer"),
                              {"get_single_node", "compose_document", "compose_node", "compose_scalar_node",
                               "compose_sequence_node", "compose_mapping_node"}) +
                        steps(py::module_::import("yaml.parser").attr("Parser"), {"check_event", "peek_event", "get_event"});
    n->resolver_steps = steps(py::module_::import("yaml.resolver").attr("BaseResolver"),
                              {"resolve", "descend_resolver", "ascend_resolver"});
    n->c_single_node = py::none();
    if (!n->c_parser.is_none()) n->c_single_node = n->c_parser.attr("__dict__")["get_single_node"];
    return n;
  }();
  return *names;
}

// yaml.SafeLoader as the process has it now (a test or a program may put a subclass in its place).
inline py::object safe_loader_class() { return yaml_module().yaml.attr("SafeLoader"); }

// How a loader composes: with the stock composer (which this header's composer copies), with libyaml's
// composer (CParser's get_single_node, whose few differences the header's composer follows too), or its
// own way (a program's get_single_node, compose_node or the like), which only the loader itself can run.
enum class YamlComposing : uint8_t { kStock, kCParser, kOwn };

namespace yaml_steps {
// `name` is what the type defines as `stock`, and no instance attribute (in `own`, the instance's
// `__dict__`, or empty) wins over it.
inline bool is_stock(PyTypeObject *type, py::handle own, py::handle name, py::handle stock) {
  if (cpython::type_lookup(type, name.ptr()) != stock.ptr()) return false;
  return !own || !PyDict_Check(own.ptr()) || !contains(own, name);
}
// Each (name, function) of `steps` is stock.
inline bool all_stock(PyTypeObject *type, py::handle own, py::handle steps) {
  for (py::handle step : py::reinterpret_borrow<py::tuple>(steps))
    if (!is_stock(type, own, PyTuple_GET_ITEM(step.ptr(), 0), PyTuple_GET_ITEM(step.ptr(), 1))) return false;
  return true;
}
inline py::object own_attributes(py::handle loader) { return optional_attr(loader, KIT_NAME("__dict__")); }
}  // namespace yaml_steps

inline YamlComposing composing_of(py::handle loader) {
  const YamlModule &y = yaml_module();
  PyTypeObject *type = Py_TYPE(loader.ptr());
  py::object own = yaml_steps::own_attributes(loader);
  if (!y.c_single_node.is_none() && yaml_steps::is_stock(type, own, KIT_NAME("get_single_node"), y.c_single_node))
    return YamlComposing::kCParser;
  return yaml_steps::all_stock(type, own, y.composer_steps) ? YamlComposing::kStock : YamlComposing::kOwn;
}

// The class (yaml.SafeLoader as the process has it) composes with the stock composer: its events may
// then be read off the C parser in the pure one's place.
inline bool composes_as_stock(py::handle cls) {
  return PyType_Check(cls.ptr()) &&
         yaml_steps::all_stock(reinterpret_cast<PyTypeObject *>(cls.ptr()), py::handle(), yaml_module().composer_steps);
}

// The loader resolves tags with the stock resolve and path steps (over its own tables).
inline bool resolves_as_stock(py::handle loader) {
  return yaml_steps::all_stock(Py_TYPE(loader.ptr()), yaml_steps::own_attributes(loader), yaml_module().resolver_steps);
}

}  // namespace detail
}  // namespace kit

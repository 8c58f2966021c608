// PyYAML's names the YAML check reads, imported once.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/capi.hpp"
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
    return n;
  }();
  return *names;
}

// yaml.SafeLoader as the process has it now (a test or a program may put a subclass in its place).
inline py::object safe_loader_class() { return yaml_module().yaml.attr("SafeLoader"); }

}  // namespace detail
}  // namespace kit

// PyYAML's names the YAML check reads, imported once.
#pragma once

#include <pybind11/pybind11.h>

namespace kit {
namespace detail {
namespace py = pybind11;

// --- PyYAML's names ----------------------------------------------------------------------------------

struct YamlModule {
  py::object safe_loader, c_loader;  // c_loader: None without libyaml
  py::object scalar_node, sequence_node, mapping_node, composer_error;
  py::object alias, scalar, sequence_start, sequence_end, mapping_start, mapping_end, stream_end;
  py::object isfile, int_max_str_digits;
};

inline const YamlModule &yaml_module() {
  static auto *names = [] {
    py::module_ yaml = py::module_::import("yaml");
    py::module_ events = py::module_::import("yaml.events");
    py::module_ nodes = py::module_::import("yaml.nodes");
    auto *n = new YamlModule;
    n->safe_loader = yaml.attr("SafeLoader");
    n->c_loader = py::getattr(yaml, "CSafeLoader", py::none());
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
    n->isfile = py::module_::import("os").attr("path").attr("isfile");
    n->int_max_str_digits = py::module_::import("sys").attr("get_int_max_str_digits");
    return n;
  }();
  return *names;
}
}  // namespace detail
}  // namespace kit

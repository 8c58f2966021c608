// skelda.abstract.package: the abstraction package. Token trees of device-specific implementations,
// learned from a library package's token directories or built from a catalogue, and the lookup that
// offers the implementations fitting a device's token values, most specific first.
//
// Python form of the module, in order: its imports and constants, `_get_token_by_node`,
// `AbstractTreeNode`, `_get_node_ids`, `AbstractTree`, `AbstractPackage`, then the discovery
// functions `seen`, `iter_packages`, `_find_children` and `get_relative_path`.
#include "package.hpp"

namespace {
namespace py = pybind11;

// What the module reads at call time through its globals, so a job (or a test) may replace them.
void bind_call_time_globals(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("version") = py::module_::import("packaging.version");
  py::module_ abstract = py::module_::import("skelda.abstract");
  for (const char *name : {"DEFAULT_ABSTRACT_ORDER", "VersionRange", "TokenChain"}) m.attr(name) = abstract.attr(name);
  m.attr("AttrDict") = py::module_::import("trovan.datastructures").attr("AttrDict");
  m.attr("configuration") = py::module_::import("trovan.configuration").attr("configuration");
  m.attr("runtime") = py::module_::import("trovan.jobrun").attr("runtime");
}

}  // namespace

KIT_MODULE(package, m) {
  bind_call_time_globals(m);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  m.attr("DEFAULT_TOKEN_ATTRS") = py::list(py::make_tuple("revision"));
  m.attr("LOADED_PACKAGE_VERSION") = py::int_(1);
  m.attr("_seen_set") = py::set();
  package::define_get_token_by_node(m);
  package::define_tree_node(m);
  package::define_stock_namespace();
  package::define_node_ids(m);
  package::define_tree(m);
  package::define_package(m);
  package::define_discovery(m);
}

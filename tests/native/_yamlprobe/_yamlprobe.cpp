// A test-only module that shows the toolkit's YAML check, driven by tests/kit/test_kit_yaml.py.
#include "kit/kit.hpp"
#include "kit/yaml.hpp"

namespace py = pybind11;

KIT_MODULE(_yamlprobe, m) {
  kit::def(m, "load_yaml", {"stream", "file"}, [](kit::Args &a) { return kit::load_yaml(a[0], a[1]); });
  kit::def(m, "load_yaml_file", {"path"}, [](kit::Args &a) { return kit::load_yaml_file(a[0]); });
  kit::def(m, "check_yaml_file", {"path"}, [](kit::Args &a) {
    kit::check_yaml_file(a[0]);
    return py::none();
  });
  // The load on one loader class alone, without falling back to another parser; LookupError when the
  // composer finds the C parser reading the text otherwise than the pure one would.
  kit::def(m, "load_with", {"loader_class", "path"}, [](kit::Args &a) {
    auto attempt = [&](py::handle loader) { return kit::detail::compose_checked(loader, a[1], true); };
    try {
      return kit::detail::document_or_refusal(kit::detail::on_file_with(a[0], a[1], attempt));
    } catch (kit::detail::YamlParsersDiffer &) {
      kit::raise(PyExc_LookupError, "the parsers read the text otherwise");
    }
  });
}

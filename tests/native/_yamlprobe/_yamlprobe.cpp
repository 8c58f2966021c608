// A test-only module that shows the toolkit's YAML check, driven by tests/kit/test_kit_yaml.py.
#include "kit/kit.hpp"
#include "kit/yaml.hpp"

namespace py = pybind11;

KIT_MODULE(_yamlprobe, m) {
  m.attr("os") = py::module_::import("os");  // the check asks the module's os.path.isfile
  kit::def(m, "load_yaml", {"stream", "file"}, [](kit::Args &a) { return kit::load_yaml(a[0], a[1]); });
  kit::def(m, "load_yaml_file", {"path"}, [](kit::Args &a) { return kit::load_yaml_file(a[0]); });
  kit::def(m, "check_yaml_file", {"path"}, [](kit::Args &a) {
    kit::check_yaml_file(a[0]);
    return py::none();
  });
  // The load composed on the C parser alone (the check's loader), without the pure parser deciding
  // anything; LookupError when the composer finds the C parser reading the text otherwise than the
  // pure one would.
  kit::def(m, "load_on_the_c_parser", {"path"}, [](kit::Args &a) {
    py::object text = kit::with_open(a[0], "r", [](py::object f) { return kit::call_method(f, KIT_NAME("read")); });
    py::object named = py::module_::import("io").attr("StringIO")(text);  // its marks name the file
    kit::set_attr(named, KIT_NAME("name"), a[0]);
    py::object loader = kit::detail::c_safe_loader(named);
    try {
      return kit::detail::document_or_refusal(kit::detail::disposing(
          loader, [&] { return kit::detail::compose_checked(loader, a[0], true, text); }));
    } catch (kit::detail::YamlParsersDiffer &) {
      kit::raise(PyExc_LookupError, "the parsers read the text otherwise");
    }
  });
}

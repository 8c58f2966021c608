// Probes of what the native modules share outside the kit: the command-line commands' helpers
// (src/skelda/cli/common/command.hpp, device_learning.hpp) and the framework's parts
// (src/skelda/framework.hpp). The device learning names are bound only when `bind_device_learning_names`
// is called, so a test sees what the helpers do before.
#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/device_learning.hpp"
#include "skelda/framework.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

// An empty object (no refusal) as None.
py::object or_none(py::object value) { return value ? value : py::none(); }

void define_command_probes(py::module_ &m) {
  kit::def(m, "parse_known_args", {"command", "argv"}, [](kit::Args &a) { return cli::parse_known_args(a[0], a[1]); });
  // read_vias(pairs, vias): fills `vias` and returns it
  kit::def(m, "read_vias", {"pairs", "vias"}, [](kit::Args &a) {
    cli::read_vias(a[0], a[1]);
    return a.get(1);
  });
  kit::def(m, "file_name_refusal", {"value"}, [](kit::Args &a) { return or_none(cli::file_name_refusal(a[0])); });
  kit::def(m, "file_name_limit", {"directory"}, [](kit::Args &a) { return py::int_(cli::file_name_limit(a[0])); });
  kit::def(m, "file_name_length_refusal", {"file_name", "limit"},
           [](kit::Args &a) { return or_none(cli::file_name_length_refusal(a[0], a[1].cast<Py_ssize_t>())); });
  kit::def(m, "testbed_field_part", {"value"}, [](kit::Args &a) { return cli::testbed_field_part(a[0]); });
  kit::def(m, "json_text", {"data"}, [](kit::Args &a) { return cli::json_text(a[0]); });
  kit::def(m, "write_whole_file", {"path", "text"}, [](kit::Args &a) {
    cli::write_whole_file(a[0], a[1]);
    return py::none();
  });
}

void define_device_learning_probes(py::module_ &m) {
  kit::def(m, "device_field_refusal", {"value"}, [](kit::Args &a) { return or_none(cli::device_field_refusal(a[0])); });
  kit::def(m, "bind_device_learning_names", {}, [](kit::Args &) {
    py::module_ module = kit::this_module();
    cli::bind_device_learning_names(module);
    return py::none();
  });
  // device_record(key, value): a new summary record, through the bound OrderedDict
  kit::def(m, "device_record", {"key", "value"},
           [](kit::Args &a) { return cli::device_record(py::str(a[0]).cast<std::string>().c_str(), a[1]); });
}

}  // namespace

KIT_MODULE(_cliprobe, m) {
  define_command_probes(m);
  define_device_learning_probes(m);
  kit::def(m, "parallel_call", {}, [](kit::Args &) { return skelda::framework::parallel_call(); });
}

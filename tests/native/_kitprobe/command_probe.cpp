// Probes of kit/command.hpp, the helpers the command-line commands share.
#include "kit/command.hpp"
#include "kit/kit.hpp"

namespace py = pybind11;

// Registers the probes on `m`; each lambda unpacks its arguments by position, calls one helper and
// hands back a Python object. Helpers run for their effect need an explicit return value, and
// those that may give a null object have it turned into None.
void define_command_probes(py::module_ &m) {
  kit::def(m, "parse_known_args", {"command", "argv"},
           [](kit::Args &a) { return kit::command::parse_known_args(a[0], a[1]); });
  // read_vias(pairs, vias): fills `vias` and returns it
  kit::def(m, "read_vias", {"pairs", "vias"}, [](kit::Args &a) {
    kit::command::read_vias(a[0], a[1]);
    return a.get(1);
  });
  kit::def(m, "file_name_refusal", {"value"}, [](kit::Args &a) -> py::object {
    py::object refusal = kit::command::file_name_refusal(a[0]);
    // Null is the helper's "no refusal" answer, so Python sees None for it and the refusal object
    // itself otherwise.
    return refusal ? refusal : py::none();
  });
  kit::def(m, "file_name_limit", {"directory"},
           [](kit::Args &a) { return py::int_(kit::command::file_name_limit(a[0])); });
  kit::def(m, "file_name_length_refusal", {"file_name", "limit"}, [](kit::Args &a) -> py::object {
    // The limit is cast to a signed size, so a negative one reaches the helper.
    py::object refusal = kit::command::file_name_length_refusal(a[0], a[1].cast<Py_ssize_t>());
    return refusal ? refusal : py::none();
  });
  kit::def(m, "file_name_part", {"value"}, [](kit::Args &a) { return kit::command::file_name_part(a[0]); });
  kit::def(m, "json_text", {"data"}, [](kit::Args &a) { return kit::command::json_text(a[0]); });
  kit::def(m, "write_text", {"path", "text"}, [](kit::Args &a) {
    kit::command::write_text(a[0], a[1]);
    return py::none();
  });
  kit::def(m, "framework_pcall", {}, [](kit::Args &) { return kit::command::framework_pcall(); });
}

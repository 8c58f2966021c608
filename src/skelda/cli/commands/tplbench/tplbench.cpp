// The `create testbed` subcommand: hands the writing of a testbed file to the testbed creator that an
// installed package declares, under the requested source's name, in the framework's loader group.
#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

constexpr const char *kGroup = "trovan.topology.loader";
constexpr const char *kInstallHint =
    "please make sure trovan.contrib is installed. If not, please do 'pip install trovan.contrib'.\n";

py::object tplbench_command_init(kit::Args &a) {
  cli::construct_base(kit::global("TplbenchCommand"), a);
  py::object add = a[0].attr("parser").attr("add_argument");
  py::object text = kit::builtin("str");
  add("source", py::arg("metavar") = "[source]", py::arg("type") = text,
      py::arg("help") = "Source of where to retrieve device data.");
  add("--output", py::arg("type") = text, py::arg("required") = true,
      py::arg("help") = "File location to output the created testbed yaml.");
  return py::none();
}

// "\n\nvalid options:\n- a\n- b", or nothing when no creator is declared.
py::str suggestions(const py::list &sources) {
  if (sources.empty()) return py::str("");
  py::list lines;
  for (auto name : sources) lines.append(py::str("- ") + py::str(name));
  return py::str(py::str("\n\nvalid options:\n") + py::str("\n").attr("join")(lines));
}

// Only the chosen creator is loaded; the names of the others are read for the error message.
py::object run(kit::Args &a) {
  py::object args = a.get(1);
  py::object source = args.attr("source");
  py::list sources;
  for (auto entry : kit::global("iter_entry_points")(py::arg("group") = kit::global("TOPOLOGY_LOADER_GROUP"))) {
    py::object name = entry.attr("name");
    sources.append(name);
    if (!name.equal(source)) continue;
    py::object instance = entry.attr("load")()();
    instance.attr("to_testbed_file")(args.attr("output"));
    instance.attr("print_result")();
    return py::none();
  }
  kit::raise(PyExc_Exception, py::make_tuple(py::str(kInstallHint) + py::str("\ninvalid option: ") + py::str(source) +
                                             suggestions(sources)));
}

}  // namespace

KIT_MODULE(tplbench, m) {
  m.attr("iter_entry_points") = kit::import_from("pkg_resources", "iter_entry_points");
  m.attr("Subcommand") = kit::import_from("trovan.cli.base", "Subcommand");
  m.attr("TOPOLOGY_LOADER_GROUP") = py::str(kGroup);
  kit::Class cls(m, "TplbenchCommand", kit::bases(kit::global("Subcommand")));
  cls.attr("name", py::str("testbed"));
  cls.attr("help", py::str("create a testbed file automatically"));
  cls.attr("usage", py::str("{prog} [source] [arguments]"));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, tplbench_command_init);
  cls.def("run", {"self", "args"}, run);
  cls.finish();
}

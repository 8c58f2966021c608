// The `create` command group: its subcommands (trigger, parser, testbed) are declared under the
// entry-point group "skelda.cli.commands.create"; the template subcommands share the check that the
// project-template library could be imported.
#include "kit/kit.hpp"
#include "skelda/cli/common/project_template.hpp"

namespace py = pybind11;
namespace tpl = skelda::cli::project_template;

namespace {

constexpr const char *kNotInstalled =
    "Cookiecutter is not installed, you could install it using this command: pip install cookiecutter";

// Whether the template library loaded is decided once, at import.
py::object check_cookiecutter_status(kit::Args &) {
  kit::global("logger").attr("info")("Checking if cookiecutter is installed...");
  if (kit::global("cookiecutter").is_none()) kit::raise(PyExc_Exception, kNotInstalled);
  return py::none();
}

void define_create_command(py::module_ &m) {
  kit::Class cls(m, "CreateCommand", kit::bases(kit::global("CommandWithSubcommands")));
  cls.attr("name", py::str("create"));
  cls.attr("help", py::str("Create Testbed, parser, triggers, ..."));
  cls.attr("SUBCOMMANDS", py::list());
  cls.attr("SUBCMDS_ENTRYPOINT", py::str("skelda.cli.commands.create"));
  cls.finish();
}

}  // namespace

KIT_MODULE(create, m) {
  m.attr("cookiecutter") = tpl::optional_cookiecutter();
  m.attr("CommandWithSubcommands") = kit::import_from("trovan.cli.base", "CommandWithSubcommands");
  m.attr("logger") = kit::module_logger();
  define_create_command(m);
  kit::def(m, "checkCookiecutterStatus", {}, check_cookiecutter_status);
}

// The `create trigger` subcommand: a new trigger's starter project from the trigger template, with the
// trigger name, its action and its undo action given as options or asked for.
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/project_template.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;
namespace tpl = skelda::cli::project_template;

namespace {

// Handed to bind_module_names when the module loads; run does not pass it to generate_project.
constexpr const char *kTemplate = "https://github.com/quenvo/cookiecutter-skelda-trigger.git";

// The parser comes from the base constructor, so the options can only be added after it.
py::object tplaction_command_init(kit::Args &a) {
  cli::construct_base(kit::global("TplactionCommand"), a);
  tpl::add_text_options(a[0], {{"--trigger-name", "name of trigger to be generated"},
                               {"--action", "action the trigger will perform"},
                               {"--undo-action", "undo action the trigger will perform"}});
  return py::none();
}

py::object run(kit::Args &a) {
  // Each entry of the first list gives a value's key, the prompt that asks for it and the message
  // about its allowed characters. The second list refers back to those keys, so renaming one means
  // changing both lists. The character set is spelled out in every message and has to be kept in
  // step with what is accepted.
  return tpl::generate_project(
      a[1],
      {{"trigger_name",
        "Trigger Name: ", "Please provide a trigger name within the allowed character set: [A-Za-z0-9_.-]+"},
       {"action", "Action the trigger will perform (ex. Add): ",
        "Please provide an action within the allowed character set: [A-Za-z0-9_.-]+"},
       {"undo_action", "Undo action the trigger will perform (ex. Remove): ",
        "Please provide an undo action within the allowed character set: [A-Za-z0-9_.-]+"}},
      {{"trigger_name", "trigger_name"}, {"action", "action"}, {"undo_action", "undo_action"}});
}

}  // namespace

KIT_MODULE(tplaction, m) {
  // Has to precede the class: the base Subcommand is read as a global on the next line, and
  // nothing else in this function binds it.
  tpl::bind_module_names(m, kTemplate);
  kit::Class cls(m, "TplactionCommand", kit::bases(kit::global("Subcommand")),
                 "\n    Creates a new Skelda trigger from cookiecutter template\n    ");
  // This is the same word that is given to description below; change the two together.
  cls.attr("name", py::str("trigger"));
  cls.attr("help", py::str("create a new Skelda trigger from template"));
  cls.attr("description", tpl::description("trigger"));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, tplaction_command_init);
  cls.def("run", {"self", "args"}, run);
  cls.finish();
}

// The `create parser` subcommand: a new parser's starter project from the parser template, with the
// parser name and the device OS given as options or asked for (a typed OS is lower-cased).
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/project_template.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;
namespace tpl = skelda::cli::project_template;

namespace {

constexpr const char *kTemplate = "https://github.com/quenvo/cookiecutter-skelda-parser.git";

// As the base constructor makes the parser, it runs before the options are added.
py::object tplreader_command_init(kit::Args &a) {
  cli::construct_base(kit::global("TplreaderCommand"), a);
  tpl::add_text_options(a[0],
                        {{"--parser-name", "name of parser to be generated"}, {"--os", "Quenvo OS for the parser"}});
  return py::none();
}

py::object run(kit::Args &a) {
  // The trailing true on the os entry asks for lower-casing, so a typed TARNQ becomes tarnq;
  // parser_name omits it and keeps its case. In the second list the right-hand word is a key from
  // the first list, while the left-hand one may differ, as quenvo_OS does from os. Renaming os
  // therefore means changing it in both lists, but not quenvo_OS.
  return tpl::generate_project(a[1],
                               {{"parser_name", "Parser Name: ",
                                 "Please provide a parser name within the allowed character set: [A-Za-z0-9_.-]+"},
                                {"os", "Quenvo OS for the parser [TARN/TARNQ/TARNV/ZELK]: ",
                                 "Please provide an OS within the allowed character set: [A-Za-z0-9_.-]+", true}},
                               {{"parser_name", "parser_name"}, {"quenvo_OS", "os"}});
}

}  // namespace

KIT_MODULE(tplreader, m) {
  // Makes Subcommand available as a module global, which the class creation below reads for its
  // base, so the two cannot be swapped.
  tpl::bind_module_names(m, kTemplate);
  kit::Class cls(m, "TplreaderCommand", kit::bases(kit::global("Subcommand")),
                 "\n    Creates a new Skelda parser from cookiecutter template\n    ");
  cls.attr("name", py::str("parser"));
  cls.attr("help", py::str("create a new Skelda parser from template"));
  cls.attr("description", tpl::description("parser"));
  // The constructor takes arbitrary arguments because construct_base forwards them unchanged to
  // the base class.
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, tplreader_command_init);
  cls.def("run", {"self", "args"}, run);
  cls.finish();
}

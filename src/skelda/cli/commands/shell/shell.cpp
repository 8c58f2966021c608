// The `shell` command: an interactive interpreter shell (IPython's when it can be imported, else the
// standard console) whose globals `testbed` and `pickle_data` hold a loaded testbed and an object read
// from a dill file, with a banner echoing the statements that would make them.
#include <string>

#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

constexpr const char *kDoc =
    "Simple command to enter python shell and load Skelda testbed yaml file a\ntestbed variable.";
constexpr const char *kHelp = "enter Python shell, loading a trovan testbed file and/or pickled data";
constexpr const char *kDescription =
    "\nEnters typical python interactive shell, setting global variable 'testbed' and\n"
    "'pickle_data', containing the loaded testbed objects, and unpickled data.\n";

py::object sys_module() { return py::module_::import("sys"); }

// The base constructor has to run first because it creates the parser that the options are added
// to. argparse applies the type of --testbed-file while parsing, so args.testbed reaches run as
// the loaded object, not as a path. The None defaults are not strings, so argparse leaves them
// unconverted.
py::object shell_command_init(kit::Args &a) {
  cli::construct_base(kit::global("ShellCommand"), a);
  py::object add = a[0].attr("parser").attr("add_argument");
  add("--testbed-file", py::arg("dest") = "testbed", py::arg("metavar") = "FILE",
      py::arg("type") = kit::global("loader").attr("load"), py::arg("default") = py::none(),
      py::arg("help") = "testbed file to load");
  add("--pickle-file", py::arg("dest") = "pickle_file", py::arg("metavar") = "FILE",
      py::arg("type") = kit::builtin("str"), py::arg("default") = py::none(),
      py::arg("help") = "input file to unpickled into usable data");
  // The flag is stored inverted: args.ipython is true unless --no-ipython is given.
  add("--no-ipython", py::arg("action") = "store_false", py::arg("dest") = "ipython", py::arg("default") = true,
      py::arg("help") = "do not use IPython (when installed)");
  return py::none();
}

// `sys.argv` becomes the program name and the words no option claimed.
py::object parse_args(kit::Args &a) { return cli::parse_known_args(a[0], a[1]); }

py::str testbed_banner(py::handle testbed) {
  // A falsy testbed is not asked for testbed_file, so running without --testbed-file does not fail
  // here; the banner's load line then shows None.
  py::object tb_file = kit::truth(testbed) ? py::object(testbed.attr("testbed_file")) : py::object(py::none());
  return py::str(py::str("Welcome to trovan Interactive Shell\n") + py::str(std::string(34, '=')) +
                 py::str("\nPython ") + py::str(sys_module().attr("version")) +
                 py::str("\n\n>>> from trovan.topology.loader import load\n>>> testbed = load('") + py::str(tb_file) +
                 py::str("')"));
}

// The one object of the dill file; the file is closed whether or not it could be read.
py::object read_pickle(py::handle path) {
  // Pickled data is bytes, hence the binary mode.
  py::object stream = kit::builtin("open")(path, "rb");
  return kit::with(stream, [](py::object f) { return kit::global("dill").attr("load")(f); });
}

py::object run(kit::Args &a) {
  py::object args = a.get(1);
  py::object testbed = args.attr("testbed");
  py::str banner = testbed_banner(testbed);
  py::object pickle_data = py::none();
  py::object pickle_file = args.attr("pickle_file");
  // None and an empty path both skip the read, leaving pickle_data as None and the banner without
  // its dill lines.
  if (kit::truth(pickle_file)) {
    // The read comes before any shell starts, so a missing or unreadable file raises from run
    // instead of opening a shell without its data.
    pickle_data = read_pickle(pickle_file);
    // A path of data.pkl gives the line >>> with open('data.pkl', 'rb') as f: in the banner.
    py::str open_line(py::str(">>> with open('%s', 'rb') as f:").attr("__mod__")(pickle_file));
    banner = py::str(banner + py::str("\n") + open_line + py::str("\n>>>     pickle_data = dill.load(f)"));
  }
  banner = py::str(banner + py::str("\n") + py::str(std::string(79, '-')) + py::str(std::string(12, ' ')));
  // Both names are set even when their option was omitted, so typing either one in the shell gives
  // None rather than a NameError.
  py::dict ns;
  ns["testbed"] = testbed;
  ns["pickle_data"] = pickle_data;

  py::object start_ipython = kit::global("start_ipython");
  // A start_ipython that is not None also guarantees that Config is bound, since
  // bind_optional_ipython sets the two together; the lookup of Config below relies on this.
  if (kit::truth(args.attr("ipython")) && !start_ipython.is_none()) {
    py::object sys = sys_module();
    // IPython parses sys.argv when it is given no argv, and parse_args leaves unclaimed words
    // there, so they are dropped first: ['prog', '--x'] becomes ['prog']. Slicing keeps a list and
    // accepts an empty argv, where indexing would raise. The change lasts for the whole process.
    sys.attr("argv") = py::list(sys.attr("argv")[py::slice(0, 1, 1)]);
    py::object config = kit::global("Config")();
    // A traitlets Config creates a capitalised section on first access, so
    // TerminalInteractiveShell needs no setup.
    config.attr("TerminalInteractiveShell").attr("banner1") = banner;
    return start_ipython(py::arg("config") = config, py::arg("user_ns") = ns);
  }
  return kit::global("code").attr("interact")(py::arg("banner") = banner, py::arg("local") = ns);
}

// IPython's shell needs both IPython and traitlets; without either the standard console serves.
void bind_optional_ipython(py::module_ &m) {
  try {
    // Both imports finish before either global is set, so a missing traitlets cannot leave
    // start_ipython bound without Config.
    py::object start_ipython = kit::import_from("IPython", "start_ipython");
    py::object config = kit::import_from("traitlets.config.loader", "Config");
    m.attr("start_ipython") = start_ipython;
    m.attr("Config") = config;
  } catch (py::error_already_set &e) {
    // ModuleNotFoundError is a subclass of ImportError and matches too; another kind of error
    // raised while importing IPython makes this module's load fail.
    if (!e.matches(PyExc_ImportError)) throw;
    // run reads this name unconditionally, so it must exist even when IPython does not.
    m.attr("start_ipython") = py::none();
  }
}

}  // namespace

KIT_MODULE(shell, m) {
  m.attr("sys") = sys_module();
  m.attr("code") = py::module_::import("code");
  bind_optional_ipython(m);
  m.attr("dill") = py::module_::import("dill");
  m.attr("loader") = py::module_::import("trovan.topology.loader");
  // Must be bound before the class is created, because its base is looked up as a global on the
  // next line.
  m.attr("Command") = kit::import_from("trovan.cli.base", "Command");
  kit::Class cls(m, "ShellCommand", kit::bases(kit::global("Command")), kDoc);
  cls.attr("name", py::str("shell"));
  cls.attr("help", py::str(kHelp));
  cls.attr("description", py::str(kDescription));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, shell_command_init);
  cls.def("parse_args", {"self", "argv"}, parse_args);
  cls.def("run", {"self", "args"}, run);
  cls.finish();
}

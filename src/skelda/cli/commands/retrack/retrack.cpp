// The `retrack` command: takes framework-family packages out of development mode again. For each
// requested package in development mode it runs the package's "retrack" make target in the folder of
// its Makefile and reinstalls it (or the framework's whole family) with pip. Everything else, the
// package table, the selection, the version check, the development-mode test, the Ctrl-C wait and the
// results table, is the develop command's, reached through `self` so subclasses can override it.
#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/development_mode.hpp"

namespace py = pybind11;
namespace cli = skelda::cli;

namespace {

constexpr const char *kHelp = "Removes desired trovan packages from development mode ";

constexpr const char *kDescription =
    "\nRemoves listed trovan packages from development mode. Each listed package is \n"
    "removed from development mode with 'make retrack' and then is reinstalled \n"
    "using 'pip install <package>'. Internal Quenvo packages will be reinstalled if \n"
    "the trovan installation is internal, otherwise external packages will be \n"
    "reinstalled instead.";

constexpr const char *kUsage =
    "trovan retrack [packages...] [options]\n"
    "  \n"
    "Usage Examples:\n"
    "  trovan retrack all\n"
    "  trovan retrack skelda.libs.sdk --skip-version-check\n"
    "  trovan retrack skelda.libs.parser skelda.trafficgen --external\n"
    "  trovan retrack skelda.libs corvex.plugins";

// str.format fills the {} with the package names when the parser is built; the later %s texts are
// filled by the logger instead, so the two placeholder styles are not interchangeable.
constexpr const char *kPackagesHelp = "Packages to remove from development mode. Available choices:\nall, {}";
constexpr const char *kSkipVersionHelp =
    "Do not check if trovan packages are up to date before tool execution. WARNING: Using this option may lead "
    "to trovan package version conflicts which could result in a corrupted trovan installation! Use with "
    "discretion (Optional)";
constexpr const char *kExternalHelp =
    "Reinstall external public pip packages instead of internal. Only applicable to internal Quenvo trovan "
    "installations. For external trovan Installations, external public pip packages will always be used "
    "(Optional)";

// The maker's internal package index (a simple-repository address), used on internal installations.
constexpr const char *kInternalIndex = "https://pypi.quenvo.com/simple";

// These texts go to the logger as templates with the package as a separate argument, so a literal
// percent sign added to one of them has to be doubled.
constexpr const char *kWorkingOn = "Working on removing %s package from development mode...";
constexpr const char *kNotInDevMode = "Package %s is not in development mode.\n";
constexpr const char *kSucceeded =
    "\n%s has been removed from development mode. Related packages have been reinstalled\n";
constexpr const char *kFailedError =
    "\nThe following error occurred while trying to remove the %s package from development mode.\n";
constexpr const char *kFailed = "\n%s has not been removed from development mode\n";

// The framework package is installed under its distribution name.
constexpr const char *kFramework = "trovan";
// Only the lookup among installed distributions uses this name; the package table and the pip step
// know the framework as "trovan".
constexpr const char *kFrameworkDistribution = "orv";

// ---------------------------------------------------------------------------------------------
// RetrackCommand

py::object retrack_command_init(kit::Args &a) {
  py::object self = a.get(0);
  // The base constructor runs first, because the options below are added to the parser that self
  // holds afterwards.
  cli::construct_base(kit::global("RetrackCommand"), a);
  py::object add = self.attr("parser").attr("add_argument");
  // Joining the package table yields its keys alone, so the help lists names such as "a, b" and
  // none of the data stored under them.
  py::object choices = py::str(", ").attr("join")(self.attr("pkg_data"));
  // With no package on the command line the value is an empty list, not None, so run can hand it
  // on unchanged.
  add("packages", py::arg("type") = kit::builtin("str"), py::arg("nargs") = "*", py::arg("default") = py::list(),
      py::arg("help") = py::str(kPackagesHelp).format(choices));
  add("-s", "--skip-version-check", py::arg("action") = "store_true", py::arg("help") = kSkipVersionHelp);
  add("-e", "--external", py::arg("action") = "store_true", py::arg("help") = kExternalHelp);
  return py::none();
}

// The repositories of the framework and of the content-library family keep their Makefile at their
// root, three levels above the installed package; any other package's sits beside it.
py::object get_package_makefile_directory(kit::Args &a) {
  // Finds the folder by matching the name exactly against the project names of the installed
  // distributions; the first match decides. The result is a string, ready to become part of the
  // make command.
  py::object self = a.get(0), name = a.get(1);
  bool framework = name.equal(py::str(kFramework)) || name.equal(py::str(kFrameworkDistribution));
  // Both spellings of the framework lead to the same lookup, since the installed distribution
  // carries only the second one.
  if (name.equal(py::str(kFramework))) name = py::str(kFrameworkDistribution);
  for (auto distribution : kit::global("working_set")) {
    if (!py::object(distribution.attr("project_name")).equal(name)) continue;
    py::object location = kit::global("Path")(distribution.attr("location"));
    py::object folder = location.attr("parent");
    // parents counts from zero, so index 2 is three levels up: a location of /ws/src/lib/python
    // gives /ws, where the plain parent would be /ws/src/lib.
    if (framework || cli::in_family(self, name)) folder = location.attr("parents")[py::int_(2)];
    kit::global("log").attr("debug")("Makefile location: %s", folder);
    return py::str(folder);
  }
  // Reached when no installed distribution has the name. run_make_retrack makes this call outside
  // its try block, so the error skips the message about a corrupted installation, and
  // retrack_package counts the package as failed before make has started.
  kit::raise(PyExc_Exception, py::make_tuple(py::str("Cannot find Makefile for %s package").attr("__mod__")(name)));
}

py::object run_make_retrack(kit::Args &a) {
  py::object self = a.get(0), pkg = a.get(1);
  kit::global("log").attr("info")("Running 'make retrack' for %s", pkg);
  py::object folder = self.attr("get_package_makefile_directory")(pkg);
  py::object target = py::str("retrack");
  // A family shares one Makefile, so the target has to name the member: the last dotted part is
  // appended, and skelda.libs.sdk as a family member gives "retrack-sdk". Any other package uses
  // the bare "retrack" target.
  if (cli::in_family(self, pkg)) target = py::str("retrack-") + py::str(pkg.attr("split")(".")[py::int_(-1)]);
  py::str line(py::str("make ") + cli::shell_word(target) + py::str(" -C ") + cli::shell_word(folder));
  try {
    kit::global("cmd")(line);
  } catch (py::error_already_set &e) {
    // What is not an ordinary error, Ctrl-C above all, passes through without the repair advice,
    // since retrack_package answers it by trying again.
    if (!kit::is_ordinary(e)) throw;
    // The logger's exception method takes its traceback from the Python exception being handled,
    // which a C++ catch alone does not set; the guard has to live until the log call is done.
    kit::Handling handling(e);
    py::str message = py::str("\nAn error occurred during 'make retrack' command for ") + py::str(pkg) +
                      py::str(".\nIt's possible that this error has corrupted your trovan installation!\n"
                              "If necessary, please clone the ") +
                      py::str(pkg) + py::str(" repo and run 'make develop' within the repo directory to manually repair.\n");
    kit::global("log").attr("exception")(message);
    // Rethrown after logging so that retrack_package skips the pip step and records the failure;
    // this text therefore appears in the log before the general failure message.
    throw;
  }
  kit::global("log").attr("debug")("'make retrack' for %s package completed successfully", pkg);
  return py::none();
}

// Installs one package, or for the framework each of its related packages in turn. The first
// failure ends the loop: targets already installed stay, and later ones are not attempted.
py::object reinstall_pip_package(kit::Args &a) {
  py::object self = a.get(0), pkg = a.get(1);
  bool internal = kit::truth(a[2]);
  py::object targets = py::make_tuple(pkg);
  // The related packages come from the table on self, which run has already rebuilt for the
  // installation mode; calling this before that step would use the earlier table.
  if (pkg.equal(py::str(kFramework))) targets = self.attr("pkg_data")[py::str(kFramework)]["related_pkgs"];
  for (auto target : targets) {
    kit::global("log").attr("info")("Reinstalling %s...", target);
    // On an internal installation --index-url replaces pip's default index rather than adding to
    // it, so the target and its dependencies are looked up there. Otherwise pip uses whatever
    // index it is configured with.
    py::str line =
        internal ? py::str(py::str("pip install --index-url ") + cli::shell_word(kit::global("INTERNAL_INDEX_URL")) +
                           py::str(" ") + cli::shell_word(target))
                 : py::str(py::str("pip install ") + cli::shell_word(target));
    try {
      kit::global("cmd")(line);
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      kit::Handling handling(e);
      // The message names two packages: the one requested and the one whose installation failed.
      // They differ when the framework is requested and one of its related packages fails.
      py::str message = py::str("\nAn error occured during pip installation of ") + py::str(pkg) +
                        py::str(" package.\nIt's possible that this error has corrupted your trovan installation!\n"
                                "If necessary, then please use pip to manually reinstall the ") +
                        py::str(target) + py::str(" package.\n");
      kit::global("log").attr("exception")(message);
      throw;
    }
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// run

enum class Outcome { removed, failed };

// Make, then pip, repeated from make after each Ctrl-C until the package has an outcome.
Outcome retrack_package(py::handle self, py::handle pkg, bool internal) {
  for (;;) {
    try {
      // Make has to come before pip: a plain pip install leaves a requirement that is already
      // satisfied alone, so the development install must be gone first.
      self.attr("run_make_retrack")(pkg);
      self.attr("reinstall_pip_package")(pkg, py::bool_(internal));
      return Outcome::removed;
    } catch (py::error_already_set &e) {
      // Tested before the ordinary-error check, so an interrupt leads to another attempt instead
      // of a failed outcome. If it arrives during pip, the next round runs make again too, not
      // just the installation.
      if (e.matches(PyExc_KeyboardInterrupt)) {
        kit::Handling handling(e);
        // A second Ctrl-C during the wait leaves the command: nothing catches it here.
        self.attr("show_keyboard_interrupt_warning_and_wait")(self.attr("KEYBOARD_INTERRUPT_WAIT_TIME"));
        continue;
      }
      if (!kit::is_ordinary(e)) throw;
      kit::Handling handling(e);
      // An ordinary error ends here as an outcome, so one failing package does not keep run from
      // going on to the next.
      kit::global("log").attr("exception")(kFailedError, pkg);
      return Outcome::failed;
    }
  }
}

py::object run(kit::Args &a) {
  py::object self = a.get(0), args = a.get(1);
  py::object banner = kit::global("banner");
  kit::global("log").attr("info")(py::str("\n") + py::str(banner("trovan un-development mode tool")));
  py::object packages = args.attr("packages");
  // The mode is settled first because both the rebuilt package table and the choice of pip index
  // depend on it.
  bool internal = cli::decide_installation_mode(self, args);
  // The rebuilt table replaces the one on self before the requested names are checked and the list
  // is rebuilt against it; reinstall_pip_package reads the same table later.
  self.attr("pkg_data") = self.attr("rebuild_pkg_data")(self.attr("pkg_data"), py::bool_(internal));
  self.attr("check_requested_packages_validity")(packages, self.attr("pkg_data"));
  packages = self.attr("rebuild_package_list")(packages, self.attr("pkg_data"));
  if (!kit::truth(args.attr("skip_version_check"))) self.attr("check_version")();
  // Runs once before the loop, so the packaging tools are dealt with before any package's make and
  // pip steps, even if every package turns out not to be in development mode.
  self.attr("install_upgrade_pip_setuptools")();

  // A package that is not in development mode enters neither list. Of three requested packages,
  // one skipped, one removed and one failing, the results table receives one name in each list.
  py::list successful, failed;
  for (auto pkg : packages) {
    kit::global("log").attr("info")(kWorkingOn, pkg);
    if (!kit::truth(self.attr("package_is_in_dev_mode")(pkg))) {
      kit::global("log").attr("warning")(kNotInDevMode, pkg);
      continue;
    }
    if (retrack_package(self, pkg, internal) == Outcome::removed) {
      kit::global("log").attr("info")(kSucceeded, pkg);
      successful.append(pkg);
    } else {
      failed.append(pkg);
      kit::global("log").attr("info")(kFailed, pkg);
    }
  }

  kit::global("log").attr("info")(banner("trovan un-development mode tool results"));
  kit::global("log").attr("info")("This tool's execution has removed the following packages from development mode:\n");
  // Failures are reported through this table and the log alone; run returns None whether or not
  // the failed list is empty.
  self.attr("show_results")(successful, failed);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module load

void bind_outside_names(py::module_ &m) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("Path") = kit::import_from("pathlib", "Path");
  // pkg_resources builds this set when it is imported, so the locations searched are those known
  // at that moment, not ones changed by the pip processes started later.
  m.attr("working_set") = kit::import_from("pkg_resources", "working_set");
  m.attr("cmd") = kit::import_from("trovan.cli.utils", "cmd");
  m.attr("banner") = kit::import_from("trovan.log.utils", "banner");
  m.attr("DevelopCommand") = kit::import_from("skelda.cli.commands.develop", "DevelopCommand");
}

// The class derives from DevelopCommand, and the methods defined here replace the inherited ones
// of the same name; the others called through self come from that base.
void define_retrack_command(py::module_ &m) {
  kit::Class cls(m, "RetrackCommand", kit::bases(kit::global("DevelopCommand")),
                 "Command to remove trovan packages from development mode");
  cls.attr("name", py::str("retrack"));
  cls.attr("help", py::str(kHelp));
  cls.attr("description", py::str(kDescription));
  cls.attr("usage", py::str(kUsage));
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, retrack_command_init);
  cls.def("get_package_makefile_directory", {"self", "package_name"}, get_package_makefile_directory);
  cls.def("run_make_retrack", {"self", "pkg"}, run_make_retrack);
  cls.def("reinstall_pip_package", {"self", "pkg", "internal_installation"}, reinstall_pip_package);
  cls.def("run", {"self", "args"}, run);
  cls.finish();
}

}  // namespace

// The outside names are bound first because defining the class looks up its base among them. The
// index address and the logger are looked up by name when a method runs, so they only have to
// exist before the command is used.
KIT_MODULE(retrack, m) {
  bind_outside_names(m);
  m.attr("INTERNAL_INDEX_URL") = py::str(kInternalIndex);
  m.attr("log") = kit::module_logger();
  define_retrack_command(m);
}

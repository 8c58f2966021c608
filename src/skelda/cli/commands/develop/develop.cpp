// The `develop` command: clones the repositories of framework-family packages into a clone folder
// and puts the packages into development mode with their make targets, one package at a time, with
// a pause-and-retry when Ctrl-C interrupts a step.
#include "develop.hpp"

namespace py = pybind11;

namespace develop {
namespace {

// The constructor compares this with the parser's `prog` and adds the command's arguments only
// when the two are equal.
constexpr const char *kProgram = "trovan develop";
// Looked up in the folder of the module's `__file__`, so the table has to be installed beside the
// module.
constexpr const char *kDataFile = "git_repo_data.yaml";

constexpr const char *kHelp = "Puts desired trovan packages into development mode";

constexpr const char *kDescription =
    "\nPuts listed trovan packages into development mode. Listed packages will have \n"
    "their repositories downloaded from Github if required and 'make develop' will be \n"
    "run for each package. By default, internal Quenvo repos will be cloned if the \n"
    "trovan installation is internal, otherwise external repos will be cloned instead. \n"
    "Github SSH keys are required to clone internal Quenvo packages.";

constexpr const char *kUsage =
    "trovan develop [packages...] [options]\n"
    "  \n"
    "Usage Examples:\n"
    "  trovan develop all\n"
    "  trovan develop skelda.libs.sdk --skip-version-check\n"
    "  trovan develop skelda.libs.parser skelda.trafficgen --external\n"
    "  trovan develop corvex.plugins skelda.libs --delete-repos --directory my_repos\n"
    "  trovan develop trovan.config --clone-only";

// Goes through `str.format`, which fills `{}` with the package names; a literal brace added to
// this text would have to be doubled.
constexpr const char *kPackagesHelp = "Packages to put into development mode. Available choices:\nall, {}";
constexpr const char *kExternalHelp =
    "Clone external public repositories instead of internal. Only applicable to internal Quenvo trovan "
    "installations. For external trovan Installations, external public repositories will always be used "
    "(Optional)";
constexpr const char *kDirectoryHelp =
    "Absolute or relative path of directory to clone repositories into. If not supplied, then the default "
    "directory is $VIRTUAL_ENV/pypi (Optional)";
constexpr const char *kForceHelp = "Run 'make develop' even if packages are already in development mode (Optional)";
constexpr const char *kSkipVersionHelp =
    "Do not check if trovan packages are up to date before tool execution. WARNING: Using this option may lead "
    "to trovan package version conflicts which could result in a corrupted trovan installation! Use with "
    "discretion (Optional)";
constexpr const char *kDeleteReposHelp =
    "Delete existing repositories within directory before cloning new ones (Optional) IMPORTANT: Please back up "
    "your work before using this option!";
constexpr const char *kCloneOnlyHelp =
    "Clone the repositories, but do not put any packages into development mode (Optional)";

constexpr const char *kWorkingOn = "Working on putting %s package into development mode...";
constexpr const char *kSkipping = "Skipping %s package as it is already in development mode\n";
constexpr const char *kSucceeded = "\n%s has been put into development mode\n";
constexpr const char *kFailedError =
    "\nThe following error occurred while trying to put the %s package into development mode.\n";
constexpr const char *kFailed = "\n%s has not been put into development mode\n";

// ---------------------------------------------------------------------------------------------
// DevelopCommand

py::object develop_command_init(kit::Args &a) {
  py::object self = a.get(0);
  // The base is constructed first because `self.parser`, read below, is not set anywhere in this
  // constructor.
  cli::construct_base(kit::global("DevelopCommand"), a);
  py::object path = kit::global("os").attr("path");
  py::object folder = path.attr("dirname")(path.attr("abspath")(kit::global("__file__")));
  py::object data_file = path.attr("join")(folder, kDataFile);
  // The loaded table is a mapping keyed by package name. `run` later replaces it on `self` with
  // the one rebuilt for the installation mode.
  self.attr("pkg_data") =
      kit::with_open(data_file, "r", [](py::object stream) { return kit::global("yaml").attr("safe_load")(stream); });
  // None means that pip has not been asked yet. `package_is_in_dev_mode` fills this on its first
  // call and then reuses it, so installs made later in the same run do not show up in it.
  self.attr("pip_data") = py::none();
  py::object parser = self.attr("parser");
  py::object prog = parser.attr("prog");
  // Under any other `prog` the object still has its package table and empty pip cache, but its
  // parser gets none of the arguments that `run` reads.
  if (!prog.equal(py::str(kProgram))) return py::none();

  py::object add = parser.attr("add_argument");
  // Joining a mapping walks its keys, so this yields the package names alone.
  py::object choices = py::str(", ").attr("join")(self.attr("pkg_data"));
  // With `nargs="*"` a command line without packages is accepted here and gives an empty list;
  // judging the names is left to `check_requested_packages_validity`.
  add("packages", py::arg("type") = kit::builtin("str"), py::arg("nargs") = "*", py::arg("default") = py::list(),
      py::arg("help") = py::str(kPackagesHelp).format(choices));
  add("-e", "--external", py::arg("action") = "store_true", py::arg("help") = kExternalHelp);
  // The empty default is falsy, which is how `clone_folder` recognises that no directory was
  // given.
  add("-d", "--directory", py::arg("type") = kit::builtin("str"), py::arg("default") = "",
      py::arg("help") = kDirectoryHelp);
  add("-f", "--force-develop", py::arg("action") = "store_true", py::arg("help") = kForceHelp);
  add("-s", "--skip-version-check", py::arg("action") = "store_true", py::arg("help") = kSkipVersionHelp);
  // argparse rejects a command line that has both options of this group, so a parsed run never
  // deletes repositories in clone-only mode.
  py::object group = parser.attr("add_mutually_exclusive_group")(py::arg("required") = false);
  group.attr("add_argument")("--delete-repos", py::arg("action") = "store_true", py::arg("help") = kDeleteReposHelp);
  group.attr("add_argument")("-c", "--clone-only", py::arg("action") = "store_true", py::arg("help") = kCloneOnlyHelp);
  return py::none();
}

// The unrecognised arguments stay in `sys.argv` for the host and the framework to read later.
py::object parse_args(kit::Args &a) { return cli::parse_known_args(a[0], a[1]); }

// ---------------------------------------------------------------------------------------------
// run

// The options of one run, read once.
struct Options {
  // Setting any one of these also turns off the skipping of packages that are already in
  // development mode.
  bool force_develop, clone_only, delete_repos;
};

// The first three outcomes take the package off the to-do list. `family_interrupted` instead makes
// the caller replace both the to-do and the success list.
enum class Outcome { made, cloned_only, failed, family_interrupted };

// `list.remove(item)`: drops the first entry equal to `item`.
void remove_first(py::handle list, py::handle item) {
  // `PySequence_Index` gives -1 with a Python error set when the item is absent, and the short
  // circuit then leaves the list untouched. Deleting by index changes the caller's own list.
  Py_ssize_t index = PySequence_Index(list.ptr(), item.ptr());
  if (index < 0 || PySequence_DelItem(list.ptr(), index) < 0) throw py::error_already_set();
}

// One attempt at a package, repeated after Ctrl-C until it has an outcome. An interrupted family
// package is handed back to the caller, which rebuilds its lists; any other is retried at once.
Outcome attempt_package(py::handle self, py::handle pkg, py::handle repo_dir, const Options &options) {
  for (;;) {
    try {
      // The steps are called through `self`, so an override in a Python subclass takes effect. A
      // retry begins again here, and `prepare_repo` then decides anew from what is in the folder.
      self.attr("prepare_repo")(pkg, self.attr("pkg_data"), repo_dir, py::bool_(options.delete_repos));
      // Runs before the clone-only return, so a kept folder without a `.git` folder counts as
      // failed in that mode too.
      self.attr("check_git_repo_validity")(repo_dir);
      if (options.clone_only) return Outcome::cloned_only;
      self.attr("run_make_develop")(pkg, repo_dir);
      return Outcome::made;
    } catch (py::error_already_set &e) {
      // Has to be tested before the general check below, where an interrupt would be rethrown or
      // recorded as a failure instead of being retried.
      if (e.matches(PyExc_KeyboardInterrupt)) {
        kit::Handling handling(e);
        // A second Ctrl-C during the wait leaves the command: nothing catches it here.
        self.attr("show_keyboard_interrupt_warning_and_wait")(self.attr("KEYBOARD_INTERRUPT_WAIT_TIME"));
        if (cli::in_family(self, pkg)) return Outcome::family_interrupted;
        continue;
      }
      // Errors that `is_ordinary` rejects end the whole run; the others cost only this package,
      // and the loop in `run` goes on with the next.
      if (!kit::is_ordinary(e)) throw;
      // `log.exception` takes its traceback from the exception being handled, so this object is
      // made before the call.
      kit::Handling handling(e);
      kit::global("log").attr("exception")(kFailedError, pkg);
      return Outcome::failed;
    }
  }
}

// The family shares one repository: after an interruption its packages start again from a fresh
// repository step, and those made before go back into the to-do list.
void restart_family(py::handle self, py::handle pkg, py::object &packages, py::object &successful,
                    const Options &options) {
  // Say parser is interrupted with to-do [skelda.libs.parser, trovan.config] and successful
  // [skelda.libs.sdk, corvex.plugins]. The new to-do list is [skelda.libs.parser, skelda.libs.sdk,
  // trovan.config] and only corvex.plugins stays successful. The interrupted package is still in
  // the old list and is appended again, so the removal of duplicates matters.
  py::tuple lists = self.attr("reinsert_skeldalibs_pkgs")(pkg, packages, successful);
  packages = lists[0];
  successful = lists[1];
  // While this marker is set, `delete_directory` skips the family's folder, so a fresh
  // delete-and-clone needs it cleared.
  if (options.delete_repos) set_family_flag(self, "dir_deleted", false);
  // Left set, this would make `clone_repo` skip the clone even if the folder is empty, and would
  // block deletion as well. `deps_installed` is kept, so a finished dependency step is not
  // repeated.
  set_family_flag(self, "repo_cloned", false);
}

// Only a directory given by the user is created here. The default is merely joined, for example
// /opt/venv as `sys.prefix` gives /opt/venv/pypi, and is left for `git clone` to create.
py::object clone_folder(py::handle self, py::handle args) {
  py::object directory = args.attr("directory");
  if (kit::truth(directory)) return self.attr("create_directory")(directory);
  return kit::global("os").attr("path").attr("join")(py::module_::import("sys").attr("prefix"), "pypi");
}

// Settles the mode, the package table and the to-do list first, then works on the head of that
// list until it is empty. Errors in the preparation end the command, while ordinary errors inside
// `attempt_package` are collected in `failed`.
py::object run(kit::Args &a) {
  py::object self = a.get(0), args = a.get(1);
  py::object banner = kit::global("banner");
  kit::global("log").attr("info")(py::str("\n") + py::str(banner("trovan development mode tool")));
  py::object packages = args.attr("packages");
  bool internal = cli::decide_installation_mode(self, args);  // internal: "orv.quenvo" is installed
  // Stored on `self` because `attempt_package` and `show_results` read the table from there. The
  // validity check and the list rebuild below need this version too.
  self.attr("pkg_data") = self.attr("rebuild_pkg_data")(self.attr("pkg_data"), py::bool_(internal));
  self.attr("check_requested_packages_validity")(packages, self.attr("pkg_data"));
  packages = self.attr("rebuild_package_list")(packages, self.attr("pkg_data"));
  // Raises when something is outdated, so it comes before any folder is created and before pip is
  // upgraded.
  if (!kit::truth(args.attr("skip_version_check"))) self.attr("check_version")();
  py::object directory = clone_folder(self, args);
  kit::global("log").attr("debug")("Repo Directory: %s", directory);
  self.attr("install_upgrade_pip_setuptools")();

  Options options{kit::truth(args.attr("force_develop")), kit::truth(args.attr("clone_only")),
                  kit::truth(args.attr("delete_repos"))};
  py::object successful = py::list(), failed = py::list();
  // Each pass removes the head or, after a family interruption, rebuilds the list. Skipping and
  // removing always concern the entry at index 0, so `remove_first` finds it at once even if the
  // name occurs twice.
  while (kit::truth(packages)) {
    py::object pkg = packages[py::int_(0)];
    kit::global("log").attr("info")(kWorkingOn, pkg);
    py::object repo_name = self.attr("pkg_data")[pkg]["repo_name"];
    // A repository named `sdk` goes into `ext_sdk` in external mode, so internal and external
    // clones in one directory do not share a folder.
    if (!internal) repo_name = py::str("ext_%s").attr("__mod__")(repo_name);
    py::object repo_dir = kit::global("os").attr("path").attr("join")(directory, repo_name);
    bool in_dev_mode = kit::truth(self.attr("package_is_in_dev_mode")(pkg));
    // An already developed package is passed over only in a plain run; with --clone-only, for
    // instance, its repository is still prepared.
    if (in_dev_mode && !options.force_develop && !options.clone_only && !options.delete_repos) {
      kit::global("log").attr("warning")(kSkipping, pkg);
      // A skipped package enters neither result list and so gets no row in the results table.
      remove_first(packages, pkg);
      continue;
    }
    switch (attempt_package(self, pkg, repo_dir, options)) {
      case Outcome::made:
        kit::global("log").attr("info")(kSucceeded, pkg);
        kit::append(successful, pkg);
        remove_first(packages, pkg);
        break;
      // Recorded in neither list, so a clone-only run without failures makes `show_results` report
      // that no packages were handled.
      case Outcome::cloned_only:
        remove_first(packages, pkg);
        break;
      case Outcome::failed:
        kit::append(failed, pkg);
        remove_first(packages, pkg);
        kit::global("log").attr("info")(kFailed, pkg);
        break;
      case Outcome::family_interrupted:
        restart_family(self, pkg, packages, successful, options);
        break;
    }
  }

  kit::global("log").attr("info")(banner("trovan development mode tool results"));
  kit::global("log").attr("info")("This tool's execution has put the following packages into development mode:\n");
  // `show_results` may change `successful` in place, replacing the framework's name with its
  // related packages, so the list should not be relied on after this call.
  self.attr("show_results")(successful, failed);
  self.attr("show_outdated_dev_mode_packages")();
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module load

py::dict family_flags() {
  // The repository steps set the first two markers and the make step sets the third, each only
  // after its work has succeeded.
  py::dict flags;
  for (const char *key : {"dir_deleted", "repo_cloned", "deps_installed"}) flags[key] = py::bool_(false);
  return flags;
}

// Puts the imports into the module's namespace, where the command's code looks them up by name
// through `kit::global`. A name used there but not bound here would not be found.
void bind_outside_names(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("json") = py::module_::import("json");
  m.attr("time") = py::module_::import("time");
  m.attr("copy") = py::module_::import("copy");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("logging") = py::module_::import("logging");
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("Command") = kit::import_from("trovan.cli.base", "Command");
  m.attr("cmd") = kit::import_from("trovan.cli.utils", "cmd");
  m.attr("banner") = kit::import_from("trovan.log.utils", "banner");
  m.attr("Palette") = kit::import_from("trovan.log.colour", "Palette");
  m.attr("Style") = kit::import_from("trovan.log.colour", "Style");
  m.attr("FgColour") = kit::import_from("trovan.log.colour", "FgColour");
  m.attr("working_set") = kit::import_from("pkg_resources", "working_set");
  m.attr("PrettyTable") = kit::import_from("prettytable", "PrettyTable");
}

void define_develop_command(py::module_ &m) {
  // Reads `Command` from the module, so `bind_outside_names` must have run by now.
  kit::Class cls(m, "DevelopCommand", kit::bases(kit::global("Command")),
                 "Command to put trovan packages into development mode");
  cls.attr("name", py::str("develop"));
  cls.attr("help", py::str(kHelp));
  cls.attr("description", py::str(kDescription));
  cls.attr("usage", py::str(kUsage));
  // Seconds; the same value fills the warning text and is passed to `sleep`.
  cls.attr("KEYBOARD_INTERRUPT_WAIT_TIME", py::int_(5));
  // One dict on the class, not one per instance: markers set through any command object are seen
  // by the others in the process.
  cls.attr("SKELDALIBS_FLAGS", family_flags());
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, develop_command_init);
  cls.def("parse_args", {"self", "argv"}, parse_args);
  cls.def("is_internal_installation", {"self", "working_set_list"}, is_internal_installation);
  cls.def("rebuild_pkg_data", {"self", "package_data", "internal_installation"}, rebuild_pkg_data);
  cls.def("check_requested_packages_validity", {"self", "packages", "pkg_data"}, check_requested_packages_validity);
  cls.def("rebuild_package_list", {"self", "requested_packages", "pkg_data"}, rebuild_package_list);
  cls.def("check_version", {"self"}, check_version);
  cls.def("install_upgrade_pip_setuptools", {"self"}, install_upgrade_pip_setuptools);
  cls.def("create_directory", {"self", "directory"}, create_directory);
  cls.def("delete_directory", {"self", "directory", "pkg"}, delete_directory);
  cls.def("package_is_in_dev_mode", {"self", "package_name"}, package_is_in_dev_mode);
  // The names must stand in the order of the `PrepareRepoArg` enum, because `prepare_repo` fetches
  // its arguments by those slots.
  cls.def("prepare_repo", kit::slots<PrepareRepoArg>({"self", "pkg", "pkg_data", "repo_dir", "delete_repos_flag"}),
          prepare_repo);
  cls.def("clone_repo", {"self", "pkg", "pkg_data", "repo_dir"}, clone_repo);
  cls.def("is_pkg_part_of_skeldalibs", {"self", "pkg"}, is_pkg_part_of_skeldalibs);
  cls.def("check_git_repo_validity", {"self", "repo_dir"}, check_git_repo_validity);
  cls.def("run_make_develop", {"self", "pkg", "repo_dir"}, run_make_develop);
  cls.def("install_skeldalibs_dependencies", {"self", "makefile_dir"}, install_skeldalibs_dependencies);
  cls.def("show_keyboard_interrupt_warning_and_wait", {"self", "sleep_time"}, show_keyboard_interrupt_warning_and_wait);
  cls.def("reinsert_skeldalibs_pkgs", {"self", "cur_pkg", "packages", "successful_packages"}, reinsert_skeldalibs_pkgs);
  cls.def("show_results", {"self", "sucessful_package_list", "failed_package_list"}, show_results);
  cls.def("show_outdated_dev_mode_packages", {"self"}, show_outdated_dev_mode_packages);
  cls.def("run", {"self", "args"}, run);
  // Private helpers: `_shell_quote` is cli::shell_word offered to Python callers (one shell word per
  // inserted value); pip's JSON listings (read through `self`, by retrack too).
  cls.def("_shell_quote", {"self", "value"}, shell_quote);
  cls.def("_pip_json_list", {"self", "output"}, pip_json_list);
  cls.finish();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared by the sources

bool family_flag(py::handle self, const char *key) { return kit::truth(self.attr("SKELDALIBS_FLAGS")[py::str(key)]); }

void set_family_flag(py::handle self, const char *key, bool value) {
  // Assigns an item in the shared dict; setting an attribute on `self` instead would hide the
  // class-level markers from other instances.
  self.attr("SKELDALIBS_FLAGS")[py::str(key)] = py::bool_(value);
}

// Hands back what `cmd` returns, which the pip helpers read as text, and lets its exceptions
// through to the caller.
py::object run_shell(py::handle line) { return kit::global("cmd")(line); }

}  // namespace develop

KIT_MODULE(develop, m) {
  // Comes first because the class definition below needs the imported base class.
  develop::bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  develop::define_develop_command(m);
}

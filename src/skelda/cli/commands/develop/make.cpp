// The make steps that put a package into development mode, and the building blocks of the run's
// recovery from Ctrl-C: the warning with its wait, and the rebuilt lists of an interrupted family.
#include "develop.hpp"

namespace py = pybind11;

namespace develop {
namespace {

constexpr const char *kConnector = "tolv.connector";

constexpr const char *kInterrupted =
    "\n\nKeyboardInterrupt detected!\n"
    "\n"
    "Forcefully exiting program now could result in a corrupted trovan installation!\n"
    "\n"
    "Development mode process will restart interrupted step in %s seconds\n"
    "\n"
    "If you're sure you want to exit, then press Ctrl+C again before execution resumes.\n\n";

// "make <target> -C <folder>", each value one shell word.
py::str make_line(py::handle target, py::handle folder) {
  return py::str(py::str("make ") + cli::shell_word(target) + py::str(" -C ") + cli::shell_word(folder));
}

// The last part of a dotted package name: skelda.libs.sdk gives sdk.
py::object last_name_part(py::handle pkg) { return pkg.attr("split")(".")[py::int_(-1)]; }

}  // namespace

py::object run_make_develop(kit::Args &a) {
  py::object self = a.get(0), pkg = a.get(1);
  py::object target = py::str("develop"), folder = a.get(2);
  if (cli::in_family(self, pkg)) {
    self.attr("install_skeldalibs_dependencies")(folder);
    target = py::str("develop-") + py::str(last_name_part(pkg));
  }
  if (pkg.equal(py::str(kConnector))) folder = kit::global("os").attr("path").attr("join")(folder, "connector");
  kit::global("log").attr("info")("Running 'make develop' for %s", pkg);
  run_shell(make_line(target, folder));
  return py::none();
}

// The family's dependency target runs once per process; a failed run leaves it to the next attempt.
py::object install_skeldalibs_dependencies(kit::Args &a) {
  py::object self = a.get(0);
  if (family_flag(self, "deps_installed")) {
    kit::global("log").attr("info")(
        "Dependencies for skelda.libs packages have already been installed. Skipping 'make dependencies' for "
        "skelda.libs");
    return py::none();
  }
  kit::global("log").attr("info")("Installing dependencies for skelda.libs...");
  run_shell(make_line(py::str("dependencies"), a[1]));
  set_family_flag(self, "deps_installed", true);
  return py::none();
}

// The wait is the interpreter's own sleep, so a second Ctrl-C cuts it short and ends the command.
py::object show_keyboard_interrupt_warning_and_wait(kit::Args &a) {
  kit::global("log").attr("warning")(kInterrupted, a[1]);
  kit::global("time").attr("sleep")(a[1]);
  return py::none();
}

// The family's packages made so far go back into the to-do list with the interrupted one (sorted, each
// once); only the other finished packages stay finished. Neither argument list is changed.
py::object reinsert_skeldalibs_pkgs(kit::Args &a) {
  py::object self = a.get(0), cur_pkg = a.get(1), packages = a.get(2), successful = a.get(3);
  py::list todo = kit::new_list(packages), finished;
  todo.append(cur_pkg);
  for (auto pkg : successful) {
    if (cli::in_family(self, pkg)) {
      todo.append(pkg);
    } else {
      finished.append(pkg);
    }
  }
  return py::make_tuple(unique_sorted(todo), finished);
}

}  // namespace develop

// The `develop` command: shared declarations of its sources (one per concern: the command and its run,
// the package table, the package tools, the repositories, the make steps).
#pragma once

#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/development_mode.hpp"

namespace develop {
namespace py = pybind11;
namespace cli = skelda::cli;  // in_family, shell_word, decide_installation_mode: shared with retrack

// `self.SKELDALIBS_FLAGS[key]`: the one class-level dict of markers, changed in place.
bool family_flag(py::handle self, const char *key);
void set_family_flag(py::handle self, const char *key, bool value);
// Runs one command line through the module's runner `cmd` (read at call time).
py::object run_shell(py::handle line);

// Methods, by the file that defines them.
// selection.cpp
py::object is_internal_installation(kit::Args &a);
py::object rebuild_pkg_data(kit::Args &a);
py::object check_requested_packages_validity(kit::Args &a);
py::object rebuild_package_list(kit::Args &a);
py::object is_pkg_part_of_skeldalibs(kit::Args &a);
// piptools.cpp
py::object check_version(kit::Args &a);
py::object install_upgrade_pip_setuptools(kit::Args &a);
py::object package_is_in_dev_mode(kit::Args &a);
py::object show_results(kit::Args &a);
py::object show_outdated_dev_mode_packages(kit::Args &a);
py::object shell_quote(kit::Args &a);
py::object pip_json_list(kit::Args &a);
// repo.cpp
py::object create_directory(kit::Args &a);
py::object delete_directory(kit::Args &a);
// prepare_repo(self, pkg, pkg_data, repo_dir, delete_repos_flag), its slots named once for both files.
struct PrepareRepoArg {
  enum { kSelf, kPkg, kPkgData, kRepoDir, kDeleteReposFlag, kCount };
};
py::object prepare_repo(kit::Args &a);
py::object clone_repo(kit::Args &a);
py::object check_git_repo_validity(kit::Args &a);
// make.cpp
py::object run_make_develop(kit::Args &a);
py::object install_skeldalibs_dependencies(kit::Args &a);
py::object show_keyboard_interrupt_warning_and_wait(kit::Args &a);
py::object reinsert_skeldalibs_pkgs(kit::Args &a);

// A new list of the names of `names` (an iterable), each once, in first-seen order, then sorted as
// plain text.
py::list unique_sorted(py::handle names);

}  // namespace develop

// Repository preparation: the clone folder, and for each package a git working copy in its
// repository folder (cloned, deleted and cloned again, or kept). The content-library family shares
// one repository, deleted and cloned at most once per run.
#include "develop.hpp"

namespace py = pybind11;

namespace develop {
namespace {

// Matched with exact case against the exception's text. Both the system's access error and ssh's
// refusal during a clone use this wording.
constexpr const char *kPermissionDenied = "Permission denied";

constexpr const char *kCreationFailed =
    "\nAn error has occured during creation of the following directory:\n"
    "%s\n"
    "This is likely due to incorrect/insuffient directory permissions. \n"
    "Please ensure that you have the correct permissions to access this directory";
constexpr const char *kDeletionFailed =
    "\nAn error has occured during deletion of the following directory:\n"
    "%s\n"
    "This is likely due to incorrect/insuffient directory permissions. \n"
    "Please ensure that you have the correct permissions to permanently delete this directory";
constexpr const char *kNotARepository =
    "\n%s is a directory but it is not empty and it is not an existing repository.\n"
    "Git repos can only be cloned into an existing directory if the directory is empty.\n"
    "\n"
    "Please empty the directory, specify a different directory using the --directory \n"
    "argument, or use the --delete-repos argument to permanently delete the directory before cloning.\n\n";

// The cloning-permission message, joined from its pieces.
py::str clone_permission_text(py::handle pkg, py::handle repo_dir) {
  // The two `{}` are filled in order, first the package and then the folder.
  py::str text = py::str(
      "\nAn error has occured during the repository cloning process for the {} package due to denied permission.\n"
      "This could be due to incorrect or missing Github SSH credentials or due to directory permission issues.\n"
      "Please ensure that:\n"
      "  -your Github profile has the correct public SSH key for the device you are currently using\n"
      "  -proper permissions exist for the {} directory.\n");
  return text.format(pkg, repo_dir);
}

// Decides only whether an extra hint is logged; the callers rethrow the error either way.
bool says_permission_denied(const py::error_already_set &e) {
  return kit::contains(py::str(e.value()), py::str(kPermissionDenied));
}

// A repository folder name must name a folder inside the clone folder: the deletion step removes
// `repo_dir` whole, so "", ".", ".." or a path would reach the clone folder, its parent or beyond.
void check_repo_name(py::handle pkg, py::handle pkg_data) {
  // A missing record or missing `repo_name` is not judged here; when a clone is needed,
  // `clone_repo` fails on a missing record at its own lookup.
  py::object record = kit::subscript_or_empty(pkg_data, pkg);
  if (!record) return;
  py::object given = kit::subscript_or_empty(record, py::str("repo_name"));
  if (!given) return;
  py::str name(given);  // the folder name as the run forms it
  py::object os = kit::global("os");
  // `sdk` passes, while an empty name, `..` and `a/b` do not. The null character needs its
  // explicit length of 1, since as a plain C string it would be empty.
  bool valid = kit::truth(name) && !name.equal(py::str(".")) && !name.equal(py::str("..")) &&
               !kit::contains(name, os.attr("sep")) && !kit::contains(name, py::str("\0", 1));
  // None on POSIX systems; on Windows it is "/", which separates folders there just as the
  // backslash in `sep` does.
  py::object altsep = os.attr("altsep");
  if (valid && !altsep.is_none()) valid = !kit::contains(name, altsep);
  if (!valid) {
    kit::raise(PyExc_Exception,
               py::make_tuple(py::str("Invalid repository folder name {!r} for the {} package: it must "
                                      "be a plain folder name")
                                  .format(given, pkg)));
  }
}

// git reads a leading "-" as an option: such an address is refused before git runs.
void check_url(py::handle pkg, py::handle url) {
  // Shell quoting does not help here: it keeps the address one word, but git still sees the
  // leading dash.
  if (kit::truth(py::str(url).attr("startswith")("-"))) {
    kit::raise(PyExc_Exception,
               py::make_tuple(py::str("Invalid repository address {!r} for the {} package: it must not "
                                      "start with '-'")
                                  .format(url, pkg)));
  }
}

// A missing path, a plain file and an empty folder all give false, and `prepare_repo` then goes
// straight to cloning. git accepts an existing folder as target if it is empty.
bool is_non_empty_folder(py::handle path) {
  py::object os = kit::global("os");
  if (!kit::truth(os.attr("path").attr("isdir")(path))) return false;
  return py::len(os.attr("listdir")(path)) > 0;
}

}  // namespace

// A relative path is joined to the working folder as written (not normalised).
py::object create_directory(kit::Args &a) {
  py::object directory = a.get(1);
  // With /work as the working folder, `my_repos` becomes /work/my_repos, and `../x` becomes
  // /work/../x.
  if (!kit::truth(kit::global("os").attr("path").attr("isabs")(directory))) {
    directory = kit::global("os").attr("path").attr("join")(kit::global("os").attr("getcwd")(), directory);
  }
  try {
    // An existing folder is kept with its contents, but a plain file at this path still raises.
    kit::global("os").attr("makedirs")(directory, py::arg("exist_ok") = true);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::global("log").attr("exception")("Error during directory creation");
    if (says_permission_denied(e)) kit::global("log").attr("error")(kCreationFailed, directory);
    // `run` calls this method outside `attempt_package`, so the rethrown error ends the command
    // before any package is touched.
    throw;
  }
  return directory;
}

// The family's repository is removed once per run, and never once it was cloned in this run.
py::object delete_directory(kit::Args &a) {
  py::object self = a.get(0), directory = a.get(1), pkg = a.get(2);
  bool family = cli::in_family(self, pkg);
  // If sdk and parser share the folder, sdk's turn deletes and clones it; without this test
  // parser's turn would delete that clone again.
  if (family && family_flag(self, "dir_deleted")) {
    kit::global("log").attr("debug")("Skelda.libs repo has already been deleted. Skipping deletion of directory: %s",
                                     directory);
    return py::none();
  }
  // Covers a folder that was missing or empty at first: it was cloned without a deletion, so
  // `dir_deleted` is still false when the next family package finds it full.
  if (family && family_flag(self, "repo_cloned")) {
    kit::global("log").attr("debug")("Skelda.libs repo has been cloned in this run. Skipping deletion of directory: %s",
                                     directory);
    return py::none();
  }
  try {
    kit::global("shutil").attr("rmtree")(directory);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::global("log").attr("exception")("Error during directory deletion");
    if (says_permission_denied(e)) kit::global("log").attr("error")(kDeletionFailed, directory);
    // During a run this reaches `attempt_package`, which records the package as failed.
    throw;
  }
  kit::global("log").attr("debug")("%s deleted successfully.\n", directory);
  // Set only after `rmtree` has succeeded, so after a failed deletion the next family package
  // tries again.
  if (family) set_family_flag(self, "dir_deleted", true);
  return py::none();
}

// An empty or missing folder is cloned into, a filled one is kept, and with the delete flag a
// filled one is removed and cloned again. A kept folder is not inspected here;
// `check_git_repo_validity` does that next.
py::object prepare_repo(kit::Args &a) {
  using Slot = PrepareRepoArg;
  py::object self = a.get(Slot::kSelf), pkg = a.get(Slot::kPkg), pkg_data = a.get(Slot::kPkgData),
             repo_dir = a.get(Slot::kRepoDir);
  // Must precede everything else, since a bad name could otherwise steer the deletion below.
  check_repo_name(pkg, pkg_data);
  if (!is_non_empty_folder(repo_dir)) {
    self.attr("clone_repo")(pkg, pkg_data, repo_dir);
    return py::none();
  }
  kit::global("log").attr("debug")("%s directory already exists and is not empty", repo_dir);
  if (kit::truth(a[Slot::kDeleteReposFlag])) {
    kit::global("log").attr("debug")("Delete-repos option chosen. Deleting %s.", repo_dir);
    self.attr("delete_directory")(repo_dir, pkg);
    // For later packages of the family both calls return early once the markers are set, so the
    // shared clone survives.
    self.attr("clone_repo")(pkg, pkg_data, repo_dir);
  }
  return py::none();
}

// Returns true after a clone and false when the family's repository was already cloned;
// `prepare_repo` ignores the result.
py::object clone_repo(kit::Args &a) {
  py::object self = a.get(0), pkg = a.get(1), pkg_data = a.get(2), repo_dir = a.get(3);
  bool family = cli::in_family(self, pkg);
  if (family && family_flag(self, "repo_cloned")) {
    kit::global("log").attr("debug")("Skelda.libs repo has already been cloned. Skipping clone step for %s", pkg);
    return py::bool_(false);
  }
  py::object record = pkg_data[pkg];
  py::object url = record["url"];
  check_url(pkg, url);
  kit::global("log").attr("info")(py::str("Cloning ") + py::str(pkg) + py::str(" from ") + py::str(url));
  try {
    // Each value is quoted on its own, so a folder such as `my repos` reaches git as one argument.
    run_shell(py::str("git clone ") + cli::shell_word(url) + py::str(" ") + cli::shell_word(repo_dir));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::global("log").attr("exception")("Error during 'git clone' process");
    if (says_permission_denied(e)) kit::global("log").attr("error")(clone_permission_text(pkg, repo_dir));
    throw;
  }
  kit::global("log").attr("debug")("%s repository cloned successfully", record["repo_name"]);
  // Reached only when git succeeded; after a failure the marker stays false and the next family
  // package attempts the clone itself.
  if (family) set_family_flag(self, "repo_cloned", true);
  return py::bool_(true);
}

// Only a ".git" folder counts: a ".git" file (a worktree link) does not.
py::object check_git_repo_validity(kit::Args &a) {
  py::object repo_dir = a.get(1);
  kit::global("log").attr("debug")("Checking if .git folder exists in %s", repo_dir);
  py::object path = kit::global("os").attr("path");
  if (kit::truth(path.attr("isdir")(path.attr("join")(repo_dir, ".git")))) {
    kit::global("log").attr("info")("Repository location: %s", repo_dir);
    return py::none();
  }
  // Typically reached when `prepare_repo` kept a filled folder that is no git working copy. The
  // raised error makes the package count as failed and the run continues.
  kit::raise(PyExc_Exception, py::make_tuple(py::str(kNotARepository).attr("__mod__")(py::str(repo_dir))));
}

}  // namespace develop

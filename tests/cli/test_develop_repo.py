"""The develop command's repository steps and make steps, on temporary folders with a scripted shell."""
import os
import shlex

import pytest

from _developfix import clean_flags, command, logs, messages, shell  # noqa: F401 (fixtures)
from skelda.cli.commands import develop
from trovan.cli.utils import CommandFailure

LIBS = {"url": "git@h:libs.git", "repo_name": "libs"}
TABLE = {"skelda.libs.sdk": LIBS, "skelda.libs.ops": LIBS, "x.tool": {"url": "file:///src/x repo", "repo_name": "x"}}


def filled(path, name="file"):
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_text("kept")
    return path


# ---------------------------------------------------------------------------------------------
# create_directory

@pytest.mark.parametrize("given, expected", [
    ("my_repos", "{cwd}/my_repos"),
    ("a/../b/./c", "{cwd}/a/../b/./c"),
    ("~/r", "{cwd}/~/r"),
    ("{cwd}/abs", "{cwd}/abs"),
])
def test_create_directory(command, tmp_path, monkeypatch, given, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").mkdir()
    result = command.create_directory(given.format(cwd=tmp_path))
    assert result == expected.format(cwd=tmp_path)
    assert os.path.isdir(result)
    assert command.create_directory(result) == result  # an existing folder is no error


def test_create_directory_on_a_file_logs_and_reraises(command, tmp_path, logs):
    (tmp_path / "f").write_text("")
    with pytest.raises(FileExistsError):
        command.create_directory(str(tmp_path / "f"))
    assert messages(logs) == ["Error during directory creation"]
    assert logs.records[0].exc_info[0] is FileExistsError


def test_create_directory_without_permission(command, tmp_path, logs, monkeypatch):
    def refuse(path, exist_ok=False):
        raise PermissionError(13, "Permission denied", path)
    monkeypatch.setattr(develop.os, "makedirs", refuse)
    with pytest.raises(PermissionError):
        command.create_directory(str(tmp_path / "p"))
    assert messages(logs, "ERROR") == [
        "Error during directory creation",
        "\nAn error has occured during creation of the following directory:\n%s\nThis is likely due to "
        "incorrect/insuffient directory permissions. \nPlease ensure that you have the correct permissions to access "
        "this directory" % (tmp_path / "p")]


# ---------------------------------------------------------------------------------------------
# prepare_repo, delete_directory, clone_repo

@pytest.mark.parametrize("state", ["missing", "empty"])
@pytest.mark.parametrize("delete", [False, True])
def test_prepare_repo_clones_into_a_missing_or_empty_folder(command, shell, tmp_path, state, delete, clean_flags):
    repo = tmp_path / "x"
    if state == "empty":
        repo.mkdir()
    command.prepare_repo("x.tool", TABLE, str(repo), delete)
    assert [shlex.split(line) for line in shell.lines] == [["git", "clone", "file:///src/x repo", str(repo)]]
    assert clean_flags["dir_deleted"] is False


def test_prepare_repo_keeps_a_filled_folder(command, shell, tmp_path, logs):
    repo = filled(tmp_path / "x", ".hidden")
    command.prepare_repo("x.tool", TABLE, str(repo), False)
    assert shell.calls == [] and (repo / ".hidden").exists()
    assert messages(logs) == ["%s directory already exists and is not empty" % repo]


def test_prepare_repo_deletes_then_clones(command, shell, tmp_path, logs):
    repo = filled(tmp_path / "my repos" / "x")
    command.prepare_repo("x.tool", TABLE, str(repo), True)
    assert not repo.exists()
    assert [shlex.split(line) for line in shell.lines] == [["git", "clone", "file:///src/x repo", str(repo)]]
    assert messages(logs, "DEBUG") == ["%s directory already exists and is not empty" % repo,
                                       "Delete-repos option chosen. Deleting %s." % repo,
                                       "%s deleted successfully.\n" % repo,
                                       "x repository cloned successfully"]
    assert messages(logs, "INFO") == ["Cloning x.tool from file:///src/x repo"]


def test_family_repository_is_deleted_and_cloned_once(command, shell, tmp_path, logs, clean_flags):
    repo = filled(tmp_path / "libs")
    command.prepare_repo("skelda.libs.ops", TABLE, str(repo), True)
    assert clean_flags == {"dir_deleted": True, "repo_cloned": True, "deps_installed": False}
    filled(repo)  # what the clone would have left
    logs.clear()
    command.prepare_repo("skelda.libs.sdk", TABLE, str(repo), True)
    assert (repo / "file").exists() and len(shell.calls) == 1
    assert messages(logs, "DEBUG")[-2:] == [
        "Skelda.libs repo has already been deleted. Skipping deletion of directory: %s" % repo,
        "Skelda.libs repo has already been cloned. Skipping clone step for skelda.libs.sdk"]
    assert command.clone_repo("skelda.libs.sdk", TABLE, str(repo)) is False
    assert command.clone_repo("x.tool", TABLE, str(tmp_path / "x")) is True


def test_family_clone_of_this_run_is_not_deleted_by_the_next_member(command, shell, tmp_path, clean_flags):
    # --delete-repos with no repository yet: the first member clones, the second must keep that clone.
    repo = tmp_path / "libs"
    command.prepare_repo("skelda.libs.ops", TABLE, str(repo), True)
    filled(repo)
    command.prepare_repo("skelda.libs.sdk", TABLE, str(repo), True)
    assert (repo / "file").exists() and len(shell.calls) == 1
    assert clean_flags["dir_deleted"] is False


def test_failed_clone_leaves_the_flag_and_reraises(command, shell, tmp_path, logs, clean_flags):
    shell.answers["git clone"] = CommandFailure("git clone", 128, "fatal: repository not found")
    with pytest.raises(CommandFailure):
        command.clone_repo("skelda.libs.sdk", TABLE, str(tmp_path / "libs"))
    assert clean_flags["repo_cloned"] is False
    assert messages(logs, "ERROR") == ["Error during 'git clone' process"]
    assert logs.records[-1].exc_info[0] is CommandFailure
    with pytest.raises(CommandFailure):
        command.clone_repo("skelda.libs.ops", TABLE, str(tmp_path / "libs"))
    assert len(shell.calls) == 2


def test_clone_without_permission_explains(command, shell, tmp_path, logs):
    shell.answers["git clone"] = CommandFailure("git clone", 128, "git@h: Permission denied (publickey).")
    with pytest.raises(CommandFailure):
        command.clone_repo("x.tool", TABLE, "/r/x")
    assert messages(logs, "ERROR")[1] == (
        "\nAn error has occured during the repository cloning process for the x.tool package due to denied "
        "permission.\nThis could be due to incorrect or missing Github SSH credentials or due to directory permission "
        "issues.\nPlease ensure that:\n  -your Github profile has the correct public SSH key for the device you are "
        "currently using\n  -proper permissions exist for the /r/x directory.\n")


def test_ctrl_c_during_clone_passes_unlogged(command, shell, logs):
    shell.answers["git clone"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        command.clone_repo("x.tool", TABLE, "/r/x")
    assert messages(logs, "ERROR") == []


def test_url_read_as_an_option_is_refused_before_git_runs(command, shell):
    table = {"x.tool": {"url": "--upload-pack=touch /tmp/owned", "repo_name": "x"}}
    with pytest.raises(Exception, match="must not start with '-'"):
        command.clone_repo("x.tool", table, "/r/x")
    assert shell.calls == []


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../../etc", "/abs", "a\0b"])
def test_unsafe_repo_name_fails_before_anything_is_deleted_or_cloned(command, shell, tmp_path, name):
    clone_folder = filled(tmp_path / "clones")
    table = {"x.tool": {"url": "file:///src/x", "repo_name": name}}
    with pytest.raises(Exception, match="Invalid repository folder name"):
        command.prepare_repo("x.tool", table, os.path.join(str(clone_folder), name.replace("\0", "")), True)
    assert shell.calls == [] and (clone_folder / "file").exists()


def test_delete_directory_failure_logs_and_reraises(command, tmp_path, logs, clean_flags, monkeypatch):
    def refuse(path):
        raise PermissionError(13, "Permission denied", path)
    monkeypatch.setattr(develop.shutil, "rmtree", refuse)
    with pytest.raises(PermissionError):
        command.delete_directory("/r/libs", "skelda.libs.sdk")
    assert clean_flags["dir_deleted"] is False
    assert messages(logs, "ERROR")[1] == (
        "\nAn error has occured during deletion of the following directory:\n/r/libs\nThis is likely due to "
        "incorrect/insuffient directory permissions. \nPlease ensure that you have the correct permissions to "
        "permanently delete this directory")


def test_check_git_repo_validity(command, tmp_path, logs):
    (tmp_path / "good" / ".git").mkdir(parents=True)
    filled(tmp_path / "good")
    command.check_git_repo_validity(str(tmp_path / "good"))
    assert messages(logs) == ["Checking if .git folder exists in %s" % (tmp_path / "good"),
                              "Repository location: %s" % (tmp_path / "good")]
    (tmp_path / "link").mkdir()
    (tmp_path / "link" / ".git").write_text("gitdir: /elsewhere")
    with pytest.raises(Exception) as failure:
        command.check_git_repo_validity(str(tmp_path / "link"))
    assert type(failure.value) is Exception
    assert str(failure.value) == (
        "\n%s is a directory but it is not empty and it is not an existing repository.\nGit repos can only be cloned "
        "into an existing directory if the directory is empty.\n\nPlease empty the directory, specify a different "
        "directory using the --directory \nargument, or use the --delete-repos argument to permanently delete the "
        "directory before cloning.\n\n" % (tmp_path / "link"))


# ---------------------------------------------------------------------------------------------
# Make steps

def test_family_make_steps_install_dependencies_once(command, shell, logs, clean_flags):
    command.run_make_develop("skelda.libs.sdk", "/r/lib")
    assert messages(logs) == ["Installing dependencies for skelda.libs...", "Running 'make develop' for skelda.libs.sdk"]
    assert shell.lines == ["make dependencies -C /r/lib", "make develop-sdk -C /r/lib"]
    assert clean_flags["deps_installed"] is True
    logs.clear()
    command.run_make_develop("skelda.libs.ops", "/r/my lib")
    assert messages(logs)[0] == ("Dependencies for skelda.libs packages have already been installed. Skipping "
                                 "'make dependencies' for skelda.libs")
    assert shell.lines[2:] == ["make develop-ops -C '/r/my lib'"]


@pytest.mark.parametrize("pkg, line", [
    ("skelda.libs.parser", ["make", "develop", "-C", "/r/p"]),
    ("tolv.connector", ["make", "develop", "-C", "/r/p/connector"]),
    ("x.tool", ["make", "develop", "-C", "/r/p"]),
    ("skelda.libs", ["make", "develop-libs", "-C", "/r/p"]),
    ("skelda.libs.a;id", ["make", "develop-a;id", "-C", "/r/p"]),
])
def test_make_targets(command, shell, clean_flags, pkg, line):
    clean_flags["deps_installed"] = True
    command.run_make_develop(pkg, "/r/p")
    assert [shlex.split(c) for c in shell.lines] == [line]


def test_failed_dependency_step_stops_the_make(command, shell, clean_flags):
    shell.answers["make dependencies"] = CommandFailure("make", 2, "no rule")
    with pytest.raises(CommandFailure):
        command.run_make_develop("skelda.libs.sdk", "/r/lib")
    assert shell.lines == ["make dependencies -C /r/lib"] and clean_flags["deps_installed"] is False


def test_interruption_warning_and_wait(command, logs, monkeypatch):
    slept = []
    monkeypatch.setattr(develop.time, "sleep", slept.append)
    command.show_keyboard_interrupt_warning_and_wait(5)
    assert slept == [5]
    assert messages(logs, "WARNING") == [
        "\n\nKeyboardInterrupt detected!\n\nForcefully exiting program now could result in a corrupted trovan "
        "installation!\n\nDevelopment mode process will restart interrupted step in 5 seconds\n\nIf you're sure you "
        "want to exit, then press Ctrl+C again before execution resumes.\n\n"]


@pytest.mark.parametrize("cur, packages, successful, expected", [
    ("skelda.libs.sdk", ["skelda.libs.sdk", "x.tool"], ["skelda.libs.clean", "y.lib"],
     (["skelda.libs.clean", "skelda.libs.sdk", "x.tool"], ["y.lib"])),
    ("skelda.libs.ops", ["b", "a"], [], (["a", "b", "skelda.libs.ops"], [])),
    ("skelda.libs.ops", ["Z", "skelda.libs.ops"], ["skelda.libs.parser", "skelda.libs.a"],
     (["Z", "skelda.libs.a", "skelda.libs.ops"], ["skelda.libs.parser"])),
])
def test_reinsert_skeldalibs_pkgs(command, cur, packages, successful, expected):
    given = (list(packages), list(successful))
    assert command.reinsert_skeldalibs_pkgs(cur, packages, successful) == expected
    assert (packages, successful) == given


@pytest.mark.parametrize("name", ["libs", "ext_x", 5, ".hidden", "a..b", "caf\u00e9"])
def test_plain_repo_names_pass(command, shell, tmp_path, name):
    table = {"x.tool": {"url": "file:///src/x", "repo_name": name}}
    command.prepare_repo("x.tool", table, str(tmp_path / str(name)), True)
    assert len(shell.calls) == 1

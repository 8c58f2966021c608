"""The develop run: the order of its steps, each package's outcome and the Ctrl-C recovery, with the
steps scripted in a subclass (the repository and make steps are tested on their own elsewhere)."""
import argparse
import os
import sys

import pytest

from _developfix import clean_flags, logs, messages, shell  # noqa: F401 (fixtures)
from skelda.cli.commands import develop
from skelda.cli.commands.develop import DevelopCommand

TABLE = {
    "skelda.libs": {"url": "u", "repo_name": "libs", "related_pkgs": ["skelda.libs.ops", "skelda.libs.sdk"]},
    "skelda.libs.ops": {"url": "u", "repo_name": "libs"},
    "skelda.libs.sdk": {"url": "u", "repo_name": "libs"},
    "a.pkg": {"url": "u", "repo_name": "a"},
    "b.pkg": {"url": "u", "repo_name": "b"},
    "c.pkg": {"url": "u", "repo_name": "c"},
}


class Scripted(DevelopCommand):
    """Records every step; `script` maps (step, package) to a list of errors to raise on its next calls."""

    KEYBOARD_INTERRUPT_WAIT_TIME = 0

    def __init__(self, script=None, in_dev_mode=()):
        super().__init__(prog="trovan develop")
        self.pkg_data = TABLE
        self.script, self.in_dev_mode, self.steps = dict(script or {}), set(in_dev_mode), []

    def step(self, name, pkg, *rest):
        self.steps.append((name, pkg) + rest)
        errors = self.script.get((name, pkg))
        if errors:
            raise errors.pop(0)

    def is_internal_installation(self, working_set_list):
        self.steps.append(("is_internal_installation",))
        return False

    def check_version(self):
        self.steps.append(("check_version",))

    def install_upgrade_pip_setuptools(self):
        self.steps.append(("upgrade",))

    def package_is_in_dev_mode(self, package_name):
        self.steps.append(("dev_mode?", package_name))
        return package_name in self.in_dev_mode

    def prepare_repo(self, pkg, pkg_data, repo_dir, delete_repos_flag):
        self.step("prepare", pkg, repo_dir, delete_repos_flag)

    def check_git_repo_validity(self, repo_dir):
        self.steps.append(("check", repo_dir))

    def run_make_develop(self, pkg, repo_dir):
        self.step("make", pkg)

    def show_keyboard_interrupt_warning_and_wait(self, sleep_time):
        self.steps.append(("wait", sleep_time))
        errors = self.script.get(("wait", None))
        if errors:
            raise errors.pop(0)

    def show_results(self, sucessful_package_list, failed_package_list):
        self.results = (list(sucessful_package_list), list(failed_package_list))

    def show_outdated_dev_mode_packages(self):
        self.steps.append(("outdated",))


def options(packages, **given):
    values = dict(packages=packages, external=True, skip_version_check=False, directory="/clones",
                  force_develop=False, clone_only=False, delete_repos=False)
    values.update(given)
    return argparse.Namespace(**values)


def test_three_packages_where_the_second_fails(logs):
    command = Scripted({("make", "b.pkg"): [RuntimeError("make failed")]})
    assert command.run(options(["c.pkg", "b.pkg", "a.pkg"], external=False)) is None
    assert command.results == (["a.pkg", "c.pkg"], ["b.pkg"])
    assert command.steps[:3] == [("is_internal_installation",), ("check_version",), ("upgrade",)]
    assert command.steps[-1] == ("outdated",)
    assert ("prepare", "a.pkg", "/clones/ext_a", False) in command.steps
    info = messages(logs, "INFO")
    assert info[0].startswith("\n") and "trovan development mode tool" in info[0]
    assert info[1:3] == ["Installation mode: External", "Requested packages:\n  a.pkg, b.pkg, c.pkg\n"]
    assert info[3:5] == ["Working on putting a.pkg package into development mode...",
                         "\na.pkg has been put into development mode\n"]
    assert info[6] == "\nb.pkg has not been put into development mode\n"
    assert info[-1] == "This tool's execution has put the following packages into development mode:\n"
    assert not info[-2].startswith("\n") and "trovan development mode tool results" in info[-2]
    failure = [r for r in logs.records if r.levelname == "ERROR"]
    assert failure[0].getMessage() == (
        "\nThe following error occurred while trying to put the b.pkg package into development mode.\n")
    assert failure[0].exc_info[0] is RuntimeError
    assert messages(logs, "DEBUG") == ["Repo Directory: /clones"]


def test_external_option_skips_the_mode_test_and_default_folder(monkeypatch):
    command = Scripted()
    command.run(options(["a.pkg"], directory="", skip_version_check=True))
    assert ("is_internal_installation",) not in command.steps and ("check_version",) not in command.steps
    assert ("prepare", "a.pkg", os.path.join(sys.prefix, "pypi", "ext_a"), False) in command.steps


def test_internal_installation_reads_the_working_set(monkeypatch, logs, tmp_path):
    class Dist:
        def __init__(self, name):
            self.project_name = name
    seen = []

    class Internal(Scripted):
        def is_internal_installation(self, working_set_list):
            seen.append(working_set_list)
            return True

        def rebuild_pkg_data(self, package_data, internal_installation):
            seen.append(internal_installation)
            return package_data

    monkeypatch.setattr(develop, "working_set", [Dist("pip"), Dist("orv.quenvo")])
    command = Internal()
    command.run(options(["a.pkg"], external=False, directory=str(tmp_path / "new")))
    assert seen == [["pip", "orv.quenvo"], True]
    assert "Installation mode: Internal" in messages(logs, "INFO")
    assert ("prepare", "a.pkg", str(tmp_path / "new" / "a"), False) in command.steps
    assert os.path.isdir(tmp_path / "new")


@pytest.mark.parametrize("flag", [None, "force_develop", "clone_only", "delete_repos"])
def test_package_in_development_mode_is_skipped_unless_asked(flag, logs):
    command = Scripted(in_dev_mode={"a.pkg"})
    command.run(options(["a.pkg", "b.pkg"], **({flag: True} if flag else {})))
    assert ("dev_mode?", "a.pkg") in command.steps and ("dev_mode?", "b.pkg") in command.steps
    made = [s[1] for s in command.steps if s[0] == "make"]
    if flag is None:
        assert made == ["b.pkg"]
        assert messages(logs, "WARNING") == ["Skipping a.pkg package as it is already in development mode\n"]
    elif flag == "clone_only":
        assert made == [] and command.results == ([], [])
        assert [s[1] for s in command.steps if s[0] == "check"] == ["/clones/ext_a", "/clones/ext_b"]
    else:
        assert made == ["a.pkg", "b.pkg"]


def test_invalid_request_ends_the_run_before_any_step(logs):
    command = Scripted()
    with pytest.raises(Exception, match="is not an available choice"):
        command.run(options(["a.pkg", "nope"]))
    assert command.steps == [] and not hasattr(command, "results")


def test_ctrl_c_repeats_an_ordinary_package_at_once(logs):
    command = Scripted({("make", "a.pkg"): [KeyboardInterrupt()], ("prepare", "b.pkg"): [KeyboardInterrupt()]})
    command.KEYBOARD_INTERRUPT_WAIT_TIME = 0.25  # read through the instance
    command.run(options(["a.pkg", "b.pkg"]))
    steps = [s[:2] for s in command.steps if s[0] not in ("check", "dev_mode?")]
    assert steps[2:] == [("prepare", "a.pkg"), ("make", "a.pkg"), ("wait", 0.25), ("prepare", "a.pkg"),
                         ("make", "a.pkg"), ("prepare", "b.pkg"), ("wait", 0.25), ("prepare", "b.pkg"),
                         ("make", "b.pkg"), ("outdated",)]
    assert command.results == (["a.pkg", "b.pkg"], [])
    assert messages(logs, "INFO").count("Working on putting a.pkg package into development mode...") == 1


@pytest.mark.parametrize("delete_repos", [False, True])
def test_ctrl_c_on_a_family_package_starts_the_family_again(delete_repos, clean_flags):
    command = Scripted({("make", "skelda.libs.sdk"): [KeyboardInterrupt()]})
    for key in clean_flags:
        clean_flags[key] = True
    command.run(options(["skelda.libs", "a.pkg"], delete_repos=delete_repos))
    made = [s[1] for s in command.steps if s[0] in ("make", "wait")]
    assert made == ["a.pkg", "skelda.libs.ops", "skelda.libs.sdk", 0, "skelda.libs.ops", "skelda.libs.sdk"]
    assert [s[1] for s in command.steps if s[0] == "dev_mode?"] == [
        "a.pkg", "skelda.libs.ops", "skelda.libs.sdk", "skelda.libs.ops", "skelda.libs.sdk"]
    assert command.results == (["a.pkg", "skelda.libs.ops", "skelda.libs.sdk"], [])
    assert clean_flags == {"dir_deleted": not delete_repos, "repo_cloned": False, "deps_installed": True}


def test_second_ctrl_c_during_the_wait_ends_the_command():
    command = Scripted({("make", "a.pkg"): [KeyboardInterrupt()], ("wait", None): [KeyboardInterrupt("again")]})
    with pytest.raises(KeyboardInterrupt, match="again") as stopped:
        command.run(options(["a.pkg"]))
    assert isinstance(stopped.value.__context__, KeyboardInterrupt)
    assert not hasattr(command, "results") and ("outdated",) not in command.steps


def test_exit_signals_are_not_caught():
    command = Scripted({("prepare", "a.pkg"): [SystemExit(3)]})
    with pytest.raises(SystemExit):
        command.run(options(["a.pkg", "b.pkg"]))
    assert not hasattr(command, "results")


def test_a_package_without_repo_name_ends_the_run():
    command = Scripted()
    command.pkg_data = dict(TABLE, **{"d.pkg": {"url": "u"}})
    with pytest.raises(KeyError):
        command.run(options(["d.pkg"]))

"""The retrack command: its class and options, the Makefile folder, the make and pip steps (each inserted
value one shell word) and the run, with a scripted shell runner and a replaced working set."""
import argparse
import logging
import os
import sys
import types

import pytest

from _developfix import ScriptedShell, clean_flags  # noqa: F401 (fixture)
from skelda.cli.commands import develop, retrack
from skelda.cli.commands.develop import DevelopCommand
from skelda.cli.commands.retrack import RetrackCommand

LOGGER = "skelda.cli.commands.retrack"

TABLE = {
    "trovan": {"url": "u", "repo_name": "trovan", "related_pkgs": ["orv", "orv.log", "orv.cli"]},
    "skelda.libs": {"url": "u", "repo_name": "libs", "related_pkgs": ["skelda.libs.ops", "skelda.libs.sdk"]},
    "skelda.libs.ops": {"url": "u", "repo_name": "libs"},
    "skelda.libs.sdk": {"url": "u", "repo_name": "libs"},
    "skelda.libs.parser": {"url": "u", "repo_name": "parser"},
    "a.pkg": {"url": "u", "repo_name": "a"},
    "b.pkg": {"url": "u", "repo_name": "b"},
    "c.pkg": {"url": "u", "repo_name": "c"},
}

DISTRIBUTIONS = [
    ("orv", "/repos/trovan/src/orv/site"),
    ("skelda.libs.sdk", "/repos/libs/sdk/src/site"),
    ("skelda.libs.ops", "/repos/libs/ops/src/site"),
    ("skelda.libs.parser", "/repos/parser/src"),
    ("a.pkg", "/repos/a pkg;x/src"),
    ("b.pkg", "/repos/b/src"),
    ("c.pkg", "/repos/c/src"),
    ("a.pkg", "/elsewhere/a/src"),
]


def distributions(rows):
    return [types.SimpleNamespace(project_name=name, location=location) for name, location in rows]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]


@pytest.fixture
def shell(monkeypatch):
    runner = ScriptedShell()
    monkeypatch.setattr(retrack, "cmd", runner)
    monkeypatch.setattr(develop, "cmd", runner)
    return runner


@pytest.fixture
def command(monkeypatch):
    monkeypatch.setattr(retrack, "working_set", distributions(DISTRIBUTIONS))
    cmd = RetrackCommand(prog="skelda retrack")
    cmd.pkg_data = TABLE
    return cmd


def test_class_and_host_attributes():
    assert RetrackCommand.__mro__[1] is DevelopCommand and RetrackCommand.__module__ == LOGGER
    assert RetrackCommand.__doc__ == "Command to remove trovan packages from development mode"
    assert (RetrackCommand.name, RetrackCommand.help) == ("retrack", "Removes desired trovan packages from development mode ")
    assert RetrackCommand.usage.splitlines()[:4] == ["trovan retrack [packages...] [options]", "  ", "Usage Examples:",
                                                     "  trovan retrack all"]
    assert RetrackCommand.description.startswith("\nRemoves listed trovan packages from development mode. Each listed")
    assert RetrackCommand.description.endswith("otherwise external packages will be \nreinstalled instead.")
    assert RetrackCommand.KEYBOARD_INTERRUPT_WAIT_TIME == 5
    assert retrack.log.name == LOGGER
    assert retrack.INTERNAL_INDEX_URL.startswith("https://") and retrack.INTERNAL_INDEX_URL.endswith("/simple")


def test_options_are_its_own_and_help_lists_the_table_as_loaded():
    cmd = RetrackCommand(prog="trovan retrack")
    assert [a.dest for a in cmd.parser._actions] == ["packages", "skip_version_check", "external"]
    assert cmd.pip_data is None
    assert cmd.parser._actions[0].help == (
        "Packages to remove from development mode. Available choices:\nall, " + ", ".join(cmd.pkg_data))
    assert [a.option_strings for a in cmd.parser._actions[1:]] == [["-s", "--skip-version-check"], ["-e", "--external"]]


@pytest.mark.parametrize("argv, expected", [
    ([], dict(packages=[], skip_version_check=False, external=False)),
    (["trovan", "a.pkg", "-s", "--external"], dict(packages=["trovan", "a.pkg"], skip_version_check=True, external=True)),
])
def test_parse_args_is_the_develop_one(monkeypatch, argv, expected):
    monkeypatch.setattr(sys, "argv", ["prog", "x"])
    args = RetrackCommand(prog="trovan retrack").parse_args(argv + ["--unknown"])
    assert {k: getattr(args, k) for k in expected} == expected
    assert sys.argv == ["prog", "--unknown"]


def test_python_subclass_without_the_base_constructor():
    class Bare(RetrackCommand):
        def __init__(self):
            pass

    bare = Bare()
    assert bare.is_pkg_part_of_skeldalibs("skelda.libs.sdk") is True
    assert bare._shell_quote("a b") == "'a b'"


# ---------------------------------------------------------------------------------------------
# Makefile folder, make and pip

@pytest.mark.parametrize("name, folder", [
    ("trovan", "/repos/trovan"),
    ("orv", "/repos/trovan"),
    ("skelda.libs.sdk", "/repos/libs"),
    ("skelda.libs.parser", "/repos/parser"),
    ("a.pkg", "/repos/a pkg;x"),
])
def test_get_package_makefile_directory(command, logs, name, folder):
    assert command.get_package_makefile_directory(name) == folder
    assert messages(logs, "DEBUG") == ["Makefile location: %s" % folder]


def test_get_package_makefile_directory_without_distribution(command, monkeypatch):
    monkeypatch.setattr(retrack, "working_set", distributions([("a.pkg", "/r/a/s"), ("orv.log", "/r/t/s")]))
    for name, looked_up in (("trovan", "orv"), ("x.y", "x.y"), ("A.PKG", "A.PKG")):
        with pytest.raises(Exception) as error:
            command.get_package_makefile_directory(name)
        assert type(error.value) is Exception and error.value.args == ("Cannot find Makefile for %s package" % looked_up,)


@pytest.mark.parametrize("pkg, line", [
    ("skelda.libs.sdk", "make retrack-sdk -C /repos/libs"),
    ("skelda.libs.parser", "make retrack -C /repos/parser"),
    ("trovan", "make retrack -C /repos/trovan"),
    # The folder is one shell word, whatever it holds.
    ("a.pkg", "make retrack -C '/repos/a pkg;x'"),
])
def test_run_make_retrack_command_line(command, shell, logs, pkg, line):
    assert command.run_make_retrack(pkg) is None
    assert shell.lines == [line]
    assert messages(logs, "INFO") == ["Running 'make retrack' for %s" % pkg]
    assert messages(logs, "DEBUG")[-1] == "'make retrack' for %s package completed successfully" % pkg


def test_run_make_retrack_quotes_a_family_target(command, shell, monkeypatch):
    monkeypatch.setattr(retrack, "working_set", distributions([("skelda.libs.x;rm -rf ~", "/r/l/x/s")]))
    command.run_make_retrack("skelda.libs.x;rm -rf ~")
    assert shell.lines == ["make 'retrack-x;rm -rf ~' -C /r"]


def test_run_make_retrack_logs_and_reraises(command, shell, logs):
    failure = RuntimeError("make: *** No rule to make target 'retrack'")
    shell.answers["make"] = failure
    with pytest.raises(RuntimeError) as raised:
        command.run_make_retrack("b.pkg")
    assert raised.value is failure
    record = [r for r in logs.records if r.levelname == "ERROR"][0]
    assert record.getMessage() == (
        "\nAn error occurred during 'make retrack' command for b.pkg.\nIt's possible that this error has corrupted your "
        "trovan installation!\nIf necessary, please clone the b.pkg repo and run 'make develop' within the repo "
        "directory to manually repair.\n")
    assert record.exc_info[1] is failure


def test_run_make_retrack_missing_folder_is_not_logged(command, shell, logs):
    with pytest.raises(Exception, match="Cannot find Makefile for x.y package"):
        command.run_make_retrack("x.y")
    assert shell.lines == [] and messages(logs, "ERROR") == []


@pytest.mark.parametrize("pkg, internal, lines", [
    ("a.pkg", False, ["pip install a.pkg"]),
    ("a.pkg", True, ["pip install --index-url %s a.pkg" % retrack.INTERNAL_INDEX_URL]),
    ("trovan", False, ["pip install orv", "pip install orv.log", "pip install orv.cli"]),
    ("a;touch x", False, ["pip install 'a;touch x'"]),
    ("$(id)", True, ["pip install --index-url %s '$(id)'" % retrack.INTERNAL_INDEX_URL]),
])
def test_reinstall_pip_package_lines(command, shell, logs, pkg, internal, lines):
    assert command.reinstall_pip_package(pkg, internal) is None
    assert shell.lines == lines
    names = TABLE["trovan"]["related_pkgs"] if pkg == "trovan" else [pkg]
    assert messages(logs, "INFO") == ["Reinstalling %s..." % name for name in names]


def test_reinstall_stops_at_the_first_failing_family_member(command, shell, logs):
    failure = RuntimeError("no such version")
    shell.answers["pip install orv.log"] = failure
    with pytest.raises(RuntimeError) as raised:
        command.reinstall_pip_package("trovan", False)
    assert raised.value is failure
    assert shell.lines == ["pip install orv", "pip install orv.log"]
    assert messages(logs, "ERROR") == [
        "\nAn error occured during pip installation of trovan package.\nIt's possible that this error has corrupted "
        "your trovan installation!\nIf necessary, then please use pip to manually reinstall the orv.log package.\n"]


def test_reinstall_trovan_needs_its_family_list(command, shell):
    command.pkg_data = {"trovan": {"url": "u"}}
    with pytest.raises(KeyError):
        command.reinstall_pip_package("trovan", True)
    command.pkg_data = {}
    with pytest.raises(KeyError):
        command.reinstall_pip_package("trovan", True)
    assert shell.lines == []


# ---------------------------------------------------------------------------------------------
# run

class Scripted(RetrackCommand):
    """Records the inherited steps; `script` maps (step, package) to errors raised on its next calls."""

    KEYBOARD_INTERRUPT_WAIT_TIME = 0

    def __init__(self, script=None, in_dev_mode=(), internal=False):
        super().__init__(prog="skelda retrack")
        self.pkg_data = TABLE
        self.script, self.in_dev_mode, self.internal, self.steps = dict(script or {}), set(in_dev_mode), internal, []

    def step(self, name, *args):
        self.steps.append((name,) + args)
        errors = self.script.get((name, args[0]))
        if errors:
            raise errors.pop(0)

    def is_internal_installation(self, working_set_list):
        self.steps.append(("is_internal_installation", tuple(working_set_list)))
        return self.internal

    def check_version(self):
        self.steps.append(("check_version",))

    def install_upgrade_pip_setuptools(self):
        self.steps.append(("upgrade",))

    def package_is_in_dev_mode(self, package_name):
        self.steps.append(("dev_mode?", package_name))
        return package_name in self.in_dev_mode

    def run_make_retrack(self, pkg):
        self.step("make", pkg)

    def reinstall_pip_package(self, pkg, internal_installation):
        self.step("pip", pkg, internal_installation)

    def show_keyboard_interrupt_warning_and_wait(self, sleep_time):
        self.steps.append(("wait", sleep_time))

    def show_results(self, sucessful_package_list, failed_package_list):
        self.steps.append(("results", list(sucessful_package_list), list(failed_package_list)))


def args(*packages, skip=False, external=False):
    return argparse.Namespace(packages=list(packages), skip_version_check=skip, external=external)


@pytest.fixture
def tiny_working_set(monkeypatch):
    metadata = types.ModuleType("orv.quenvo.internal_data")
    metadata.get_internal_package_metadata = lambda: {}
    monkeypatch.setitem(sys.modules, "orv.quenvo.internal_data", metadata)
    monkeypatch.setattr(retrack, "working_set", distributions([("pip", "/x"), ("orv.quenvo", "/y")]))


def test_run_steps_in_order(tiny_working_set, logs):
    cmd = Scripted(in_dev_mode={"a.pkg", "c.pkg", "skelda.libs.ops"}, internal=True,
                   script={("make", "c.pkg"): [RuntimeError("boom")]})
    assert cmd.run(args("c.pkg", "b.pkg", "a.pkg", "skelda.libs.ops")) is None
    assert cmd.steps == [
        ("is_internal_installation", ("pip", "orv.quenvo")), ("check_version",), ("upgrade",),
        ("dev_mode?", "a.pkg"), ("make", "a.pkg"), ("pip", "a.pkg", True),
        ("dev_mode?", "b.pkg"),
        ("dev_mode?", "c.pkg"), ("make", "c.pkg"),
        ("dev_mode?", "skelda.libs.ops"), ("make", "skelda.libs.ops"), ("pip", "skelda.libs.ops", True),
        ("results", ["a.pkg", "skelda.libs.ops"], ["c.pkg"]),
    ]
    info = messages(logs, "INFO")
    assert info[0].startswith("\n") and "trovan un-development mode tool" in info[0]
    assert info[1] == "Installation mode: Internal"
    assert "\na.pkg has been removed from development mode. Related packages have been reinstalled\n" in info
    assert "\nc.pkg has not been removed from development mode\n" in info
    assert info[-2].startswith("+") and "trovan un-development mode tool results" in info[-2]
    assert info[-1] == "This tool's execution has removed the following packages from development mode:\n"
    assert messages(logs, "WARNING") == ["Package b.pkg is not in development mode.\n"]
    error = [r for r in logs.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert [r.getMessage() for r in error] == [
        "\nThe following error occurred while trying to remove the c.pkg package from development mode.\n"]
    assert str(error[0].exc_info[1]) == "boom"


def test_external_option_skips_the_mode_test_and_skip_keeps_the_upgrade(tiny_working_set, logs):
    cmd = Scripted(internal=True)
    cmd.run(args("a.pkg", skip=True, external=True))
    assert cmd.steps == [("upgrade",), ("dev_mode?", "a.pkg"), ("results", [], [])]
    assert "Installation mode: External" in messages(logs, "INFO")


def test_ctrl_c_during_pip_reruns_make(tiny_working_set):
    cmd = Scripted(in_dev_mode={"a.pkg"}, script={("pip", "a.pkg"): [KeyboardInterrupt()]})
    cmd.run(args("a.pkg"))
    assert cmd.steps[-7:] == [("dev_mode?", "a.pkg"), ("make", "a.pkg"), ("pip", "a.pkg", False), ("wait", 0),
                              ("make", "a.pkg"), ("pip", "a.pkg", False), ("results", ["a.pkg"], [])]


def test_ctrl_c_during_the_wait_ends_the_run(tiny_working_set):
    class Impatient(Scripted):
        def show_keyboard_interrupt_warning_and_wait(self, sleep_time):
            raise KeyboardInterrupt

    cmd = Impatient(in_dev_mode={"a.pkg"}, script={("make", "a.pkg"): [KeyboardInterrupt()]})
    with pytest.raises(KeyboardInterrupt):
        cmd.run(args("a.pkg", "b.pkg"))
    assert not any(step[0] == "results" for step in cmd.steps)


@pytest.mark.parametrize("request_, text", [
    ([], "Please specify at least one package"),
    (["a.pkg", "nope"], "Package nope is not an available choice"),
])
def test_invalid_requests_fail_before_anything_runs(tiny_working_set, request_, text):
    cmd = Scripted()
    with pytest.raises(Exception, match=text):
        cmd.run(args(*request_))
    assert cmd.steps == [("is_internal_installation", ("pip", "orv.quenvo"))]


def test_system_exit_in_a_step_is_not_a_failure(tiny_working_set):
    cmd = Scripted(in_dev_mode={"a.pkg"}, script={("make", "a.pkg"): [SystemExit(3)]})
    with pytest.raises(SystemExit):
        cmd.run(args("a.pkg"))


def test_run_with_the_real_steps(monkeypatch, shell, logs):
    # The inherited development-mode test reads pip's listing after a leading notice line.
    monkeypatch.setattr(retrack, "working_set", distributions(DISTRIBUTIONS))
    monkeypatch.setattr(develop, "working_set", distributions(DISTRIBUTIONS))
    shell.answers["pip list -e --format json"] = (
        "WARNING: You are using pip version 9.0.1; however, version 23.3 is available.\n"
        '[{"name": "orv", "version": "1"}, {"name": "skelda.libs.sdk", "version": "1"}]\n')
    cmd = RetrackCommand(prog="skelda retrack")
    cmd.pkg_data = TABLE
    cmd.run(args("trovan", "skelda.libs.sdk", "b.pkg", skip=True))
    assert shell.lines == [
        "pip install --upgrade pip setuptools", "pip list -e --format json",
        "make retrack-sdk -C /repos/libs", "pip install skelda.libs.sdk",
        "make retrack -C /repos/trovan", "pip install orv", "pip install orv.log", "pip install orv.cli",
        "pip list --format json -v"]
    assert messages(logs, "WARNING") == ["Package b.pkg is not in development mode.\n"]

"""The develop command's package tools: version check, pip upgrade, development-mode listing, results
table and outdated packages, against a scripted shell runner."""
import json
import re

import pytest

from _developfix import ScriptedShell, clean_flags, command, logs, messages, shell  # noqa: F401 (fixtures)
from skelda.cli.commands import develop
from trovan.cli.utils import CommandFailure

EDITABLE = json.dumps([{"name": "orv", "version": "1", "editable_project_location": "/r/orv"},
                       {"name": "skelda.libs.sdk", "version": "2", "editable_project_location": "/r/l"}])
PIP_NOTICE = "WARNING: You are using pip version 9.0.1, however version 23.0 is available.\n"


def test_check_version_passes(command, shell, logs):
    assert command.check_version() is None
    assert shell.calls == [("trovan version check --outdated", {"incl_stderr": False})]
    assert messages(logs) == ["Ensuring you have the latest trovan version. Please be patient...\n",
                              "All packages are up to date!\n"]


def test_check_version_failure_replaces_the_runner_error(command, shell, logs):
    shell.answers["trovan version"] = CommandFailure("trovan version check --outdated", 1, "orv 1.0 < 2.0")
    with pytest.raises(Exception) as failure:
        command.check_version()
    assert type(failure.value) is Exception
    assert str(failure.value) == ("\nERROR: Not all trovan packages are up to date. Please run 'trovan version update' "
                                  "before using this tool.")
    assert failure.value.__cause__ is None and failure.value.__context__ is None
    assert messages(logs) == ["Ensuring you have the latest trovan version. Please be patient...\n"]


def test_check_version_lets_ctrl_c_through(command, shell, logs):
    shell.answers["trovan version"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        command.check_version()
    assert len(messages(logs)) == 1


def test_install_upgrade_pip_setuptools(command, shell, logs):
    command.install_upgrade_pip_setuptools()
    assert shell.lines == ["pip install --upgrade pip setuptools"]
    assert messages(logs, "INFO") == ["Upgrading pip and setuptools..."]
    shell.answers["pip install"] = CommandFailure("pip", 1, "no network")
    with pytest.raises(CommandFailure):
        command.install_upgrade_pip_setuptools()


@pytest.mark.parametrize("output", [
    EDITABLE,
    "Some notice before the list " + EDITABLE + "\n",
    PIP_NOTICE + "You should consider upgrading.\n" + EDITABLE + "\n",  # lines before the list
    EDITABLE + "\n[notice] A new release of pip is available: 23.0 -> 24.0\n[notice] To update, run: pip\n",
])
def test_package_is_in_dev_mode_reads_the_listing_once(command, shell, logs, output):
    shell.answers["pip list -e"] = output
    assert command.package_is_in_dev_mode("skelda.libs.sdk") is True
    assert command.package_is_in_dev_mode("trovan") is True  # listed by pip as "orv"
    assert command.package_is_in_dev_mode("orv") is True
    assert command.package_is_in_dev_mode("Skelda.libs.sdk") is False
    assert command.package_is_in_dev_mode("skelda-libs-sdk") is False
    assert shell.lines == ["pip list -e --format json"]
    assert command.pip_data == json.loads(EDITABLE)
    assert messages(logs, "WARNING") == []


@pytest.mark.parametrize("output, warned", [
    ("", False),
    ("[]\n", False),
    ("pip: something went wrong\n", True),
    ("[not json]\n", True),
    ("[1, 2]", True),  # a list, but of no package entries
])
def test_package_is_in_dev_mode_without_a_listing(command, shell, logs, output, warned):
    shell.answers["pip list -e"] = output
    assert command.package_is_in_dev_mode("orv") is False
    assert command.pip_data in ({}, [])
    assert bool(messages(logs, "WARNING")) is warned
    if warned:
        assert messages(logs, "WARNING") == ["No package list found in pip's output:\n" + output]


def test_failed_listing_leaves_an_empty_cache(command, shell):
    shell.answers["pip list -e"] = CommandFailure("pip list", 2, "boom")
    with pytest.raises(CommandFailure):
        command.package_is_in_dev_mode("orv")
    assert command.pip_data == {}
    assert command.package_is_in_dev_mode("orv") is False
    assert len(shell.calls) == 1


@pytest.mark.parametrize("output, logged", [
    ("", []),
    (PIP_NOTICE + "orv 1 2 wheel\n", [PIP_NOTICE + "orv 1 2 wheel\n"]),
    ("Package Version Latest\norv 1 2\n",
     ["\nThe following development mode packages are outdated. \nPull the latest code from git and if applicable, "
      "merge it into your branch. \n\nPackage Version Latest\norv 1 2\n"]),
])
def test_show_outdated_dev_mode_packages(command, shell, logs, output, logged):
    shell.answers["pip list --outdated"] = output
    command.show_outdated_dev_mode_packages()
    assert shell.lines == ["pip list --outdated -e"]
    assert messages(logs, "ERROR") == logged


# ---------------------------------------------------------------------------------------------
# Results table

VERBOSE = json.dumps([
    {"name": "orv.log", "version": "3", "location": "/r/trovan/log"},
    {"name": "other", "version": "1", "location": "/x"},
    {"name": "bad.pkg", "version": "0.1", "location": "/r/bad"},
    {"name": "orv", "version": "3", "location": "/r/trovan"},
    {"name": "both", "version": "1", "location": "/b"},
])


def table_rows(text):
    """The cells of a rendered table's body rows, colour codes removed."""
    plain = re.sub("\033\\[[0-9;]*m", "", text)
    return [[c.strip() for c in line.strip("|").split("|")] for line in plain.splitlines()[3:-1]]


def test_show_results_with_nothing_handled(command, shell, logs):
    command.show_results([], [])
    assert shell.calls == []
    assert messages(logs) == [
        "This tool's execution has not put any packages into or removed any packages from development mode."]


def test_show_results_table(command, shell, logs):
    command.pkg_data = {"trovan": {"related_pkgs": ["orv", "orv.log"]}}
    shell.answers["pip list --format json -v"] = PIP_NOTICE + VERBOSE + "\n"
    succeeded, failed = ["trovan", "both", "unlisted"], ["bad.pkg", "both"]
    command.show_results(succeeded, failed)
    assert shell.calls == [(["pip list --format json -v"], {})]
    assert succeeded == ["both", "unlisted", "orv", "orv.log"] and failed == ["bad.pkg", "both"]
    table, error = messages(logs, "INFO")[0], messages(logs, "ERROR")
    assert table.splitlines()[1].split() == ["|", "Package", "|", "Version", "|", "Location", "|", "Status", "|"]
    assert table_rows(table) == [["orv.log", "3", "/r/trovan/log", "SUCCESS"], ["bad.pkg", "0.1", "/r/bad", "FAILURE"],
                                 ["orv", "3", "/r/trovan", "SUCCESS"], ["both", "1", "/b", "SUCCESS"]]
    assert develop.Palette.paint("FAILURE", develop.FgColour.RED, develop.Style.BOLD) in table
    assert develop.Palette.paint("SUCCESS", develop.FgColour.GREEN) in table
    assert error == ["Please refer to above log for error details of failures"]


def test_show_results_without_a_listing(command, shell, logs):
    shell.answers["pip list --format json -v"] = "no listing here"
    command.show_results(["a"], ["b"])
    assert messages(logs, "INFO") == []
    assert messages(logs, "ERROR") == ["Please refer to above log for error details of failures"]
    assert messages(logs, "WARNING") == ["No package list found in pip's output:\nno listing here"]


def test_show_results_with_only_successes_shows_the_header_when_pip_lists_none(command, shell, logs):
    shell.answers["pip list --format json -v"] = VERBOSE
    command.show_results(["nothing.listed"], [])
    assert table_rows(messages(logs, "INFO")[0]) == []
    assert messages(logs, "ERROR") == []


@pytest.mark.parametrize("value, word", [
    ("skelda.libs.sdk", "skelda.libs.sdk"),
    ("develop-sdk", "develop-sdk"),
    ("git@github.com:quenvo/x.git", "git@github.com:quenvo/x.git"),
    ("", "''"),
    ("a b", "'a b'"),
    ("x; rm -rf /", "'x; rm -rf /'"),
    ("it's", "'it'\"'\"'s'"),
    ("$(id)`id`", "'$(id)`id`'"),
    ("caf\u00e9", "'caf\u00e9'"),
    ("\udcff", "'\udcff'"),
    ("\U0001f600 it's", "'\U0001f600 it'\"'\"'s'"),
    (3, "3"),
])
def test_shell_quote_gives_one_word(command, value, word):
    import shlex
    assert command._shell_quote(value) == word == shlex.quote(str(value))

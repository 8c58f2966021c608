"""The develop command's class, options, package datafile and package selection."""
import os
import sys
import types

import pytest
import yaml

from _developfix import clean_flags, command, logs, messages  # noqa: F401 (fixtures)
from skelda.cli.commands import develop
from skelda.cli.commands.develop import DevelopCommand

TABLE = {
    "trovan": {"url": "u-t", "repo_name": "trovan", "related_pkgs": ["orv", "orv.log"]},
    "skelda.libs": {"url": "u-l", "repo_name": "libs", "related_pkgs": ["skelda.libs.sdk", "skelda.libs.ops"]},
    "skelda.libs.sdk": {"url": "u-l", "repo_name": "libs"},
    "skelda.libs.ops": {"url": "u-l", "repo_name": "libs"},
    "internal.only": {"repo_name": "io"},
    "x.tool": {"url": None, "repo_name": "x"},
}


def test_class_constants_and_host_attributes():
    assert (DevelopCommand.name, DevelopCommand.help) == ("develop", "Puts desired trovan packages into development mode")
    assert DevelopCommand.usage.startswith("trovan develop [packages...] [options]\n  \nUsage Examples:\n")
    assert DevelopCommand.description.startswith("\nPuts listed trovan packages into development mode.")
    assert DevelopCommand.KEYBOARD_INTERRUPT_WAIT_TIME == 5 and type(DevelopCommand.KEYBOARD_INTERRUPT_WAIT_TIME) is int
    assert list(DevelopCommand.SKELDALIBS_FLAGS.items()) == [
        ("dir_deleted", False), ("repo_cloned", False), ("deps_installed", False)]
    assert DevelopCommand.__module__ == "skelda.cli.commands.develop"
    assert develop.log.name == "skelda.cli.commands.develop"


def test_shipped_datafile_lies_beside_the_module_and_holds_the_family_rows():
    path = os.path.join(os.path.dirname(os.path.abspath(develop.__file__)), "git_repo_data.yaml")
    with open(path) as stream:
        table = yaml.safe_load(stream)
    assert "all" not in table
    for name in ("trovan", "skelda.libs", "skelda.libs.parser", "tolv.connector"):
        assert {"url", "repo_name"} <= set(table[name])
    for family in ("trovan", "skelda.libs"):
        assert table[family]["related_pkgs"]
    for member in table["skelda.libs"]["related_pkgs"]:
        assert table[member]["repo_name"] == table["skelda.libs"]["repo_name"]
    assert DevelopCommand(prog="trovan develop").pkg_data == table


def test_options_exist_only_under_the_develop_program_string():
    other = DevelopCommand(prog="trovan retrack")
    assert other.pip_data is None and "skelda.libs" in other.pkg_data
    assert other.parser._actions == []
    mine = DevelopCommand(prog="trovan develop")
    dests = [a.dest for a in mine.parser._actions]
    assert dests == ["packages", "external", "directory", "force_develop", "skip_version_check", "delete_repos",
                     "clone_only"]
    helptext = mine.parser._actions[0].help
    assert helptext == "Packages to put into development mode. Available choices:\nall, " + ", ".join(mine.pkg_data)


@pytest.mark.parametrize("argv, expected", [
    ([], dict(packages=[], directory="", external=False, force_develop=False, skip_version_check=False,
              delete_repos=False, clone_only=False)),
    (["a", "b", "-e", "-d", "my dir", "-f", "-s", "-c"],
     dict(packages=["a", "b"], directory="my dir", external=True, force_develop=True, skip_version_check=True,
          clone_only=True)),
    (["--delete-repos"], dict(delete_repos=True, clone_only=False)),
])
def test_parse_args(command, monkeypatch, argv, expected):
    monkeypatch.setattr(sys, "argv", ["prog"])
    args = command.parse_args(argv)
    assert {k: getattr(args, k) for k in expected} == expected


def test_parse_args_rejects_both_exclusive_options(command, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["prog"])
    with pytest.raises(SystemExit):
        command.parse_args(["-c", "--delete-repos"])
    assert "not allowed with argument" in capsys.readouterr().err


def test_parse_args_leaves_unknown_arguments_to_the_host(command, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/prog", "old", "words"])
    args = command.parse_args(["skelda.libs", "--no-such-option"])
    assert args.packages == ["skelda.libs"]
    assert sys.argv == ["/bin/prog", "--no-such-option"]


def test_flags_are_shared_by_every_instance_and_python_subclass(clean_flags):
    class Retrack(DevelopCommand):
        name = "retrack"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.parser.add_argument("packages", nargs="*")

    first = DevelopCommand(prog="trovan develop")
    first.SKELDALIBS_FLAGS["repo_cloned"] = True
    retrack = Retrack(prog="trovan retrack")
    assert retrack.SKELDALIBS_FLAGS["repo_cloned"] is True
    assert [a.dest for a in retrack.parser._actions] == ["packages"]
    # A subclass that never runs the base constructor still has the steps.
    bare = Retrack.__new__(Retrack)
    assert bare.reinsert_skeldalibs_pkgs("skelda.libs.sdk", ["b"], ["a"]) == (["b", "skelda.libs.sdk"], ["a"])


def test_missing_datafile_ends_construction(monkeypatch, tmp_path):
    monkeypatch.setattr(develop, "__file__", str(tmp_path / "develop.so"))
    with pytest.raises(FileNotFoundError):
        DevelopCommand(prog="trovan develop")
    (tmp_path / "git_repo_data.yaml").write_text("a: [1\n")
    with pytest.raises(yaml.YAMLError):
        DevelopCommand(prog="trovan develop")


# ---------------------------------------------------------------------------------------------
# Package table and selection

@pytest.mark.parametrize("names, internal", [([], False), (["orv", "orv.quenvo.x"], False),
                                             (["pip", "orv.quenvo"], True)])
def test_is_internal_installation(command, names, internal):
    assert command.is_internal_installation(names) is internal


def test_rebuild_pkg_data_external_keeps_entries_with_url(command):
    before = yaml.safe_load(yaml.safe_dump(TABLE))
    rebuilt = command.rebuild_pkg_data(TABLE, False)
    assert list(rebuilt) == ["trovan", "skelda.libs", "skelda.libs.sdk", "skelda.libs.ops", "x.tool"]
    assert rebuilt is not TABLE and TABLE == before
    rebuilt["trovan"]["related_pkgs"].append("changed")
    assert TABLE == before


def test_rebuild_pkg_data_internal_merges_metadata(command, monkeypatch):
    module = types.ModuleType("orv.quenvo.internal_data")
    module.get_internal_package_metadata = lambda: {
        "internal.only": {"url": "git@in:io.git"},
        "trovan": {"url": "git@in:trovan.git", "extra": 1},
        "new.pkg": {"url": "git@in:new.git", "repo_name": "new"},
    }
    monkeypatch.setitem(sys.modules, "orv.quenvo.internal_data", module)
    before = yaml.safe_load(yaml.safe_dump(TABLE))
    rebuilt = command.rebuild_pkg_data(TABLE, True)
    assert list(rebuilt) == ["trovan", "skelda.libs", "skelda.libs.sdk", "skelda.libs.ops", "internal.only", "x.tool",
                             "new.pkg"]
    assert rebuilt["trovan"] == {"url": "git@in:trovan.git", "repo_name": "trovan", "related_pkgs": ["orv", "orv.log"],
                                 "extra": 1}
    assert rebuilt["internal.only"] == {"repo_name": "io", "url": "git@in:io.git"}
    assert TABLE == before


def test_rebuild_pkg_data_internal_without_metadata_module_fails(command, monkeypatch):
    monkeypatch.setitem(sys.modules, "orv.quenvo.internal_data", None)
    with pytest.raises(ImportError):
        command.rebuild_pkg_data(TABLE, True)


def test_check_requested_packages_validity(command):
    table = command.rebuild_pkg_data(TABLE, False)
    assert command.check_requested_packages_validity(["all", "trovan"], table) is None
    with pytest.raises(Exception) as empty:
        command.check_requested_packages_validity([], table)
    assert type(empty.value) is Exception
    assert str(empty.value) == ("Please specify at least one package to put into development mode \n"
                                "For help, enter the command: 'trovan develop --help'")
    with pytest.raises(Exception) as unknown:
        command.check_requested_packages_validity(["trovan", "internal.only", "nope"], table)
    assert type(unknown.value) is Exception
    assert str(unknown.value) == (
        "Package internal.only is not an available choice for the current installation mode. Please choose from "
        "one or more of the following options: \n\n    all\n    trovan\n    skelda.libs\n    skelda.libs.sdk\n"
        "    skelda.libs.ops\n    x.tool")


@pytest.mark.parametrize("request_, expected", [
    (["c", "b", "a", "b"], ["a", "b", "c"]),
    (["skelda.libs"], ["skelda.libs.ops", "skelda.libs.sdk"]),
    (["trovan", "all", "zzz"], ["skelda.libs.ops", "skelda.libs.sdk", "trovan", "x.tool"]),
    (["B", "a", "_"], ["B", "_", "a"]),
])
def test_rebuild_package_list(command, logs, request_, expected):
    table = command.rebuild_pkg_data(TABLE, False)
    given = list(request_)
    assert command.rebuild_package_list(given, table) == expected
    assert given == request_
    assert messages(logs, "INFO") == ["Requested packages:\n  %s\n" % ", ".join(expected)]


def test_rebuild_package_list_needs_the_family_members(command):
    with pytest.raises(KeyError):
        command.rebuild_package_list(["skelda.libs"], {"skelda.libs": {"url": "u"}})


@pytest.mark.parametrize("name, member", [
    ("skelda.libs", True), ("skelda.libs.sdk", True), ("skelda.libsx", True), ("skelda.libs.parser.x", True),
    ("skelda.libs.parser", False), ("trovan", False), ("skelda.lib", False), ("", False),
])
def test_is_pkg_part_of_skeldalibs(command, name, member):
    assert command.is_pkg_part_of_skeldalibs(name) is member


def test_host_shows_develop_under_the_framework_program(capsys, monkeypatch):
    import trovan.cli as host

    monkeypatch.setattr(sys, "argv", ["skelda"])
    with pytest.raises(SystemExit) as done:
        host.main(["develop", "--help"])
    assert done.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: trovan develop [packages...] [options]\n")
    for option in ("--external", "--directory", "--force-develop", "--skip-version-check", "--delete-repos",
                   "--clone-only", "--verbose"):
        assert option in out

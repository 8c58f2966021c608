"""The testbed subcommand: creators declared in tmp `*.dist-info/entry_points.txt`, found through the
entry-point library, chosen by name, and driven through their three calls."""
import argparse
import subprocess
import sys

import pkg_resources
import pytest

from _tree import package_env
from skelda.cli.commands import tplbench
from skelda.cli.commands.tplbench import TplbenchCommand

HINT = "please make sure trovan.contrib is installed. If not, please do 'pip install trovan.contrib'.\n"

CREATORS = """\
import os

CALLS = []


class FileCreator:
    def __init__(self):
        CALLS.append(("init", type(self).__name__))

    def to_testbed_file(self, output):
        CALLS.append(("to_testbed_file", output))
        with open(output, "w") as stream:
            stream.write("testbed:\\n  name: %s\\n" % type(self).__name__)

    def print_result(self):
        CALLS.append(("print_result",))
        print("wrote a testbed")


class Other(FileCreator):
    pass


class Failing(FileCreator):
    def to_testbed_file(self, output):
        raise OSError("no device data")
"""


def declare(base, distribution, entries):
    info = base / ("%s-1.0.dist-info" % distribution)
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % distribution)
    lines = ["%s = %s" % pair for pair in entries]
    (info / "entry_points.txt").write_text("[trovan.topology.loader]\n" + "\n".join(lines) + "\n")


@pytest.fixture
def creators(tmp_path, monkeypatch):
    """Two distributions declaring creators (one twice, one broken) in tmp_path, as the working set lists them."""
    (tmp_path / "tb_creators.py").write_text(CREATORS)
    declare(tmp_path, "a_creators", [("file", "tb_creators:FileCreator"), ("broken", "no_such_module:X"),
                                     ("failing", "tb_creators:Failing")])
    declare(tmp_path, "b_creators", [("other", "tb_creators:Other"), ("file", "tb_creators:Other")])
    monkeypatch.syspath_prepend(str(tmp_path))
    working_set = pkg_resources.WorkingSet([str(tmp_path)])
    monkeypatch.setattr(tplbench, "iter_entry_points", working_set.iter_entry_points)
    sys.modules.pop("tb_creators", None)
    names = [entry.name for entry in working_set.iter_entry_points(group="trovan.topology.loader")]
    yield names
    sys.modules.pop("tb_creators", None)


def run(source, output):
    return TplbenchCommand(prog="skelda create testbed").run(argparse.Namespace(source=source, output=output))


def test_class_and_options():
    assert (TplbenchCommand.name, TplbenchCommand.help) == ("testbed", "create a testbed file automatically")
    assert TplbenchCommand.usage == "{prog} [source] [arguments]"
    assert tplbench.TOPOLOGY_LOADER_GROUP == "trovan.topology.loader"
    command = TplbenchCommand(prog="skelda create testbed")
    assert [(a.dest, a.metavar, a.type, a.required, a.help) for a in command.parser._actions] == [
        ("source", "[source]", str, True, "Source of where to retrieve device data."),
        ("output", None, str, True, "File location to output the created testbed yaml.")]
    assert command.parser.format_usage().startswith("usage: skelda create testbed [source] [arguments]")


@pytest.mark.parametrize("argv", [[], ["netbox"], ["--output", "x.yaml"]])
def test_both_arguments_are_required(argv, capsys):
    with pytest.raises(SystemExit) as done:
        TplbenchCommand(prog="skelda create testbed").parse_args(argv)
    assert done.value.code == 2 and "required" in capsys.readouterr().err


def test_the_first_creator_of_the_name_writes_and_reports(creators, tmp_path, capsys):
    output = str(tmp_path / "tb.yaml")
    assert run("file", output) is None
    import tb_creators
    assert tb_creators.CALLS == [("init", "FileCreator"), ("to_testbed_file", output), ("print_result",)]
    assert (tmp_path / "tb.yaml").read_text() == "testbed:\n  name: FileCreator\n"
    assert capsys.readouterr().out == "wrote a testbed\n"


def test_entries_before_the_match_are_not_loaded(creators, tmp_path):
    # The broken declaration is yielded before "failing" and after "file": only names are read.
    assert creators.index("broken") < creators.index("other")
    assert run("other", str(tmp_path / "out.yaml")) is None
    assert (tmp_path / "out.yaml").read_text() == "testbed:\n  name: Other\n"
    with pytest.raises(ImportError):
        run("broken", str(tmp_path / "broken.yaml"))


def test_creator_errors_propagate_and_skip_the_report(creators, tmp_path):
    with pytest.raises(OSError, match="no device data"):
        run("failing", str(tmp_path / "x.yaml"))
    import tb_creators
    assert ("print_result",) not in tb_creators.CALLS


@pytest.mark.parametrize("source", ["nosuch", "FILE", 7])
def test_unknown_source_lists_every_declaration(creators, source, tmp_path):
    with pytest.raises(Exception) as error:
        run(source, str(tmp_path / "out.yaml"))
    assert type(error.value) is Exception
    listed = "\n".join("- " + name for name in creators)
    assert error.value.args == (HINT + "\ninvalid option: %s\n\nvalid options:\n%s" % (source, listed),)
    assert creators.count("file") == 2 and "tb_creators" not in sys.modules


def test_no_creator_installed(monkeypatch, tmp_path):
    monkeypatch.setattr(tplbench, "iter_entry_points", pkg_resources.WorkingSet([]).iter_entry_points)
    with pytest.raises(Exception) as error:
        run("netbox", str(tmp_path / "out.yaml"))
    assert type(error.value) is Exception and str(error.value) == HINT + "\ninvalid option: netbox"


def test_through_the_host_with_an_installed_creator(tmp_path):
    (tmp_path / "tb_creators.py").write_text(CREATORS)
    declare(tmp_path, "c_creators", [("file", "tb_creators:FileCreator")])
    env = package_env(tmp_path)
    output = tmp_path / "made.yaml"
    done = subprocess.run([sys.executable, "-m", "trovan.cli", "create", "testbed", "file", "--output", str(output)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("wrote a testbed\n") and output.read_text().startswith("testbed:")
    done = subprocess.run([sys.executable, "-m", "trovan.cli", "create", "testbed", "nope", "--output", str(output)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stderr.endswith("invalid option: nope\n\nvalid options:\n- file\n")

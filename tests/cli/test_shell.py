"""The shell command: options, the banner, the shell namespace, the dill file and the choice of shell, with
IPython's `start_ipython` and the standard `code.interact` replaced."""
import builtins
import code
import pickle
import subprocess
import sys

import dill
import pytest
from traitlets.config.loader import Config

from _tree import package_env
from skelda.cli.commands import shell
from skelda.cli.commands.shell import ShellCommand
from trovan.topology.testbed import Testbed as TopologyTestbed

HEAD = "Welcome to trovan Interactive Shell\n" + "=" * 34 + "\nPython " + sys.version + \
    "\n\n>>> from trovan.topology.loader import load\n>>> testbed = load('"
TAIL = "\n" + "-" * 79 + " " * 12


class Shells:
    """Records which shell started and with what; returns a marker result."""

    def __init__(self):
        self.calls = []

    def ipython(self, **kwargs):
        self.calls.append(("ipython", kwargs, list(sys.argv)))
        return "ipython done"

    def console(self, **kwargs):
        self.calls.append(("console", kwargs, list(sys.argv)))
        return "console done"


@pytest.fixture
def shells(monkeypatch):
    recorder = Shells()
    monkeypatch.setattr(shell, "start_ipython", recorder.ipython)
    monkeypatch.setattr(code, "interact", recorder.console)
    monkeypatch.setattr(sys, "argv", ["/bin/skelda"])
    return recorder


@pytest.fixture
def testbed_file(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text("testbed: {name: lab}\ndevices:\n  R1: {os: zelk}\n")
    return str(path)


class Falsy(TopologyTestbed):
    def __bool__(self):
        return False


def start(argv):
    command = ShellCommand(prog="skelda shell")
    return command.run(command.parse_args(argv))


def test_class_attributes_and_options():
    assert ShellCommand.name == "shell"
    assert ShellCommand.help == "enter Python shell, loading a trovan testbed file and/or pickled data"
    assert ShellCommand.description == (
        "\nEnters typical python interactive shell, setting global variable 'testbed' and\n"
        "'pickle_data', containing the loaded testbed objects, and unpickled data.\n")
    assert ShellCommand.__doc__.splitlines() == [
        "Simple command to enter python shell and load Skelda testbed yaml file a", "testbed variable."]
    assert ShellCommand.usage is None
    actions = ShellCommand(prog="skelda shell").parser._actions
    assert [(a.option_strings, a.dest, a.metavar, a.default, a.help) for a in actions] == [
        (["--testbed-file"], "testbed", "FILE", None, "testbed file to load"),
        (["--pickle-file"], "pickle_file", "FILE", None, "input file to unpickled into usable data"),
        (["--no-ipython"], "ipython", None, True, "do not use IPython (when installed)")]
    assert actions[0].type is shell.loader.load and actions[1].type is str


def test_no_options_starts_ipython_with_empty_globals(shells):
    assert start([]) == "ipython done"
    (kind, kwargs, argv), = shells.calls
    assert kind == "ipython" and list(kwargs) == ["config", "user_ns"]
    assert list(kwargs["user_ns"].items()) == [("testbed", None), ("pickle_data", None)]
    assert isinstance(kwargs["config"], Config)
    assert kwargs["config"].TerminalInteractiveShell.banner1 == HEAD + "None')" + TAIL
    assert dict(kwargs["config"]) == {"TerminalInteractiveShell": {"banner1": HEAD + "None')" + TAIL}}


def test_testbed_and_pickle_reach_the_console(shells, testbed_file, tmp_path):
    data = {"routes": [1, 2], "fn": lambda x: x + 1}
    path = tmp_path / "it's data.pkl"
    path.write_bytes(dill.dumps(data))
    assert start(["--testbed-file", testbed_file, "--pickle-file", str(path), "--no-ipython", "extra"]) == "console done"
    (kind, kwargs, argv), = shells.calls
    assert kind == "console" and list(kwargs) == ["banner", "local"] and argv == ["/bin/skelda", "extra"]
    namespace = kwargs["local"]
    assert list(namespace) == ["testbed", "pickle_data"]
    assert isinstance(namespace["testbed"], TopologyTestbed) and list(namespace["testbed"].devices) == ["R1"]
    assert namespace["pickle_data"]["routes"] == [1, 2] and namespace["pickle_data"]["fn"](1) == 2
    assert kwargs["banner"] == (HEAD + testbed_file + "')\n>>> with open('%s', 'rb') as f:\n>>>     pickle_data = "
                                "dill.load(f)" % path + TAIL)


def test_ipython_gets_the_program_name_alone(shells, tmp_path):
    path = tmp_path / "d.pkl"
    path.write_bytes(pickle.dumps([1]))
    start(["--pickle-file", str(path), "--unknown", "word"])
    (kind, kwargs, argv), = shells.calls
    assert kind == "ipython" and argv == ["/bin/skelda"]
    assert kwargs["user_ns"]["pickle_data"] == [1]
    assert kwargs["config"].TerminalInteractiveShell.banner1.startswith(HEAD + "None')\n>>> with open('")


def test_echo_shows_the_loaded_file_and_none_for_a_false_testbed(shells, monkeypatch):
    command = ShellCommand(prog="skelda shell")
    args = command.parse_args(["--no-ipython"])
    for testbed, shown in ((TopologyTestbed("a", "/from/loader.yaml"), "/from/loader.yaml"), (Falsy("b", "/x.yaml"), "None")):
        args.testbed = testbed
        command.run(args)
        kwargs = shells.calls[-1][1]
        assert kwargs["banner"] == HEAD + shown + "')" + TAIL
        assert kwargs["local"]["testbed"] is testbed


def test_empty_pickle_path_reads_nothing(shells):
    start(["--pickle-file", "", "--no-ipython"])
    kwargs = shells.calls[0][1]
    assert kwargs["local"]["pickle_data"] is None and kwargs["banner"] == HEAD + "None')" + TAIL


def test_unreadable_pickles_fail_before_any_shell(shells, tmp_path, monkeypatch):
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        stream = real_open(*args, **kwargs)
        opened.append(stream)
        return stream

    monkeypatch.setattr(builtins, "open", recording_open)
    with pytest.raises(FileNotFoundError):
        start(["--pickle-file", str(tmp_path / "missing.pkl")])
    with pytest.raises(IsADirectoryError):
        start(["--pickle-file", str(tmp_path)])
    (tmp_path / "empty.pkl").write_bytes(b"")
    with pytest.raises(EOFError):
        start(["--pickle-file", str(tmp_path / "empty.pkl")])
    assert shells.calls == [] and opened and all(stream.closed for stream in opened)


def test_a_testbed_that_cannot_load_fails_while_parsing(shells, tmp_path):
    with pytest.raises(FileNotFoundError):
        ShellCommand(prog="skelda shell").parse_args(["--testbed-file", str(tmp_path / "none.yaml")])


def test_without_ipython_the_console_starts(shells, monkeypatch):
    monkeypatch.setattr(shell, "start_ipython", None)
    assert start([]) == "console done"


# Imports the module with one of its optional packages blocked and reports what it bound.
PROBE = """
import importlib.abc, sys
class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == sys.argv[1]:
            raise ImportError("blocked: " + name)
sys.meta_path.insert(0, Blocker())
from skelda.cli.commands import shell
print(shell.start_ipython, hasattr(shell, "Config"))
"""


@pytest.mark.parametrize("blocked", ["IPython", "traitlets"])
def test_module_loads_without_ipython_or_traitlets(blocked):
    env = package_env()
    done = subprocess.run([sys.executable, "-c", PROBE, blocked], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None False\n"


def test_console_through_the_host(testbed_file, tmp_path):
    path = tmp_path / "d.pkl"
    path.write_bytes(dill.dumps({"a": 1}))
    env = package_env()
    done = subprocess.run([sys.executable, "-m", "trovan.cli", "shell", "--no-ipython", "--testbed-file", testbed_file,
                           "--pickle-file", str(path)], input="print(testbed.name, sorted(testbed.devices), pickle_data)\n",
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "lab ['R1'] {'a': 1}\n" in done.stdout
    assert done.stderr.startswith("Welcome to trovan Interactive Shell\n") and ">>>     pickle_data = dill.load(f)\n" in done.stderr

"""The learn command, driven with fake testbeds, devices and ops classes."""
import json
import logging
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time
import types
import zipfile
from collections import OrderedDict

import pytest

from _summaryfix import FakeSummary
from _tree import package_env
from corvex.core.errors import ConnectionError as DeviceConnectionError
from skelda.cli.commands import learn


# ---------------------------------------------------------------------------------------------
# Fakes

class FakeApi:
    def __init__(self, device):
        self.device = device

    def get_running_config_dict(self):
        if self.device.config_error:
            raise DeviceConnectionError("Device '%s' is not connected" % self.device.name)
        return {"hostname %s" % self.device.name: {}, "interface Gi0/0": {"mtu 1500": {}}}


class FakeDevice:
    def __init__(self, name, os="zelk", alias=None, reachable=True, config_error=False):
        self.name, self.os, self.alias = name, os, alias or name + "-alias"
        self.reachable, self.config_error = reachable, config_error
        self.log = logging.getLogger("tests.learn.device.%s.%d" % (name, id(self)))
        self.api = FakeApi(self)
        self.connect_calls = []

    def connect(self, **kwargs):
        self.connect_calls.append(kwargs)
        if not self.reachable:
            raise DeviceConnectionError("no answer from %s" % self.name)


class FakeTestbed:
    def __init__(self, *devices):
        self.devices = OrderedDict((d.name, d) for d in devices)


class FakeOps:
    """An ops object whose learn can be told to fail, and which logs while learning."""

    fail = None  # an error instance to raise from learn
    data = {"vrf": 1, "Global": 2}
    seen_device = None

    def __init__(self, device):
        self.device = device

    def learn(self):
        logging.getLogger("tests.learn.ops").info("root line while learning")
        self.device.log.info("device line while learning")
        if self.fail is not None:
            raise self.fail

    def to_dict(self):
        FakeOps.seen_device = self.device
        return dict(self.data)


class ParserError(Exception):
    pass


@pytest.fixture
def fakes(monkeypatch):
    """The module's outside names replaced by fakes; the ops lookup knows the feature 'ospf'."""
    FakeSummary.tables = []
    FakeOps.fail, FakeOps.data, FakeOps.seen_device = None, {"vrf": 1, "Global": 2}, None

    def get_ops(feature, device):
        if feature != "ospf":
            raise LookupError("no ops for %s" % feature)
        return FakeOps

    monkeypatch.setattr(learn, "Summary", FakeSummary)
    monkeypatch.setattr(learn, "get_ops", get_ops)
    monkeypatch.setattr(learn, "get_ops_exclude", lambda feature, device: ["age"])
    return types.SimpleNamespace(get_ops=get_ops)


@pytest.fixture
def command():
    return learn.LearnCommand(prog="skelda learn")


def parse(command, *words):
    return command.parse_args(list(words))


def lines_of(name):
    return next(t.lines for t in FakeSummary.tables if t.title == "Skelda Learn Summary for device " + name)


# ---------------------------------------------------------------------------------------------
# The module and the class

def test_module_names_and_class_attributes():
    assert learn.EXCLUDE_OPS == ["__init__.py", "__pycache__", "tests", "vxlan_consistency"]
    assert learn.log.name == "skelda.cli.commands.learn"
    cls = learn.LearnCommand
    assert issubclass(cls, learn.Command)
    assert cls.__doc__ == "Command to learn Ops object and save to file"
    assert (cls.name, cls.help) == ("learn", "Command to learn device features and save to file")
    usage = cls.usage.splitlines()
    assert usage[:4] == ["{prog} [commands] [options]", "", "Example", "-------"]
    assert usage[5] == '  {prog} ospf --testbed-file /path/to/testbed.yaml --output features_snapshots/ --devices "zelk-osv-1"'
    assert cls.usage.endswith("\n")
    assert cls.description.splitlines()[1] == "Learn device feature and parse into Python datastructures"


def test_option_defaults(command):
    args = parse(command, "ospf", "bgp", "--testbed-file", "tb.yaml")
    assert args.ops == ["ospf", "bgp"]
    assert args.testbed_file == "tb.yaml"
    assert (args.devices, args.via, args.archive_dir) == (None, None, None)
    assert args.output == "."
    assert (args.single_process, args.learn_hostname, args.learn_os) == (False, False, False)


def test_options_given(command):
    args = parse(command, "ospf", "--testbed-file", "tb.yaml", "--devices", "R1", "R2", "--output", "out",
                 "--single-process", "--via", "R1:ssh", "--archive-dir", "arch", "--learn-hostname", "--learn-os")
    assert args.devices == ["R1", "R2"]
    assert (args.output, args.archive_dir, args.via) == ("out", "arch", ["R1:ssh"])
    assert (args.single_process, args.learn_hostname, args.learn_os) == (True, True, True)
    assert parse(command, "--devices").devices == []


def test_parse_args_leaves_unknown_words_in_the_process_arguments(command, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "learn", "ospf", "--testbed-file", "tb.yaml", "--foo"])
    args = parse(command, "ospf", "--testbed-file", "tb.yaml", "--foo")
    assert (args.ops, args.testbed_file) == (["ospf"], "tb.yaml")
    assert sys.argv == ["prog", "--foo"]
    parse(command, "ospf")  # general options are added on every call without clashing
    assert sys.argv == ["prog"]


# ---------------------------------------------------------------------------------------------
# run

class Recording(learn.LearnCommand):
    """Records the call of _learn_ops instead of learning."""

    def _learn_ops(self, *args):
        self.learn_args = args


@pytest.fixture
def recording(monkeypatch):
    testbed = FakeTestbed(FakeDevice("R1"), FakeDevice("R2"))
    calls = []
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: calls.append(f) or testbed))
    cmd = Recording(prog="skelda learn")
    cmd.init_calls, cmd.testbed = calls, testbed
    return cmd


@pytest.mark.parametrize("words, message", [
    ((), "No --testbed-file provided, skelda learn --help for usage"),
    (("ospf",), "No --testbed-file provided, skelda learn --help for usage"),
    (("ospf", "--testbed-file", ""), "No --testbed-file provided, skelda learn --help for usage"),
    (("--testbed-file", "tb.yaml"), "No feature provided, skelda learn --help for usage"),
])
def test_run_usage_errors(recording, tmp_path, words, message):
    out = tmp_path / "out"
    with pytest.raises(Exception) as caught:
        recording.run(parse(recording, *words, "--output", str(out)))
    assert type(caught.value) is Exception
    assert str(caught.value) == message
    assert recording.init_calls == [] and not out.exists()


def test_run_hands_over_to_learn_ops(recording, tmp_path):
    out = str(tmp_path / "a" / "b" / "c")
    recording.run(parse(recording, "ospf", "all", "--testbed-file", "tb.yaml", "--output", out, "--single-process"))
    assert recording.init_calls == ["tb.yaml"]
    ops, devices, directory, testbed, single, hostname, los = recording.learn_args
    assert ops == ["ospf", "all"] and devices is recording.testbed.devices
    assert (directory, testbed, single, hostname, los) == (out, recording.testbed, True, False, False)
    assert os.path.isdir(out)
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", out, "--devices", "R9", "R1"))
    assert recording.learn_args[1] == ["R9", "R1"]
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", out, "--devices"))
    assert recording.learn_args[1] is recording.testbed.devices


def test_run_vias(recording, tmp_path):
    out = str(tmp_path / "out")
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", out,
                        "--via", "r1:ssh", "r2:telnet", "r1:cli"))
    assert recording.vias == {"r1": "cli", "r2": "telnet"}


@pytest.mark.parametrize("entry, text", [
    ("r1", "not enough values to unpack (expected 2, got 1)"),
    ("r1:a:b", "too many values to unpack (expected 2)"),
])
def test_run_bad_via(recording, tmp_path, entry, text):
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(out), "--via", entry))
    assert recording.init_calls == ["tb.yaml"] and not out.exists()


class Writing(Recording):
    def _learn_ops(self, ops_list, devices, directory, *rest):
        os.makedirs(os.path.join(directory, "sub"), exist_ok=True)
        for name in ("ospf_zelk_R1_ops.txt", os.path.join("sub", "x.txt")):
            with open(os.path.join(directory, name), "w") as f:
                f.write(name)


def test_run_archive(monkeypatch, tmp_path, caplog):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    cmd = Writing(prog="skelda learn")
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "arch"))
    assert "Creating archive file: arch/snapshot.zip" in caplog.messages
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        names = set(archive.namelist())
        assert {"ospf_zelk_R1_ops.txt", "sub/x.txt"} <= names
        assert archive.read("sub/x.txt") == b"sub/x.txt"
    assert (tmp_path / "out" / "ospf_zelk_R1_ops.txt").exists()


@pytest.mark.parametrize("words", [("--output", "."), ("--output", "out")])
def test_run_without_archive(monkeypatch, tmp_path, caplog, words):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    cmd = Writing(prog="skelda learn")
    archive = ("--archive-dir", "arch") if words[1] == "." else ()
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", *words, *archive))
    assert not (tmp_path / "arch").exists()
    assert not any("Creating archive file" in m for m in caplog.messages)


def test_archive_inside_the_output_directory_does_not_hold_itself(monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    cmd = Writing(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "out/arch"))
    with zipfile.ZipFile(tmp_path / "out" / "arch" / "snapshot.zip") as archive:
        assert "arch/snapshot.zip" not in archive.namelist()
        assert "ospf_zelk_R1_ops.txt" in archive.namelist()


def test_output_written_dot_slash_archives_the_current_directory(monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "earlier.txt").write_text("kept")
    cmd = Writing(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "./", "--archive-dir", "arch"))
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        names = archive.namelist()
    assert {"earlier.txt", "ospf_zelk_R1_ops.txt", "sub/x.txt"} <= set(names)
    assert "arch/snapshot.zip" not in names


class WritingAnUnarchivableName(Writing):
    """Also leaves, after the learned files, a file whose name the archive cannot hold (the byte 0xff)."""

    def _learn_ops(self, ops_list, devices, directory, *rest):
        super()._learn_ops(ops_list, devices, directory, *rest)
        with open(os.path.join(os.fsencode(directory), b"z\xff.txt"), "w") as f:
            f.write("left by hand")


@pytest.mark.parametrize("earlier", [None, b"an earlier archive"])
def test_an_archive_that_fails_leaves_no_partial_zip(monkeypatch, tmp_path, earlier):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    arch = tmp_path / "arch"
    if earlier is not None:
        arch.mkdir()
        (arch / "snapshot.zip").write_bytes(earlier)
    cmd = WritingAnUnarchivableName(prog="skelda learn")
    with pytest.raises(UnicodeEncodeError):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "arch"))
    assert os.listdir(arch) == ([] if earlier is None else ["snapshot.zip"])
    if earlier is not None:
        assert (arch / "snapshot.zip").read_bytes() == earlier


def test_an_archive_replaces_the_earlier_one_whole(monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out" / "arch").mkdir(parents=True)
    (tmp_path / "out" / "arch" / "snapshot.zip").write_bytes(b"an earlier archive")
    cmd = Writing(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "out/arch"))
    assert os.listdir(tmp_path / "out" / "arch") == ["snapshot.zip"]
    with zipfile.ZipFile(tmp_path / "out" / "arch" / "snapshot.zip") as archive:
        assert sorted(archive.namelist()) == ["arch/", "ospf_zelk_R1_ops.txt", "sub/", "sub/x.txt"]


def test_an_archive_behind_a_link_is_replaced_where_it_lies(monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "learnt.zip").write_bytes(b"an earlier archive")
    (tmp_path / "out" / "arch").mkdir(parents=True)
    (tmp_path / "out" / "arch" / "snapshot.zip").symlink_to("../../kept/learnt.zip")
    cmd = Writing(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "out/arch"))
    assert os.readlink(tmp_path / "out" / "arch" / "snapshot.zip") == "../../kept/learnt.zip"
    assert os.listdir(tmp_path / "kept") == ["learnt.zip"] and os.listdir(tmp_path / "out" / "arch") == ["snapshot.zip"]
    with zipfile.ZipFile(tmp_path / "kept" / "learnt.zip") as archive:
        assert sorted(archive.namelist()) == ["arch/", "ospf_zelk_R1_ops.txt", "sub/", "sub/x.txt"]


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def hidden_names(folder):
    return [name for _, _, names in os.walk(folder) for name in names if name.endswith(".skelda.tmp")]


def wait_until_gone(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat_file:
                if stat_file.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except FileNotFoundError:
            return
        time.sleep(0.01)


class KilledMidSave(Writing):
    """Writes the learned files, then one parallel worker per device is SIGKILLed in the instant between
    linking its new file in under a hidden name and renaming it (`self.kill`: the worker, or the run)."""

    kill = "worker"

    def _learn_ops(self, ops_list, devices, directory, *rest):
        super()._learn_ops(ops_list, devices, directory, *rest)

        def save_killed(device):
            with open(os.path.join(directory, ".ospf_zelk_%s_ops.txt.%d.0.skelda.tmp" % (device, os.getpid())), "w"):
                pass
            if self.kill == "worker":
                os.kill(os.getpid(), signal.SIGKILL)
            while device == "R2" and len(hidden_names(directory)) < 2:
                time.sleep(0.01)  # the last worker ends the run once both names are there
            if device == "R2":
                os.kill(os.getppid(), signal.SIGKILL)
            time.sleep(60)
        learn.pcall(save_killed, iargs=[("R1",), ("R2",)])


def test_hidden_names_of_workers_killed_mid_save_are_gone_when_the_run_ends(monkeypatch, tmp_path):
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    cmd = KilledMidSave(prog="skelda learn")
    with pytest.raises(RuntimeError, match="parallel worker .* died"):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "arch"))
    assert hidden_names(tmp_path) == [] and sorted(os.listdir(tmp_path / "out")) == ["ospf_zelk_R1_ops.txt", "sub"]


def test_a_killed_run_s_hidden_names_are_removed_by_the_next_and_never_archived(monkeypatch, tmp_path):
    """A run SIGKILLed whole leaves its workers' names; the next run in that folder removes them before it
    learns. A name whose writer lives on (here this process) stays, and the archive leaves it out."""
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    monkeypatch.chdir(tmp_path)
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, types
        sys.path[:0] = %r
        import test_learn
        from skelda.cli.commands import learn
        learn.Skelda = types.SimpleNamespace(init=lambda f: test_learn.FakeTestbed())
        cmd = test_learn.KilledMidSave(prog="skelda learn")
        cmd.kill = "run"
        cmd.run(test_learn.parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "arch"))
    """) % [os.path.dirname(__file__), os.path.dirname(os.path.dirname(__file__))]], env=package_env(), capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    left = hidden_names(tmp_path / "out")
    assert len(left) == 2
    for name in left:  # the workers die with the run (their parent-death signal): wait until they are gone
        wait_until_gone(int(name.split(".")[-4]))
    living = ".ospf_zelk_R3_ops.txt.%d.0.skelda.tmp" % os.getpid()
    (tmp_path / "out" / living).write_text("being written")
    cmd = Writing(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", "out", "--archive-dir", "out/arch"))
    assert hidden_names(tmp_path) == [living]
    with zipfile.ZipFile(tmp_path / "out" / "arch" / "snapshot.zip") as archive:
        assert sorted(archive.namelist()) == ["arch/", "ospf_zelk_R1_ops.txt", "sub/", "sub/x.txt"]


def test_output_that_is_a_file_fails_before_learning(recording, tmp_path):
    taken = tmp_path / "taken"
    taken.write_text("")
    with pytest.raises(OSError):
        recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(taken / "out")))
    assert recording.init_calls == ["tb.yaml"] and not hasattr(recording, "learn_args")


# ---------------------------------------------------------------------------------------------
# _learn_ops

class Scripted(learn.LearnCommand):
    """_retrieve_ops answers from `answers[(device name, feature)]`, recording the calls."""

    def __init__(self, answers=None):
        super().__init__(prog="skelda learn")
        self.vias = {}
        self.answers = answers or {}
        self.calls = []

    def _retrieve_ops(self, device, feature, directory):
        self.calls.append((device.name, feature, directory))
        d = directory
        default = ("%s/%s_ops" % (d, feature), "%s/%s_console" % (d, feature), None)
        return self.answers.get((device.name, feature), default) + (device.name,)


@pytest.mark.parametrize("single", [True, False])
def test_learn_ops_connects_and_summarises(fakes, tmp_path, single):
    r1, r2 = FakeDevice("R1"), FakeDevice("R2", reachable=False)
    cmd = Scripted({("R1", "bgp"): ("o", "c", "e"), ("R2", "ospf"): (None, None, "e2")})
    cmd._learn_ops(["ospf", "bgp"], ["R1", "X", "R2"], "out", FakeTestbed(r1, r2), single, True, False)
    if single:
        assert cmd.calls == [("R1", "ospf", "out"), ("R2", "ospf", "out"), ("R1", "bgp", "out"), ("R2", "bgp", "out")]
    assert r1.connect_calls == [dict(log_stdout=False, logfile="out/connection_R1.txt", init_config_commands=[],
                                     learn_hostname=True, learn_os=False)]
    assert [t.title for t in FakeSummary.tables] == ["Skelda Learn Summary for device " + n for n in ("R1", "X", "R2")]
    assert {t.width for t in FakeSummary.tables} == {80}
    assert lines_of("R1") == [
        " Connected to R1", " -   Log: out/connection_R1.txt", "---",
        " Learnt feature 'ospf'", " -  Ops structure:  out/ospf_ops", " -  Device Console: out/ospf_console", "---",
        " Could not learn feature 'bgp'", " -  Exception:      e", " -  Ops structure:  o", " -  Device Console: c",
        "===",
    ]
    assert lines_of("X") == [" Device 'X' does not exist in the  Testbed file", "---", "==="]
    assert lines_of("R2") == [
        " Failed to connect to R2", " -   Log: out/connection_R2.txt", "---",
        " Could not learn feature 'ospf'", " -  Exception:      e2", " -  Feature not yet developed for this os", "---",
        " Learnt feature 'bgp'", " -  Ops structure:  out/bgp_ops", " -  Device Console: out/bgp_console", "===",
    ]


def test_learn_ops_generic_os_and_log_lines(fakes, caplog):
    dev = FakeDevice("R1", os="generic")
    cmd = Scripted({("R1", "ospf"): (None, None, "e")})
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        cmd._learn_ops(["ospf"], FakeTestbed(dev).devices, "out/", FakeTestbed(dev), True, False, False)
    assert "\nLearning '['ospf']' on devices '['R1']'" in caplog.messages
    assert dev.connect_calls[0]["logfile"] == "out//connection_R1.txt"
    assert lines_of("R1")[-2:] == [" -  Mandatory field 'os' was not given in the yaml file", "==="]


def test_learn_ops_device_given_by_alias(fakes):
    dev = FakeDevice("R1")
    testbed = FakeTestbed(dev)
    testbed.devices["core"] = dev
    cmd = Scripted()
    cmd._learn_ops(["ospf"], ["core"], "out", testbed, True, False, False)
    assert dev.connect_calls[0]["logfile"] == "out/connection_core.txt"
    assert [t.title for t in FakeSummary.tables] == ["Skelda Learn Summary for device R1"]
    assert cmd.calls == [("R1", "ospf", "out")]


def test_learn_ops_learns_a_device_named_twice_once(fakes):
    dev = FakeDevice("R1")
    testbed = FakeTestbed(dev)
    testbed.devices["core"] = dev
    cmd = Scripted()
    cmd._learn_ops(["ospf", "bgp"], ["R1", "core", "R1"], "out", testbed, True, False, False)
    assert [c["logfile"] for c in dev.connect_calls] == ["out/connection_R1.txt"]
    assert cmd.calls == [("R1", "ospf", "out"), ("R1", "bgp", "out")]
    assert [t.title for t in FakeSummary.tables] == ["Skelda Learn Summary for device R1"]


def test_learn_ops_no_known_device(fakes, caplog):
    cmd = Scripted()
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        cmd._learn_ops(["ospf"], ["X", "Y"], "out", FakeTestbed(FakeDevice("R1")), True, False, False)
    assert caplog.messages[-1] == "No devices provided exists"
    assert cmd.calls == [] and FakeSummary.tables == []


@pytest.mark.parametrize("vias, expected", [
    ({"R1": "ssh", "R1-alias": "telnet"}, "ssh"),
    ({"R1-alias": "telnet"}, "telnet"),
    ({}, None),
])
def test_learn_ops_via_by_name_then_alias(fakes, vias, expected):
    dev = FakeDevice("R1")
    cmd = Scripted()
    cmd.vias = vias
    cmd._learn_ops(["ospf"], ["R1"], "out", FakeTestbed(dev), True, False, False)
    assert dev.connect_calls[0].get("via", None) == expected


def test_learn_ops_all_features(fakes, monkeypatch, tmp_path):
    for name in ("ospf", "bgp", "tests", "__pycache__", "vxlan_consistency", "acl"):
        (tmp_path / name).mkdir()
    (tmp_path / "__init__.py").write_text("")
    monkeypatch.setattr(learn, "OpsDir", types.SimpleNamespace(__file__=str(tmp_path / "__init__.py")))
    cmd = Scripted()
    cmd._learn_ops(["all"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True, False, False)
    assert [c[1] for c in cmd.calls] == ["acl", "bgp", "ospf", "config"]
    cmd.calls = []
    cmd._learn_ops(["all", "bgp"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True, False, False)
    assert [c[1] for c in cmd.calls] == ["all", "bgp"]


def test_learn_ops_all_without_an_ops_directory_ends_before_connecting(fakes, monkeypatch, tmp_path, caplog):
    monkeypatch.setattr(learn, "OpsDir", types.SimpleNamespace(__file__=str(tmp_path / "gone" / "__init__.py")))
    dev = FakeDevice("R1")
    cmd = Scripted()
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        with pytest.raises(RuntimeError) as raised:
            cmd._learn_ops(["all"], ["R1"], "out", FakeTestbed(dev), True, False, False)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == "No ops package directory at %s" % (tmp_path / "gone")
    assert dev.connect_calls == [] and cmd.calls == [] and FakeSummary.tables == []
    assert not any(r.name == "skelda.cli.commands.learn" for r in caplog.records)


def test_learn_ops_other_connect_errors_pass(fakes):
    dev = FakeDevice("R1")
    dev.connect = lambda **kw: (_ for _ in ()).throw(RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="boom"):
        Scripted()._learn_ops(["ospf"], ["R1"], "out", FakeTestbed(dev), True, False, False)
    assert FakeSummary.tables == []


@pytest.mark.parametrize("result, error, text", [
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (["o", None, None], ValueError, "not enough values to unpack (expected 4, got 3)"),
    (iter(["o", None, None, "R1", "x"]), ValueError, "too many values to unpack (expected 4)"),
])
def test_learn_ops_result_is_unpacked_as_four_names(fakes, result, error, text):
    class Malformed(Scripted):
        def _retrieve_ops(self, device, feature, directory):
            return result

    with pytest.raises(error) as caught:
        Malformed()._learn_ops(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True, False, False)
    assert str(caught.value) == text and FakeSummary.tables == []


def test_learn_ops_result_may_be_any_four_item_iterable(fakes):
    class Listing(Scripted):
        def _retrieve_ops(self, device, feature, directory):
            return ["o", "c", None, device.name]

    Listing()._learn_ops(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True, False, False)
    assert lines_of("R1")[3:6] == [" Learnt feature 'ospf'", " -  Ops structure:  o", " -  Device Console: c"]


# ---------------------------------------------------------------------------------------------
# _retrieve_ops

@pytest.fixture
def retrieve(fakes, tmp_path):
    cmd = learn.LearnCommand(prog="skelda learn")
    return lambda device, feature: cmd._retrieve_ops(device, feature, str(tmp_path))


def read(path):
    with open(path) as f:
        return f.read()


def test_retrieve_config(retrieve, tmp_path):
    result = retrieve(FakeDevice("R1"), "config")
    d = str(tmp_path)
    assert result == (d + "/config_zelk_R1_ops.txt", d + "/config_zelk_R1_console.txt", None, "R1")
    assert json.loads(read(result[0])) == {"hostname R1": {}, "interface Gi0/0": {"mtu 1500": {}}}
    assert os.path.exists(result[1])
    assert sorted(os.listdir(d)) == ["config_zelk_R1_console.txt", "config_zelk_R1_ops.txt"]


def test_retrieve_feature_not_developed(retrieve, tmp_path):
    dev = FakeDevice("R1")
    root = logging.getLogger()
    before = (root.handlers, root.level, list(dev.log.handlers), dev.log.level)
    result = retrieve(dev, "bgp")
    path = str(tmp_path) + "/bgp_zelk_R1_exception.txt"
    assert result == (None, None, path, "R1")
    text = read(path)
    assert text.startswith("bgp is not yet developed for device R1\n\nTraceback")
    assert "LookupError: no ops for bgp" in text
    assert os.listdir(tmp_path) == ["bgp_zelk_R1_exception.txt"]
    assert (root.handlers, root.level, list(dev.log.handlers), dev.log.level) == before
    assert root.handlers is before[0]


def test_retrieve_learned_ops_file(retrieve, tmp_path):
    result = retrieve(FakeDevice("R1"), "ospf")
    d = str(tmp_path)
    assert result == (d + "/ospf_zelk_R1_ops.txt", d + "/ospf_zelk_R1_console.txt", None, "R1")
    assert read(result[0]) == '{\n  "Global": 2,\n  "_exclude": [\n    "age"\n  ],\n  "vrf": 1\n}'
    assert FakeOps.seen_device == "R1"


def test_retrieve_json_layout_with_empty_exclude(retrieve, fakes, monkeypatch):
    monkeypatch.setattr(learn, "get_ops_exclude", lambda f, d: [])
    text = read(retrieve(FakeDevice("R1"), "ospf")[0])
    assert text.splitlines() == ["{", '  "Global": 2,', '  "_exclude": [],', '  "vrf": 1', "}"]
    FakeOps.data = {}
    monkeypatch.setattr(learn, "get_ops_exclude", lambda f, d: 1 / 0)
    assert read(retrieve(FakeDevice("R1"), "ospf")[0]) == '{\n  "_exclude": []\n}'


@pytest.mark.parametrize("parser, first", [
    (object(), "Issue while parsing: <class 'object'>\n\n"),
    (None, "Issue while parsing: <class 'NoneType'>\n\n"),
    (learn, "Issue while parsing: <class 'module'>\n\n"),
])
def test_retrieve_learn_fails_with_parser(retrieve, tmp_path, parser, first):
    error = ParserError("missing keys")
    error.parser = parser
    FakeOps.fail = error
    result = retrieve(FakeDevice("R1"), "ospf")
    d = str(tmp_path)
    assert result == (d + "/ospf_zelk_R1_ops.txt", d + "/ospf_zelk_R1_console.txt",
                      d + "/ospf_zelk_R1_exception.txt", "R1")
    text = read(result[2])
    assert text.startswith(first + "Traceback") and "ParserError: missing keys" in text
    assert json.loads(read(result[0]))["vrf"] == 1


class BrokenParserLookup(Exception):
    """A learn failure whose `parser` attribute raises `lookup_error` when read."""

    def __init__(self, lookup_error):
        super().__init__("learn broke")
        self.lookup_error = lookup_error

    @property
    def parser(self):
        raise self.lookup_error


# How the parser lookup fails -> the error the exception file reports, and whether the ops file is
# written. Only an AttributeError means "no parser"; any other error of the lookup is reported itself
# (the learn failure its context), as a failure of the whole retrieval.
@pytest.mark.parametrize("lookup_error, reported, ops_written", [
    (AttributeError("parser"), "BrokenParserLookup: learn broke", True),
    (RuntimeError("the parser lookup broke"), "RuntimeError: the parser lookup broke", False),
])
def test_retrieve_learn_fails_and_the_parser_lookup_fails(retrieve, lookup_error, reported, ops_written):
    FakeOps.fail = BrokenParserLookup(lookup_error)
    result = retrieve(FakeDevice("R1"), "ospf")
    text = read(result[2])
    assert text.startswith("Issue while building the feature\n\nTraceback")
    assert text.rstrip().endswith(reported)
    assert (result[0] is not None) == ops_written


def test_retrieve_learn_fails_and_the_parser_lookup_is_interrupted(retrieve):
    FakeOps.fail = BrokenParserLookup(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt) as caught:
        retrieve(FakeDevice("R1"), "ospf")
    assert isinstance(caught.value.__context__, BrokenParserLookup)


def test_retrieve_learn_fails_without_parser(retrieve):
    FakeOps.fail = ValueError("bad")
    result = retrieve(FakeDevice("R1"), "ospf")
    assert read(result[2]).startswith("Issue while building the feature\n\n")
    assert result[0] is not None


def test_retrieve_failure_then_success_keeps_the_old_exception_file(retrieve, tmp_path):
    FakeOps.fail = ValueError("bad")
    first = retrieve(FakeDevice("R1"), "ospf")
    FakeOps.fail = None
    second = retrieve(FakeDevice("R1"), "ospf")
    assert second[2] is None and os.path.exists(first[2])


def test_retrieve_interrupt_is_not_caught_and_logging_is_restored(retrieve):
    dev = FakeDevice("R1")
    own = logging.NullHandler()
    dev.log.addHandler(own)
    root = logging.getLogger()
    handlers, level = root.handlers, root.level
    FakeOps.fail = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        retrieve(dev, "ospf")
    assert root.handlers is handlers and root.level == level
    assert dev.log.handlers == [own] and dev.log.level == logging.NOTSET


class LoggerFailingToRestore(logging.Logger):
    """A device logger whose level cannot be put back: setting any level but INFO raises `restore_error`."""

    def __init__(self, name, restore_error):
        super().__init__(name)
        self.restore_error = restore_error

    def setLevel(self, level):
        if level != logging.INFO:
            raise self.restore_error
        super().setLevel(level)


def test_a_failure_to_restore_after_a_failed_retrieval_is_dropped_unless_interrupted(retrieve):
    # The retrieval's own error is the one reported; an interrupt while restoring is not lost to it.
    dev = FakeDevice("R1", config_error=True)
    dev.log = LoggerFailingToRestore("tests.learn.restore", RuntimeError("restore broke"))
    assert read(retrieve(dev, "config")[2]).rstrip().endswith("Device 'R1' is not connected")
    dev.log = LoggerFailingToRestore("tests.learn.restore", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        retrieve(dev, "config")


# ---------------------------------------------------------------------------------------------
# Mended faults

class ClosingHandler(logging.FileHandler):
    opened = []

    def __init__(self, filename, mode="a", *args, **kwargs):
        super().__init__(filename, mode, *args, **kwargs)
        ClosingHandler.opened.append(self)


def test_console_capture_opens_once_and_restores(retrieve, monkeypatch, tmp_path):
    ClosingHandler.opened = []
    monkeypatch.setattr(learn, "CorvexFileHandler", ClosingHandler)
    dev = FakeDevice("R1")
    own = logging.NullHandler()
    dev.log.addHandler(own)
    dev.log.setLevel(logging.WARNING)
    root = logging.getLogger()
    handlers, level = root.handlers, root.level
    for feature in ("ospf", "config", "ospf"):
        console = retrieve(dev, feature)[1]
    assert root.handlers is handlers and root.level == level
    assert dev.log.handlers == [own] and dev.log.level == logging.WARNING
    assert len(ClosingHandler.opened) == 3
    assert all(h.stream is None for h in ClosingHandler.opened)  # closed
    text = read(console)
    assert text.count("root line while learning") == 1
    assert text.count("device line while learning") == 1


def test_console_capture_of_a_device_logger_that_does_not_propagate(retrieve):
    dev = FakeDevice("R1")
    dev.log.propagate = False
    text = read(retrieve(dev, "ospf")[1])
    assert text.count("device line while learning") == 1
    assert text.count("root line while learning") == 1


def test_unreachable_device_config_is_reported_not_raised(retrieve, tmp_path):
    result = retrieve(FakeDevice("R3", config_error=True), "config")
    d = str(tmp_path)
    assert result == (None, d + "/config_zelk_R3_console.txt", d + "/config_zelk_R3_exception.txt", "R3")
    text = read(result[2])
    assert text.startswith("Issue while building the feature\n\n") and "is not connected" in text
    assert not os.path.exists(d + "/config_zelk_R3_ops.txt")


def test_ops_dictionary_that_is_not_json(retrieve, tmp_path):
    FakeOps.data = {"when": object()}
    result = retrieve(FakeDevice("R1"), "ospf")
    assert result[0] is None and result[2] is not None
    assert "TypeError" in read(result[2])
    assert not os.path.exists(str(tmp_path) + "/ospf_zelk_R1_ops.txt")


def test_failed_learn_then_unwritable_dictionary_keeps_both_errors(retrieve):
    FakeOps.fail = ValueError("first")
    FakeOps.data = {"when": object()}
    text = read(retrieve(FakeDevice("R1"), "ospf")[2])
    assert "ValueError: first" in text and "TypeError" in text


def test_one_failing_retrieval_does_not_end_the_run(fakes, tmp_path):
    FakeOps.data = {"when": object()}
    good, bad = FakeDevice("R1"), FakeDevice("R3", config_error=True)
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.vias = {}
    cmd._learn_ops(["ospf", "config"], ["R1", "R3"], str(tmp_path), FakeTestbed(good, bad), False, False, False)
    assert lines_of("R1")[3] == " Could not learn feature 'ospf'"
    assert " Learnt feature 'config'" in lines_of("R1")
    assert " Could not learn feature 'config'" in lines_of("R3")


@pytest.mark.parametrize("name, os_name, expected", [
    ("core/1", "zelk", "ospf_zelk_core_1_ops.txt"),
    ("R1", "ze/lk", "ospf_ze_lk_R1_ops.txt"),
    ("/etc/R1", "zelk", "ospf_zelk__etc_R1_ops.txt"),
])
def test_names_with_separators_stay_in_the_directory(retrieve, tmp_path, name, os_name, expected):
    result = retrieve(FakeDevice(name, os=os_name), "ospf")
    assert result[0] == str(tmp_path) + "/" + expected
    assert expected in os.listdir(tmp_path)


@pytest.mark.parametrize("name, os_name", [("..", "zelk"), ("R1", ".."), ("../../x", "zelk"), ("N\x00ul", "zelk"),
                                           ("R1", "ze\x00lk")])
def test_names_with_dot_dot_or_nul_are_refused(retrieve, tmp_path, name, os_name):
    with pytest.raises(ValueError, match="Refusing the name"):
        retrieve(FakeDevice(name, os=os_name), "ospf")
    assert os.listdir(tmp_path) == []


# A device's os may change after the check before connecting (the connection learns it, learn_os):
# the retrieval refuses a field its files' names cannot carry on into the archive, as it refuses "..".
@pytest.mark.parametrize("name, os_name", [("R1", "ze\udc80lk"), ("R\udcff", "zelk")])
def test_a_lone_surrogate_learned_after_the_check_is_refused_by_the_retrieval(retrieve, tmp_path, name, os_name):
    with pytest.raises(ValueError, match="it holds a lone surrogate"):
        retrieve(FakeDevice(name, os=os_name), "ospf")
    assert os.listdir(tmp_path) == []


def test_learn_ops_refuses_devices_with_dot_dot_names(fakes, tmp_path):
    bad, good = FakeDevice("../up"), FakeDevice("R1")
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.vias = {}
    (tmp_path / "out").mkdir()
    cmd._learn_ops(["ospf"], ["../up", "R1"], str(tmp_path / "out"), FakeTestbed(bad, good), True, False, False)
    assert bad.connect_calls == []
    assert lines_of("../up")[0].startswith(" Device '../up' not learned: Refusing the name")
    assert " Learnt feature 'ospf'" in lines_of("R1")
    assert os.listdir(tmp_path) == ["out"]


def lone_surrogate(field):
    return "Refusing the name %r for output files: it holds a lone surrogate, which UTF-8 text cannot hold" % field


def name_too_long(file_name, limit):
    return "Refusing the output file name %r: it is %d bytes long, the file system takes at most %d" % (
        file_name, len(os.fsencode(file_name)), limit)


# Devices whose files could not be made, as (name, os, name given to the command, the refusal), made
# for the output directory's limit on file names. The longest names of the features ospf and config
# are config's: "config_{os}_{name}_exception.txt".
REFUSED_DEVICES = {
    "NUL in the name": lambda limit: (
        "N\x00ul", "zelk", "N\x00ul", "Refusing the name 'N\\x00ul' for output files: it holds a NUL character"),
    "NUL in the os": lambda limit: (
        "R4", "ze\x00lk", "R4", "Refusing the name 'ze\\x00lk' for output files: it holds a NUL character"),
    "name the file system cannot encode": lambda limit: (
        "R\ud800", "zelk", "R\ud800",
        "Refusing the name 'R\\ud800' for output files: the file system's encoding cannot write it"),
    # The file system writes it back as the byte 0xff, but the archive's UTF-8 names cannot hold it.
    "lone surrogate in the name": lambda limit: (
        "R\udcff", "zelk", "R\udcff", lone_surrogate("R\udcff")),
    "lone surrogate in the os": lambda limit: (
        "R6", "ze\udc80lk", "R6", lone_surrogate("ze\udc80lk")),
    "lone surrogate in the name given": lambda limit: (
        "R7", "zelk", "R7\udcff", lone_surrogate("R7\udcff")),
    # Its ops and console files and its connection log fit; only the exception file would not.
    "exception file name one byte too long": lambda limit: (
        "L" * (limit - 25), "zelk", "L" * (limit - 25),
        name_too_long("config_zelk_%s_exception.txt" % ("L" * (limit - 25)), limit)),
    # Fewer characters than the limit, more bytes.
    "name long in bytes": lambda limit: (
        "\u00e9" * (limit // 2), "zelk", "\u00e9" * (limit // 2),
        name_too_long("connection_%s.txt" % ("\u00e9" * (limit // 2)), limit)),
    "connection log of the name given": lambda limit: (
        "R5", "zelk", "A" * (limit - 14), name_too_long("connection_%s.txt" % ("A" * (limit - 14)), limit)),
}


@pytest.mark.parametrize("case", REFUSED_DEVICES)
def test_a_device_whose_files_cannot_be_made_is_refused_alone(fakes, monkeypatch, tmp_path, case):
    out, arch = tmp_path / "out", tmp_path / "arch"
    out.mkdir()
    name, os_name, given, refusal = REFUSED_DEVICES[case](os.pathconf(out, "PC_NAME_MAX"))
    good, bad = FakeDevice("R1"), FakeDevice(name, os=os_name)
    testbed = FakeTestbed(good, bad)
    testbed.devices[given] = bad
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: testbed))
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.run(parse(cmd, "ospf", "config", "--testbed-file", "tb.yaml", "--output", str(out), "--archive-dir",
                  str(arch), "--devices", "R1", given))
    assert bad.connect_calls == []
    assert lines_of(name) == [" Device '%s' not learned: %s" % (name, refusal), "---", "==="]
    assert " Learnt feature 'config'" in lines_of("R1")
    learned = ["config_zelk_R1_console.txt", "config_zelk_R1_ops.txt", "ospf_zelk_R1_console.txt",
               "ospf_zelk_R1_ops.txt"]
    assert sorted(os.listdir(out)) == learned
    with zipfile.ZipFile(arch / "snapshot.zip") as archive:
        assert sorted(archive.namelist()) == learned


def test_file_names_are_measured_in_bytes_of_the_file_system_encoding(fakes, tmp_path):
    # Two bytes a character: this device's longest file name, "config_zelk_{name}_exception.txt",
    # takes exactly the limit, in fewer characters.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    spare = limit - 26
    dev = FakeDevice("L" * (spare % 2) + "\u00e9" * (spare // 2))
    assert len(os.fsencode("config_zelk_%s_exception.txt" % dev.name)) == limit
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.vias = {}
    cmd._learn_ops(["ospf", "config"], [dev.name], str(tmp_path), FakeTestbed(dev), True, False, False)
    assert len(dev.connect_calls) == 1
    assert " Learnt feature 'config'" in lines_of(dev.name)
    assert os.path.exists(os.path.join(str(tmp_path), "config_zelk_%s_ops.txt" % dev.name))


def test_learned_files_follow_the_umask(retrieve, tmp_path):
    old = os.umask(0o077)
    try:
        result = retrieve(FakeDevice("R1"), "ospf")
    finally:
        os.umask(old)
    for path in result[:2]:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_a_broken_ops_module_is_not_reported_as_missing(retrieve, fakes, monkeypatch, tmp_path):
    def get_ops(feature, device):
        raise ImportError("cannot import the ops module")

    monkeypatch.setattr(learn, "get_ops", get_ops)
    result = retrieve(FakeDevice("R1"), "ospf")
    d = str(tmp_path)
    assert result == (None, d + "/ospf_zelk_R1_console.txt", d + "/ospf_zelk_R1_exception.txt", "R1")
    text = read(result[2])
    assert text.startswith("Issue while building the feature\n\n") and "cannot import the ops module" in text


# ---------------------------------------------------------------------------------------------
# Order of the retrieval's steps, and the loggers it captures

class ConnectionOps(FakeOps):
    """Works on the device's connection object, which has a name of its own."""

    def __init__(self, device):
        super().__init__(types.SimpleNamespace(name=device.name + "-conn", log=device.log))


def test_the_ops_objects_own_device_is_replaced_by_its_name(retrieve, fakes, monkeypatch):
    monkeypatch.setattr(learn, "get_ops", lambda feature, device: ConnectionOps)
    retrieve(FakeDevice("R1"), "ospf")
    assert FakeOps.seen_device == "R1-conn"


def test_the_dictionary_is_taken_after_the_console_capture(retrieve, fakes, monkeypatch):
    def get_ops_exclude(feature, device):
        logging.getLogger("tests.learn.exclude").warning("exclusions looked up")
        return []

    monkeypatch.setattr(learn, "get_ops_exclude", get_ops_exclude)
    console = read(retrieve(FakeDevice("R1"), "ospf")[1])
    assert "root line while learning" in console and "exclusions looked up" not in console


@pytest.mark.parametrize("make_logger", [
    lambda: logging.getLogger("tests.learn.silent.R1"),  # below a parent that does not propagate
    lambda: logging.Logger("tests.learn.loose"),  # outside the tree of loggers: no parent at all
])
def test_console_capture_of_a_device_logger_whose_lines_miss_the_root(retrieve, make_logger):
    dev = FakeDevice("R1")
    parent = logging.getLogger("tests.learn.silent")
    parent.propagate = False
    dev.log = make_logger()
    try:
        text = read(retrieve(dev, "ospf")[1])
    finally:
        parent.propagate = True
    assert text.count("device line while learning") == 1


class Untestable:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_errors_of_truth_tests_propagate(fakes):
    cmd = Scripted()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        cmd._learn_ops(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), Untestable(), False, False)


# ---------------------------------------------------------------------------------------------
# Feature words that may not name files, and devices whose files would take another's names

def refusing(word, why):
    return "Refusing the name %r for output files: %s" % (word, why)


def learn_run(monkeypatch, tmp_path, features, *devices, given=None):
    """Runs the command on a testbed of `devices` (each named as given, or as `given` lists), learning
    `features` into tmp_path/out and archiving into tmp_path/arch. Returns the output folder."""
    testbed = FakeTestbed(*devices)
    for name, device in zip(given or [], devices):
        testbed.devices[name] = device
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: testbed))
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.run(parse(cmd, *features, "--testbed-file", "tb.yaml", "--output", str(out), "--archive-dir",
                  str(tmp_path / "arch"), "--devices", *(given or [d.name for d in devices])))
    return out


def archived(tmp_path):
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        return sorted(archive.namelist())


# A word -> why it may not name files (made for the output directory's limit on file names).
REFUSED_WORDS = {
    "climbs out of the output directory": lambda limit: ("../../escaped", "it holds a path separator"),
    "holds a separator": lambda limit: ("a/b", "it holds a path separator"),
    "absolute path": lambda limit: ("/abs", "it holds a path separator"),
    "NUL": lambda limit: ("a\x00b", "it holds a NUL character"),
    # An undecodable byte given on the command line: the file system would take it, the archive not.
    "undecodable byte": lambda limit: ("\udcff", "it holds a lone surrogate, which UTF-8 text cannot hold"),
    "character the file system cannot write": lambda limit: ("\ud800", "the file system's encoding cannot write it"),
    # "{word}___exception.txt" would already be one byte too long, whatever the device.
    "too long for any device": lambda limit: (
        "w" * (limit - 15),
        "its files' names would be at least %d bytes long, the file system takes at most %d" % (limit + 1, limit)),
}


@pytest.mark.parametrize("case", REFUSED_WORDS)
def test_a_feature_word_that_may_not_name_files_is_refused_alone(fakes, monkeypatch, tmp_path, caplog, case):
    word, why = REFUSED_WORDS[case](os.pathconf(tmp_path, "PC_NAME_MAX"))
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        out = learn_run(monkeypatch, tmp_path, ["ospf", word, "config", word], FakeDevice("R1"), FakeDevice("R2"))
    refusal = refusing(word, why)
    assert caplog.messages.count(refusal) == 1
    for name in ("R1", "R2"):
        lines = lines_of(name)
        assert lines[3] == " Learnt feature 'ospf'" and lines[9] == " Learnt feature 'config'"
        assert lines[6:9] == ["---", " Feature %r not learned: %s" % (word, refusal), "---"]
        assert len(lines) == 13
    learned = sorted("%s_zelk_%s_%s.txt" % (f, d, kind) for f in ("ospf", "config") for d in ("R1", "R2")
                     for kind in ("ops", "console"))
    assert sorted(os.listdir(out)) == learned
    assert sorted(os.listdir(tmp_path)) == ["arch", "out"]
    assert archived(tmp_path) == learned


# Words that name files as they are: nothing climbs out of the folder, nothing is written over.
def test_odd_feature_words_that_name_files_are_learned(fakes, monkeypatch, tmp_path):
    out = learn_run(monkeypatch, tmp_path, ["..", ".", "", "all", "..", "a..b"], FakeDevice("R1"))
    written = ["%s_zelk_R1_exception.txt" % word for word in ("..", ".", "", "all", "a..b")]
    assert sorted(os.listdir(out)) == sorted(written)
    assert sorted(os.listdir(tmp_path)) == ["arch", "out"]
    assert [line for line in lines_of("R1") if "learn" in line] == [
        " Could not learn feature '%s'" % word for word in ("..", ".", "", "all", "a..b")]


# A feature word is a name like any other: one that is also a key of the device's record keeps both.
@pytest.mark.parametrize("word", ["connected", "not_connected", "refused"])
def test_a_feature_word_named_like_a_connection_entry(fakes, monkeypatch, tmp_path, word):
    learn_run(monkeypatch, tmp_path, [word, "ospf"], FakeDevice("R1"), FakeDevice("R2", reachable=False))
    assert lines_of("R1")[:4] == [" Connected to R1", " -   Log: %s/connection_R1.txt" % (tmp_path / "out"), "---",
                                  " Could not learn feature '%s'" % word]
    assert lines_of("R2")[:4] == [" Failed to connect to R2", " -   Log: %s/connection_R2.txt" % (tmp_path / "out"),
                                  "---", " Could not learn feature '%s'" % word]


def taken(file_name, owner):
    return "its file %r would write over a file of the device %r" % (file_name, owner)


# Two devices whose files would share names, as (features, devices in the order given, the names
# given to the command, the later device's refusal). The first keeps its names.
COLLIDING_DEVICES = {
    "separator replaced": (
        ["ospf"], [FakeDevice("R/1"), FakeDevice("R_1")], None,
        refusing("R_1", taken("connection_R_1.txt", "R/1"))),
    "os and name split elsewhere": (
        ["ospf"], [FakeDevice("c", os="a_b"), FakeDevice("b_c", os="a")], None,
        refusing("b_c", taken("ospf_a_b_c_ops.txt", "c"))),
    "feature word and os split elsewhere": (
        ["ospf", "ospf_x"], [FakeDevice("R2"), FakeDevice("zelk_R2", os="x")], None,
        refusing("zelk_R2", taken("ospf_x_zelk_R2_ops.txt", "R2"))),
    "connection log named like a feature file": (
        ["connection"], [FakeDevice("R1"), FakeDevice("zelk_R1_ops")], None,
        refusing("zelk_R1_ops", taken("connection_zelk_R1_ops.txt", "R1"))),
    "one device's own files": (
        ["connection"], [FakeDevice("R2"), FakeDevice("R1")], ["R2", "zelk_R1_ops"],
        refusing("R1", "its file 'connection_zelk_R1_ops.txt' would write over another file of its own")),
}


@pytest.mark.parametrize("case", COLLIDING_DEVICES)
def test_a_device_whose_files_would_take_an_earlier_ones_names_is_refused_alone(fakes, monkeypatch, tmp_path, case):
    features, devices, given, refusal = COLLIDING_DEVICES[case]
    devices = [FakeDevice(d.name, os=d.os) for d in devices]  # fresh ones for each run
    out = learn_run(monkeypatch, tmp_path, features, *devices, given=given)
    *kept, refused = devices
    assert refused.connect_calls == []
    assert lines_of(refused.name)[:1] == [" Device '%s' not learned: %s" % (refused.name, refusal)]
    # The fake library has ops for ospf alone: any other feature leaves an exception file.
    learned = sorted("%s_%s_%s_%s.txt" % (f, d.os, d.name.replace("/", "_"), kind) for f in features for d in kept
                     for kind in (("ops", "console") if f == "ospf" else ("exception",)))
    for device in kept:
        assert len(device.connect_calls) == 1
        assert lines_of(device.name)[0] == " Connected to %s" % device.name
    assert sorted(os.listdir(out)) == learned and archived(tmp_path) == learned


# The os the connection learns names the files: a device whose learned os makes them an earlier
# device's is refused before its features are learned.
def test_a_device_whose_learned_os_would_take_an_earlier_ones_names_is_refused(fakes, monkeypatch, tmp_path):
    class LearningOs(FakeDevice):
        def connect(self, **kwargs):
            super().connect(**kwargs)
            self.os = "a"

    first, later = FakeDevice("c", os="a_b"), LearningOs("b_c", os="generic")
    out = learn_run(monkeypatch, tmp_path, ["ospf"], first, later)
    assert lines_of("b_c")[-3:] == [
        " Device 'b_c' not learned: %s" % refusing("b_c", taken("ospf_a_b_c_ops.txt", "c")), "---", "==="]
    assert sorted(os.listdir(out)) == ["ospf_a_b_c_console.txt", "ospf_a_b_c_ops.txt"]


def test_a_refused_device_named_as_an_earlier_one_leaves_that_ones_summary(fakes, monkeypatch, tmp_path, caplog):
    first, second = FakeDevice("R1"), FakeDevice("R1")  # one name, two devices: one set of file names
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.learn"):
        out = learn_run(monkeypatch, tmp_path, ["ospf"], first, second, given=["R1", "core"])
    assert second.connect_calls == [] and len(first.connect_calls) == 1
    assert refusing("R1", taken("ospf_zelk_R1_ops.txt", "R1")) in caplog.messages
    # Each device chosen keeps its own summary, under the name it has.
    assert [t.title for t in FakeSummary.tables] == ["Skelda Learn Summary for device R1"] * 2
    first, refused = (t.lines for t in FakeSummary.tables)
    assert first[0] == " Connected to R1" and " Learnt feature 'ospf'" in first
    assert refused == [" Device 'R1' not learned: %s" % refusing("R1", taken("ospf_zelk_R1_ops.txt", "R1")), "---",
                       "==="]
    assert sorted(os.listdir(out)) == ["ospf_zelk_R1_console.txt", "ospf_zelk_R1_ops.txt"]


class DisguisedText(str):
    """Text that denies holding anything."""

    def __contains__(self, item):
        return False


class DisguisedWord(str):
    """A feature word that names its files "../escaped_{os}_{name}_...", in text that denies holding a "/"."""

    def __format__(self, spec):
        return DisguisedText("../escaped")


def test_a_feature_word_is_checked_as_the_text_that_names_its_files(fakes, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    cmd = learn.LearnCommand(prog="skelda learn")
    cmd.vias = {}
    cmd._learn_ops(["ospf", DisguisedWord("bgp")], ["R1"], str(out), FakeTestbed(FakeDevice("R1")), True, False, False)
    assert lines_of("R1")[7] == " Feature 'bgp' not learned: %s" % refusing("bgp", "it holds a path separator")
    assert os.listdir(tmp_path) == ["out"]
    assert sorted(os.listdir(out)) == ["ospf_zelk_R1_console.txt", "ospf_zelk_R1_ops.txt"]


# ---------------------------------------------------------------------------------------------
# Records by the device as chosen, whatever its connection does to its name

class Renamed(FakeDevice):
    """A device whose connection learns another hostname (--learn-hostname), which then names its files."""

    def __init__(self, name, hostname, **kwargs):
        super().__init__(name, **kwargs)
        self.hostname = hostname

    def connect(self, **kwargs):
        super().connect(**kwargs)
        self.name = self.hostname


def learned_lines(out, feature, os_name, file_name):
    return [" Learnt feature '%s'" % feature,
            " -  Ops structure:  %s/%s_%s_%s_ops.txt" % (out, feature, os_name, file_name),
            " -  Device Console: %s/%s_%s_%s_console.txt" % (out, feature, os_name, file_name)]


def lacking_lines(out, feature, os_name, file_name):
    return [" Could not learn feature '%s'" % feature,
            " -  Exception:      %s/%s_%s_%s_exception.txt" % (out, feature, os_name, file_name),
            " -  Feature not yet developed for this os"]


def connected_lines(out, name):
    return [" Connected to %s" % name, " -   Log: %s/connection_%s.txt" % (out, name), "---"]


# Each case: (the testbed's devices, the names given to --devices or None for all of them, and the
# summaries expected, as {title: lines} made for the output folder). The fake library has ops for
# ospf alone, so bgp is a feature the os lacks.
RENAMING_CONNECTIONS = {
    "a renamed device with a feature its os lacks": lambda out: (
        [Renamed("R1", "edge2")], None,
        {"R1": connected_lines(out, "R1") + learned_lines(out, "ospf", "zelk", "edge2") + ["---"]
         + lacking_lines(out, "bgp", "zelk", "edge2") + ["==="]}),
    "two devices reporting one hostname": lambda out: (
        [Renamed("R1", "edge"), Renamed("R2", "edge", os="nxo")], None,
        {"R1": connected_lines(out, "R1") + learned_lines(out, "ospf", "zelk", "edge") + ["---"]
         + lacking_lines(out, "bgp", "zelk", "edge") + ["==="],
         "R2": connected_lines(out, "R2") + learned_lines(out, "ospf", "nxo", "edge") + ["---"]
         + lacking_lines(out, "bgp", "nxo", "edge") + ["==="]}),
    "renamed as a name given after it that the testbed lacks": lambda out: (
        [Renamed("R1", "edge")], ["R1", "edge"],
        {"R1": connected_lines(out, "R1") + learned_lines(out, "ospf", "zelk", "edge") + ["---"]
         + lacking_lines(out, "bgp", "zelk", "edge") + ["==="],
         "edge": [" Device 'edge' does not exist in the  Testbed file", "---", "==="]}),
    "renamed as another device chosen after it": lambda out: (
        [Renamed("R1", "edge"), FakeDevice("edge")], None,
        {"R1": connected_lines(out, "R1") + learned_lines(out, "ospf", "zelk", "edge") + ["---"]
         + lacking_lines(out, "bgp", "zelk", "edge") + ["==="],
         "edge": [" Device 'edge' not learned: %s" % refusing("edge", taken("ospf_zelk_edge_ops.txt", "R1")), "---",
                  "==="]}),
}


@pytest.mark.parametrize("single", [True, False], ids=["single process", "parallel"])
@pytest.mark.parametrize("case", RENAMING_CONNECTIONS)
def test_every_device_chosen_has_its_own_summary_whatever_its_connection_names_it(fakes, monkeypatch, tmp_path, case,
                                                                                single):
    devices, given, summaries = RENAMING_CONNECTIONS[case](tmp_path / "out")
    testbed = FakeTestbed(*devices)
    monkeypatch.setattr(learn, "Skelda", types.SimpleNamespace(init=lambda f: testbed))
    cmd = learn.LearnCommand(prog="skelda learn")
    words = ["ospf", "bgp", "--testbed-file", "tb.yaml", "--output", str(tmp_path / "out"), "--archive-dir",
             str(tmp_path / "arch"), "--learn-hostname"] + (["--devices"] + given if given else [])
    cmd.run(parse(cmd, *words + (["--single-process"] if single else [])))
    assert {t.title[len("Skelda Learn Summary for device "):]: t.lines for t in FakeSummary.tables} == summaries
    assert len(FakeSummary.tables) == len(summaries)
    assert archived(tmp_path) == sorted(os.listdir(tmp_path / "out"))

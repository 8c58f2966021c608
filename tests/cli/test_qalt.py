"""The qalt command, driven with fake testbeds, devices and controller answers."""
import json
import logging
import os
import subprocess
import sys
import types
import warnings
from collections import OrderedDict

import pytest
import urllib3

import trovan.async_
from _summaryfix import FakeSummary
from skelda.cli.commands import qalt
from skelda.parsekern.util.exceptions import SchemaEmptyParserError

PATHS = {
    "interface": "/vorn/intent/api/v1/interface",
    "ospf": "/vorn/intent/api/v1/interface/ospf",
    "isis": "/vorn/intent/api/v1/interface/isis",
}


# ---------------------------------------------------------------------------------------------
# Fakes

class FakeResponse:
    def __init__(self, body, status_code=200):
        self.body, self.status_code = body, status_code

    def json(self):
        return json.loads(self.body)


class FakeRest:
    """A REST connection answering from `answers` (path -> response); other paths raise."""

    def __init__(self, answers):
        self.answers, self.gets = answers, []

    def get(self, path):
        self.gets.append(path)
        return self.answers[path]


class FakeDevice:
    def __init__(self, name, os="zelk", alias=None, parsed=None):
        self.name, self.os, self.alias = name, os, alias or name + "-alias"
        self.parsed = parsed if parsed is not None else {}  # REST path -> value, or an error to raise
        self.connect_calls, self.parse_calls = [], []
        self.connectionmgr = types.SimpleNamespace(connections={})

    def connect(self, **kwargs):
        self.connect_calls.append(kwargs)

    def parse(self, *args, **kwargs):
        self.parse_calls.append((args, kwargs))
        value = self.parsed[args[0]]
        if isinstance(value, BaseException):
            raise value
        return value


class FakeTestbed:
    def __init__(self, *devices):
        self.devices = OrderedDict((d.name, d) for d in devices)


@pytest.fixture(autouse=True)
def fake_summary(monkeypatch):
    FakeSummary.tables = []
    monkeypatch.setattr(qalt, "Summary", FakeSummary)


def lines_of(name):
    return next(t.lines for t in FakeSummary.tables if t.title == "Skelda QALT Summary for device " + name)


def read(path):
    with open(path) as f:
        return f.read()


@pytest.fixture
def command():
    cmd = qalt.QaltCommand(prog="skelda qalt")
    cmd.vias = {}
    return cmd


def parse(command, *words):
    return command.parse_args(list(words))


# ---------------------------------------------------------------------------------------------
# The module and the class

def test_module_names():
    assert qalt.FEATURES == PATHS and list(qalt.FEATURES) == ["interface", "ospf", "isis"]
    assert qalt.log.name == "skelda.cli.commands.qalt"
    assert qalt.pcall is trovan.async_.pcall
    assert (qalt.os, qalt.json, qalt.logging, qalt.urllib3) == (os, json, logging, urllib3)
    assert qalt.SchemaEmptyParserError is SchemaEmptyParserError
    assert qalt.OrderedDict is OrderedDict and qalt.product.__name__ == "product"
    import tqdm
    from skelda.conf import Skelda
    from trovan.trialkit.utils import format_filter_exception
    assert (qalt.tqdm, qalt.Skelda, qalt.format_filter_exception) == (tqdm.tqdm, Skelda, format_filter_exception)


def test_class_attributes():
    cls = qalt.QaltCommand
    assert issubclass(cls, qalt.Command)
    assert cls.__doc__ == "\n    Command to learn QALT features and save to file (Prototype)\n    "
    assert (cls.name, cls.help) == ("qalt", "Command to learn QALT features and save to file (Prototype)")
    assert cls.description == ("\nCommand to learn QALT features and save to fil (Prototype)\n\n"
                               "    Available features: Interface, isis, ospf")
    assert cls.usage == ("{prog} [commands] [options]\n\nExample\n-------\n"
                         "  {prog} interface --testbed-file tb.yaml --output snapshot1\n")
    assert [m for m in vars(cls) if not m.startswith("__") or m == "__init__"][-5:] == [
        "__init__", "parse_args", "run", "_learn_feature", "_retrieve_feature"]


def test_options_and_their_help(command):
    actions = {a.dest: a for a in command.parser._actions}
    assert list(actions) == ["feature", "testbed_file", "devices", "output", "single_process", "via"]
    assert actions["feature"].help == ("List of Feature to learn, comma separated, interface, isis; all can instead "
                                       "be provided to learn all features")
    assert actions["via"].help == 'List of connection to use per device "zelk-1:ssh"'
    assert actions["devices"].help == ("List of devices, comma separated, if not provided it will learn on all "
                                       "devices (Optional)")
    assert actions["single_process"].help == "Learn one device at the time instead of in parallel (Optional)"
    assert actions["feature"].type is str and actions["testbed_file"].type is str


def test_option_values(command):
    args = parse(command)
    assert (args.feature, args.testbed_file, args.devices, args.output, args.single_process, args.via) == (
        [], None, None, ".", False, None)
    args = parse(command, "interface,isis", "all", "--testbed-file", "tb.yaml", "--devices", "R1", "R2",
                 "--output", "out", "--single-process", "--via", "R1:ssh")
    assert (args.feature, args.devices, args.output, args.single_process, args.via) == (
        ["interface,isis", "all"], ["R1", "R2"], "out", True, ["R1:ssh"])
    assert (parse(command, "--devices").devices, parse(command, "--via").via) == ([], [])


def test_parse_args_leaves_unknown_words_in_the_process_arguments(command, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "qalt", "ospf", "--foo"])
    args = parse(command, "ospf", "--foo")
    assert args.feature == ["ospf"] and sys.argv == ["prog", "--foo"]


def python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_import_leaves_the_warning_filters_alone():
    proc = python("import warnings, urllib3\n"
                  "before = list(warnings.filters)\n"
                  "import skelda.cli.commands.qalt\n"
                  "assert warnings.filters == before, warnings.filters\n"
                  "with warnings.catch_warnings(record=True) as seen:\n"
                  "    warnings.simplefilter('default')\n"
                  "    warnings.warn('unverified', urllib3.exceptions.InsecureRequestWarning)\n"
                  "print(len(seen))\n")
    assert proc.stdout.strip() == "1", proc.stderr


# ---------------------------------------------------------------------------------------------
# run

class Recording(qalt.QaltCommand):
    """Records the call of _learn_feature instead of learning, and whether unverified requests
    were warned about meanwhile."""

    def _learn_feature(self, *args):
        self.learn_args = args
        with warnings.catch_warnings(record=True) as seen:
            warnings.warn("unverified", urllib3.exceptions.InsecureRequestWarning)
        self.warned = len(seen)


@pytest.fixture
def recording(monkeypatch):
    testbed = FakeTestbed(FakeDevice("R1"), FakeDevice("R2"))
    calls = []
    monkeypatch.setattr(qalt, "Skelda", types.SimpleNamespace(init=lambda f: calls.append(f) or testbed))
    cmd = Recording(prog="skelda qalt")
    cmd.init_calls, cmd.testbed = calls, testbed
    return cmd


@pytest.mark.parametrize("words, message", [
    ((), "No --testbed-file provided, skelda qalt --help for usage"),
    (("ospf",), "No --testbed-file provided, skelda qalt --help for usage"),
    (("ospf", "--testbed-file", ""), "No --testbed-file provided, skelda qalt --help for usage"),
    (("--testbed-file", "tb.yaml"), "No feature provided, skelda qalt --help for usage"),
])
def test_run_usage_errors(recording, tmp_path, words, message):
    out = tmp_path / "out"
    with pytest.raises(Exception) as caught:
        recording.run(parse(recording, *words, "--output", str(out)))
    assert type(caught.value) is Exception and str(caught.value) == message
    assert recording.init_calls == [] and not out.exists()


def test_run_hands_over_to_learn_feature(recording, tmp_path):
    out = str(tmp_path / "a" / "b" / "c")
    recording.run(parse(recording, "all", "--testbed-file", "tb.yaml", "--output", out, "--single-process"))
    assert recording.init_calls == ["tb.yaml"]
    features, devices, directory, testbed, single = recording.learn_args
    assert features == ["all"] and devices is recording.testbed.devices
    assert (directory, testbed, single) == (out, recording.testbed, True)
    assert os.path.isdir(out) and recording.vias == {}
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", out, "--devices", "R9", "R1"))
    assert recording.learn_args[1] == ["R9", "R1"] and recording.learn_args[4] is False
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", out, "--devices", "--via"))
    assert recording.learn_args[1] is recording.testbed.devices and recording.vias == {}


class KilledMidSave(Recording):
    """A worker SIGKILLed between linking its new file in under a hidden name and renaming it."""

    def _learn_feature(self, features, devices, directory, *rest):
        def save_killed():
            open(os.path.join(directory, ".ospf_R1_feature.txt.%d.0.skelda.tmp" % os.getpid()), "w").close()
            os.kill(os.getpid(), 9)
        trovan.async_.pcall(save_killed, iargs=[()])


def test_a_worker_killed_mid_save_leaves_no_hidden_name(monkeypatch, tmp_path):
    cmd = KilledMidSave(prog="skelda qalt")
    monkeypatch.setattr(qalt, "Skelda", types.SimpleNamespace(init=lambda f: FakeTestbed()))
    with pytest.raises(RuntimeError, match="parallel worker .* died"):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "tb.yaml", "--output", str(tmp_path)))
    assert os.listdir(tmp_path) == []


def test_run_vias(recording, tmp_path):
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(tmp_path),
                        "--via", "R1:ssh", "R2:telnet", "R1:cli"))
    assert recording.vias == {"R1": "cli", "R2": "telnet"}


@pytest.mark.parametrize("entry, text", [
    ("R2", "not enough values to unpack (expected 2, got 1)"),
    ("R2:a:b", "too many values to unpack (expected 2)"),
])
def test_run_bad_via(recording, tmp_path, entry, text):
    out = tmp_path / "out"
    with pytest.raises(ValueError) as caught:
        recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(out),
                            "--via", "R1:ssh", entry))
    assert str(caught.value) == text
    assert recording.init_calls == ["tb.yaml"] and not out.exists()
    assert recording.vias == {"R1": "ssh"} and not hasattr(recording, "learn_args")


def test_run_testbed_that_cannot_load(monkeypatch, tmp_path):
    def init(path):
        raise FileNotFoundError(path)

    monkeypatch.setattr(qalt, "Skelda", types.SimpleNamespace(init=init))
    cmd = Recording(prog="skelda qalt")
    cmd.vias = {"old": "ssh"}
    with pytest.raises(FileNotFoundError):
        cmd.run(parse(cmd, "ospf", "--testbed-file", "gone.yaml", "--output", str(tmp_path / "out")))
    assert cmd.vias == {"old": "ssh"} and not (tmp_path / "out").exists()


def test_run_silences_unverified_request_warnings_for_itself_only(recording, tmp_path):
    before = list(warnings.filters)
    recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(tmp_path)))
    assert recording.warned == 0
    assert warnings.filters == before
    recording._learn_feature = lambda *args: 1 / 0
    with pytest.raises(ZeroDivisionError):
        recording.run(parse(recording, "ospf", "--testbed-file", "tb.yaml", "--output", str(tmp_path)))
    assert warnings.filters == before


# ---------------------------------------------------------------------------------------------
# _learn_feature

class Scripted(qalt.QaltCommand):
    """_retrieve_feature answers from `answers[(device name, feature)]`, recording the calls."""

    def __init__(self, answers=None, vias=None):
        super().__init__(prog="skelda qalt")
        self.vias = vias or {}
        self.answers = answers or {}
        self.calls = []

    def _retrieve_feature(self, device, feature, directory):
        self.calls.append((device.name, feature, directory))
        default = ("%s/%s_feature" % (directory, feature), None, None)
        return self.answers.get((device.name, feature), default) + (device.name,)


@pytest.mark.parametrize("single", [True, False])
def test_learn_feature_connects_and_summarises(single):
    r1, r2 = FakeDevice("R1"), FakeDevice("R2", os="generic")
    cmd = Scripted({("R1", "isis"): (None, None, "out/e1"), ("R2", "ospf"): (None, None, "out/e2")})
    cmd._learn_feature(["all"], ["R1", "X", "R2"], "out", FakeTestbed(r1, r2), single)
    if single:
        assert cmd.calls == [("R1", "interface", "out"), ("R2", "interface", "out"), ("R1", "ospf", "out"),
                             ("R2", "ospf", "out"), ("R1", "isis", "out"), ("R2", "isis", "out")]
    assert r1.connect_calls == [{"via": "rest", "alias": "rest"}]
    assert [t.title for t in FakeSummary.tables] == ["Skelda QALT Summary for device " + n for n in ("R1", "X", "R2")]
    assert {t.width for t in FakeSummary.tables} == {80}
    assert lines_of("R1") == [
        " Connected to R1", "---",
        " Learnt 'interface'", " -  output:  out/interface_feature", "---",
        " Learnt 'ospf'", " -  output:  out/ospf_feature", "---",
        " Could not learn 'isis'", " -  Exception:      out/e1", " -  Feature not yet developed for this os", "===",
    ]
    assert lines_of("X") == [" Device 'X' does not exists in the  Testbed file", "---", "==="]
    assert lines_of("R2")[5:9] == [" Could not learn 'ospf'", " -  Exception:      out/e2",
                                   " -  Mandatory field 'os' was not given in the yaml file", "---"]


def test_learn_feature_in_parallel_goes_through_pcall(monkeypatch):
    seen = []

    def pcall(fn, *, iargs):
        seen.append((fn, iargs))
        return [fn(*triple) for triple in iargs]

    monkeypatch.setattr(qalt, "pcall", pcall)
    r1, r2 = FakeDevice("R1"), FakeDevice("R2")
    cmd = Scripted()
    cmd._learn_feature(["ospf", "bgp"], ["R1", "R2"], "out", FakeTestbed(r1, r2), False)
    assert [fn == cmd._retrieve_feature and fn.__self__ is cmd for fn, _ in seen] == [True, True]
    assert not isinstance(seen[0][1], (list, tuple))  # the product itself, not a list
    assert cmd.calls == [("R1", "ospf", "out"), ("R2", "ospf", "out"), ("R1", "bgp", "out"), ("R2", "bgp", "out")]


def test_learn_feature_log_lines_and_features_taken_as_given(caplog):
    cmd = Scripted()
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.qalt"):
        cmd._learn_feature(["all", "ospf", "ospf", "ALL"], FakeTestbed(FakeDevice("R1")).devices, "out",
                           FakeTestbed(FakeDevice("R1")), True)
    assert caplog.messages[0] == "\nLearning '['all', 'ospf', 'ospf', 'ALL']' on devices '['R1']'"
    assert caplog.messages[-1] == "\n"
    assert [c[1] for c in cmd.calls] == ["all", "ospf", "ospf", "ALL"]
    assert [line for line in lines_of("R1") if line.startswith(" Learnt")] == [
        " Learnt 'all'", " Learnt 'ospf'", " Learnt 'ALL'"]


def test_learn_feature_twice_keeps_the_first_place_and_the_last_result():
    results = iter([("f1", None, None), (None, None, "e2"), ("i", None, None)])

    class Twice(Scripted):
        def _retrieve_feature(self, device, feature, directory):
            return next(results) + (device.name,)

    Twice()._learn_feature(["ospf", "ospf", "isis"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True)
    assert lines_of("R1") == [" Connected to R1", "---", " Could not learn 'ospf'", " -  Exception:      e2",
                              " -  Feature not yet developed for this os", "---", " Learnt 'isis'",
                              " -  output:  i", "==="]


@pytest.mark.parametrize("vias, expected", [
    ({"R1": "ssh", "R1-alias": "telnet"}, "ssh"),
    ({"R1-alias": "telnet"}, "telnet"),
    ({"R9": "x"}, "rest"),
])
def test_learn_feature_connection_by_name_then_alias(vias, expected):
    dev = FakeDevice("R1")
    Scripted(vias=vias)._learn_feature(["ospf"], ["R1"], "out", FakeTestbed(dev), True)
    assert dev.connect_calls == [{"via": expected, "alias": expected}]


def test_learn_feature_without_known_devices(caplog):
    cmd = Scripted()
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.qalt"):
        cmd._learn_feature(["ospf"], ["X", "Y"], "out", FakeTestbed(FakeDevice("R1")), False)
    assert caplog.messages == ["\nLearning '['ospf']' on devices '['X', 'Y']'", "No devices provided exists"]
    assert [r.levelname for r in caplog.records] == ["INFO", "ERROR"]
    assert cmd.calls == [] and FakeSummary.tables == []


def test_learn_feature_failing_connection_ends_the_command():
    r1, r2, r3 = FakeDevice("R1"), FakeDevice("R2"), FakeDevice("R3")
    r2.connect = lambda **kw: 1 / 0
    cmd = Scripted()
    with pytest.raises(ZeroDivisionError):
        cmd._learn_feature(["ospf"], ["R1", "R2", "R3"], "out", FakeTestbed(r1, r2, r3), True)
    assert len(r1.connect_calls) == 1 and r3.connect_calls == []
    assert cmd.calls == [] and FakeSummary.tables == []


def test_learn_feature_retrieval_error_passes_without_summaries():
    class Failing(Scripted):
        def _retrieve_feature(self, device, feature, directory):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        Failing()._learn_feature(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True)
    assert FakeSummary.tables == []


@pytest.mark.parametrize("result, error, text", [
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (["f", None, None], ValueError, "not enough values to unpack (expected 4, got 3)"),
    (iter(["f", None, None, "R1", "x"]), ValueError, "too many values to unpack (expected 4)"),
])
def test_learn_feature_result_is_unpacked_as_four_names(result, error, text):
    class Malformed(Scripted):
        def _retrieve_feature(self, device, feature, directory):
            return result

    with pytest.raises(error) as caught:
        Malformed()._learn_feature(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True)
    assert str(caught.value) == text and FakeSummary.tables == []


def test_learn_feature_reaches_retrieve_feature_through_the_instance():
    cmd = qalt.QaltCommand(prog="skelda qalt")
    cmd.vias = {}
    cmd._retrieve_feature = lambda device, feature, directory: ("f", None, None, device.name)
    cmd._learn_feature(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True)
    assert lines_of("R1")[2:4] == [" Learnt 'ospf'", " -  output:  f"]


def test_learn_feature_device_entry_without_features():
    Scripted()._learn_feature([], ["R1"], "out", FakeTestbed(FakeDevice("R1")), True)
    assert lines_of("R1") == [" Connected to R1", "---", "==="]


@pytest.mark.parametrize("arguments", [(), (1, 2, 3, 4, 5, 6)])
def test_wrong_argument_counts(command, arguments):
    with pytest.raises(TypeError):
        command._learn_feature(*arguments)
    with pytest.raises(TypeError):
        command._retrieve_feature(*arguments[:4])


# ---------------------------------------------------------------------------------------------
# _retrieve_feature

@pytest.fixture
def retrieve(command, tmp_path):
    return lambda device, feature, directory=str(tmp_path): command._retrieve_feature(device, feature, directory)


def test_table_feature_through_the_parser(retrieve, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"b": [1], "a": {"z": None}}})
    result = retrieve(dev, "ospf")
    path = "%s/ospf_zelk_R1_feature.txt" % tmp_path
    assert result == (path, None, None, "R1")
    assert read(path) == '{\n  "a": {\n    "z": null\n  },\n  "b": [\n    1\n  ]\n}'
    assert dev.parse_calls == [((PATHS["ospf"],), {"alias": "rest"})]


def test_table_feature_with_empty_parser_output(retrieve, tmp_path):
    class Empty(SchemaEmptyParserError):
        pass

    dev = FakeDevice("R1", parsed={PATHS["isis"]: Empty()})
    assert retrieve(dev, "isis")[0] == "%s/isis_zelk_R1_feature.txt" % tmp_path
    assert read("%s/isis_zelk_R1_feature.txt" % tmp_path) == "{}"


def test_table_feature_whose_parse_fails(retrieve, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["interface"]: LookupError("no parser")})
    result = retrieve(dev, "interface")
    path = "%s/interface_zelk_R1_exception.txt" % tmp_path
    assert result == (None, None, path, "R1")
    text = read(path)
    assert text.startswith("Issue while learning the feature\n\nTraceback (most recent call last):\n")
    assert text.endswith("LookupError: no parser\n")
    assert os.listdir(tmp_path) == ["interface_zelk_R1_exception.txt"]


@pytest.mark.parametrize("vias, used", [
    ({"R1": "by-name", "R1-alias": "by-alias"}, "by-name"),
    ({"R1-alias": "by-alias"}, "by-alias"),
    ({}, "rest"),
])
def test_connection_of_the_fetch(command, retrieve, vias, used):
    command.vias = vias
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    dev.connectionmgr.connections[used] = FakeRest({"/x": FakeResponse("[1]")})
    retrieve(dev, "ospf")
    assert dev.parse_calls[0][1] == {"alias": used}
    assert retrieve(dev, "/x")[0] is not None


@pytest.mark.parametrize("feature, word", [
    ("/vorn/intent/api/v1/interface/ospf", "vorn-intent-api-v1-interface-ospf"),
    ("api/v1//x/", "api-v1--x-"),
    ("--/a", "a"),
    ("misspelt", "misspelt"),
    ("/-/", ""),
])
def test_raw_path_fetch_and_file_word(retrieve, tmp_path, feature, word):
    dev = FakeDevice("R1")
    rest = dev.connectionmgr.connections["rest"] = FakeRest({feature: FakeResponse('{"k": [true]}')})
    result = retrieve(dev, feature)
    assert rest.gets == [feature] and dev.parse_calls == []
    assert result == ("%s/%s_zelk_R1_feature.txt" % (tmp_path, word), None, None, "R1")
    assert json.loads(read(result[0])) == {"k": [True]}


def test_table_key_and_its_raw_path_share_file_names(retrieve):
    dev = FakeDevice("R1", parsed={PATHS["interface"]: {"a": 1}})
    dev.connectionmgr.connections["rest"] = FakeRest({"/interface": FakeResponse('{"b": 2}')})
    first, second = retrieve(dev, "interface"), retrieve(dev, "/interface")
    assert first[0] == second[0] and json.loads(read(first[0])) == {"b": 2}


@pytest.mark.parametrize("make_device", [
    lambda: FakeDevice("R1"),  # no connection "rest"
    lambda: types.SimpleNamespace(name="R1", os="zelk", alias="a"),  # no connection manager
    lambda: _with_rest(FakeResponse("not json")),
    lambda: _with_rest(FakeResponse("[]", status_code="200")),  # a status that does not compare
])
def test_raw_path_failures(retrieve, tmp_path, make_device):
    result = retrieve(make_device(), "/x")
    assert result == (None, None, "%s/x_zelk_R1_exception.txt" % tmp_path, "R1")
    assert read(result[2]).startswith("Issue while learning the feature\n\n")
    assert os.listdir(tmp_path) == ["x_zelk_R1_exception.txt"]


def _with_rest(response):
    dev = FakeDevice("R1")
    dev.connectionmgr.connections["rest"] = FakeRest({"/x": response})
    return dev


@pytest.mark.parametrize("status", [199, 300, 401, 404, 500])
def test_error_answers_are_failed_fetches(retrieve, tmp_path, status):
    result = retrieve(_with_rest(FakeResponse('{"error": "denied"}', status_code=status)), "/x")
    assert result[0] is None and result[2] is not None
    assert read(result[2]).endswith("Exception: The controller answered GET '/x' with status %d\n" % status)
    assert not os.path.exists("%s/x_zelk_R1_feature.txt" % tmp_path)


@pytest.mark.parametrize("status", [200, 201, 299])
def test_success_answers_are_learned(retrieve, status):
    assert retrieve(_with_rest(FakeResponse("{}", status_code=status)), "/x")[0] is not None


def test_answer_without_a_status_is_taken_as_it_comes(retrieve):
    dev = FakeDevice("R1")
    dev.connectionmgr.connections["rest"] = FakeRest({"/x": types.SimpleNamespace(json=lambda: {"a": 1})})
    assert json.loads(read(retrieve(dev, "/x")[0])) == {"a": 1}


@pytest.mark.parametrize("value", [{"a": object()}, {"a": float("nan"), 1: {2: set()}}, {(1, 2): 3}])
def test_value_that_is_not_json_is_a_failed_fetch(retrieve, tmp_path, value):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: value})
    result = retrieve(dev, "ospf")
    assert result == (None, None, "%s/ospf_zelk_R1_exception.txt" % tmp_path, "R1")
    assert "TypeError" in read(result[2])
    assert os.listdir(tmp_path) == ["ospf_zelk_R1_exception.txt"]


def test_earlier_files_stay(retrieve, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    ok = retrieve(dev, "ospf")
    dev.parsed[PATHS["ospf"]] = ValueError("later")
    failed = retrieve(dev, "ospf")
    assert json.loads(read(ok[0])) == {"a": 1} and os.path.exists(failed[2])


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_and_write_nothing(retrieve, tmp_path, error):
    with pytest.raises(type(error)):
        retrieve(FakeDevice("R1", parsed={PATHS["ospf"]: error}), "ospf")
    assert os.listdir(tmp_path) == []


def test_output_directory_taken_as_given(retrieve, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    assert retrieve(dev, "ospf", str(tmp_path) + "/")[0] == "%s//ospf_zelk_R1_feature.txt" % tmp_path
    with pytest.raises(FileNotFoundError):
        retrieve(dev, "ospf", str(tmp_path / "gone"))


def test_failure_while_writing_the_exception_file_replaces_the_fetch_error(retrieve, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: ValueError("fetch")})
    with pytest.raises(FileNotFoundError) as caught:
        retrieve(dev, "ospf", str(tmp_path / "gone"))
    assert isinstance(caught.value.__context__, ValueError)


# ---------------------------------------------------------------------------------------------
# Names from the testbed in file names

@pytest.mark.parametrize("name, os_name, expected", [
    ("core/1", "zelk", "ospf_zelk_core_1_feature.txt"),
    ("R1", "ze/lk", "ospf_ze_lk_R1_feature.txt"),
    ("/etc/R1", "zelk", "ospf_zelk__etc_R1_feature.txt"),
])
def test_names_with_separators_stay_in_the_directory(retrieve, tmp_path, name, os_name, expected):
    result = retrieve(FakeDevice(name, os=os_name, parsed={PATHS["ospf"]: {"a": 1}}), "ospf")
    assert result[0] == "%s/%s" % (tmp_path, expected)
    assert os.listdir(tmp_path) == [expected]
    failed = retrieve(FakeDevice(name, os=os_name, parsed={PATHS["ospf"]: ValueError()}), "ospf")
    assert os.path.dirname(failed[2]) == str(tmp_path)


@pytest.mark.parametrize("name, os_name", [("..", "zelk"), ("R1", ".."), ("../../x", "zelk"), ("N\x00ul", "zelk"),
                                           ("R1", "ze\x00lk")])
def test_names_with_dot_dot_or_nul_are_refused(retrieve, tmp_path, name, os_name):
    dev = FakeDevice(name, os=os_name, parsed={PATHS["ospf"]: {"a": 1}})
    with pytest.raises(ValueError, match="Refusing the name"):
        retrieve(dev, "ospf")
    assert os.listdir(tmp_path) == [] and dev.parse_calls == []


def test_learn_feature_refuses_devices_with_dot_dot_names(command, tmp_path):
    bad, good = FakeDevice("../up"), FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    out = tmp_path / "out"
    out.mkdir()
    command._learn_feature(["ospf"], ["../up", "R1"], str(out), FakeTestbed(bad, good), True)
    assert bad.connect_calls == [] and bad.parse_calls == []
    assert lines_of("../up") == [
        " Device '../up' not learned: Refusing the name '../up' for output files: it holds '..'", "---", "==="]
    assert lines_of("R1")[2] == " Learnt 'ospf'"
    assert os.listdir(tmp_path) == ["out"] and os.listdir(out) == ["ospf_zelk_R1_feature.txt"]


# Devices whose files could not be made, as (name, os, the refusal), made for the output directory's
# limit on file names. The longest names of the features interface and ospf are
# "interface_{os}_{name}_exception.txt".
REFUSED_DEVICES = {
    "NUL in the name": lambda limit: (
        "N\x00ul", "zelk", "Refusing the name 'N\\x00ul' for output files: it holds a NUL character"),
    "NUL in the os": lambda limit: (
        "R4", "ze\x00lk", "Refusing the name 'ze\\x00lk' for output files: it holds a NUL character"),
    "name the file system cannot encode": lambda limit: (
        "R\ud800", "zelk", "Refusing the name 'R\\ud800' for output files: the file system's encoding cannot write it"),
    # The file system writes it back as the byte 0xff, but UTF-8 text cannot hold it.
    "lone surrogate in the name": lambda limit: (
        "R\udcff", "zelk",
        "Refusing the name 'R\\udcff' for output files: it holds a lone surrogate, which UTF-8 text cannot hold"),
    "lone surrogate in the os": lambda limit: (
        "R6", "ze\udc80lk",
        "Refusing the name 'ze\\udc80lk' for output files: it holds a lone surrogate, which UTF-8 text cannot hold"),
    # Its feature files fit; only an exception file would not.
    "exception file name one byte too long": lambda limit: (
        "L" * (limit - 28), "zelk",
        "Refusing the output file name %r: it is %d bytes long, the file system takes at most %d"
        % ("interface_zelk_%s_exception.txt" % ("L" * (limit - 28)), limit + 1, limit)),
}


@pytest.mark.parametrize("case", REFUSED_DEVICES)
def test_a_device_whose_files_cannot_be_made_is_refused_alone(command, tmp_path, case):
    name, os_name, refusal = REFUSED_DEVICES[case](os.pathconf(tmp_path, "PC_NAME_MAX"))
    bad = FakeDevice(name, os=os_name, parsed={PATHS["interface"]: {"a": 1}, PATHS["ospf"]: {"b": 2}})
    good = FakeDevice("R1", parsed={PATHS["interface"]: {"a": 1}, PATHS["ospf"]: ValueError("no ospf")})
    command._learn_feature(["interface", "ospf"], [name, "R1"], str(tmp_path), FakeTestbed(bad, good), False)
    assert bad.connect_calls == [] and bad.parse_calls == []
    assert lines_of(name) == [" Device '%s' not learned: %s" % (name, refusal), "---", "==="]
    assert lines_of("R1")[2] == " Learnt 'interface'"
    assert sorted(os.listdir(tmp_path)) == ["interface_zelk_R1_feature.txt", "ospf_zelk_R1_exception.txt"]


def test_learn_feature_with_only_refused_devices(command, caplog):
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.qalt"):
        command._learn_feature(["ospf"], ["R1"], "out", FakeTestbed(FakeDevice("R1", os="..")), True)
    assert caplog.messages[-1] == "No devices provided exists"
    assert FakeSummary.tables == []


# ---------------------------------------------------------------------------------------------
# Through the framework's parallel call, in worker processes

def test_parallel_retrieval_in_workers(command, tmp_path):
    r1 = FakeDevice("R1", parsed={PATHS["interface"]: {"a": 1}, PATHS["ospf"]: ValueError("no ospf")})
    r2 = FakeDevice("R2", os="vexa", parsed={PATHS["interface"]: {"b": 2}, PATHS["ospf"]: {"c": 3}})
    command._learn_feature(["interface", "ospf"], ["R1", "R2"], str(tmp_path), FakeTestbed(r1, r2), False)
    assert sorted(os.listdir(tmp_path)) == ["interface_vexa_R2_feature.txt", "interface_zelk_R1_feature.txt",
                                            "ospf_vexa_R2_feature.txt", "ospf_zelk_R1_exception.txt"]
    assert lines_of("R1")[5] == " Could not learn 'ospf'"
    assert lines_of("R2")[5] == " Learnt 'ospf'"


# ---------------------------------------------------------------------------------------------
# Feature words whose files may not be made, and devices whose files would take another's names

def refusing(word, why):
    return "Refusing the name %r for output files: %s" % (word, why)


# A feature word -> why its files may not be made (made for the output directory's limit on file
# names). Its file word is the REST path's segments joined by "-", so a "/" is no separator here.
REFUSED_WORDS = {
    "NUL": lambda limit: ("/a\x00b", "it holds a NUL character"),
    "undecodable byte": lambda limit: ("/x\udcff", "it holds a lone surrogate, which UTF-8 text cannot hold"),
    "character the file system cannot write": lambda limit: ("\ud800", "the file system's encoding cannot write it"),
    # "{word}___exception.txt" would already be one byte too long, whatever the device.
    "too long for any device": lambda limit: (
        "/" + "w" * (limit - 15),
        "its files' names would be at least %d bytes long, the file system takes at most %d" % (limit + 1, limit)),
}


@pytest.mark.parametrize("case", REFUSED_WORDS)
def test_a_feature_word_whose_files_may_not_be_made_is_refused_alone(command, tmp_path, caplog, case):
    word, why = REFUSED_WORDS[case](os.pathconf(tmp_path, "PC_NAME_MAX"))
    devices = [FakeDevice(name, parsed={PATHS["ospf"]: {"a": 1}, PATHS["isis"]: {"b": 2}}) for name in ("R1", "R2")]
    with caplog.at_level(logging.INFO, logger="skelda.cli.commands.qalt"):
        command._learn_feature(["ospf", word, "isis", word], ["R1", "R2"], str(tmp_path), FakeTestbed(*devices), True)
    refusal = refusing(word, why)
    assert caplog.messages.count(refusal) == 1
    for device in devices:
        assert lines_of(device.name) == [
            " Connected to %s" % device.name, "---",
            " Learnt 'ospf'", " -  output:  %s/ospf_zelk_%s_feature.txt" % (tmp_path, device.name), "---",
            " Feature %r not learned: %s" % (word, refusal), "---",
            " Learnt 'isis'", " -  output:  %s/isis_zelk_%s_feature.txt" % (tmp_path, device.name), "==="]
        assert device.connectionmgr.connections == {}  # nothing fetched raw
    assert sorted(os.listdir(tmp_path)) == ["isis_zelk_R1_feature.txt", "isis_zelk_R2_feature.txt",
                                            "ospf_zelk_R1_feature.txt", "ospf_zelk_R2_feature.txt"]


# REST paths whose file words stay in the output folder as one name each: fetched and written there.
def test_odd_rest_paths_are_fetched_into_the_output_folder(command, tmp_path):
    words = {"..": "..", "../x": "..-x", ".": ".", "/a/../b": "a-..-b"}
    dev = FakeDevice("R1")
    dev.connectionmgr.connections["rest"] = FakeRest({word: FakeResponse('{"k": 1}') for word in words})
    out = tmp_path / "out"
    out.mkdir()
    command._learn_feature(list(words), ["R1"], str(out), FakeTestbed(dev), True)
    assert sorted(os.listdir(out)) == sorted("%s_zelk_R1_feature.txt" % word for word in words.values())
    assert os.listdir(tmp_path) == ["out"]


# Two different words with one file word: the later one would write over the earlier one's files.
@pytest.mark.parametrize("first, later, file_word", [
    ("ospf", "/ospf", "ospf"),
    ("/a/b", "a-b", "a-b"),
    ("-x", "x", "x"),
    ("", "/", ""),
])
def test_a_feature_word_whose_files_are_an_earlier_words_is_refused(command, tmp_path, first, later, file_word):
    answers = {path: FakeResponse('{"k": 1}') for path in (first, later)}
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    rest = dev.connectionmgr.connections["rest"] = FakeRest(answers)
    command._learn_feature([first, later, first], ["R1"], str(tmp_path), FakeTestbed(dev), True)
    refusal = refusing(later, "its files would write over the files of the feature %r" % first)
    assert lines_of("R1")[2:] == [
        " Learnt %r" % first, " -  output:  %s/%s_zelk_R1_feature.txt" % (tmp_path, file_word), "---",
        " Feature %r not learned: %s" % (later, refusal), "==="]
    assert later not in rest.gets
    assert os.listdir(tmp_path) == ["%s_zelk_R1_feature.txt" % file_word]


def test_a_device_named_twice_is_connected_and_learned_once(command, tmp_path):
    dev = FakeDevice("R1", parsed={PATHS["ospf"]: {"a": 1}})
    testbed = FakeTestbed(dev)
    testbed.devices["core"] = dev
    command._learn_feature(["ospf"], ["R1", "core", "R1"], str(tmp_path), testbed, True)
    assert dev.connect_calls == [{"via": "rest", "alias": "rest"}] and len(dev.parse_calls) == 1
    assert [t.title for t in FakeSummary.tables] == ["Skelda QALT Summary for device R1"]


# Two devices whose files would share names, as (features, devices in order, the later device's
# refusal). The first keeps its names.
COLLIDING_DEVICES = {
    "separator replaced": (["ospf"], [("R/1", "zelk"), ("R_1", "zelk")], refusing(
        "R_1", "its file 'ospf_zelk_R_1_feature.txt' would write over a file of the device 'R/1'")),
    "os and name split elsewhere": (["ospf"], [("c", "a_b"), ("b_c", "a")], refusing(
        "b_c", "its file 'ospf_a_b_c_feature.txt' would write over a file of the device 'c'")),
    "feature word and os split elsewhere": (["ospf", "/ospf_x"], [("R2", "zelk"), ("zelk_R2", "x")], refusing(
        "zelk_R2", "its file 'ospf_x_zelk_R2_feature.txt' would write over a file of the device 'R2'")),
}


@pytest.mark.parametrize("case", COLLIDING_DEVICES)
def test_a_device_whose_files_would_take_an_earlier_ones_names_is_refused_alone(command, tmp_path, case):
    features, fields, refusal = COLLIDING_DEVICES[case]
    (first_name, first_os), (later_name, later_os) = fields
    first = FakeDevice(first_name, os=first_os, parsed={PATHS["ospf"]: {"a": 1}})
    first.connectionmgr.connections["rest"] = FakeRest({"/ospf_x": FakeResponse("{}")})
    later = FakeDevice(later_name, os=later_os, parsed={PATHS["ospf"]: {"a": 2}})
    command._learn_feature(features, [first_name, later_name], str(tmp_path), FakeTestbed(first, later), True)
    assert later.connect_calls == [] and later.parse_calls == []
    assert lines_of(later_name) == [" Device '%s' not learned: %s" % (later_name, refusal), "---", "==="]
    written = sorted("%s_%s_%s_feature.txt" % (f.strip("/"), first_os, first_name.replace("/", "_")) for f in features)
    assert sorted(os.listdir(tmp_path)) == written
    assert json.loads(read("%s/ospf_%s_%s_feature.txt" % (tmp_path, first_os, first_name.replace("/", "_")))) == {"a": 1}


# ---------------------------------------------------------------------------------------------
# Records by the device as chosen, whatever its connection does to its name

class Renamed(FakeDevice):
    """A device whose connection reports another hostname, which then names its files. It has the
    ospf table and lacks isis."""

    def __init__(self, name, hostname, os="zelk"):
        super().__init__(name, os=os, parsed={PATHS["ospf"]: {"a": 1}})
        self.hostname = hostname

    def connect(self, **kwargs):
        super().connect(**kwargs)
        self.name = self.hostname


def renamed_lines(out, name, os_name, file_name):
    return [" Connected to %s" % name, "---", " Learnt 'ospf'",
            " -  output:  %s/ospf_%s_%s_feature.txt" % (out, os_name, file_name), "---", " Could not learn 'isis'",
            " -  Exception:      %s/isis_%s_%s_exception.txt" % (out, os_name, file_name),
            " -  Feature not yet developed for this os", "==="]


# Each case: (the testbed's devices, the names given, the summaries expected as {title: lines}).
RENAMING_CONNECTIONS = {
    "a renamed device with a feature its os lacks": lambda out: (
        [Renamed("R1", "edge2")], ["R1"], {"R1": renamed_lines(out, "R1", "zelk", "edge2")}),
    "two devices reporting one hostname": lambda out: (
        [Renamed("R1", "edge"), Renamed("R2", "edge", os="nxo")], ["R1", "R2"],
        {"R1": renamed_lines(out, "R1", "zelk", "edge"), "R2": renamed_lines(out, "R2", "nxo", "edge")}),
    "renamed as a name given after it that the testbed lacks": lambda out: (
        [Renamed("R1", "edge")], ["R1", "edge"],
        {"R1": renamed_lines(out, "R1", "zelk", "edge"),
         "edge": [" Device 'edge' does not exists in the  Testbed file", "---", "==="]}),
    "renamed as another device chosen after it": lambda out: (
        [Renamed("R1", "edge"), FakeDevice("edge")], ["R1", "edge"],
        {"R1": renamed_lines(out, "R1", "zelk", "edge"),
         "edge": [" Device 'edge' not learned: %s" % refusing(
             "edge", "its file 'ospf_zelk_edge_feature.txt' would write over a file of the device 'R1'"),
                  "---", "==="]}),
}


@pytest.mark.parametrize("single", [True, False], ids=["single process", "parallel"])
@pytest.mark.parametrize("case", RENAMING_CONNECTIONS)
def test_every_device_chosen_has_its_own_summary_whatever_its_connection_names_it(command, tmp_path, case, single):
    devices, given, summaries = RENAMING_CONNECTIONS[case](tmp_path)
    command._learn_feature(["ospf", "isis"], given, str(tmp_path), FakeTestbed(*devices), single)
    assert {t.title[len("Skelda QALT Summary for device "):]: t.lines for t in FakeSummary.tables} == summaries
    assert len(FakeSummary.tables) == len(summaries)


# A parallel call whose results do not pair one for one with the devices learned would file a device's
# results under another one, or none: the run stops instead, naming the feature.
@pytest.mark.parametrize("results", [lambda triples: triples[:1], lambda triples: triples + triples[:1]],
                         ids=["fewer", "more"])
def test_results_that_do_not_pair_with_the_devices_end_the_run(monkeypatch, results):
    def pcall(fn, *, iargs):
        return [fn(*triple) for triple in results(list(iargs))]

    monkeypatch.setattr(qalt, "pcall", pcall)
    with pytest.raises(RuntimeError) as raised:
        Scripted()._learn_feature(["ospf"], ["R1", "R2"], "out", FakeTestbed(FakeDevice("R1"), FakeDevice("R2")), False)
    assert str(raised.value).startswith("the retrieval of 'ospf' gave ") and FakeSummary.tables == []

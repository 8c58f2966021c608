"""pcall_configure and its two workers: groups applied one after another through the parallel call,
the longest sleep of each group, verifications within their time budget, and the liveness check."""
import pytest

import skelda.harness._stagecore as stagecore
import skelda.utils.timeout as timeout_module
from _clock import FakeClock
from _stagefix import Device, messages  # noqa: F401


class RecordingPcall(object):
    """The parallel call in process, recording each call's worker and keyword sets."""

    def __init__(self, fail_at=None):
        self.calls = []
        self.fail_at = fail_at

    def __call__(self, fn, ikwargs):
        self.calls.append((fn.__name__, [dict(k) for k in ikwargs]))
        if self.fail_at == len(self.calls):
            raise RuntimeError("worker failed")
        return [None] * len(ikwargs)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(timeout_module, "time", fake)
    monkeypatch.setattr(stagecore, "time", fake)
    return fake


@pytest.fixture
def pcall(monkeypatch):
    recorder = RecordingPcall()
    monkeypatch.setattr(stagecore, "pcall", recorder)
    return recorder


def item(device, name, sleep=0, sequence=None, verify=None, **extra):
    built = {"device": device, "config_file": name, "sleep": sleep, "verify": verify}
    if sequence is not None:
        built["sequence"] = sequence
    built.update(extra)
    return built


def test_groups_waits_verifications_and_liveness(tmp_path, pcall, clock, messages):
    a, b, c = (Device(n, tmp_path) for n in "ABC")
    device_dict = {
        "A": [item(a, "a1", sleep=30, sequence=1, verify={"method": "m.f"}), item(a, "a2", verify={}),
              item(a, "a3", sleep=5)],
        "B": [item(b, "b1", sleep=10, rendered="text", type="jinja")],
        "C": [item(c, "", sleep=50), item(c, "c2", verify={"method": "m.g"})],
    }
    assert stagecore.pcall_configure(device_dict) is None
    assert pcall.calls == [
        ("_configure_on_device", [{"device": a, "config_file": "a1", "sequence": 1},
                                  {"device": b, "config_file": "b1", "rendered": "text", "type": "jinja"}]),
        ("_configure_on_device", [{"device": a, "config_file": "a2"}, {"device": c, "config_file": "c2"}]),
        ("_configure_on_device", [{"device": a, "config_file": "a3"}]),
        ("verify_configuration", [{"device": a, "args": {"method": "m.f"}}, {"device": c, "args": {"method": "m.g"}}]),
    ]
    # the skipped item's sleep still counts: one wait per group, the longest
    assert clock.pauses == [50, 5]
    info = messages("INFO")
    assert "Applying 'a1' on 'A' #1" in info and "Applying 'b1' on 'B' #None" in info
    assert "Sleeping for the '50' seconds , the longest provided in the config datafile per configuration file" in info
    assert [m for m in info if m.startswith("Sending empty command")] == [
        "Sending empty command on device '%s'" % n for n in "ABC"]
    assert [x["command"] for d in (a, b, c) for x in d.actions()] == ["", "", ""]


def test_an_empty_mapping_only_announces_the_liveness_check(pcall, messages):
    stagecore.pcall_configure({})
    assert pcall.calls == [] and len(messages("INFO")) == 1


def test_a_failed_group_stops_everything_after_it(tmp_path, monkeypatch, clock, messages):
    recorder = RecordingPcall(fail_at=2)
    monkeypatch.setattr(stagecore, "pcall", recorder)
    a = Device("A", tmp_path)
    with pytest.raises(RuntimeError, match="worker failed"):
        stagecore.pcall_configure({"A": [item(a, "1", sleep=1), item(a, "2", verify={"x": 1}), item(a, "3")]})
    assert len(recorder.calls) == 2 and clock.pauses == [1] and a.actions() == []
    assert messages("ERROR") == ["Issue while applying the configuration on the devices."]


def test_a_silent_device_is_reported_by_name(tmp_path, pcall, messages):
    a = Device("A", tmp_path, fail_execute="timeout on vty")
    with pytest.raises(Exception, match="^A is not responding after applying configuration$") as raised:
        stagecore.pcall_configure({"A": [item(a, "")]})
    assert str(raised.value.__cause__) == "timeout on vty"
    assert messages("ERROR") == ["timeout on vty"]


def test_a_worker_error_in_a_forked_group_reaches_the_caller(tmp_path, messages):
    a, b = Device("A", tmp_path), Device("B", tmp_path, fail_configure="rejected")
    device_dict = {"A": [item(a, "t", rendered="one", type="jinja")], "B": [item(b, "t", rendered="two", type="jinja")]}
    with pytest.raises(RuntimeError, match="rejected"):
        stagecore.pcall_configure(device_dict)
    assert [x["text"] for x in a.actions()] == ["one"]


# ---------------------------------------------------------------------------------------------
# _configure_on_device

def test_worker_applies_templates_through_configure_and_files_through_copy(tmp_path):
    a = Device("A", tmp_path)
    stagecore._configure_on_device(device=a, rendered="x", type="jinja", config_file="t.j2",
                                   configure_arguments={"timeout": 3}, sequence=1)
    stagecore._configure_on_device(device=a, source="tftp://s/f", destination="running-config", invalid=[],
                                   config_file="f", vrf="mgmt")
    stagecore._configure_on_device(device=a, rendered="y", type="jinja")
    assert a.actions() == [
        {"action": "configure", "text": "x", "kwargs": {"timeout": 3}, "pid": a.actions()[0]["pid"]},
        {"action": "copy", "source": "tftp://s/f", "destination": "running-config", "invalid": [], "config_file": "f",
         "vrf": "mgmt", "device": "A"},
        {"action": "configure", "text": "y", "kwargs": {}, "pid": a.actions()[2]["pid"]}]


def test_worker_lines_leave_the_rendered_configuration_out(tmp_path, messages):
    a = Device("A", tmp_path)
    stagecore._configure_on_device(rendered="enable secret 0 hunter2", config_file="t", type="jinja")
    stagecore._configure_on_device(device=a, rendered="enable secret 0 hunter2", sequence=4)
    assert messages("ERROR") == ["No device {'config_file': 't'}"]
    assert messages("INFO") == ["Nothing to configure for device A with {'device': Device(A), 'sequence': 4}"]
    assert a.actions() == []


def test_worker_refuses_configure_arguments_that_are_none(tmp_path):
    with pytest.raises(TypeError, match="must be a mapping"):
        stagecore._configure_on_device(device=Device("A", tmp_path), rendered="x", type="jinja",
                                       configure_arguments=None)


# ---------------------------------------------------------------------------------------------
# verify_configuration

@pytest.fixture
def checks(tmp_path, monkeypatch):
    """A real module of verification methods on sys.path; calls are recorded in `calls`."""
    (tmp_path / "vchecks_mod.py").write_text(
        "calls = []\n"
        "answers = []\n"
        "def check(device, **params):\n"
        "    calls.append((device, params))\n"
        "    import skelda.utils.timeout as t\n"
        "    if hasattr(t.time, 'now'):\n"
        "        t.time.now += 0.5  # each attempt takes half a second of the fake clock\n"
        "    answer = answers.pop(0) if answers else False\n"
        "    if isinstance(answer, Exception):\n"
        "        raise answer\n"
        "    return answer\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import importlib
    import sys
    sys.modules.pop("vchecks_mod", None)
    module = importlib.import_module("vchecks_mod")
    yield module
    sys.modules.pop("vchecks_mod", None)


@pytest.mark.parametrize("args, text", [
    ({"method": "vchecks_mod.check", "interval": 1, "max_time": 0}, "timeout has been provided but 'max_time' is missing"),
    ({}, None),
    ({"parameters": {}}, "timeout has been provided but 'method' is missing"),
    ({"method": "nodot", "max_time": 1, "interval": 1},
     "Method name 'nodot' is not a valid one\nnot enough values to unpack (expected 2, got 1)"),
    ({"method": "vchecks_mod.absent", "max_time": 1, "interval": 1},
     "Could not find 'vchecks_mod.absent' - It could not be loaded\nmodule 'vchecks_mod' has no attribute 'absent'"),
])
def test_verification_settings_are_checked_first(checks, args, text):
    if text is None:
        assert stagecore.verify_configuration("dev", args) is None
        return
    with pytest.raises(Exception) as raised:
        stagecore.verify_configuration("dev", args)
    assert type(raised.value) is Exception and str(raised.value) == text
    assert checks.calls == []


def test_verification_passes_at_the_first_true_answer(checks, clock, messages):
    checks.answers[:] = [True]
    args = {"method": "vchecks_mod.check", "max_time": 10, "interval": 4, "parameters": {"device": "other", "n": 1}}
    assert stagecore.verify_configuration("R1", args) is None
    assert checks.calls == [("R1", {"n": 1})] and clock.pauses == []
    assert "vchecks_mod.check has been provided to verify the configuration" in messages("INFO")


def test_verification_retries_within_the_budget_then_fails(checks, clock, messages):
    checks.answers[:] = [False, ValueError("not yet"), False, False, False]
    args = {"method": "vchecks_mod.check", "max_time": 10, "interval": 4}
    with pytest.raises(Exception, match="^vchecks_mod.check failed to verify the configuration$"):
        stagecore.verify_configuration("R1", args)
    # attempts at 0, 4.5 and 9, a pause shortened to the 0.5 left, a last attempt at 10
    assert len(checks.calls) == 4 and clock.pauses == [4, 4, 0.5]
    assert "vchecks_mod.check has raised an exception - Trying again\nnot yet" in messages("ERROR")


def test_verification_through_the_forked_parallel_call(checks, tmp_path):
    (tmp_path / "vchecks_ok.py").write_text("def ok(device, **params):\n    return device == 'R1'\n")
    stagecore.pcall(stagecore.verify_configuration,
                    ikwargs=[{"device": "R1", "args": {"method": "vchecks_ok.ok", "max_time": 1, "interval": 1}}])
    with pytest.raises(Exception, match="failed to verify"):
        stagecore.pcall(stagecore.verify_configuration,
                        ikwargs=[{"device": "R2", "args": {"method": "vchecks_ok.ok", "max_time": 0.2,
                                                           "interval": 0.1}}])

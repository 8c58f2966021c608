"""initialize_traffic_tcl and stop_traffic_tcl: the legacy traffic generator start and stop."""
import pytest

import skelda.harness._stagecore as stagecore
from _tgnfix import Steps, Tgn, bed_of, messages, outcomes, run, section_call  # noqa: F401
from skelda.harness.exceptions import SkeldaTgnError

KEYS = dict(tgn_enable=True, tgn_skip_configuration=False, tgn_routing_threshold=3, tgn_first_sample_threshold=4,
            tgn_traffic_loss_tolerance_percentage=5, tgn_disable_traffic_post_execution=True)

SEQUENCE = ["connection.learn_traffic_streams", "connection.start_routing", "connection.initialize_tgn_ArpNdPim",
            "connection.start_traffic", "connection.get_current_packet_rate", "connection.get_reference_packet_rate",
            "connection.check_traffic_loss"]


class Script(object):
    def __init__(self, mapped=("TG1",), configs=None, **keys):
        self.url = "https://docs.example"
        self.mapping_data = {"devices": {n: {"context": "ctx", "mapping": {"ctx": "tcl-" + n}} for n in mapped}}
        self.config_data = {"devices": {n: {"5": {"config": n + ".tcl"}} for n in (configs or mapped)}}
        self.tgn_keys = dict(KEYS, **keys)


@pytest.fixture
def sleeps(monkeypatch):
    waited = []
    monkeypatch.setattr(stagecore.time, "sleep", waited.append)
    return waited


def started(name, tolerance=5):
    return [
        ("Connect to TGN '%s' and load configuration" % name, "passed", "Successfully connected to TGN %s" % name),
        ("Learn traffic configuration on TGN '%s'" % name, "passed",
         "Successfully learnt traffic configuration on TGN %s" % name),
        ("Start routing engine on TGN '%s'" % name, "passed", "Successfully started routing engine on TGN '%s'" % name),
        ("Initialize TGN ARP, ND, PIM on TGN '%s'" % name, "passed",
         "Successfully initialized ARP, ND, PIM on TGN '%s'" % name),
        ("Start TGN traffic on TGN '%s'" % name, "passed", "Successfully started traffic on TGN '%s'" % name),
        ("Collecting first sample of traffic rates on TGN '%s'" % name, "passed",
         "Successfully collected first sample of traffic rates on TGN '%s'" % name),
        ("Collect reference traffic rates on TGN '%s'" % name, "passed",
         "Successfully collected reference traffic rates on TGN '%s'" % name),
        ("Validate traffic loss (if any) is within expected tolerance: %s%% on TGN '%s'" % (tolerance, name), "passed",
         "Successfully validated traffic loss is within expected tolerance on TGN '%s'" % name),
    ]


def test_two_generators_start_one_after_the_other_with_their_waits(sleeps, messages):
    first, second = Tgn("TG1"), Tgn("TG2")
    steps = Steps()
    section = run(stagecore.initialize_traffic_tcl, Script(mapped=["TG1", "TG2"]), bed_of(first, second), steps)
    assert section.calls == []
    assert outcomes(steps) == started("TG1") + started("TG2")
    for tg in (first, second):
        assert tg.calls[0] == ("connect", {"via": "tcl-" + tg.name, "alias": "ctx", "config": tg.name + ".tcl"})
        assert tg.operations()[1:] == SEQUENCE
        assert tg.calls[5][1] == {"first_sample": True}
        assert {key: getattr(tg, key) for key in KEYS} == KEYS
    assert sleeps == [3, 4, 3, 4]
    info = messages("INFO")
    assert info[:2] == ["Starts the traffic", "For more information visit Skelda traffic section "
                                              "https://docs.example/userguide/harness/user/traffic.html"]
    assert "Waiting 3 seconds after starting TGN routing engine." in info
    assert "Waiting 4 seconds after starting traffic for steady state to be reached" in info


@pytest.mark.parametrize("change, reason", [
    (lambda s: delattr(s, "tgn_keys"), "TGN arguments not configured."),
    (lambda s: s.tgn_keys.update(tgn_enable=False), "Traffic not enabled; 'tgn_enable' is set to False"),
    (lambda s: delattr(s, "mapping_data"), "TGN 'TG1' information not found in mapping datafile"),
    (lambda s: s.mapping_data["devices"].clear(), "TGN 'TG1' information not found in mapping datafile"),
    (lambda s: delattr(s, "config_data"), "Device configuration datafile not provided."),
    (lambda s: setattr(s, "config_data", {}), "Device configuration datafile not provided."),
    (lambda s: s.config_data["devices"].clear(), "TGN 'TG1' information not found in configuration datafile"),
])
def test_missing_options_and_datafiles_skip_the_section(change, reason, sleeps):
    tg, script = Tgn("TG1"), Script()
    change(script)
    section = run(stagecore.initialize_traffic_tcl, script, bed_of(tg), Steps())
    assert section_call(section) == ("skipped", reason)
    assert tg.calls == []


def test_no_generator_skips_the_section_and_reads_no_datafile():
    script = Script()
    del script.mapping_data, script.config_data
    section = run(stagecore.initialize_traffic_tcl, script, bed_of(), Steps())
    assert section_call(section) == ("skipped", "No traffic generator devices has been found in the testbed.")


@pytest.mark.parametrize("entries", [{}, {"1": {"config": "a"}, "2": {"config": "b"}}])
def test_not_exactly_one_configuration_fails_the_section(entries):
    tg, script = Tgn("TG1"), Script()
    script.config_data["devices"]["TG1"] = entries
    section = run(stagecore.initialize_traffic_tcl, script, bed_of(tg), Steps())
    assert section_call(section) == (
        "failed", "Multiple configuration files found for TGN 'TG1'. Only single configuration file loading supported.")
    assert tg.calls == []


def test_skipping_the_configuration_connects_without_it(sleeps, messages):
    tg, script = Tgn("TG1"), Script(tgn_skip_configuration=True)
    del script.config_data
    steps = Steps()
    run(stagecore.initialize_traffic_tcl, script, bed_of(tg), steps)
    assert tg.calls[0] == ("connect", {"via": "tcl-TG1", "alias": "ctx"})
    assert steps.details[0].uid == "Connect to TGN 'TG1'"
    assert any("User has elected to skip loading configuration on TGN 'TG1'." in line for line in messages())


def test_an_empty_config_connects_without_it_under_the_loading_title(sleeps):
    tg, script = Tgn("TG1"), Script()
    script.config_data["devices"]["TG1"]["5"]["config"] = ""
    steps = Steps()
    run(stagecore.initialize_traffic_tcl, script, bed_of(tg), steps)
    assert tg.calls[0] == ("connect", {"via": "tcl-TG1", "alias": "ctx"})
    assert steps.details[0].uid == "Connect to TGN 'TG1' and load configuration"


@pytest.mark.parametrize("operation, index, reason", [
    ("connect", 0, "Aborting subsection: Unable to connect to TGN 'TG1'"),
    ("connection.learn_traffic_streams", 1, "Aborting subsection: Unable to learn traffic configuration on TGN 'TG1'"),
    ("connection.start_routing", 2, "Aborting subsection: Unable to start routing engine on TGN 'TG1'"),
    ("connection.start_traffic", 4, "Aborting subsection: Unable to start traffic on TGN 'TG1'"),
    ("connection.get_current_packet_rate", 5,
     "Aborting subsection: Unable to colled first sample of traffic rates on TGN 'TG1'"),
    ("connection.get_reference_packet_rate", 6,
     "Aborting subsection: Unable to collect reference traffic rates on TGN 'TG1'"),
    ("connection.check_traffic_loss", 7, "Aborting subsection: Unexpected traffic loss is observed on TGN 'TG1'"),
])
def test_a_generator_error_aborts_the_subsection(operation, index, reason, sleeps):
    first, second = Tgn("TG1", fail={operation: "x"}), Tgn("TG2")
    steps = Steps()
    run(stagecore.initialize_traffic_tcl, Script(mapped=["TG1", "TG2"]), bed_of(first, second), steps)
    assert len(steps.details) == index + 1 and second.calls == []
    method, kwargs = steps.details[index].calls[-1]
    assert (method, kwargs["reason"]) == ("failed", reason)
    assert isinstance(kwargs["from_exception"], SkeldaTgnError)
    assert first.operations()[-1] == operation
    assert sleeps == [3, 4][:(index > 2) + (index > 4)]


def test_the_arp_nd_pim_warning_lets_the_start_go_on(sleeps):
    tg, steps = Tgn("TG1", fail={"connection.initialize_tgn_ArpNdPim": "x"}), Steps()
    run(stagecore.initialize_traffic_tcl, Script(), bed_of(tg), steps)
    assert outcomes(steps)[3] == ("Initialize TGN ARP, ND, PIM on TGN 'TG1'", "passx",
                                  "Warning - Unable to initialize ARP, ND, PIM on TGN TG1 - continuing execution")
    assert tg.operations()[1:] == SEQUENCE and len(steps.details) == 8


# ---------------------------------------------------------------------------------------------
# stop_traffic_tcl

def started_generators(*names, connect=True):
    devices = [Tgn(name) for name in names]
    for tg in devices:
        if connect:
            tg.connect(via="tcl", alias="ctx")
        tg.calls.clear()
    return devices


def test_stop_stops_every_generator_without_a_result(messages):
    devices = started_generators("TG1", "TG2")
    section = run(stagecore.stop_traffic_tcl, Script(mapped=["TG1", "TG2"]), bed_of(*devices), None, cleanup=True)
    assert section.calls == []
    assert [tg.operations() for tg in devices] == [["connection.stop_traffic"]] * 2
    assert messages("INFO") == ["Stops the traffic", "For more information visit Skelda traffic section "
                                "https://docs.example/userguide/harness/user/traffic.html",
                                "Stopping traffic", "Stopping traffic"]


@pytest.mark.parametrize("change, connect, result", [
    (lambda s: s.tgn_keys.update(tgn_disable_traffic_post_execution=False), True,
     ("skipped", "User has elected *NOT* to stop traffic after Skelda execution completes.")),
    (lambda s: delattr(s, "mapping_data"), True, ("skipped", "TGN 'TG1' information not found in mapping datafile")),
    (lambda s: s.mapping_data["devices"].clear(), True,
     ("skipped", "TGN 'TG1' information not found in mapping datafile")),
    (lambda s: None, False, ("skipped", "TGN 'TG1' not connected.")),
])
def test_stop_skips_for_the_first_generator_it_cannot_stop(change, connect, result):
    devices = started_generators("TG1", "TG2", connect=connect)
    script = Script(mapped=["TG1", "TG2"])
    change(script)
    section = run(stagecore.stop_traffic_tcl, script, bed_of(*devices), None, cleanup=True)
    assert section_call(section) == result
    assert devices[0].calls == [] and devices[1].calls == []


def test_stop_failure_fails_the_section_with_the_error():
    (tg,) = started_generators("TG1")
    tg.fail["connection.stop_traffic"] = "stuck"
    section = run(stagecore.stop_traffic_tcl, Script(), bed_of(tg), None, cleanup=True)
    method, kwargs = section.calls[-1]
    assert (method, kwargs["reason"]) == ("failed", "Unable to stop traffic after Skelda execution.")
    assert str(kwargs["from_exception"]) == "stuck"


def test_stop_without_generators_reads_no_datafile():
    script = Script()
    del script.mapping_data, script.tgn_keys
    section = run(stagecore.stop_traffic_tcl, script, bed_of(Tgn("F1", type="flowgen")), None, cleanup=True)
    assert section_call(section) == ("skipped", "No traffic generator devices has been found in the testbed.")

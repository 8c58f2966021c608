"""initialize_traffic: the start sequence of the traffic generators."""
import pytest
import yaml

import skelda.harness._stagecore as stagecore
from _tgnfix import AbsorbingSteps, Script, Steps, Tgn, messages, outcomes, run, section_call, steps, bed_of  # noqa: F401
from skelda.harness.exceptions import SkeldaTgnError

DOC = "For more information visit Skelda traffic section https://docs.example/userguide/harness/user/traffic.html"

FULL_RUN = [
    ("connect", {"via": "tgn"}),
    ("load_configuration", {"configuration": "TG1.cfg", "wait_time": 11}),
    ("assign_flowgen_ports", {"wait_time": 12}),
    ("start_all_protocols", {"wait_time": 13}),
    ("get_traffic_stream_names", {}),
    ("generate_traffic_streams", {"traffic_streams": ["stream-1", "stream-2"], "wait_time": 14}),
    ("apply_traffic", {"wait_time": 15}),
    ("send_arp", {"wait_time": 16}),
    ("send_ns", {"wait_time": 17}),
    ("start_traffic", {"wait_time": 18}),
    ("clear_statistics", {"wait_time": 19}),
    ("create_skelda_statistics_view", {"view_create_interval": 20, "view_create_iteration": 21,
                                       "disable_tracking": False, "disable_port_pair": True}),
    ("check_traffic_loss", {"max_outage": 22, "loss_tolerance": 23, "rate_tolerance": 24, "check_iteration": 25,
                            "check_interval": 26, "traffic_streams": ["stream-1"], "outage_dict": {},
                            "disable_port_pair": True}),
]

PASSED_STEPS = [
    ("Connect to traffic generator device 'TG1'", "passed", "Successfully connected to traffic generator device 'TG1'"),
    ("Load configuration and assign ports on traffic generator device 'TG1'", "passed",
     "Successfully loaded static configuration file onto traffic generator device 'TG1' and assigned ports"),
    ("Start protocols on traffic generator device 'TG1'", "passed",
     "Successfully started all protocols on traffic generator device 'TG1'"),
    ("Regenerate traffic streams on traffic generator device 'TG1'", "passed",
     "Successfully regenerated all traffic streams on traffic generator device 'TG1'"),
    ("Apply L2/L3 traffic on traffic generator device 'TG1'", "passed",
     "Successfully applied L2/L3 traffic on traffic generator device 'TG1'"),
    ("Send ARP/NS packet from traffic generator device 'TG1'", "passed",
     "Successfully sent ARP/NS packet from traffic generator device 'TG1"),
    ("Start L2/L3 traffic on traffic generator device 'TG1'", "passed",
     "Successfully started L2/L3 traffic on traffic generator device 'TG1'"),
    ("Clear all traffic, port, protocol statistics on traffic generator device 'TG1'", "passed",
     "Successfully cleared statistics on traffic generator device 'TG1'"),
    ("Create custom traffic items view 'SKELDA' on traffic generator 'TG1'", "passed",
     "Successfully created custom traffic items view 'SKELDA'on traffic generator device 'TG1'"),
    ("Verify traffic loss (if any) within expected tolerance on traffic generator device 'TG1'", "passed",
     "Traffic outage/loss is within expected thresholds for all traffic streams."),
]


def test_a_generator_goes_through_the_ten_steps_with_the_script_options(steps, messages):
    tg = Tgn("TG1")
    section = run(stagecore.initialize_traffic, Script(mapped=["TG1"]), bed_of(tg), steps)
    assert tg.calls == FULL_RUN
    assert outcomes(steps) == PASSED_STEPS
    assert section.calls == []
    info = messages("INFO")
    assert info[:2] == ["Connect to traffic generator device and configure/start traffic", DOC]
    assert "Successfully loaded static configuration file onto traffic generator device 'TG1'" in info
    assert "Successfully sent NS packet from traffic generator device 'TG1'" in info


def test_every_switch_on_skips_all_but_the_connect_and_the_view(steps, messages):
    tg = Tgn("TG1")
    script = Script(mapped=["TG1"], config_data=None, **{name: 1 for name in __import__("_tgnfix").SWITCHES})
    run(stagecore.initialize_traffic, script, bed_of(tg), steps)
    assert tg.operations() == ["connect", "create_skelda_statistics_view"]
    reasons = [reason for _, _, reason in outcomes(steps)]
    assert reasons == [
        "Successfully connected to traffic generator device 'TG1'",
        "SKIP: 'tgn_disable_load_configuration' set to True.",
        "SKIP: 'tgn_disable_start_protocols' set to True.",
        "SKIP: 'tgn_disable_regenerate_traffic' set to True.",
        "SKIP: 'tgn_disable_apply_traffic' set to True.",
        "Successfully sent ARP/NS packet from traffic generator device 'TG1",
        "SKIP: 'tgn_disable_start_traffic' set to True.",
        "SKIP: 'tgn_disable_clear_statistics' set to True.",
        "Successfully created custom traffic items view 'SKELDA'on traffic generator device 'TG1'",
        "SKIP: 'tgn_disable_check_traffic_loss' set to True.",
    ]
    assert {"SKIP: 'tgn_disable_send_arp' set to True.", "SKIP: 'tgn_disable_send_ns' set to True."} <= set(messages())


def test_without_generators_the_section_is_skipped():
    bed = bed_of(Tgn("R1", type="router"))
    bed.devices["R1"].type = "router"
    section = run(stagecore.initialize_traffic, Script(), bed, Steps())
    assert section_call(section) == ("skipped", "Traffic generator devices not found in testbed YAML")


@pytest.mark.parametrize("policy", [Steps, AbsorbingSteps])
def test_an_unmapped_generator_ends_the_routine_after_the_earlier_ones(policy):
    first, second, third = Tgn("TG1"), Tgn("TG2"), Tgn("TG3")
    steps = policy()
    section = run(stagecore.initialize_traffic, Script(mapped=["TG1", "TG3"], configs=["TG1", "TG3"]),
                  bed_of(first, second, third), steps)
    assert len(first.calls) == len(FULL_RUN) and second.calls == [] and third.calls == []
    assert section_call(section) == ("skipped", "Traffic generator device TG2 not specified in mapping datafile")
    assert len(steps.details) == 10


@pytest.mark.parametrize("config_data, reason, method", [
    (None, "Argument 'config_datafile' is not provided in the jobfile or the command line arguments.", "skipped"),
    ({}, "Argument 'config_datafile' is not provided in the jobfile or the command line arguments.", "skipped"),
    ({"devices": {}}, "Device 'TG1' configuration information not provided in config_datafile", "skipped"),
    ({"devices": {"TG1": {}}},
     "Multiple configuration files found for device 'TG1'\nOnly single configuration file loading is supported", "failed"),
    ({"devices": {"TG1": {"1": {"config": "a"}, "2": {"config": "b"}}}},
     "Multiple configuration files found for device 'TG1'\nOnly single configuration file loading is supported", "failed"),
])
def test_the_configuration_datafile_decides_the_section_inside_the_load_step(config_data, reason, method):
    tg = Tgn("TG1")
    script = Script(mapped=["TG1"])
    if config_data is None:
        del script.config_data
    else:
        script.config_data = config_data
    section = run(stagecore.initialize_traffic, script, bed_of(tg), Steps())
    assert section_call(section) == (method, reason)
    assert tg.operations() == ["connect"]


def test_one_item_loads_its_config_whatever_its_key_and_load_skip_ends_the_step(steps):
    tg = Tgn("TG1")
    script = Script(mapped=["TG1"], config_data={"devices": {"TG1": {"seq-9": {"config": "x.cfg"}}}})
    run(stagecore.initialize_traffic, script, bed_of(tg), steps)
    assert tg.calls[1] == ("load_configuration", {"configuration": "x.cfg", "wait_time": 11})
    tg = Tgn("TG1")
    script = Script(mapped=["TG1"], tgn_disable_load_configuration=True, config_data=None)
    run(stagecore.initialize_traffic, script, bed_of(tg), steps)
    assert "assign_flowgen_ports" not in tg.operations()


FAILURES = [
    ("connect", 0, "Error while connecting to traffic generator device 'TG1'"),
    ("load_configuration", 1, "Error while loading static configuration file onto traffic generator device 'TG1'"),
    ("assign_flowgen_ports", 1,
     "Error while assigning physical ports to virtual ports in configuration on traffic generator device 'TG1'"),
    ("start_all_protocols", 2, "Error while starting all protocols on traffic generator device 'TG1'"),
    ("get_traffic_stream_names", 3, "Error while getting all traffic streams configured on traffic generator device 'TG1'"),
    ("generate_traffic_streams", 3, "Error while regenerating traffic items on traffic generator device 'TG1'"),
    ("apply_traffic", 4, "Error while applying L2/L3 traffic on traffic generator device 'TG1'"),
    ("send_arp", 5, "Error while sending ARP from traffic generator device 'TG1'"),
    ("send_ns", 5, "Error while sending NS packet from traffic generator device 'TG1'"),
    ("start_traffic", 6, "Unable to start L2/L3 traffic on traffic generator device 'TG1'"),
    ("clear_statistics", 7, "Error while clear statistics on traffic generator device 'TG1'"),
    ("create_skelda_statistics_view", 8,
     "Unable to created custom traffic items view 'SKELDA' on traffic generator device 'TG1'"),
    ("check_traffic_loss", 9, "Traffic outage/loss observed for configured traffic streams."),
]


@pytest.mark.parametrize("operation, index, reason", FAILURES)
def test_a_generator_error_fails_its_step_with_the_error_attached(operation, index, reason):
    tg = Tgn("TG1", fail={operation: "boom"})
    steps = Steps()
    section = run(stagecore.initialize_traffic, Script(mapped=["TG1"]), bed_of(tg), steps)
    assert len(steps.details) == index + 1
    step = steps.details[index]
    method, kwargs = step.calls[-1]
    assert (method, kwargs["reason"]) == ("failed", reason)
    assert isinstance(kwargs["from_exception"], SkeldaTgnError) and str(kwargs["from_exception"]) == "boom"
    assert section.result is not None and tg.operations()[-1] == operation
    if operation == "send_arp":
        assert "send_ns" not in tg.operations()


def test_under_an_absorbing_policy_the_routine_goes_on_after_a_failed_step():
    tg = Tgn("TG1", fail={"connect": "down", "start_all_protocols": "no"})
    steps = AbsorbingSteps()
    run(stagecore.initialize_traffic, Script(mapped=["TG1"]), bed_of(tg), steps)
    assert tg.operations() == [op for op, _ in FULL_RUN]
    assert [method for _, method, _ in outcomes(steps)] == ["failed", "passed", "failed"] + ["passed"] * 7


def test_other_errors_and_signals_pass_through_the_steps_untouched():
    tg = Tgn("TG1", fail={})
    tg.apply_traffic = lambda **kwargs: (_ for _ in ()).throw(RuntimeError("not a generator error"))
    with pytest.raises(RuntimeError, match="not a generator error"):
        stagecore.initialize_traffic(__import__("trovan.trialkit", fromlist=["x"]).CommonSetup(
            parent=Script(mapped=["TG1"])), bed_of(tg), Steps())
    assert tg.operations()[-1] == "generate_traffic_streams"


def test_stream_data_is_copied_and_unknown_streams_are_reported(tmp_path, monkeypatch, messages, steps):
    from trovan.jobrun import runtime
    monkeypatch.setattr(runtime, "directory", str(tmp_path))
    data = {"traffic_streams": ["stream-2", "ghost"], "ghost": {"max_outage": 5}}
    source = tmp_path / "streams.yaml"
    source.write_text(yaml.safe_dump(data))
    tg = Tgn("TG1")
    run(stagecore.initialize_traffic, Script(mapped=["TG1"], tgn_traffic_streams_data=str(source)), bed_of(tg), steps)
    assert tg.calls[-1][1]["outage_dict"] == data
    assert yaml.safe_load((tmp_path / "initialize_traffic_stream_data.yaml").read_text()) == data
    info = messages("INFO")
    start = info.index("User has provided outage/tolerance values for the following streams:")
    assert info[start + 1:start + 3] == ["-> stream-2", "-> ghost"]
    assert messages("ERROR") == [
        "WARNING: Traffic item 'ghost' was not found in configuration but provided in traffic streams YAML"]
    assert tg.operations().count("get_traffic_stream_names") == 3


def test_a_loss_check_error_is_logged_before_the_step_fails(messages):
    tg = Tgn("TG1", fail={"check_traffic_loss": "lost 3%"})
    run(stagecore.initialize_traffic, Script(mapped=["TG1"]), bed_of(tg), Steps())
    assert messages("ERROR") == ["lost 3%"]


@pytest.mark.parametrize("routine", ["initialize_traffic", "profile_traffic", "stop_traffic",
                                     "initialize_traffic_tcl", "stop_traffic_tcl"])
def test_arguments_are_bound_as_a_def_binds_them(routine):
    fn = getattr(stagecore, routine)
    with pytest.raises(TypeError, match=r"^%s\(\) missing 1 required positional argument: 'steps'$" % routine):
        fn(object(), object())
    with pytest.raises(TypeError, match=r"got multiple values for argument 'testbed'"):
        fn(object(), object(), object(), testbed=1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'other'"):
        fn(object(), object(), object(), other=1)
    assert fn.__module__ == "skelda.harness._stagecore" and fn.__name__ == routine


def test_documentation_texts():
    assert stagecore.initialize_traffic.__doc__ == (
        "Connect to traffic generator device, load configuration, start protocols and traffic")
    assert stagecore.profile_traffic.__doc__ == (
        "Connect to traffic generator device, create traffic profile, compare to golden profile")
    assert stagecore.stop_traffic_tcl.__doc__ is None


class _RecordingSteps(Steps):
    """Steps whose result methods record and return: what follows a `passed` in a step still runs."""

    @__import__("contextlib").contextmanager
    def start(self, title, continue_=False):
        from trovan.trialkit.section import Section

        step = Section(title)
        self.details.append(step)
        yield step


class _CountedName(str):
    """A device name whose formatting is counted."""

    formats = 0

    def __format__(self, spec):
        _CountedName.formats += 1
        return str.__format__(self, spec)


def test_steps_go_on_after_a_passed_that_returns_and_failure_texts_are_made_on_failure():
    tg = Tgn("TG1", fail={"start_all_protocols": "no"})
    tg.name = _CountedName("TG1")
    steps = _RecordingSteps()
    script = Script(mapped=["TG1"], tgn_disable_load_configuration=True, tgn_disable_regenerate_traffic=True)
    run(stagecore.initialize_traffic, script, bed_of(tg), steps)
    load = [(method, kwargs["reason"]) for method, kwargs in steps.details[1].calls]
    assert load == [("passed", "SKIP: 'tgn_disable_load_configuration' set to True."),
                    ("passed", "Successfully loaded static configuration file onto traffic generator device 'TG1' "
                               "and assigned ports")]
    protocols = [(method, kwargs["reason"]) for method, kwargs in steps.details[2].calls]
    assert protocols == [("failed", "Error while starting all protocols on traffic generator device 'TG1'"),
                         ("passed", "Successfully started all protocols on traffic generator device 'TG1'")]
    regenerate = [method for method, _ in steps.details[3].calls]
    assert regenerate == ["passed"]
    failing_run = _CountedName.formats
    _CountedName.formats = 0
    tg = Tgn("TG1", fail={})
    tg.name = _CountedName("TG1")
    run(stagecore.initialize_traffic, script, bed_of(tg), _RecordingSteps())
    assert failing_run == _CountedName.formats + 1  # the one failure's reason, made when it failed

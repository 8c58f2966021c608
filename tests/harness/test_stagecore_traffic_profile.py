"""profile_traffic and stop_traffic: the traffic profile of the generators and their stop at cleanup."""
import os

import prettytable
import pytest

import skelda.harness._stagecore as stagecore
from _tgnfix import AbsorbingSteps, Script, Steps, Tgn, bed_of, messages, outcomes, run, section_call, steps  # noqa: F401
from skelda.harness.exceptions import SkeldaTgnError
from skelda.libs.sdk.tgn import TABLE_FIELDS
from trovan.jobrun import runtime


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    directory = tmp_path / "run"
    directory.mkdir()
    monkeypatch.setattr(runtime, "directory", str(directory))
    return directory


@pytest.fixture
def golden(tmp_path):
    table = prettytable.PrettyTable(TABLE_FIELDS)
    table.add_row(["p1", "stream-1", 1000, 1000, 0, 100, 100, 0, 0])
    path = tmp_path / "golden"
    path.write_text(table.get_string())
    return path


def compare_titles(*names):
    return ["Compare current traffic profile to golden traffic profile for traffic generator device '%s" % n
            for n in names]


def profile_steps(name, compare_reason):
    return [
        ("Connect to traffic generator device '%s'" % name, "passed",
         "Successfully connected to traffic generator device '%s'" % name),
        ("Create and save traffic profile of configured streams on traffic generator device '%s'" % name, "passed",
         "Saved traffic profile to runtime logs"),
        (compare_titles(name)[0], "passed", compare_reason),
    ]


MATCH = "Verified key, values between current traffic profile and golden traffic profile match"


def test_each_generator_is_saved_and_compared_with_the_one_golden_file(run_dir, golden, steps, messages):
    first, second = Tgn("TG1", streams=["a"]), Tgn("TG2", streams=["b", "c"])
    script = Script(mapped=["TG1", "TG2"], tgn_golden_profile=str(golden))
    section = run(stagecore.profile_traffic, script, bed_of(first, second), steps)
    assert outcomes(steps) == profile_steps("TG1", MATCH) + profile_steps("TG2", MATCH)
    assert section.calls == []
    for tg in (first, second):
        assert tg.operations() == ["connect", "create_traffic_streams_table", "compare_traffic_profile"]
        assert tg.calls[1][1] == {"set_golden": True, "clear_stats": False, "clear_stats_time": 19}
        compared = tg.calls[2][1]
        assert compared["loss_tolerance"] == 1 and compared["rate_tolerance"] == 2
        assert [row[1] for row in compared["profile1"].rows] == tg.streams
        assert compared["profile2"].rows == [["p1", "stream-1", "1000", "1000", "0", "100", "100", "0", "0"]]
    saved = (run_dir / "golden_traffic_profile").read_text()
    assert "| b " in saved and "| a " not in saved
    info = messages("INFO")
    assert info[:2] == ["Create profile of traffic streams and compare to golden profile",
                        "For more information visit Skelda traffic section "
                        "https://docs.example/userguide/harness/user/traffic.html"]
    assert "Successfully created snapshot profile of traffic streams configured on traffic generator device 'TG2'" in info
    assert any("User Provided Golden Traffic Profile" in line for line in info)


def test_without_golden_profile_every_generator_is_still_profiled(run_dir, steps):
    first, second = Tgn("TG1"), Tgn("TG2")
    section = run(stagecore.profile_traffic, Script(mapped=["TG1", "TG2"]), bed_of(first, second), steps)
    skip = "SKIP: 'tgn_golden_profile' not provided."
    assert outcomes(steps) == profile_steps("TG1", skip) + profile_steps("TG2", skip)
    assert section.calls == []
    assert second.operations() == ["connect", "create_traffic_streams_table"]


@pytest.mark.parametrize("option", [True, False])
def test_clear_statistics_option_is_handed_on_unchanged(run_dir, option):
    tg = Tgn("TG1")
    run(stagecore.profile_traffic, Script(mapped=["TG1"], tgn_disable_profile_clear_stats=option), bed_of(tg), Steps())
    assert tg.calls[1][1]["clear_stats"] is option


def test_without_generators_nothing_is_started_nor_written(run_dir):
    steps = Steps()
    section = run(stagecore.profile_traffic, Script(), bed_of(), steps)
    assert section_call(section) == ("skipped", "Traffic generator devices not found in testbed YAML")
    assert steps.details == [] and os.listdir(run_dir) == []


@pytest.mark.parametrize("order", [("TG1", "TG2"), ("TG2", "TG1")])
def test_an_unmapped_generator_skips_the_section(run_dir, order):
    devices = {name: Tgn(name) for name in order}
    steps = Steps()
    section = run(stagecore.profile_traffic, Script(mapped=["TG1"]), bed_of(*devices.values()), steps)
    assert section_call(section) == ("skipped", "Traffic generator device TG2 not specified in mapping datafile")
    assert devices["TG2"].calls == []
    assert len(steps.details) == (3 if order[0] == "TG1" else 0)
    assert os.path.exists(run_dir / "golden_traffic_profile") == (order[0] == "TG1")


def test_golden_directory_needs_the_branch(run_dir, tmp_path, monkeypatch, golden):
    monkeypatch.delenv("BRANCH", raising=False)
    tg = Tgn("TG1")
    steps = Steps()
    run(stagecore.profile_traffic, Script(mapped=["TG1"], tgn_golden_profile=str(tmp_path)), bed_of(tg), steps)
    method, kwargs = steps.details[2].calls[-1]
    assert (method, kwargs["reason"]) == ("failed", "Error while unpacking golden traffic profile into table format")
    assert isinstance(kwargs["from_exception"], SkeldaTgnError)
    assert "compare_traffic_profile" not in tg.operations()

    (tmp_path / "br7").mkdir()
    os.replace(golden, tmp_path / "br7" / "golden_traffic_profile")
    monkeypatch.setenv("BRANCH", "br7")
    tg, steps = Tgn("TG1"), Steps()
    run(stagecore.profile_traffic, Script(mapped=["TG1"], tgn_golden_profile=str(tmp_path)), bed_of(tg), steps)
    assert outcomes(steps)[2][1:] == ("passed", MATCH)


def test_differences_are_logged_and_fail_the_compare_step_without_the_error(run_dir, golden, messages):
    tg = Tgn("TG1", fail={"compare_traffic_profile": "rate off by 9%"})
    steps = Steps()
    run(stagecore.profile_traffic, Script(mapped=["TG1"], tgn_golden_profile=str(golden)), bed_of(tg), steps)
    method, kwargs = steps.details[2].calls[-1]
    assert (method, kwargs["reason"], kwargs["from_exception"]) == (
        "failed", "Unexpected differences while comparing current traffic to golden traffic profile", None)
    assert messages("ERROR") == ["rate off by 9%"]


def test_any_saving_error_fails_the_create_step(tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    monkeypatch.setattr(runtime, "directory", str(blocker))
    steps = Steps()
    run(stagecore.profile_traffic, Script(mapped=["TG1"]), bed_of(Tgn("TG1")), steps)
    method, kwargs = steps.details[1].calls[-1]
    assert (method, kwargs["reason"]) == ("failed", "Error while saving golden traffic profile to runtime logs")
    assert isinstance(kwargs["from_exception"], OSError)


def test_a_table_that_cannot_be_saved_fails_its_step_and_keeps_the_saved_file(run_dir):
    first, second = Tgn("TG1", streams=["a"]), Tgn("TG2", streams=["b\udcff"])  # a name kept from outside text
    steps = AbsorbingSteps()
    run(stagecore.profile_traffic, Script(mapped=["TG1", "TG2"]), bed_of(first, second), steps)
    method, kwargs = steps.details[4].calls[-1]
    assert (method, kwargs["reason"]) == ("failed", "Error while saving golden traffic profile to runtime logs")
    assert isinstance(kwargs["from_exception"], ValueError)
    assert str(kwargs["from_exception"]).startswith("Traffic profile row 1 cannot be saved: its 'Traffic Item' cell")
    saved = (run_dir / "golden_traffic_profile").read_text()
    assert "| a " in saved and "TG1-0" in saved and "TG2" not in saved


def test_a_non_generator_error_of_the_table_goes_to_the_step_context(run_dir):
    tg = Tgn("TG1")
    tg.create_traffic_streams_table = lambda **kwargs: 1 / 0
    with pytest.raises(ZeroDivisionError):
        run(stagecore.profile_traffic, Script(mapped=["TG1"]), bed_of(tg), Steps())
    steps = AbsorbingSteps()
    run(stagecore.profile_traffic, Script(mapped=["TG1"]), bed_of(tg), steps)
    assert isinstance(steps.details[1].escaped, ZeroDivisionError) and steps.details[1].calls == []


def test_a_failed_table_is_never_compared_with_another_generators_table(run_dir, golden):
    first, second = Tgn("TG1", fail={"create_traffic_streams_table": "gone"}), Tgn("TG2")
    third = Tgn("TG3", fail={"create_traffic_streams_table": "gone"})
    steps = AbsorbingSteps()
    script = Script(mapped=["TG1", "TG2", "TG3"], tgn_golden_profile=str(golden))
    run(stagecore.profile_traffic, script, bed_of(first, second, third), steps)
    found = outcomes(steps)
    for index, name in ((2, "TG1"), (8, "TG3")):
        assert found[index] == (compare_titles(name)[0], "failed",
                                "No current traffic profile of traffic generator device '%s' to compare" % name)
    assert found[5][1:] == ("passed", MATCH)
    assert "compare_traffic_profile" not in first.operations() + third.operations()
    assert [row[1] for row in second.calls[-1][1]["profile1"].rows] == second.streams


# ---------------------------------------------------------------------------------------------
# stop_traffic

def stop_steps(name, remove):
    found = [
        ("Connect to traffic generator device '%s'" % name, "passed",
         "Successfully connected to traffic generator device '%s'" % name),
        ("Stop protocols on traffic generator device '%s'" % name, "passed",
         "Successfully stopped all protocols on traffic generator device '%s'" % name),
        ("Stop L2/L3 traffic on traffic generator device '%s'" % name, "passed",
         "Successfully stopped L2/L3 traffic on traffic generator device '%s'" % name),
    ]
    if remove:
        found.append(("Remove configuration on traffic generator device '%s'" % name, "passed",
                      "Successfully removed configuration on traffic generator device '%s'" % name))
    return found


@pytest.mark.parametrize("remove", [False, 0, "", True])
def test_stop_runs_three_or_four_steps_per_generator(remove, steps, messages):
    first, second = Tgn("TG1"), Tgn("TG2")
    script = Script(mapped=["TG1", "TG2"], tgn_remove_configuration=remove)
    section = run(stagecore.stop_traffic, script, bed_of(first, second), steps, cleanup=True)
    assert outcomes(steps) == stop_steps("TG1", remove) + stop_steps("TG2", remove)
    assert section.calls == []
    expected = [("connect", {"via": "tgn"}), ("stop_all_protocols", {"wait_time": 31}), ("stop_traffic", {"wait_time": 32})]
    if remove:
        expected.append(("remove_configuration", {"wait_time": 33}))
    assert first.calls == expected == second.calls
    assert messages("INFO")[0] == "Stop protocols and traffic on traffic generator"


@pytest.mark.parametrize("operation, index, reason", [
    ("connect", 0, "Error while connecting to traffic generator device 'TG1'"),
    ("stop_all_protocols", 1, "Error while stoping all protocols on traffic generator device 'TG1'"),
    ("stop_traffic", 2, "Unable to stop L2/L3 traffic on traffic generator device 'TG1'"),
    ("remove_configuration", 3, "Unable to remove configuration on traffic generator device 'TG1'"),
])
def test_a_stop_error_fails_its_step_and_absorbed_the_next_still_runs(operation, index, reason):
    for policy in (Steps, AbsorbingSteps):
        tg, steps = Tgn("TG1", fail={operation: "x"}), policy()
        run(stagecore.stop_traffic, Script(mapped=["TG1"], tgn_remove_configuration=True), bed_of(tg), steps, cleanup=True)
        method, kwargs = steps.details[index].calls[-1]
        assert (method, kwargs["reason"]) == ("failed", reason)
        assert isinstance(kwargs["from_exception"], SkeldaTgnError)
        assert len(steps.details) == (4 if policy is AbsorbingSteps else index + 1)


def test_a_missing_wait_time_goes_to_the_step_context():
    script = Script(mapped=["TG1"])
    del script.tgn_stop_traffic_time
    with pytest.raises(AttributeError, match="tgn_stop_traffic_time"):
        run(stagecore.stop_traffic, script, bed_of(Tgn("TG1")), Steps(), cleanup=True)
    steps = AbsorbingSteps()
    run(stagecore.stop_traffic, script, bed_of(Tgn("TG1")), steps, cleanup=True)
    assert isinstance(steps.details[2].escaped, AttributeError) and steps.details[2].calls == []


def test_a_missing_url_ends_the_routine_after_the_first_line(messages):
    script = Script(mapped=["TG1"])
    del script.url
    tg = Tgn("TG1")
    with pytest.raises(AttributeError):
        stagecore.stop_traffic(__import__("trovan.trialkit", fromlist=["x"]).CommonCleanup(parent=script), bed_of(tg), Steps())
    assert messages() == ["Stop protocols and traffic on traffic generator"] and tg.calls == []

"""Configuration snapshots: the worker, check_config at common setup and check_post_config at common
cleanup, with simulated devices answering in the forked workers of the real parallel call."""
import pytest

import skelda.harness._stagecore as stagecore
from _stagefix import Device, Script, Testbed, cleanup_section, messages, run, setup_section, summaries  # noqa: F401
from skelda.libs.sdk.libs.abstracted_libs import configure_snapshot_command
from skelda.utils.config import Config
from skelda.utils.diff import Diff
from trovan.async_ import pcall as forked_pcall

RUNNING = "hostname {name}\n!\ninterface Gi0/0\n ip address 10.0.0.1 255.255.255.0\n!\nCurrent configuration : 120 bytes\n"
SAVED = "Successfully saved configuration snapshot"
TGN_SKIP = "Skipped configuration check, subsection is not supported for TGN devices"
FAILED_AT_CLEANUP = "Configuration snapshot was taken in Common Setup but failed while taking in the Common Cleanup"
NONE_AT_CLEANUP = "Configuration snapshot was taken in Common Setup but no snapshot was taken in the Common Cleanup"


class ConfigDevice(Device):
    """Answers the snapshot command with its running configuration; `failing` maps a command's first
    word to the error that command raises. Every command is recorded, from whichever process."""

    def __init__(self, name, record_dir, running=None, failing=None, **kwargs):
        super().__init__(name, record_dir, **kwargs)
        self.running = RUNNING.format(name=name) if running is None else running
        self.failing = failing or {}

    def execute(self, command, reply=None):
        self.record("execute", command=command)
        word = command.split()[0]
        if word in self.failing:
            raise RuntimeError(self.failing[word])
        return self.running


def commands(device):
    return [a["command"] for a in device.actions() if a["action"] == "execute"]


def ended(section):
    return [(method, kw["reason"]) for method, kw in section.calls]


@pytest.fixture(autouse=True)
def forked(monkeypatch):
    monkeypatch.setattr(stagecore, "pcall", forked_pcall)


@pytest.fixture
def no_command(monkeypatch):
    monkeypatch.setattr(configure_snapshot_command.ConfigureSnapshotCommand, "command", "")


# ---------------------------------------------------------------------------------------------
# asynchronous_configure_snapshot

def test_worker_keeps_the_parsed_configuration_under_the_device_name(tmp_path):
    r1 = ConfigDevice("R1", tmp_path)
    configs = {"R0": "kept", "R1": {"stale": True}}
    assert stagecore.asynchronous_configure_snapshot(r1, configs) is configs
    assert sorted(configs) == ["R0", "R1"] and configs["R0"] == "kept"
    entry = configs["R1"]
    assert sorted(entry) == ["config", "summary_msg"] and entry["summary_msg"] == SAVED
    assert type(entry["config"]) is Config
    assert entry["config"].config["interface Gi0/0"] == {"ip address 10.0.0.1 255.255.255.0": {}}
    assert commands(r1) == ["show running-config"]


def test_worker_without_snapshot_command_runs_and_saves_nothing(tmp_path, no_command):
    r1 = ConfigDevice("R1", tmp_path)
    r1.file_name = "r1.cfg"
    configs = stagecore.asynchronous_configure_snapshot(r1, {}, section=True)
    assert configs == {"R1": {"config": "N/A", "summary_msg": SAVED}}
    assert r1.actions() == []


@pytest.mark.parametrize("location, default_dir, warned", [
    ("/tmp/cfg", "/tmp/cfg/", "/tmp/cfg"),
    ("/tmp/cfg/", "/tmp/cfg/", "/tmp/cfg/"),
    ("", "", ""),
    (None, "flash:/", None),            # not a text: the content library's default
    (b"/tmp/raw", "flash:/", None),
    ("absent", "flash:/", None),
])
def test_worker_saves_under_file_location_or_the_default_directory(location, default_dir, warned, tmp_path, messages):
    r1 = ConfigDevice("R1", tmp_path)
    r1.default_dir = "flash:"
    r1.file_name = "r1.cfg"
    if location != "absent":
        r1.file_location = location
    entry = stagecore.asynchronous_configure_snapshot(r1, {}, "script")["R1"]
    assert entry["summary_msg"] == SAVED and "config_snapshot_failed" not in entry
    assert commands(r1) == ["show running-config", "copy running-config %sr1.cfg" % default_dir]
    expected = [] if warned is None else ["Overriding the default directory with %s" % warned]
    assert messages("WARNING") == expected


@pytest.mark.parametrize("default_dir", [None, ""])
def test_worker_passes_an_empty_default_directory_unchanged(default_dir, tmp_path, monkeypatch):
    seen = []

    class Restore(object):
        def save_configuration_to_file(self, **kwargs):
            seen.append(kwargs)

    from skelda.libs.sdk.libs.abstracted_libs import restore
    monkeypatch.setattr(restore, "Restore", Restore)
    r1 = ConfigDevice("R1", tmp_path)
    r1.default_dir, r1.file_name = default_dir, "r1.cfg"
    stagecore.asynchronous_configure_snapshot(r1, {}, True)
    assert seen == [{"device": r1, "file_name": "r1.cfg", "default_dir": default_dir}]


@pytest.mark.parametrize("section", [None, False, ""])
def test_worker_saves_nothing_without_a_section(section, tmp_path):
    r1 = ConfigDevice("R1", tmp_path)
    r1.file_name = "r1.cfg"
    stagecore.asynchronous_configure_snapshot(r1, {}, section)
    assert commands(r1) == ["show running-config"]


def test_worker_records_failures_and_keeps_what_was_taken(tmp_path):
    broken = ConfigDevice("R1", tmp_path, failing={"show": "timed out"})
    assert stagecore.asynchronous_configure_snapshot(broken, {}, True) == {
        "R1": {"summary_msg": "Failed to save configuration snapshot timed out", "config_snapshot_failed": True}}
    unsaved = ConfigDevice("R2", tmp_path, failing={"copy": "disk full"})
    unsaved.file_name = "r2.cfg"
    entry = stagecore.asynchronous_configure_snapshot(unsaved, {}, True)["R2"]
    assert entry["config_snapshot_failed"] is True and type(entry["config"]) is Config
    assert entry["summary_msg"] == "Failed to save configuration snapshot disk full"


def test_worker_lets_interruptions_and_lookup_failures_through(tmp_path, monkeypatch):
    interrupted = ConfigDevice("R1", tmp_path)
    interrupted.execute = lambda command: (_ for _ in ()).throw(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        stagecore.asynchronous_configure_snapshot(interrupted, {})

    class NoLibrary(object):
        @classmethod
        def from_device(cls, device, packages=None):
            raise LookupError("no implementation for %s" % device.os)

    monkeypatch.setattr(stagecore, "Lookup", NoLibrary)
    with pytest.raises(LookupError):
        stagecore.asynchronous_configure_snapshot(ConfigDevice("R2", tmp_path), {})


# ---------------------------------------------------------------------------------------------
# check_config

@pytest.fixture
def bed(tmp_path):
    return Testbed(ConfigDevice("R1", tmp_path, os="zelk"), ConfigDevice("R2", tmp_path, os="vexa"),
                   ConfigDevice("TG", tmp_path, type="tgn"), ConfigDevice("R9", tmp_path))


def mapped(*names):
    return Script(mapping_data={"devices": {name: {} for name in names}})


def lines(table):
    return [(name, kw.get("device"), kw.get("message"), kw.get("level")) for name, kw in table.calls]


def test_check_config_snapshots_every_mapped_device_but_traffic_generators(bed, summaries, messages):
    script = mapped("TG", "R2", "R1")
    section = run(stagecore.check_config, setup_section(script), bed, script, None)
    assert ended(section) == [] and section.check_config_summary == {"TG": TGN_SKIP, "R1": SAVED, "R2": SAVED}
    configs = script.parameters["configs"]
    assert sorted(configs) == ["R1", "R2"] and all(type(c) is Config for c in configs.values())
    assert commands(bed.devices["R1"]) == ["show running-config"] and commands(bed.devices["TG"]) == []
    assert commands(bed.devices["R9"]) == []  # not in the mapping datafile
    (table,) = summaries
    assert (table.title, table.width) == ("Check config Summary", 150)
    assert lines(table) == [("summarize_section", "TG", TGN_SKIP, None), ("summarize_section", "R1", SAVED, None),
                            ("summarize_section", "R2", SAVED, None), ("print", None, None, None)]
    assert messages("INFO")[:2] == [
        "Take a snapshot of the configuration of each device. In the Common Cleanup, the same process will be done to "
        "make sure no extra configuration remains on the devices",
        "For more information visit Skelda check_config section "
        "https://docs.example/harness/user/gettingstarted.html#check-config"]
    assert messages("INFO")[-1] == "\n"


def test_check_config_named_devices_get_their_file_attributes(bed, summaries):
    script = mapped("R1", "R2", "TG")
    devices = {"R1": {"file_name": "r1.cfg", "file_location": "/cfg"}, "TG": {"file_name": "tg.cfg"},
               "R9": {"file_location": "/nine"}}
    section = run(stagecore.check_config, setup_section(script), bed, script, None, devices=devices)
    skipped = "Skipped configuration check, device is not in the provided devices list: 'R1, TG, R9'"
    assert section.check_config_summary == {"R2": skipped, "TG": TGN_SKIP, "R1": SAVED}
    assert commands(bed.devices["R1"]) == ["show running-config", "copy running-config /cfg/r1.cfg"]
    assert commands(bed.devices["R2"]) == [] and commands(bed.devices["R9"]) == []
    assert bed.devices["TG"].file_name == "tg.cfg" and bed.devices["R9"].file_location == "/nine"
    assert not hasattr(bed.devices["R2"], "file_name") and ended(section) == []


def test_check_config_all_gives_every_device_the_file_name(bed, summaries):
    script = mapped("R1", "R2", "TG")
    devices = {"all": {"file_name": "run.cfg"}, "nonsense": {}}
    section = run(stagecore.check_config, setup_section(script), bed, script, None, devices=devices)
    assert section.check_config_summary == {"TG": TGN_SKIP, "R1": SAVED, "R2": SAVED}
    assert all(d.file_name == "run.cfg" for d in bed.devices.values())
    assert commands(bed.devices["R2"])[-1] == "copy running-config bootflash:/run.cfg"


@pytest.mark.parametrize("kwargs, text", [
    (dict(include_devices=["R1"], exclude_devices=["R2", "R1"]),
     "Same device is specified in both include and exclude devices filter. Use only one filter. Both are not allowed"),
    (dict(include_os=("zelk",), exclude_os={"zelk"}),
     "Same os is specified in both include and exclude os filter. Use only one filter. Both are not allowed"),
    (dict(devices={"R7": {"file_name": "x"}}), "'R7' is not a valid device"),
])
def test_check_config_refuses_conflicting_filters_and_unknown_devices(kwargs, text, bed, summaries):
    script = mapped("R1", "R2")
    with pytest.raises(ValueError) as raised:
        stagecore.check_config(setup_section(script), bed, script, None, **kwargs)
    assert str(raised.value) == text and "configs" not in script.parameters and summaries == []


@pytest.mark.parametrize("devices, reason", [
    ({"R1": {"file_name": "x"}, "R2": {}}, "Issue while taking configuration, file name is missing for the device R2"),
    ({"all": {}}, "Issue while taking configuration file name is missing for all the devices"),
])
def test_check_config_errors_on_an_empty_device_entry(devices, reason, bed, summaries):
    script = mapped("R1", "R2")
    section = run(stagecore.check_config, setup_section(script), bed, script, None, devices=devices)
    assert ended(section) == [("errored", reason)] and section.check_config_summary == {}
    assert "configs" not in script.parameters and summaries == [] and commands(bed.devices["R1"]) == []


def test_check_config_filters_leave_no_line(bed, summaries, messages):
    script = mapped("R1", "R2", "TG", "R9")
    section = run(stagecore.check_config, setup_section(script), bed, script, None, include_os=["zelk", "vexa"],
                  exclude_os=[], include_devices=["R1", "R9"], exclude_devices=["R2"])
    assert section.check_config_summary == {"R1": SAVED, "R9": SAVED}
    assert "Excluded devices by exclude_devices: ['R2']" in messages("INFO")
    assert "Included OS by include_os: ['zelk', 'vexa']" in messages("INFO")
    assert not any(m.startswith("Excluded OS") for m in messages("INFO"))


def test_check_config_with_everything_filtered_out_stores_nothing(bed, summaries):
    script = mapped("R1", "R2")
    section = run(stagecore.check_config, setup_section(script), bed, script, None, include_os=["none"])
    assert ended(section) == [] and script.parameters["configs"] == {}
    assert lines(summaries[0]) == [("print", None, None, None)]


def test_check_config_reports_a_failed_snapshot_after_the_table(tmp_path, summaries):
    bed = Testbed(ConfigDevice("R1", tmp_path), ConfigDevice("R2", tmp_path, failing={"show": "no route"}))
    script = mapped("R1", "R2")
    section = run(stagecore.check_config, setup_section(script), bed, script, None)
    failure = "Failed to save configuration snapshot no route"
    assert section.check_config_summary == {"R1": SAVED, "R2": [failure]}
    assert lines(summaries[0])[:2] == [("summarize_section", "R1", SAVED, None),
                                       ("summarize_section", "R2", failure, "error")]
    assert sorted(script.parameters["configs"]) == ["R1"]
    assert ended(section) == [
        ("errored", "Issue while taking configuration snapshot on one of the devices, check summary table for details")]


def test_check_config_stores_a_device_without_snapshot_command_as_not_available(bed, summaries, no_command):
    script = mapped("R1")
    run(stagecore.check_config, setup_section(script), bed, script, None)
    assert script.parameters["configs"] == {"R1": "N/A"}


def test_check_config_defaults():
    assert stagecore.check_config.__defaults__ == (None,) * 5
    assert stagecore.asynchronous_configure_snapshot.__defaults__ == (None,)
    assert stagecore.check_post_config.__defaults__ is None
    assert stagecore.check_config.__doc__.splitlines()[0] == "Take snapshot of configuration for each devices"


# ---------------------------------------------------------------------------------------------
# check_post_config

def setup_snapshots(bed, *names):
    script = mapped(*names)
    run(stagecore.check_config, setup_section(script), bed, script, None)
    return script.parameters["configs"]


def cleanup(bed, configs, config_data=None):
    script = mapped()
    script.config_data = config_data
    section = run(stagecore.check_post_config, cleanup_section(script), bed, script, None, configs)
    return section, script


def test_check_post_config_skips_without_setup_snapshots(bed, summaries, messages):
    section, script = cleanup(bed, {})
    assert ended(section) == [("skipped", "No initial configuration was taken in Common Setup")]
    assert summaries == [] and "post_configs" not in script.parameters and len(messages("INFO")) == 2


def test_check_post_config_lists_changed_devices_before_unchanged_ones(tmp_path, summaries):
    bed = Testbed(*(ConfigDevice(name, tmp_path) for name in ("r2", "r1", "r0")))
    configs = setup_snapshots(bed, "r2", "r1", "r0")
    bed.devices["r2"].running += "router ospf 1\n"
    bed.devices["r1"].running = bed.devices["r1"].running.replace("10.0.0.1", "10.0.0.9")
    bed.devices["r0"].running = bed.devices["r0"].running.replace("120 bytes", "180 bytes")  # excluded line
    del summaries[:]
    section, script = cleanup(bed, configs)
    assert sorted(script.parameters["post_configs"]) == ["r0", "r1", "r2"]
    (table,) = summaries
    assert (table.title, table.width) == ("Check Post configuration Summary", 150)
    calls = [(name, kw["device"], type(kw.get("diff")).__name__, kw["PTS"]) for name, kw in table.calls[:-1]]
    assert calls == [("summarize_profile", "r1", "Diff", False), ("summarize_profile", "r2", "Diff", False),
                     ("summarize_profile", "r0", "NoneType", False)]
    assert "ospf" in str(table.calls[1][1]["diff"])
    assert ended(section) == [("failed", "Comparison of Configuration in Common Setup and Common Cleanup has been "
                                         "modified.  Check the summary table for more details")]


def test_check_post_config_failed_snapshot_ends_passx(bed, summaries):
    configs = setup_snapshots(bed, "R1", "R2")
    configs["TG"] = "N/A"
    bed.devices["R2"].failing = {"show": "lost"}
    del summaries[:]
    section, script = cleanup(bed, configs)
    assert sorted(script.parameters["post_configs"]) == ["R1"]
    assert lines(summaries[0]) == [
        ("summarize_section", "TG", "Verify configuration snapshot is not supported for TGN device", None),
        ("summarize_section", "R2", "Failed to save configuration snapshot lost", "error"),
        ("summarize_section", "R2", FAILED_AT_CLEANUP, "error"),
        ("summarize_section", "TG", FAILED_AT_CLEANUP, "error"),
        ("summarize_profile", "R1", None, None), ("print", None, None, None)]
    assert ended(section) == [("passx", "Post configuration snapshot is missing for one of the devices but a snapshot "
                                        "was taken in the Common Setup, Check summary table for details")]
    bed.devices["R1"].running += "logging host 10.1.1.1\n"
    section, _ = cleanup(bed, configs)
    assert ended(section)[0][0] == "failed"  # a change outranks a missing snapshot


def test_check_post_config_only_traffic_generators_passes(tmp_path, summaries):
    bed = Testbed(ConfigDevice("TG", tmp_path, type="tgn"), ConfigDevice("FG", tmp_path, type="flowgen"))
    section, script = cleanup(bed, {"TG": "N/A", "FG": "N/A"})
    assert ended(section) == [] and script.parameters["post_configs"] == {}
    assert [line[1:3] for line in lines(summaries[0])][2:4] == [("TG", NONE_AT_CLEANUP), ("FG", NONE_AT_CLEANUP)]


def test_check_post_config_does_not_diff_text_snapshots(bed, summaries, messages, no_command):
    configs = setup_snapshots(bed, "R1")
    assert configs == {"R1": "N/A"}
    del summaries[:]
    section, _ = cleanup(bed, configs)
    assert ended(section) == [] and lines(summaries[0]) == [("print", None, None, None)]
    assert messages("WARNING") == ["Could not diff configuration for device 'R1'"]


class RecordingDiff(Diff):
    excludes = []

    def __init__(self, d1, d2, exclude=None):
        RecordingDiff.excludes.append(list(exclude))
        super().__init__(d1, d2, exclude=exclude)


@pytest.mark.parametrize("config_data, extra", [
    ({"devices": {}, "exclude_config_check": ["(.*logging.*)"]}, ["(.*logging.*)"]),
    ({"devices": {}}, []),
    (None, []),  # a job without a config datafile
    ({}, []),
])
def test_check_post_config_exclusions(config_data, extra, bed, summaries, monkeypatch):
    configs = setup_snapshots(bed, "R1", "R2")
    for device in bed.devices.values():
        device.running += "logging host 10.1.1.1\n"
    RecordingDiff.excludes = []
    monkeypatch.setattr(stagecore, "Diff", RecordingDiff)
    section, _ = cleanup(bed, configs, config_data)
    fixed = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "(.*Load for.*)",
             "(.*[t|T]ime source.*)",
             r"(^[Wed|Thu|Fri|Sat|Sun|Mon|Tue]+ +[Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec]+ +\d{1,2} +\d{1,2}:\d{1,2}:\d{1,2}[\.]\d{1,3} +[A-Z]{3})"]
    assert fixed[7].count("\\") == 6
    assert RecordingDiff.excludes == [fixed + extra] * 2
    assert ended(section) == ([] if extra else [("failed", ended(section)[0][1])])


def test_check_post_config_a_comparison_that_raises_is_not_a_pass(bed, summaries, messages, monkeypatch):
    configs = setup_snapshots(bed, "R1", "R2")

    class BrokenDiff(Diff):
        def findDiff(self):
            raise ValueError("cannot compare")

    monkeypatch.setattr(stagecore, "Diff", BrokenDiff)
    del summaries[:]
    section, _ = cleanup(bed, configs)
    failure = "Could not compare the configuration snapshots: cannot compare"
    assert lines(summaries[0]) == [("summarize_section", "R1", failure, "error"),
                                   ("summarize_section", "R2", failure, "error"), ("print", None, None, None)]
    assert messages("ERROR") == ["Could not diff configuration for device 'R1'", "Could not diff configuration for device 'R2'"]
    assert all(r.exc_info for r in messages.records() if r.levelname == "ERROR")
    assert ended(section)[0][0] == "passx"

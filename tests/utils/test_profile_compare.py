"""Profile.compare and summarize_comparison."""
import logging

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import Device, Testbed
from trovan.topology.topodict import TopologyDict
from skelda.utils.profile import Profile, summarize_comparison

FIXED = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "ops_schema"]
LOGGER = "skelda.utils.profile"


class RecordingDiff(object):
    """A Diff that records its arguments; differs when the two objects differ."""

    made = []

    def __init__(self, d1, d2, exclude=None):
        self.d1, self.d2, self.exclude = d1, d2, exclude
        self.diffs = None
        RecordingDiff.made.append(self)

    def findDiff(self):
        self.diffs = [] if self.d1 == self.d2 else ["+changed"]


@pytest.fixture
def diff(monkeypatch):
    RecordingDiff.made = []
    monkeypatch.setattr(profile, "Diff", RecordingDiff)
    monkeypatch.setattr(profile, "get_ops_exclude", lambda feature, device: ["ops_" + feature])
    return RecordingDiff


@pytest.fixture
def bed():
    return Testbed(*(Device(name, name) for name in ("r1", "r2", "r10")))


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_compares_common_features_device_by_device(bed, diff, messages):
    before = {"ospf": {"r1": 1, "r2": 2, "r10": 3, "r9": 9}, "bgp": {"r1": 1}, "isis": {}}
    after = {"ospf": {"r2": 2, "r10": 30, "r1": 1}, "bgp": {"r1": 1}, "mpls": {"r1": 1}}
    result = Profile.compare(before, after, pts_data={"x": 1}, testbed=bed)
    assert list(result) == ["not_compared"] + list(set(before) & set(after))
    assert result["not_compared"] == {"isis", "mpls"}
    assert list(result["ospf"]["failed"]) == ["r10", "r9"] and result["ospf"]["failed"]["r10"].d2 == 30
    only_before = result["ospf"]["failed"]["r9"]  # compared with nothing; the testbed no longer has it
    assert (only_before.d1, only_before.d2, only_before.exclude) == (9, {}, FIXED)
    assert list(result["ospf"]["passed"].items()) == [("r1", {}), ("r2", {})]
    assert result["bgp"] == {"failed": {}, "passed": {"r1": {}}}
    ospf = [(d.d1, d.exclude) for d in diff.made if d.exclude[-1] == "ops_ospf"]
    assert ospf == [(1, FIXED + ["ops_ospf"]), (3, FIXED + ["ops_ospf"]), (2, FIXED + ["ops_ospf"])]  # r1, r10, r2
    assert messages().count("\n") == 2
    assert "Verify 'ospf' snapshot with initial snapshot for device 'r10'\n    Failed" in messages()
    assert "Verify 'ospf' snapshot with initial snapshot for device 'r9'\n    Failed, missing from the new snapshot" \
        in messages()


def test_exclusions_from_the_lookups_and_the_datafile(bed, diff, monkeypatch):
    def no_ops(feature, device):
        raise LookupError(feature)

    monkeypatch.setattr(profile, "get_ops_exclude", no_ops)
    monkeypatch.setattr(profile, "get_parser_exclude", lambda feature, device: ("p_" + device.name,))
    data = {"show x": {"exclude": ["age"]}, "exclude": ["uptime"]}
    Profile.compare({"show x": {"r1": 1}}, {"show x": {"r1": 1}}, data, bed)
    assert diff.made[-1].exclude == FIXED + ["p_r1", "age", "uptime"]
    monkeypatch.setattr(profile, "get_parser_exclude", no_ops)
    Profile.compare({"show x": {"r1": 1}}, {"show x": {"r1": 1}}, {"other": {}}, bed)
    assert diff.made[-1].exclude == FIXED
    with pytest.raises(TypeError):  # an exclude that is no list
        Profile.compare({"a": {"r1": 1}}, {"a": {"r1": 1}}, {"exclude": 5}, bed)


def test_edge_cases_of_the_snapshots(bed, diff, monkeypatch):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda path, cls: loads.append(path) or {})
    assert Profile.compare({"a": {}}, {"b": {}}) == {"not_compared": {"a", "b"}}
    assert Profile.compare({"a": {}}, {"a": {}}, pts_data={}) == {"not_compared": set(),
                                                                 "a": {"failed": {}, "passed": {}}}
    assert loads == [profile.skelda_yamls.pts_datafile] * 2 and diff.made == []
    with pytest.raises(AttributeError):  # no testbed while devices are compared
        Profile.compare({"a": {"r1": 1}}, {"a": {"r1": 1}}, {"k": 1})
    same = Profile.compare({"a": {"r1": 1}}, {"a": {"r1": 1}}, {"k": 1}, bed, verf_data="ignored")
    assert same == Profile.compare({"a": {"r1": 1}}, {"a": {"r1": 1}}, {"k": 1}, bed)


def test_no_testbed_is_named_once_a_device_is_compared(diff):
    assert Profile.compare({"a": {}}, {"a": {}}, {"k": 1}) == {"not_compared": set(), "a": {"failed": {}, "passed": {}}}
    for before, after in (({"a": {"r1": 1}}, {"a": {"r1": 1}}), ({"a": {"r1": 1}}, {"a": {}})):
        with pytest.raises(AttributeError) as error:
            Profile.compare(before, after, {"k": 1})
        assert str(error.value) == ("Profile.compare was given no testbed: pass testbed=TESTBED, whose devices give "
                                    "each compared device's ops and parser exclusions")
    assert diff.made == []


def test_a_datafile_path_that_names_no_file_is_named_at_the_first_compared_device(bed, diff, tmp_path):
    missing = str(tmp_path / "none.yaml")
    assert Profile.compare({"a": {}}, {"b": {}}, missing) == {"not_compared": {"a", "b"}}
    assert Profile.compare({"a": {}}, {"a": {}}, missing, bed)["a"] == {"failed": {}, "passed": {}}
    with pytest.raises(TypeError) as error:
        Profile.compare({"a": {"r1": 1}}, {"a": {"r1": 1}}, missing, bed)
    assert str(error.value).startswith("pts_data %r names no file: " % missing)
    assert diff.made == []


@pytest.mark.parametrize("before, after, failed, message", [
    ({"r1": {"a": 1}, "r2": {"a": 1, "device": "x"}}, {"r1": {"a": 1}}, " -a: 1", "Failed, missing from the new snapshot"),
    ({"r1": {"a": 1}}, {"r1": {"a": 1}, "r2": {"a": 1}}, " +a: 1", "Failed, missing from the initial snapshot"),
    ({"r1": {"a": 1}, "r2": {"device": "x"}}, {"r1": {"a": 1}}, None, "Failed, missing from the new snapshot"),
])
def test_a_device_only_one_snapshot_holds_fails_by_name(before, after, failed, message, bed, caplog):
    caplog.set_level(logging.INFO)
    result = Profile.compare({"bgp": before}, {"bgp": after}, {"k": 1}, bed)
    assert list(result["bgp"]["failed"]) == ["r2"] and result["bgp"]["passed"] == {"r1": {}}
    # its differences against nothing; one whose whole state is excluded fails all the same
    assert [str(d) for d in result["bgp"]["failed"]["r2"].diffs] == ([failed] if failed else [])
    assert "Verify 'bgp' snapshot with initial snapshot for device 'r2'\n    " + message in caplog.messages
    summarize_comparison(result)
    table = caplog.messages[-1]
    assert "Bgp PTS Summary" in table and "Failed: r2" in table and "Passed: r1" in table


def test_snapshot_files_are_read_first(bed, diff, tmp_path):
    class Snapshot(dict):
        pass

    path = tmp_path / "golden"
    path.write_bytes(dill.dumps({"ospf": {"r1": {"a": 1}}}))
    result = Profile.compare(str(path), Snapshot(ospf={"r1": {"a": 2}}), {"k": 1}, bed)
    assert list(result["ospf"]["failed"]) == ["r1"]


def test_the_snapshots_are_left_as_they_were(bed, diff):
    # The device keys of both sides are gathered in a list of the comparison's own, even where a side is a list.
    before, after = {"ospf": ["r2"]}, {"ospf": ["r1"]}
    with pytest.raises(TypeError):  # a list holds no device entries to compare
        Profile.compare(before, after, {"k": 1}, bed)
    assert before == {"ospf": ["r2"]} and after == {"ospf": ["r1"]}


def test_with_the_real_diff(bed):
    before = {"ospf": {"r1": {"info": {"state": "full", "dead_time": 30, "uptime": "1d"}}}}
    after = {"ospf": {"r1": {"info": {"state": "full", "dead_time": 12, "uptime": "2d"}}}}
    data = {"ospf": {"exclude": ["dead_.*"]}, "exclude": ["uptime"]}
    assert Profile.compare(before, after, data, bed)["ospf"]["passed"] == {"r1": {}}
    after["ospf"]["r1"]["info"]["state"] = "down"
    failed = Profile.compare(before, after, data, bed)["ospf"]["failed"]["r1"]
    assert [str(d) for d in failed.diffs] == [" +info['state']: down\n -info['state']: full"]


# ---------------------------------------------------------------------------------------------
# summarize_comparison

class RecordingSummary(object):
    tables = []

    def __init__(self, title, width):
        self.calls = [("new", title, width)]
        RecordingSummary.tables.append(self)

    def summarize_profile(self, device, diff=None):
        self.calls.append(("profile", device, diff))

    def summarize_section(self, message):
        self.calls.append(("section", message))

    def print(self):
        self.calls.append(("print",))


@pytest.fixture
def tables(monkeypatch):
    RecordingSummary.tables = []
    monkeypatch.setattr(profile, "Summary", RecordingSummary)
    return lambda: [t.calls for t in RecordingSummary.tables]


RESULT = {"not_compared": ["l2vpn"], "bgp": {"failed": {"r2": "D2", "r1": "D1"}, "passed": {"r3": {}}},
          "show ip route": {"failed": {}, "passed": {}}}
NOT_COMPARED = [("new", "L2Vpn PTS Summary", 150),
                ("section", "No comparison performed, it wasn't learnt at this section"), ("print",)]


def test_summary_tables(tables):
    assert summarize_comparison(RESULT) is None
    assert tables() == [
        [("new", "Bgp PTS Summary", 150), ("profile", "r2", "D2"), ("profile", "r1", "D1"), ("profile", "r3", None),
         ("print",)],
        [("new", "Show Ip Route PTS Summary", 150), ("print",)],
        NOT_COMPARED]


@pytest.mark.parametrize("passed_feature, print_not_compared, titles", [
    (None, False, ["Bgp PTS Summary", "Show Ip Route PTS Summary"]),
    ("", True, ["Bgp PTS Summary", "Show Ip Route PTS Summary", "L2Vpn PTS Summary"]),
    ("bgp", False, ["Bgp PTS Summary"]),
    ("isis", True, ["L2Vpn PTS Summary"]),
    ("l2vpn", True, ["L2Vpn PTS Summary"]),
])
def test_summary_choice_of_tables(passed_feature, print_not_compared, titles, tables):
    summarize_comparison(RESULT, passed_feature, print_not_compared)
    assert [calls[0][1] for calls in tables()] == titles


def test_summary_errors(tables):
    with pytest.raises(KeyError):
        summarize_comparison({"bgp": {"failed": {}, "passed": {}}}, print_not_compared=False)
    assert len(tables()) == 1 and tables()[0][-1] == ("print",)
    with pytest.raises(AttributeError):
        summarize_comparison({"not_compared": [], 5: {"failed": {}, "passed": {}}})


def test_summary_with_the_real_table(bed, caplog):
    caplog.set_level(logging.INFO)
    result = Profile.compare({"ospf": {"r1": {"a": 1}, "r2": {"a": 1}}}, {"ospf": {"r1": {"a": 2}, "r2": {"a": 1}}},
                             {"k": 1}, bed)
    summarize_comparison(result)
    table = caplog.records[-1].getMessage()
    assert "Ospf PTS Summary" in table and "Failed: r1" in table and "Passed: r2" in table and "+a: 2" in table


@pytest.mark.parametrize("before, after", [
    ({"ospf": {"uut": 1}}, {"ospf": {}}),  # only the reference holds the device
    ({"ospf": {"uut": 1}}, {"ospf": {"uut": 1}}),  # both snapshots hold it
])
def test_a_device_keyed_by_its_alias_gets_its_ops_exclusions(diff, before, after):
    # The framework's device mapping is keyed by name and finds a device by its alias on a miss.
    bed = Testbed()
    bed.devices = TopologyDict(R1=Device("R1", "uut"))
    Profile.compare(before, after, pts_data={}, testbed=bed)
    assert [d.exclude[:len(FIXED) + 1] for d in diff.made] == [FIXED + ["ops_ospf"]]

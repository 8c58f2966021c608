"""The profile road end to end on the example testbed: features learned in forked workers from the
simulated devices, stored, read back safely and compared."""
import json
import logging

import pytest

from _tree import TESTBED
import skelda.utils.profile as profile
from skelda.utils.profile import Profile, summarize_comparison, unpickle
from trovan.async_ import pcall as forked_pcall
from trovan.topology import load

DATA = {
    "interface": {"devices": ["core-1", "R2"], "source": {"class": "interface.interface.Interface"}},
    "show version": {"devices": ["R1"]},
    "exclude": ["uptime"],
}


@pytest.fixture
def testbed(tmp_path, monkeypatch):
    monkeypatch.setattr(profile, "pcall", forked_pcall)
    bed = load(TESTBED)
    for name in ("R1", "R2"):
        bed.devices[name].connect(logfile=str(tmp_path / ("connection_%s.txt" % name)), log_stdout=False)
    yield bed
    for name in ("R1", "R2"):
        bed.devices[name].disconnect()


def test_learn_store_read_back_and_compare(testbed, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    golden = Profile.learn_features(["interface", "show version"], testbed, pts_data=DATA, location=str(tmp_path),
                                    pts_name="golden")
    assert sorted(golden["interface"]) == ["core-1", "edge-1"]
    assert golden["interface"]["core-1"].info["Gi0/0"]["oper_status"] == "up"
    assert not hasattr(golden["interface"]["core-1"], "device")  # stored without its live device
    assert golden["show version"]["core-1"]["version"]["model"] == "ZR-3000"

    readable = json.loads((tmp_path / "golden_core-1_interface_pts.json").read_text())
    assert readable["interface"]["core-1"]["info"]["Gi0/0"]["mtu"] == 1500
    assert "py/object" not in json.dumps(readable)
    assert (tmp_path / "golden_core-1_show version_pts.json").exists()

    stored = unpickle(str(tmp_path / "golden"))  # through the safe loader
    assert type(stored["interface"]["core-1"]) is type(golden["interface"]["core-1"])
    assert stored["show version"] == golden["show version"]

    again = Profile.learn_features(["interface", "show version"], testbed, pts_data=DATA, file=True)
    result = Profile.compare(str(tmp_path / "golden"), again, pts_data=DATA, testbed=testbed)
    assert result["not_compared"] == set()
    assert result["interface"] == {"failed": {}, "passed": {"core-1": {}, "edge-1": {}}}
    assert result["show version"] == {"failed": {}, "passed": {"core-1": {}}}

    again["interface"]["edge-1"].info["eth2"]["oper_status"] = "up"
    again["show version"]["core-1"]["version"]["uptime"] = "13 days"  # excluded by the datafile
    result = Profile.compare(stored, again, pts_data=DATA, testbed=testbed)
    assert list(result["interface"]["failed"]) == ["edge-1"]
    assert [str(d) for d in result["interface"]["failed"]["edge-1"].diffs] == [
        " +info['eth2']['oper_status']: up\n -info['eth2']['oper_status']: down"]
    assert result["show version"]["passed"] == {"core-1": {}}
    summarize_comparison(result, passed_feature="interface", print_not_compared=False)
    assert "Interface PTS Summary" in caplog.text and "Failed: edge-1" in caplog.text


def test_a_failing_device_fails_the_feature(testbed):
    with pytest.raises(Exception) as error:
        Profile.learn_features(["ospf"], testbed, pts_data={"ospf": {"devices": ["R2"], "source": {"class": "ospf.ospf.Ospf"}}},
                               file=True)
    assert str(error.value).startswith(
        "Failed in learning 'ospf' feature\nIssue with loading a pts class or when learning the 'ospf' feature on device 'R2'\n")


@pytest.mark.parametrize("entry, missing", [
    ({"devices": ["R1"]}, "the profile datafile entry {'devices': ['R1']} has no 'source'"),
    ({"devices": ["R1"], "source": {"pkg": "skelda.libs.ops"}}, "the entry's 'source' {'pkg': 'skelda.libs.ops'} has no 'class'"),
])
def test_an_entry_without_its_class_shows_the_form_it_takes(testbed, entry, missing):
    with pytest.raises(Exception) as error:
        Profile.learn_features(["interface"], testbed, pts_data={"interface": entry}, file=True)
    assert str(error.value) == (
        "Failed in learning 'interface' feature\n"
        "Issue with loading a pts class or when learning the 'interface' feature on device 'R1'\n"
        "\"%s: an ops feature's entry is {'source': {'class': 'interface.interface.Interface'}} (its dotted path below "
        "the ops package)\"" % missing)

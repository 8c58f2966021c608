"""ProfileSystem, the feature profile section: features learnt on simulated devices in the forked
workers of the real parallel call, golden snapshots as real dill files, the real comparison."""
import copy

import dill
import pytest

import skelda.harness._stagecore as stagecore
from _stagefix import cleanup_section, messages, run, setup_section, summaries  # noqa: F401
from trovan.trialkit.section import Section

BGP = {"vrf": {"default": {"neighbor": {"10.0.0.2": {"state": "established"}}}}}
OSPF = {"process": {"1": {"areas": ["0.0.0.0"]}}}
DIFFERENT = "Comparison between pts_golden_config and snapshot is different, Check the summary table for more details"
CHANGED = ("Comparison between snapshot taken at common setup and the one taken at common cleanup are not equal, "
           "Check the summary table for more details")


class Device(object):
    """Answers a show command with a copy of its canned output; a missing command fails."""

    def __init__(self, name, outputs):
        self.name = name
        self.alias = None  # filed under its name
        self.outputs = outputs

    def parse(self, command):
        return copy.deepcopy(self.outputs[command])


class Testbed(object):
    __test__ = False

    def __init__(self, *devices):
        self.devices = {d.name: d for d in devices}


class Script(object):
    def __init__(self, golden=None, **pts_data):
        self.url = "https://docs.example"
        self.pts_data = pts_data or {"show bgp": {"devices": ["R1", "R2"]}, "show ospf": {"devices": ["R2"]}}
        self.verifications = {}
        self.pts_features = ["all of them"]  # never complete: no run snapshot file is written
        self.parameters = {}
        if golden is not None:
            self.pts_golden_config = golden


@pytest.fixture
def bed():
    outputs = {"show bgp": BGP, "show ospf": OSPF}
    return Testbed(Device("R1", copy.deepcopy(outputs)), Device("R2", copy.deepcopy(outputs)))


@pytest.fixture
def compared(monkeypatch):
    """Records the comparisons the section prints, and prints them."""
    calls = []
    real = stagecore.summarize_comparison

    def summarize(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(stagecore, "summarize_comparison", summarize)
    return calls


def profile(section, feature, script, bed):
    return run(stagecore.ProfileSystem.ProfileSystem, section, feature, None, script, bed, None)


def ended(section):
    return [(method, kw["reason"], type(kw["from_exception"]).__name__) for method, kw in section.calls]


def golden_file(path, snapshot):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(dill.dumps(snapshot))
    return str(path)


def test_class_shape():
    cls = stagecore.ProfileSystem
    assert cls.__bases__ == (object,) and "__init__" not in vars(cls) and cls.__doc__ is None
    member = vars(cls)["ProfileSystem"]
    assert member.__qualname__ == "ProfileSystem.ProfileSystem" and member.__defaults__ is None


def test_any_other_section_only_learns_and_stores(bed, summaries, messages, compared):
    script = Script()
    section = Section("testcase")
    section.parent = script
    section = profile(section, "show bgp", script, bed)
    assert ended(section) == [] and summaries == [] and compared == []
    assert script.parameters["pts"] == {"show bgp": {"R1": BGP, "R2": BGP}}
    assert script.parameters["learnt_dict"] == {"show bgp": {"R1": BGP, "R2": BGP}}
    assert messages("INFO")[:2] == [
        "'pts' data file controls the features to be learnt and on which devices, Check the provided 'pts' data file",
        "For more information visit Skelda PTS section https://docs.example/harness/user/gettingstarted.html#pts"]


@pytest.mark.parametrize("golden", [None, "", False])
def test_setup_without_golden_file_lists_the_devices(golden, bed, summaries, messages, compared):
    script = Script(golden=golden)
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [] and compared == []
    (table,) = summaries
    assert (table.title, table.width) == ("Show Bgp PTS Summary", 150)
    text = "No comparison to be performed, 'pts_golden_config' is not provided"
    assert table.calls == [("summarize_section", {"device": "R1", "message": text}),
                           ("summarize_section", {"device": "R2", "message": text}), ("print", {})]
    assert messages("INFO")[0] == ("Take a snapshot of 'show bgp' to be compared within the Common Cleanup This verify "
                                   "the feature stability after executing all the triggers")
    assert messages("INFO")[-1] == "\n"


def test_setup_compares_with_the_golden_file(bed, tmp_path, compared, monkeypatch, messages):
    monkeypatch.setenv("BRANCH", "b1")  # a golden file is read as it is, whatever the branch
    path = golden_file(tmp_path / "golden", {"show bgp": {"R1": BGP, "R2": BGP}, "show ospf": {"R2": {}}})
    script = Script(golden=path)
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [] and script.pts_golden_config == path
    assert not any(m.startswith("Golden PTS file path") for m in messages("INFO"))
    ((call),) = compared
    assert call["passed_feature"] == "show bgp" and call["print_not_compared"] is False
    assert call["summarized_dict"]["show bgp"] == {"failed": {}, "passed": {"R1": {}, "R2": {}}}

    bed.devices["R2"].outputs["show bgp"]["vrf"]["default"]["neighbor"]["10.0.0.2"]["state"] = "idle"
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [("failed", DIFFERENT, "NoneType")]
    assert list(compared[-1]["summarized_dict"]["show bgp"]["failed"]) == ["R2"]


def test_golden_directory_takes_the_branch_file(bed, tmp_path, monkeypatch, messages, compared):
    monkeypatch.setenv("BRANCH", "b1")
    joined = golden_file(tmp_path / "b1" / "golden_pts", {"show bgp": {"R1": BGP, "R2": BGP}})
    script = Script(golden=str(tmp_path))
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [] and script.pts_golden_config == joined
    assert "Golden PTS file path is '%s'" % joined in messages("INFO")

    monkeypatch.setenv("BRANCH", "b2")
    script = Script(golden=str(tmp_path))
    section = profile(setup_section(script), "show bgp", script, bed)
    missing = str(tmp_path / "b2/golden_pts")
    assert ended(section) == [
        ("failed", "Golden pts file is not found under the image branch directory '%s'" % missing, "NoneType")]
    assert compared == [compared[0]]


def test_unreadable_golden_file_fails_with_the_error(bed, tmp_path, monkeypatch):
    monkeypatch.delenv("BRANCH", raising=False)
    path = str(tmp_path / "nowhere")
    script = Script(golden=path)
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [("failed", "Failed in processing the provided golden PTS file '%s', please verify its "
                                         "a valid file" % path, "FileNotFoundError")]


def test_golden_file_without_the_feature_skips(bed, tmp_path, compared):
    script = Script(golden=golden_file(tmp_path / "golden", {"show ospf": {"R2": OSPF}}))
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [("skipped", "No information about 'show bgp' in the golden config", "NoneType")]
    assert compared == []


def test_learning_failures_error_the_section(bed):
    script = Script()
    section = profile(setup_section(script), "show isis", script, bed)
    assert ended(section) == [("errored", "'show isis' does not exists in pts_data file", "NoneType")]
    assert script.parameters == {"pts": {"show isis": {}}, "learnt_dict": {}}

    script = Script(**{"show isis": {"devices": ["R1"]}})  # the device cannot answer it
    section = profile(setup_section(script), "show isis", script, bed)
    assert ended(section) == [("errored", "Issue while profiling 'show isis' feature", "Exception")]


def test_cleanup_compares_each_feature_with_its_own_setup_snapshot(bed, summaries, compared, messages):
    script = Script()
    for feature in ("show bgp", "show ospf"):
        assert ended(profile(setup_section(script), feature, script, bed)) == []
    bed.devices["R2"].outputs["show ospf"]["process"]["1"]["areas"].append("0.0.0.1")
    bed.devices["R1"].outputs["show bgp"]["vrf"]["default"]["neighbor"]["10.0.0.2"]["state"] = "idle"

    section = profile(cleanup_section(script), "show bgp", script, bed)
    assert ended(section) == [("failed", CHANGED, "NoneType")]
    assert ("Take a snapshot of 'show bgp' and compare it with the snapshot taken in Common Setup. This verify the "
            "feature stability after executing all the triggers ") in messages("INFO")
    result = compared[-1]["summarized_dict"]
    assert list(result["show bgp"]["failed"]) == ["R1"] and result["not_compared"] == {"show ospf"}
    assert script.parameters["pts"]["show bgp"]["R1"]["vrf"]["default"]["neighbor"]["10.0.0.2"]["state"] == "idle"
    assert script.parameters["pts"]["show ospf"] == {"R2": OSPF}  # until its own cleanup call

    section = profile(cleanup_section(script), "show ospf", script, bed)
    assert ended(section) == [("failed", CHANGED, "NoneType")]
    section = profile(cleanup_section(script), "show ospf", script, bed)
    assert ended(section) == []


def test_a_device_missing_from_the_reference_fails_naming_it(bed, tmp_path, compared):
    script = Script(**{"show bgp": {"devices": ["R1", "R2"]}})
    script.parameters["pts"] = {"show bgp": {"R1": BGP}}  # R2's setup call learnt nothing
    section = profile(cleanup_section(script), "show bgp", script, bed)
    assert ended(section) == [
        ("failed", "No 'show bgp' snapshot of the device(s) 'R2' was taken in Common Setup", "NoneType")]
    assert script.parameters["pts"]["show bgp"] == {"R1": BGP, "R2": BGP} and compared == []

    script = Script(golden=golden_file(tmp_path / "small", {"show bgp": {"R9": BGP}}))
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [
        ("failed", "The golden pts snapshot of 'show bgp' holds no snapshot of the device(s) 'R1', 'R2'", "NoneType")]


def test_a_device_only_the_golden_file_holds_fails_the_comparison(bed, tmp_path, compared):
    script = Script(golden=golden_file(tmp_path / "golden", {"show bgp": {"R1": BGP, "R2": BGP, "R3": BGP}}))
    section = profile(setup_section(script), "show bgp", script, bed)
    assert ended(section) == [("failed", DIFFERENT, "NoneType")]
    result = compared[-1]["summarized_dict"]["show bgp"]
    assert list(result["failed"]) == ["R3"] and list(result["passed"]) == ["R1", "R2"]

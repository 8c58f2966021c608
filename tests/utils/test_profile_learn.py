"""Profile.learn_features and its worker asynchronous_profile, with an in-process parallel call."""
import logging
import os
import pathlib

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import Device, Ops, Testbed, learned, pcall, rundir, stored  # noqa: F401 - fixtures
from skelda.utils.profile import Profile, asynchronous_profile

VERSION = {"version": {"os": "zelk", "release": "4.2"}}


class Script(object):
    def __init__(self, *features):
        self.parameters = {"learnt_dict": {}}
        self.pts_features = list(features)


@pytest.fixture
def bed():
    return Testbed(Device("R1", "uut", {"show version": VERSION}), Device("R2", "R2", {"show version": {"v": 2}}))


# ---------------------------------------------------------------------------------------------
# The worker

@pytest.mark.parametrize("feature, ops", [
    ("ospf", True), ("  ospf  ", True), ("show version", False), ("show", False), ("showrun", False),
    ("bgp summary", False), ("", False),
])
def test_worker_tells_ops_features_from_show_commands(feature, ops, monkeypatch):
    asked = []
    monkeypatch.setattr(profile, "load_class", lambda entry, device: asked.append((entry, device)) or Ops)
    device = Device("R1", "uut", {feature: {"out": feature}})
    result = asynchronous_profile(device, feature, {"devices": ["uut"]}, {feature: {}})
    assert sorted(result) == ["obj", "uut"]
    if ops:
        assert asked == [({"devices": ["uut"]}, device)]
        assert result["obj"] == learned(device)
        assert result["uut"] == b"OPS" + dill.dumps(result["obj"])
    else:
        assert asked == [] and result["obj"] == feature
        assert dill.loads(result["uut"]) == {"out": feature}


@pytest.mark.parametrize("alias", [None, ""])
def test_worker_files_a_device_without_alias_under_its_name(alias, caplog):
    caplog.set_level(logging.INFO, logger="skelda.utils.profile")
    inner = {"R0": b"kept"}
    result = asynchronous_profile(Device("R1", alias, {"show version": VERSION}), "show version", {}, {"show version": inner})
    assert result is inner and sorted(result) == ["R0", "R1", "obj"]
    assert "Profile 'show version' on '%s'" % alias in caplog.text


def test_worker_failures(monkeypatch):
    device = Device("R1", "uut")

    def broken(entry, dev):
        raise RuntimeError("no class")

    monkeypatch.setattr(profile, "load_class", broken)
    with pytest.raises(Exception) as error:
        asynchronous_profile(device, "ospf", {}, {"ospf": {}})
    assert str(error.value) == ("Issue with loading a pts class or when learning the 'ospf' feature on device 'R1'\n"
                                "no class")
    assert type(error.value) is Exception
    assert error.value.__cause__ is None and error.value.__context__ is None and error.value.__suppress_context__

    class Unpicklable(Ops):
        pickle = None

    monkeypatch.setattr(profile, "load_class", lambda entry, dev: Unpicklable)
    learnt = {"ospf": {}}
    with pytest.raises(Exception) as error:
        asynchronous_profile(device, "ospf", {}, learnt)
    assert str(error.value) == "Issue while pickling the object 'Ops(R1)'"
    assert isinstance(error.value.__context__, TypeError)
    assert learnt == {"ospf": {}}

    with pytest.raises(Exception) as error:
        asynchronous_profile(device, "show clock", {}, {"show clock": {}})
    assert str(error.value) == "Issue with 'show clock'\nno parser for 'show clock'"
    assert error.value.__context__ is None

    with pytest.raises(KeyError):
        asynchronous_profile(Device("R1", "uut", {"show clock": {}}), "show clock", {}, {})


# ---------------------------------------------------------------------------------------------
# Learning

def test_learns_each_feature_on_its_devices_in_parallel(bed, pcall, stored, caplog):
    caplog.set_level(logging.INFO, logger="skelda.utils.profile")
    data = {"ospf": {"devices": ["uut", "R2"], "source": "x"}, "show version": {"devices": ["R2", "R1"]}}
    snapshot = Profile.learn_features(["ospf", "show version"], bed, pts_data=data, location="/l", pts_name="n")
    assert snapshot == {"ospf": {"uut": learned(bed.devices["R1"]), "R2": learned(bed.devices["R2"])},
                        "show version": {"uut": VERSION, "R2": {"v": 2}}}
    assert list(snapshot["show version"]) == ["R2", "uut"]  # results filed in key order
    first = pcall.calls[0]
    assert first["fn"] is asynchronous_profile
    assert first["device"] == (bed.devices["R1"], bed.devices["R2"])
    assert list(first["ckwargs"]) == ["feature", "pts_data", "learnt_dict"]
    assert first["ckwargs"]["pts_data"] == data["ospf"] and first["ckwargs"]["learnt_dict"] == {"ospf": {}}
    assert "Profile 'ospf' on '['uut', 'R2']'" in [r.getMessage() for r in caplog.records]
    assert stored.calls == [(snapshot, "/l", "n")]


def test_repeated_devices_and_features_are_learned_once(bed, pcall, stored):
    data = {"ospf": {"devices": ["R1", "uut", "R2", "R1"]}}
    snapshot = Profile.learn_features(["ospf", "ospf"], bed, pts_data=data, file=True)
    assert len(pcall.calls) == 1
    assert pcall.calls[0]["device"] == (bed.devices["R1"], bed.devices["R2"])
    assert sorted(snapshot["ospf"]) == ["R2", "uut"]


def test_devices_without_alias_keep_apart(pcall):
    bed = Testbed(Device("R1", None), Device("R2", ""))
    snapshot = Profile.learn_features(["ospf"], bed, pts_data={"ospf": {"devices": ["R1", "R2"]}}, file=True)
    assert sorted(snapshot["ospf"]) == ["R1", "R2"]


@pytest.mark.parametrize("entry", [{}, {"devices": ["R2", "R9"]}])
def test_falls_back_to_the_uut_device(bed, pcall, entry):
    snapshot = Profile.learn_features(["ospf"], bed, pts_data={"ospf": entry}, file=True)
    assert pcall.calls[0]["device"] == (bed.devices["R1"],) and list(snapshot["ospf"]) == ["uut"]
    assert bed.found == [["uut"]]


def test_uut_device_missing_or_ambiguous(pcall):
    with pytest.raises(Exception) as error:
        Profile.learn_features(["ospf"], Testbed(Device("R1", "core")), pts_data={"ospf": {}})
    assert str(error.value) == "No 'uut' device was found" and isinstance(error.value.__context__, KeyError)
    two = Testbed(Device("R1", "uut"), Device("R2", "uut"))
    two.devices = {"R1": two.devices["R1"], "R2": two.devices["R2"]}
    with pytest.raises(Exception) as error:
        Profile.learn_features(["ospf"], two, pts_data={"ospf": {}})
    assert str(error.value) == "More than one device were found with alias 'uut'; [Device(R1), Device(R2)]"


def test_feature_lookup_and_empty_features(bed, pcall, monkeypatch):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda *args: loads.append(args) or {})
    for features in (None, []):
        with pytest.raises(KeyError) as error:
            Profile.learn_features(features, bed)
        assert error.value.args == ("No features were passed to be learnt",)
    assert loads == []
    with pytest.raises(KeyError) as error:
        Profile.learn_features(["bgp"], bed, pts_data={"ospf": {}})
    assert error.value.args == ("'bgp' does not exists in pts_data file",)
    assert isinstance(error.value.__context__, KeyError)


def test_settles_the_datafile(bed, pcall, stored, monkeypatch, tmp_path):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda path, cls: loads.append((path, cls)) or {"ospf": {}})
    for given in (None, "", {}):
        Profile.learn_features(["ospf"], bed, pts_data=given, file=True)
    default = profile.skelda_yamls.pts_datafile
    assert loads == [(default, profile.PtsdatafileLoader)] * 3
    datafile = tmp_path / "pts.yaml"
    datafile.write_text("ospf: {}\n")
    loads.clear()
    Profile.learn_features(["ospf"], bed, pts_data=str(datafile), file=True)
    assert loads == [(str(datafile), profile.PtsdatafileLoader)]
    with pytest.raises(TypeError):  # a text that names no file is used as it is
        Profile.learn_features(["ospf"], bed, pts_data=str(tmp_path / "none.yaml"), file=True)


def test_worker_failure_stops_the_call(bed, pcall, stored):
    script = Script("ospf")
    data = {"ospf": {"devices": ["R1"]}, "show clock": {"devices": ["R1"]}}
    with pytest.raises(Exception) as error:
        Profile.learn_features(["ospf", "show clock"], bed, pts_data=data, testscript=script)
    assert str(error.value) == "Failed in learning 'show clock' feature\nIssue with 'show clock'\nno parser for 'show clock'"
    assert error.value.__context__ is None and error.value.__suppress_context__
    assert script.parameters == {"learnt_dict": {}} and stored.calls == []


@pytest.mark.parametrize("features", ["ospf", "show version"])
def test_features_given_as_one_text_are_refused_whole(bed, pcall, monkeypatch, features):
    loads = []
    monkeypatch.setattr(profile, "load_datafile", lambda *args: loads.append(args) or {})
    with pytest.raises(KeyError) as error:
        Profile.learn_features(features, bed, pts_data={features: {}, "o": {}, "s": {}}, file=True)
    assert error.value.args == ("features is the text %r, not a list of feature names: pass [%r]" % (features, features),)
    assert pcall.calls == [] and loads == []


@pytest.mark.parametrize("name", ["none.yaml", b"none.yaml", "dir"])
def test_a_datafile_path_that_names_no_file_is_named_in_the_error(bed, pcall, stored, tmp_path, name):
    (tmp_path / "dir").mkdir()
    given = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    for pts_data in (given, pathlib.Path(os.fsdecode(given))):
        with pytest.raises(TypeError) as error:
            Profile.learn_features(["ospf"], bed, pts_data=pts_data, file=True)
        assert str(error.value) == ("pts_data %r names no file: give the path of an existing profile datafile, or its "
                                    "content as a mapping" % (pts_data,))
    assert pcall.calls == [] and stored.calls == []


def test_accumulates_for_the_test_script(bed, pcall, stored):
    script = Script("bgp", "ospf", "bgp")
    data = {"ospf": {"devices": ["R1"]}, "bgp": {"devices": ["R2"]}}
    assert list(Profile.learn_features(["bgp"], bed, pts_data=data, testscript=script, location="d")) == ["bgp"]
    assert stored.calls == []
    ospf = Profile.learn_features(["ospf"], bed, pts_data=data, testscript=script, location="d")
    assert list(ospf) == ["ospf"]
    assert stored.calls == [({"bgp": {"R2": learned(bed.devices["R2"])}, "ospf": {"uut": learned(bed.devices["R1"])}}, "d", None)]
    Profile.learn_features(["bgp"], bed, pts_data=data, testscript=script)
    assert len(stored.calls) == 2
    # file=True: only returned, the script is not touched
    Profile.learn_features(["show version"], bed, pts_data={"show version": {}}, testscript=script, file=True)
    assert sorted(script.parameters["learnt_dict"]) == ["bgp", "ospf"] and len(stored.calls) == 2


def test_a_feature_outside_the_script_list_keeps_the_snapshot_unstored(bed, pcall, stored):
    script = Script("ospf")
    script.parameters["learnt_dict"]["isis"] = {}
    Profile.learn_features(["ospf"], bed, pts_data={"ospf": {"devices": ["R1"]}}, testscript=script)
    assert stored.calls == [] and sorted(script.parameters["learnt_dict"]) == ["isis", "ospf"]
    with pytest.raises(KeyError):
        Profile.learn_features(["ospf"], bed, pts_data={"ospf": {}}, testscript=type("S", (), {"parameters": {}})())


def test_current_instance_has_no_effect(bed, pcall, stored):
    data = {"ospf": {"devices": ["R1"]}}
    assert (Profile.learn_features(["ospf"], bed, data, "uid-1", file=True)
            == Profile.learn_features(["ospf"], bed, data, object(), file=True))

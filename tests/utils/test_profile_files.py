"""Snapshot files (pickle, unpickle and the readable copies), the safe loading of snapshot files and
load_datafile."""
import collections
import datetime
import decimal
import json
import os
import pickle as std_pickle
import subprocess  # noqa: F401 - a module a trusted module imports

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import rundir  # noqa: F401 - fixture
from skelda.conf.base.utils import QDict
from skelda.utils.profile import load_datafile, pickle, unpickle
from trovan.trialkit.exceptions import DatafileError


class Learned(object):
    """A learned object of the content library: stored with its class, read back through its attributes."""

    def __init__(self, **info):
        self.info = info


@pytest.fixture
def trusted_fixture(monkeypatch):
    """Classes of this test module load as those of the content library do."""
    monkeypatch.setattr(profile, "TRUSTED_PACKAGES", profile.TRUSTED_PACKAGES + ["test_profile_files"])


def read_json(path):
    with open(path) as f:
        text = f.read()
    assert not text.endswith("\n")
    return json.loads(text)


# ---------------------------------------------------------------------------------------------
# pickle

@pytest.mark.parametrize("empty", [None, {}])
def test_empty_snapshot_writes_nothing(empty, rundir):
    assert pickle(empty, location=str(rundir), pts_name="x") is None
    assert os.listdir(rundir) == []


def test_snapshot_file_and_readable_copies(rundir, trusted_fixture):
    snapshot = {"ospf": {"uut": Learned(state="full"), "R2": {"a": 1}}, "bgp": {"R3": {"b": [1, 2]}, "uut": {"é": "x"}}}
    last = pickle(snapshot)
    assert last == os.path.join(str(rundir), "pts_uut_bgp_pts.json")
    assert sorted(os.listdir(rundir)) == ["pts", "pts_R2_ospf_pts.json", "pts_R3_bgp_pts.json", "pts_uut_bgp_pts.json",
                                          "pts_uut_ospf_pts.json"]
    loaded = unpickle(os.path.join(str(rundir), "pts"))
    assert loaded["ospf"]["uut"].info == {"state": "full"} and loaded["bgp"] == snapshot["bgp"]
    assert read_json(rundir / "pts_uut_ospf_pts.json") == {"ospf": {"uut": {"info": {"state": "full"}}}}
    assert read_json(rundir / "pts_R3_bgp_pts.json") == {"bgp": {"R3": {"b": [1, 2]}}}
    with open(rundir / "pts_uut_bgp_pts.json") as f:
        assert f.read() == '{\n    "bgp": {\n        "uut": {\n            "\\u00e9": "x"\n        }\n    }\n}'


@pytest.mark.parametrize("location, name", [("", ""), (None, None)])
def test_defaults_to_pts_in_the_run_directory(location, name, rundir):
    pickle({"ospf": {}}, location, name)
    assert os.listdir(rundir) == ["pts"]


def test_named_snapshot_without_devices(tmp_path):
    path = pickle({"ospf": {}, "bgp": {}}, location=str(tmp_path), pts_name="golden_pts")
    assert path == os.path.join(str(tmp_path), "golden_pts")
    assert unpickle(path) == {"ospf": {}, "bgp": {}}
    pickle({"ospf": {"uut": {}}}, location=str(tmp_path), pts_name="golden_pts")
    assert "golden_pts_uut_ospf_pts.json" in os.listdir(tmp_path)


def test_path_separators_in_copy_names_stay_in_the_directory(tmp_path):
    snapshot = {"show interface Gi0/0": {"core/1": {"up": True}}}
    last = pickle(snapshot, location=str(tmp_path))
    assert last == os.path.join(str(tmp_path), "pts_core_1_show interface Gi0_0_pts.json")
    assert read_json(last) == snapshot and unpickle(os.path.join(str(tmp_path), "pts")) == snapshot


def test_failures_leave_what_was_written(tmp_path):
    with pytest.raises(FileNotFoundError):
        pickle({"a": {"x": 1}}, location=str(tmp_path / "missing"))
    with pytest.raises(AttributeError):
        pickle({"a": {"x": 1}, "b": None}, location=str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["pts", "pts_x_a_pts.json"]


# ---------------------------------------------------------------------------------------------
# unpickle

@pytest.mark.parametrize("file", [None, ""])
def test_unpickle_needs_a_file(file):
    with pytest.raises(Exception) as error:
        unpickle(file)
    assert type(error.value) is Exception and str(error.value) == "No Golden PTS profile file provided"


def test_unpickle_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        unpickle(str(tmp_path / "none"))
    (tmp_path / "cut").write_bytes(dill.dumps({"a": 1})[:-3])
    with pytest.raises(std_pickle.UnpicklingError):
        unpickle(str(tmp_path / "cut"))


def test_unpickle_reads_the_standard_data_types(tmp_path, trusted_fixture):
    data = {"ospf": {"uut": {
        "set": {1, 2}, "frozen": frozenset("ab"), "tuple": (1, 2.5, None, True), "bytes": b"x", "cpx": 1j,
        "od": collections.OrderedDict(a=1), "dd": collections.defaultdict(list, b=[1]), "dq": collections.deque([1]),
        "when": datetime.datetime(2026, 12, 17, 15, 0, tzinfo=datetime.timezone.utc), "delta": datetime.timedelta(3),
        "day": datetime.date(2026, 1, 1), "dec": decimal.Decimal("1.10"), "obj": Learned(a=1), "parsed": QDict(a=QDict(b=1)),
    }}}
    path = tmp_path / "golden"
    path.write_bytes(dill.dumps(data))
    loaded = unpickle(str(path))
    assert {k: v for k, v in loaded["ospf"]["uut"].items() if k != "obj"} == {
        k: v for k, v in data["ospf"]["uut"].items() if k != "obj"}
    assert type(loaded["ospf"]["uut"]["obj"]) is Learned and type(loaded["ospf"]["uut"]["parsed"]["a"]) is QDict


class Boom(object):
    def __reduce__(self):
        return (os.system, ("echo owned",))


def snapshot_with(value):
    return dill.dumps({"ospf": {"uut": value}})


def local_function():
    return 1


class LocalClass(object):
    pass


@pytest.mark.parametrize("payload, name", [
    (snapshot_with(Boom()), "posix.system"),
    (snapshot_with(local_function), "test_profile_files.local_function"),
    (snapshot_with(LocalClass()), "test_profile_files.LocalClass"),
    (snapshot_with(lambda: 1), "dill._dill._create_function"),
    (snapshot_with(range(3)), "dill._dill._eval_repr"),
    (snapshot_with(type(local_function)), "dill._dill._load_type('LambdaType')"),
    (snapshot_with(profile.pickle), "skelda.utils.profile.pickle"),  # a function of ours is refused too
    (snapshot_with(os.path.join), "posixpath.join"),
    (snapshot_with(getattr), "builtins.getattr"),
    (snapshot_with(collections.namedtuple), "collections.namedtuple"),
], ids=lambda case: case if isinstance(case, str) else "")
def test_unpickle_refuses_code_and_foreign_classes(payload, name, tmp_path, monkeypatch):
    imported = []
    real_import = __import__

    def watching_import(module, *args, **kwargs):
        imported.append(module)
        return real_import(module, *args, **kwargs)

    path = tmp_path / "golden"
    path.write_bytes(payload)
    monkeypatch.setattr("builtins.__import__", watching_import)
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert "'%s'" % name in str(error.value)
    assert "test_profile_files" not in imported and "posix" not in imported


class Outer(object):
    class Inner(object):
        pass


def stream_naming(module, name, argument):
    """A protocol 4 snapshot whose value is module.name(argument), the name an attribute path."""
    texts = b"".join(b"\x8c" + bytes([len(text)]) + text.encode() for text in (module, name))
    return b"\x80\x04" + texts + b"\x93" + b"\x8c" + bytes([len(argument)]) + argument.encode() + b"\x85R."


@pytest.mark.parametrize("module, name, shown", [
    # a trusted module's imported module and its class: the path leads out of the trusted package
    ("test_profile_files", "subprocess.Popen", "test_profile_files.subprocess.Popen"),
    ("test_profile_files", "os.DirEntry", "test_profile_files.os.DirEntry"),
    ("test_profile_files", "Outer.__class__", "test_profile_files.Outer.__class__"),
    ("collections", "OrderedDict.__class__", "collections.OrderedDict.__class__"),
    ("collections", "deque.__base__", "collections.deque.__base__"),
])
def test_unpickle_refuses_a_path_to_a_class_of_another_module(module, name, shown, tmp_path, trusted_fixture):
    path = tmp_path / "golden"
    path.write_bytes(stream_naming(module, name, "echo owned"))
    with pytest.raises(std_pickle.UnpicklingError, match="'%s'" % shown.replace(".", r"\.")):
        unpickle(str(path))


def test_unpickle_follows_a_path_to_a_nested_class_of_a_trusted_module(tmp_path, trusted_fixture):
    path = tmp_path / "golden"
    path.write_bytes(dill.dumps({"ospf": {"uut": Outer.Inner()}}, protocol=4))
    assert type(unpickle(str(path))["ospf"]["uut"]) is Outer.Inner
    path.write_bytes(stream_naming("collections", "deque", "ab"))
    assert unpickle(str(path)) == collections.deque("ab")


def test_refused_module_is_not_imported(tmp_path):
    import sys

    path = tmp_path / "golden"
    path.write_bytes(b"cnot_imported_xy\nX\n.")
    with pytest.raises(std_pickle.UnpicklingError, match="'not_imported_xy.X'"):
        unpickle(str(path))
    assert "not_imported_xy" not in sys.modules


def test_trusted_packages_is_a_setting(tmp_path, monkeypatch):
    path = tmp_path / "golden"
    path.write_bytes(snapshot_with(LocalClass()))
    monkeypatch.setattr(profile, "TRUSTED_PACKAGES", profile.TRUSTED_PACKAGES + ["test_profile_files"])
    assert type(unpickle(str(path))["ospf"]["uut"]) is LocalClass
    monkeypatch.setattr(profile, "TRUSTED_PACKAGES", [])
    path.write_bytes(snapshot_with(profile.Profile))
    with pytest.raises(std_pickle.UnpicklingError):
        unpickle(str(path))


# ---------------------------------------------------------------------------------------------
# load_datafile

class Loader(object):
    def load(self, datafile):
        if datafile == "missing":
            raise FileNotFoundError(2, "No such file", datafile)
        if datafile == "stop":
            raise KeyboardInterrupt
        return None if datafile == "empty" else {"path": datafile}


class BrokenLoader(object):
    def __init__(self):
        raise ValueError("cannot build")

    def load(self, datafile):  # pragma: no cover - never reached
        raise AssertionError


def test_load_datafile():
    assert load_datafile("a.yaml", Loader) == {"path": "a.yaml"}
    assert load_datafile(datafile="empty", cls=Loader) is None
    for path, cls, cause in (("missing", Loader, FileNotFoundError), (("p", 1), BrokenLoader, ValueError)):
        with pytest.raises(DatafileError) as error:
            load_datafile(path, cls)
        assert str(error.value) == "Failed to load the datafile '%s'" % (path,)
        assert type(error.value.__cause__) is cause
    with pytest.raises(KeyboardInterrupt):
        load_datafile("stop", Loader)


def test_load_datafile_with_the_profile_loader(tmp_path):
    path = tmp_path / "pts.yaml"
    path.write_text("ospf:\n  devices: [uut]\n")
    assert load_datafile(str(path), profile.PtsdatafileLoader) == {"ospf": {"devices": ["uut"]}}
    with pytest.raises(DatafileError):
        load_datafile(str(tmp_path / "none.yaml"), profile.PtsdatafileLoader)

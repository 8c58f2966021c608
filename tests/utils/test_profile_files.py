"""Snapshot files (pickle, unpickle and the readable copies), the safe loading of snapshot files and
load_datafile."""
import collections
import datetime
import decimal
import importlib
import io
import json
import os
import pickle as std_pickle
import re
import subprocess  # noqa: F401 - a module a trusted module imports
import sys

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import (BUILD, GLOBAL, MARK, NEWOBJ, REDUCE, TUPLE, call, load_type, memo_number,
                         refusal_and_peak_memory, stream)
from _profilefix import rundir  # noqa: F401 - fixture
from skelda.conf.base.utils import QDict
from skelda.ops.base.maker import CmdDict
from skelda.utils import profile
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


@pytest.fixture
def watch(monkeypatch):
    """The modules imported and the processes forked while the test runs."""
    seen = {"imported": [], "forked": []}
    real_import = __import__

    def watching_import(module, *args, **kwargs):
        seen["imported"].append(module)
        return real_import(module, *args, **kwargs)

    def refused_fork():
        seen["forked"].append(True)
        raise OSError("no process is forked while a snapshot loads")

    monkeypatch.setattr("builtins.__import__", watching_import)
    monkeypatch.setattr(os, "fork", refused_fork)
    return seen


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


@pytest.mark.parametrize("location", ["", None])
def test_outside_a_job_a_location_is_asked_for(location, tmp_path, monkeypatch):
    monkeypatch.setattr(profile.runtime, "directory", None)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as error:
        pickle({"ospf": {"uut": {}}}, location, "golden")
    assert str(error.value) == (
        "pickle() was given no location and there is no job run directory (runtime.directory is None): pass "
        "location=FOLDER (Profile.learn_features: location=FOLDER, or file=True to only return the snapshot)")
    assert os.listdir(tmp_path) == []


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


class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot pickle this")


class DumpCutShort:
    """json as the module uses it, whose dump writes part of the text and is then interrupted."""

    loads = staticmethod(json.loads)

    @staticmethod
    def dump(data, stream, **options):
        stream.write(json.dumps(data, **options)[:5])
        raise KeyboardInterrupt


def test_a_save_that_fails_leaves_the_earlier_files_byte_for_byte(tmp_path, monkeypatch):
    pickle({"ospf": {"uut": {"state": "full"}}}, location=str(tmp_path))
    earlier = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    with pytest.raises(TypeError, match="cannot pickle this"):
        pickle({"ospf": {"uut": {"state": Unpicklable()}}}, location=str(tmp_path))
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == earlier
    monkeypatch.setattr(profile, "json", DumpCutShort)
    with pytest.raises(KeyboardInterrupt):  # the snapshot is saved, its readable copy interrupted
        pickle({"ospf": {"uut": {"state": "down"}}}, location=str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["pts", "pts_uut_ospf_pts.json"]
    assert unpickle(str(tmp_path / "pts")) == {"ospf": {"uut": {"state": "down"}}}
    assert (tmp_path / "pts_uut_ospf_pts.json").read_bytes() == earlier["pts_uut_ospf_pts.json"]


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
def test_unpickle_refuses_code_and_foreign_classes(payload, name, tmp_path, watch):
    path = tmp_path / "golden"
    path.write_bytes(payload)
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert "'%s'" % name in str(error.value)
    assert "test_profile_files" not in watch["imported"] and "posix" not in watch["imported"]


class Outer(object):
    class Inner(object):
        pass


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
    path.write_bytes(stream(call(module, name, "echo owned")))
    with pytest.raises(std_pickle.UnpicklingError, match="'%s'" % shown.replace(".", r"\.")):
        unpickle(str(path))


def test_unpickle_follows_a_path_to_a_nested_class_of_a_trusted_module(tmp_path, trusted_fixture):
    path = tmp_path / "golden"
    path.write_bytes(dill.dumps({"ospf": {"uut": Outer.Inner()}}, protocol=4))
    assert type(unpickle(str(path))["ospf"]["uut"]) is Outer.Inner
    path.write_bytes(stream(call("collections", "deque", std_pickle.EMPTY_LIST, "a", std_pickle.APPEND, "b",
                                 std_pickle.APPEND)))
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


# What a snapshot holds comes back; a stream that would make the loader do more than build data is
# refused before it can: each case is a small stream written by hand, opcode by opcode.

REFUSED = "snapshot file refers to '%s', which is neither a standard data type nor a class of a trusted package"
REPRODUCERS = [
    # a constructor that imports the module it is given
    ("extend_clean", call("skelda.clean.extend", "ExtendClean", "this"), REFUSED % "skelda.clean.extend.ExtendClean",
     ["skelda.clean.extend", "this"]),
    ("abstract_package", call("skelda.abstract.package", "AbstractPackage", "this"),
     REFUSED % "skelda.abstract.package.AbstractPackage", ["skelda.abstract.package", "this"]),
    # modules that act when imported: the regular-expression proxy, the command line
    ("rexo", call("skelda.rexo", "rexo"), REFUSED % "skelda.rexo.rexo", ["skelda.rexo"]),
    ("command_line", call("trovan.cli.__main__", "main"), REFUSED % "trovan.cli.__main__.main", ["trovan.cli.__main__"]),
    # a test container built by the stream, then called: it would fork one process per section
    ("verifications", ["skelda.harness.verirun", "Verifications", GLOBAL, b")", NEWOBJ, b"}", "parallel_verifications",
                       std_pickle.NEWTRUE, std_pickle.SETITEM, BUILD, b")", REDUCE],
     REFUSED % "skelda.harness.verirun.Verifications", ["skelda.harness.verirun"]),
    # small arguments that become unbounded work
    ("deque_of_range", call("collections", "deque", call("builtins", "range", 10 ** 18), 0), REFUSED % "builtins.range",
     []),
    ("range_through_dill", call("collections", "deque", load_type("range", 10 ** 18), 0),
     REFUSED % "dill._dill._load_type('range')", []),
    ("bytearray_of_int", call("builtins", "bytearray", 10 ** 10),
     "snapshot file calls 'builtins.bytearray' with (int); a snapshot builds it from its bytes", []),
    ("bytearray_through_dill", load_type("bytearray", 10 ** 10),
     "snapshot file calls 'builtins.bytearray' with (int); a snapshot builds it from its bytes", []),
    ("bytes_of_int", load_type("bytes", 10 ** 10), REFUSED % "dill._dill._load_type('bytes')", []),
    ("int_of_decimal", load_type("int", call("decimal", "Decimal", "1e999999999")),
     "snapshot file calls 'builtins.int' with (Decimal); a snapshot never calls it", []),
    ("decimal_of_many_digits", call("decimal", "Decimal", "1e999999999"),
     "snapshot file holds a decimal.Decimal with more than 4300 integer digits", []),
    ("decimal_of_int", call("decimal", "Decimal", 10 ** 30),
     "snapshot file calls 'decimal.Decimal' with (int); a snapshot builds it from its text", []),
]


@pytest.mark.parametrize("items, message, modules", [case[1:] for case in REPRODUCERS],
                         ids=[case[0] for case in REPRODUCERS])
def test_unpickle_refuses_streams_that_do_more_than_hold_data(items, message, modules, tmp_path, watch):
    before = {module for module in modules if module in sys.modules}
    path = tmp_path / "golden"
    path.write_bytes(stream(items))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert type(error.value) is std_pickle.UnpicklingError and str(error.value) == message
    assert not set(modules) & set(watch["imported"])
    assert {module for module in modules if module in sys.modules} == before
    assert watch["forked"] == [] and sys.modules["re"] is re


@pytest.mark.parametrize("module, name", [
    ("skelda.libs.ops.interface.zelk.interface", "Interface"),  # in a trusted package
    ("skelda.libs.parser.zelk.show_version", "ShowVersion"),
    ("skelda.ops.base.maker", "CmdDict"),  # named alone
    ("skelda.conf.base.utils", "QDict"),
])
def test_default_trust_list_gives_the_classes_snapshots_carry(module, name, tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(stream(module, name, GLOBAL))
    assert unpickle(str(path)) is getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("module, name, imported", [
    ("skelda.ops.base.maker", "Maker", False),  # the module of a class named alone
    ("skelda", "ops.base.maker.CmdDict", False),  # a path from a package above a class named alone
    ("skelda.libs", "ops", True),  # an entry's dotted name, a package and no class
    ("skelda.libs.opsx", "X", False),  # a name that only begins like a trusted package
    ("skelda.harness.utils", "load_class", False),
    ("skelda.libs.parser.utils.common", "register_parser", True),  # a function of a trusted module
    ("skelda.libs.ops.interface.zelk.interface", "Base", True),  # a class it imported from elsewhere
])
def test_default_trust_list_refuses_the_rest(module, name, imported, tmp_path, watch):
    path = tmp_path / "golden"
    path.write_bytes(stream(module, name, GLOBAL))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value) == REFUSED % (module + "." + name)
    assert (module in watch["imported"]) is imported


class Runs(object):
    """A trusted class whose objects run when called."""
    calls = []

    def __call__(self, *args):
        Runs.calls.append(args)


def test_unpickle_refuses_a_trusted_class_whose_objects_can_be_called(tmp_path, trusted_fixture):
    path = tmp_path / "golden"
    path.write_bytes(stream("test_profile_files", "Runs", GLOBAL, b")", NEWOBJ, b")", REDUCE))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value) == "snapshot file refers to 'test_profile_files.Runs', a class whose objects can be called"
    assert Runs.calls == []


@pytest.mark.parametrize("entries, loaded, refused", [
    (["test_profile_files.LocalClass"], "LocalClass", "Outer.Inner"),  # a class alone, not its module
    (["test_profile_files"], "Outer.Inner", None),
    (["test_profile_file", "test_profile_files.Local"], None, "LocalClass"),  # whole names only
])
def test_trust_list_entries_name_modules_or_one_class(entries, loaded, refused, tmp_path, monkeypatch):
    path = tmp_path / "golden"
    monkeypatch.setattr(profile, "TRUSTED_PACKAGES", entries)
    if loaded:
        path.write_bytes(stream("test_profile_files", loaded, GLOBAL))
        assert unpickle(str(path)).__qualname__ == loaded
    if refused:
        path.write_bytes(stream("test_profile_files", refused, GLOBAL))
        with pytest.raises(std_pickle.UnpicklingError, match="'test_profile_files.%s'" % refused):
            unpickle(str(path))


HELD = {
    "defaultdicts": [collections.defaultdict(factory, a=factory()) for factory in (int, str, float, list, dict, set, QDict)]
    + [collections.defaultdict(None)],
    "containers": [bytearray(b"ab"), collections.Counter("aab"), collections.deque([1, 2], 5), frozenset([1]), (1,)],
    "numbers": [1 - 2j, slice(1, None, 2), 10 ** 40, decimal.Decimal("-9.99E+4299"), decimal.Decimal("1E-999999999")],
    "time": [datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "CET")),
             datetime.time(1, 2, 3), datetime.timedelta(3, 4, 5), datetime.date(2026, 1, 1)],
    "types": [int, str, list, type(None)],
    "ops": [CmdDict(a=CmdDict(b=1)), QDict(a=QDict(b=1))],
}


@pytest.mark.parametrize("dumps", [dill.dumps, lambda data: std_pickle.dumps(data, 4),
                                   lambda data: std_pickle.dumps(data, 5)], ids=["dill", "pickle4", "pickle5"])
def test_unpickle_reads_every_data_type_snapshots_hold(dumps, tmp_path):
    held = dict(HELD)
    if dumps is not dill.dumps:
        del held["types"]  # written by dill only: the interpreter's pickle writes None's type as a call of type
    path = tmp_path / "golden"
    path.write_bytes(dumps({"ospf": {"uut": held}}))
    loaded = unpickle(str(path))["ospf"]["uut"]
    assert loaded == held
    for kind, values in held.items():
        assert [type(value) for value in loaded[kind]] == [type(value) for value in values]
    assert [d.default_factory for d in loaded["defaultdicts"]] == [d.default_factory for d in held["defaultdicts"]]


# A stream builds data and nothing else: state goes only into objects it built, only data types and
# trusted classes are called (data types only from their pickled form), memo numbers follow what was
# stored, and what shared parts expand to is bounded before anything is hashed.

FILLS = "snapshot file applies %s to %s; a snapshot fills only the objects its stream builds"
INTERFACE = ("skelda.libs.ops.interface.zelk.interface", "Interface")
CLASS_STATE = [std_pickle.NONE, std_pickle.EMPTY_DICT]


def class_state(module, name, attribute, value):
    """BUILD on the class itself with the state (None, {attribute: value})."""
    return [module, name, GLOBAL, *CLASS_STATE, attribute, value, std_pickle.SETITEM, std_pickle.TUPLE2, BUILD]


@pytest.mark.parametrize("items, module, name, attribute, message", [
    (class_state(*INTERFACE, "exclude", [std_pickle.EMPTY_LIST, ".*", std_pickle.APPEND]), *INTERFACE, "exclude",
     FILLS % ("BUILD", "'%s.%s'" % INTERFACE)),
    (class_state("collections", "Counter", "__eq__", 1), "collections", "Counter", "__eq__",
     FILLS % ("BUILD", "'collections.Counter'")),
    (class_state("skelda.conf.base.utils", "QDict", "__eq__", 1), "skelda.conf.base.utils", "QDict", "__eq__",
     FILLS % ("BUILD", "'skelda.conf.base.utils.QDict'")),
    (class_state("skelda.ops.base.maker", "CmdDict", "__call__", 1), "skelda.ops.base.maker", "CmdDict", "__call__",
     FILLS % ("BUILD", "'skelda.ops.base.maker.CmdDict'")),
    # the class reached again through the memo, and dill's form of a builtin type
    (["collections", "OrderedDict", GLOBAL, std_pickle.MEMOIZE, std_pickle.POP, std_pickle.BINGET + b"\x00",
      *CLASS_STATE, "__eq__", 1, std_pickle.SETITEM, std_pickle.TUPLE2, BUILD], "collections", "OrderedDict", "__eq__",
     FILLS % ("BUILD", "'collections.OrderedDict'")),
    ([call("dill._dill", "_load_type", "list"), *CLASS_STATE, "x", 1, std_pickle.SETITEM, std_pickle.TUPLE2, BUILD],
     "builtins", "list", "x",
     FILLS % ("BUILD", "'builtins.list'")),
    # items set on a class, a maker or a handed-out type
    (["collections", "Counter", GLOBAL, "__eq__", 1, std_pickle.SETITEM], "collections", "Counter", "__eq__",
     FILLS % ("SETITEM", "'collections.Counter'")),
    (["builtins", "bytearray", GLOBAL, MARK, "x", 1, std_pickle.SETITEMS], "builtins", "bytearray", "x",
     FILLS % ("SETITEMS", "'builtins.bytearray'")),
    (["collections", "deque", GLOBAL, 1, std_pickle.APPEND], "collections", "deque", "x",
     FILLS % ("APPEND", "'collections.deque'")),
    (["skelda.conf.base.utils", "QDict", GLOBAL, MARK, 1, std_pickle.APPENDS], "skelda.conf.base.utils", "QDict", "x",
     FILLS % ("APPENDS", "'skelda.conf.base.utils.QDict'")),
    (["builtins", "set", GLOBAL, MARK, 1, std_pickle.ADDITEMS], "builtins", "set", "x",
     FILLS % ("ADDITEMS", "'builtins.set'")),
    # state given to a text or a tuple, which the stream built but cannot hold it
    (["text", *CLASS_STATE, "x", 1, std_pickle.SETITEM, std_pickle.TUPLE2, BUILD], "builtins", "str", "x",
     FILLS % ("BUILD", "a str")),
    ([std_pickle.EMPTY_TUPLE, "x", 1, std_pickle.SETITEM], "builtins", "tuple", "x", FILLS % ("SETITEM", "a tuple")),
], ids=["interface_exclude", "counter_eq", "qdict_eq", "cmddict_call", "memo", "load_type", "setitem", "setitems",
        "append", "appends", "additems", "text", "tuple"])
def test_unpickle_fills_only_what_the_stream_built(items, module, name, attribute, message, tmp_path):
    cls = getattr(importlib.import_module(module), name)
    before = dict(vars(cls))
    path = tmp_path / "golden"
    path.write_bytes(stream(items))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value) == message
    assert dict(vars(cls)) == before


def test_a_refused_class_state_leaves_comparisons_alone(tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(stream(class_state(*INTERFACE, "exclude", [std_pickle.EMPTY_LIST, ".*", std_pickle.APPEND])))
    with pytest.raises(std_pickle.UnpicklingError):
        unpickle(str(path))
    assert collections.Counter("a") != collections.Counter("b") and QDict(a=1) != QDict(a=2)
    assert CmdDict(a=1) != CmdDict(a=2) and not callable(CmdDict())


def framed(content, claimed=None):
    """A FRAME holding `content`, claiming `claimed` bytes (its length by default)."""
    return std_pickle.FRAME + (len(content) if claimed is None else claimed).to_bytes(8, "little") + content


def desynchronised(seen_only_by_the_check, after_the_frame):
    """PROTO, then the class Interface in a frame that ends with a frame claiming the bytes after it:
    the stock loader reads that inner frame from the file past the outer one, so it never runs what the
    outer frame holds after it, which the check reads in order."""
    head = stream(*INTERFACE, GLOBAL)[2:-1]
    inner = framed(b"", len(after_the_frame))
    return std_pickle.PROTO + b"\x04" + framed(head + inner + seen_only_by_the_check) + after_the_frame


# (None, {'exclude': ['.*']}) given as state, after a few opcodes that leave nothing (the frame read past
# the outer one must be longer than what the outer one still holds)
EXCLUDE_ALL = [std_pickle.NONE, std_pickle.POP] * 4 + [std_pickle.NONE, std_pickle.EMPTY_DICT, "exclude",
                                                       std_pickle.EMPTY_LIST, ".*", std_pickle.APPEND,
                                                       std_pickle.SETITEM, std_pickle.TUPLE2, BUILD]


@pytest.mark.parametrize("payload, message", [
    # the check sees the class popped and a Counter given the state; the stock loader sets the class's
    # attribute, so every comparison of interfaces would leave everything out
    (desynchronised(stream(std_pickle.POP, call("collections", "Counter"))[2:-1], stream(EXCLUDE_ALL)[2:]),
     "is malformed at byte 65: a frame begins inside another"),
    # a text whose bytes run past the frame: the stock loader reads them all from after the frame
    (std_pickle.PROTO + b"\x04" + framed(std_pickle.SHORT_BINUNICODE + b"\x04ab") + b"cd" + std_pickle.STOP,
     "is malformed at byte 11: an opcode runs past the end of its frame"),
    (std_pickle.PROTO + b"\x04" + framed(std_pickle.INT + b"12") + b"3\n" + std_pickle.STOP,
     "is malformed at byte 11: an opcode runs past the end of its frame"),
    (std_pickle.PROTO + b"\x04" + framed(std_pickle.BININT + b"\x01\x02") + b"\x03\x04" + std_pickle.STOP,
     "is malformed at byte 11: an opcode runs past the end of its frame"),
], ids=["nested_frame", "argument_past_the_frame", "line_past_the_frame", "number_past_the_frame"])
def test_unpickle_reads_the_stream_as_the_stock_loader_does(payload, message, tmp_path):
    cls = getattr(importlib.import_module(INTERFACE[0]), INTERFACE[1])
    before = dict(vars(cls))
    path = tmp_path / "golden"
    path.write_bytes(payload)
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value) == "snapshot file " + message
    assert dict(vars(cls)) == before


NEVER = "snapshot file calls '%s' with (%s); a snapshot never calls it"
FROM = "snapshot file calls '%s' with (%s); a snapshot builds it from %s"
TEXT_BYTES = std_pickle.SHORT_BINBYTES + b"\x03abc"


@pytest.mark.parametrize("items, message", [
    # the scalar types, however they are reached: no text is made of a stream's value, and no codec imported
    (load_type("str", TEXT_BYTES, "rot13"), NEVER % ("builtins.str", "bytes, str")),
    (call("builtins", "str", TEXT_BYTES, "rot13"), NEVER % ("builtins.str", "bytes, str")),
    (["builtins", "str", GLOBAL, "x", std_pickle.TUPLE1, NEWOBJ], NEVER % ("builtins.str", "str")),
    (call("builtins", "int", "9" * 40), NEVER % ("builtins.int", "str")),
    (load_type("float", "1e9"), NEVER % ("builtins.float", "str")),
    (load_type("tuple", b"]"), NEVER % ("builtins.tuple", "list")),
    (load_type("NoneType"), NEVER % ("builtins.NoneType", "")),
    # data types from anything but their pickled form
    (load_type("complex", "1+2j"), FROM % ("builtins.complex", "str", "two numbers")),
    (call("collections", "OrderedDict", b"}"), FROM % ("collections.OrderedDict", "dict", "no arguments")),
    (call("collections", "deque", "ab"), FROM % ("collections.deque", "str", "a list and its bound")),
    (call("collections", "Counter", "aab"), FROM % ("collections.Counter", "str", "a dict")),
    (call("datetime", "timedelta", 1, 2, 3, 4), FROM % ("datetime.timedelta", "int, int, int, ...",
                                                        "days, seconds and microseconds")),
    (call("datetime", "date", 2026, 1, 1), FROM % ("datetime.date", "int, int, int", "its packed bytes and time zone")),
    # an object the stream built, called
    (["test_profile_files", "LocalClass", GLOBAL, b")", NEWOBJ, b")", REDUCE],
     "snapshot file calls an object it built; a snapshot calls only data types and trusted classes"),
    ([b"}", b")", REDUCE], "snapshot file calls a dict it built; a snapshot calls only data types and trusted classes"),
], ids=["str_codec", "str_global", "str_newobj", "int", "float", "tuple", "nonetype", "complex", "ordereddict",
        "deque", "counter", "timedelta", "date", "instance", "dict"])
def test_unpickle_calls_data_types_only_from_their_pickled_form(items, message, tmp_path, trusted_fixture, watch):
    path = tmp_path / "golden"
    path.write_bytes(stream(items))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value) == message
    assert not [module for module in watch["imported"] if "rot_13" in module or "codecs" in module]


@pytest.mark.parametrize("items, message", [
    ([std_pickle.NONE, memo_number(std_pickle.LONG_BINPUT, 2 ** 26, 4)],
     "stores memo entry 67108864 while it holds 0"),
    ([std_pickle.NONE, memo_number(std_pickle.LONG_BINPUT, 2 ** 31, 4)],
     "stores memo entry 2147483648 while it holds 0"),
    ([std_pickle.NONE, std_pickle.MEMOIZE, memo_number(std_pickle.BINPUT, 2, 1)],
     "stores memo entry 2 while it holds 1"),
    ([std_pickle.NONE, std_pickle.PUT + b"99999999\n"], "stores memo entry 99999999 while it holds 0"),
    ([memo_number(std_pickle.LONG_BINGET, 2 ** 31, 4)], "reads memo entry 2147483648, which it never stored"),
    ([std_pickle.NONE, std_pickle.MEMOIZE, memo_number(std_pickle.BINGET, 1, 1)],
     "reads memo entry 1, which it never stored"),
])
def test_unpickle_refuses_memo_numbers_past_what_was_stored(items, message, tmp_path):
    error, peak = refusal_and_peak_memory(stream(items), tmp_path)
    assert str(error).startswith("snapshot file " + message)
    assert peak < 2 ** 20


def claimed(opcode, length, width):
    return opcode + length.to_bytes(width, "little") + b"x"


CUT = "is malformed at byte 2: it ends inside an opcode's argument"


@pytest.mark.parametrize("payload, message", [
    (stream(claimed(std_pickle.BINUNICODE8, 2 ** 40, 8)), CUT),
    (stream(claimed(std_pickle.BINBYTES8, 2 ** 33, 8)), CUT),
    (stream(claimed(std_pickle.BINUNICODE, 2 ** 31, 4)), CUT),
    (stream(claimed(std_pickle.FRAME, 2 ** 40, 8)),
     "is malformed at byte 2: a frame claims more bytes than the file holds"),
    (stream(std_pickle.LONG4 + b"\xff\xff\xff\xff"), "is malformed at byte 2: a length is negative"),
    (stream(std_pickle.PROTO + b"\x02"), "changes its protocol at byte 2; a pickle states it once"),
    (stream(std_pickle.POP), "is malformed at byte 2: it takes more objects than the stack holds"),
    (stream(1, MARK, std_pickle.APPEND), "is malformed at byte 6: it takes more objects than the stack holds"),
    (stream(std_pickle.EMPTY_DICT, MARK, 1, std_pickle.SETITEMS),
     "is malformed at byte 7: a dictionary is given an odd number of items"),
    (stream(TUPLE), "is malformed at byte 2: it takes a mark it never set"),
    (stream(1, std_pickle.BINPERSID), "uses the BINPERSID opcode, which no snapshot is written with"),
    (stream(std_pickle.PERSID + b"1\n"), "uses the PERSID opcode, which no snapshot is written with"),
    (stream(std_pickle.EXT1 + b"\x01"), "uses the EXT opcode, which no snapshot is written with"),
    (stream(MARK, std_pickle.INST + b"collections\nOrderedDict\n"),
     "uses the INST opcode, which no snapshot is written with"),
    (stream(MARK, "collections", "OrderedDict", GLOBAL, std_pickle.OBJ),
     "uses the OBJ opcode, which no snapshot is written with"),
    (stream(std_pickle.NEXT_BUFFER), "uses the NEXT_BUFFER opcode, which no snapshot is written with"),
    (stream(1, 2, GLOBAL), "names a global with an int, not a text"),
], ids=["unicode8", "bytes8", "unicode", "frame", "long4", "protocol", "pop", "append", "setitems", "tuple",
        "binpersid", "persid", "ext", "inst", "obj", "next_buffer", "stack_global"])
def test_unpickle_refuses_malformed_streams_before_allocating(payload, message, tmp_path):
    error, peak = refusal_and_peak_memory(payload, tmp_path)
    assert str(error) == "snapshot file " + message
    assert peak < 2 ** 20


@pytest.mark.parametrize("payload, error", [
    (b"", EOFError),  # the stock loader's own errors, for a stream that ends early or holds no opcode
    (std_pickle.PROTO + b"\x04" + std_pickle.NONE, EOFError),
    (std_pickle.PROTO + b"\x04\xff.", std_pickle.UnpicklingError),
    (std_pickle.PROTO + b"\x09N.", ValueError),
])
def test_unpickle_leaves_a_stream_that_stops_early_to_the_stock_loader(payload, error, tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(payload)
    with pytest.raises(error):
        unpickle(str(path))


def doubled(levels):
    """t_0 = None, t_k = (t_k-1, t_k-1) through the memo: 11 bytes a level, 2 ** levels leaves."""
    items = [std_pickle.NONE, std_pickle.MEMOIZE, std_pickle.POP]
    for level in range(1, levels + 1):
        get = memo_number(std_pickle.BINGET, level - 1, 1)
        items += [get, get, std_pickle.TUPLE2, std_pickle.MEMOIZE, std_pickle.POP]
    return items + [memo_number(std_pickle.BINGET, levels, 1)]


def filled_after_sharing(levels):
    """l_k = [l_k-1, l_k-1], each list put into the next while it is still empty and filled afterwards."""
    items = [std_pickle.EMPTY_LIST, std_pickle.MEMOIZE, std_pickle.POP] * (levels + 1)
    for level in range(levels, 0, -1):
        outer, inner = memo_number(std_pickle.BINGET, level, 1), memo_number(std_pickle.BINGET, level - 1, 1)
        items += [outer, inner, std_pickle.APPEND, inner, std_pickle.APPEND, std_pickle.POP]
    return items + [memo_number(std_pickle.BINGET, levels, 1)]


EXPANDS = "snapshot file expands to more than"


@pytest.mark.parametrize("items, message", [
    ([b"}", doubled(40), std_pickle.NONE, std_pickle.SETITEM], EXPANDS),  # a dictionary key, hashed as it loads
    ([MARK, doubled(40), std_pickle.FROZENSET], EXPANDS),
    ([b"}", "ospf", b"}", "uut", doubled(40), std_pickle.SETITEM, std_pickle.SETITEM], EXPANDS),  # a feature value
    (filled_after_sharing(40), EXPANDS),
    (load_type("str", doubled(40)), NEVER % ("builtins.str", "tuple")),
])
def test_unpickle_bounds_what_shared_parts_expand_to(items, message, tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(stream(items))
    assert len(path.read_bytes()) < 800
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value).startswith(message)


def doubled_from(first, levels, memo):
    """t_1 = (memo[first], memo[first]), t_k = (t_k-1, t_k-1), stored from `memo` on; the last is left."""
    items, held = [], first
    for level in range(levels):
        get = memo_number(std_pickle.BINGET, held, 1)
        items += [get, get, std_pickle.TUPLE2, std_pickle.MEMOIZE, std_pickle.POP]
        held = memo + level
    return items + [memo_number(std_pickle.BINGET, held, 1)]


def test_unpickle_bounds_a_loop_reached_again_from_outside(tmp_path):
    """a = [b, big], b = [a]: b leads on to everything a holds, however the loop is entered first, so
    16,384 references to b expand to a billion objects (as a printout of them would be long)."""
    items = [std_pickle.EMPTY_LIST, std_pickle.MEMOIZE,  # a: memo 0
             std_pickle.EMPTY_LIST, std_pickle.MEMOIZE,  # b: memo 1
             memo_number(std_pickle.BINGET, 0, 1), std_pickle.APPEND, std_pickle.APPEND,  # b = [a], a = [b]
             std_pickle.NONE, std_pickle.MEMOIZE, std_pickle.POP,  # None: memo 2
             doubled_from(2, 15, 3), std_pickle.APPEND, std_pickle.POP,  # a = [b, 32,768 Nones]
             doubled_from(1, 14, 18)]
    path = tmp_path / "golden"
    path.write_bytes(stream(items))
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    assert str(error.value).startswith(EXPANDS)


def test_unpickle_keeps_ordinary_sharing(tmp_path):
    status = "".join(["u", "p"])  # one text, which the pickler writes once and then reads from its memo
    path = tmp_path / "texts"
    path.write_bytes(dill.dumps({"ospf": {"uut": [status] * 300000}}))
    assert unpickle(str(path))["ospf"]["uut"] == ["up"] * 300000
    shared = {"leaves": list(range(1000))}
    looped = []
    looped.append(looped)
    data = {"ospf": {"uut%d" % n: shared for n in range(60)}, "bgp": {"uut": looped}, "deep": doubled_value(12)}
    path = tmp_path / "golden"
    path.write_bytes(dill.dumps(data))
    loaded = unpickle(str(path))
    assert loaded["ospf"] == data["ospf"] and loaded["ospf"]["uut0"] is loaded["ospf"]["uut59"]
    assert loaded["bgp"]["uut"][0] is loaded["bgp"]["uut"] and loaded["deep"] == data["deep"]


def doubled_value(levels):
    value = None
    for _ in range(levels):
        value = (value, value)
    return value


def test_snapshot_unpickler_leaves_the_file_after_its_stream(tmp_path):
    path = tmp_path / "two"
    with open(path, "wb") as f:
        dill.dump({"a": 1}, f)
        dill.dump([2], f)
        f.write(b"rest")
    with open(path, "rb") as f:
        reader = profile.SnapshotUnpickler(f)
        assert reader.load() == {"a": 1} and reader.load() == [2] and f.read() == b"rest"


class PlainReader(object):
    """A file that can only be read, as a pipe is."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)
        self.read, self.readline = self.stream.read, self.stream.readline


def test_snapshot_unpickler_reads_a_file_that_cannot_seek():
    assert profile.SnapshotUnpickler(PlainReader(dill.dumps({"a": [1]}) + b"rest")).load() == {"a": [1]}


def test_a_later_stream_cannot_fill_what_an_earlier_one_left_in_the_memo(tmp_path):
    """The stock loader keeps its memo between loads and numbers on after it: entry 0 is the class."""
    qdict = ["skelda.conf.base.utils", "QDict", GLOBAL]
    later = stream(qdict, b")", NEWOBJ, std_pickle.MEMOIZE, memo_number(std_pickle.BINGET, 0, 1), *CLASS_STATE,
                   "__eq__", 1, std_pickle.SETITEM, std_pickle.TUPLE2, BUILD)
    path = tmp_path / "two"
    path.write_bytes(stream(qdict, std_pickle.MEMOIZE) + later)
    before = dict(vars(QDict))
    with open(path, "rb") as f:
        reader = profile.SnapshotUnpickler(f)
        assert reader.load() is QDict
        with pytest.raises(std_pickle.UnpicklingError) as error:
            reader.load()
    assert str(error.value) == FILLS % ("BUILD", "an object of an earlier stream")
    assert dict(vars(QDict)) == before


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

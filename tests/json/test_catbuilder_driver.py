"""The catalogue worker, the make entry points and the conversion into the older flat layout."""
import json
import os
import pickle
import stat

import pytest
import yaml

from skelda.abstract import VersionRange
from skelda.json import catbuilder as C


class Maker:
    """A maker as the worker needs it: `make` fills `output`."""

    def __init__(self, output, fail=None):
        self.catalogue, self.fail, self.made = output, fail, 0

    def make(self):
        self.made += 1
        if self.fail:
            raise self.fail
        return "ignored"

    @property
    def output(self):
        return self.catalogue


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


# --- _worker --------------------------------------------------------------------------------------

def test_worker_writes_the_json_text(tmp_path):
    out = tmp_path / "a" / "b" / "cat.json"
    tree = {"tokens": {"os": ["zelk"]}, "token_order": ["os"], "Zed": (1, 2.5), "alpha": {"doc": "caf\u00e9 \U0001f600",
            "none": None, "ok": True, "empty": {}, "list": []}, "rng": VersionRange("1.0", "2.0")}
    maker = Maker(tree)
    assert C._worker((maker, str(out))) is None and maker.made == 1
    text = out.read_text()
    assert text == ('{\n  "Zed": [\n    1,\n    2.5\n  ],\n  "alpha": {\n    "doc": "caf\\u00e9 \\ud83d\\ude00",\n'
                    '    "empty": {},\n    "list": [],\n    "none": null,\n    "ok": true\n  },\n'
                    '  "rng": {\n    "max": "2.0",\n    "min": "1.0"\n  },\n  "token_order": [\n    "os"\n  ],\n'
                    '  "tokens": {\n    "os": [\n      "zelk"\n    ]\n  }\n}')
    C._worker(payload=[Maker({}), str(out)])
    assert out.read_text() == "{}"  # the longer old file replaced whole
    assert files_in(out.parent) == ["cat.json"]


def test_worker_paths(tmp_path, monkeypatch):
    (tmp_path / "x" / "y").mkdir(parents=True)
    C._worker((Maker({"a": 1}), str(tmp_path / "x" / "y" / ".." / "cat.json")))
    assert json.loads((tmp_path / "x" / "cat.json").read_text()) == {"a": 1}
    monkeypatch.chdir(tmp_path)
    C._worker((Maker({"b": 1}), "bare.json"))
    assert (tmp_path / "bare.json").read_text() == '{\n  "b": 1\n}'


def test_worker_failures_leave_the_previous_catalogue(tmp_path):
    out = tmp_path / "cat.json"
    out.write_text("previous")
    for payload in [(Maker({}),), (Maker({}), str(out), 3), 5]:
        with pytest.raises((ValueError, TypeError)):
            C._worker(payload)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        C._worker([1])
    with pytest.raises(KeyError):
        C._worker((Maker({}, fail=KeyError("x")), str(tmp_path / "new" / "cat.json")))
    assert not (tmp_path / "new").exists()  # make failed: no folder
    with pytest.raises(TypeError, match="not JSON serializable"):
        C._worker((Maker({"bad": object()}), str(out)))
    with pytest.raises(NotADirectoryError):
        C._worker((Maker({}), str(out / "under" / "cat.json")))
    assert out.read_text() == "previous" and files_in(tmp_path) == ["cat.json"]


def write_worker_catalogue(path):
    C._worker((Maker({"a": 1}), str(path)))


def write_old_format(path):
    source = path.parent / "cat.json"
    source.write_text(json.dumps({"tokens": {}}))
    C.convert_to_old_format(str(source))


@pytest.mark.parametrize("write, name, content", [
    (write_worker_catalogue, "cat.json", '{\n  "a": 1\n}'),
    (write_old_format, "cat_old.json", '{\n  "tokens": {}\n}'),
], ids=["worker", "old-format"])
def test_a_catalogue_behind_a_link_is_replaced_where_it_lies(tmp_path, write, name, content):
    kept, out = tmp_path / "kept", tmp_path / "out"
    kept.mkdir()
    out.mkdir()
    (kept / name).write_text("previous")
    os.chmod(kept / name, 0o640)
    os.symlink("../kept/" + name, out / name)
    write(out / name)
    assert os.readlink(out / name) == "../kept/" + name and (kept / name).read_text() == content
    assert stat.S_IMODE(os.stat(kept / name).st_mode) == 0o640 and files_in(kept) == [name]


def test_worker_with_the_real_makers(tmp_path):
    datafile = tmp_path / "df.yaml"
    datafile.write_text(yaml.safe_dump({"root_directories": {}}))
    maker = C.MakeTriggersVerifications(str(datafile), "triggers")
    maker.output["tokens"].extend(["b", "a"])
    C._worker((maker, str(tmp_path / "t.json")))
    assert (tmp_path / "t.json").read_text() == '{\n  "testcases": [],\n  "tokens": [\n    "a",\n    "b"\n  ]\n}'


def test_worker_and_makers_pickle(tmp_path):
    assert pickle.loads(pickle.dumps(C._worker)) is C._worker
    assert pickle.loads(pickle.dumps(C.make_all)) is C.make_all


# --- entry points ------------------------------------------------------------------------------------

KINDS = ["parsers", "apis", "ops", "models", "triggers", "verifications", "clean"]
MAKERS = {"parsers": C.MakeParsers, "apis": C.MakeApis, "ops": C.MakeOps, "clean": C.MakeClean,
          "models": C.MakeModels, "triggers": C.MakeTriggersVerifications,
          "verifications": C.MakeTriggersVerifications}


@pytest.fixture
def table(tmp_path, monkeypatch):
    """DATAFILES over generator datafiles in tmp_path: one entry per kind; returns the table."""
    datafiles = {}
    for kind in KINDS:
        content = ({"repo_path_conf": "C", "repo_path_ops": "O", "branch": "b", "style": "github"}
                   if kind == "models" else {"nothing": 1})
        source = tmp_path / "gen" / ("%s.yaml" % kind)
        source.parent.mkdir(exist_ok=True)
        source.write_text(yaml.safe_dump(content))
        datafiles[kind] = {str(source): str(tmp_path / "gen" / ".." / "out" / ("github_%s.json" % kind))}
    monkeypatch.setattr(C, "DATAFILES", datafiles)
    return datafiles


@pytest.fixture
def recorder(monkeypatch):
    calls = []
    monkeypatch.setattr(C, "pcall", lambda fn, **kw: calls.append((fn, kw)) or ["ignored"])
    return calls


@pytest.mark.parametrize("entry, kinds", [
    ("make_all", ["parsers", "apis", "ops", "clean", "models", "triggers", "verifications"]),
    ("make_skeldalibs", ["apis", "ops", "clean", "models", "triggers", "verifications"]),
    ("make_skelda", ["models", "triggers", "verifications"]),
    ("make_skeldaparser", ["parsers"]),
])
def test_combined_builds_hand_every_pair_to_one_parallel_call(table, recorder, entry, kinds):
    assert getattr(C, entry)() is None
    [(fn, kwargs)] = recorder
    assert fn is C._worker and list(kwargs) == ["payload"]
    payloads = kwargs["payload"]
    assert type(payloads) is list and all(type(p) is tuple and len(p) == 2 for p in payloads)
    assert [type(m) for m, _ in payloads] == [MAKERS[k] for k in kinds]
    assert [out for _, out in payloads] == [next(iter(table[k].values())) for k in kinds]
    assert [m.type_ for m, _ in payloads if type(m) is C.MakeTriggersVerifications] == \
        [k for k in kinds if k in ("triggers", "verifications")]
    assert not (next(iter(table["parsers"].values())) and os.path.exists(os.path.dirname(payloads[0][1])))


def test_entries_in_table_order_and_empty_kinds(table, recorder, tmp_path):
    table["apis"] = {str(tmp_path / "gen" / "clean.yaml"): "one.json", str(tmp_path / "gen" / "apis.yaml"): "two.json"}
    table["parsers"] = {}
    C.make_skeldaparser()
    assert recorder[-1][1] == {"payload": []}
    C.make_skeldalibs()
    payloads = recorder[-1][1]["payload"]
    assert [(type(m), out) for m, out in payloads[:3]] == [(C.MakeApis, "one.json"), (C.MakeApis, "two.json"),
                                                         (C.MakeOps, next(iter(table["ops"].values())))]
    assert len(payloads) == 7 and payloads[0][0] is not payloads[1][0]


def test_a_failing_constructor_stops_before_the_parallel_call(table, recorder, tmp_path):
    missing = str(tmp_path / "missing.yaml")
    table["verifications"] = {missing: str(tmp_path / "v.json")}
    with pytest.raises(FileNotFoundError):
        C.make_all()
    assert recorder == [] and not (tmp_path / "out").exists()
    del table["clean"]
    with pytest.raises(KeyError):
        C.make_skeldalibs()


def test_single_kind_builds_write_their_files(table, tmp_path, monkeypatch):
    monkeypatch.setattr(C, "pcall", None)
    for kind in ["apis", "ops", "clean", "models", "triggers", "verifications"]:
        assert getattr(C, "make_" + kind)() is None
    out = tmp_path / "out"
    assert files_in(out) == sorted("github_%s.json" % k for k in KINDS if k != "parsers")
    assert json.loads((out / "github_triggers.json").read_text()) == {"testcases": [], "tokens": []}
    assert json.loads((out / "github_apis.json").read_text()) == {"tokens": {}}
    assert json.loads((out / "github_models.json").read_text())["bgp"]["conf"] == "C/conf/bgp"
    seen = []
    monkeypatch.setattr(C, "_worker", seen.append)
    C.make_verifications()
    [(maker, path)] = seen
    assert maker.type_ == "verifications" and path == next(iter(table["verifications"].values()))
    table["ops"] = {}
    C.make_ops()
    assert len(seen) == 1


def test_make_all_through_the_forked_parallel_call_equals_serial_builds(table, tmp_path, monkeypatch):
    from trovan.async_ import pcall
    monkeypatch.setattr(C, "pcall", pcall)
    C.make_all()
    parallel = {p.name: p.read_text() for p in (tmp_path / "out").iterdir()}
    for path in (tmp_path / "out").iterdir():
        path.unlink()
    for kind in ["parsers", "apis", "ops", "clean", "models", "triggers", "verifications"]:
        (source, out), = table[kind].items()
        maker = MAKERS[kind](source, kind) if kind in ("triggers", "verifications") else MAKERS[kind](source)
        C._worker((pickle.loads(pickle.dumps(maker)), out))
    serial = {p.name: p.read_text() for p in (tmp_path / "out").iterdir()}
    assert len(parallel) == 7 and parallel == serial


# --- the older flat layout --------------------------------------------------------------------------

NODE = {"tokens": {"os": "zelk"}, "module_name": "m", "doc": "d"}


def catalogue():
    return {
        "tokens": {"os": ["zelk", "vexa"], "platform": ["zk9"]},
        "token_order": ["os", "platform"],
        "one": {"folders": {"d1": {"tokens": {"os": "zelk"}, "folders": {"d2": dict(NODE, folders={})}}},
                "doc": "on the top node"},
        "two": {"folders": {}, "doc": "top only"},
        "three": {"folders": {"b": {"tokens": {}, "folders": {"same": dict(NODE, doc="in b")}},
                              "a": {"tokens": {}, "folders": {"same": dict(NODE, doc="in a")}}}},
    }


@pytest.mark.parametrize("name, expected", [("cat.json", "cat_old.json"), ("cat", "cat_old"), (".cat", ".cat_old"),
                                            ("cat.tar.json", "cat.tar_old.json"), ("a.b/cat", "a.b/cat_old")])
def test_old_format_paths(tmp_path, name, expected):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps({"tokens": {}}))
    assert C.convert_to_old_format(str(path)) is None
    assert (tmp_path / expected).read_text() == '{\n  "tokens": {}\n}'


def test_old_format_content(tmp_path):
    path = tmp_path / "cat.json"
    path.write_text(json.dumps(catalogue()))
    C.convert_to_old_format(str(path))
    old = tmp_path / "cat_old.json"
    converted = json.loads(old.read_text())
    assert converted == {
        "tokens": {"os": ["zelk", "vexa"], "platform": ["zk9"]},
        "one": {"d1": {}, "d2": {"module_name": "m", "doc": "d"}},
        "two": {},
        "three": {"a": {}, "b": {}, "same": {"module_name": "m", "doc": "in a"}},  # the branch visited last
    }
    first = old.read_text()
    assert first.startswith('{\n  "one": {\n    "d1": {},') and not first.endswith("\n")
    old.write_text("x" * 5000)
    C.convert_to_old_format(str(path))
    assert old.read_text() == first


@pytest.mark.parametrize("change, error, match", [
    (lambda c: c.update(extend_info=["x"]), TypeError, None),
    (lambda c: c.update(testcases=[]), TypeError, None),
    (lambda c: c.pop("tokens"), KeyError, "tokens"),
    (lambda c: c["one"]["folders"]["d1"].pop("tokens"), ValueError, 'No "tokens" in data'),
    (lambda c: c["one"]["folders"]["d1"]["folders"]["d2"].pop("tokens"), ValueError, 'No "tokens" in data'),
    (lambda c: c.update(T={"top": {}}), KeyError, "folders"),
])
def test_old_format_failures_write_nothing(tmp_path, change, error, match):
    cat = catalogue()
    change(cat)
    path = tmp_path / "cat.json"
    path.write_text(json.dumps(cat))
    with pytest.raises(error, match=match):
        C.convert_to_old_format(str(path))
    assert files_in(tmp_path) == ["cat.json"]


def test_convert_format_leaves_its_argument():
    folders = catalogue()["one"]["folders"]
    before = json.dumps(folders)
    flat = C._convert_format(folders)
    assert json.dumps(folders) == before and flat["d2"]["doc"] is folders["d1"]["folders"]["d2"]["doc"]
    cyclic = {"tokens": {}}
    cyclic["folders"] = {"x": cyclic}
    with pytest.raises(RecursionError):
        C._convert_format({"x": cyclic})
    with pytest.raises(FileNotFoundError):
        C.convert_to_old_format("/nonexistent/cat.json")


def test_workers_in_fresh_processes(table, tmp_path):
    import multiprocessing
    payloads = []
    for kind in ("models", "triggers"):
        (source, out), = table[kind].items()
        maker = MAKERS[kind](source, kind) if kind == "triggers" else MAKERS[kind](source)
        payloads.append((maker, out))
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(C._worker, payloads) == [None, None]
    assert files_in(tmp_path / "out") == ["github_models.json", "github_triggers.json"]

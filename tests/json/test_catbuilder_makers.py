"""Maker construction, the `output` property, `_expand`, the model catalogue, and the makers as Python classes."""
import copy
import json
import logging
import pathlib
import pickle

import pytest
import yaml

from _hostile_yaml import base_60, merge_chain, shared_text
from skelda.json import catbuilder as C


def write(tmp_path, content, name="df.yaml"):
    path = tmp_path / name
    path.write_text(content if isinstance(content, str) else yaml.safe_dump(content))
    return str(path)


# --- construction -----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, row", [(C.MakeParsers, "parsers"), (C.MakeApis, "apis"), (C.MakeClean, "clean")])
def test_scanner_constructors(tmp_path, monkeypatch, cls, row):
    for key in ("parsers", "apis", "clean"):
        monkeypatch.setitem(C.PACKAGE_LOCATIONS, key, "/w/r/p/k/src")
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, row, "/w/r/p/%s/src" % row)
    loaded = {"root_directories": {"a": {"root": "x"}}}
    by_path = cls(write(tmp_path, loaded))
    given = {"mine": 1}
    by_dict = cls(given)
    expected = "/w/r/p/%s/src" % row if cls is C.MakeParsers else "/w/r"
    for maker, datafile in [(by_path, loaded), (by_dict, given)]:
        assert vars(maker) == {"datafile": datafile, "_output": {"tokens": {}}, "package_location": expected}
    assert by_dict.datafile is given
    assert "datafile" not in vars(cls(pathlib.Path("x.yaml")))
    assert cls(write(tmp_path, "", "empty.yaml")).datafile is None


@pytest.mark.parametrize("location, expected", [("/w/r/p/k/src", "/w/r"), ("/w/r/p/k/src/", "/w/r/p/k/src/"),
                                                ("/w/r/p/ksrc", "/w"), ("/src", ""), ("src", "")])
def test_src_rule_of_the_clean_maker(monkeypatch, location, expected):
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "clean", location)
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "apis", "/api/location")
    assert C.MakeClean({}).package_location == expected
    assert C.MakeClean(datafile={}).package_location == expected


def test_constructor_failures(tmp_path):
    for cls in (C.MakeParsers, C.MakeApis, C.MakeClean, C.MakeModels):
        with pytest.raises(FileNotFoundError):
            cls(str(tmp_path / "missing.yaml"))
    with pytest.raises(yaml.YAMLError):
        C.MakeApis(write(tmp_path, "a: [\n"))
    with pytest.raises(TypeError):
        C.MakeParsers()


@pytest.mark.parametrize("content, refused", [
    (merge_chain(), "nodes (the document holds 21)"),  # the loader alone would copy 9 ** 9 pairs
    (shared_text(5), "characters (the document holds 10011)"),  # 10 kB copied out 59,049 times
], ids=["merge-chain", "shared-text"])
@pytest.mark.parametrize("cls", [C.MakeParsers, C.MakeApis, C.MakeClean, C.MakeModels])
def test_datafiles_whose_aliases_multiply_them_are_refused_before_they_are_built(tmp_path, cls, content, refused):
    path = write(tmp_path, content)
    with pytest.raises(ValueError) as raised:
        cls(path)
    assert str(raised.value) == "%s: YAML aliases expand to more than %d %s; refusing to expand it" % (
        path, 100210 if "nodes" in refused else 1100110, refused)


@pytest.mark.parametrize("cls", [C.MakeParsers, C.MakeOps, C.MakeModels])
def test_a_datafile_of_a_number_that_costs_more_than_its_text_is_refused_before_it_is_built(tmp_path, cls):
    path = write(tmp_path, base_60())  # a megabyte: 22 s to build
    with pytest.raises(ValueError) as raised:
        cls(path)
    assert str(raised.value) == (
        "%s: a YAML base-60 integer of 524286 places passes the limit of 2419 places (its place values pass "
        "10 ** 4300, the interpreter's digit limit); refusing to build it" % path)


# --- the output property --------------------------------------------------------------------------

def test_output_reads_sort_and_hand_out_the_stored_catalogue():
    maker = C.MakeApis({})
    stored = {"tokens": {"os": ["b", "a", "c"], "rev": []}, "extend_info": ["b", "a", "c"], "x": {}}
    maker.output = stored
    first_list = stored["tokens"]["os"]
    got = maker.output
    assert got is stored and maker._output is stored
    assert stored == {"tokens": {"os": ["a", "b", "c"], "rev": []}, "extend_info": ["c", "b", "a"], "x": {}}
    assert stored["tokens"]["os"] is not first_list and first_list == ["b", "a", "c"]
    assert maker.output == stored  # reading again changes nothing


def test_output_of_other_stored_values():
    maker = C.MakeModels.__new__(C.MakeModels)
    maker.output = {"acl": {"file": "x"}}
    assert maker.output == {"acl": {"file": "x"}}
    maker.output = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        maker.output
    maker.output = {"tokens": {"os": ["a", 1]}}
    with pytest.raises(TypeError):
        maker.output
    with pytest.raises(AttributeError):
        C.MakeOps.__new__(C.MakeOps).output


# --- _expand and the environment path ----------------------------------------------------------------

def test_expand(monkeypatch):
    monkeypatch.setattr(C, "get_environment_path", lambda: "/venv")
    maker = C.MakeApis({})
    name = "".join(["plain", "/path"])
    assert maker._expand(name) is name
    assert maker._expand("$env(VIRTUAL_ENV)/a/$env(VIRTUAL_ENV)") == "/venv/a//venv"
    assert C.MakeOps.__new__(C.MakeOps)._expand("$env(VIRTUAL_ENV)") == "/venv"
    monkeypatch.setattr(C, "get_environment_path", None)
    assert maker._expand("no marker") == "no marker"  # the path is not looked up


def test_get_environment_path(monkeypatch):
    import sys
    monkeypatch.setenv("VIRTUAL_ENV", "/env/here")
    monkeypatch.setattr(sys, "base_prefix", sys.prefix)
    assert C.get_environment_path() == sys.prefix
    monkeypatch.setattr(sys, "base_prefix", "/base")
    assert C.get_environment_path() == "/env/here"
    monkeypatch.delenv("VIRTUAL_ENV")
    with pytest.raises(KeyError):
        C.get_environment_path()
    monkeypatch.setattr(sys, "base_prefix", sys.prefix)
    monkeypatch.setattr(sys, "real_prefix", "/real", raising=False)
    with pytest.raises(KeyError):
        C.get_environment_path()


# --- models -----------------------------------------------------------------------------------------

def test_model_constants():
    assert len(C.MakeModels.AVAILABLE_OPS_CONF_FEATURES) == 28 and C.MakeModels.MODELS_ONLY == []
    assert C.MakeModels.ONLY_CONF == ["l2vpn", "segment_routing"] and C.MakeModels.ONLY_OPS == ["lag", "platform"]


@pytest.mark.parametrize("style, conf, ops", [
    ("bitbucket", "C{branch}/conf/bgpB", "O/ops/bgpB"),
    ("github", "CB/conf/bgp", "O/ops/bgp"),
])
def test_model_catalogue(tmp_path, caplog, style, conf, ops):
    maker = C.MakeModels(write(tmp_path, {"repo_path_conf": "C{branch}", "repo_path_ops": "O", "branch": "B",
                                          "style": style}))
    assert maker.output == {}
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    assert maker.make() is None
    assert [r.getMessage() for r in caplog.records] == ["Learning 'Models'"]
    out = maker.output
    assert len(out) == 32 and out["bgp"] == {"file": "_models/bgp.pdf", "conf": conf, "ops": ops}
    assert out["prefix_list"]["file"] == "_models/prefix_list.pdf"
    assert out["l2vpn"]["ops"] == "" and out["l2vpn"]["conf"] and out["lag"]["conf"] == "" and out["lag"]["ops"]
    assert maker.conf_repo == ("CB" if style == "github" else "C{branch}")
    again = copy.deepcopy(out)
    maker.make()
    assert maker.output == again


def test_model_failures(tmp_path):
    with pytest.raises(KeyError) as raised:
        C.MakeModels(write(tmp_path, {"repo_path_conf": "C", "repo_path_ops": "O"}))
    assert raised.value.args == ("branch",)
    with pytest.raises(TypeError):
        C.MakeModels({"repo_path_conf": "C"})
    with pytest.raises(TypeError):
        C.MakeModels(write(tmp_path, "", "empty.yaml"))
    maker = C.MakeModels(write(tmp_path, {"repo_path_conf": "C", "repo_path_ops": "O", "branch": "B", "style": "svn"}))
    with pytest.raises(ValueError, match="Unsupported url style 'svn' of the model datafile"):
        maker.make()
    assert maker.output == {}


# --- the makers as Python classes -------------------------------------------------------------------------

def test_classes_are_plain_python_classes():
    for cls in (C.MakeParsers, C.MakeApis, C.MakeOps, C.MakeModels):
        assert cls.__bases__ == (object,) and type(cls) is type
        assert isinstance(cls.__dict__["output"], property)
    assert C.MakeClean.__bases__ == (C.MakeApis,) and "output" not in C.MakeClean.__dict__
    assert "IGNORE_DIR" not in C.MakeClean.__dict__ and C.MakeClean.IGNORE_FILE == ["__init__.py", "base.py", "common.py"]
    assert C.MakeParsers.TAB_WIDTH == 4 and C.MakeOps.IGNORE_DIR[-1] == "utils"
    assert issubclass(C.SkeldaJsonEncoder, json.JSONEncoder)


class Extended(C.MakeClean):
    """As the clean extension does: no base constructor, its own attributes."""

    def __init__(self, package):
        self.output = {"tokens": {}}
        self.package = package


def test_pickling_and_subclassing(tmp_path):
    maker = C.MakeApis({"root_directories": {}})
    maker.output["tokens"]["os"] = ["b", "a"]
    clone = pickle.loads(pickle.dumps(maker))
    assert type(clone) is C.MakeApis and vars(clone) == vars(maker)
    ext = pickle.loads(pickle.dumps(Extended("pkg")))
    assert vars(ext) == {"_output": {"tokens": {}}, "package": "pkg"} and ext.output == {"tokens": {}}
    models = C.MakeModels(write(tmp_path, {"repo_path_conf": "C", "repo_path_ops": "O", "branch": "B", "style": "github"}))
    assert vars(pickle.loads(pickle.dumps(models))) == vars(models)


# --- the encoder ----------------------------------------------------------------------------------------

def test_encoder_writes_version_ranges_as_their_bounds():
    from skelda.abstract import VersionRange
    catalogue = {"tokens": {"revision": [VersionRange("1.0", "2.0"), VersionRange(None, 3)]}, "é": "\U0001f600"}
    text = json.dumps(catalogue, cls=C.SkeldaJsonEncoder, indent=2, sort_keys=True, separators=(",", ": "))
    assert json.loads(text) == {"tokens": {"revision": [{"max": "2.0", "min": "1.0"}, {"max": "3", "min": "None"}]},
                                "é": "\U0001f600"}
    assert '"max": "2.0",\n        "min": "1.0"' in text and "\\u00e9" in text and "\\ud83d\\ude00" in text
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        json.dumps({"a": {1}}, cls=C.SkeldaJsonEncoder)

    class Mine(C.SkeldaJsonEncoder):
        def default(self, obj):
            return sorted(obj) if isinstance(obj, set) else super().default(obj)

    assert json.dumps([{2, 1}, VersionRange("1", "2")], cls=Mine) == '[[1, 2], {"min": "1", "max": "2"}]'

"""The trigger and verification maker: construction, `output`, `_find_diff`, `_expand` and the catalogue
build over testcase classes and their variant directories."""
import logging
import pickle

import pytest
import yaml

from skelda.json import catbuilder as C

M = C.MakeTriggersVerifications
CLASS = "class M:\n    %r\n    schema = {'a': int}\n"


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content if isinstance(content, str) else yaml.safe_dump(content, sort_keys=False))
    return str(path)


def cls(doc, extra=""):
    return CLASS % doc + extra


# --- construction, output, _find_diff, _expand --------------------------------------------------------

@pytest.mark.parametrize("type_, mode, location, expected", [
    ("triggers", "trigger", "/w/lib/pkgs/sdk/src", "/w/lib/pkgs"),
    ("verifications", "verification", "/w/parser/src", "/w/parser"),
    ("trigger", "verification", "/w/parser/src", "/w/parser"),
    ("triggers", "trigger", "/w/lib/mysrc", "/w"),
    ("verifications", "verification", "/w/lib/mysrc", "/w/lib"),
    ("triggers", "trigger", "/w/lib/src/", "/w/lib/src/"),
    ("verifications", "verification", "/opt/env/lib/packages", "/opt/env/lib/packages"),
])
def test_construction(tmp_path, monkeypatch, type_, mode, location, expected):
    row = "apis" if mode == "trigger" else "parsers"
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "apis", "/other/apis")
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "parsers", "/other/parsers")
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, row, location)
    loaded = {"root_directories": {"r": {"root": "x"}}}
    maker = M(write(tmp_path / "df.yaml", loaded), type_)
    assert list(vars(maker).items()) == [("_output", {"tokens": [], "testcases": []}), ("datafile", loaded),
                                         ("type_", type_), ("mode", mode), ("package_location", expected)]
    assert M(type_=type_, datafile=write(tmp_path / "e.yaml", "")).datafile is None


def test_construction_failures_and_constants(tmp_path):
    with pytest.raises(FileNotFoundError):
        M(str(tmp_path / "missing.yaml"), "triggers")
    with pytest.raises(yaml.YAMLError):
        M(write(tmp_path / "bad.yaml", "a: !!python/name:os.system\n"), "triggers")
    with pytest.raises(TypeError):
        M(write(tmp_path / "ok.yaml", "{}"))
    assert M.CONTEXTS == ["cli", "yang", "xml", "rest"]
    assert M.IGNORE_DIR == [".git", "__pycache__", "tests"] and M.IGNORE_FILE == ["__init__.py"]
    assert M.__bases__ == (object,) and isinstance(M.__dict__["output"], property)


def test_output_property():
    maker = M.__new__(M)
    stored = {"tokens": ["b", "a", "zelk"], "testcases": ["z", "a"], "extend_info": {"x": 1, "z": 2, "y": 3}}
    tokens = stored["tokens"]
    maker.output = stored
    assert maker.output is stored and maker._output is stored
    assert stored == {"tokens": ["a", "b", "zelk"], "testcases": ["z", "a"], "extend_info": ["z", "y", "x"]}
    assert stored["tokens"] is tokens  # in place: a name held is found again after any read
    assert maker.output == stored
    maker.output = {"x": 1}
    assert maker.output == {"x": 1}


@pytest.mark.parametrize("l1, l2, expected", [
    ("/r/t".split("/"), "/r/t/x/y".split("/"), ["x", "y"]),
    ("/r/t".split("/"), "/r/t".split("/"), []),
    (["a", "b", "c"], ["a", "b"], [None]),
    (["a", "b"], ["b", "a"], ["b", "a"]),
    ([None], [], []),
    ((1, 2), iter([1, 3, 4]), [3, 4]),
])
def test_find_diff(l1, l2, expected):
    assert M._find_diff(l1, l2) == expected
    assert M.__new__(M)._find_diff(l2=[], l1=[1]) == [None]
    assert M._find_diff.__doc__ == "Difference between list1 and list2"


def test_find_diff_errors_and_nan():
    nan = float("nan")
    assert M._find_diff([nan], [nan]) == [nan]  # `!=` itself decides, as in Python
    with pytest.raises(TypeError):
        M._find_diff(1, [])


def test_expand(monkeypatch):
    maker = M.__new__(M)
    monkeypatch.setattr(C, "get_environment_path", lambda: "/venv")
    assert maker._expand("$env(VIRTUAL_ENV)/a/$env(VIRTUAL_ENV)") == "/venv/a//venv"
    monkeypatch.setattr(C, "get_environment_path", None)
    assert maker._expand("/plain") == "/plain"


def test_makers_pickle(tmp_path):
    maker = M(write(tmp_path / "df.yaml", {"root_directories": {}}), "verifications")
    copy = pickle.loads(pickle.dumps(maker))
    assert type(copy) is M and vars(copy) == vars(maker)

    class Sub(M):
        def __init__(self):
            pass

    assert Sub().__dict__ == {}


# --- the build ----------------------------------------------------------------------------------------

@pytest.fixture
def tree(library, tmp_path, monkeypatch):
    """Writes a library tree and the testcase/extra datafiles; returns a function making a maker."""
    files = {}
    monkeypatch.setattr(C, "datafile", lambda mode, name: files.setdefault("calls", []).append((mode, name))
                        or files[name])

    def build(sources, testcases, extras=None, type_="triggers", url=None, roots=None):
        name, directory = library(sources)
        site = str(directory.parent)
        files["tcs.yaml"] = write(tmp_path / "data" / "tcs.yaml", testcases.replace("NAME", name))
        extra_names = []
        for extra, content in (extras or {}).items():
            files[extra] = write(tmp_path / "data" / extra, content.replace("NAME", name).replace("SITE", site))
            extra_names.append(extra)
        record = {"root": name, "url": url or {"link": "L/", "branch": "@b", "style": "bitbucket"},
                  "yaml": "tcs.yaml"}
        if extra_names:
            record["extra_yamls"] = extra_names
        generator = {"root_directories": roots(record) if roots else {"r1": record}}
        maker = M(write(tmp_path / "gen.yaml", generator), type_)
        maker.package_location = site
        return maker, name

    build.files = files
    return build


EXAMPLE = {
    "tc/m.py": cls("top doc"),
    "tc/tarnq/m.py": cls("tarnq doc"),
    "tc/tarnq/fam1/m.py": "class M:\n    __description__ = 'described'\n",
    "tc/zelk/m.py": cls("zelk doc"),
    "tc/tests/m.py": cls("not walked"),
    "tc/.hidden/m.py": cls("not walked"),
}


def source(name):
    return {"class": "%s.tc.m.M" % name}


def test_example_tree(tree, caplog):
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    maker, name = tree(EXAMPLE, "T1:\n  source:\n    class: NAME.tc.m.M\n")
    assert maker.make() is None
    src = source(name)
    url = "L/%s/tc/%s@b"
    assert maker.output == {
        "tokens": ["fam1", "tarnq", "zelk"],
        "testcases": ["T1"],
        "T1": {
            "top": {"doc": "top doc", "contribute": False, "url": url % (name, "m.py"), "schema": "{'a': <class 'int'>}",
                    "source": src},
            "tarnq": {"doc": "tarnq doc", "source": src, "schema": "{'a': <class 'int'>}",
                      "url": url % (name, "tarnq/m.py"), "groups": [],
                      "fam1": {"doc": "described", "source": src, "url": url % (name, "tarnq/fam1/m.py"), "groups": []}},
            "zelk": {"doc": "zelk doc", "source": src, "schema": "{'a': <class 'int'>}",
                     "url": url % (name, "zelk/m.py"), "groups": []},
        },
    }
    assert [r.getMessage() for r in caplog.records] == ["Learning 'r1'"]
    assert tree.files["calls"] == [("trigger", "tcs.yaml")]


def test_plain_levels_and_directories_without_the_module(tree, caplog):
    sources = {"tc/tarnq/fam1/m.py": cls("deep"), "tc/zelk/other.py": "", "tc/helper.py": ""}
    maker, name = tree(sources, "T1:\n  source:\n    class: NAME.tc.m.M\n", type_="verifications")
    maker.make()
    out = maker.output
    assert out["tokens"] == ["fam1", "tarnq"] and out["testcases"] == ["T1"]
    assert list(out["T1"]) == ["tarnq"] and list(out["T1"]["tarnq"]) == ["fam1"]  # no top, a plain level
    assert not [r for r in caplog.records if r.levelno == logging.ERROR]


def test_tq_rule_drops_the_last_name(tree, caplog):
    # zelk/tq4w, then zelk/tq4w/a, then zelk/tq4w/a/tq4w: the walk list grows zelk, tq4w, tq4w, a,
    # tq4w, a, tq4w, so the deepest directory's path drops "a" at the repeated "tq4w".
    maker, name = tree({"tc/zelk/tq4w/a/tq4w/m.py": cls("deep")}, "T1:\n  source:\n    class: NAME.tc.m.M\n")
    maker.make()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "%s.tc.zelk.tq4w.m No module named '%s.tc.zelk.tq4w.m'" % (name, name)]
    assert maker.output == {"tokens": [], "testcases": []}


def test_sibling_names_inside_other_names_keep_their_variants(tree, caplog):
    # "ar" and "nq" both occur inside "tarnq": each is still its own variant.
    maker, name = tree({"tc/tarnq/ar/m.py": cls("ar"), "tc/tarnq/nq/m.py": cls("nq")},
                       "T1:\n  source:\n    class: NAME.tc.m.M\n")
    maker.make()
    node = maker.output["T1"]
    assert node["tarnq"]["ar"]["doc"] == "ar" and node["tarnq"]["nq"]["doc"] == "nq"
    assert maker.output["tokens"] == ["ar", "nq", "tarnq"]
    assert not [r for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize("record, used, expected_source", [
    ("source:\n    class: skelda.harness.base.Template\n  cmd:\n    class: NAME.tc.m.M\n", "M",
     {"class": "skelda.harness.base.Template"}),
    ("source:\n    class: tc.m.M\n    pkg: NAME\n", "M", {"class": "tc.m.M", "pkg": "NAME"}),
])
def test_class_sources(tree, record, used, expected_source):
    maker, name = tree({"tc/m.py": cls("top doc")}, "T1:\n  " + record)
    maker.make()
    top = maker.output["T1"]["top"]
    assert top["doc"] == "top doc" and top["url"] == "L/%s/tc/m.py@b" % name
    assert top["source"] == {k: v.replace("NAME", name) for k, v in expected_source.items()}


def test_skipped_testcases(tree, caplog):
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    testcases = ("T0:\n  other: 1\n"
                 "T1:\n  source:\n    class: skelda.harness.base.Template\n  cmd:\n    pkg: x\n"
                 "T2:\n  source:\n    class: NAME.nodir.m.M\n")
    maker, name = tree({"tc/m.py": cls("x")}, testcases)
    maker.make()
    assert maker.output == {"tokens": [], "testcases": []}
    assert [r.getMessage() for r in caplog.records] == ["Learning 'r1'", "'T0' is missing 'source'"]


def test_records_without_yaml_and_datafiles_without_roots(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    monkeypatch.setattr(C, "datafile", None)
    maker = M(write(tmp_path / "g.yaml", {"root_directories": {"a": {"root": "x"}, "b": {}}}), "triggers")
    assert maker.make() is None and maker.output == {"tokens": [], "testcases": []}
    assert [r.getMessage() for r in caplog.records] == ["Learning 'a'", "Learning 'b'"]
    empty = M(write(tmp_path / "n.yaml", {"other": 1}), "triggers")
    assert empty.make() == {} and empty.output == {"tokens": [], "testcases": []}
    with pytest.raises(TypeError):
        M(write(tmp_path / "e.yaml", ""), "triggers").make()


def test_github_links_and_other_styles(tree):
    url = {"link": "https://g/{branch}/", "branch": "dev", "style": "github"}
    maker, name = tree({"tc/m.py": cls("x"), "tc/zelk/m.py": cls("z")}, "T1:\n  source:\n    class: NAME.tc.m.M\n",
                       url=url)
    maker.make()
    assert maker.output["T1"]["top"]["url"] == "https://g/dev/%s/tc/m.py" % name
    assert maker.output["T1"]["zelk"]["url"] == "https://g/dev/%s/tc/zelk/m.py" % name
    other, name = tree({"tc/m.py": cls("x")}, "T1:\n  source:\n    class: NAME.tc.m.M\n",
                       url={"link": "x", "branch": "b", "style": "gitlab"})
    with pytest.raises(ValueError, match="Unsupported url style 'gitlab' of root '%s'" % name):
        other.make()


TWO = {"tc/m.py": cls("top doc"), "tc/zelk/m.py": cls("zelk doc")}


def test_trigger_extras(tree):
    extras = {"tarnq_extra": "T1:\n  timeout: 5\n",
              "zelk": "T1:\n  groups: [g1]\n  timeout: 3\n",
              "old": "T1:\n  source_old: SITE/old/x.py\n  doc: given\n  source: {contrib: 1}\n"}
    maker, name = tree(TWO, "T1:\n  source:\n    class: NAME.tc.m.M\n", extras=extras)
    site = maker.package_location
    maker.make()
    node = maker.output["T1"]
    src = source(name)
    assert node["tarnq_extra"] == {"doc": "", "source": src, "timeout": 5, "groups": [], "contribute": False,
                                   "url": "L/%s/tc/zelk/m.py@b" % name}  # the testcase's last path part
    assert node["zelk"]["groups"] == ["g1"] and node["zelk"]["timeout"] == 3 and node["zelk"]["doc"] == "zelk doc"
    assert node["old"] == {"doc": "given", "source": {"contrib": 1}, "source_old": "%s/old/x.py" % site,
                           "groups": [], "contribute": True, "url": "L/old/x.py@b"}
    assert maker.output["tokens"] == ["old", "tarnq_extra", "zelk"]
    assert tree.files["calls"] == [("trigger", "tcs.yaml"), ("trigger", "tarnq_extra"), ("trigger", "zelk"),
                                   ("trigger", "old")]


def test_extra_merged_keeps_groups(tree):
    maker, name = tree(TWO, "T1:\n  source:\n    class: NAME.tc.m.M\n",
                       extras={"zelk": "T1:\n  groups: [g]\n", "top": "T1:\n  more: 1\n"}, type_="verifications")
    maker.make()
    assert maker.output["T1"]["zelk"]["groups"] == ["g"]
    assert maker.output["T1"]["top"]["more"] == 1 and maker.output["T1"]["top"]["groups"] == []


def test_verification_errors(tree):
    # a testcase whose class was found nowhere, named by an extra datafile
    maker, name = tree(TWO, "T9:\n  source:\n    class: NAME.tc.gone.M\n", extras={"vexa": "T9: {}\n"},
                       type_="verifications")
    with pytest.raises(Exception) as raised:
        maker.make()
    assert type(raised.value) is Exception and str(raised.value) == (
        "\n  The class used for 'T9' does not exist.\n  Most likely scenario is it was renamed without updating the "
        "verification_datafiles.")
    maker, name = tree(TWO, "T1:\n  source:\n    class: NAME.tc.m.M\n", extras={"vexa": "T1: {}\n"},
                       type_="verifications")
    with pytest.raises(Exception) as raised:
        maker.make()
    assert type(raised.value) is Exception and str(raised.value) == (
        "\n  The vexa verification_datafile cannot have 'T1'.\n  Details: The parser used by 'T1' does not exist for vexa\n")


def test_extra_without_a_source_path_of_its_testcase(tree):
    maker, name = tree({"tc/other.py": ""}, "T1:\n  source:\n    class: NAME.tc.m.M\n", extras={"ex": "T1: {}\n"})
    maker.output = {"tokens": [], "testcases": ["T1"], "T1": {"top": {"source": {}}}}
    with pytest.raises(ValueError, match="extra 'ex' of testcase 'T1'"):
        maker.make()
    # a trigger extra for a testcase with no node fails on the missing node
    maker, name = tree({"tc/other.py": ""}, "T1:\n  source:\n    class: NAME.tc.m.M\n", extras={"ex": "T1: {}\n"})
    with pytest.raises(KeyError):
        maker.make()


@pytest.mark.parametrize("testcase", ["tokens", "testcases"])
def test_testcases_named_like_the_catalogue_lists(tree, testcase):
    maker, name = tree(TWO, "%s:\n  source:\n    class: NAME.tc.m.M\n" % testcase)
    with pytest.raises(ValueError, match="Cannot catalogue testcase '%s'" % testcase):
        maker.make()
    assert maker.output["tokens"] == [] and maker.output["testcases"] == []


def test_same_testcase_under_two_roots(tree):
    def roots(record):
        return {"r1": dict(record, url={"link": "A/", "branch": "", "style": "bitbucket"}), "r2": record}

    maker, name = tree(TWO, "T1:\n  source:\n    class: NAME.tc.m.M\n", roots=roots)
    maker.make()
    assert maker.output["testcases"] == ["T1"]
    assert maker.output["T1"]["top"]["url"].startswith("L/") and maker.output["T1"]["zelk"]["url"].startswith("L/")


def test_errors_of_the_build(tree):
    maker, name = tree(TWO, "T1:\n  source:\n    pkg: x\n")
    with pytest.raises(KeyError):
        maker.make()
    maker, name = tree(TWO, "T1:\n  source:\n    class: M\n")
    with pytest.raises(ValueError):
        maker.make()
    maker, name = tree(dict(TWO, **{"tc/zelk/m.py": "raise RuntimeError('boom')\n"}),
                       "T1:\n  source:\n    class: NAME.tc.m.M\n")
    with pytest.raises(RuntimeError, match="boom"):
        maker.make()


def test_the_build_adds_to_the_catalogue_it_finds(tree):
    maker, name = tree(EXAMPLE, "T1:\n  source:\n    class: NAME.tc.m.M\n")
    maker.output = {"tokens": ["zz", "fam1", "a"], "testcases": ["T0", "T1"]}
    maker.make()
    assert maker._output["tokens"] == ["a", "fam1", "tarnq", "zelk", "zz"]
    assert maker._output["testcases"] == ["T0", "T1"]

"""The package walk the scanners share, and their make over the root records of a datafile."""
import logging
import os
import pathlib

import pytest

from _catfix import LEGACY, ORDER, PKG, made, record, scanner, token
from skelda.json import catbuilder as C

FUNC = "def f():\n    pass\n"
OPS = "class Ops:\n    pass\n"
PARSER = ("from skelda.parsekern._parsekern import ParseKern\n\n\n"
          "class ShowX(ParseKern):\n    cli_command = 'show x'\n")


class Recorder:
    """Collects what a walk hands to the leaf method: (module path, dirs of the level list)."""

    def __init__(self, cls):
        self.calls = []
        leaf = {"MakeApis": "_add_functions", "MakeClean": "_add_functions", "MakeOps": "_add_ops",
                "MakeParsers": "_add_parsers"}[cls.__name__]
        calls = self.calls

        def record_leaf(maker, item, tokens):
            calls.append((str(item), [dict(level["tokens"] or {}) for level in tokens]))

        self.cls = type("Recording" + cls.__name__, (cls,), {leaf: record_leaf})

    def walk(self, name, path):
        maker = made(self.cls, name, path)
        return maker, {os.path.relpath(item, path): levels for item, levels in self.calls}


TREE = {
    "a.py": "", "README.md": "", "x.pyc": "", "X.PY": "", ".dot.py": "", "base.py": "", "utils.py": "",
    "common.py": "", "template/t.py": "", "tests/t.py": "", "utils/u.py": "", ".hidden/h.py": "",
    "__pycache__/c.py": "",
}


@pytest.mark.parametrize("cls, expected", [
    (C.MakeParsers, {".dot.py", "a.py", "common.py", "utils/u.py"}),
    (C.MakeApis, {".dot.py", "a.py", "utils.py", "template/t.py", "utils/u.py"}),
    (C.MakeClean, {".dot.py", "a.py", "utils.py", "template/t.py", "utils/u.py"}),
    (C.MakeOps, {".dot.py", "a.py", "utils.py"}),
])
def test_entries_each_walk_hands_on(library, cls, expected):
    name, path = library(TREE)
    _, calls = Recorder(cls).walk(name, path)
    assert set(calls) == expected


def test_levels_reach_files_below_and_never_siblings(library):
    name, path = library({
        "top.py": "", "plain/__init__.py": "", "plain/tok/__init__.py": token(os="a"), "plain/tok/f.py": "",
        "t1/__init__.py": token(os="a"), "t1/f.py": "", "t1/t2/__init__.py": token(platform="b", revision="1"),
        "t1/t2/f.py": "", "t1/sub/__init__.py": "", "t1/sub/f.py": "", "s1/__init__.py": token(os="c"), "s1/f.py": "",
    })
    _, calls = Recorder(C.MakeApis).walk(name, path)
    assert calls == {"top.py": [], "plain/tok/f.py": [{"os": "a"}], "t1/f.py": [{"os": "a"}],
                     "t1/t2/f.py": [{"os": "a"}, {"platform": "b", "revision": "1"}],
                     "t1/sub/f.py": [{"os": "a"}], "s1/f.py": [{"os": "c"}]}


ORDER4 = ["os", "platform", "model", "revision"]


@pytest.mark.parametrize("files, expected", [
    # directly below the root: the first key of the order
    ({"__init__.py": PKG % ORDER, "z/__init__.py": LEGACY % "z", "z/f.py": ""}, {"z/f.py": [{"os": "z"}]}),
    # below levels on the first and third keys of four: the fourth, not the first free one
    ({"__init__.py": PKG % ORDER4, "a/__init__.py": token(os="a"), "a/m/__init__.py": token(model="m"),
      "a/m/z/__init__.py": LEGACY % "z", "a/m/z/f.py": ""},
     {"a/m/z/f.py": [{"os": "a"}, {"model": "m"}, {"revision": "z"}]}),
    # the package that sets the order and declares a legacy token uses its own order
    ({"__init__.py": "", "p/__init__.py": PKG % ["platform"] + LEGACY % "p", "p/f.py": ""},
     {"p/f.py": [{"platform": "p"}]}),
])
def test_legacy_token_keys(library, files, expected):
    name, path = library(files, top=None)
    _, calls = Recorder(C.MakeApis).walk(name, path)
    assert calls == expected


def test_legacy_token_without_token_order(library):
    name, path = library({"z/__init__.py": LEGACY % "z", "z/f.py": ""})
    with pytest.raises(KeyError) as raised:
        Recorder(C.MakeApis).walk(name, path)
    assert raised.value.args == ("Abstract package not found before abstract module %s.z - no token_order "
                                 "available for legacy token LegacyToken('z')" % name,)


@pytest.mark.parametrize("files, error", [
    ({"__init__.py": PKG % ORDER, "a/__init__.py": token(model="m"), "a/z/__init__.py": LEGACY % "z"}, ValueError),
    ({"__init__.py": PKG % ORDER, "a/__init__.py": token(), "a/z/__init__.py": LEGACY % "z"}, ValueError),
    ({"__init__.py": PKG % ORDER, "a/__init__.py": token(revision="r"), "a/z/__init__.py": LEGACY % "z"}, IndexError),
])
def test_legacy_positions_that_cannot_be_computed(library, files, error):
    name, path = library(files, top=None)
    with pytest.raises(error):
        Recorder(C.MakeApis).walk(name, path)


TOKEN_OBJECT = """\
class T:
    def __init__(self, matches, legacy):
        self.matches, self.legacy = matches, legacy
class L:
    val = "lv"
__abstract_token = T(%s, %s)
"""


@pytest.mark.parametrize("matches, legacy, expected", [
    ("{'os': 'm'}", "L()", {"os": "m"}),   # matches win over a legacy token
    ("{}", "None", {}),                    # neither: the empty matches still make a level
    ("{}", "L()", {"os": "lv"}),
])
def test_token_objects(library, matches, legacy, expected):
    name, path = library({"__init__.py": PKG % ORDER, "d/__init__.py": TOKEN_OBJECT % (matches, legacy),
                          "d/m.py": FUNC}, top=None)
    out = made(C.MakeApis, name, path).output
    node = out["f"]["folders"]["d"]
    assert node.get("tokens", {}) == expected and node["module_name"] == "d.m"


MISSING = "import not_installed_anywhere_xyz\n" + token(os="gone")


def test_a_missing_directory_module_is_passed_over_by_the_api_and_ops_walks(library):
    name, path = library({"__init__.py": PKG % ORDER, "gone/__init__.py": MISSING + PKG % ["other"],
                          "gone/m.py": FUNC, "tok/__init__.py": token(os="a"),
                          "tok/gone/__init__.py": MISSING, "tok/gone/m.py": FUNC}, top=None)
    for cls in (C.MakeApis, C.MakeOps):
        maker, calls = Recorder(cls).walk(name, path)
        assert calls == {"gone/m.py": [], "tok/gone/m.py": [{"os": "a"}]}
        assert maker.output["token_order"] == ORDER


def test_the_parser_walk_stops_at_a_missing_directory_module(library):
    name, path = library({"gone/__init__.py": MISSING, "gone/m.py": ""})
    with pytest.raises(ModuleNotFoundError):
        made(C.MakeParsers, name, path)


def test_other_directory_import_errors_end_every_walk(library):
    name, path = library({"bad/__init__.py": "raise RuntimeError('x')\n"})
    with pytest.raises(RuntimeError):
        made(C.MakeApis, name, path)


@pytest.mark.parametrize("cls, body", [(C.MakeApis, FUNC), (C.MakeParsers, PARSER), (C.MakeOps, OPS)])
def test_symbolic_link_cycles_are_not_followed(library, cls, body):
    name, path = library({"a/__init__.py": "", "a/m.py": body, "b/__init__.py": token(os="b"), "b/n.py": body})
    os.symlink(path / "a", path / "a" / "loop")
    os.symlink(path, path / "b" / "up")
    os.symlink(path / "a", path / "b" / "side")  # not a cycle: walked under b
    maker = made(cls, name, path)
    names = sorted(m for m in __import__("sys").modules if m.startswith(name + "."))
    assert names == sorted(name + "." + m for m in ["a", "a.m", "b", "b.n", "b.side", "b.side.m"])
    assert maker.output["tokens"] != {} or cls is C.MakeParsers and maker.output["tokens"] == {"os": ["b"]}


def test_ops_walk_logs_each_entry(library, caplog):
    name, path = library({"a.py": "", "tests/t.py": "", "d/__init__.py": "", "d/e.py": ""})
    caplog.set_level(logging.DEBUG, logger="skelda.json.catbuilder")
    made(C.MakeOps, name, path)
    lines = sorted(r.getMessage() for r in caplog.records)
    assert lines == sorted("Learning %s" % (path / p) for p in ["__init__.py", "a.py", "tests", "d", "d/__init__.py",
                                                                  "d/e.py"])
    caplog.clear()
    made(C.MakeApis, name, path)
    assert caplog.records == []


def test_a_subclass_gets_its_own_walk_and_constants(library):
    name, path = library({"skipme/m.py": FUNC, "keep/m.py": FUNC})

    class Mine(C.MakeApis):
        IGNORE_DIR = ["skipme"]
        seen = []

        def _recursive_find(self, item, tokens=None):
            self.seen.append(item.name)
            return super()._recursive_find(item, tokens)

    out = made(Mine, name, path).output
    assert sorted(Mine.seen) == sorted([path.name, "keep"]) and out["f"]["module_name"] == "keep.m"


# --- make -------------------------------------------------------------------------------------------

def test_make_walks_each_root_record_into_one_catalogue(library, caplog):
    first, first_path = library({"__init__.py": PKG % ["os"], "z/__init__.py": token(os="z"), "z/m.py": FUNC}, top=None)
    second, _ = library({"__init__.py": PKG % ["platform"], "a/__init__.py": token(os="a"), "a/m.py": FUNC,
                         "b/__init__.py": token(os="b"), "b/m.py": FUNC}, top=None)
    maker = C.MakeApis({"root_directories": {"one": record(first), "two": record(second)}})
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    assert maker.make() is None
    assert [r.getMessage() for r in caplog.records] == ["Learning 'one'", "Learning 'two'"]
    out = maker._output
    assert out["token_order"] == ["platform"] and out["tokens"] == {"os": ["a", "b", "z"]}
    assert sorted(out["f"]["folders"]) == ["a", "b", "z"]
    assert (maker.root, maker.package, maker.module_loc) == (record(second), second, str(_))


@pytest.mark.parametrize("datafile", [{}, {"root_directories": {}}])
def test_make_without_roots(caplog, datafile):
    maker = C.MakeParsers(datafile)
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    result = maker.make()
    assert maker.output == {"tokens": {}} and caplog.records == []
    assert result == ({} if not datafile else None)


def test_make_failures(library, caplog):
    name, _ = library({"m.py": FUNC})
    maker = C.MakeApis({"root_directories": {"ok": record(name), "broken": record("no_such_root_xyz")}})
    caplog.set_level(logging.INFO, logger="skelda.json.catbuilder")
    with pytest.raises(ModuleNotFoundError):
        maker.make()
    assert [r.getMessage() for r in caplog.records] == ["Learning 'ok'", "Learning 'broken'"]
    assert "f" in maker.output
    for bad, error in [(None, TypeError), ({"root_directories": {"r": {}}}, KeyError),
                       ({"root_directories": {"r": record("os.path")}}, AttributeError)]:
        maker = C.MakeApis({})
        maker.datafile = bad
        with pytest.raises(error):
            maker.make()
    with pytest.raises(AttributeError):
        C.MakeApis(pathlib.Path("x")).make()


def test_make_sorts_unorderable_token_values_with_a_type_error(library):
    name, path = library({"a/__init__.py": token(os=1), "a/m.py": FUNC, "b/__init__.py": token(os="b"), "b/m.py": FUNC})
    with pytest.raises(TypeError):
        C.MakeApis({"root_directories": {"r": record(name)}}).make()


def test_a_subclass_with_its_own_output_property_is_filled_through_it(library):
    name, path = library({"__init__.py": PKG % ORDER, "t/__init__.py": token(os="a"), "t/m.py": FUNC}, top=None)

    class Elsewhere(C.MakeApis):
        reads = 0

        @property
        def output(self):
            type(self).reads += 1
            return self.kept

        @output.setter
        def output(self, value):
            self.kept = value

    maker = made(Elsewhere, name, path)
    assert Elsewhere.reads >= 2 and "_output" not in vars(maker)
    assert maker.kept["token_order"] == ORDER and maker.kept["f"]["folders"]["t"]["module_name"] == "t.m"

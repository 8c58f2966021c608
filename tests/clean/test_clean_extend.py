"""Clean extension: an outside package's clean stages catalogued as the clean-stage scanner catalogues
the content library's, through the scanner's own walk."""
import itertools
import pickle
import sys
import textwrap

import pytest

import skelda.clean.extend as E
from skelda.json import catbuilder as C
from skelda.json.exceptions import ApiImportError

_counter = itertools.count()

# Modules the walk must never import: each fails loudly.
NOT_WALKED = "raise RuntimeError('this module must not be walked')\n"
TOKEN = "from skelda.abstract import Token\n__abstract_token = Token(__name__, {'os': %r})\n"

STAGES = '''\
from NAME.imported import Imported


class Public:
    """A public stage."""


class _Private:
    pass
'''

OUTSIDE = {
    "__init__.py": "class _Pkg:\n    order = ['os', 'platform']\n\n\n__abstract_pkg = _Pkg()\n",
    "imported.py": "class Imported:\n    pass\n",
    "base.py": NOT_WALKED,
    "stages/__init__.py": "",
    "stages/stages.py": STAGES,
    "stages/other.py": "class Other:\n    pass\n",
    "stages/common.py": NOT_WALKED,
    "stages/zelk/__init__.py": TOKEN % "zelk",
    "stages/zelk/stages.py": "\n\nclass Public:\n    pass\n\n\nclass Zelk:\n    pass\n",
    "stages/alfa/__init__.py": TOKEN % "alfa",
    "stages/alfa/stages.py": "class Alfa:\n    pass\n",
    "tests/__init__.py": NOT_WALKED,
    "tests/test_x.py": NOT_WALKED,
    ".hidden/h.py": NOT_WALKED,
    "__pycache__/c.py": NOT_WALKED,
    ".git/g.py": NOT_WALKED,
}


@pytest.fixture
def outside(tmp_path, monkeypatch):
    """Writes {relative path: source} as a uniquely named package (NAME stands for its name) on sys.path;
    returns (name, directory)."""
    created = []

    def make(files):
        name = "outside%d_%d" % (id(tmp_path) % 100000, next(_counter))
        for relative, source in files.items():
            path = tmp_path / "site" / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source).replace("NAME", name))
        monkeypatch.syspath_prepend(str(tmp_path / "site"))
        created.append(name)
        return name, tmp_path / "site" / name

    yield make
    for name in created:
        for module in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            del sys.modules[module]


def link(path, line):
    return "https://github.com/quenvo/skelda-libs/tree/dev/%s#L%d" % (path, line)


def test_construction_sets_the_root_record_without_the_scanner_constructor(outside, monkeypatch):
    def never(*args, **kwargs):
        raise AssertionError("the scanner's constructor ran")

    monkeypatch.setattr(C.MakeClean, "__init__", never)
    name, path = outside({"__init__.py": ""})
    maker = E.ExtendClean(name)
    assert isinstance(maker, C.MakeClean) and E.SkeldaMakeClean is C.MakeClean
    assert list(vars(maker)) == ["_output", "package", "root", "module_loc", "package_location"]
    assert maker.output == {"tokens": {}} and maker.package == name
    assert maker.module_loc == maker.package_location == str(path)
    assert maker.root == {"root": name, "mod_name": "clean",
                          "url": {"link": E.DEFAULT_LINK, "branch": "dev", "style": "github"}}
    assert list(maker.root) == ["root", "mod_name", "url"] and list(maker.root["url"]) == ["link", "branch", "style"]
    assert E.ExtendClean(package=name).package == name
    assert vars(pickle.loads(pickle.dumps(maker))) == vars(maker)


def test_default_link_is_a_tree_view_read_at_each_construction(outside, monkeypatch):
    assert "{branch}" in E.DEFAULT_LINK and E.DEFAULT_LINK.endswith("/")
    name, _ = outside({"__init__.py": "", "stages/__init__.py": "", "stages/stages.py": "class S:\n    pass\n"})
    monkeypatch.setattr(E, "DEFAULT_LINK", "https://src.example/tree/{branch}/")
    maker = E.ExtendClean(name)
    maker.extend()
    assert maker.output["S"]["url"] == "https://src.example/tree/dev/stages/stages.py#L1"


def test_extend_catalogues_the_public_stage_classes(outside):
    name, _ = outside(OUTSIDE)
    maker = E.ExtendClean(name)
    assert maker.extend() is None
    out = maker.output
    assert sorted(out) == ["Alfa", "Public", "Zelk", "token_order", "tokens"]
    assert out["token_order"] == ["os", "platform"] and out["tokens"] == {"os": ["alfa", "zelk"]}
    public = out["Public"]
    zelk = public["folders"].pop("zelk")
    assert public == {"folders": {}, "module_name": "stages.stages", "package": name, "doc": "A public stage.",
                      "uid": "Public", "url": link("stages/stages.py", 4)}
    assert zelk == {"tokens": {"os": "zelk"}, "module_name": "stages.zelk.stages", "package": name, "doc": None,
                    "uid": "Public", "url": link("stages/zelk/stages.py", 3)}
    assert out["Alfa"]["folders"]["alfa"]["url"] == link("stages/alfa/stages.py", 1)
    # a sibling module is imported but not catalogued; ignored files and directories are never imported
    assert name + ".stages.other" in sys.modules
    assert not [m for m in sys.modules if m.startswith(name) and m.rsplit(".", 1)[-1] in ("base", "common", "tests")]


def test_extend_walks_exactly_as_the_clean_scanner_makes(outside):
    name, path = outside(OUTSIDE)
    extended = E.ExtendClean(name)
    extended.extend()
    scanner = C.MakeClean({"root_directories": {"outside": dict(extended.root)}})
    scanner.package_location = str(path)
    scanner.make()
    assert extended.output == scanner.output


def test_output_is_the_same_mapping_and_a_second_extend_accumulates(outside):
    name, _ = outside(OUTSIDE)
    maker = E.ExtendClean(name)
    maker.extend()
    first = maker.output
    snapshot = repr(first)
    maker.extend()
    assert maker.output is first and repr(maker.output) == snapshot  # nothing duplicated
    first["tokens"]["os"].append("aaa")
    assert maker.output["tokens"]["os"] == ["aaa", "alfa", "zelk"]  # sorted in place on every read


def test_package_without_stages_gives_an_empty_catalogue(outside):
    name, _ = outside({"__init__.py": "", "stages.py": "class NotAStage:\n    pass\n", "other/__init__.py": "",
                       "other/stages.py": "class Nor:\n    pass\n"})
    maker = E.ExtendClean(name)
    maker.extend()
    assert maker.output == {"tokens": {}}


@pytest.mark.parametrize("files, package, error", [
    ({}, lambda name: "no_such_outside_package_xyz", ModuleNotFoundError),
    ({"__init__.py": "raise ValueError('broken package')\n"}, lambda name: name, ValueError),
    ({"__init__.py": "", "plain.py": ""}, lambda name: name + ".plain", AttributeError),
], ids=["not-installed", "failing-init", "plain-module"])
def test_construction_failures(outside, files, package, error):
    name, _ = outside(files)
    with pytest.raises(error):
        E.ExtendClean(package(name))


def test_a_module_that_fails_to_import_ends_the_walk_with_api_import_error(outside):
    name, _ = outside({"__init__.py": "", "stages/__init__.py": "", "stages/broken.py": "import no_such_module_xyz\n"})
    maker = E.ExtendClean(name)
    with pytest.raises(ApiImportError) as raised:
        maker.extend()
    assert raised.value.args == () and isinstance(raised.value.__context__, ModuleNotFoundError)


def test_a_legacy_token_before_any_order_raises_key_error(outside):
    name, _ = outside({"__init__.py": "", "tok/__init__.py": "from skelda.abstract import LegacyToken, Token\n"
                                                            "__abstract_token = Token(__name__, legacy=LegacyToken('x'))\n"})
    with pytest.raises(KeyError, match="no token_order available for legacy token"):
        E.ExtendClean(name).extend()


def test_python_subclasses_with_and_without_the_constructor(outside):
    name, path = outside({"__init__.py": "", "stages/__init__.py": "", "stages/stages.py": "class S:\n    pass\n"})

    class Mine(E.ExtendClean):
        def __init__(self):
            super().__init__(name)

    mine = Mine()
    mine.extend()
    assert mine.output["S"]["uid"] == "S"

    bare = E.ExtendClean.__new__(E.ExtendClean)
    bare.output, bare.package, bare.root = {"tokens": {}}, name, {"root": name, "url": {"link": "L/", "style": "bitbucket"}}
    bare.module_loc = bare.package_location = str(path)
    bare.extend()
    assert bare.output["S"]["url"] == "L/stages/stages.py#1"
    assert "clean stages in the external package" in E.ExtendClean.extend.__doc__

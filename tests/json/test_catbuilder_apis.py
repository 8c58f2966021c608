"""API and clean-stage catalogues: which members are entered, where, with which fields and links."""
import pytest

from _catfix import LEGACY, PKG, ORDER, made, scanner, token
from skelda.json import catbuilder as C
from skelda.json.exceptions import ApiImportError

CONFIGURE = '''\
from NAME.helpers import imported


def configure(device):
    """Configures.

        Indented line."""


alias = configure


def _private():
    pass


class NotAFunction:
    pass


@staticmethod
def wrapped():
    pass
'''


def test_api_entries_public_functions_of_the_module_only(library):
    name, path = library({"helpers.py": "def imported():\n    pass\n", "tok1/__init__.py": token(os="a"),
                          "tok1/feature/__init__.py": "", "tok1/feature/configure.py": CONFIGURE})
    out = made(C.MakeApis, name, path).output
    assert sorted(out) == ["alias", "configure", "imported", "tokens"]
    relative = "%s/tok1/feature/configure.py" % name
    entry = out["configure"]["folders"]["tok1"]
    assert entry == {"tokens": {"os": "a"}, "module_name": "tok1.feature.configure", "package": name,
                     "doc": "Configures.\n\n        Indented line.", "uid": "configure", "url": "L/%s#4" % relative}
    # one function bound under two names: two entries, one link
    alias = out["alias"]["folders"]["tok1"]
    assert alias["uid"] == "alias" and alias["url"] == entry["url"]
    # helpers.py lies outside every token directory: its fields stand beside an empty "folders"
    assert out["imported"] == {"folders": {}, "module_name": "helpers", "package": name, "doc": None,
                               "uid": "imported", "url": "L/%s/helpers.py#1" % name}
    assert out["tokens"] == {"os": ["a"]}


def test_two_token_levels_and_shared_name_nodes(library):
    name, path = library({
        "tok1/__init__.py": token(os="a"), "tok1/tok2/__init__.py": token(platform="b"),
        "tok1/tok2/x.py": "def f():\n    pass\n",
        "tok1/sub/__init__.py": "", "tok1/sub/y.py": "def f():\n    pass\n", "tok1/x.py": "def f():\n    pass\n",
        "tok3/__init__.py": token(os="c"), "tok3/x.py": "def f():\n    pass\n",
        "tok4/__init__.py": token(os="d"), "tok4/empty.py": "X = 1\n",
    })
    out = made(C.MakeApis, name, path).output
    folders = out["f"]["folders"]
    assert sorted(folders) == ["tok1", "tok3"]
    tok1 = folders["tok1"]
    assert tok1["tokens"] == {"os": "a"} and tok1["folders"]["tok2"]["tokens"] == {"platform": "b"}
    assert "folders" not in tok1["folders"]["tok2"] and tok1["folders"]["tok2"]["module_name"] == "tok1.tok2.x"
    # tok1/x.py and tok1/sub/y.py share one node: the module walked last wrote it
    assert tok1["module_name"] in ("tok1.x", "tok1.sub.y")
    # tok4 contributes no entry, so its value never reaches the index
    assert out["tokens"] == {"os": ["a", "c"], "platform": ["b"]}


@pytest.mark.parametrize("style, link, branch, expected", [
    ("bitbucket", "https://b/{branch}/", "main", "https://b/{branch}/%s#2"),
    ("github", "https://g/tree/{branch}/", "main", "https://g/tree/main/%s#L2"),
    ("github", "https://g/", "main", "https://g/%s#L2"),
])
def test_link_styles(library, style, link, branch, expected):
    name, path = library({"mod.py": "\ndef f():\n    pass\n"})
    out = made(C.MakeApis, name, path, style=style, link=link, branch=branch).output
    assert out["f"]["url"] == expected % ("%s/mod.py" % name)


def test_decorated_function_links_its_first_decorator_line(library):
    name, path = library({"mod.py": "import functools\n\n\n@functools.lru_cache()\n@functools.lru_cache()\n"
                                    "def f():\n    pass\n"})
    # lru_cache wrappers are no plain functions: nothing is entered
    assert made(C.MakeApis, name, path).output == {"tokens": {}}
    name, path = library({"deco.py": "def deco(fn):\n    return fn\n", "mod.py": "from NAME.deco import deco\n\n\n@deco\ndef f():\n    pass\n"})
    assert made(C.MakeApis, name, path).output["f"]["url"].endswith("mod.py#4")


def test_a_module_outside_the_package_location_links_its_whole_path(library):
    name, path = library({"mod.py": "def f():\n    pass\n"})
    maker = scanner(C.MakeApis, name, path)
    maker.package_location = "/elsewhere"
    maker._recursive_find(__import__("pathlib").Path(str(path)))
    assert maker.output["f"]["url"] == "L/%s#1" % (path / "mod.py")


@pytest.mark.parametrize("root, error", [
    ({}, KeyError("url")),
    ({"url": {"style": "github", "link": "L"}}, KeyError("branch")),
    ({"url": {"style": "github", "link": "{other}", "branch": "b"}}, KeyError("other")),
    ({"url": {"style": "gitlab", "link": "L"}},
     ValueError("Unsupported url style 'gitlab' of root 'NAME': expected 'bitbucket' or 'github'")),
])
def test_link_failures_stop_the_scan_after_the_placed_fields(library, root, error):
    name, path = library({"mod.py": "def f():\n    pass\n"})
    maker = scanner(C.MakeApis, name, path)
    maker.root = dict(root, root=name)
    if isinstance(error, ValueError):
        error = ValueError(str(error).replace("NAME", name))
    with pytest.raises(type(error)) as raised:
        maker._recursive_find(__import__("pathlib").Path(str(path)))
    assert raised.value.args == error.args
    assert set(maker.output["f"]) == {"folders", "module_name", "package", "doc", "uid"}


def test_extend_info_lines(library):
    name, path = library({"tok1/__init__.py": token(os="tok1"), "tok1/feature/__init__.py": "",
                          "tok1/feature/configure.py": "def f():\n    pass\n", "top.py": "def g():\n    pass\n"})
    maker = scanner(C.MakeApis, name, path)
    maker.output["extend_info"] = ["b"]
    maker._recursive_find(__import__("pathlib").Path(str(path)))
    assert maker.output["extend_info"] == [
        "b", "api name: 'g', tokens {}, module name: top",
        "api name: 'f', tokens {'os': 'tok1'}, module name: tok1.feature.configure"]


@pytest.mark.parametrize("source, context", [
    ("import not_a_module_anywhere_xyz\n", ModuleNotFoundError),
    ("raise ValueError('boom')\n", ValueError),
    ("def broken(:\n", SyntaxError),
])
def test_an_unimportable_module_file_raises_api_import_error(library, source, context):
    name, path = library({"a_good.py": "def f():\n    pass\n", "bad.py": source})
    maker = scanner(C.MakeApis, name, path)
    with pytest.raises(ApiImportError) as raised:
        maker._add_functions(path / "a_good.py", [])
        maker._add_functions(path / "bad.py", [])
    assert raised.value.args == () and isinstance(raised.value.__context__, context)
    assert "f" in maker.output  # what was entered before stays


def test_an_interrupt_while_importing_is_not_converted(library):
    name, path = library({"bad.py": "raise KeyboardInterrupt\n"})
    with pytest.raises(KeyboardInterrupt):
        scanner(C.MakeApis, name, path)._add_functions(str(path / "bad.py"), [])


@pytest.mark.parametrize("member", ["tokens", "token_order", "extend_info"])
def test_a_member_named_like_a_catalogue_key_is_refused_before_anything_is_written(library, member):
    name, path = library({"tok/__init__.py": token(os="a"), "tok/mod.py": "def %s():\n    pass\n" % member})
    maker = scanner(C.MakeApis, name, path)
    maker.output["token_order"] = ["os"]
    maker.output["extend_info"] = []
    before = repr(maker.output)
    with pytest.raises(ValueError) as raised:
        maker._recursive_find(__import__("pathlib").Path(str(path)))
    assert raised.value.args == ("Cannot catalogue %r of module %s.tok.mod: the name is one of the catalogue's own "
                                 "top-level keys" % (member, name),)
    assert repr(maker.output) == before


STAGES = '''\
from NAME.other import Imported


class StageA:
    """A stage."""


class _Hidden:
    pass


def not_a_class():
    pass
'''


def test_clean_stages_only_classes_of_stage_modules(library):
    name, path = library({
        "other.py": "class Imported:\n    pass\n", "stages.py": "class Top:\n    pass\n",
        "stages/__init__.py": "", "stages/stages.py": STAGES, "stages/images.py": "class Image:\n    pass\n",
        "stages/tok1/__init__.py": token(os="a"), "stages/tok1/stages.py": "class StageA:\n    pass\n",
        "stages/tok1/images.py": "class Image:\n    pass\n",
    })
    maker = made(C.MakeClean, name, path)
    maker.output.setdefault("extend_info", [])
    out = maker.output
    assert sorted(out) == ["StageA", "extend_info", "tokens"] and out["extend_info"] == []
    stage = out["StageA"]
    assert {k: stage[k] for k in ("module_name", "package", "doc", "uid")} == {
        "module_name": "stages.stages", "package": name, "doc": "A stage.", "uid": "StageA"}
    assert stage["url"] == "L/%s/stages/stages.py#4" % name
    assert stage["folders"]["tok1"]["module_name"] == "stages.tok1.stages"
    assert out["tokens"] == {"os": ["a"]}


def test_clean_stage_module_without_classes_and_failing_clean_import(library):
    name, path = library({"stages/__init__.py": "", "stages/stages.py": "X = 1\n", "bad.py": "import nowhere_xyz\n"})
    maker = scanner(C.MakeClean, name, path)
    maker._add_functions(path / "stages" / "stages.py", [])
    assert maker.output == {"tokens": {}}
    with pytest.raises(ApiImportError):
        maker._add_functions(path / "bad.py", [])


def test_get_mod_name_drops_token_levels(library):
    name, path = library({"stages/__init__.py": "", "stages/tok1/__init__.py": token(os="a"),
                          "stages/tok1/tok2/__init__.py": token(platform="b"), "stages/tok1/tok2/stages.py": "",
                          "tok1/__init__.py": token(os="a"), "tok1/tok2/__init__.py": token(platform="b"),
                          "tok1/tok2/stages.py": ""})
    import importlib
    assert C.get_mod_name(importlib.import_module(name + ".stages.tok1.tok2.stages"), name) == "stages.stages"
    assert C.get_mod_name(importlib.import_module(name + ".tok1.tok2.stages"), name) == "stages"
    assert C.get_mod_name(importlib.import_module(name), name) == ""
    with pytest.raises(ModuleNotFoundError):
        C.get_mod_name(importlib.import_module(name), "elsewhere_xyz")


def test_is_abstract_dir(library):
    name, path = library({"tok/__init__.py": token(os="a"), "plain/__init__.py": ""})
    maker = scanner(C.MakeApis, name, path)
    assert maker._is_abstract_dir(path / "tok") is True
    assert maker._is_abstract_dir(str(path / "plain")) is False
    with pytest.raises(ValueError):
        maker._is_abstract_dir(path)  # the root itself gives an empty relative name


def test_legacy_and_abstract_package_in_api_tree(library):
    name, path = library({"__init__.py": PKG % ORDER, "zelk/__init__.py": LEGACY % "zelk",
                          "zelk/m.py": "def f():\n    pass\n"}, top=None)
    out = made(C.MakeApis, name, path).output
    assert out["token_order"] == ORDER
    assert out["f"]["folders"]["zelk"]["tokens"] == {"os": "zelk"}

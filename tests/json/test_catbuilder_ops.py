"""Ops catalogue: the constructor and the feature entries of ops modules."""
import pathlib

import pytest
import yaml

from _catfix import made, scanner, token
from skelda.json import catbuilder as C

BGP = '''\
from NAME.other import Imported


class Zeta:
    """Zeta ops."""


class Alpha:
    pass


class _Hidden:
    pass


def function():
    pass
'''


def test_ops_entries(library):
    name, path = library({"other.py": "class Imported:\n    pass\n", "bgp/__init__.py": "",
                          "bgp/linux/__init__.py": token(os="linux"), "bgp/linux/bgp.py": BGP,
                          "bgp/zelk/__init__.py": token(os="zelk"), "bgp/zelk/bgp.py": "class Bgp:\n    pass\n",
                          "bgp/zelk/sub/__init__.py": "", "bgp/zelk/sub/bgp.py": "class Bgp:\n    pass\n",
                          "ospf/__init__.py": "", "ospf/linux/__init__.py": token(os="linux2"),
                          "ospf/linux/ospf.py": "X = 1\n"})
    maker = made(C.MakeOps, name, path, style="github", link="https://g/{branch}/", branch="main")
    out = maker.output
    assert sorted(out) == ["bgp", "other", "tokens"]
    linux = out["bgp"]["folders"]["linux"]
    assert linux == {"tokens": {"os": "linux"}, "module_name": "bgp.linux.bgp", "class": "Zeta", "package": name,
                     "doc": "Zeta ops.", "uid": "zeta", "url": "https://g/main/%s/bgp/linux/bgp.py#L4" % name}
    assert out["bgp"]["folders"]["zelk"]["module_name"] in ("bgp.zelk.bgp", "bgp.zelk.sub.bgp")
    assert out["other"]["module_name"] == "other" and out["other"]["folders"] == {}
    assert out["tokens"] == {"os": ["linux", "zelk"]}


def test_module_name_without_the_package_prefix(library):
    name, path = library({"m.py": "class A:\n    pass\n"})
    maker = scanner(C.MakeOps, name, path)
    maker.package = "unrelated"
    maker._add_ops(path / "m.py", [])
    assert maker.output["m"]["module_name"] == name + ".m" and maker.output["m"]["package"] == "unrelated"


def test_module_file_import_errors_are_not_caught(library):
    name, path = library({"m.py": "import missing_xyz\n"})
    with pytest.raises(ModuleNotFoundError):
        made(C.MakeOps, name, path)


def test_an_ops_module_named_like_a_catalogue_key(library):
    name, path = library({"tokens.py": "class A:\n    pass\n", "extend_info.py": "X = 1\n"})
    maker = scanner(C.MakeOps, name, path)
    maker._add_ops(path / "extend_info.py", [])  # no ops class: nothing to refuse
    with pytest.raises(ValueError, match="Cannot catalogue 'tokens' of module %s.tokens" % name):
        maker._add_ops(path / "tokens.py", [])
    assert maker.output == {"tokens": {}}


def test_a_level_with_null_tokens(library):
    name, path = library({"m.py": "class A:\n    pass\n"})
    with pytest.raises(AttributeError):
        scanner(C.MakeOps, name, path)._add_ops(path / "m.py", [{"dir": "d", "tokens": None}])


@pytest.mark.parametrize("location, expected", [
    ("/w/repo/x/ops/src", "/w/repo"), ("/opt/env/lib/packages", "/opt/env/lib/packages"),
    ("/a/b/c/tools/mysrc", "/a/b"), ("/w/r/p/k/src/", "/w/r/p/k/src/"), ("/src", ""),
])
def test_ops_constructor(tmp_path, monkeypatch, location, expected):
    datafile = tmp_path / "ops.yaml"
    datafile.write_text(yaml.safe_dump({"root_directories": {}}))
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "ops", location)
    maker = C.MakeOps(pathlib.Path(datafile))
    assert vars(maker) == {"datafile": {"root_directories": {}}, "_output": {"tokens": {}},
                           "package_location": expected, "package": "skelda.libs.ops"}
    assert maker.make() is None and maker.output == {"tokens": {}}


def test_ops_constructor_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        C.MakeOps(str(tmp_path / "missing.yaml"))
    bad = tmp_path / "bad.yaml"
    bad.write_text("a: [\n")
    with pytest.raises(yaml.YAMLError):
        C.MakeOps(str(bad))

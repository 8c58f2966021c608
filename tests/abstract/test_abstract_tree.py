"""AbstractTree: construction, the member fall-back, the loaded-packages record and catalogue loading."""
import json
import os
import subprocess
import sys
import types

import pytest

from skelda.abstract import DEFAULT_ABSTRACT_ORDER, VersionRange
from skelda.abstract.package import AbstractPackage, AbstractTree, AbstractTreeNode
from trovan.jobrun import runtime



def test_a_fresh_process_starts_with_an_empty_record():
    code = ("from skelda.abstract.package import AbstractTree, LOADED_PACKAGE_VERSION as V;"
            "print(repr((V, AbstractTree.loaded_packages)))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p))).stdout
    assert out.strip() == "(1, {'version': 1, 'default_revision': None, 'features': None})"


def test_a_tree_made_without_arguments():
    tree = AbstractTree()
    assert (tree.order, tree.feature, tree.pkg) == (DEFAULT_ABSTRACT_ORDER, None, None)
    assert list(vars(tree)) == ["order", "feature", "tree", "pkg"]
    assert isinstance(tree.tree, AbstractTreeNode) and tree.tree.parent is tree and tree.tree.depth == -1
    assert AbstractTree(order=[]).order == DEFAULT_ABSTRACT_ORDER
    assert not tree and AbstractTree.loaded_packages["features"] is None


class Manager:
    def __init__(self):
        self.made = []

    def dict(self):
        self.made.append({})
        return self.made[-1]


def test_the_first_tree_of_a_job_shares_the_features_record(monkeypatch):
    manager = Manager()
    monkeypatch.setattr(runtime, "synchro", manager)
    AbstractTree()
    AbstractTree()
    assert len(manager.made) == 1 and AbstractTree.loaded_packages["features"] is manager.made[0]


def test_a_loaded_revisions_record_is_kept_by_later_trees(monkeypatch):
    loaded = {"f": {"commands": {}}}
    AbstractTree.loaded_packages["features"] = loaded
    monkeypatch.setattr(runtime, "synchro", Manager())
    AbstractTree()
    assert AbstractTree.loaded_packages["features"] is loaded


def test_members_come_from_the_tree_then_the_root_then_the_package():
    pkg = AbstractPackage("not.imported.pkg", order=["os"], delay=True)
    tree = pkg.matrix
    child = tree.get_create("a")
    assert tree.tree["a"] is child and tree["a"] is child
    assert tree.learn == pkg.learn and tree.depth == -1
    assert tree.order == ["os"]
    with pytest.raises(AttributeError):
        AbstractTree().learn
    tree.depth = 5  # writing sets the tree's own field
    assert tree.tree.depth == -1


def test_iteration_truth_and_membership_follow_the_root():
    tree = AbstractTree()
    tree.get_create("a")
    tree.get_create(VersionRange("1", "2"))
    assert list(tree) == list(tree.tree) and tree
    assert "a" in tree and "b" not in tree and VersionRange("1", "2") in tree
    with pytest.raises(TypeError):
        len(tree)


# --- catalogue loading ------------------------------------------------------------------------------

def test_an_empty_catalogue_gives_an_empty_tree_and_top_keys_are_taken_out():
    tree = AbstractTree.from_json({})
    assert tree.order == DEFAULT_ABSTRACT_ORDER and not tree
    contents = {"tokens": {}, "token_order": ["os"], "schema_version": 2, "extend_info": [], "e": {}}
    tree = AbstractTree.from_json(contents, feature="bgp")
    assert contents == {"e": {}} and tree.order == ["os"] and tree.feature == "bgp" and tree.pkg is None
    assert AbstractTree.from_json({"token_order": None}).order == DEFAULT_ABSTRACT_ORDER


def test_entry_tokens_carry_the_data_down_one_level_at_a_time():
    contents = {"token_order": ["k1", "k2"],
                "E": {"tokens": {"k2": "v"}, "package": "p", "module_name": "m"}}
    tree = AbstractTree.from_json(contents)
    entry = tree["E"]
    below = entry[None]["v"]
    assert (entry.depth, entry[None].depth, below.depth) == (0, 1, 2)
    assert below.ptr == "p.m.E" and entry.ptr is None and entry[None].ptr is None


def test_a_full_level_with_folders_fails_with_an_index_error():
    contents = {"token_order": ["k1"],
                "E": {"tokens": {"k1": "v"}, "folders": {"f": {"package": "p", "module_name": "m"}}}}
    with pytest.raises(IndexError):
        AbstractTree.from_json(contents)


@pytest.mark.parametrize("data, pointer", [
    ({"package": "P", "module_name": "M"}, "P.M.E"),
    ({"package": "P", "module_name": "M", "class": "C"}, "P.M.C"),
    ({"package": "P"}, None),
    ({"package": "X", "com": {"package": "P", "module_name": "M"}}, "P.M.E"),
])
def test_the_entry_pointer(data, pointer):
    tree = AbstractTree.from_json({"token_order": ["os"], "E": data})
    assert tree["E"].ptr == pointer


def test_a_catalogue_of_folders_and_version_ranges():
    catalogue = json.dumps({
        "tokens": {"os": ["tarnq"]},
        "token_order": ["os", "platform", "revision"],
        "show version": {
            "folders": {
                "tarnq": {
                    "tokens": {"os": "tarnq"},
                    "folders": {
                        "tq": {"tokens": {"os": "tarnq", "platform": "tq"},
                               "package": "lib", "module_name": "tarnq.tq.show", "class": "ShowTq"},
                        "ranged": {"tokens": {"os": "tarnq", "revision": {"min": "2", "max": "4"}},
                                   "package": "lib", "module_name": "tarnq.show", "class": "ShowNew"},
                    },
                    "package": "lib", "module_name": "tarnq.show", "class": "Show",
                },
            },
        },
    })
    tree = AbstractTree.from_json(json.loads(catalogue), feature="parser")
    top = tree["show version"]
    assert top["tarnq"]["tq"].ptr == "lib.tarnq.tq.show.ShowTq"
    assert top["tarnq"].ptr == "lib.tarnq.show.Show"
    ranged = top["tarnq"][None].get_exact(VersionRange("2", "4"))
    assert ranged.ptr == "lib.tarnq.show.ShowNew"
    tokens = {"os": "tarnq", "platform": "tq", "revision": "3"}
    assert [n.ptr for n in tree.iter_lookup(tokens, top="show version")] == [
        "lib.tarnq.tq.show.ShowTq", "lib.tarnq.show.ShowNew", "lib.tarnq.show.Show"]


def test_own_data_and_folders_come_from_com_and_not_from_beside_it():
    contents = {"token_order": ["os"], "E": {
        "folders": {"x": {"tokens": {"os": "a"}, "package": "p", "module_name": "beside"}},
        "com": {"package": "P", "module_name": "M",
                "folders": {"y": {"tokens": {"os": "b"}, "package": "p", "module_name": "inside"}}}}}
    tree = AbstractTree.from_json(contents)
    assert list(tree["E"]) == ["b"] and tree["E"].ptr == "P.M.E" and tree["E"]["b"].ptr == "p.inside.E"


def test_folders_without_tokens_fill_the_default_child_and_the_later_pointer_wins():
    contents = {"token_order": ["os"], "E": {"folders": {
        "a": {"package": "p", "module_name": "a"}, "b": {"package": "p", "module_name": "b"}}}}
    tree = AbstractTree.from_json(contents)
    assert list(tree["E"]) == [None] and tree["E"][None].ptr == "p.b.E"


def test_null_folders_fail():
    with pytest.raises(AttributeError):
        AbstractTree.from_json({"E": {"folders": None}})


def test_the_package_defaults_take_the_catalogue_tokens(monkeypatch):
    module = types.ModuleType("catpkg")
    monkeypatch.setitem(sys.modules, "catpkg", module)
    tree = AbstractTree.from_json({"tokens": {"revision": ["1", "3"]}}, package="catpkg")
    assert tree.pkg is None
    pkg = AbstractPackage("catpkg", delay=True)
    setattr(module, "__abstract_pkg", pkg)
    AbstractTree.from_json({"tokens": {"revision": ["1", "3"]}}, package="catpkg")
    AbstractTree.from_json({}, package="catpkg")
    assert pkg.default_token_values == {"revision": ["3", "1"]}


def test_a_package_that_cannot_be_imported_fails_after_the_catalogue_was_read():
    contents = {"tokens": {}, "E": {}}
    with pytest.raises(ImportError):
        AbstractTree.from_json(contents, package="no_such_catalogue_package")
    assert contents == {"E": {}}

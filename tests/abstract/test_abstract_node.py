"""AbstractTreeNode: pointers, child storage under plain and range keys, identity along the path,
iteration and merging."""
import gc
import os.path
import pickle
import weakref

import pytest

from skelda.abstract import VersionRange
from skelda.abstract.package import AbstractTree, AbstractTreeNode, _get_token_by_node

from _abstractfix import ORDER, Pointed


class Instance:
    pass


# --- pointers -------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, path", [
    (None, None),
    ("a.b.C", "a.b.C"),
    (Pointed, Pointed.__module__ + ".Pointed"),
    (os.path.join, "posixpath.join"),
    (Instance(), __name__),
    (os.path, "posixpath"),
])
def test_writing_the_pointer_derives_its_dotted_path(value, path):
    node = AbstractTreeNode(None)
    node.ptr = value
    assert node.ptr is value and node._ptr is value
    assert node.ptr_path == path


def test_a_pointer_without_module_or_name_fails_after_being_stored():
    node = AbstractTreeNode(None, ptr="before")
    with pytest.raises(AttributeError):
        node.ptr = 3
    assert node.ptr == 3 and node.ptr_path == "before"


def test_a_new_node_is_empty_and_its_fields_come_in_order():
    node = AbstractTreeNode("parent")
    assert list(vars(node)) == ["_ptr", "ptr_path", "parent", "depth", "nodes", "no_hash_nodes"]
    assert (node.depth, node.nodes, node.no_hash_nodes, len(node), bool(node)) == (-1, {}, [], 0, False)
    with pytest.raises(TypeError):
        hash(node)


def test_the_root_belongs_to_its_tree_and_so_does_every_node_below():
    tree = AbstractTree()
    leaf = tree.get_create("top").get_create("x").get_create("y")
    assert tree.tree.parent is tree and tree.tree.depth == -1
    assert leaf.abstract_tree is tree and leaf.root is tree
    # kept on every node of the path on the first read
    assert all(vars(node)["abstract_tree"] is tree for node in (leaf, leaf.parent, leaf.parent.parent))
    assert leaf.order is tree.order and leaf.feature is None
    tree.order = ["z"]
    assert leaf.order == ["z"]


def test_a_node_without_a_tree_fails_reading_order():
    with pytest.raises(AttributeError):
        AbstractTreeNode(None).order


def test_a_chain_of_parents_that_loops_fails_cleanly():
    node = AbstractTreeNode(None)
    node.parent = AbstractTreeNode(node)
    with pytest.raises(RecursionError):
        node.abstract_tree


# --- child access ---------------------------------------------------------------------------------

def test_get_create_finds_or_makes_one_child_a_level_deeper():
    node = AbstractTreeNode(None, depth=2)
    child = node.get_create("a")
    assert child.depth == 3 and child.parent is node and not child
    assert node.get_create("a") is child  # found though it is false
    node.get_create("a", ptr="x.Y")
    assert child.ptr == "x.Y"
    for empty in (None, ""):
        node.get_create("a", ptr=empty)
        assert child.ptr == "x.Y"
    assert type(child) is AbstractTreeNode


def test_plain_keys_replace_and_miss_with_the_dictionary_errors():
    node = AbstractTreeNode(None)
    first, second = AbstractTreeNode(node), AbstractTreeNode(node)
    node["a"] = first
    node["a"] = second
    assert node["a"] is second and len(node) == 1
    with pytest.raises(KeyError) as info:
        node["b"]
    assert info.value.args == ("b",)
    assert node.get("b", 7) == 7 and "b" not in node and "a" in node
    assert node.get_exact("b", 8) == 8


class BadHash:
    def __hash__(self):
        raise ValueError("no hash")


def test_a_key_whose_hash_fails_otherwise_than_unhashable_stores_nothing():
    node = AbstractTreeNode(None)
    with pytest.raises(ValueError):
        node[BadHash()] = AbstractTreeNode(node)
    assert (node.nodes, node.no_hash_nodes) == ({}, [])
    with pytest.raises(ValueError):
        node[BadHash()]


def test_ranges_are_kept_greatest_first_and_equal_ranks_keep_their_order():
    node = AbstractTreeNode(None)
    for low, high in [("1", "2"), ("5", "9"), ("3", "4")]:
        node.get_create(VersionRange(low, high))
    assert [str(key) for key, _ in node.no_hash_nodes] == ["[5,9)", "[3,4)", "[1,2)"]
    replacement = AbstractTreeNode(node)
    key = VersionRange("3", "4")
    node[key] = replacement
    assert [child for _, child in node.no_hash_nodes].count(replacement) == 1
    assert node.no_hash_nodes[1][0] is key and len(node) == 3


class Rank:
    """A range-like key: no hash, equal when the tags match, ranked by `rank` alone."""
    __hash__ = None

    def __init__(self, tag, rank):
        self.tag, self.rank = tag, rank

    def __eq__(self, other):
        return isinstance(other, Rank) and other.tag == self.tag

    def __lt__(self, other):
        return self.rank < other.rank


def test_keys_of_equal_rank_stay_in_the_order_first_stored():
    node = AbstractTreeNode(None)
    for tag, rank in [("a", 1), ("b", 2), ("c", 1)]:
        node.get_create(Rank(tag, rank))
    assert [key.tag for key, _ in node.no_hash_nodes] == ["b", "a", "c"]


def test_a_revision_text_reaches_the_greatest_matching_range_but_not_by_exact_fetch():
    node = AbstractTreeNode(None)
    low = node.get_create(VersionRange("1", "5"))
    high = node.get_create(VersionRange("3", None))
    assert node["4"] is high and node["2"] is low and "4" in node
    assert node.get_exact("4", "miss") == "miss"
    assert node.get_exact(VersionRange("1", "5")) is low


def test_an_unmatched_range_key_raises_the_unhashable_error_except_in_get_exact():
    node = AbstractTreeNode(None)
    node.get_create(VersionRange("1", "2"))
    missing = VersionRange("7", "8")
    for call in (lambda: node[missing], lambda: node.get(missing), lambda: missing in node):
        with pytest.raises(TypeError):
            call()
    assert node.get_exact(missing, "d") == "d"


def test_size_counts_plain_and_range_children():
    node = AbstractTreeNode(None)
    node.get_create("a")
    node.get_create(None)
    node.get_create(VersionRange("1", "2"))
    assert len(node) == 3 and node


def test_equality_with_texts_nodes_and_other_values():
    node = AbstractTreeNode(None, ptr=Pointed)
    other = AbstractTreeNode(None, ptr=Pointed)
    assert node == Pointed.__module__ + ".Pointed"
    assert node != "something.Else"
    assert node == node and node != other
    assert node != 1
    assert AbstractTreeNode(None) != "None"


# --- tokens and identity --------------------------------------------------------------------------

def test_levels_tokens_ids_and_commands_along_a_path(show_version_tree):
    tree, nodes = show_version_tree
    root, top = tree.tree, tree["show version"]
    p1 = nodes["P1"]
    assert (root.token_key, root.child_token_key, root.token_val, root.command, root.id) == (
        None, "ORDER_START", None, None, "||")
    assert (top.token_key, top.child_token_key, top.command, top.id) == (None, "os", "show version", "||")
    assert (p1.token_key, p1.child_token_key, p1.token_val) == ("revision", "ORDER_END", "1")
    assert p1.tokens == {"os": "tarnq", "platform": None, "revision": "1"}
    assert (p1.id, p1.parent.id, p1.command) == ("tarnq||1", "tarnq||", "show version")
    assert _get_token_by_node(p1) == "1" and _get_token_by_node(root) is None


def test_the_token_search_fails_as_iteration_does_when_a_child_changes_the_children():
    tree = AbstractTree(order=list(ORDER))
    top = tree.get_create("t")

    class Meddling(AbstractTreeNode):
        def __eq__(self, other):
            top.nodes.pop("b", None)  # drops a sibling while the parent's children are searched
            return False

        __hash__ = AbstractTreeNode.__hash__

    top.nodes["a"] = Meddling(top, depth=0)
    top.nodes["b"] = Meddling(top, depth=0)
    sought = top.get_create("c")
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        _get_token_by_node(sought)


def test_an_empty_order_has_no_token_levels():
    tree = AbstractTree()
    tree.order = []
    top = tree.get_create("top")
    assert tree.tree.child_token_key is None and top.child_token_key == "ORDER_END"


def test_a_range_level_and_a_false_value_give_empty_id_fields():
    tree = AbstractTree(order=list(ORDER))
    ranged = tree.get_create("t").get_create("").get_create("p").get_create(VersionRange("1", "2"))
    below = ranged.get_create("x")
    assert ranged.token_val is None
    assert ranged.id == "|p|" and below.tokens["ORDER_END"] == "x"


def test_iteration_lists_plain_keys_in_insertion_order_then_ranges():
    node = AbstractTreeNode(None)
    b, a = node.get_create("b"), node.get_create("a")
    high, low = VersionRange("5", None), VersionRange("1", "2")
    node.get_create(low)
    node.get_create(high)
    assert list(node) == list(node.keys()) == ["b", "a", high, low]
    assert list(node.values())[:2] == [b, a]
    assert list(node.items())[2:] == node.no_hash_nodes


def test_views_are_lazy_and_see_a_changed_dictionary_fail():
    node = AbstractTreeNode(None)
    node.get_create("a")
    keys = node.keys()
    node.get_create("b")  # before the first read: seen
    assert next(keys) == "a"
    node.get_create("c")
    with pytest.raises(RuntimeError):
        next(keys)


def test_import_paths_depth_first_and_the_token_tree():
    tree = AbstractTree(order=list(ORDER))
    tree.get_create("show version").get_create("tarnq").get_create(None).get_create("1", ptr="P1")
    assert tree.tree.iter_import_paths() == ["show version.tarnq.None.1"]
    assert tree.tree.token_tree == {None: {None: {None: {"P1": {}}}}}
    # entries under an equal pointer path are replaced, not merged
    tree.get_create("show version").get_create(None).get_create(None).get_create(None)
    assert tree.tree.token_tree == {None: {None: {None: {None: {}}}}}
    leaf = AbstractTreeNode(None, ptr="x")
    assert leaf.iter_import_paths("here") == ["here"] and AbstractTreeNode(None).iter_import_paths() == []


# --- merging --------------------------------------------------------------------------------------

def _paths(tree):
    return sorted((path, node.ptr) for path, node in _walk(tree.tree, ""))


def _walk(node, path):
    if node.ptr:
        yield path, node
    for key, child in node.items():
        yield from _walk(child, "%s/%s" % (path, key))


def test_merging_a_tree_of_the_same_order_unites_paths_and_the_other_pointer_wins():
    mine, theirs = AbstractTree(order=list(ORDER)), AbstractTree(order=list(ORDER))
    mine.get_create("t").get_create("a", ptr="mine.A")
    mine.get_create("t").get_create("b", ptr="mine.B")
    theirs.get_create("t").get_create("a", ptr="theirs.A")
    theirs.get_create("t").get_create("b")
    theirs.get_create("u").get_create("c", ptr="theirs.C")
    mine.tree.update(theirs.tree)
    assert _paths(mine) == [("/t/a", "theirs.A"), ("/t/b", "mine.B"), ("/u/c", "theirs.C")]
    assert theirs["t"]["a"].parent is theirs["t"]  # the other tree is only read


def test_merging_a_shorter_order_fills_the_missing_level_with_default_children():
    mine, theirs = AbstractTree(order=list(ORDER)), AbstractTree(order=["os", "revision"])
    theirs.get_create("t").get_create("tarnq").get_create("2", ptr="x.R2")
    mine.tree.update(theirs.tree)
    assert mine["t"]["tarnq"][None]["2"].ptr == "x.R2"


def test_merging_an_order_without_the_last_level_copies_no_pointers_there():
    mine, theirs = AbstractTree(order=list(ORDER)), AbstractTree(order=["os", "platform"])
    theirs.get_create("t").get_create("tarnq").get_create("tq", ptr="x.Q")
    mine.tree.update(theirs.tree)
    assert "tq" in mine["t"]["tarnq"] and mine["t"]["tarnq"]["tq"].ptr is None


def test_merging_orders_that_do_not_fit_fails():
    mine = AbstractTree(order=["os", "platform"])
    with pytest.raises(TypeError) as info:
        mine.tree.update(AbstractTree(order=["platform", "os"]).tree)
    assert str(info.value) == ("Cannot update AbstractTreeNode, orders do not match\n['platform', 'os'] "
                               "not a subset of \n['os', 'platform']")
    with pytest.raises(ValueError):
        mine.tree.update(AbstractTree(order=["model"]).tree)


def test_nodes_and_trees_pickle_as_plain_objects():
    tree = AbstractTree(order=list(ORDER))
    tree.get_create("t").get_create("x", ptr="a.b.C")
    copy = pickle.loads(pickle.dumps(tree))
    assert copy["t"]["x"].ptr == "a.b.C" and copy["t"]["x"].abstract_tree is copy


class Noting(AbstractTreeNode):
    """A node class with its own merge, fill and pointer tree, noting each call."""

    def update(self, other):
        self.calls.append(("update", other))

    def _from_json(self, data, feature_name):
        self.calls.append(("_from_json", feature_name))

    @property
    def token_tree(self):
        return {"own": {}}


def test_children_of_a_subclass_merge_fill_and_show_themselves_in_their_own_way():
    mine, theirs = AbstractTree(order=["os"]), AbstractTree(order=["os"])
    own = Noting(mine.tree, depth=0)
    own.calls = []
    mine.tree["E"] = own
    theirs.get_create("E").get_create("x", ptr="theirs.X")
    mine.tree.update(theirs.tree)
    mine.tree._from_json({"folders": {"f": {"tokens": {"os": "E"}}}}, "feat")
    assert own.calls == [("update", theirs["E"]), ("_from_json", "feat")]
    assert mine.tree.token_tree == {None: {"own": {}}}


@pytest.mark.parametrize("view", ["keys", "values", "items"])
def test_a_view_kept_by_its_node_is_collected(view):
    node = AbstractTreeNode(None)
    node.get_create("a")
    node.get_create(VersionRange("1", "2"))
    node.view = getattr(node, view)()
    next(node.view)
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None


def test_nodes_a_tree_makes_keep_their_fields_as_a_new_node_keeps_them():
    tree = AbstractTree.from_json({"token_order": ["os"], "show x": {
        "package": "p", "module_name": "m", "folders": {"t": {"package": "p", "module_name": "n",
                                                              "tokens": {"os": "t"}}}}})
    made = [tree.tree["show x"], tree.tree["show x"]["t"], tree.get_create("other").get_create("u")]
    fresh = list(vars(AbstractTreeNode("parent")))
    for node in made:
        assert list(vars(node)) == fresh
        node.extra = 1
        assert list(vars(node)) == fresh + ["extra"] and node.extra == 1
    copy = pickle.loads(pickle.dumps(tree))
    assert copy["show x"]["t"].ptr == "p.n.show x" and vars(copy["show x"]["t"])["extra"] == 1
    made[1].__dict__ = {"depth": 0, "nodes": {}, "no_hash_nodes": [], "_ptr": None}
    assert list(made[1].nodes) == [] and made[1].ptr is None


def test_a_node_given_another_class_reads_its_fields_as_that_class_keeps_them():
    class Other:
        pass

    class Sub(AbstractTreeNode):
        pass

    tree = AbstractTree(order=["os"])
    node = tree.get_create("t")
    leaf = node.get_create("x", ptr="a.b.C")
    moved = Sub(node, depth=0)
    moved.ptr = "m.n.O"
    moved.__class__ = AbstractTreeNode  # its storage was laid out by the subclass
    node.nodes["x"] = moved
    assert [n.ptr for n in tree.iter_lookup({"os": "x"}, top="t")] == ["m.n.O"]
    other = Other()  # the same fields set in another order, in slots of another class's keys
    other.no_hash_nodes, other.nodes, other.depth, other.parent, other.ptr_path, other._ptr = [], {}, 1, node, "o", "o.p.Q"
    other.__class__ = AbstractTreeNode
    node.nodes["x"] = other
    assert [n.ptr for n in tree.iter_lookup({"os": "x"}, top="t")] == ["o.p.Q"] and leaf.ptr == "a.b.C"

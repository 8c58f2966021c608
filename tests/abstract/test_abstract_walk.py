"""The lookup walk: order of candidates, the user's revision choice, configured defaults, recorded
ids of an earlier job, and pointer loading with its record."""
import argparse
import gc
import random
import sys
import types
import weakref

import pytest

from skelda.abstract import VersionRange
from skelda.abstract import package as P
from skelda.abstract.package import AbstractTree, AbstractTreeNode
from trovan.configuration import configuration
from trovan.jobrun import runtime

from _abstractfix import ORDER, ptrs

FIRST = {"os": "tarnq", "platform": "tq4150", "revision": ["2", "1"]}


def walk(tree, tokens, top="show version"):
    return ptrs(tree.iter_lookup(tokens, top=top))


def replay(ids, feature=None, command="show version", default_revision=None):
    AbstractTree.loaded_packages.update(
        default_revision=default_revision, features={feature: {"commands": {command: list(ids)}}})


# --- order of candidates --------------------------------------------------------------------------

def test_most_specific_first_then_defaults(show_version_tree):
    tree, _ = show_version_tree
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]


def test_a_single_revision_becomes_a_list_in_the_callers_tokens(show_version_tree):
    tree, _ = show_version_tree
    tokens = {"os": "tarnq", "revision": "1"}
    assert walk(tree, tokens) == ["P1", "P0", "G"]
    assert tokens == {"os": "tarnq", "revision": ["1"]}


def test_without_os_only_the_default_path_serves(show_version_tree):
    tree, _ = show_version_tree
    assert walk(tree, {"platform": "tq4150"}) == ["G"]


def test_null_values_are_skipped_and_the_default_child_still_walked(show_version_tree):
    tree, _ = show_version_tree
    assert walk(tree, {"os": [None, "tarnq"], "revision": [None, "1"]}) == ["P1", "P0", "G"]


def test_a_node_with_a_pointer_comes_after_its_children(show_version_tree):
    tree, nodes = show_version_tree
    nodes["P1"].parent.ptr = "PD"
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "PD", "G"]


def test_exact_then_range_matches_and_a_range_once_per_matching_value():
    tree = AbstractTree(order=["revision"])
    top = tree.get_create("t")
    top.get_create("2", ptr="exact2")
    top.get_create(VersionRange("1", "5"), ptr="range")
    assert walk(tree, {"revision": ["2"]}, "t") == ["exact2", "range"]
    assert walk(tree, {"revision": ["3", "4"]}, "t") == ["range", "range"]
    assert walk(tree, {"revision": ["9"]}, "t") == []


def test_the_walk_is_lazy_and_stops_where_the_consumer_stops(show_version_tree):
    tree, _ = show_version_tree
    tokens = {"os": "tarnq", "revision": "1"}
    walker = tree.iter_lookup(tokens, top="show version")
    assert tokens["revision"] == "1"  # nothing done before the first read
    assert next(walker).ptr == "P1"
    walker.close()
    assert list(walker) == []


def test_a_missing_top_key_fails_at_the_first_read(show_version_tree):
    tree, _ = show_version_tree
    walker = tree.lookup({}, top="show config")
    with pytest.raises(KeyError) as info:
        next(walker)
    assert info.value.args == ("show config",)


def test_an_unhashable_value_fails_with_the_dictionary_error(show_version_tree):
    tree, _ = show_version_tree
    with pytest.raises(TypeError):
        walk(tree, {"os": [["tarnq"]]})


# --- revision choice and configured defaults --------------------------------------------------------

def test_configured_earliest_takes_the_default_revision(show_version_tree):
    tree, _ = show_version_tree
    configuration["abstract"] = {"default_revision": "earliest"}
    tokens = dict(FIRST)
    assert walk(tree, tokens) == ["P0", "G"]
    assert tokens["revision"] == [None]
    without = {"os": "tarnq"}
    assert walk(tree, without) == ["P0", "G"] and without["revision"] == [None]


@pytest.mark.parametrize("option, expected, revisions", [
    ("1", ["P1", "P0", "G"], ["1"]),
    ("3", ["P2", "P1", "P0", "G"], ["2", "1"]),
    ("latest", ["P2", "P1", "P0", "G"], ["2", "1"]),
    ("earliest", ["P0", "G"], [None]),
])
def test_the_jobs_revision_option(show_version_tree, option, expected, revisions):
    tree, _ = show_version_tree
    runtime.args.abstract_revision = option
    configuration["abstract"] = {"default_revision": "earliest"}  # not consulted
    tokens = dict(FIRST, revision=["2", "1"])
    assert walk(tree, tokens) == expected
    assert tokens["revision"] == revisions


def test_a_loaded_record_decides_before_the_jobs_option(show_version_tree):
    tree, _ = show_version_tree
    runtime.args.abstract_revision = "1"
    AbstractTree.loaded_packages["default_revision"] = "latest"
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P2", "P1", "P0", "G"]
    AbstractTree.loaded_packages["default_revision"] = "earliest"
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P0", "G"]


def _own_record(tree):
    tree.loaded_packages = dict(AbstractTree.loaded_packages, default_revision="earliest")


def _replaced_configuration(monkeypatch):
    monkeypatch.setattr(P, "configuration", {"abstract": {"default_revision": "earliest"}})


def _replaced_runtime(monkeypatch):
    monkeypatch.setattr(P, "runtime", types.SimpleNamespace(args=argparse.Namespace(abstract_revision="earliest")))


def _namespace_class_answers(monkeypatch):
    monkeypatch.setattr(argparse.Namespace, "abstract_revision", "earliest", raising=False)
    monkeypatch.setattr(argparse.Namespace, "__contains__", lambda self, name: True)


class _EarliestArguments(argparse.Namespace):
    abstract_revision = "earliest"

    def __contains__(self, name):
        return True


class _TreeWithRecord(AbstractTree):
    loaded_packages = dict(AbstractTree.loaded_packages, default_revision="earliest")


def _reclassed(obj, cls, monkeypatch):
    monkeypatch.setattr(obj, "__class__", cls)


# Each change of where the choice comes from, made between two lookups on one tree, each asking
# for the default revision in its own way.
CHOICE_CHANGES = {
    "record entry": lambda tree, mp: AbstractTree.loaded_packages.update(default_revision="earliest"),
    "record replaced": lambda tree, mp: mp.setattr(AbstractTree, "loaded_packages", dict(
        AbstractTree.loaded_packages, default_revision="earliest")),
    "record of the tree itself": lambda tree, mp: _own_record(tree),
    "option set": lambda tree, mp: setattr(runtime.args, "abstract_revision", "earliest"),
    "arguments replaced": lambda tree, mp: mp.setattr(runtime, "args", argparse.Namespace(abstract_revision="earliest")),
    "run-time object replaced": lambda tree, mp: _replaced_runtime(mp),
    "arguments' class": lambda tree, mp: _namespace_class_answers(mp),
    "arguments given another class": lambda tree, mp: _reclassed(runtime.args, _EarliestArguments, mp),
    "tree given another class": lambda tree, mp: _reclassed(tree, _TreeWithRecord, mp),
    "section replaced": lambda tree, mp: configuration.update(abstract={"default_revision": "earliest"}),
    "section changed": lambda tree, mp: configuration["abstract"].update(default_revision="earliest"),
    "configuration replaced": lambda tree, mp: _replaced_configuration(mp),
}


@pytest.mark.parametrize("change", CHOICE_CHANGES.values(), ids=CHOICE_CHANGES.keys())
def test_the_revision_choice_follows_every_change_of_its_sources(show_version_tree, monkeypatch, change):
    tree, _ = show_version_tree
    configuration["abstract"] = {"default_revision": "latest"}
    for _ in range(2):  # the second lookup may reuse what the first read
        assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    change(tree, monkeypatch)
    assert walk(tree, dict(FIRST)) == ["P0", "G"]


def test_configured_default_values_follow_the_callers_own():
    tree = AbstractTree(order=list(ORDER))
    tree.get_create("t").get_create(None).get_create("p2", ptr="on p2")
    configuration["abstract"] = {"default_platform": " p1 , p2", "default_model": "m", "platform": "z"}
    missing = {}
    assert walk(tree, missing, "t") == ["on p2"]
    assert missing == {"platform": ["p1", "p2"]}
    given = {"platform": "p0"}
    tree._set_user_tokens(given)
    assert given == {"platform": ["p0", "p1", "p2"]}


def test_a_configured_default_that_is_not_text_fails():
    tree = AbstractTree(order=list(ORDER))
    configuration["abstract"] = {"default_platform": 3}
    with pytest.raises(AttributeError):
        tree._set_user_tokens({})


class HiddenOption(argparse.Namespace):
    """Arguments whose `in` denies every option, whatever they hold."""

    def __contains__(self, key):
        return False


@pytest.mark.parametrize("patch", [
    lambda monkeypatch: monkeypatch.setattr(runtime, "args", HiddenOption(abstract_revision="1")),
    lambda monkeypatch: monkeypatch.setattr(argparse.Namespace, "__contains__", lambda self, key: False),
])
def test_the_jobs_option_is_asked_through_the_arguments_own_test(show_version_tree, monkeypatch, patch):
    tree, _ = show_version_tree
    runtime.args.abstract_revision = "1"
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P1", "P0", "G"]
    patch(monkeypatch)
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P2", "P1", "P0", "G"]


# --- what the walk reads again as it goes ----------------------------------------------------------

def test_tokens_the_consumer_changes_between_candidates_are_made_ready_again(show_version_tree):
    tree, _ = show_version_tree
    tokens = {"os": "tarnq", "revision": ["2", "1"]}
    walker = tree.iter_lookup(tokens, top="show version")
    assert next(walker).ptr == "P2"
    tokens["revision"] = "1"  # a single value again: the next node entered turns it into a list
    assert ptrs(walker) == ["P1", "P0", "G"]
    assert tokens["revision"] == ["1"]


@pytest.mark.parametrize("name, reader, expected", [
    ("_ptr", lambda node: None if vars(node)["_ptr"] == "P0" else vars(node)["_ptr"], ["P2", "P1", "G"]),
    ("nodes", lambda node: {} if vars(node)["depth"] == 1 else vars(node)["nodes"], []),
])
def test_a_node_class_given_an_attribute_of_a_fields_name_is_read_through_it(show_version_tree, monkeypatch,
                                                                             name, reader, expected):
    tree, _ = show_version_tree
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    monkeypatch.setattr(AbstractTreeNode, name, property(reader), raising=False)
    assert [vars(node)["_ptr"] for node in tree.iter_lookup(dict(FIRST), top="show version")] == expected


@pytest.mark.parametrize("name, reader, expected", [
    ("depth", lambda node: vars(node)["depth"], ["P2", "P1", "P0", "G"]),
    ("parent", lambda node: vars(node)["parent"], ["P2", "P1", "P0", "G"]),
    ("no_hash_nodes", lambda node: [(VersionRange("1", "3"), vars(node)["nodes"]["1"])]
     if "1" in vars(node)["nodes"] else [], ["P2", "P1", "P1", "P1", "P0", "G"]),
])
def test_a_field_given_a_property_after_walks_read_it_in_place_is_read_through_it(show_version_tree, monkeypatch,
                                                                                  name, reader, expected):
    tree, _ = show_version_tree
    tree.order = list(ORDER)
    for _ in range(2):
        assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    monkeypatch.setattr(AbstractTreeNode, name, property(reader), raising=False)
    assert walk(tree, dict(FIRST)) == expected


@pytest.mark.parametrize("name, value", [("feature", "other"), ("order", ["os", "revision", "platform"])])
def test_a_tree_field_its_class_answers_after_walks_read_the_tree_is_read_through_the_class(
        show_version_tree, monkeypatch, name, value):
    tree, _ = show_version_tree
    AbstractTree.loaded_packages["features"] = {"other": {"commands": {"show version": ["tarnq||1"]}}}
    for _ in range(2):
        assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    monkeypatch.setattr(AbstractTree, name, property(lambda self: value), raising=False)
    P._get_node_ids.cache_clear()
    assert walk(tree, dict(FIRST)) == (["P1", "P2", "P1", "P0", "G"] if name == "feature" else ["P0", "G"])


def _other_root(tree):
    other = AbstractTreeNode(tree)
    other.get_create("show version").get_create(None).get_create(None).get_create(None, ptr="R")
    return other


def _dict_replaced(tree, name, value):
    tree.__dict__ = {**vars(tree), name: value}


def _order_changed_in_place(tree, name, value):
    tree.order[:] = value


@pytest.mark.parametrize("change, name, value, expected", [
    (setattr, "feature", "other", ["P1", "P2", "P1", "P0", "G"]),
    (setattr, "order", ["os", "revision", "platform"], ["P0", "G"]),
    (setattr, "tree", _other_root, ["R"]),
    (_dict_replaced, "feature", "other", ["P1", "P2", "P1", "P0", "G"]),
    (_dict_replaced, "order", ["os", "revision", "platform"], ["P0", "G"]),
    (_dict_replaced, "tree", _other_root, ["R"]),
    (_order_changed_in_place, "order", ["os", "revision", "platform"], ["P0", "G"]),
])
def test_a_tree_field_changed_after_walks_read_it_is_read_anew(show_version_tree, change, name, value, expected):
    # A field stored anew, a dict put in place of the tree's own, or the order list changed in
    # place, after walks read the tree: the next walks read the tree as it is now.
    tree, _ = show_version_tree
    AbstractTree.loaded_packages["features"] = {"other": {"commands": {"show version": ["tarnq||1"]}}}
    for _ in range(2):
        assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    P._get_node_ids.cache_clear()
    change(tree, name, value(tree) if callable(value) else value)
    for _ in range(2):
        assert walk(tree, dict(FIRST)) == expected


def test_nodes_whose_fields_live_in_a_dict_of_their_own_or_are_missing_are_read_as_getattr_reads_them(
        show_version_tree):
    tree, nodes = show_version_tree
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    middle = nodes["P2"].parent
    middle.__dict__ = {**vars(middle), "nodes": {"1": nodes["P1"]}, "extra": 1}
    assert walk(tree, dict(FIRST)) == ["P1", "G"]
    vars(nodes["G"])["_ptr"] = "G2"  # a dict that took over the node's storage
    assert walk(tree, dict(FIRST)) == ["P1", "G2"]
    del nodes["G"].parent.nodes
    with pytest.raises(AttributeError):
        walk(tree, dict(FIRST))


# --- recorded ids of an earlier job -------------------------------------------------------------------

def test_a_recorded_node_is_offered_before_its_siblings(show_version_tree):
    tree, _ = show_version_tree
    replay(["tarnq||1"])
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P1", "P2", "P1", "P0", "G"]


def test_a_recorded_id_shared_with_a_node_without_implementation_changes_nothing(show_version_tree):
    tree, _ = show_version_tree
    replay(["tarnq||"])  # the id of P0, of the tarnq node and of its default platform child
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P2", "P1", "P0", "G"]


def test_a_recorded_range_child_is_offered_only_for_values_in_its_range():
    tree = AbstractTree(order=list(ORDER))
    platform_default = tree.get_create("t").get_create("tarnq").get_create(None)
    platform_default.get_create(VersionRange("1", "3"), ptr="old")
    platform_default.get_create(VersionRange("5", None), ptr="new")
    replay(["tarnq||"], command="t")
    assert walk(tree, {"os": "tarnq", "revision": ["6"]}, "t") == ["new", "new"]
    P._get_node_ids.cache_clear()
    assert walk(tree, {"os": "tarnq", "revision": ["2"]}, "t") == ["old", "old"]


def test_recorded_ids_are_read_once_per_top_key_and_feature(show_version_tree):
    tree, _ = show_version_tree
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    replay(["tarnq||1"])  # loaded after the first lookup of the pair: not seen
    assert walk(tree, dict(FIRST, revision=["2", "1"])) == ["P2", "P1", "P0", "G"]
    assert P._get_node_ids("show version", None) == []


def test_the_memo_of_recorded_ids_hashes_a_key_as_often_as_lru_cache_does():
    """Misses, hits and evictions: a feature's own __hash__ runs as many times on the memo as on lru_cache."""
    import functools

    class Feature:
        def __init__(self, name, counts):
            self.name, self.counts = name, counts

        def __hash__(self):
            self.counts[self.name] = self.counts.get(self.name, 0) + 1
            return hash(self.name)

        def __eq__(self, other):
            return isinstance(other, Feature) and other.name == self.name

    reference = functools.lru_cache(maxsize=128)(P._get_node_ids.__wrapped__)
    counts = {"ours": {}, "theirs": {}}
    for memo, side in ((P._get_node_ids, "ours"), (reference, "theirs")):
        features = [Feature("f%d" % i, counts[side]) for i in range(130)]
        for feature in features + features[:3] + features[-3:]:
            memo("show version", feature)
    assert counts["ours"] == counts["theirs"]
    assert P._get_node_ids.cache_info() == reference.cache_info()


def test_the_memo_of_recorded_ids_keeps_and_evicts_as_lru_cache_does():
    """Random calls over more pairs than the memo holds, the same on the memo and on lru_cache(128) over the
    same function: the same results (the same objects again on a hit) and the same cache_info at each step."""
    import functools
    import random

    reference = functools.lru_cache(maxsize=128)(P._get_node_ids.__wrapped__)
    rng = random.Random(53)
    tops = ["c%d" % i for i in range(160)] + [None]
    seen_ours, seen_reference = {}, {}
    for step in range(3000):
        top, feature = rng.choice(tops), rng.choice([None, "f"])
        by_keyword = rng.random() < 0.1
        if step == 1500:  # a record loaded meanwhile reaches only the pairs the memo no longer holds
            replay(["a||"], command="c1")
        ours = P._get_node_ids(top=top, feature=feature) if by_keyword else P._get_node_ids(top, feature)
        theirs = reference(top=top, feature=feature) if by_keyword else reference(top, feature)
        assert ours == theirs
        # a result is the one returned before exactly when lru_cache returns its earlier one again
        key = (top, feature, by_keyword)
        assert (seen_ours.get(key) is ours) == (seen_reference.get(key) is theirs), step
        seen_ours[key], seen_reference[key] = ours, theirs
        assert P._get_node_ids.cache_info() == reference.cache_info(), step
    assert P._get_node_ids.cache_parameters() == reference.cache_parameters()
    with pytest.raises(TypeError, match="unhashable"):
        P._get_node_ids([], None)
    with pytest.raises(TypeError, match="feature"):
        P._get_node_ids("c1")
    with pytest.raises(TypeError, match="unhashable"):
        reference([], None)
    with pytest.raises(TypeError, match="feature"):
        reference("c1")
    assert P._get_node_ids.cache_info() == reference.cache_info()
    P._get_node_ids.cache_clear()
    assert P._get_node_ids.cache_info() == (0, 0, 128, 0)


class _ClearingKey(str):
    """A top key of one hash for all, whose comparison may empty the memo of recorded ids."""
    armed = False

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if _ClearingKey.armed:
            _ClearingKey.armed = False
            P._get_node_ids.cache_clear()
        return str.__eq__(self, other)


def test_the_memo_of_recorded_ids_survives_being_cleared_by_a_keys_comparison():
    """Keys compared while the memo looks one up, evicts the oldest or puts in a new one empty it
    meanwhile: every call still answers, and the memo keeps working."""
    import random

    rng = random.Random(7)
    keys = [_ClearingKey("k%d" % i) for i in range(140)]
    try:
        for _ in range(2000):
            _ClearingKey.armed = rng.random() < 0.2
            key = rng.choice(keys)
            assert P._get_node_ids(key, None) == []
            info = P._get_node_ids.cache_info()
            assert info.currsize <= 128 and info.hits + info.misses <= 2000
    finally:
        _ClearingKey.armed = False
    P._get_node_ids.cache_clear()
    first = P._get_node_ids("k1", None)
    assert P._get_node_ids("k1", None) is first and P._get_node_ids.cache_info() == (1, 1, 128, 1)


def test_the_walk_and_direct_calls_share_the_memos_entries(show_version_tree):
    """The walk asks the memo with its (top, feature) pair; a direct call with the same pair finds that
    entry, and the walk finds a direct call's, with hits, misses and results as lru_cache keeps them."""
    tree, _ = show_version_tree
    P._get_node_ids.cache_clear()
    walk(tree, dict(FIRST))
    first = P._get_node_ids("show version", None)
    assert P._get_node_ids.cache_info() == (1, 1, 128, 1)
    walk(tree, dict(FIRST))
    assert P._get_node_ids("show version", None) is first
    assert P._get_node_ids.cache_info() == (3, 1, 128, 1)
    assert P._get_node_ids(top="show version", feature=None) is not first  # a keyword call is its own key
    for i in range(200):  # the walk's entries are evicted in use order with the others
        with pytest.raises(KeyError):
            walk(tree, dict(FIRST), top="absent %d" % i)
    assert P._get_node_ids.cache_info() == (3, 202, 128, 128)
    assert P._get_node_ids("show version", None) is not first


def test_the_walks_memo_lookup_survives_a_key_comparison_that_clears_it(show_version_tree):
    tree, _ = show_version_tree
    rng = random.Random(11)
    keys = [_ClearingKey("k%d" % i) for i in range(140)]
    try:
        for _ in range(1000):
            _ClearingKey.armed = rng.random() < 0.2
            with pytest.raises(KeyError):  # the memo is asked before the top key is looked up
                walk(tree, dict(FIRST), top=rng.choice(keys))
            assert P._get_node_ids.cache_info().currsize <= 128
    finally:
        _ClearingKey.armed = False
    P._get_node_ids.cache_clear()
    assert walk(tree, dict(FIRST)) == ["P2", "P1", "P0", "G"]
    assert P._get_node_ids.cache_info() == (0, 1, 128, 1)


def test_a_replaced_memo_of_recorded_ids_is_asked_by_the_walk(show_version_tree, monkeypatch):
    tree, _ = show_version_tree
    asked = []

    def replaced(top, feature):
        asked.append((top, feature))
        return ["tarnq||1"]

    replaced.cache_clear = lambda: None
    monkeypatch.setattr(P, "_get_node_ids", replaced)
    assert walk(tree, dict(FIRST)) == ["P1", "P2", "P1", "P0", "G"]
    assert asked == [("show version", None)]


def test_recorded_ids_come_from_the_replay_form_only():
    AbstractTree.loaded_packages["features"] = {
        "f": {"commands": {"c": ["a||"]}}, ("f", "c", "b||"): None}
    assert P._get_node_ids("c", "f") == ["a||"]
    assert P._get_node_ids("c", "g") == [] and P._get_node_ids("d", "f") == []
    AbstractTree.loaded_packages["features"] = {"h": "not a mapping"}
    with pytest.raises(AttributeError):
        P._get_node_ids("c", "h")


def test_given_ids_replace_the_recorded_ones(show_version_tree):
    tree, nodes = show_version_tree
    top = tree["show version"]
    assert ptrs(top.iter_lookup(dict(FIRST), _loaded_ids=["tarnq||2"]))[:2] == ["P2", "P2"]


class IdsWithoutLength:
    """Recorded ids that answer `in` but have no length."""

    def __init__(self, ids):
        self.ids = ids

    def __contains__(self, node_id):
        return node_id in self.ids


class LooseText(str):
    """A recorded id equal to every id."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


@pytest.mark.parametrize("ids", [
    ["tarnq||1"], ["tarnq||2", "tarnq||1"], ["tarnq|1|"], ["tarnq||1 "], ["tarnq||"], ["|tarnq|1"],
    ["tarnq||10"], ["tarn|q|1"], ["tarnqab1"], [""], [],
    ["tärnq||1", "tarnq||2"], ["tarnq||1", "tärnq||2"], [1, "tarnq||2"], [None, "tarnq||1"],
    [LooseText("nothing")], ["tarnq||3", LooseText("nothing")],
])
def test_recorded_ids_in_a_plain_list_are_matched_as_the_in_test_matches_them(show_version_tree, ids):
    tree, _ = show_version_tree
    top = tree["show version"]
    by_in_test = ptrs(top.iter_lookup(dict(FIRST), _loaded_ids=IdsWithoutLength(list(ids))))
    assert ptrs(top.iter_lookup(dict(FIRST), _loaded_ids=list(ids))) == by_in_test


def test_recorded_ids_match_a_node_of_non_ascii_values():
    tree = AbstractTree(order=list(ORDER))
    tree.get_create("t").get_create("tärnq").get_create(None).get_create("1", ptr="P1")
    tree["t"]["tärnq"][None].get_create("2", ptr="P2")
    assert ptrs(tree["t"].iter_lookup({"os": "tärnq", "revision": ["2", "1"]}, _loaded_ids=["tärnq||1"])) == [
        "P1", "P2", "P1"]


class IdsWhoseLengthFails(IdsWithoutLength):
    def __len__(self):
        raise RuntimeError("the record is gone")


@pytest.mark.parametrize("ids, outcome", [
    (IdsWithoutLength(["tarnq||2"]), ["P2", "P2", "P1", "P0", "G"]),  # no length: still asked for each id
    (IdsWhoseLengthFails(["tarnq||2"]), RuntimeError),  # only a missing length is passed over
])
def test_given_ids_that_have_no_length_or_fail_to_give_it(show_version_tree, ids, outcome):
    tree, _ = show_version_tree
    lookup = tree["show version"].iter_lookup(dict(FIRST), _loaded_ids=ids)
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="^the record is gone$"):
            next(lookup)
    else:
        assert ptrs(lookup) == outcome


# --- pointer loading ----------------------------------------------------------------------------------

@pytest.fixture
def modules(monkeypatch):
    """Registers in-memory modules: {name: {member: value}}."""
    def add(name, **members):
        module = types.ModuleType(name)
        module.__dict__.update(members)
        monkeypatch.setitem(sys.modules, name, module)
        return module
    return add


def test_load_ptr_imports_a_class_once_and_records_it(modules, monkeypatch):
    module = modules("w.x.y.z")
    cls = type("C", (), {"__module__": "w.x.y.z"})
    module.C = cls
    tree = AbstractTree(order=list(ORDER))
    node = tree.get_create("cmd").get_create("tarnq").get_create(None).get_create("1", ptr="w.x.y.z.C")
    AbstractTree.loaded_packages["features"] = {}
    assert node.load_ptr() is cls and node.ptr_path == "w.x.y.z.C"
    monkeypatch.delitem(sys.modules, "w.x.y.z")  # a second load imports nothing
    assert node.load_ptr() is cls
    assert AbstractTree.loaded_packages["features"] == {("y", "cmd", "tarnq||1"): None}


@pytest.mark.parametrize("pointer, feature", [
    (type("C", (), {"__module__": "w.x.y.z"}), "y"),
    (types.ModuleType("w.x"), "x"),
    (type("C", (), {"__module__": "w.x"}), "unknown"),
    (types.ModuleType("w"), "unknown"),
])
def test_the_recorded_feature_comes_from_the_pointer_when_the_tree_has_none(pointer, feature):
    tree = AbstractTree(order=list(ORDER))
    node = tree.get_create("cmd", ptr=pointer)
    AbstractTree.loaded_packages["features"] = {}
    node.load_ptr()
    assert list(AbstractTree.loaded_packages["features"]) == [(feature, "cmd", "||")]


def test_the_trees_feature_is_recorded_and_nothing_outside_a_job(modules):
    tree = AbstractTree(order=list(ORDER), feature="bgp")
    node = tree.get_create("cmd", ptr=types.ModuleType("w"))
    assert node.load_ptr() is node.ptr and AbstractTree.loaded_packages["features"] is None
    AbstractTree.loaded_packages["features"] = {("bgp", "cmd", "||"): "kept"}
    node.load_ptr()
    assert AbstractTree.loaded_packages["features"] == {("bgp", "cmd", "||"): "kept"}


def test_load_ptr_falls_back_to_a_member_of_the_module(modules):
    modules("pkgx.mod", Thing=len)
    node = AbstractTreeNode(None, ptr="pkgx.mod.Thing")
    assert node.load_ptr() is len and node.ptr_path == "builtins.len"


def test_an_import_error_inside_an_existing_module_is_not_taken_for_a_missing_member(tmp_path, monkeypatch):
    (tmp_path / "brokenmod.py").write_text("import no_such_module_here\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    node = AbstractTreeNode(None, ptr="brokenmod")
    with pytest.raises(ModuleNotFoundError) as info:
        node.load_ptr()
    assert info.value.name == "no_such_module_here"
    assert node.ptr == "brokenmod"
    sys.modules.pop("brokenmod", None)


@pytest.mark.parametrize("pointer, error", [
    ("pkgx.mod.Missing", AttributeError),
    ("no_such_top_module_xyz", ValueError),
    ("no_such_top_module_xyz.a.B", ModuleNotFoundError),
])
def test_failed_loads_leave_the_text_and_record_nothing(modules, pointer, error):
    modules("pkgx.mod")
    node = AbstractTreeNode(None, ptr=pointer)
    AbstractTree.loaded_packages["features"] = {}
    tree = AbstractTree()
    node = tree.get_create("cmd", ptr=pointer)
    with pytest.raises(error):
        node.load_ptr()
    assert node.ptr == pointer and AbstractTree.loaded_packages["features"] == {}


def test_the_walk_sees_values_the_consumer_adds_to_the_callers_list(show_version_tree):
    tree, _ = show_version_tree
    tokens = {"os": "tarnq", "revision": ["2"]}
    walker = tree.iter_lookup(tokens, top="show version")
    assert next(walker).ptr == "P2"
    tokens["revision"].append("1")
    assert ptrs(walker) == ["P1", "P0", "G"]


def test_a_recorded_id_is_the_id_of_the_node_itself_wherever_the_walk_meets_it():
    tree = AbstractTree(order=list(ORDER))
    top = tree.get_create("t")
    elsewhere = top.get_create("vexo").get_create("pz").get_create("3", ptr="moved")
    top.get_create("tarnq").get_create(None)["1"] = elsewhere  # its parent and id stay those of vexo|pz|3
    replay(["tarnq||1"], command="t")
    assert walk(tree, {"os": "tarnq", "revision": ["1"]}, "t") == ["moved"]
    P._get_node_ids.cache_clear()
    replay(["vexo|pz|3"], command="t")
    assert walk(tree, {"os": "tarnq", "revision": ["1"]}, "t") == ["moved", "moved"]


def test_the_walk_sees_children_added_below_levels_it_has_not_reached(show_version_tree):
    tree, nodes = show_version_tree
    walker = tree.iter_lookup(dict(FIRST), top="show version")
    assert next(walker).ptr == "P2"
    nodes["G"].parent.get_create("1", ptr="G1")
    assert ptrs(walker) == ["P1", "P0", "G1", "G"]


class NestingRange(VersionRange):
    """A version range whose test, once armed, first runs a whole other lookup; it counts its tests."""
    inner = None
    tests = 0

    def __contains__(self, value):
        NestingRange.tests += 1
        inner, NestingRange.inner = NestingRange.inner, None
        if inner:
            inner()
        return VersionRange.__contains__(self, value)


@pytest.mark.parametrize("record", [[], ["tarnq||1", "tarnq||"]])
def test_walks_alive_together_or_nested_each_give_what_they_give_alone(show_version_tree, record):
    """A walk that ends leaves its levels' storage to the next: walks advanced in turns, dropped half
    way, or run whole inside another's range test each give the candidates they give alone."""
    tree, nodes = show_version_tree
    nodes["P1"].parent.get_create(NestingRange("1", "3"), ptr="R")
    replay(record)
    P._get_node_ids.cache_clear()
    asks = [dict(FIRST), dict(FIRST, revision=["1"]), {"os": "vexo"}, dict(FIRST, revision=["2", "1"]), {}]
    alone, tests = [], []
    for tokens in asks + asks:  # each walk takes the levels the one before left
        NestingRange.tests = 0
        alone.append(walk(tree, dict(tokens)))
        tests.append(NestingRange.tests)
    assert alone[:len(asks)] == alone[len(asks):] and tests[:len(asks)] == tests[len(asks):]
    walkers = [tree.iter_lookup(dict(tokens), top="show version") for tokens in asks]
    found = [[] for _ in asks]
    for step in range(20):
        for i, walker in enumerate(walkers):
            if walker is None:
                continue
            if i == 1 and step == 1:
                walkers[i] = None  # dropped half way
                continue
            candidate = next(walker, None)
            if candidate is None:
                walkers[i] = None
            else:
                found[i].append(candidate.ptr)
    assert [found[i] for i in (0, 2, 3, 4)] == [alone[i] for i in (0, 2, 3, 4)]
    inner = []
    NestingRange.inner = lambda: inner.append(walk(tree, dict(asks[3])))
    assert walk(tree, dict(FIRST)) == alone[0]
    assert inner == [alone[3]]


class OwnWalk(AbstractTreeNode):
    """A node class with a walk of its own: it offers what it was told to, and notes its arguments."""

    def iter_lookup(self, tokens, top=None, _loaded_ids=None):
        self.asked = (tokens, top, _loaded_ids)
        yield from self.offers


def test_a_child_whose_class_walks_in_its_own_way_is_walked_by_it(show_version_tree):
    tree, nodes = show_version_tree
    platform_default = nodes["P1"].parent
    own = OwnWalk(platform_default, depth=3)
    own.offers = ["own 1", "own 2"]
    platform_default["1"] = own
    replay([], command="show version")
    tokens = dict(FIRST)
    found = [getattr(node, "ptr", node) for node in tree.iter_lookup(tokens, top="show version")]
    assert found == ["P2", "own 1", "own 2", "P0", "G"]
    assert own.asked == (tokens, None, [])


class _LooseTokens(dict):
    """Tokens in a dict of a class of their own: a walk over them takes no shortcut for plain dicts."""


def _record_grows(tree, nodes, ids, monkeypatch):
    ids.append("||1")


def _ptr_becomes_a_property(tree, nodes, ids, monkeypatch):
    monkeypatch.setattr(AbstractTreeNode, "_ptr", property(lambda node: vars(node)["_ptr"] and vars(node)["_ptr"] + "'"),
                        raising=False)


def _children_become_a_property(tree, nodes, ids, monkeypatch):
    monkeypatch.setattr(AbstractTreeNode, "nodes", property(lambda node: {} if vars(node)["depth"] == 2 else vars(node)["nodes"]),
                        raising=False)


def _a_range_pair_is_a_list(tree, nodes, ids, monkeypatch):
    nodes["P1"].parent.no_hash_nodes.append([VersionRange("1", "3"), nodes["P0"]])


def _a_child_walks_its_own_way(tree, nodes, ids, monkeypatch):
    own = OwnWalk(nodes["P1"].parent, depth=3)
    own.offers = ["own"]
    nodes["P1"].parent.nodes["1"] = own


def _a_nodes_fields_move_to_a_dict(tree, nodes, ids, monkeypatch):
    generic = nodes["G"].parent
    generic.__dict__ = {**vars(generic), "nodes": {None: nodes["G"]}, "extra": 1}


def _the_revision_becomes_one_value(tree, nodes, ids, monkeypatch):
    tree.tokens["revision"] = "3"


def _children_move_to_a_dict_with_missing(tree, nodes, ids, monkeypatch):
    generic = nodes["G"].parent
    generic.nodes = type("Children", (dict,), {"__missing__": lambda self, key: nodes["G"]})()


def _nothing_changes(tree, nodes, ids, monkeypatch):
    pass


def _candidates(tokens, change, monkeypatch, recorded=()):
    """The candidates of a walk over a small tree when `change` is made after the first one."""
    tree = P.AbstractTree(order=list(ORDER))
    top = tree.get_create("show version")
    platform_default = top.get_create("tarnq").get_create(None)
    nodes = {name: platform_default.get_create(key, ptr=name) for name, key in [("P2", "2"), ("P1", "1"), ("P0", None)]}
    generic = top.get_create(None).get_create(None)
    nodes["G"], nodes["G1"] = generic.get_create(None, ptr="G"), generic.get_create("1", ptr="G1")
    tree.tokens, ids = tokens, list(recorded)
    walker = tree.iter_lookup(tokens, top="show version", _loaded_ids=ids)
    found = [next(walker).ptr]
    with monkeypatch.context() as patch:
        change(tree, nodes, ids, patch)
        found += [getattr(node, "ptr", node) for node in walker]
    return found


@pytest.mark.parametrize("change", [_record_grows, _ptr_becomes_a_property, _children_become_a_property,
                                    _a_range_pair_is_a_list, _a_child_walks_its_own_way, _a_nodes_fields_move_to_a_dict,
                                    _the_revision_becomes_one_value, _children_move_to_a_dict_with_missing])
@pytest.mark.parametrize("recorded", [(), ("tarnq||1", "tarnq||")])
def test_a_change_between_candidates_is_seen_as_a_walk_taking_no_shortcut_sees_it(monkeypatch, change, recorded):
    seen = _candidates(dict(FIRST), change, monkeypatch, recorded)
    assert seen == _candidates(_LooseTokens(FIRST), change, monkeypatch, recorded)
    assert seen != _candidates(dict(FIRST), _nothing_changes, monkeypatch, recorded)


@pytest.mark.parametrize("loop_key", [None, "tarnq"])
def test_children_looping_to_an_ancestor_end_in_recursion_error(loop_key):
    tree = AbstractTree(order=["os", "platform"])
    top = tree.get_create("t")
    child = top.get_create("tarnq", ptr="P")
    child.nodes[loop_key] = top
    with pytest.raises(RecursionError):
        walk(tree, {"os": "tarnq", "platform": "tarnq"}, "t")


def test_a_lookup_kept_by_its_tree_is_collected():
    tree = P.AbstractTree(order=list(ORDER))
    tree.get_create("show version").get_create("tarnq").get_create(None).get_create("2", ptr="P2")
    tree.walk = tree.iter_lookup(dict(FIRST), top="show version")
    next(tree.walk)  # started: it holds its levels, the nodes on them and the tokens
    ref = weakref.ref(tree)
    del tree
    gc.collect()
    assert ref() is None


# --- walks repeated in the same order --------------------------------------------------------------

def _catalogue(count, tag):
    """Top keys with two os folders; below "tarnq", a revision range and, for odd keys, a platform."""
    contents = {"token_order": list(ORDER)}
    for i in range(count):
        item = {"package": "lib", "module_name": "%s.m%d" % (tag, i), "class": "C%d" % i}
        below_os = {"ranged": dict(item, tokens={"os": "tarnq", "revision": {"min": "2", "max": "5"}})}
        if i % 2:
            below_os["tq4150"] = dict(item, tokens={"os": "tarnq", "platform": "tq4150"})
        tarnq = dict(item, tokens={"os": "tarnq"}, folders=below_os)
        contents["cmd %d" % i] = dict(item, folders={"tarnq": tarnq, "vexo": dict(item, tokens={"os": "vexo"})})
    return contents


def _rules_walk(node, tokens, depth=0):
    """The candidates by the walk's rules, read from the nodes' own fields."""
    if depth < len(ORDER):
        values = tokens.get(ORDER[depth], [])
        for value in values if isinstance(values, list) else [values]:
            if value is None:
                continue
            if value in node.nodes:
                yield from _rules_walk(node.nodes[value], tokens, depth + 1)
            for key, child in node.no_hash_nodes:
                if value in key:
                    yield from _rules_walk(child, tokens, depth + 1)
        if None in node.nodes:
            yield from _rules_walk(node.nodes[None], tokens, depth + 1)
    if node.ptr:
        yield node.ptr


def _drop_platforms(tree, tops):
    for top in tops[::3]:
        tree.tree.nodes[top].nodes["tarnq"].nodes.pop("tq4150", None)


def _new_platforms(tree, tops):
    for top in tops[::5]:
        tree.tree.nodes[top].nodes["tarnq"].get_create("tq4150", ptr="new." + top)


def _ranges_replaced(tree, tops):
    for top in tops[1::4]:
        default = tree.tree.nodes[top].nodes["tarnq"].nodes[None]
        default.no_hash_nodes[:] = []
        default.get_create(VersionRange("1", "4"), ptr="r14." + top)


def _tops_removed(tree, tops):
    for top in tops[::7]:
        del tree.tree.nodes[top]


@pytest.mark.parametrize("change", [_drop_platforms, _new_platforms, _ranges_replaced, _tops_removed, None])
@pytest.mark.parametrize("count", [300, 5000])  # fewer walks than the walks' notes hold, and more
def test_walks_repeated_in_one_order_follow_the_tree_as_it_is_now(change, count):
    # Walks run in the same order pass after pass, the tree changed between passes or built anew
    # (its old nodes freed, their memory free for the new ones): each walk gives what the rules
    # read from the tree as it is then, wherever the walks before read last time.
    tokens = {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]}
    tops = ["cmd %d" % i for i in range(count)]
    tree = AbstractTree.from_json(_catalogue(count, "a"))
    for turn in range(4):
        if turn == 2:
            if change is None:
                del tree
                gc.collect()
                tree = AbstractTree.from_json(_catalogue(count, "b"))
            else:
                change(tree, tops)
        for top in tops:
            if top not in tree.tree.nodes:
                with pytest.raises(KeyError):
                    next(tree.iter_lookup(dict(tokens), top=top))
                continue
            expected = list(_rules_walk(tree.tree.nodes[top], dict(tokens)))
            assert walk(tree, dict(tokens), top) == expected, (turn, top)
            first = next(iter(tree.iter_lookup(dict(tokens), top=top)), None)
            assert first is not None and first.ptr == expected[0], (turn, top)

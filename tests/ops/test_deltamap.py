import collections
import copy
import pickle
import random
import sys

import pytest

from skelda.ops.base import deltamap
from skelda.ops.base.deltamap import (DeltaMap, DictDiffAddItem, DictDiffDiffItem, DictDiffItem,
                                      DictDiffRemoveItem, DiffList)


def diff(before, after, *args, **kwargs):
    delta = DeltaMap(before, after)
    delta.findDiff(*args, **kwargs)
    return delta


def lines(entries):
    return [str(e) for e in entries]


BEFORE = {"a": 1, "b": {"x": 1, "y": 2}, "c": [1, 2]}
AFTER = {"a": 2, "b": {"x": 1, "z": 3}, "d": "new"}


# --- the worked example and the three sorted views ---------------------------------------------

def test_worked_example_text_and_views():
    delta = diff(BEFORE, AFTER)
    assert str(delta) == "\n".join([" +d: new", " -c: [1, 2]", " +a: 2", " -a: 1", " +b['z']: 3", " -b['y']: 2"])
    assert str(delta) == str(delta.diffs)
    assert lines(delta.added()) == [" +b['z']: 3", " +d: new"]
    assert lines(delta.removed()) == [" -b['y']: 2", " -c: [1, 2]"]
    assert lines(delta.modified()) == [" +a: 2\n -a: 1"]


def test_views_are_new_sorted_difflists_sharing_entries():
    delta = diff({"a": {}}, {"k": 1, "b": {}, "a": {"z": 1}})
    order_before = list(delta.diffs)
    assert [e.path for e in order_before] == ["k", "b", "a['z']"]
    added = delta.added()
    assert type(added) is DiffList and added is not delta.diffs
    assert [e.path for e in added] == ["a['z']", "b", "k"]
    assert list(delta.diffs) == order_before  # diffs itself is not reordered
    assert all(any(e is d for d in delta.diffs) for e in added)
    assert delta.removed() == [] and delta.modified() == []


def test_entries_fields():
    delta = diff(BEFORE, AFTER)
    add, remove, change = delta.added()[0], delta.removed()[0], delta.modified()[0]
    assert vars(add) == {"item": "z", "_path": "b", "value": 3, "path": "b['z']"}
    assert vars(remove) == {"item": "y", "_path": "b", "value": 2, "path": "b['y']"}
    assert vars(change) == {"item": None, "_path": "a", "new_value": 2, "old_value": 1, "path": "a"}
    assert list(vars(change)) == ["item", "_path", "new_value", "old_value", "path"]
    with pytest.raises(AttributeError):
        change.value
    assert remove.value is BEFORE["b"]["y"] and delta.removed()[1].value is BEFORE["c"]  # shared, not copied


# --- what counts as a difference ---------------------------------------------------------------

OD = collections.OrderedDict


class Sub(dict):
    pass


nan = float("nan")


@pytest.mark.parametrize("before, after, expected", [
    ({}, {}, []),
    ({"a": {"b": [1]}}, {"a": {"b": [1]}}, []),
    ({"a": 1}, {"a": 1.0}, []),
    ({"a": True}, {"a": 1}, []),
    ({"a": nan}, {"a": nan}, [" +a: nan\n -a: nan"]),  # the values' own inequality decides
    ({"a": 1}, {}, [" -a: 1"]),
    ({}, {"a": 1}, [" +a: 1"]),
    ({"a": {"x": 1}}, {"a": 5}, [" +a: 5\n -a: {'x': 1}"]),
    ({"a": 5}, {"a": {"x": 1}}, [" +a: {'x': 1}\n -a: 5"]),
    ({"a": [1, 2, 3]}, {"a": [1, 9, 3]}, [" +a: [1, 9, 3]\n -a: [1, 2, 3]"]),
    ({"a": (1, {"x": 1})}, {"a": (1, {"x": 2})}, [" +a: (1, {'x': 2})\n -a: (1, {'x': 1})"]),
    ({"a": OD(x=1)}, {"a": OD(x=2)}, [" +a: OrderedDict([('x', 2)])\n -a: OrderedDict([('x', 1)])"]),
    ({"a": {"x": 1}}, {"a": Sub(x=2)}, [" +a: {'x': 2}\n -a: {'x': 1}"]),
    ({"a": Sub(x=1)}, {"a": {"x": 1}}, []),
    ({"a": {"x": {"y": 1}}}, {"a": {}}, [" -a['x']: {'y': 1}"]),
    ({"a": {"b": {"c": None}}}, {"a": {"b": {"c": False}}}, [" +a['b']['c']: False\n -a['b']['c']: None"]),
    ({"": {"x": 1}}, {"": {"x": 2, "y": 3}}, [" +y: 3", " +x: 2\n -x: 1"]),
    ({"a": "it's"}, {"a": ["it's"]}, [" +a: [\"it's\"]\n -a: it's"]),
])
def test_differences(before, after, expected):
    delta = diff(before, after)
    assert lines(delta.diffs) == expected
    assert str(delta) == "\n".join(expected)


def test_path_prefix():
    delta = diff(BEFORE, AFTER, "top")
    assert sorted(e.path for e in delta.diffs) == ["top['a']", "top['b']['y']", "top['b']['z']", "top['c']",
                                                   "top['d']"]
    assert lines(delta.added()) == [" +top['b']['z']: 3", " +top['d']: new"]
    assert str(diff(BEFORE, AFTER, path="top")) == str(delta)


def test_find_diff_ignores_extra_keywords_and_recomputes():
    delta = diff({"a": 1}, {"a": 2}, verbose=True, exclude=["a"])
    first = delta.diffs
    assert lines(first) == [" +a: 2\n -a: 1"]
    delta.d2 = {"a": 1}
    delta.findDiff()
    assert delta.diffs is not first and delta.diffs == [] and lines(first) == [" +a: 2\n -a: 1"]


def test_entries_follow_later_changes_of_their_values():
    after = {"a": [1]}
    delta = diff({"a": [0]}, after)
    after["a"].append(2)
    assert str(delta) == " +a: [1, 2]\n -a: [0]"


def test_mappings_that_are_not_dicts_at_the_top():
    class Table:
        def __init__(self, data):
            self.data = data

        def keys(self):
            return list(self.data) + list(self.data)  # duplicates count once

        def __getitem__(self, key):
            return self.data[key]

    delta = diff(Table({"a": 1, "b": {"x": 1}}), Table({"a": 1, "b": {"x": 2}, "c": 3}))
    assert sorted(lines(delta.diffs)) == [" +b['x']: 2\n -b['x']: 1", " +c: 3"]
    assert lines(diff(OD(a=1), Sub(a=2)).diffs) == [" +a: 2\n -a: 1"]


def test_keys_that_are_not_text():
    delta = diff({1: {"x": 1}}, {1: {"x": 1}, 2: "two", (3, 4): 1})
    assert lines(delta.diffs) == [" +2: two", " +(3, 4): 1"]
    assert lines(diff({"a": {1: 0}}, {"a": {}}).diffs) == [" -a['1']: 0"]
    assert diff({"a": {1: 0}}, {"a": {1: 0}}).diffs == []  # equal values never build a path
    with pytest.raises(TypeError, match="concatenate"):
        diff({"a": {1: 0}}, {"a": {1: 1}})
    with pytest.raises(TypeError):
        diff({}, {1: 1, "a": 1}).added()


# --- failures ----------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda d: d.added(), lambda d: d.removed(), lambda d: d.modified(), lambda d: str(d)])
def test_views_before_find_diff(call):
    with pytest.raises(AttributeError, match="diffs"):
        call(DeltaMap({}, {}))


class Later(DeltaMap):
    pass


@pytest.mark.parametrize("cls", [DeltaMap, Later])
@pytest.mark.parametrize("call", [lambda d: d.added(), lambda d: str(d)])
def test_views_before_find_diff_say_what_to_call(cls, call):
    delta = cls({}, {})
    with pytest.raises(AttributeError) as error:
        call(delta)
    assert str(error.value) == "'%s' object has no attribute 'diffs': call findDiff() first" % cls.__name__
    assert error.value.name == "diffs" and error.value.obj is delta and error.value.__suppress_context__


def test_an_attribute_error_of_a_subclass_own_diffs_goes_on_unchanged():
    class Lazy(DeltaMap):
        @property
        def diffs(self):
            raise AttributeError("no cache yet")

    with pytest.raises(AttributeError) as error:
        str(Lazy({}, {}))
    assert str(error.value) == "no cache yet"


@pytest.mark.parametrize("make", [
    lambda: DeltaMap({}),
    lambda: DeltaMap({}, {}, {}),
    lambda: DeltaMap(d1={}, d3={}),
    lambda: DeltaMap({}, {}).findDiff("", "extra"),
    lambda: DeltaMap({}, {})._findDiff({}),
    lambda: DeltaMap({}, {})._findDiff({}, {}, "", "x"),
    lambda: DictDiffItem(1),
    lambda: DictDiffItem(1, "p", "i", "x"),
    lambda: DictDiffAddItem(1, "p", "i", "x"),
    lambda: DictDiffDiffItem(),
    lambda: DictDiffItem(1, "p", other=2),
])
def test_wrong_calls_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_failing_comparison_reaches_caller_and_keeps_previous_diffs():
    class Odd:
        def __ne__(self, other):
            raise ValueError("no comparison")

    delta = diff({"a": 1}, {"a": 2})
    previous = delta.diffs
    delta.d2 = {"a": Odd()}
    with pytest.raises(ValueError, match="no comparison"):
        delta.findDiff()
    assert delta.diffs is previous
    with pytest.raises(AttributeError, match="keys"):
        diff([], {})


def test_comparison_that_changes_the_dictionaries_midway():
    before, after = {}, {}

    class Meddler:
        def __ne__(self, other):
            before.clear()
            after.clear()
            after.update({str(n): {"x": n} for n in range(50)})
            return True

    before.update({"a": 1, "b": {"x": 1}, "c": 3})
    after.update({"a": Meddler(), "b": {"x": 2}, "c": 4})
    delta = diff(before, after)  # works on the keys and values taken when each level began
    assert sorted(e.path for e in delta.diffs) == ["a", "b['x']", "c"]


# --- deep and self-referencing data ------------------------------------------------------------

def nested(depth, leaf):
    tree = leaf
    for _ in range(depth):
        tree = {"k": tree}
    return tree


def test_deep_nesting_within_the_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(15000)
    try:
        delta = diff(nested(10000, 1), nested(10000, 2))
        (entry,) = delta.diffs
        assert entry.path == "k" + "['k']" * 9999 and entry.old_value == 1
    finally:
        sys.setrecursionlimit(old)


def test_nesting_beyond_the_recursion_limit_raises_recursion_error():
    with pytest.raises(RecursionError):
        diff(nested(sys.getrecursionlimit() + 10, 1), nested(sys.getrecursionlimit() + 10, 2))


def test_self_referencing_dicts_raise_recursion_error():
    before, after = {"x": 1}, {"x": 2}
    before["self"], after["self"] = before, after
    delta = DeltaMap(before, after)
    with pytest.raises(RecursionError):
        delta.findDiff()
    assert not hasattr(delta, "diffs")
    loop = []
    loop.append(loop)
    assert lines(diff({"a": loop}, {"a": [1]}).diffs) == [" +a: [1]\n -a: [[...]]"]


# --- entries: construction, ordering, text -----------------------------------------------------

@pytest.mark.parametrize("cls, sign", [(DictDiffAddItem, "+"), (DictDiffRemoveItem, "-")])
def test_added_and_removed_entries(cls, sign):
    top = cls(5, "", "k")
    nested_entry = cls(value=[1, "a"], path="b['c']", item="k")
    assert (top.path, top.item, top._path, top.value) == ("k", "k", "", 5)
    assert str(top) == f" {sign}k: 5"
    assert str(nested_entry) == f" {sign}b['c']['k']: [1, 'a']"
    assert isinstance(top, DictDiffItem)


def test_modified_entry_construction():
    entry = DictDiffDiffItem(1, 2, "a")
    assert (entry.old_value, entry.new_value, entry.path, entry.item) == (1, 2, "a", None)
    assert entry.path is entry._path
    assert str(entry) == " +a: 2\n -a: 1"
    assert str(DictDiffDiffItem(value=[1], old_value={"x": "y"}, path="p", item="i")) == " +p: [1]\n -p: {'x': 'y'}"
    base = DictDiffItem(1, "p")
    assert vars(base) == {"item": None, "_path": "p", "value": 1}
    assert str(base).startswith("<skelda.ops.base.deltamap.DictDiffItem object")


def test_total_ordering_by_path_with_identity_equality():
    a, b, b2 = DictDiffAddItem(1, "", "a"), DictDiffRemoveItem(1, "", "b"), DictDiffAddItem(2, "", "b")
    assert a < b and not b < a and b > a and a <= b and b >= a
    assert not b < b2 and not b2 < b  # equal paths: neither is less
    assert b != b2 and b == b and b <= b and b >= b2 and not b > b
    assert (b > b2) is True and (b <= b2) is False
    assert sorted([b2, a, b]) == [a, b2, b]  # stable for equal paths
    with pytest.raises(AttributeError):
        DictDiffItem(1, "p") < a
    assert hash(a) == object.__hash__(a)


def test_difflist_is_a_list():
    entries = DiffList([DictDiffAddItem(1, "", "a"), DictDiffRemoveItem(2, "", "b")])
    assert isinstance(entries, list) and str(entries) == " +a: 1\n -b: 2"
    assert str(DiffList()) == ""
    entries.extend([DictDiffAddItem(3, "", "c")])
    entries.sort(reverse=True)
    assert [e.item for e in entries] == ["c", "b", "a"] and len(entries[1:]) == 2


# --- behaving as Python classes ----------------------------------------------------------------

def test_subclasses_and_replaced_find_diff():
    calls = []

    class Logged(DeltaMap):
        def __init__(self):  # never runs the base constructor
            pass

        def _findDiff(self, d1, d2, path=""):
            calls.append(path)
            return super()._findDiff(d1, d2, path)

    delta = Logged()
    delta.d1, delta.d2 = {"a": {"b": {"c": 1}}, "x": 1}, {"a": {"b": {"c": 2}}, "x": 1}
    delta.findDiff()
    assert calls == ["", "a", "a['b']"]
    assert lines(delta.diffs) == [" +a['b']['c']: 2\n -a['b']['c']: 1"]


def test_entry_classes_are_looked_up_at_call_time(monkeypatch):
    class Marked(DictDiffAddItem):
        def __str__(self):
            return "marked " + super().__str__()

    monkeypatch.setattr(deltamap, "DictDiffAddItem", Marked)
    assert str(diff({}, {"a": 1})) == "marked  +a: 1"


def test_pickle_and_copy():
    delta = diff(BEFORE, AFTER)
    for clone in (pickle.loads(pickle.dumps(delta)), copy.deepcopy(delta)):
        assert type(clone.diffs) is DiffList and str(clone) == str(delta)
        assert lines(clone.modified()) == lines(delta.modified())
    assert DeltaMap.__module__ == "skelda.ops.base.deltamap"
    assert "Take two dictionary, and create a diff" in DeltaMap.__doc__
    assert "Output is very similar to Linux diff" in DeltaMap.__doc__
    assert DeltaMap.__init__.__doc__ == "Accepts two dictionary"
    assert DeltaMap.findDiff.__doc__ == "Figure out the difference"


# --- against a plain reading of the comparison, on random trees --------------------------------

def reference(d1, d2, path=""):
    """The comparison written plainly: d1 is the newer side."""
    out = []
    k1, k2 = set(d1.keys()), set(d2.keys())
    for k in k1 - k2:
        out.append(("+", path + "['%s']" % k if path else k, d1[k]))
    for k in k2 - k1:
        out.append(("-", path + "['%s']" % k if path else k, d2[k]))
    for k in k1 & k2:
        child = k if path == "" else path + "['" + k + "']"
        if type(d1[k]) is dict and type(d2[k]) is dict:
            out.extend(reference(d1[k], d2[k], child))
        elif d1[k] != d2[k]:
            out.append(("~", child, d1[k], d2[k]))
    return out


def random_tree(rng, depth):
    keys = rng.sample("abcdefgh", rng.randrange(0, 6))
    return {k: random_tree(rng, depth - 1) if depth and rng.random() < 0.5 else rng.choice([0, 1, "x", [1], None])
            for k in keys}


@pytest.mark.parametrize("seed", range(40))
def test_matches_reference_on_random_trees(seed):
    rng = random.Random(seed)
    before, after = random_tree(rng, 4), random_tree(rng, 4)
    delta = diff(before, after)
    expected = reference(after, before)
    got = [("+", e.path, e.value) for e in delta.added()] + [("-", e.path, e.value) for e in delta.removed()]
    got += [("~", e.path, e.new_value, e.old_value) for e in delta.modified()]
    assert sorted(map(repr, got)) == sorted(map(repr, expected))

"""Collection comparison predicates: iterable, list, dict, subset, superset and sequence-diff, with
their reports (integer items, so set order does not depend on the hash seed)."""
import dataclasses
import pickle

import pytest

from skelda.truthkit._truthkit import (DictEqualPredicate, IsSequenceEqualDiffPredicate, IsSubsetPredicate,
                                       IsSupersetPredicate, IterableEqualPredicate, ListEqualPredicate,
                                       PredicateTestedFalseSignal)


class NoHash:
    """Equal by value, not hashable (a dataclass with eq and no frozen)."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, NoHash) and other.v == self.v

    __hash__ = None


# ------------------------------------------------------------------------------------------------
# IterableEqualPredicate and ListEqualPredicate

@pytest.mark.parametrize("actual, expected, result", [
    ([1, 2, 3], [3, [2, 1]], True), ([1, 1, 2], [2, 1], True), ([1, 2, 3], [4, 3, 2, 1], False),
    ([], [], True), ([], [1], False), ("ab", "ba", True), (["ab"], ["ba"], False), ("ab", ["ab"], False),
    ([1], [1.0], True), ({1: "x"}, [1], True)])
def test_iterable_and_list_equality(actual, expected, result):
    assert IterableEqualPredicate(actual, expected)() is result
    assert ListEqualPredicate(actual, expected)() is result


def test_state_is_fixed_at_construction():
    actual, expected = [1, [2]], [2, 1]
    p = ListEqualPredicate(actual, expected)
    assert p.actual_iterable is actual and p.expected_iterable is expected
    assert (p.actual_set, p.expected_set, p.intersect) == ({1, 2}, {1, 2}, {1, 2})
    actual.append(3)
    assert p() is True
    assert p.items_in_both_sets is p.items_in_both_sets is p.intersect
    only = p.items_only_in_actual_set
    assert only == set() and only is not p.items_only_in_actual_set
    with pytest.raises(AttributeError):
        p.items_in_both_sets = set()


@pytest.mark.parametrize("cls, args, message", [
    (IterableEqualPredicate, (1, [1]), "actual_iterable is not an iterable"),
    (IterableEqualPredicate, ([1], None), "expected_iterable is not an iterable"),
    (ListEqualPredicate, (1, 2), "actual_iterable is not an iterable"),
    (ListEqualPredicate, ([], 2), "expected_iterable is not an iterable"),
    (DictEqualPredicate, ([], {}), "actual_dict is not a dictionary"),
    (DictEqualPredicate, ({}, [("a", 1)]), "expected_dict is not a dictionary"),
    (IsSubsetPredicate, (1, 2), "first_iterable is not an iterable"),
    (IsSubsetPredicate, ([], 2), "is_subset_of_iterable is not an iterable"),
    (IsSupersetPredicate, ([], 2), "is_superset_of_iterable is not an iterable"),
    (IsSequenceEqualDiffPredicate, ({1}, []), "actual_sequence is not a sequence"),
    (IsSequenceEqualDiffPredicate, ([], {"a": 1}), "expected_sequence is not a sequence"),
    (IsSequenceEqualDiffPredicate, ((x for x in []), []), "actual_sequence is not a sequence"),
])
def test_argument_kinds(cls, args, message):
    with pytest.raises(ValueError) as raised:
        cls(*args)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("cls", [IterableEqualPredicate, IsSubsetPredicate, IsSupersetPredicate])
def test_unhashable_items_fail_construction(cls):
    with pytest.raises(TypeError):
        cls([NoHash(1)], [])


def test_iterable_reports():
    p = IterableEqualPredicate([1], [2])
    head = "IterableEqualPredicate (\n(test if actual [1] \n== expected [2])"
    assert p.dump() == head + ", \nNotTestedYet)"
    assert not p
    assert p.dump() == (head + ", \nAreNotEqual : (\nItemsInActualButNotInExpected : [1], \n"
                               "ItemsInExpectedButNotInActual : [2]))")
    q = ListEqualPredicate([1], [1, 2])
    assert not q and q.dump() == ("ListEqualPredicate (\n(test if actual [1] \n== expected [1, 2]), \nAreNotEqual : (\n"
                                  "ItemsInExpectedButNotInActual : [2]))")
    r = ListEqualPredicate([2], [2])
    assert r() and r.dump() == "ListEqualPredicate (\n(test if actual [2] \n== expected [2]), \nAreEqual)"


def test_report_hook_receives_the_pieces_and_the_comma_flag():
    seen = []

    class Noted(ListEqualPredicate):
        def dump_additional_data_on_test_failure(self, dumpList, printComma):
            seen.append((list(dumpList), printComma))
            dumpList.append("<extra>")
            return "ignored"

    for actual, expected, flag in [([1, 3], [2], [1, 3]), ([1], [1, 2], [2])]:
        p = Noted(actual, expected)
        assert not p and p.dump().endswith("<extra>))") and seen[-1][1] == flag
    assert seen[0][0][0] == "Noted (\n"

    class Empty(IterableEqualPredicate):
        pass

    e = Empty([1], [1])
    e.last_result = False  # a failure part with no listing at all
    assert e.dump() == "Empty (\n(test if actual [1] \n== expected [1]), \nAreNotEqual : (\n))"


def test_assert_test_carries_the_report():
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        ListEqualPredicate([1], [2]).assert_test("vlans differ")
    assert raised.value.args[0].startswith("vlans differ\nListEqualPredicate (\n")


# ------------------------------------------------------------------------------------------------
# DictEqualPredicate

@pytest.mark.parametrize("actual, expected, result, changed", [
    ({}, {}, True, set()),
    ({"first": 1, "second": 2}, {"second": 2, "first": 1}, True, set()),
    ({"third": 3}, {"third": 30}, False, {"third"}),
    ({"a": 1}, {"b": 1}, False, set()),
    ({"a": 1}, {"a": 1.0}, True, set()),
    ({"a": 1}, {"a": 2, "b": 3}, False, {"a"}),
])
def test_dict_equality(actual, expected, result, changed):
    p = DictEqualPredicate(actual, expected)
    assert p() is result and p.changedKeys == changed
    assert p.actual_iterable is actual and p.expected_iterable is expected


def test_dict_reports():
    p = DictEqualPredicate({"a": 1}, {"a": 2})
    assert not p
    assert p.dump() == ("DictEqualPredicate (\n(test if actual ['a'] \n== expected ['a']), \nAreNotEqual : (\n"
                        "UnexpectedValue (Item a has value 1 (expected 2))))")
    q = DictEqualPredicate({"a": 1}, {"a": 2, "b": 3})
    assert not q
    assert q.dump().endswith("AreNotEqual : (\nItemsInExpectedButNotInActual : ['b'], \n"
                             "UnexpectedValue (Item a has value 1 (expected 2))))")
    r = DictEqualPredicate({1: 1, 2: 2}, {1: 10, 2: 20})
    assert not r and r.dump().endswith("UnexpectedValue (Item 1 has value 1 (expected 10), \n"
                                       "Item 2 has value 2 (expected 20))))")
    s = DictEqualPredicate({"a": 1}, {"a": 1})
    assert s() and s.dump().endswith(", \nAreEqual)")


def test_dict_values_are_read_at_report_time():
    actual = {"a": 1}
    p = DictEqualPredicate(actual, {"a": 2})
    actual["a"] = 5
    assert not p and "Item a has value 5 (expected 2)" in p.dump() and p.keys_with_changed_values() == {"a"}
    actual["a"] = 2
    assert not p and "Item a has value 2 (expected 2)" in p.dump() and p.keys_with_changed_values() == set()
    del actual["a"]
    with pytest.raises(KeyError):
        p.dump()
    with pytest.raises(KeyError):
        p.keys_with_changed_values()


def test_dict_changed_keys_use_the_values_own_inequality():
    nan = float("nan")
    same = {"a": nan, "b": 1}
    assert DictEqualPredicate(same, same).changedKeys == {"a"}  # nan != nan, even the same object
    p = DictEqualPredicate({"a": 1, "b": 2}, {"b": 2, "a": 1})
    p.intersect.add("c")  # a key the mappings lack is looked up, and fails as a subscript does
    with pytest.raises(KeyError):
        p.keys_with_changed_values()
    p.intersect.discard("c")
    p.intersect.discard("a")
    assert p.keys_with_changed_values() == set()


def test_dict_changed_keys_are_the_intersections_own_items():
    p = DictEqualPredicate({1: "a"}, {1.0: "b"})
    assert repr(p.changedKeys) == "{1.0}" and repr(p.intersect) == "{1.0}"
    assert not p and p.dump().endswith("UnexpectedValue (Item 1.0 has value a (expected b))))")
    q = DictEqualPredicate({1.0: "a", "x": 1}, {1: "b", "x": 2})
    assert q.changedKeys == {1, "x"} and repr(sorted(q.changedKeys, key=str)) == "[1, 'x']"


def test_dict_values_that_change_the_mappings_while_compared():
    actual = {}

    class Clears:
        def __ne__(self, other):
            actual.clear()
            return True

    actual.update({"a": Clears(), "b": 1, "c": 2})
    try:
        DictEqualPredicate(actual, {"a": 0, "b": 1, "c": 2})
    except KeyError:
        pass  # a key compared after the clearing is gone, as a subscript finds it
    later = {"a": 1, "b": 1}

    class Changes:
        def __ne__(self, other):
            later["b"] = 5
            return False

    later["a"] = Changes()
    p = DictEqualPredicate(later, {"a": 1, "b": 1})
    assert p.changedKeys in ({"b"}, set())  # "b" is read as it is when compared


class Table(dict):
    """A mapping subclass: looked up through its own subscript."""

    def __missing__(self, key):
        return "default"


def test_dict_equality_over_other_mappings():
    import types
    proxy = types.MappingProxyType({1: "x", 2: "y"})
    p = DictEqualPredicate(proxy, Table({1: "x", 2: "z"}))
    assert not p and p.changedKeys == {2}


def test_dict_hook_appends_through_the_lists_own_append():
    class Pieces:
        def __init__(self):
            self.items = []

        def append(self, item):
            self.items.append(item)

    p = DictEqualPredicate({"a": 1}, {"a": 2})
    pieces = Pieces()
    assert p.dump_additional_data_on_test_failure(pieces, True) is None
    assert pieces.items == [", \n", "UnexpectedValue (", "Item a has value 1 (expected 2)", ")"]
    same = DictEqualPredicate({"a": 1}, {"a": 1})
    same.dump_additional_data_on_test_failure(pieces, True)
    assert len(pieces.items) == 4


def test_dict_value_comparison_errors_propagate():
    class Grumpy:
        def __ne__(self, other):
            raise RuntimeError("no comparing")

    with pytest.raises(RuntimeError):
        DictEqualPredicate({"a": Grumpy()}, {"a": 1})


def test_dict_keys_that_are_collections_stay_whole():
    # Flattening keys would split (1, 2) into 1 and 2: a KeyError at construction, or a changed
    # value under (1, 2) hidden beside keys 1 and 2.
    p = DictEqualPredicate({(1, 2): "x"}, {(1, 2): "y"})
    assert p.actual_set == {(1, 2)} and p.changedKeys == {(1, 2)} and not p
    assert p.dump().endswith("UnexpectedValue (Item (1, 2) has value x (expected y))))")
    hidden = DictEqualPredicate({1: 0, 2: 0, (1, 2): "old"}, {1: 0, 2: 0, (1, 2): "new"})
    assert hidden() is False and hidden.changedKeys == {(1, 2)}
    assert DictEqualPredicate({(1, 2): 1, b"k": 2}, {b"k": 2, (1, 2): 1})()
    assert not DictEqualPredicate({(1, 2): 1}, {1: 1, 2: 1})


# ------------------------------------------------------------------------------------------------
# IsSubsetPredicate and IsSupersetPredicate

@pytest.mark.parametrize("cls, first, other, result", [
    (IsSubsetPredicate, [1, 2, 3], [5, 4, 3, 2, 1], True), (IsSubsetPredicate, [1, 2, 3], [4, 3, 1], False),
    (IsSubsetPredicate, [], [], True), (IsSubsetPredicate, [], [1], True),
    (IsSubsetPredicate, [1, [2]], (2, 1), True),
    (IsSupersetPredicate, [1, 2, 3, 4, 5], [3, 2], True), (IsSupersetPredicate, [1, 2, 3], [4, 3, 2, 1], False),
    (IsSupersetPredicate, [1], [], True), (IsSupersetPredicate, [1, 2], [2, 1], True)])
def test_containment(cls, first, other, result):
    p = cls(first, other)
    assert p() is result
    assert not hasattr(p, "first_iterable") and not hasattr(p, "is_subset_of_iterable")


def test_containment_reports():
    p = IsSubsetPredicate([2], [1])
    assert p.dump() == "IsSubsetPredicate ((test if [2] is a subset of [1]), \nNotTestedYet)"
    assert not p and p.dump() == "IsSubsetPredicate ((test if [2] is a subset of [1]), \nIsNotSubset)"
    q = IsSupersetPredicate(first_iterable=[1, 2, 3, 4, 5], is_superset_of_iterable=[3, 2])
    assert q() and q.dump() == ("IsSupersetPredicate ((test if [1, 2, 3, 4, 5] is a superset of [2, 3]), \n"
                                "IsSuperset)")
    assert q.is_superset_of_set == {2, 3}
    r = IsSupersetPredicate([1], [2])
    assert not r and r.dump().endswith(", \nIsNotSuperset)")
    s = IsSubsetPredicate([1], [1, 2])
    assert s() and s.dump().endswith(", \nIsSubset)")


# ------------------------------------------------------------------------------------------------
# IsSequenceEqualDiffPredicate

@pytest.mark.parametrize("actual, expected, result", [
    ([1, [2, 3]], (1, 2, 3), True), ([1, 2], [2, 1], False), ([[1, 2]], [[2, 1]], False), ([1, 1], [1], False),
    ("abc", ["a", "b", "c"], True), (range(3), [0, 1, 2], True), ([NoHash(1)], [NoHash(1)], True)])
def test_sequence_equality(actual, expected, result):
    assert IsSequenceEqualDiffPredicate(actual, expected)() is result


def test_sequence_state():
    source = [1, (2, 3)]
    p = IsSequenceEqualDiffPredicate(source, "ab")
    assert (p.actual_sequence, p.expected_sequence, p.context_lines) == ([1, 2, 3], ["a", "b"], 1)
    assert list(p.diff_char.items()) == [("insert", "+"), ("equal", " "), ("delete", "-")]
    assert p.diff_char is not IsSequenceEqualDiffPredicate([], []).diff_char
    assert IsSequenceEqualDiffPredicate([], [], context_lines=None).context_lines is None


DIFF_HEAD = ("IsSequenceEqualDiffPredicate (\n(test if actual [4, 5, 6, 7] \n"
             "== expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), \nAreNotEqual : (\n")


@pytest.mark.parametrize("context, listing", [
    (1, "@@ -[0:0], +[0:3] @@\n+[1, 2, 3]\n [4]\n@@ -[3:4], +[6:7] @@\n [7]\n+[8, 9, 10]\n"),
    (0, "+[1, 2, 3]\n [4, 5, 6, 7]\n+[8, 9, 10]\n"),
])
def test_sequence_diff_reports(context, listing):
    p = IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)), context)
    assert p.dump().endswith(", \nNotTestedYet)")
    assert not p and p.dump() == DIFF_HEAD + listing + "))"
    assert p.dump() == p.dump()


@pytest.mark.parametrize("actual, expected, context, listing", [
    ([1, 2, 3], [1, 5, 3], 1, "@@ -[0:1], +[0:1] @@\n [1]\n-[2]\n+[5]\n [3]\n"),
    ([1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 2, 3, 4, 0, 6, 7, 8, 9], 2,
     "@@ -[2:4], +[2:4] @@\n [3, 4]\n-[5]\n+[0]\n [6, 7]\n"),
    ([], [1], 1, "@@ -[0:0], +[0:1] @@\n+[1]\n"),
    ([1], [], 1, "@@ -[0:1], +[0:0] @@\n-[1]\n"),
])
def test_sequence_diff_listings(actual, expected, context, listing):
    p = IsSequenceEqualDiffPredicate(actual, expected, context)
    assert not p and p.dump().split("AreNotEqual : (\n")[1] == listing + "))"


def test_sequence_equal_report():
    p = IsSequenceEqualDiffPredicate([1, 2, 3, 4, 5], [1, 2, 3, 4, 5])
    assert p() and p.dump().endswith(", \nAreEqual)")


@pytest.mark.parametrize("actual, expected, op, text", [
    ([4, 5, 6, 7], list(range(1, 11)), ("insert", 0, 0, 0, 3), "+[1, 2, 3]\n"),
    ([4, 5, 6, 7], list(range(1, 11)), ("equal", 0, 4, 3, 7), " [4, 5, 6, 7]\n"),
    ([4, 5, 6, 7], list(range(1, 11)), ("equal", 0, 1, 3, 4), " [4]\n"),
    ([4, 5, 6, 7], list(range(1, 11)), ("insert", 4, 4, 7, 10), "+[8, 9, 10]\n"),
    ([1], [2], ("replace", 0, 1, 0, 1), "-[1]\n+[2]\n"),
    ([1, 2], [1], ("delete", 1, 2, 1, 1), "-[2]\n"),
    ([1], [2], ("insert", 0, 0, 0, 0), "+[]\n"),
    ([1], [2], ("insert", 0, 0, 0, 99), "+[2]\n"),
])
def test_format_diff_line(actual, expected, op, text):
    assert IsSequenceEqualDiffPredicate(actual, expected).format_diff_line(*op) == text


def test_format_diff_line_markers_and_bad_tags():
    p = IsSequenceEqualDiffPredicate([1], [2])
    p.diff_char["insert"] = ">"
    assert p.format_diff_line("insert", 0, 0, 0, 1) == ">[2]\n"
    assert p.format_diff_line("replace", 0, 1, 0, 1) == "-[1]\n>[2]\n"
    assert p.format_diff_line(tag="delete", i1=0, i2=1, j1=0, j2=0) == "-[1]\n"
    for tag in ("", "change", None):
        with pytest.raises(ValueError):
            p.format_diff_line(tag, 0, 1, 0, 1)


@dataclasses.dataclass
class Route:
    prefix: str
    hops: int


def test_unhashable_items_are_matched_by_their_texts():
    # The matcher hashes items; records with equality but no hash used to make the report fail with
    # TypeError, so assert_test hid the mismatch behind that error.
    p = IsSequenceEqualDiffPredicate([Route("a", 1), Route("b", 2)], [Route("a", 1), Route("b", 3)])
    assert not p
    listing = p.dump().split("AreNotEqual : (\n")[1]
    assert listing == ("@@ -[0:1], +[0:1] @@\n [Route(prefix='a', hops=1)]\n-[Route(prefix='b', hops=2)]\n"
                       "+[Route(prefix='b', hops=3)]\n))")
    with pytest.raises(PredicateTestedFalseSignal, match="hops=3"):
        p.assert_test()
    q = IsSequenceEqualDiffPredicate([[1], 2], [[1], [3]], 0)
    assert not q and q.dump().endswith("AreNotEqual : (\n [1]\n-[2]\n+[3]\n))")


def test_diff_report_uses_the_instance_format_diff_line():
    class Marked(IsSequenceEqualDiffPredicate):
        def format_diff_line(self, tag, i1, i2, j1, j2):
            return "%s %d %d %d %d\n" % (tag, i1, i2, j1, j2)

    p = Marked([1, 2], [1, 3], 0)
    assert not p and p.dump() == ("Marked (\n(test if actual [1, 2] \n== expected [1, 3]), \nAreNotEqual : (\n"
                                  "equal 0 1 0 1\nreplace 1 2 1 2\n))")


@pytest.mark.parametrize("make", [
    lambda: ListEqualPredicate([1, [2]], [2]),
    lambda: DictEqualPredicate({"a": 1}, {"a": 2}),
    lambda: IsSubsetPredicate([1], [1, 2]),
    lambda: IsSequenceEqualDiffPredicate([4, 5], [1, 4, 5]),
])
def test_predicates_travel_by_pickle(make):
    p = make()
    p()
    clone = pickle.loads(pickle.dumps(p))
    assert type(clone) is type(p) and clone.dump() == p.dump() and clone() is p.last_result

"""Siftr's indexed queries against the plain leaf-by-leaf algorithm, on many random dictionaries.

The native queries index widening keys, cache rebuilt lists and prune visited branches to stay
linear; the reference below does none of that and visits every pair of leaves instead.
"""
import gc
import random
import re

import pytest

from skelda.utils.siftr import Siftr
from trovan.datastructures.listdict import IndexMarker, Leaf, ListDict

KEYS = ["a", "b", "c", "x.y", "x1y", "10.0.0.1", "10a0b0c1", "up", 1, "1", "[1]"]
VALUES = ["up", "down", "a", 1, 2, "1", "x.y", 1.0, True, None]


def random_tree(rng, depth=0):
    shape = rng.random()
    if depth >= 4 or shape < 0.25:
        return rng.choice(VALUES)
    if shape < 0.32:
        return rng.choice([[], {}])
    if shape < 0.45:
        return [random_tree(rng, depth + 1) for _ in range(rng.randint(1, 3))]
    return {key: random_tree(rng, depth + 1) for key in rng.sample(KEYS, rng.randint(1, 4))}


def random_data(rng):
    return {key: random_tree(rng, 1) for key in rng.sample(KEYS, rng.randint(1, 4))}


# ---------------------------------------------------------------------------------------------
# The reference: each rule applied as written, one leaf (or pair of leaves) at a time


def subdict(leaves, path, exclude_length):
    node = ListDict(list(leaves)).reconstruct()
    for element in path[: exclude_length + 1]:
        node = node[element.index] if isinstance(element, IndexMarker) else node[element]
    return node


def list_rule(leaves, value, leaf, key_indices=None):
    full = leaf.path + (leaf.value,)
    for element in full:
        if not isinstance(element, IndexMarker):
            continue
        exclude_length = leaf.path.index(element) - 1
        if isinstance(full[exclude_length], IndexMarker):
            continue
        if key_indices and exclude_length not in key_indices:
            continue
        if value == subdict(leaves, leaf.path, exclude_length):
            return True
    return False


def holds(leaves, value, leaf, regex, ignore_case=False):
    full = leaf.path + (leaf.value,)
    if isinstance(value, (list, tuple)):
        return False if regex else list_rule(leaves, value, leaf)
    if regex:
        flags = re.IGNORECASE if ignore_case else 0
        return any(re.fullmatch(str(value), str(e), flags) for e in full if not isinstance(e, IndexMarker))
    return value in full


def ref_contains(leaves, value, regex=False, sense=True, level=None, ignore_case=False):
    hits = [leaf for leaf in leaves if holds(leaves, value, leaf, regex, ignore_case)]
    if not level:
        return [leaf for leaf in leaves if any(leaf is h for h in hits) == sense]
    widened = []
    for item in hits:
        head = item.path[:level]
        key = head[-1] if head else item.path[-1]
        for other in leaves:
            if holds(leaves, key, other, regex) and other not in widened:
                widened.append(other)
    if sense:
        return widened
    return [leaf for leaf in leaves if not any(leaf is w for w in widened)]


def matched(value, full, regex, ignore_case=False):
    positions = []
    for element in full:
        if regex and not isinstance(element, IndexMarker):
            hit = re.compile(str(value), re.IGNORECASE if ignore_case else 0).fullmatch(str(element))
        else:
            hit = element == value
        if hit:
            positions.extend(i for i, e in enumerate(full) if e == element)
    return positions


def ref_contains_key_value(leaves, key, value, key_regex=False, value_regex=False, sense=True):
    kept = []
    for leaf in leaves:
        full = leaf.path + (leaf.value,)
        keys = matched(key, full, key_regex)
        hit = False
        if keys:
            if isinstance(value, (list, tuple)) and not value_regex:
                hit = list_rule(leaves, value, leaf, keys)
            if not hit:
                values = matched(value, full, value_regex)
                hit = any(k + 1 in values for k in keys)
        if hit == sense:
            kept.append(leaf)
    return kept


def find_item_value(leaf, key):
    k_index = leaf.path.index(key)
    node = ListDict([leaf]).reconstruct()
    for element in leaf.path[: k_index + 1]:
        node = node[0] if isinstance(element, IndexMarker) else node[element]
    if isinstance(node, dict):
        return next(iter(node)) if node else node
    if isinstance(node, list):
        if len(node) == 1 and node[0] == []:
            return node
        return node[0] if len(node) > 1 else []
    return node


def ref_get_values(leaves, key, conditions=None, condition_level=0):
    conditions = conditions or {}
    met = {}
    for leaf in leaves:
        parent = str(leaf.path[:-1])
        if not conditions:
            met[parent] = True
        elif leaf.path[-1] in conditions:
            if leaf.value != conditions[leaf.path[-1]]:
                met[parent] = False
            elif met.get(parent) is not False:
                met[parent] = True
    values, exclude = [], set()
    positional = isinstance(key, str) and key[:1] == "[" and key[-1:] == "]" and key[1:-1].isdigit()
    for leaf in leaves:
        if any(leaf.path[:length] == prefix for length, prefix in exclude):
            continue
        try:
            value = leaf.path[int(key[1:-1])] if positional else find_item_value(leaf, key)
        except (IndexError, ValueError):
            continue
        if leaf.value == value and value not in leaf.path:
            if met.get(str(leaf.path[: condition_level - 1])):
                values.append(value)
            continue
        if value in leaf.path:
            exclude_length = leaf.path.index(value) + 1
        else:
            at = leaf.path.index(key)
            value = subdict(leaves, leaf.path, at)
            exclude_length = at + 1
        exclude.add((exclude_length, leaf.path[:exclude_length]))
        if met.get(str(leaf.path[:-1])):
            values.extend(value) if isinstance(value, (list, tuple)) else values.append(value)
    return values


def lists_in(node):
    """The non-empty lists of a nested structure, to be looked for as whole values."""
    found = []
    if isinstance(node, dict):
        for item in node.values():
            found += lists_in(item)
    elif isinstance(node, list) and node:
        found.append(node)
        for item in node:
            found += lists_in(item)
    return found


def ids(leaves):
    return [id(leaf) for leaf in leaves]


# ---------------------------------------------------------------------------------------------

SEEDS = range(120)


@pytest.mark.parametrize("seed", SEEDS)
def test_membership_filters_match_the_reference(seed):
    rng = random.Random(seed)
    data = random_data(rng)
    query = Siftr(data)
    leaves = list(query)
    for _ in range(6):
        value = rng.choice(KEYS + VALUES + [[1, 2], ["up"], (1,)] + lists_in(data) * 3)
        regex = rng.random() < 0.4 and not isinstance(value, (list, tuple))
        if regex:
            value = rng.choice(["a", "x.y", "10.0.0.1", "up|down", "1", ".*", "[ab]", "U.", "[1]"])
        level = rng.choice([None, 0, 1, 2, 3, 9, -1, -2])
        ignore_case = rng.random() < 0.2
        for sense in (True, False):
            expected = ref_contains(leaves, value, regex, sense, level, ignore_case)
            method = query.contains if sense else query.not_contains
            got = method(value, regex=regex, level=level, ignore_case=ignore_case)
            assert ids(got) == ids(expected), (value, regex, level, sense)


@pytest.mark.parametrize("seed", SEEDS)
def test_key_value_filters_match_the_reference(seed):
    rng = random.Random(seed)
    data = random_data(rng)
    query = Siftr(data)
    leaves = list(query)
    for _ in range(6):
        key = rng.choice(KEYS)
        value = rng.choice(KEYS + VALUES + [[1, 2], ["up"], []] + lists_in(data) * 3)
        key_regex = rng.random() < 0.3
        value_regex = rng.random() < 0.3 and not isinstance(value, (list, tuple))
        if key_regex:
            key = rng.choice(["a", "x.y", "[ab]", ".*", "1"])
        kept = query.contains_key_value(key, value, key_regex=key_regex, value_regex=value_regex)
        dropped = query.not_contains_key_value(key, value, key_regex=key_regex, value_regex=value_regex)
        assert ids(kept) == ids(ref_contains_key_value(leaves, key, value, key_regex, value_regex, True))
        assert ids(dropped) == ids(ref_contains_key_value(leaves, key, value, key_regex, value_regex, False))


@pytest.mark.parametrize("seed", SEEDS)
def test_get_values_matches_the_reference(seed):
    rng = random.Random(seed)
    query = Siftr(random_data(rng))
    leaves = list(query)
    for _ in range(6):
        key = rng.choice(KEYS + ["[0]", "[1]", "[2]", "[3]"])
        conditions = rng.choice([None, {"a": "up"}, {"b": 1, "c": "down"}, {1: None}])
        level = rng.choice([0, 0, -1, 1, 2])
        expected = ref_get_values(leaves, key, conditions, level)
        assert query.get_values(key, conditions_key_value=conditions, condition_level=level) == expected, (key, conditions, level)


# ---------------------------------------------------------------------------------------------
# Large objects of plain leaves: their leaves are kept between calls and indexed from the second
# query on, so every query after the first below goes through the index.


def without_empty_containers(node, rng):
    if isinstance(node, dict):
        return {key: without_empty_containers(item, rng) for key, item in node.items()} or rng.choice(VALUES)
    if isinstance(node, list):
        return [without_empty_containers(item, rng) for item in node] or rng.choice(VALUES)
    return node


def large_data(rng, shape=without_empty_containers):
    data = {}
    while len(Siftr(data)) < 80:
        data[len(data)] = shape(random_data(rng), rng)
    return data


@pytest.mark.parametrize("seed", range(40))
def test_indexed_queries_match_the_reference(seed):
    rng = random.Random(seed)
    data = large_data(rng)
    query = Siftr(data)
    leaves = list(query)
    for _ in range(8):
        value = rng.choice(KEYS + VALUES + list(range(6)))
        level = rng.choice([None, 1, 2, 3, -1])
        for sense in (True, False):
            method = query.contains if sense else query.not_contains
            assert ids(method(value, level=level)) == ids(ref_contains(leaves, value, False, sense, level)), (value, level)
        key = rng.choice(KEYS + list(range(6)))
        kept = query.contains_key_value(key, value)
        assert ids(kept) == ids(ref_contains_key_value(leaves, key, value))
        conditions = rng.choice([None, {"a": "up"}, {"b": 1, "c": "down"}, {1: None}])
        expected = ref_get_values(leaves, key, conditions)
        assert query.get_values(key, conditions_key_value=conditions) == expected, (key, conditions)


# ---------------------------------------------------------------------------------------------
# Large objects without lists: every leaf's path is then a chain of dictionaries, which indexed
# queries read as numbers (a key lookup, a condition's record, a whole-branch widening), and a
# filter's result reads them from the object it was cut from.

CONDITIONS = [None, {"a": "up"}, {"b": 1, "c": "down"}, {1: None}, {"a": "up", "b": 1, "c": "down", 1: None, "x.y": 2}]


def without_lists(node, rng):
    if isinstance(node, list):
        node = dict(enumerate(node))
    if isinstance(node, dict):
        return {key: without_lists(item, rng) for key, item in node.items()} or rng.choice(VALUES)
    return node


def dict_data(rng):
    return large_data(rng, without_lists)


def check_get_values(query, rng):
    key = rng.choice(KEYS + list(range(6)))
    conditions = rng.choice(CONDITIONS)
    level = rng.choice([0, 0, -1, 1, 2, 3])
    expected = ref_get_values(list(query), key, conditions, level)
    assert query.get_values(key, conditions_key_value=conditions, condition_level=level) == expected, (key, conditions, level)


def check_queries(query, rng, rounds=8):
    leaves = list(query)
    for _ in range(rounds):
        value = rng.choice(KEYS + VALUES + list(range(6)))
        level = rng.choice([None, 1, 2, 3, -1])
        for sense in (True, False):
            method = query.contains if sense else query.not_contains
            assert ids(method(value, level=level)) == ids(ref_contains(leaves, value, False, sense, level)), (value, level)
        check_get_values(query, rng)
        # A filter's result, asked twice: first through its source's index, then through its own.
        part = query.contains(value, level=level)
        check_get_values(part, rng)
        check_get_values(part, rng)
        check_get_values(part.contains_key_value(rng.choice(KEYS), rng.choice(VALUES)), rng)


@pytest.mark.parametrize("seed", range(40))
def test_queries_over_chains_of_dictionaries_match_the_reference(seed):
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng)
    check_same_as_unindexed(query, rng)
    numbers = Siftr(numbers_data(rng))
    check_same_as_unindexed(numbers, rng)
    check_same_as_unindexed(numbers.contains(rng.choice(KEYS), level=2), rng)


@pytest.mark.parametrize("seed", range(40))
def test_key_value_filters_over_chains_of_dictionaries_match_the_reference(seed):
    # Keys and values compared by id along each path: equal elements of other types (1, 1.0,
    # True) must still match, and the value may be a later key or the leaf's value.
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    leaves = list(query)
    query.contains_key_value("a", "up")  # the index is built from the second query on
    for _ in range(12):
        key, value = rng.choice(KEYS + list(range(6))), rng.choice(KEYS + VALUES + list(range(6)))
        assert ids(query.contains_key_value(key, value)) == ids(ref_contains_key_value(leaves, key, value)), (key, value)
        dropped = query.not_contains_key_value(key, value)
        assert ids(dropped) == ids(ref_contains_key_value(leaves, key, value, sense=False)), (key, value)


def duplicate_a_leaf(query, rng):
    query.paths.append(rng.choice(query.paths))


def add_a_list_position(query, rng):
    path, value = rng.choice(query.paths)
    query.paths.insert(0, Leaf(path + (IndexMarker(0),), value))


def reverse(query, rng):
    query.paths.reverse()


def replace_a_value(query, rng):
    at = rng.randrange(len(query.paths))
    query.paths[at] = Leaf(query.paths[at].path, rng.choice(VALUES))


def change_the_dictionary(query, rng):
    """The dictionary given was read once, as the object was made: its leaves stay as they were."""
    for key in list(query.var):
        query.var[key] = rng.choice(VALUES)


def unindexed(query):
    """An object holding the same leaves, never queried: its first query reads them one by one."""
    fresh = Siftr()
    fresh.paths.extend(query.paths)
    return fresh


def outcome(call):
    """The leaves a query gives, or the error it raises."""
    try:
        return [(id(leaf), leaf) for leaf in call()]
    except Exception as error:  # noqa: BLE001  (the two objects must fail alike)
        return type(error), str(error)


NUMBER_KEYS = ["mtu", "speed", "mtu", "speed", "a", 1]
NUMBER_VALUES = list(range(6)) + [2.5, True]


def numbers_data(rng):
    """Dictionaries ending in numbers under "mtu" and "speed", from one to three levels down."""
    data = {}
    for n in range(rng.randint(20, 40)):
        node = data.setdefault(n, {})
        for _ in range(rng.randint(0, 2)):
            node = node.setdefault(rng.choice(KEYS), {})
        node.update({key: rng.choice(NUMBER_VALUES) for key in rng.sample(["mtu", "speed", "a"], 2)})
    return data


def check_same_as_unindexed(query, rng, rounds=6):
    for _ in range(rounds):
        # Numbers compared under a key; the values under many keys are texts, which fail alike.
        key, op, number = rng.choice(NUMBER_KEYS), rng.choice([">", "<=", "=="]), rng.choice(NUMBER_VALUES)
        for method in ("value_operator", "sum_value_operator"):
            got = outcome(lambda: getattr(query, method)(key, op, number))
            expected = outcome(lambda: getattr(unindexed(query), method)(key, op, number))
            if method == "sum_value_operator" and isinstance(got, list):  # a new leaf: compared by value
                got, expected = [leaf for _, leaf in got], [leaf for _, leaf in expected]
            assert got == expected, (method, key, op, number)
        value = rng.choice(KEYS + VALUES + list(range(6)))
        level = rng.choice([None, 1, 2, 3, -1])
        key, conditions, condition_level = rng.choice(KEYS), rng.choice(CONDITIONS), rng.choice([0, -1, 1, 2])
        for method in ("contains", "not_contains"):
            got = getattr(query, method)(value, level=level)
            assert ids(got) == ids(getattr(unindexed(query), method)(value, level=level)), (method, value, level)
        part = query.contains(value, level=level)
        for target in (query, part, part):
            got = target.get_values(key, conditions_key_value=conditions, condition_level=condition_level)
            assert got == unindexed(target).get_values(key, conditions_key_value=conditions, condition_level=condition_level)


@pytest.mark.parametrize("change", [duplicate_a_leaf, add_a_list_position, reverse, replace_a_value, change_the_dictionary])
@pytest.mark.parametrize("seed", range(8))
def test_indexed_queries_follow_changes_between_them(change, seed):
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    before = list(query)
    check_queries(query, rng, rounds=2)  # the index is built and used
    change(query, rng)
    if change is change_the_dictionary:
        assert list(query) == before
    check_same_as_unindexed(query, rng)
    if change is not duplicate_a_leaf:  # the reference does not model a leaf held twice
        check_queries(query, rng)


@pytest.mark.parametrize("seed", range(8))
def test_a_filters_result_outlives_the_object_it_was_cut_from(seed):
    """A large part of an indexed object reads its leaves through that object's table, which it
    keeps: the object's paths emptied, the object dropped, the part answers as before."""
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng, rounds=2)
    part = query.not_contains("no such key", level=1)  # every leaf
    answers = [part.get_values(key) for key in KEYS]
    query.paths.clear()
    del query
    gc.collect()
    assert [part.get_values(key) for key in KEYS] == answers
    check_same_as_unindexed(part, rng)


def small_part(query, rng):
    """A filter's result keeping under an eighth of the leaves, but some: it reads its paths
    through the tree of the object it was cut from for as long as something else keeps that."""
    for _ in range(100):
        part = query.contains_key_value(rng.choice(KEYS + list(range(6))), rng.choice(KEYS + VALUES))
        if 0 < len(part) * 8 < len(query):
            return part
    return query.contains(query.paths[0].path[-1])  # one leaf's key: seldom more than a few leaves


def check_small_parts(query, rng):
    part = small_part(query, rng)
    check_get_values(part, rng)  # its first query
    check_same_as_unindexed(part, rng, rounds=3)  # and its own results, small parts of it
    return part


@pytest.mark.parametrize("seed", range(16))
def test_small_results_answer_as_their_leaves_read_one_by_one(seed):
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng, rounds=1)
    check_small_parts(query, rng)
    # Cut from a large result, which shares the object's tree, and from a small one.
    everything = query.not_contains("no such key", level=1)
    check_small_parts(check_small_parts(everything, rng), rng)


@pytest.mark.parametrize("change", [duplicate_a_leaf, add_a_list_position, reverse, replace_a_value])
@pytest.mark.parametrize("seed", range(6))
def test_a_small_result_changed_after_it_was_made_is_read_again(change, seed):
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng, rounds=1)
    part = small_part(query, rng)
    check_get_values(part, rng)
    change(part, rng)
    check_same_as_unindexed(part, rng, rounds=3)


@pytest.mark.parametrize("seed", range(8))
def test_a_small_result_outlives_the_tree_it_was_cut_from(seed):
    """The object's paths changed (its tree let go), then the object dropped: the part, which
    kept none of it, reads its own leaves and answers as before."""
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng, rounds=1)
    part = small_part(query, rng)
    answers = [part.get_values(key) for key in KEYS]
    query.paths.reverse()
    query.contains("no such key")
    assert [part.get_values(key) for key in KEYS] == answers
    query.paths.clear()
    del query
    gc.collect()
    assert [part.get_values(key) for key in KEYS] == answers
    check_same_as_unindexed(part, rng)


class EveryKeyConditions(dict):
    """Conditions that, as a dict's subclass may, answer for keys they do not hold."""

    def __missing__(self, key):
        return "up"


@pytest.mark.parametrize("seed", range(8))
def test_many_conditions_are_looked_up_as_the_dictionary_given_answers(seed):
    rng = random.Random(seed)
    query = Siftr(dict_data(rng))
    check_queries(query, rng, rounds=2)
    conditions = EveryKeyConditions({"a": "up", "b": 1, "c": "down", 1: None, "x.y": 2})
    for key in KEYS:
        assert query.get_values(key, conditions_key_value=conditions) == unindexed(query).get_values(
            key, conditions_key_value=conditions), key

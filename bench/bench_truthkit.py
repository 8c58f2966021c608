"""The predicates beside a plain-Python copy of the same rules, on large parser-like data.

The floor flattens with the recursive generator the predicates are described by (descend into every
`collections.abc.Iterable` that is not a text) and builds the same sets and key comparisons in
Python. With text keys, as parser output has, its dictionary comparison gives the same key sets as
ours, which keeps a mapping's keys whole.
"""
import collections.abc
import random

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, report

from skelda.truthkit._truthkit import DictEqualPredicate, IsSubsetPredicate, ListEqualPredicate, flatten


# ------------------------------------------------------------------------------------------------
# The floor: the same semantics in plain Python

def isstr(s):
    return isinstance(s, str)


def py_flatten(seq):
    for item in seq:
        if isinstance(item, collections.abc.Iterable) and not isstr(item):
            yield from py_flatten(item)
        else:
            yield item


def py_list_equal(actual, expected):
    actual_set, expected_set = set(py_flatten(actual)), set(py_flatten(expected))
    intersect = actual_set & expected_set
    return actual_set == expected_set, intersect


def py_is_subset(first, other):
    return set(py_flatten(first)) <= set(py_flatten(other))


def py_dict_equal(actual, expected):
    actual_set, expected_set = set(py_flatten(actual)), set(py_flatten(expected))
    intersect = actual_set & expected_set
    changed = set()
    for key in intersect:
        if actual[key] != expected[key]:
            changed.add(key)
    return actual_set == expected_set and not changed


# ------------------------------------------------------------------------------------------------
# Data

def nested_integers(sizes):
    """Lists nested len(sizes) deep, the innermost holding sizes[-1] integers."""
    counter = iter(range(10 ** 9))

    def level(depth):
        if depth == len(sizes) - 1:
            return [next(counter) for _ in range(sizes[depth])]
        return [level(depth + 1) for _ in range(sizes[depth])]

    return level(0)


def interface_rows(count, seed):
    """`count` items as a parser's table gives them: rows of names, numbers and flags."""
    rng = random.Random(seed)
    rows, made = [], 0
    while made < count:
        row = ["GigabitEthernet0/%d/%d" % (made // 48, made % 48), rng.randrange(10 ** 6), ("vlan%d" % rng.randrange(4094),)]
        rows.append(row)
        made += 3
    return rows


def routing_table(keys, changed_share, seed):
    rng = random.Random(seed)
    before = {"10.%d.%d.0/24" % (i >> 8 & 255, i & 255) + ("-%d" % (i >> 16)): rng.randrange(10 ** 6)
              for i in range(keys)}
    after = dict(before)
    for key in rng.sample(sorted(before), int(keys * changed_share)):
        after[key] += 1
    return before, after


def main():
    rows = []
    nest = nested_integers([10, 10, 10, 10, 100])
    assert sum(1 for _ in flatten(nest)) == 1_000_000 == sum(1 for _ in py_flatten(nest))
    rows.append(("flatten, 1M integers 5 deep", best_of(lambda: sum(1 for _ in flatten(nest)), repeat=3),
                 "recursive generator", best_of(lambda: sum(1 for _ in py_flatten(nest)), repeat=1)))

    actual = interface_rows(200_000, 1)
    expected = interface_rows(200_000, 2)
    assert ListEqualPredicate(actual, expected).test() == py_list_equal(actual, expected)[0]
    rows.append(("ListEqualPredicate, 200k items", best_of(lambda: ListEqualPredicate(actual, expected), repeat=3),
                 "plain-Python sets", best_of(lambda: py_list_equal(actual, expected), repeat=2)))
    superset = [expected, actual]
    assert IsSubsetPredicate(actual, superset).test() is py_is_subset(actual, superset) is True
    rows.append(("IsSubsetPredicate, 200k in 400k items", best_of(lambda: IsSubsetPredicate(actual, superset), repeat=3),
                 "plain-Python sets", best_of(lambda: py_is_subset(actual, superset), repeat=2)))

    before, after = routing_table(100_000, 0.01, 3)
    check = DictEqualPredicate(before, after)
    assert len(check.changedKeys) == 1000 and check.test() is py_dict_equal(before, after) is False
    rows.append(("DictEqualPredicate, 100k keys, 1% changed", best_of(lambda: DictEqualPredicate(before, after), repeat=3),
                 "plain-Python sets", best_of(lambda: py_dict_equal(before, after), repeat=2)))
    report("Predicates: flattening and building the comparison sets", rows)


if __name__ == "__main__":
    main()

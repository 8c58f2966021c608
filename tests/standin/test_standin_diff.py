"""The stand-in Diff: exclusions at any depth, objects through their attributes, and its walk of the
unequal branches only, checked against DeltaMap over the whole pruned data."""
import random

import pytest

from skelda.ops.base.deltamap import DeltaMap
from skelda.utils import diff as diff_module
from skelda.utils.diff import Diff


class Learned(object):
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def lines(d1, d2, exclude):
    found = Diff(d1, d2, exclude=exclude)
    found.findDiff()
    return [str(d) for d in found.diffs]


@pytest.mark.parametrize("exclude, expected", [
    ([], [" +a['age']: 2\n -a['age']: 1", " +a['b']['uptime']: 5\n -a['b']['uptime']: 4"]),
    (["age"], [" +a['b']['uptime']: 5\n -a['b']['uptime']: 4"]),
    (["up.*"], [" +a['age']: 2\n -a['age']: 1"]),
    (["up"], [" +a['age']: 2\n -a['age']: 1", " +a['b']['uptime']: 5\n -a['b']['uptime']: 4"]),  # full match only
    (["a"], []),
    (["(bad"], [" +a['age']: 2\n -a['age']: 1", " +a['b']['uptime']: 5\n -a['b']['uptime']: 4"]),
])
def test_exclusions(exclude, expected):
    assert lines({"a": {"age": 1, "b": {"uptime": 4}}}, {"a": {"age": 2, "b": {"uptime": 5}}}, exclude) == expected


def test_objects_compare_through_their_attributes():
    before = Learned(info={"x": 1}, device="R1")
    after = Learned(info={"x": 2}, device="R2")
    assert lines(before, after, ["device"]) == [" +info['x']: 2\n -info['x']: 1"]
    assert lines(Learned(a=[{"t": 1}]), Learned(a=[{"t": 2}]), ["t"]) == []
    assert lines({"k": 1}, {"k": 1, 5: "x"}, [5]) == []


def random_tree(rng, depth=0):
    keys = ["a", "b", "age", "uptime", "1", "c"]  # DeltaMap shows paths of text keys
    tree = {}
    for key in rng.sample(keys, rng.randrange(len(keys))):
        roll = rng.random()
        if depth < 3 and roll < 0.4:
            tree[key] = random_tree(rng, depth + 1)
        elif roll < 0.5:
            tree[key] = [rng.randrange(3), {"age": rng.randrange(2)}]
        else:
            tree[key] = rng.randrange(3)
    return tree


def test_unequal_branches_give_the_differences_of_the_whole_pruned_data():
    rng = random.Random(5)
    for _ in range(500):
        before, after = random_tree(rng), random_tree(rng)
        exclude = rng.choice([[], ["age"], ["up.*", "1"], ["b"]])
        exclusion = diff_module._exclusion(exclude)
        whole = DeltaMap(diff_module._plain(before, exclusion), diff_module._plain(after, exclusion))
        whole.findDiff()
        assert lines(before, after, exclude) == [str(d) for d in whole.diffs]

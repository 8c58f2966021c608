"""The stand-in layer does what the native modules rely on."""
import pytest

from skelda.parsekern.util import merge_dict
from skelda.parsekern.util.exceptions import SchemaError, SchemaMissingKeyError
from trovan.async_ import pcall
from trovan.datastructures import AttrDict, IndexMarker, ListDict


@pytest.mark.parametrize("data", [
    {},
    {"a": 1},
    {"a": {"b": {"c": "x"}, "d": [1, {"e": 2}, [3, 4]]}, "f": {}, "g": []},
])
def test_listdict_round_trip_is_lossless(data):
    assert ListDict(data).reconstruct() == data
    assert list(ListDict(data).reconstruct()) == list(data)


def test_listdict_leaves_and_single_leaf_lists():
    leaves = ListDict({"a": [{"b": 1}, {"b": 2}]})
    assert leaves[1].path == ("a", IndexMarker(1), "b") and leaves[1].value == 2 and leaves[1][0] == leaves[1].path
    assert ListDict([leaves[1]]).reconstruct() == {"a": [{"b": 2}]}
    built = ListDict()
    built.append((("x", "y"), 3))
    assert built.reconstruct() == {"x": {"y": 3}} and (("x", "y"), 3) in built


def test_listdict_reconstruct_leaves_the_leaf_values_alone():
    # A leaf holding a dict with another leaf below it: the rebuilt tree merges both into a copy, so
    # rebuilding twice gives the same tree and the leaf's dict (or a dict holding itself) is unchanged.
    own = {"x": 1}
    looped = {}
    looped["k"] = looped
    for leaves, rebuilt in [
        ([(("a",), own), (("a", "b"), 2)], {"a": {"x": 1, "b": 2}}),
        ([(("k",), looped), (("k", "k", "k"), 3)], {"k": {"k": {"k": 3}}}),
    ]:
        flat = ListDict(leaves)
        assert flat.reconstruct() == rebuilt and flat.reconstruct() == rebuilt
    assert own == {"x": 1} and looped["k"] is looped and list(looped) == ["k"]


def test_exceptions_and_merge():
    error = SchemaMissingKeyError([["a"]], ["b"], "show x")
    assert isinstance(error, SchemaError) and error.path == [["a"]] and error.keys == ["b"]
    assert merge_dict({"a": {"b": 1}}, {"a": {"c": 2}, "d": 3}) == {"a": {"b": 1, "c": 2}, "d": 3}
    assert AttrDict(a=1).a == 1


def _fail(value):
    raise ValueError(value)


def test_pcall_orders_results_and_reraises():
    assert pcall(pow, iargs=[(2, 3), (3, 2)]) == [8, 9]
    assert pcall(lambda leaf, k: (leaf, k), leaf=[1, 2], ckwargs={"k": 0}) == [(1, 0), (2, 0)]
    with pytest.raises(ValueError, match="boom"):
        pcall(_fail, value=["boom"])


def test_a_result_clone_carries_its_reason_and_pickles():
    import pickle

    from trovan.results import Errored

    clone = Errored.clone(reason="why")
    assert (clone.name, clone.reason, Errored.reason) == ("errored", "why", None)
    again = pickle.loads(pickle.dumps(clone))
    assert (again.name, again.reason) == ("errored", "why") and pickle.loads(pickle.dumps(Errored)) is Errored

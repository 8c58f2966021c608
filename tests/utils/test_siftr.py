"""Siftr: the query object, its filters and value queries over flattened dictionaries."""
import gc
import logging
import weakref

import pytest

from skelda.utils.siftr import Siftr
from trovan.datastructures.listdict import IndexMarker, ListDict

INTERFACES = {
    "interfaces": {
        "Gi1": {"status": "up", "mtu": 1500, "vlan": "10"},
        "Gi2": {"status": "down", "mtu": 9000},
        "Gi3": {"status": "up", "mtu": " 12 "},
    }
}
STATUS = {"interfaces": {"Gi1": {"status": "up"}, "Gi2": {"status": "down"}}}


def paths(query):
    return [leaf.path + (leaf.value,) for leaf in query]


# ---------------------------------------------------------------------------------------------
# The query object


@pytest.mark.parametrize("empty", [None, {}, [], 0, ""])
def test_falsy_input_gives_an_empty_query_object(empty):
    query = Siftr(empty)
    assert query.var == {} and len(query) == 0 and query.count() == 0 and list(query) == []
    assert len(query.contains("x")) == 0
    assert len(Siftr()) == 0


def test_construction_keeps_the_input_and_flattens_it():
    query = Siftr(INTERFACES)
    assert query.var is INTERFACES
    assert isinstance(query.paths, ListDict)
    assert query.count() == len(query) == len(list(query)) == 7
    assert query.reconstruct() == INTERFACES
    assert query[0].path == ("interfaces", "Gi1", "status") and query[-1].value == " 12 "
    with pytest.raises(IndexError):
        query[7]


def test_text_form_equality_and_hashing():
    query = Siftr(STATUS)
    assert repr(query).startswith("Siftr(paths=") and repr(query).endswith(")")
    assert query == Siftr(STATUS)
    assert Siftr(STATUS).contains("up") == Siftr({"interfaces": {"Gi1": {"status": "up"}}})
    with pytest.raises(AttributeError):
        query == STATUS
    with pytest.raises(TypeError):
        {query}


def test_iteration_is_a_lazy_generator_over_the_leaves():
    query = Siftr(STATUS)
    iterator = iter(query)
    query.paths.append((("late",), 1))  # read when iteration starts, not when the generator is made
    assert [leaf.value for leaf in iterator] == ["up", "down", 1]


def test_filters_share_leaves_and_leave_the_receiver_alone():
    query = Siftr(INTERFACES)
    result = query.contains("up")
    assert [id(leaf) for leaf in result] == [id(query[0]), id(query[5])]
    assert len(query) == 7 and result.var == {}
    narrowed = result.contains("Gi3")
    assert len(narrowed) == 1 and len(result) == 2


class NewestFirst(ListDict):
    def __iter__(self):
        return reversed(list(super().__iter__()))


@pytest.mark.parametrize("container", [ListDict, NewestFirst])
def test_filters_read_the_leaves_as_paths_yields_them(container):
    query = Siftr(INTERFACES)
    query.paths = container(list(query.paths))
    query.paths.append((("interfaces", "Gi9", "status"), "up"))
    expected = [leaf for leaf in query.paths if "up" in leaf.path + (leaf.value,)]
    assert [id(leaf) for leaf in query.contains("up")] == [id(leaf) for leaf in expected]
    assert query.get_values("status") == [leaf.value for leaf in query.paths if leaf.path[-1] == "status"]


# ---------------------------------------------------------------------------------------------
# Match helpers


@pytest.mark.parametrize(
    "text, chars, expected",
    [
        ("a.b(c)", [".", "(", ")"], r"a\.b\(c\)"),
        ("a.b(c)", [], "a.b(c)"),
        ("a.b", ["\\", "."], r"a\.b"),
        ("a.b", [".", "\\"], "a\\\\.b"),
        ("a.b", ".", r"a\.b"),
    ],
)
def test_escape_special_chars(text, chars, expected):
    assert Siftr()._escape_special_chars(text, chars) == expected


def test_escape_special_chars_needs_a_string():
    assert Siftr()._escape_special_chars(5, []) == 5
    with pytest.raises(AttributeError, match="^Special characters cannot be skipped when the input is not a string. ") as err:
        Siftr()._escape_special_chars(5, ["."])
    assert isinstance(err.value.__context__, AttributeError)
    with pytest.raises(TypeError):
        Siftr()._escape_special_chars("a", None)
    with pytest.raises(TypeError, match="bytes-like"):  # only a missing replace is reworded
        Siftr()._escape_special_chars(b"a.b", ["."])


def test_list_rule_and_subdict():
    query = Siftr({"a": {"b": [1, 2]}})
    leaf = query[0]
    full = leaf.path + (leaf.value,)
    assert query._contains_value_is_list([1, 2], leaf, full, False, True) is True
    assert query._contains_value_is_list([2, 1], leaf, full, False, True) is False
    assert query._contains_value_is_list((1, 2), leaf, full, False, True) is False
    assert query._contains_value_is_list([1, 2], leaf, full, False, True, key_indices=[1]) is True
    assert query._contains_value_is_list([1, 2], leaf, full, False, True, key_indices=[0]) is False
    assert query._contains_value_is_list([1, 2], leaf, full, False, False, key_indices=[0]) is True
    # Under a pattern a list never matches, so the negated sense keeps the leaf.
    assert query._contains_value_is_list([1, 2], leaf, full, True, True) is False
    assert query._contains_value_is_list([1, 2], leaf, full, True, False) is True
    flat = Siftr({"a": {"b": 1}})
    flat_full = flat[0].path + (1,)
    assert flat._contains_value_is_list([1], flat[0], flat_full, False, True) is False
    assert flat._contains_value_is_list([1], flat[0], flat_full, False, False) is True
    assert query._subdict(leaf, 0) == {"b": [1, 2]}
    assert query._subdict(leaf, 1) == [1, 2]
    assert query._subdict(leaf, -1) == {"a": {"b": [1, 2]}}
    assert query._subdict(leaf, 10**30) == 1 and query._subdict(leaf, -10**30) == {"a": {"b": [1, 2]}}
    with pytest.raises(TypeError, match="slice indices"):
        query._subdict(leaf, 1.0)
    # A full path given apart from its leaf, shorter than the leaf's path, fails as indexing it does.
    with pytest.raises(IndexError):
        query._contains_value_is_list([1, 2], leaf, (IndexMarker(0),), False, True)
    # Key positions that cannot be searched fail as the `in` test does.
    with pytest.raises(TypeError, match="not iterable"):
        query._contains_value_is_list([1, 2], leaf, full, False, True, key_indices=5)


# ---------------------------------------------------------------------------------------------
# Path-membership filters


def test_contains_matches_whole_elements_by_equality():
    query = Siftr({"vlan": {"100": {"id": 100, "name": "x"}}})
    assert paths(query.contains(100)) == [("vlan", "100", "id", 100)]
    assert len(query.contains("100")) == 2  # the key "100" holds both leaves
    assert len(query.contains("10")) == 0
    assert len(query.contains("10", regex=True)) == 0
    assert len(query.contains("10.", regex=True)) == 2


def test_contains_by_pattern():
    query = Siftr({"GigabitEthernet": {"state": "UP"}, "Loopback0": {"state": "down"}})
    assert len(query.contains("Gig", regex=True)) == 0  # the whole key must match
    assert len(query.contains("Gig.*", regex=True)) == 1
    assert len(query.contains("up", regex=True)) == 0
    assert len(query.contains("up", regex=True, ignore_case=True)) == 1
    assert len(query.contains("up", ignore_case=True)) == 0  # no effect without regex
    with pytest.raises(Exception, match="unterminated|missing"):
        query.contains("(", regex=True)


class Untextable:
    def __hash__(self):
        return 1

    def __str__(self):
        raise RuntimeError("no text form")


@pytest.mark.parametrize(
    "query",
    [
        lambda q: q.contains("x.*", regex=True),
        lambda q: q.contains("x", regex=True),
        # "k" matches before the key without text form is read; that key then widens.
        lambda q: Siftr({"k": {Untextable(): 1}}).contains("k", regex=True, level=2),
        lambda q: q.contains_key_value("a", "x.*", value_regex=True),
        lambda q: q.contains_key_value(".*", 1, key_regex=True),
        lambda q: q._item_in_full_path_regex("x.*", ("a", Untextable()), True),
    ],
)
def test_an_element_without_text_form_fails_pattern_matching(query):
    data = {"a": Untextable(), "k": {Untextable(): 1}}
    with pytest.raises(RuntimeError, match="no text form"):
        query(Siftr(data))


def test_list_positions_match_only_by_equality():
    query = Siftr({"a": [{"b": 1}]})
    assert len(query.contains(IndexMarker(0))) == 1
    assert len(query.contains("IndexMarker.*", regex=True)) == 0
    assert len(query.contains(".*", regex=True)) == 1


@pytest.mark.parametrize("value, regex", [("up", False), ("Gi[13]", True), (1500, False), ([1, 2], False)])
def test_contains_and_not_contains_split_the_receiver(value, regex):
    query = Siftr(dict(INTERFACES, lists={"b": [1, 2]}))
    kept = query.contains(value, regex=regex)
    dropped = query.not_contains(value, regex=regex)
    assert len(kept) + len(dropped) == len(query)
    merged = {id(leaf) for leaf in kept} | {id(leaf) for leaf in dropped}
    assert merged == {id(leaf) for leaf in query}
    assert [id(leaf) for leaf in dropped] == [id(leaf) for leaf in query if id(leaf) not in {id(k) for k in kept}]


def test_not_contains_of_a_list_under_a_pattern_keeps_everything():
    query = Siftr({"a": {"b": [1, 2]}, "c": 3})
    assert len(query.contains([1, 2], regex=True)) == 0
    assert len(query.not_contains([1, 2], regex=True)) == 3


@pytest.mark.parametrize("level", [None, 0])
def test_no_level_is_plain_filtering(level):
    query = Siftr(INTERFACES)
    assert query.contains("up", level=level) == query.contains("up")


def test_contains_with_level_widens_to_whole_branches():
    query = Siftr(INTERFACES)
    result = query.contains("up", level=2)
    assert result.reconstruct() == {"interfaces": {"Gi1": INTERFACES["interfaces"]["Gi1"], "Gi3": INTERFACES["interfaces"]["Gi3"]}}
    assert len({id(leaf) for leaf in result}) == len(result)


def test_widened_order_follows_the_widening_keys():
    data = {"x": {"A": {"v": 1}}, "y": {"B": {"v": 2}, "A": {"w": 3}}}
    # Leaf (y, B, v, 2) names B first, then A is named by (y, A, w, 3): each key's leaves in order.
    result = Siftr(data).contains("y", level=2)
    assert paths(result) == [("y", "B", "v", 2), ("x", "A", "v", 1), ("y", "A", "w", 3)]


def test_widening_takes_equal_leaves_once():
    query = Siftr({"a": {"k": 1}})
    query.paths.append((("a", "k"), 1))
    query.paths.append((("b", "k"), 1.0))
    assert paths(query.contains(1)) == [("a", "k", 1), ("a", "k", 1), ("b", "k", 1.0)]
    assert paths(query.contains(1, level=1)) == [("a", "k", 1), ("b", "k", 1.0)]
    assert len(query.not_contains(1, level=1)) == 0


def test_not_contains_with_level_is_the_complement_of_contains():
    query = Siftr(INTERFACES)
    kept = query.contains("up", level=2)
    dropped = query.not_contains("up", level=2)
    assert dropped.reconstruct() == {"interfaces": {"Gi2": INTERFACES["interfaces"]["Gi2"]}}
    assert [id(leaf) for leaf in dropped] == [id(leaf) for leaf in query if id(leaf) not in {id(k) for k in kept}]
    # A single top-level key: everything holds it.
    assert len(query.not_contains("up", level=1)) == 0
    assert len(query.contains("up", level=1)) == len(query)


def test_level_one_keeps_whole_top_level_branches():
    query = Siftr(INTERFACES["interfaces"])
    kept = query.contains("up", level=1)
    assert [leaf.path[0] for leaf in kept] == ["Gi1"] * 3 + ["Gi3"] * 2
    assert len({id(leaf) for leaf in kept}) == len(kept)
    assert [leaf.path[0] for leaf in query.not_contains("up", level=1)] == ["Gi2", "Gi2"]
    assert len(Siftr().contains("up", level=1)) == 0 and len(Siftr().not_contains("up", level=1)) == 0


@pytest.mark.parametrize(
    "value, level, expected",
    [
        (1, 10, [("a", "k", 1), ("b", "k", 2), ("a", "j", 1)]),  # the deepest keys k, then j
        (2, -1, [("b", "k", 2)]),  # all but the last element: the key b
        (2, -5, [("a", "k", 1), ("b", "k", 2)]),  # nothing left: the deepest key k
    ],
)
def test_level_beyond_the_path_widens_by_the_deepest_key(value, level, expected):
    query = Siftr({"a": {"k": 1, "j": 1}, "b": {"k": 2}})
    assert paths(query.contains(value, level=level)) == expected


def test_widening_by_address_keys_with_patterns():
    routes = {
        "routes": {
            "10.0.0.1": {"nh": "a", "metric": 1},
            "10.0.0.2": {"nh": "b", "metric": 2},
            "10x0y0z1": {"nh": "c", "metric": 3},
            "10.0.0.10": {"nh": "d", "metric": 1},
        }
    }
    query = Siftr(routes)
    # Key 10.0.0.1 used as a pattern also matches 10x0y0z1, and nothing longer.
    result = query.contains("a", regex=True, level=2)
    assert result.reconstruct() == {"routes": {"10.0.0.1": routes["routes"]["10.0.0.1"], "10x0y0z1": routes["routes"]["10x0y0z1"]}}
    rest = query.not_contains("a", regex=True, level=2)
    assert rest.reconstruct() == {"routes": {k: routes["routes"][k] for k in ("10.0.0.2", "10.0.0.10")}}


def test_escaped_values():
    query = Siftr({"a.b": 1, "axb": 2})
    assert len(query.contains("a.b", escape_special_chars=["."])) == 0
    assert paths(query.contains("a.b", regex=True, escape_special_chars=["."])) == [("a.b", 1)]
    with pytest.raises(TypeError):
        query.contains(1, level="x")
    with pytest.raises(TypeError):
        query.not_contains("a", True, False)
    with pytest.raises(TypeError, match="multiple values"):
        query.not_contains("a", _contains=True)


# ---------------------------------------------------------------------------------------------
# Key-value filters


@pytest.mark.parametrize(
    "args, kwargs, kept",
    [
        (("status", "up"), {}, ["Gi1"]),
        (("Gi1", "status"), {}, ["Gi1"]),
        (("interfaces", "up"), {}, []),
        (("Gi.*", "up"), {"key_regex": True}, []),
        (("status", "UP"), {"ignore_case_value": True}, []),
        (("status", "UP"), {"ignore_case_value": True, "value_regex": True}, ["Gi1"]),
        (("stat", "up"), {"key_regex": True}, []),
        (("stat.*", "up"), {"key_regex": True}, ["Gi1"]),
    ],
)
def test_contains_key_value(args, kwargs, kept):
    query = Siftr(STATUS)
    result = query.contains_key_value(*args, **kwargs)
    assert [leaf.path[1] for leaf in result] == kept
    negated = query.not_contains_key_value(*args, **kwargs)
    assert [leaf.path[1] for leaf in negated] == [n for n in ("Gi1", "Gi2") if n not in kept]


def test_contains_key_value_cases():
    assert len(Siftr(STATUS).not_contains_key_value("vlan", "ethernet")) == 2
    ints = Siftr({"vlan": {100: {"name": "x"}}})
    assert len(ints.contains_key_value("vlan", 100)) == 1
    assert len(ints.contains_key_value("vlan", "100")) == 0
    assert len(ints.contains_key_value("vlan", "100", value_regex=True)) == 1
    listed = Siftr({"a": [{"b": 1}]})
    assert len(listed.contains_key_value("b", 1)) == 1
    assert len(listed.contains_key_value("a", "b")) == 0
    twice = Siftr({"x": {"a": {"y": {"a": "z"}}}})
    assert len(twice.contains_key_value("a", "y")) == 1 and len(twice.contains_key_value("a", "z")) == 1
    dotted = Siftr({"a.b": 1, "axb": 2})
    assert paths(dotted.contains_key_value("a.b", 1, key_regex=True, escape_special_chars_key=["."])) == [("a.b", 1)]
    assert len(dotted.contains_key_value("a.b", 2, key_regex=True)) == 1


def test_key_value_with_a_list_value_and_its_complement():
    query = Siftr({"a": {"b": [1, 2], "c": [1, 2]}, "d": 5})
    kept = query.contains_key_value("b", [1, 2])
    assert paths(kept) == [("a", "b", IndexMarker(0), 1), ("a", "b", IndexMarker(1), 2)]
    assert len(query.contains_key_value("a", [1, 2])) == 0
    assert len(query.contains_key_value("b", (1, 2))) == 0
    negated = query.not_contains_key_value("b", [1, 2])
    assert paths(negated) == [("a", "c", IndexMarker(0), 1), ("a", "c", IndexMarker(1), 2), ("d", 5)]
    assert len(query.not_contains_key_value("b", [1, 2], value_regex=True)) == 5


def test_key_value_private_rules():
    query = Siftr()
    full = ("x", "a", "y", "a", "z")
    assert query._index_collector("a", full) == [1, 3]
    assert query._index_collector("q", full) == []
    assert query._item_matched_full_path("a", full, False) == [1, 3, 1, 3]
    assert query._item_matched_full_path("A", full, True, ignore_case_key=True) == [1, 3, 1, 3]
    assert query._item_matched_full_path("[ay]", full, True) == [1, 3, 2, 1, 3]
    assert query._contains_key_value("z", full, [3], False, True) is True
    assert query._contains_key_value("z", full, [1], False, True) is False
    assert query._contains_key_value("z", full, [1], False, False) is True


def test_key_value_bad_patterns():
    query = Siftr(STATUS)
    with pytest.raises(Exception, match="unterminated|missing"):
        query.contains_key_value("(", "up", key_regex=True)
    assert len(query.contains_key_value("nokey", "(", value_regex=True)) == 0
    assert len(Siftr().contains_key_value("(", "(", key_regex=True, value_regex=True)) == 0
    with pytest.raises(AttributeError, match="Special characters"):
        query.contains_key_value(5, "up", escape_special_chars_key=["."])
    with pytest.raises(TypeError, match="multiple values"):
        query.not_contains_key_value("status", "up", False, False, True)  # lands on _contains
    with pytest.raises(TypeError, match="multiple values"):
        query.not_contains_key_value("status", "up", _contains=True)


# ---------------------------------------------------------------------------------------------
# Raw key-path access


@pytest.mark.parametrize(
    "data, key, expected",
    [
        ({"vlan": {"100": {"name": "x"}}}, "[vlan][100][name]", "x"),
        ({"vlan": {100: {"name": "x"}}}, "[vlan][100][name]", "x"),
        ({"a": [10, 20]}, "[a][1]", 20),
        ({"a": {"b": 1}}, "[a]", {"b": 1}),
        ({"a": {"b": 1}}, "", {"a": {"b": 1}}),
        ({"a": {"b": 1}}, "[][] ", {"a": {"b": 1}}),
        ({"interfaces": {"Ethernet 1/1": {"status": "up"}}}, "[interfaces][Ethernet 1/1][status]", "up"),
    ],
)
def test_raw(data, key, expected):
    assert Siftr(data).raw(key) == expected


@pytest.mark.parametrize(
    "data, key, error, message",
    [
        ({"a": [10, 20]}, "[a][5]", IndexError, None),
        ({"a": [10, 20]}, "[a][b]", KeyError, "'b does not exists in the dictionary"),
        ({"a": {"b": 1}}, "[c]", KeyError, "'c does not exists in the dictionary"),
        ({"a": {"b": 1}}, "[a][b][c]", KeyError, "'c does not exists in the dictionary"),
        ({"a": 1}, "[c\udcff]", KeyError, "'c\udcff does not exists in the dictionary"),  # an undecodable byte
        ({"a": {"b": 1}}, "[a][b][0]", TypeError, None),
        ({"a": {"b": 1}}, 5, TypeError, None),
    ],
)
def test_raw_failures(data, key, error, message):
    with pytest.raises(error) as err:
        Siftr(data).raw(key)
    if message:
        assert err.value.args[0] == message


# ---------------------------------------------------------------------------------------------
# Value extraction

TWO = {"interfaces": {"Gi1": {"status": "up", "mtu": 1}, "Gi2": {"status": "up", "mtu": 2}}}


def test_get_values_kinds():
    query = Siftr(TWO)
    assert query.get_values("status") == ["up", "up"]
    assert query.get_values("interfaces") == ["Gi1", "Gi2"]
    assert query.get_values("[1]") == ["Gi1", "Gi2"]
    assert query.get_values("[7]") == []
    assert query.get_values("[]") == [] and query.get_values("[a]") == []
    assert Siftr({1: {"x": 2}, "[1]": {"y": 3}}).get_values(1) == ["x"]
    assert Siftr({"[1]": {"y": 3}}).get_values("[x]") == []
    assert Siftr().get_values("a") == [] and Siftr().get_values("a", index=0) == []


def test_get_values_of_lists():
    data = {"r": {"nh": [{"ip": 1}, {"ip": 2}], "tags": ["a", "b"], "empty": [], "none": {}}}
    query = Siftr(data)
    assert query.get_values("ip") == [1, 2]
    assert query.get_values("nh") == [{"ip": 1}, {"ip": 2}]
    assert query.get_values("tags") == ["a", "b"]
    assert query.get_values("empty") == [[]]
    assert query.get_values("none") == [{}]


def test_get_values_returns_every_value_of_a_key_whatever_the_key_order():
    first = {"a": {"tags": [1, 2], "sub": {"tags": [3]}}}
    second = {"a": {"sub": {"tags": [3]}, "tags": [1, 2]}}
    assert Siftr(first).get_values("tags") == [1, 2, 3]
    assert Siftr(second).get_values("tags") == [3, 1, 2]


def test_get_values_conditions():
    data = {
        "i": {
            "Gi1": {"status": "up", "mtu": 1, "speed": 1},
            "Gi2": {"status": "down", "mtu": 2, "speed": 1.0},
            "Gi3": {"mtu": 3},
        }
    }
    query = Siftr(data)
    assert query.get_values("mtu", conditions_key_value={"status": "up"}) == [1]
    assert query.get_values("mtu", conditions_key_value={"status": "up", "speed": 1}) == [1]
    assert query.get_values("mtu", conditions_key_value={"speed": 1}) == [1, 2]
    assert query.get_values("mtu", conditions_key_value={"speed": "1"}) == []
    assert query.get_values("mtu", conditions_key_value=None) == query.get_values("mtu", conditions_key_value={}) == [1, 2, 3]
    with pytest.raises(TypeError, match="^conditions_key_value must be a dictionary$"):
        query.get_values("mtu", conditions_key_value=[("status", "up")])
    # The value's own `!=` decides, so a value unequal to itself never meets a condition.
    nan = float("nan")
    assert Siftr({"a": {"s": nan, "m": 1}}).get_values("m", conditions_key_value={"s": nan}) == []


def test_get_values_condition_level():
    data = {"vrf": {"red": {"state": "on", "n": {"a": {"v": 1}, "b": {"v": 2}}}, "blue": {"state": "off", "n": {"c": {"v": 3}}}}}
    query = Siftr(data)
    # Level -2: conditions of the dictionary two levels above the leaf's own.
    assert query.get_values("v", conditions_key_value={"state": "on"}, condition_level=-2) == [1, 2]
    assert query.get_values("v", condition_level=-2) == [1, 2, 3]
    assert query.get_values("v", condition_level=-1) == []
    with pytest.raises(TypeError):
        query.get_values("v", condition_level=None)
    # The level is read only by a leaf that reaches the leaf-value branch.
    assert query.get_values("vrf", condition_level=None) == ["red", "blue"]


@pytest.mark.parametrize(
    "index, expected",
    [(0, 1), (-1, 4), (9, []), ("1:3", [2, 3]), ("[1:3]", [2, 3]), (":", [1, 2, 3, 4]), ("::-1", [4, 3, 2, 1]), ("[2]", 3)],
)
def test_get_values_index(index, expected):
    query = Siftr({"x": {"a": {"v": 1}, "b": {"v": 2}, "c": {"v": 3}, "d": {"v": 4}}})
    assert query.get_values("v", index=index) == expected


def test_get_values_bad_index_and_extra_keywords(caplog):
    query = Siftr(TWO)
    for bad in ("a", "", "[]", "1.5"):
        with pytest.raises(ValueError):
            query.get_values("mtu", index=bad)
    with pytest.raises(TypeError):
        query.get_values("mtu", index="1:2:3:4")
    with caplog.at_level(logging.WARNING, logger="skelda.utils.siftr"):
        assert query.get_values("mtu", foo=1, bar=2) == [1, 2]
    assert [r.getMessage() for r in caplog.records] == ["Argument 'foo' is not implemented.", "Argument 'bar' is not implemented."]


def test_find_item_value():
    query = Siftr({"a": {"b": {"c": 1}}, "l": [5], "e": [[]]})
    leaf = query[0]
    assert query._find_item_value(leaf, "a") == "b"
    assert query._find_item_value(leaf, "c") == 1
    assert query._find_item_value(query[1], "l") == []
    assert query._find_item_value(query[2], "e") == [[]]
    with pytest.raises(ValueError):
        query._find_item_value(leaf, "zz")


def test_find_item_value_holds_an_element_whose_eq_empties_its_list():
    class Emptying:
        def __eq__(self, other):
            held.clear()  # drops the list's only reference to this element
            return NotImplemented

    held = [Emptying()]
    query = Siftr({"e": held})
    assert query._find_item_value(query[0], "e") == [] and held == []


# ---------------------------------------------------------------------------------------------
# Value comparisons

NUMBERS = {"ports": {"a": {"mtu": 1500}, "b": {"mtu": "9000"}, "c": {"mtu": " 12 ", "x": "y"}}}


@pytest.mark.parametrize(
    "op, value, kept",
    [(">", "1500", ["b"]), (">=", 1500, ["a", "b"]), ("<", 100, ["c"]), ("<=", 12, ["c"]), ("==", 9000.0, ["b"]), ("!=", 12, ["a", "b"])],
)
def test_value_operator(op, value, kept):
    result = Siftr(NUMBERS).value_operator("mtu", op, value)
    assert [leaf.path[1] for leaf in result] == kept
    assert all(leaf.path[-1] == "mtu" for leaf in result)


def test_value_operator_selects_every_leaf_under_a_numeric_key():
    query = Siftr({"vlan": {"10": {"name": "a", "state": "x"}, "300": {"name": "b"}}})
    assert paths(query.value_operator("vlan", ">", 100)) == [("vlan", "300", "name", "b")]
    assert len(query.value_operator("vlan", "<", 100)) == 2


def test_value_operator_failures(caplog):
    query = Siftr(NUMBERS)
    assert len(query.value_operator("nokey", "=>", 1)) == 0
    with pytest.raises(Exception, match="^Operator => is not supported$"):
        query.value_operator("mtu", "=>", 1)
    with pytest.raises(Exception, match="^abc must be of type float$"):
        query.value_operator("mtu", ">", "abc")
    with caplog.at_level(logging.DEBUG, logger="skelda.utils.siftr"):
        with pytest.raises(Exception, match="^a must be of type float$"):
            query.value_operator("ports", ">", 1)
    assert "a is not of type float" in caplog.text
    with pytest.raises(TypeError):
        query.value_operator("mtu", ">", None)
    with pytest.raises(TypeError):
        Siftr({"l": []}).value_operator("l", ">", 1)


def test_sum_value_operator(caplog):
    query = Siftr({"x": {"a": {"n": 1}, "b": {"n": 2}, "c": {"n": 3}}})
    with caplog.at_level(logging.DEBUG, logger="skelda.utils.siftr"):
        result = query.sum_value_operator("n", ">", 5)
    assert [(leaf.path, leaf.value) for leaf in result] == [(("n",), 6.0)]
    assert "sum_value_of_n: 6.0" in caplog.text
    assert result.reconstruct() == {"n": 6.0}
    assert len(query.sum_value_operator("n", ">", 6)) == 0
    assert len(query.sum_value_operator("zz", ">=", 0)) == 0
    with pytest.raises(Exception, match="^Operator => is not supported$"):
        query.sum_value_operator("zz", "=>", 0)
    assert Siftr()._evaluate_operator(2, 1, ">") is True
    assert Siftr()._evaluate_operator(2, 1, "==") is False


def test_the_package_re_exports_the_query_object():
    from skelda.utils import Siftr as exported

    assert exported is Siftr


def test_an_iteration_kept_by_its_siftr_is_collected():
    query = Siftr({"a": {"b": 1}})
    query.walk = iter(query)
    next(query.walk)
    ref = weakref.ref(query)
    del query
    gc.collect()
    assert ref() is None


ROUTES = {"vrf": {"default": {"routes": {"10.0.%d.0/24" % i: {"protocol": "bgp" if i % 3 else "ospf", "metric": i}
                                        for i in range(60)}}}}


def test_a_changed_paths_is_read_again():
    query = Siftr(ROUTES)
    for _ in range(3):  # the leaves are kept, then indexed
        assert query.contains("ospf").count() == 20

    def ospf():
        return [id(leaf) for leaf in query.paths if "ospf" in leaf.path + (leaf.value,)]

    def fresh():  # the same leaves, read for the first time
        other = Siftr()
        other.paths = ListDict(list(query.paths))
        return other

    changes = [
        lambda paths: paths.append((("vrf", "x", "protocol"), "ospf")),
        lambda paths: paths.__setitem__(2, type(paths[2])(paths[2].path, "ospf")),
        lambda paths: paths.__delitem__(0),
        lambda paths: paths.reverse(),
        lambda paths: paths.insert(5, paths.pop(1)),
    ]
    for change in changes:
        change(query.paths)
        for _ in range(2):
            assert [id(leaf) for leaf in query.contains("ospf")] == ospf()
            assert query.get_values("protocol") == fresh().get_values("protocol")
            assert query.value_operator("metric", ">", 30) == fresh().value_operator("metric", ">", 30)
    query.paths = ListDict({"a": "ospf"})
    assert query.contains("ospf").count() == 1
    assert query.value_operator("metric", ">", 0).count() == 0


def test_kept_leaves_go_with_their_query_object():
    query = Siftr(ROUTES)
    result = query.contains("bgp").contains("bgp")
    refs = [weakref.ref(query.paths), weakref.ref(result.paths)]
    del query, result
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_a_query_object_held_by_its_own_leaves_is_collected():
    box = []
    query = Siftr({"a": {"b": 1}, "c": box})
    box.append(query)  # the leaf's value, an empty list when flattened, now holds the query object
    for _ in range(3):
        assert query.contains("b").count() == 1
    ref = weakref.ref(query)
    del query, box
    gc.collect()
    assert ref() is None


def test_leaves_that_cannot_be_kept_are_read_at_every_call():
    query = Siftr(ROUTES)
    assert query.contains("ospf").count() == 20
    empty = {}
    query.paths.append((("vrf", "y", "protocol"), empty))  # a container: read afresh at each call
    assert query.contains("ospf").count() == 20 and query.contains(empty).count() == 1
    empty["protocol"] = "ospf"
    assert query.contains({"protocol": "ospf"}).count() == 1
    query.paths.pop()
    assert query.contains("ospf").count() == 20 and query.contains({}).count() == 0


def test_a_result_read_through_its_sources_tree_keeps_what_that_tree_names():
    # The tree of paths of a filter's result names its elements by the leaves it was built from:
    # a result of that result, reading its paths through it, keeps those leaves alive, or reads
    # its own, after the two it was cut from and the dictionary are gone.
    data = {"r%d" % i: {"kind": "a" if i % 2 else "b", "v": "val%d" % i} for i in range(500)}
    whole = Siftr(data)
    part = whole.contains("a")  # a quarter of the leaves, held by `whole`'s table, not indexed
    for _ in range(2):
        part.contains("no such key")  # now indexed by its own tree
    small = part.contains("^r[0-9]?[0-9]$", regex=True)  # a fifth of `part`, a twentieth of `whole`
    assert small.count() == 50
    del whole, part, data
    gc.collect()
    assert [small.get_values("r%d" % i) for i in range(0, 500, 7)] == [
        ["kind"] if i < 100 and i % 2 else [] for i in range(0, 500, 7)]
    assert small.contains_key_value("kind", "a").count() == 50


@pytest.mark.parametrize("values", [
    [1, True, 1.0, 2, 0.5, False, 0],  # equal numbers of three types, read once per number
    [3, "4.5", 7, "4.5", 2 ** 70],  # texts that are numbers, and an int beyond a float's exactness
    [3, 5, "five", 3, "six"],  # the first text that is no number fails the query
    [float("nan"), 1, float("nan"), float("inf")],
])
@pytest.mark.parametrize("under_a_key", [False, True])
def test_numbers_compared_over_the_tree_of_paths_as_leaf_by_leaf(values, under_a_key):
    data = {"n%d" % i: ({"mtu": {values[i % len(values)]: "x"}} if under_a_key else {"mtu": values[i % len(values)]})
            for i in range(80)}

    def fresh():
        return Siftr(data)

    query = fresh()
    query.contains("no such key"), query.contains("no such key")  # kept, then indexed

    def outcome(call):
        try:
            return repr(call())  # a sum of NaN is NaN: compared by its text
        except Exception as error:  # noqa: BLE001  (both must fail alike)
            return type(error), str(error)

    for op, number in [(">", 0.9), ("<=", 1), ("==", 4.5), ("!=", 3)]:
        for method in ("value_operator", "sum_value_operator"):
            assert outcome(lambda: getattr(query, method)("mtu", op, number)) == outcome(
                lambda: getattr(fresh(), method)("mtu", op, number)), (method, op, number)

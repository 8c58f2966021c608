"""The schema engine: defaults and fallbacks, collected from a schema and added to data."""
import pytest

from skelda.parsekern.util import exceptions as exc
from skelda.parsekern.util.shapeguard import (And, Any, Default, Fallback, ListOf, Optional, Or, Required, Schema,
                                              Use)


# ---------------------------------------------------------------------------------------------
# The markers


def test_default_marker():
    d = Default(int, 5, description="mtu")
    assert d.default == 5 and d.schema is int and d.description == "mtu" and d.path == []
    assert d.validate(None) == 5 and d.validate(7) == 7
    with pytest.raises(exc.SchemaTypeError):
        d.validate("x")


@pytest.mark.parametrize("text, keys", [
    ("a.b.c", ("a", "b", "c")), ("a", ("a",)), ("a..b", ("a", "", "b")), (".a", ("", "a")),
])
def test_fallback_marker_splits_its_source(text, keys):
    f = Fallback(str, text)
    assert f.fallback == keys and f.schema is str


# ---------------------------------------------------------------------------------------------
# Defaults


def test_collect_and_apply_defaults():
    s = Schema({"a": Default(int, 5), "b": int})
    assert s.collect_defaults() == {"a": 5}
    assert s.apply_defaults(None) == {"a": 5}
    data = {"b": 1}
    result = s.apply_defaults(data)
    assert result == {"b": 1, "a": 5} and list(result) == ["b", "a"] and data == {"b": 1}
    assert s.apply_defaults({"a": 1, "b": 1}) == {"a": 1, "b": 1}


def test_schema_without_defaults():
    s = Schema({"a": {"b": int}})
    assert s.collect_defaults() == {}
    data = {"a": {"b": 1}}
    copy = s.apply_defaults(data)
    assert copy == data and copy is not data and copy["a"] is not data["a"]
    assert s.apply_defaults(None) == {}


@pytest.mark.parametrize("schema", [int, "text", [1], None])
def test_schema_that_holds_no_markers(schema):
    s = Schema(schema)
    data = {"x": 1}
    assert s.collect_defaults() is None and s.collect_fallbacks() is None
    assert s.apply_defaults(data) is data and s.apply_fallback(data) is data


def test_schema_that_is_a_default():
    s = Schema(Default(int, 5))
    assert s.collect_defaults() == 5 and s.apply_defaults(None) == 5
    assert s.apply_defaults({"x": 1}) == {"x": 1}
    data = {"x": {"y": 1}}
    result = Schema(Default(dict, {})).validate(data)  # validated as rebuilt with no default added
    assert result == data and result is not data and result["x"] is not data["x"]
    t = Schema(Default(dict, {"a": 1, "b": {"c": 2}}))
    assert t.apply_defaults({"a": 0, "b": {}}) == {"a": 0, "b": {"c": 2}}  # leaf by leaf
    assert t.apply_defaults({"z": 0}) == {"z": 0, "a": 1, "b": {"c": 2}}


def test_default_under_wildcard_levels():
    s = Schema({"intf": {Any(): {"mtu": Default(int, 1500), Optional("speed"): int}}})
    result = s.validate({"intf": {"e0": {"speed": 1}, "e1": {"mtu": 9000}}})
    assert result == {"intf": {"e0": {"speed": 1, "mtu": 1500}, "e1": {"mtu": 9000}}}
    assert s.apply_defaults({"other": 1}) == {"other": 1}
    (wildcard,) = s.schema["intf"]
    assert s.collect_defaults() == {"intf": {wildcard: {"mtu": 1500}}}


def test_optional_wildcard_key_is_a_wildcard_level():
    s = Schema({"intf": {Optional(Any()): {"mtu": Default(int, 1500)}}})
    assert s.apply_defaults({"intf": {"e0": {}}}) == {"intf": {"e0": {"mtu": 1500}}}


def test_default_chain_is_created_below_missing_keys():
    s = Schema({"a": {"b": {"c": Default(int, 1)}}, Optional("x"): int})
    assert s.apply_defaults({"x": 1}) == {"x": 1, "a": {"b": {"c": 1}}}


# Defaults and fallbacks find their places alike. Each kind below places 5: a Default of 5, or a
# Fallback to the key "src", which the data of these tests holds with 5 (the schema as Optional("src")).
SRC = Optional("src")


def default_5(schema=int):
    return Default(schema, 5)


def fallback_5(schema=int):
    return Fallback(schema, "src")


FILLING = pytest.mark.parametrize("marker", [default_5, fallback_5])


def filled(s, data):
    return s.apply_fallback(s.apply_defaults(data))


@FILLING
def test_default_under_wildcard_is_added_beside_deeper_leaves(marker):
    # The entry's other leaves lie deeper than the marker's key: it still gets its value.
    s = Schema({"intf": {Any(): {"mtu": marker(), Optional("ipv4"): {Any(): {"ip": str}}}}, SRC: int})
    result = s.validate({"intf": {"e0": {"ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1"}}}, "e1": {}}, "src": 5})
    assert result["intf"]["e0"]["mtu"] == 5 and result["intf"]["e1"] == {"mtu": 5}


def test_wildcard_levels_are_filled_only_with_keys_found_at_that_place():
    s = Schema({"vrf": {Any(): {"intf": {Any(): {"mtu": Default(int, 1)}}}}})
    data = {"vrf": {"A": {"intf": {"1": {}}}, "B": {"intf": {"2": {"x": 1}}}}}
    assert s.apply_defaults(data) == {"vrf": {"A": {"intf": {"1": {"mtu": 1}}},
                                              "B": {"intf": {"2": {"x": 1, "mtu": 1}}}}}


@pytest.mark.parametrize("sibling", ["default", Optional("default"), Required("default")])
def test_a_wildcard_level_leaves_out_keys_that_a_sibling_schema_key_names(sibling):
    # Validation gives the key "default" to its own schema key, never to the wildcard: the
    # wildcard's defaults and fallbacks do not belong there.
    s = Schema({"vrf": {sibling: {"a": int}, Any(): {"a": int, "mtu": Default(int, 1), Optional("b"): Fallback(int, "x")}},
                "x": int})
    data = {"vrf": {"default": {"a": 1}, "red": {"a": 2}}, "x": 5}
    expected = {"vrf": {"default": {"a": 1}, "red": {"a": 2, "mtu": 1, "b": 5}}, "x": 5}
    assert s.apply_fallback(s.apply_defaults(data)) == expected
    assert s.validate(data) == expected


@FILLING
@pytest.mark.parametrize("present", [{"x": 1}, [1, 2], {}, [], None, 0])
def test_a_present_key_is_never_overwritten_whatever_its_value(marker, present):
    s = Schema({"a": marker(Any()), SRC: int})
    assert filled(s, {"a": present, "src": 5}) == {"a": present, "src": 5}


def test_a_value_on_the_way_is_not_replaced_by_a_dictionary():
    s = Schema({"a": {"b": Default(int, 1)}})
    assert s.apply_defaults({"a": 5}) == {"a": 5}


@FILLING
@pytest.mark.parametrize("data_key", ["mtu", "*", "m.u", "["])
def test_data_keys_are_compared_literally(marker, data_key):
    # A data key that reads as a pattern matching the marker's key does not hide the marker.
    s = Schema({Optional(data_key): Any(), "mtu_v6": marker(), SRC: int})
    assert filled(s, {data_key: 1, "src": 5}) == {data_key: 1, "src": 5, "mtu_v6": 5}


@FILLING
@pytest.mark.parametrize("parent", [Optional("a"), Required("a")])
def test_added_paths_use_the_key_text_of_marker_keys(marker, parent):
    s = Schema({parent: {"b": marker()}, "c": int, SRC: int})
    result = filled(s, {"c": 1, "src": 5})
    assert result == {"c": 1, "src": 5, "a": {"b": 5}} and all(type(k) is str for k in result)
    assert filled(s, {"c": 1, "a": {"b": 2}, "src": 5}) == {"c": 1, "a": {"b": 2}, "src": 5}
    assert s.validate({"c": 1, "src": 5}) == {"c": 1, "src": 5, "a": {"b": 5}}


@pytest.mark.parametrize("parent", [str, Optional(str), Use(str), Optional(Use(str))])
def test_no_default_is_added_below_a_key_that_names_no_data_key(parent):
    # A type or a converter stands for many keys and names none: there is no place to fill.
    s = Schema({Optional("c"): int, parent: {"b": Default(int, 1)}})
    assert s.apply_defaults({"c": 1}) == {"c": 1}
    if isinstance(parent, Optional):
        assert s.validate({"c": 1}) == {"c": 1}


@pytest.mark.parametrize("default", [[], [1, [2]], {}, {"k": []}, set()])
def test_mutable_defaults_are_copied_for_every_place(default):
    s = Schema({"intf": {Any(): {"list": Default(Any(), default)}}})
    first = s.validate({"intf": {"e0": {}, "e1": {}}})
    assert first["intf"]["e0"]["list"] == default
    assert first["intf"]["e0"]["list"] is not first["intf"]["e1"]["list"]
    assert first["intf"]["e0"]["list"] is not default
    second = s.validate({"intf": {"e0": {}}})
    assert second["intf"]["e0"]["list"] is not first["intf"]["e0"]["list"]


def test_present_none_becomes_a_copy_of_the_default():
    marker = Default(list, [1])
    s = Schema({"a": marker})
    result = s.validate({"a": None})
    assert result == {"a": [1]} and result["a"] is not marker.default
    assert s.validate({"a": [2]}) == {"a": [2]}


def test_apply_defaults_never_writes_to_its_argument():
    s = Schema({"a": {Any(): {"b": Default(int, 1)}}})
    inner = {"x": {}}
    data = {"a": inner}
    s.apply_defaults(data)
    s.validate(data)
    assert data == {"a": {"x": {}}} and data["a"] is inner


def test_top_level_validation_works_on_the_data_rebuilt():
    # At the top the data is rebuilt before it is validated: dictionaries that come out as they
    # went in (wildcard, type and converter schemas) are copies, and a converter that changes its
    # argument leaves the caller's data alone.
    def grow(d):
        d["added"] = 1
        return d

    schema = {"a": Any(), "b": dict, "c": Use(grow), Optional("d"): Or(int, dict), "l": list}
    data = {"a": {"x": {}}, "b": {"y": {"z": 1}}, "c": {}, "d": {"k": 1}, "l": [{"e": 1}]}
    result = Schema(schema).validate(data)
    assert result == {"a": {"x": {}}, "b": {"y": {"z": 1}}, "c": {"added": 1}, "d": {"k": 1}, "l": [{"e": 1}]}
    assert data == {"a": {"x": {}}, "b": {"y": {"z": 1}}, "c": {}, "d": {"k": 1}, "l": [{"e": 1}]}
    for key in "abd":
        assert result[key] is not data[key]
    assert result["a"]["x"] is not data["a"]["x"] and result["b"]["y"] is not data["b"]["y"]
    assert result["l"] is data["l"]  # a list is a leaf: the same object
    nested = Schema(schema).validate(data, False)  # below the top nothing is rebuilt
    assert nested["a"] is data["a"] and nested["b"] is data["b"] and data["c"] == {"added": 1}


def test_values_from_outside_the_rebuilt_data_come_out_as_they_are():
    table = {"x": {"mtu": 1}}
    schema = {"l": ListOf(Any()), "t": And(Use(lambda key: table[key]), dict)}
    data = {"l": [{"e": 1}], "t": "x"}
    result = Schema(schema).validate(data)
    assert result["l"][0] is data["l"][0]  # list elements are not rebuilt
    assert result["t"] is table["x"]  # a converter's result is not the caller's data


def test_validation_applies_defaults_only_at_the_top():
    s = Schema({"a": {"b": Default(int, 1)}})
    assert s.validate({"a": {}}) == {"a": {"b": 1}}
    with pytest.raises(exc.SchemaMissingKeyError):
        Schema({"a": {"b": Default(int, 1)}}).validate({"a": {}}, False)


# ---------------------------------------------------------------------------------------------
# Fallbacks


def test_fallback_chain_is_resolved_in_place():
    s = Schema({"a": Fallback(str, "b"), "b": Fallback(str, "c"), "c": str})
    fallbacks = s.collect_fallbacks()
    assert fallbacks["a"].fallback == ("c",) and fallbacks["b"].fallback == ("c",)
    assert s.schema["a"].fallback == ("c",)
    assert s.apply_fallback({"c": "x"}) == {"c": "x", "a": "x", "b": "x"}
    assert s.apply_fallback({"b": "y", "c": "x"}) == {"b": "y", "c": "x", "a": "x"}
    assert s.collect_fallbacks() == fallbacks  # idempotent


@pytest.mark.parametrize("schema", [
    {"a": Fallback(str, "a")},
    {"a": Fallback(str, "b"), "b": Fallback(str, "a")},
    {"a": Fallback(str, "b"), "b": Fallback(str, "c"), "c": Fallback(str, "b")},
])
def test_fallback_loops(schema):
    with pytest.raises(exc.SchemaFallbackLoopError):
        Schema(schema).collect_fallbacks()
    with pytest.raises(exc.SchemaFallbackLoopError):
        Schema(schema).validate({"x": 1})


def test_fallback_to_itself_names_its_path_twice():
    with pytest.raises(exc.SchemaFallbackLoopError) as info:
        Schema({"a": Fallback(str, "a")}).collect_fallbacks()
    assert info.value.args == (("a",), ("a",))


def test_schema_without_fallbacks_returns_the_data_itself():
    data = {"a": 1}
    assert Schema({"a": int}).apply_fallback(data) is data
    assert Schema({"a": int}).collect_fallbacks() == {}
    marker = Fallback(str, "a")
    assert Schema(marker).collect_fallbacks() is marker and Schema(marker).apply_fallback(data) is data


def test_fallback_whose_key_is_present_needs_no_source():
    s = Schema({"a": Fallback(str, "b"), Optional("b"): str})
    assert s.apply_fallback({"a": "z"}) == {"a": "z"}
    assert s.validate({"a": "z"}) == {"a": "z"}


def test_fallback_without_a_source_adds_nothing():
    s = Schema({Optional("x"): int, Optional("a"): Fallback(str, "b.c"), Optional("b"): dict})
    assert s.apply_fallback({"x": 1}) == {"x": 1}
    assert s.validate({"x": 1}) == {"x": 1}
    with pytest.raises(exc.SchemaMissingKeyError) as info:  # a mandatory key stays missing
        Schema({"a": Fallback(str, "b"), Optional("x"): int}).validate({"x": 1})
    assert info.value.keys == ["a"]


def test_fallback_source_filled_by_a_default():
    s = Schema({"a": Fallback(int, "b"), Optional("b"): Default(int, 3), Optional("z"): int})
    assert s.validate({"z": 0}) == {"z": 0, "b": 3, "a": 3}
    assert s.validate({"b": 4}) == {"b": 4, "a": 4}
    assert s.validate({"a": 1}) == {"a": 1, "b": 3}


def test_fallback_under_a_wildcard_and_from_a_nested_source():
    s = Schema({"intf": {Any(): {"desc": Fallback(str, "info.name"), Optional("x"): int}},
                "info": {"name": str}})
    result = s.validate({"intf": {"e0": {"x": 1}, "e1": {"desc": "own"}}, "info": {"name": "dev"}})
    assert result["intf"] == {"e0": {"x": 1, "desc": "dev"}, "e1": {"desc": "own"}}


def test_fallback_source_value_is_placed_as_it_is():
    s = Schema({"intf": {Any(): {"flags": Fallback(list, "dflt")}}, "dflt": list})
    data = {"intf": {"e0": {}, "e1": {}}, "dflt": [1]}
    result = s.apply_fallback(data)
    assert result["intf"]["e0"]["flags"] is data["dflt"] and result["intf"]["e1"]["flags"] is data["dflt"]
    assert data == {"intf": {"e0": {}, "e1": {}}, "dflt": [1]}


@pytest.mark.parametrize("source, added", [({"k": 1}, False), ({}, True), ([1], True), (None, True)])
def test_fallback_source_must_be_a_leaf(source, added):
    # A source that holds a nested dictionary is no leaf: it counts as absent and nothing is added.
    s = Schema({Optional("a"): Fallback(Any(), "b"), "b": Any()})
    result = s.apply_fallback({"b": source})
    assert result == ({"b": source, "a": source} if added else {"b": source})
    assert s.validate({"b": source}) == result


def test_a_data_key_whose_hash_changes_while_defaults_are_added_is_a_key_error():
    class Shifty:
        moved = False

        def __hash__(self):
            return 1 if Shifty.moved else 0

    class Mover(list):  # its copy, made as the default is placed, moves the key's hash
        placed = False

        def __deepcopy__(self, memo):
            if self.placed:
                Shifty.moved = True
                return []
            copy = Mover()
            copy.placed = True
            return copy

    s = Schema({"intf": {Any(): {"a": {"b": Default(Any(), Mover())}}}})
    with pytest.raises(KeyError):
        s.validate({"intf": {Shifty(): {"a": {}}}})


def test_an_error_of_a_data_key_at_a_wildcard_level_propagates():
    class Brittle:
        hashed = False

        def __hash__(self):
            if Brittle.hashed:
                raise ValueError("no hash now")
            Brittle.hashed = True
            return 0

    s = Schema({"intf": {"mgmt0": dict, Any(): {"mtu": Default(int, 1)}}})
    with pytest.raises(ValueError, match="no hash now"):
        s.validate({"intf": {Brittle(): {}}})


# ---------------------------------------------------------------------------------------------
# Hostile keys


class _Emptying:
    """A key whose hash, once armed, empties a dictionary: the copy must not read what that frees."""

    def __init__(self, victim):
        self.victim, self.armed = victim, False

    def __hash__(self):
        if self.armed:
            self.victim.clear()
        return 1

    def __eq__(self, other):
        return self is other


def test_copy_survives_a_key_that_empties_the_outer_dict():
    key = _Emptying(None)
    data = {"b": {"x": 1, key: 2}}
    key.victim, key.armed = data, True
    result = Schema({"a": Default(int, 5), "b": dict}).apply_defaults(data)
    assert result["a"] == 5 and result["b"]["x"] == 1 and data == {}


class _FlakyHash:
    """Hashes while the schema is built, then raises."""

    armed = False

    def __hash__(self):
        if self.armed:
            raise ValueError("no hash")
        return 7


def test_a_schema_key_whose_hash_raises_propagates_its_error():
    key = _FlakyHash()
    s = Schema({"a": {key: int, Any(): {"b": Default(int, 1)}}})
    key.armed = True
    with pytest.raises(ValueError, match="no hash"):
        s.apply_defaults({"a": {"x": {}}})


def test_an_unhashable_fallback_source_raises_type_error():
    marker = Fallback(int, "a")
    s = Schema({Optional("b"): marker, Optional("c"): Fallback(int, "b"), "a": int})
    marker.fallback = (["a"],)
    with pytest.raises(TypeError, match="unhashable"):
        s.apply_fallback({"a": 1})

"""The schema engine: key paths (Path) and the combinator schemas."""
import re

import pytest

from skelda.parsekern.util import exceptions as exc
from skelda.parsekern.util.shapeguard import And, Any, Default, ListOf, Optional, Or, Path, Schema, Use

ANY = Any()


# ---------------------------------------------------------------------------------------------
# Path


@pytest.mark.parametrize("left, right, equal", [
    (("eth",), ("ethernet",), True),
    (("ethernet",), ("eth",), False),
    (("e.h",), ("eth",), True),
    (("",), ("anything",), True),
    ((1, ANY, 3), (1, 2, 3), True),
    ((1, 2, 3), (1, ANY, 3), True),
    (("a", "b"), ("a",), False),
    ((Optional("a"),), ("a",), True),
    ((Default(int, 1),), ("a",), False),
    (("1",), (1,), False),
    ((Optional(ANY),), ("x",), True),
    ((), (), True),
])
def test_path_equality(left, right, equal):
    assert (Path(left) == Path(right)) is equal


def test_path_never_equals_a_plain_sequence():
    assert not Path((1, 2, 3)) == (1, 2, 3) and not (1, 2, 3) == Path((1, 2, 3))
    assert not Path((1, ANY, 3)) == (1, 2, 3)
    assert not Path((1,)) == [1]


def test_path_inequality_and_order_stay_those_of_the_tuple():
    assert Path((1, ANY, 3)) != Path((1, 2, 3))  # plain element-wise inequality
    assert Path((1, 2)) < Path((1, 3)) and Path((1, 2))[1:] == (2,) and type(Path((1, 2))[1:]) is tuple


def test_path_pattern_errors_pass_through():
    with pytest.raises(re.error):
        Path(("[",)) == Path(("a",))
    with pytest.raises(re.error):
        Path(("a",)) in [Path(("[",))]  # the list's element is the left operand


def test_path_hash_is_the_tuple_hash():
    assert hash(Path((1, 2, 3))) == hash((1, 2, 3))
    assert Path((1, ANY, 3)) == Path((1, 2, 3)) and hash(Path((1, ANY, 3))) != hash(Path((1, 2, 3)))
    assert Path((1, 2)) in {Path((1, 2)): 1}


@pytest.mark.parametrize("path, dynamic", [
    ((), False), (("a", "b"), False), (("a", ANY), True), ((Optional(ANY),), False),
])
def test_is_dynamic(path, dynamic):
    assert Path(path).is_dynamic() is dynamic


@pytest.mark.parametrize("path, known, missing", [
    ((1, ANY, 2), [(1, 2, 3), (2, 3, 4)], [(1, 2, 2)]),
    ((1, ANY, 2), [(1, 2), (1, 2, 2)], []),
    ((1, 2), [(1, 3)], [(1, 2)]),
    ((1, 2), [(1, 2)], []),
    ((1, ANY), [(2, 3)], []),
    # keys come from every known path reaching the wildcard, also deeper ones
    (("intf", ANY, "mtu"), [("intf", "e0", "ipv4", "ip")], [("intf", "e0", "mtu")]),
    # a path whose key holds a dictionary is present
    ((1, 2), [(1, 2, 5)], []),
    # known keys are compared literally, never as patterns
    (("a", ANY), [("a.*", 1), ("ab", 2)], []),
    ((Optional("a"), ANY, "x"), [("a", 1, "y")], [("a", 1, "x")]),
    # keys that cannot be hashed are still told apart
    ((1, ANY), [(1, [2]), (1, [2]), (1, [3], 0)], []),
    ((1, ANY, 0), [(1, [2]), (1, [2], 0), (1, [3])], [(1, [3], 0)]),
])
def test_missing_from(path, known, missing):
    result = Path(path).missing_from(known)
    assert sorted(result, key=repr) == sorted(missing, key=repr)
    assert all(type(p) is tuple for p in result)


def test_missing_from_many_keys():
    known = [("intf", "e%d" % i, "x") for i in range(20000)]
    assert len(Path(("intf", ANY, "mtu")).missing_from(known)) == 20000
    assert Path(("intf", ANY, "x")).missing_from(known) == []


def test_missing_from_combines_the_keys_of_every_wildcard_level():
    path = Path(("vrf", ANY, "intf", ANY, "mtu"))
    known = [("vrf", "A", "intf", "1", "mtu"), ("vrf", "B", "intf", "2", "x")]
    assert set(path.missing_from(known)) == {("vrf", "A", "intf", "2", "mtu"), ("vrf", "B", "intf", "1", "mtu"),
                                              ("vrf", "B", "intf", "2", "mtu")}
    assert known == [("vrf", "A", "intf", "1", "mtu"), ("vrf", "B", "intf", "2", "x")]


def test_missing_from_known_paths_that_are_not_tuples_only_supply_keys():
    assert Path((1, ANY)).missing_from([[1, 2], Path((1, 3))]) == [(1, 2), (1, 3)]
    with pytest.raises(TypeError):
        Path((1, ANY)).missing_from([5])


# ---------------------------------------------------------------------------------------------
# And, Or


def test_and_or_hold_only_their_schemas():
    a = And(str, int, extra=1)
    assert vars(a) == {"schemas": (str, int)}
    assert str(a) == "And (<class 'str'>, <class 'int'>)" and repr(Or(Optional("x"))) == "Or (Optional  (str) x,)"


def test_and_chains_conversions_and_stops_at_the_first_failure():
    assert And().validate("data") == "data"
    assert And(Use(int), int).validate("42") == 42
    calls = []
    with pytest.raises(exc.SchemaTypeError):
        And(int, Use(calls.append)).validate("x")
    assert calls == []


def test_or_takes_the_first_alternative_that_passes():
    assert Or(str, int).validate(5) == 5
    assert Schema({"a": Or(None, Use(int))}).validate({"a": "7"}) == {"a": 7}
    with pytest.raises(exc.SchemaError) as info:
        Or().validate(1)
    assert info.value.args == ("",)


def test_or_failure_text():
    with pytest.raises(exc.SchemaError) as info:
        Or(str, 5).validate(1.5)
    assert info.value.args == ("Schema  (type) <class 'str'> does not match 1.5 and Schema  (int) 5 does not match 1.5",)
    assert type(info.value) is exc.SchemaError


def test_or_treats_missing_keys_and_converter_errors_as_mismatches():
    with pytest.raises(exc.SchemaError) as info:
        Or({"a": int}, Use(int)).validate({"b": 1})
    assert info.value.args[0].count(" does not match ") == 2
    assert Or({"a": int}, dict).validate({"b": 1}) == {"b": 1}


def test_or_lets_interrupts_through():
    def interrupted(_):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Schema({"a": Or(Use(interrupted), str)}).validate({"a": "x"})


def test_combinators_pass_unknown_keywords_to_schema_validate():
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        And(int).validate(1, bogus=1)
    assert And().validate(1, bogus=1) == 1


# ---------------------------------------------------------------------------------------------
# Use, ListOf


def test_use_converts():
    assert Use(int).validate("3") == 3
    assert Schema({"a": Use(str.strip)}).validate({"a": " x "}) == {"a": "x"}


def test_use_passes_schema_errors_unchanged():
    error = exc.SchemaError("mine")

    def fails(_):
        raise error

    with pytest.raises(exc.SchemaError) as info:
        Use(fails).validate(1)
    assert info.value is error


def test_use_wraps_other_errors_with_cause():
    with pytest.raises(exc.SchemaError) as info:
        Use(int).validate("no")
    assert info.value.args == ("int('no') raised ValueError(\"invalid literal for int() with base 10: 'no'\")",)
    assert isinstance(info.value.__cause__, ValueError)


def test_list_of_requires_a_list():
    with pytest.raises(exc.SchemaError) as info:
        ListOf(int, ["p"]).validate((1, 2))
    assert info.value.args == (["p"], "list", (1, 2))


def test_list_of_returns_a_new_list():
    data = ["1", "2"]
    result = ListOf(Use(int)).validate(data)
    assert result == [1, 2] and data == ["1", "2"]
    empty = []
    assert ListOf(int).validate(empty) == [] and ListOf(int).validate(empty) is not empty


def test_list_of_reports_every_bad_element():
    marker = ListOf(int, ["x"])
    for _ in range(2):  # the same element paths every time
        with pytest.raises(exc.SchemaError) as info:
            marker.validate(["a", 1, "b"], command="cmd")
        text = info.value.args[0]
        assert text.startswith("Bad elements in list:\n")
        first, second = text[len("Bad elements in list:\n"):].split("\n")
        assert first == str(exc.SchemaTypeError(["x", 0], int, "a")) and "'b'" in second
    assert marker.path == ["x"]


def test_list_of_dictionaries_with_missing_keys():
    with pytest.raises(exc.SchemaError) as info:
        Schema({"l": ListOf({"a": int})}).validate({"l": [{"a": 1}, {"b": 2}]})
    assert type(info.value) is exc.SchemaError and "Missing keys" in info.value.args[0]


def test_list_of_lets_other_errors_through():
    class Failing(Schema):
        def validate(self, data, top=False, command="", **kwargs):
            return 1 / data

    with pytest.raises(ZeroDivisionError):
        ListOf(Failing(int)).validate([1, 0])


def test_any_as_value_accepts_none():
    assert Schema({"a": Any()}).validate({"a": None}) == {"a": None}


def test_path_methods_refuse_other_objects():
    with pytest.raises(TypeError):
        Path.is_dynamic((1, 2))


def test_markers_pickle_and_copy_like_python_objects():
    import copy
    import pickle

    schema = {"a": Default(ListOf(int), [1]), Optional("b"): Or(str, None), "c": And(Use(int))}
    clone = pickle.loads(pickle.dumps(schema))
    assert Schema(clone).validate({"c": "4", "b": None}) == {"c": 4, "b": None, "a": [1]}
    assert copy.deepcopy(Path((1, ANY))) == Path((1, 2))

"""The C API vocabulary of the toolkit (kit/capi.hpp), through the test-only module _kitprobe, and a
native module whose import fails (_kitfailing)."""
import collections
import os
import subprocess
import sys

import pytest

import _kitprobe as kp

NAN = float("nan")


class AlwaysEqual(object):
    def __eq__(self, other):
        return True


class NeverEqual(object):
    def __eq__(self, other):
        return False


@pytest.mark.parametrize("a, b", [
    (NAN, NAN), (1, 1.0), ("a", "b"), (AlwaysEqual(), 3), (3, AlwaysEqual()), ([NAN], [NAN]),
])
def test_equal_is_the_operator_and_same_or_equal_the_container_rule(a, b):
    assert kp.equal(a, b) is (a == b)
    assert kp.same_or_equal(a, b) is (a is b or a == b) is ([a].count(b) == 1)


def test_same_or_equal_holds_for_one_object_that_denies_equality():
    odd = NeverEqual()
    assert (kp.equal(odd, odd), kp.same_or_equal(odd, odd)) == (False, True)


def test_comparison_errors_propagate():
    class Failing(object):
        def __eq__(self, other):
            raise KeyError("eq")

    for compare in (kp.equal, kp.same_or_equal):
        with pytest.raises(KeyError, match="eq"):
            compare(Failing(), 1)


def test_is_instance_believes_class_and_has_type_does_not():
    class Posing(object):
        __class__ = dict

    assert (kp.is_instance(Posing(), dict), kp.has_type(Posing(), dict)) == (True, False)
    assert kp.has_type(collections.OrderedDict(), dict) and not kp.has_type({}, "dict")


def test_optional_attr_gives_nothing_only_for_a_missing_attribute():
    class Broken(object):
        @property
        def bad(self):
            raise ValueError("broken")

        @property
        def gone(self):
            raise AttributeError("gone")

    assert kp.optional_attr(Broken(), "nothing") == "<missing>"
    assert kp.optional_attr(Broken(), "gone") == "<missing>"
    assert kp.optional_attr(os, "sep") == os.sep
    with pytest.raises(ValueError, match="broken"):
        kp.optional_attr(Broken(), "bad")


def test_call_method_calls_as_the_interpreter_does():
    assert kp.call_method([3, 1, 2], "index", 1) == 1
    assert kp.call_method("a-b-c", "replace", "-", "+") == "a+b+c"
    assert kp.call_method("ab", "upper") == "AB"
    with pytest.raises(AttributeError, match="'int' object has no attribute 'nope'"):
        kp.call_method(1, "nope")


def _python_unpack(value, n):
    try:
        if n == 2:
            a, b = value
            return [a, b]
        a, b, c = value
        return [a, b, c]
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("make, n", [
    (lambda: (1, 2), 2), (lambda: [1, 2], 2), (lambda: "ab", 2), (lambda: (1,), 2), (lambda: (1, 2, 3), 2),
    (lambda: iter(range(5)), 3), (lambda: iter(range(3)), 3), (lambda: 7, 2), (lambda: None, 3),
    (lambda: {"k": 1, "j": 2}, 2),
])
def test_unpack_gives_the_values_or_the_errors_of_the_statement(make, n):
    expected = _python_unpack(make(), n)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as raised:
            kp.unpack(make(), n)
        assert str(raised.value) == expected[1]
    else:
        assert kp.unpack(make(), n) == expected


def test_unpack_passes_on_an_error_raised_by_the_values_own_iteration():
    class Refusing(object):
        def __iter__(self):
            raise TypeError("not now")

    for unpack in (lambda v: kp.unpack(v, 2), kp.unpack_pair):
        with pytest.raises(TypeError, match="^not now$"):
            unpack(Refusing())
    assert kp.unpack_pair((1, [2])) == (1, [2]) and kp.unpack_pair("ab") == ("a", "b")
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        kp.unpack_pair([1])


def test_unpack_reads_no_further_than_one_extra_value():
    seen = []

    def values():
        for i in range(10):
            seen.append(i)
            yield i

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        kp.unpack(values(), 2)
    assert seen == [0, 1, 2]


def test_items_of_takes_a_mappings_own_items():
    class Reordered(dict):
        def items(self):
            return reversed(list(dict.items(self)))

    assert kp.items_of({"a": 1, "b": 2}) == [("a", 1), ("b", 2)]
    assert kp.items_of(Reordered(a=1, b=2)) == [("b", 2), ("a", 1)]
    assert kp.items_of(collections.OrderedDict(x=[1])) == [("x", [1])]


@pytest.mark.parametrize("obj, literal, equals, starts", [
    ("show", "show", True, True), ("show ip", "show", False, True), (b"show", "show", False, False),
    (type("Text", (str,), {})("show"), "show", True, True), ("sh", "show", False, False), ("\udcff", "x", False, False),
])
def test_text_tests_take_text_objects_only(obj, literal, equals, starts):
    assert (kp.text_equals(obj, literal), kp.starts_with(obj, literal)) == (equals, starts)


def test_text_forms_and_raising_a_message_object():
    class Shown(object):
        def __str__(self):
            return "str"

        def __format__(self, format_spec):
            return "format"

    assert (kp.text(Shown()), kp.format_value(Shown())) == ("str", "format")
    message = "name \udcff"
    with pytest.raises(KeyError) as raised:
        kp.raise_message(KeyError, message)
    assert raised.value.args == (message,)


def test_get_or_reads_a_plain_dict_directly_and_asks_any_other_mapping():
    class Asked(dict):
        def get(self, key, fallback=None):
            return ("asked", key, fallback)

    assert (kp.get_or({"a": 1}, "a"), kp.get_or({"a": 1}, "b"), kp.get_or({}, "b", 7)) == (1, None, 7)
    assert kp.get_or(Asked(a=1), "a", 0) == ("asked", "a", 0)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        kp.get_or({}, [])


@pytest.mark.parametrize("seq, index, item", [([1, 2, 3], -1, 3), ("abc", 0, "a"), ((1, 2), 1, 2)])
def test_sequence_item_counts_a_negative_index_from_the_end(seq, index, item):
    assert kp.sequence_item(seq, index) == item


def test_sequence_item_errors_are_the_interpreters():
    with pytest.raises(IndexError, match="list index out of range"):
        kp.sequence_item([1], 3)
    with pytest.raises(TypeError):
        kp.sequence_item({"a": 1}, 0)


@pytest.mark.parametrize("obj, plain", [
    (1, True), (1.5, True), (True, True), (None, True), ("1", False), (type("Int", (int,), {})(1), False),
    ([1], False), (1j, False),
])
def test_plain_scalars_are_exact_numbers_bools_and_none(obj, plain):
    assert kp.is_plain_scalar(obj) is plain


def test_code_points_of_texts_of_every_width():
    for text in ("", "abc", "é\u754c", "\U0001f600x", "\udcff"):
        assert kp.code_points(text) == [ord(c) for c in text]


# ------------------------------------------------------------------------------------------------
# A native module whose top level fails

def _import_failing(how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("KITFAILING", None)
    if how:
        env["KITFAILING"] = how
    code = ("try:\n    import _kitfailing\nexcept BaseException as error:\n"
            "    print(type(error).__name__, error.args, error.__cause__ is None, error.__context__ is None)\n"
            "else:\n    print('loaded', _kitfailing.loaded)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return done.stdout.strip()


@pytest.mark.parametrize("how, outcome", [
    (None, "loaded True"),
    ("index", "IndexError ('list index out of range',) True True"),
    ("value", "ValueError ('bad value',) True True"),
    ("std", "SystemError ('native failure',) True True"),
])
def test_a_failing_module_body_raises_its_own_error_as_a_python_module_does(how, outcome):
    assert _import_failing(how) == outcome

"""AND, OR, NOT, IN, the function-call predicate with print_func, and the range predicate."""
import logging
import re

import pytest

from skelda.truthkit._truthkit import (AndPredicate, FunctionCallEqualsPredicate, InPredicate, InRangePredicate,
                                       NotPredicate, OrPredicate, Predicate, print_func)

MODULE = "skelda.truthkit._truthkit"
INDENT = "\n" + " " * 10


class Fixed(Predicate):
    """Tests as told, counting its tests; reports as P<name>."""

    def __init__(self, name, outcome):
        self.name, self.outcome, self.calls = name, outcome, 0

    def test(self):
        self.calls += 1
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome

    def dump(self):
        return "P%s(%s)" % (self.name, self.last_result)

    def __str__(self):
        return "<%s>" % self.name


# ------------------------------------------------------------------------------------------------
# AND and OR

def test_construction_flattens_and_shares_the_untested_list():
    a, b, c = Fixed("a", True), Fixed("b", True), Fixed("c", True)
    for cls in (AndPredicate, OrPredicate):
        p = cls(a, [b, [c]], "s")
        assert p.object_list == [a, b, c, "s"]
        assert p.last_passed == [] and p.last_failed == [] and p.last_untested is p.object_list
        assert a.calls == 0
    with pytest.raises(TypeError):
        AndPredicate(a, key=1)


def test_and_report_before_any_test():
    inner = Fixed("x", True)
    p = AndPredicate(inner, [Fixed("y", False)], "s")
    assert p.dump() == "AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: Px(None)" + INDENT + "Py(None)" + INDENT + "s)"


@pytest.mark.parametrize("cls, outcomes, result, passed, failed, untested, calls", [
    (AndPredicate, [True, True, True], True, [0, 1, 2], [], [], [1, 1, 1]),
    (AndPredicate, [False, True, True], False, [], [0], [1, 2], [1, 0, 0]),
    (AndPredicate, [True, False, True], False, [0], [1], [2], [1, 1, 0]),
    (OrPredicate, [True, False, False], True, [0], [], [1, 2], [1, 0, 0]),
    (OrPredicate, [False, False, True], True, [2], [0, 1], [], [1, 1, 1]),
    (OrPredicate, [False, False], False, [], [0, 1], [], [1, 1]),
    (AndPredicate, [], True, [], [], [], []),
    (OrPredicate, [], False, [], [], [], []),
])
def test_short_circuit_and_records(cls, outcomes, result, passed, failed, untested, calls):
    objs = [Fixed(str(i), o) for i, o in enumerate(outcomes)]
    p = cls(*objs)
    assert p() is result and p.last_result is result
    assert p.last_passed == [objs[i] for i in passed]
    assert p.last_failed == [objs[i] for i in failed]
    assert p.last_untested == [objs[i] for i in untested] and p.last_untested is not p.object_list
    assert [o.calls for o in objs] == calls


def test_and_report_after_a_test_with_plain_values():
    p = AndPredicate(Fixed("p", True), 0, 5)
    assert not p
    assert p.dump() == "AndPredicate (\npassed  : Pp(True),\n\nfailed  : 0,\n\nuntested: 5)"
    assert OrPredicate(0, "").dump().startswith("OrPredicate (\npassed  : ,")


def test_and_or_log_each_object_with_its_report(caplog):
    p = AndPredicate(Fixed("p", True), 3)
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert p()
        OrPredicate(0)()
    assert [r.getMessage() for r in caplog.records] == [
        "AndPredicate is checking predicate: Pp(None), <p>",
        "AndPredicate is checking predicate: 3",
        "OrPredicate is checking predicate: 0"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


def test_and_reports_objects_even_when_debug_is_off(caplog):
    class BrokenDump:
        def dump(self):
            raise KeyError("dump")

    class NoDump:
        def __getattr__(self, name):
            raise RuntimeError("any failing lookup")

        def __bool__(self):
            return True

    with caplog.at_level(logging.ERROR, logger=MODULE):
        with pytest.raises(KeyError):
            AndPredicate(BrokenDump())()
        assert AndPredicate(NoDump())()


def test_errors_leave_the_records_as_the_test_left_them():
    a, bad, c = Fixed("a", True), Fixed("bad", ValueError("x")), Fixed("c", True)
    p = AndPredicate(a, bad, c)
    with pytest.raises(ValueError):
        p()
    assert p.last_passed == [a] and p.last_failed == [] and p.last_untested == [c] and p.last_result is None


def test_remove_last_passed():
    a, b, c = Fixed("a", True), Fixed("b", False), Fixed("c", True)
    p = AndPredicate(a, a, b, c)
    p.remove_last_passed()
    assert p.object_list == [a, a, b, c]
    assert not p
    assert p.last_passed == [a, a]
    p.remove_last_passed()
    assert p.object_list == [b, c] and p.last_passed == [a, a]
    p.last_passed = [a, b, 7]  # an object no longer present is skipped
    p.remove_last_passed()
    assert p.object_list == [c]
    p.object_list = None
    with pytest.raises(AttributeError):
        p.remove_last_passed()


def test_remove_last_passed_removes_the_first_equal_only():
    p = AndPredicate(1, 2, 1, 0)
    assert not p and p.last_passed == [1, 2, 1]
    p.last_passed = [1]
    p.remove_last_passed()
    assert p.object_list == [2, 1, 0]


def test_report_of_a_non_text_dump_fails():
    class NumberDump:
        def dump(self):
            return 5

    with pytest.raises(TypeError):
        AndPredicate(NumberDump()).dump()


# ------------------------------------------------------------------------------------------------
# NOT and IN

def test_not():
    p = Fixed("p", True)
    double = NotPredicate(NotPredicate(p))
    assert double() is True and p.calls == 1
    assert double.dump() == "NotPredicate (NotPredicate (Pp(True)))"
    assert NotPredicate(0)() is True and NotPredicate(0).dump() == "NotPredicate (0)"
    assert NotPredicate(object_to_test=[1])() is False
    with pytest.raises(TypeError):
        NotPredicate()
    with pytest.raises(TypeError):
        NotPredicate(1, 2)


@pytest.mark.parametrize("candidate, sequence, expected", [
    ("ab", "xabc", True), (3, [1, 2, 3], True), (4, (1, 2), False), ("k", {"k": 1}, True), (1, {"k": 1}, False)])
def test_in(candidate, sequence, expected):
    assert InPredicate(candidate, sequence)() is expected


def test_in_report_and_errors():
    assert InPredicate(3, [1, 2, 3]).dump() == "InPredicate (3, [1, 2, 3])"
    assert InPredicate(sequence="abc", candidate_member_object="b")()
    with pytest.raises(TypeError):
        InPredicate(1, 2)()


# ------------------------------------------------------------------------------------------------
# print_func and FunctionCallEqualsPredicate

def no_params():
    pass


def star(a, *rest):
    pass


def defaults(a, b=2, c=3, *, k="kw", **extra):
    pass


@pytest.mark.parametrize("func, args, kwargs, text", [
    (re.findall, ("banana", "in the apple orchard"), {},
     "findall (pattern='banana', string='in the apple orchard', flags=0)"),
    (no_params, (), {}, "no_params ()"),
    (star, (1, 2, 3), {}, "star (a=1, rest=(2, 3))"),
    (star, (1,), {}, "star (a=1)"),
    (defaults, ("x",), {"c": 9}, "defaults (a='x', c=9, b=2, k='kw')"),
    (defaults, (1,), {"z": [1]}, "defaults (a=1, extra={'z': [1]}, b=2, c=3, k='kw')"),
])
def test_print_func(func, args, kwargs, text):
    assert print_func(func, *args, **kwargs) == text


def test_print_func_binding_errors():
    with pytest.raises(TypeError):
        print_func(no_params, 1)
    with pytest.raises(TypeError):
        print_func(star)
    with pytest.raises(TypeError):
        print_func(no_params, unknown=1)
    nameless = type("Callable", (), {"__call__": lambda self: 0})()
    with pytest.raises(AttributeError):
        print_func(nameless)


def is_even(number):
    return number % 2 == 0


def test_function_call_predicate_reports():
    p = FunctionCallEqualsPredicate(is_even, True, 4)
    header = "FunctionCallEqualsPredicate (\n(is_even (number=4) \n== True)"
    assert p.dump() == header + " , \nNotTestedYet)"
    assert p() is True and p.dump() == header + ", \nComparisonSucceeded)"
    q = FunctionCallEqualsPredicate(is_even, True, 3)
    assert q() is False and q.dump() == header.replace("4", "3") + ", \nComparisonFailed (actual = False))"


def test_function_call_predicate_calls_afresh_with_keywords():
    calls = []

    def record(x, scale=1, **opts):
        calls.append((x, scale, opts))
        return len(calls)

    p = FunctionCallEqualsPredicate(record, 2, 10, scale=3, colour="red")
    assert (p.func, p.expected_function_result, p.args, p.kwargs, p.last_function_result) == (
        record, 2, (10,), {"scale": 3, "colour": "red"}, None)
    assert p() is False and p() is True
    assert calls == [(10, 3, {"colour": "red"})] * 2 and p.last_function_result == 2
    assert p.test() is False and p.last_result is True  # test alone records nothing


def test_function_call_predicate_comparison_result_and_errors():
    class Loose:
        def __eq__(self, other):
            return "truthy"

    p = FunctionCallEqualsPredicate(Loose, 1)
    assert p.test() == "truthy" and p() is True

    def failing():
        raise OSError("down")

    q = FunctionCallEqualsPredicate(failing, 1)
    with pytest.raises(OSError):
        q()
    assert q.last_function_result is None


# ------------------------------------------------------------------------------------------------
# InRangePredicate

@pytest.mark.parametrize("number, ranges, expected", [
    (9, [range(1, 10)], True), (10, [range(1, 10)], False), (5, [], False),
    (8, [range(1, 3), range(7, 15)], True), (4, [[3, 5, 9]], False), (5, [[3, 5, 9]], True)])
def test_in_range(number, ranges, expected):
    p = InRangePredicate(number, *ranges)
    assert p() is expected and p.args == tuple(ranges) and p.number == number


def test_in_range_reports():
    p = InRangePredicate(5, range(1, 3), range(7, 15))
    assert p.dump() == "InRangePredicate ((5 in (1, 3), (7, 15)) , \nNotTestedYet)"
    assert not p and p.dump() == "InRangePredicate ((5 in (1, 3), (7, 15)), \nNotInRange)"
    assert InRangePredicate(5).dump() == "InRangePredicate ((5 in ) , \nNotTestedYet)"
    q = InRangePredicate(4, [3, 5, 9])
    assert not q and q.dump() == "InRangePredicate ((4 in (3, 10)), \nNotInRange)"
    r = InRangePredicate(2, range(1, 3))
    assert r() and r.dump().endswith(", \nInRange)")
    with pytest.raises(IndexError):
        InRangePredicate(1, []).dump()
    with pytest.raises(TypeError):
        InRangePredicate(1, ["a"]).dump()

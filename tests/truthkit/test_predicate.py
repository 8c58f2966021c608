"""The predicate base, the two signals, isstr, flatten and assert_test; subclassing from Python and
from another native module."""
import collections.abc
import copy
import gc
import os
import pickle
import random
import subprocess
import sys
import weakref

import pytest

import _truthprobe
from skelda import truthkit
from skelda.truthkit import _truthkit as tk
from skelda.truthkit._truthkit import (Predicate, PredicateTestedFalseSignal, PredicateTestedTrueSignal, flatten,
                                       isstr)

MODULE = "skelda.truthkit._truthkit"


class Counting(Predicate):
    """Tests true or false as told; counts its tests."""

    def __init__(self, outcome=True):
        self.outcome = outcome
        self.calls = 0

    def test(self):
        self.calls += 1
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


# ------------------------------------------------------------------------------------------------
# The module

def test_module_globals_and_names():
    assert tk.__doc__.startswith("Predicate and Pre-Requisite Classes")
    assert (tk.sys, tk.time, tk.python3, tk.DEFAULT_INTERVAL) == (sys, __import__("time"), True, 2)
    assert tk.SequenceMatcher is __import__("difflib").SequenceMatcher
    assert tk.signature is __import__("inspect").signature
    assert tk.logger.name == MODULE and tk.collections is collections
    assert truthkit.Predicate is Predicate
    classes = ["PredicateTestedFalseSignal", "PredicateTestedTrueSignal", "Predicate", "TimedPredicate",
               "Prerequisite", "PrerequisiteWhile", "AndPredicate", "OrPredicate", "NotPredicate", "InPredicate",
               "FunctionCallEqualsPredicate", "InRangePredicate", "IterableEqualPredicate", "ListEqualPredicate",
               "DictEqualPredicate", "IsSubsetPredicate", "IsSupersetPredicate", "IsSequenceEqualDiffPredicate"]
    for name in classes + ["isstr", "flatten", "print_func"]:
        obj = getattr(tk, name)
        assert (obj.__module__, obj.__qualname__) == (MODULE, name)
    for name in classes:
        assert type(getattr(tk, name)) is type and getattr(tk, name).__doc__


def test_class_tree():
    assert tk.Predicate.__bases__ == (object,)
    for name, base in [("TimedPredicate", "Predicate"), ("Prerequisite", "TimedPredicate"),
                       ("PrerequisiteWhile", "Prerequisite"), ("ListEqualPredicate", "IterableEqualPredicate"),
                       ("DictEqualPredicate", "IterableEqualPredicate"), ("AndPredicate", "Predicate"),
                       ("IsSequenceEqualDiffPredicate", "Predicate")]:
        assert getattr(tk, name).__bases__ == (getattr(tk, base),)
    assert "__init__" not in vars(Predicate)


# ------------------------------------------------------------------------------------------------
# Predicate

def test_fresh_predicate_tests_false_and_records_it():
    p = Predicate()
    assert p.last_result is None and p.dump() == "Predicate (last_result = None)"
    assert not p
    assert p.last_result is False and p.dump() == "Predicate (last_result = False)"
    assert p() is False and p.__nonzero__() is False
    with pytest.raises(TypeError):
        p(1)
    with pytest.raises(TypeError):
        Predicate(1)


def test_truth_hooks_are_one_function():
    assert Predicate.__nonzero__ is Predicate.__bool__ is Predicate.__call__
    assert Predicate.__nonzero__.__qualname__ == "Predicate.__nonzero__"


@pytest.mark.parametrize("outcome, expected", [([1], True), ([], False), (0, False), ("x", True), (None, False)])
def test_truth_is_stored_as_bool(outcome, expected):
    p = Counting(outcome)
    assert bool(p) is expected and p.last_result is expected


def test_every_truth_question_runs_test_and_dump_runs_none():
    p = Counting(True)
    if p:
        pass
    assert not (not p)
    bool(p)
    p()
    _ = p and 1
    p.dump()
    assert p.calls == 5


def test_failing_test_keeps_previous_result():
    p = Counting(True)
    assert p()
    p.outcome = KeyError("gone")
    with pytest.raises(KeyError):
        bool(p)
    assert p.last_result is True

    class BadTruth:
        def __bool__(self):
            raise ValueError("no truth")

    p.outcome = BadTruth()
    with pytest.raises(ValueError):
        p()
    assert p.last_result is True


def test_instance_attribute_test_is_used():
    p = Predicate()
    p.test = lambda: "yes"
    assert p() is True


def test_overriding_nonzero_only_leaves_bool_and_call_on_the_base():
    class Odd(Predicate):
        def __nonzero__(self):
            return "overridden"

    assert Odd()() is False and bool(Odd()) is False


def test_python_subclass_pickles_and_copies():
    p = Counting(True)
    p()
    clone = pickle.loads(pickle.dumps(p))
    assert (clone.last_result, clone.calls, type(clone)) == (True, 1, Counting)
    assert copy.deepcopy(p).last_result is True
    q = pickle.loads(pickle.dumps(tk.NotPredicate(0)))
    assert q() is True


def test_subclass_with_own_metaclass():
    class Meta(type):
        pass

    class Mixed(Predicate, metaclass=Meta):
        def test(self):
            return True

    assert type(Mixed) is Meta and Mixed()() is True


# ------------------------------------------------------------------------------------------------
# A predicate made in another native module

def test_native_subclass_from_another_module():
    Limit = _truthprobe.LimitCheck
    assert Limit.__mro__ == (Limit, Predicate, object)
    check = Limit(3, 5)
    assert check.last_result is None
    assert check() is True and check.last_result is True and check.tests == 1
    check.value = 9
    assert not check and check.tests == 2
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        check.assert_test("over the limit")
    assert raised.value.args == ("over the limit\nLimitCheck (9 <= 5, last_result = False)",)
    both = tk.AndPredicate(Limit(1, 2), check)
    assert both() is False and both.last_failed == [check]
    assert tk.NotPredicate(check)() is True


# ------------------------------------------------------------------------------------------------
# Signals

def test_false_signal_joins_its_texts():
    assert issubclass(PredicateTestedFalseSignal, AssertionError)
    assert PredicateTestedFalseSignal().args == ("",)
    assert PredicateTestedFalseSignal("a", "b", "c").args == ("a\nb\nc",)
    assert str(PredicateTestedFalseSignal("a", "b")) == "a\nb"
    assert PredicateTestedFalseSignal(value="v").args == ("v",)
    with pytest.raises(TypeError):
        PredicateTestedFalseSignal("a", 1)
    with pytest.raises(TypeError):
        PredicateTestedFalseSignal(None)
    restored = pickle.loads(pickle.dumps(PredicateTestedFalseSignal("a", "b")))
    assert type(restored) is PredicateTestedFalseSignal and restored.args == ("a\nb",)


def test_true_signal_keeps_its_arguments():
    assert issubclass(PredicateTestedTrueSignal, AssertionError)
    assert PredicateTestedTrueSignal("a", "b").args == ("a", "b")


# ------------------------------------------------------------------------------------------------
# assert_test

def test_assert_test_passes_quietly():
    p = Counting(True)
    p.dump = None  # never called on success
    assert p.assert_test("never shown") is None and p.last_result is True


@pytest.mark.parametrize("texts, message", [
    ((), "Predicate (last_result = False)"),
    (("first", "second"), "first\nsecond\nPredicate (last_result = False)"),
])
def test_assert_test_raises_with_the_report(texts, message):
    p = Predicate()
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        p.assert_test(*texts)
    assert raised.value.args == (message,) and p.last_result is False


def test_assert_test_errors():
    p = Predicate()
    with pytest.raises(TypeError):
        p.assert_test(1)
    with pytest.raises(TypeError):
        p.assert_test(texts="no keywords")
    broken = Counting(False)
    broken.dump = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        broken.assert_test()
    assert Counting(RuntimeError("x")).last_result is None
    with pytest.raises(RuntimeError):
        Counting(RuntimeError("x")).assert_test()


def test_assert_test_uses_the_instance_truth():
    class Inverted(Predicate):
        def __bool__(self):
            return True

    assert Inverted().assert_test() is None


# ------------------------------------------------------------------------------------------------
# isstr and flatten

class Text(str):
    pass


@pytest.mark.parametrize("value, expected", [
    ("", True), (Text("x"), True), (b"", False), (None, False), (1, False), (["a"], False)])
def test_isstr(value, expected):
    assert isstr(value) is expected
    assert isstr(s=value) is expected


class Indexed:
    """Iterable only through item indexing: not an Iterable, so flatten leaves it whole."""

    def __getitem__(self, index):
        if index < 2:
            return index
        raise IndexError


@pytest.mark.parametrize("seq, expected", [
    ([1, [2, [3, "ab"]], ("cd",), []], [1, 2, 3, "ab", "cd"]),
    ([1, [2, [3, (4, 5)]], 6], [1, 2, 3, 4, 5, 6]),
    ([], []), ([[], [[]], ()], []),
    ("abc", ["a", "b", "c"]), (["abc", "", Text("t")], ["abc", "", "t"]),
    ([b"ab"], [97, 98]),
    ([{"k": [1], (1, 2): 0}], ["k", 1, 2]),
    ({"a": 1}, ["a"]),
    ([{7}, range(2)], [7, 0, 1]),
    ([None, 1.5, True], [None, 1.5, True]),
])
def test_flatten(seq, expected):
    assert list(flatten(seq)) == expected
    assert list(flatten(seq=seq)) == expected


def test_flatten_walks_iterators():
    assert list(flatten([iter([1, [2]]), (x for x in [3])])) == [1, 2, 3]


def test_flatten_keeps_objects_and_indexed_ones_whole():
    leaf, indexed = object(), Indexed()
    out = list(flatten([[leaf], indexed]))
    assert out[0] is leaf and out[1] is indexed


def test_flatten_is_lazy():
    gen = flatten(5)
    assert isinstance(gen, collections.abc.Iterator)
    with pytest.raises(TypeError, match="not iterable"):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)

    seen = []

    def source():
        for i in range(3):
            seen.append(i)
            yield [i]

    walk = flatten(source())
    assert seen == []
    assert next(walk) == 0 and seen == [0]


def test_flatten_stops_with_recursion_error_on_self_containing_input():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        list(flatten(loop))
    deep = []
    for _ in range(sys.getrecursionlimit() + 10):
        deep = [deep]
    with pytest.raises(RecursionError):
        list(flatten(deep))
    shallow = [[[[1]]]]
    assert list(flatten(shallow)) == [1]


def test_flatten_errors_of_the_input_propagate():
    def broken():
        yield 1
        raise KeyError("inner")

    walk = flatten([0, broken()])
    assert next(walk) == 0 and next(walk) == 1
    with pytest.raises(KeyError):
        next(walk)


def test_flatten_reads_isstr_and_flatten_from_the_module(monkeypatch):
    monkeypatch.setattr(tk, "isstr", lambda s: isinstance(s, (str, bytes)))
    assert list(flatten([b"ab", "cd"])) == [b"ab", "cd"]
    monkeypatch.undo()

    def shallow(seq):
        yield ["size", len(seq)]  # items of a rebound flatten are passed on unexamined

    monkeypatch.setattr(tk, "flatten", shallow)
    assert list(flatten([1, [2, [3]]])) == [1, ["size", 2]]
    with pytest.raises(TypeError, match="unhashable"):
        tk.ListEqualPredicate([1], [2])


def test_flatten_sees_a_rebinding_made_during_the_walk(monkeypatch):
    class Switch:
        def __iter__(self):
            monkeypatch.setattr(tk, "isstr", lambda s: True)  # from now on nothing is descended into
            return iter([[1]])

    assert list(flatten([Switch(), [2]])) == [[1], [2]]


def test_flatten_sees_iterables_registered_later():
    class Bag:
        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

    class Scalar(int):
        pass

    assert list(flatten([Bag([1, Bag([2])])])) == [1, 2]
    assert list(flatten([Scalar(3)])) == [3]
    # A number type registered as Iterable after a walk has run is descended into by the next one
    # (in a child process: the registration cannot be undone).
    code = ("import collections.abc as abc\n"
            "from skelda.truthkit._truthkit import flatten\n"
            "print(list(flatten([1, 2.0])))\n"
            "abc.Iterable.register(float)\n"
            "try:\n"
            "    list(flatten([2.0]))\n"
            "except TypeError:\n"
            "    print('TypeError')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.split("\n")[:2] == ["[1, 2.0]", "TypeError"]


def reference_flatten(seq):
    """The plain-Python rule: descend into every Iterable that is not a text."""
    for item in seq:
        if isinstance(item, collections.abc.Iterable) and not isinstance(item, str):
            yield from reference_flatten(item)
        else:
            yield item


def random_nest(rng, depth):
    kind = rng.randrange(9) if depth < 5 else rng.randrange(5)
    if kind == 0:
        return rng.randrange(100)
    if kind == 1:
        return rng.choice(["", "a", "bc", Text("t")])
    if kind == 2:
        return rng.choice([None, 1.5, True, b"xy", frozenset({3})])
    if kind in (3, 4):
        return rng.random()
    items = [random_nest(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {5: lambda: items, 6: lambda: tuple(items), 7: lambda: {str(i): v for i, v in enumerate(items)},
            8: lambda: items}[kind]()


def test_flatten_matches_the_plain_rule_on_random_nests():
    rng = random.Random(14)
    for _ in range(300):
        nest = [random_nest(rng, 0) for _ in range(rng.randrange(5))]
        assert list(flatten(nest)) == list(reference_flatten(nest))


def test_a_flattening_kept_by_the_list_it_walks_is_collected():
    class Leaf:
        pass

    leaf = Leaf()
    nested = [[leaf], [1]]
    leaf.walk = flatten(nested)
    assert next(leaf.walk) is leaf  # started: it holds the list and one level per nesting
    ref = weakref.ref(leaf)
    del leaf, nested
    gc.collect()
    assert ref() is None

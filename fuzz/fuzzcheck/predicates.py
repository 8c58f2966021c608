"""The predicates of skelda.truthkit built from decoded values: test, truth, reports and flatten."""
import collections.abc
import copy

from skelda.truthkit._truthkit import (AndPredicate, DictEqualPredicate, FunctionCallEqualsPredicate,
                                       InPredicate, InRangePredicate, IsSequenceEqualDiffPredicate,
                                       IsSubsetPredicate, IsSupersetPredicate, IterableEqualPredicate,
                                       ListEqualPredicate, NotPredicate, OrPredicate, Predicate,
                                       PredicateTestedFalseSignal, flatten)

from .decode import Decoder

# What the equivalent Python code raises for such values: unorderable or unhashable items, a
# function given arguments it refuses, an operand that is no iterable (the predicates' own
# ValueError), an empty container read by position, a missing key, arithmetic the function refuses
# (a division by zero), and deep or self-containing input.
EXPECTED = (TypeError, ValueError, IndexError, KeyError, RecursionError, ArithmeticError)
FUNCTIONS = (len, str, repr, sorted, abs, max, sum, tuple, bool, divmod)


def plain_flatten(seq):
    """The leaves of nested iterables, texts kept whole: the plain generator."""
    for item in seq:
        if isinstance(item, collections.abc.Iterable) and not isinstance(item, str):
            yield from plain_flatten(item)
        else:
            yield item


class Builder:
    """Predicates from the decoder's bytes; operands are decoded values or predicates themselves."""

    def __init__(self, decoder):
        self.decoder = decoder

    def byte(self):
        return self.decoder.byte()

    def value(self):
        return self.decoder.value()

    def operand(self, depth):
        return self.predicate(depth + 1) if self.byte() % 4 == 0 and depth < 2 else self.value()

    def ranges(self):
        out = []
        for _ in range(self.byte() % 3):
            if self.byte() % 2:
                start = self.decoder.scalar() if self.byte() % 4 == 0 else self.byte() - 128
                out.append(range(start, start + self.byte() % 5) if isinstance(start, int) else start)
            else:
                out.append(self.value())
        return out

    def predicate(self, depth=0):
        kind = self.byte() % 13
        if kind == 0:
            return AndPredicate(*[self.operand(depth) for _ in range(self.byte() % 4)])
        if kind == 1:
            return OrPredicate(*[self.operand(depth) for _ in range(self.byte() % 4)])
        if kind == 2:
            return NotPredicate(self.operand(depth))
        if kind == 3:
            return InPredicate(self.value(), self.value())
        if kind == 4:
            number = self.decoder.scalar() if self.byte() % 2 else self.byte() - 128
            return InRangePredicate(number, *self.ranges())
        if kind == 5:
            function = FUNCTIONS[self.byte() % len(FUNCTIONS)]
            return FunctionCallEqualsPredicate(function, self.value(), *[self.value() for _ in range(self.byte() % 3)])
        if kind == 6:
            return IterableEqualPredicate(self.value(), self.value())
        if kind == 7:
            return ListEqualPredicate(self.value(), self.value())
        if kind == 8:
            return DictEqualPredicate(self.value(), self.value())
        if kind == 9:
            return IsSubsetPredicate(self.value(), self.value())
        if kind == 10:
            return IsSupersetPredicate(self.value(), self.value())
        if kind == 11:
            return IsSequenceEqualDiffPredicate(self.value(), self.value(), self.byte() % 3)
        return Predicate()


def exercise(predicate, texts):
    """Truth, test, reports and assert_test: a false outcome raises the signal with the report."""
    outcome = bool(predicate)
    if predicate.last_result is not outcome:
        raise AssertionError(f"last_result {predicate.last_result!r} after a truth test of {outcome!r}")
    str(predicate)
    report = predicate.dump()
    if not isinstance(report, str):
        raise AssertionError(f"dump() gave {report!r}")
    try:
        predicate.assert_test(*texts)
    except PredicateTestedFalseSignal as signal:
        if outcome and predicate.last_result:
            raise AssertionError("assert_test raised after a true outcome") from signal


def check_invariants(decoder):
    """Invariants against plain Python on one decoded value: a copy equals its original under the
    equality predicates, flatten agrees with the plain generator, and subset and superset agree with
    set logic on the flattened items."""
    first, second = decoder.value(), decoder.value()
    twin = copy.deepcopy(first) if decoder.byte() % 2 else copy.copy(first)
    if isinstance(first, dict):
        if not DictEqualPredicate(first, twin).test():
            raise AssertionError(f"DictEqualPredicate of {first!r} and its copy is false")
    if isinstance(first, (list, tuple, dict)):
        if not IterableEqualPredicate(first, twin).test() or not ListEqualPredicate(first, twin).test():
            raise AssertionError(f"IterableEqualPredicate of {first!r} and its copy is false")
        if isinstance(first, (list, tuple)) and not IsSequenceEqualDiffPredicate(first, twin).test():
            raise AssertionError(f"IsSequenceEqualDiffPredicate of {first!r} and its copy is false")
    for operand in (first, second):
        if isinstance(operand, collections.abc.Iterable):
            got, expected = list(flatten(operand)), list(plain_flatten(operand))
            if got != expected:
                raise AssertionError(f"flatten({operand!r}) gave {got!r}, not {expected!r}")
    check_membership(first, second)
    if isinstance(first, collections.abc.Iterable) and isinstance(second, collections.abc.Iterable):
        a, b = set(plain_flatten(first)), set(plain_flatten(second))
        if IsSubsetPredicate(first, second).test() != (a <= b) or IsSupersetPredicate(first, second).test() != (a >= b):
            raise AssertionError(f"subset tests of {first!r} and {second!r} disagree with {a!r}, {b!r}")


def outcome(call):
    try:
        return bool(call())
    except RecursionError:
        return RecursionError
    except Exception as error:
        return type(error)


def check_membership(first, second):
    """InPredicate and InRangePredicate answer as the `in` operator does, errors included."""
    pairs = [(lambda: InPredicate(first, second).test(), lambda: first in second)]
    ranges = [second] if isinstance(second, (list, tuple, range)) else []
    pairs.append((lambda: InRangePredicate(first, *ranges).test(), lambda: any(first in r for r in ranges)))
    for native, plain in pairs:
        got, expected = outcome(native), outcome(plain)
        if RecursionError not in (got, expected) and got != expected:
            raise AssertionError(f"membership of {first!r} in {second!r}: {got!r}, not {expected!r}")


def check(data):
    decoder = Decoder(data)
    builder = Builder(decoder)
    try:
        predicate = builder.predicate()
        exercise(predicate, [str(decoder.scalar()) for _ in range(decoder.byte() % 2)])
    except EXPECTED:
        pass
    try:
        check_invariants(decoder)
    except RecursionError:
        pass

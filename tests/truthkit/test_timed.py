"""Timed predicates and prerequisites: budgets, the polling loop and its reports, under a fake clock
(time.time returns a counter, time.sleep advances it), and one run on the real clock."""
import logging
import time

import pytest

from _clock import FakeClock
from skelda.truthkit import _truthkit as tk
from skelda.truthkit._truthkit import (AndPredicate, Predicate, PredicateTestedFalseSignal,
                                       PredicateTestedTrueSignal, Prerequisite, PrerequisiteWhile, TimedPredicate)

MODULE = "skelda.truthkit._truthkit"
BOTH = "timeout and iterations are mutually exclusive, yet they were both specified."
NEITHER = "Neither timeout nor iterations were specified.  Please specify at least one."


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock(now=100.0)
    monkeypatch.setattr(time, "time", fake.time)
    monkeypatch.setattr(time, "sleep", fake.sleep)
    return fake


class Timeline(Predicate):
    """Tests true at the given elapsed times of the clock; records when it was tested. `cost` is how
    long each test takes on the clock."""

    def __init__(self, clock, true_at=(), cost=0, name="t"):
        self.clock, self.true_at, self.cost, self.name = clock, set(true_at), cost, name
        self.start = clock.now
        self.tested_at = []

    def test(self):
        at = self.clock.now - self.start
        self.tested_at.append(at)
        self.clock.now += self.cost
        return at in self.true_at

    def dump(self):
        return self.name

    def __str__(self):
        return self.name


# ------------------------------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("kwargs, timeout, interval, iterations", [
    ({"timeout": 10}, 10, 2, None),
    ({"iterations": 5}, 10, 2, 5),
    ({"iterations": 3, "interval": 0.5}, 1.5, 0.5, 3),
    ({"timeout": 0, "iterations": 3}, 6, 2, 3),
    ({"timeout": 10, "colour": 1}, 10, 2, None),
    ({"timeout": 4, "interval": 3}, 4, 3, None),
])
def test_budgets(kwargs, timeout, interval, iterations, caplog):
    with caplog.at_level(logging.WARNING, logger=MODULE):
        p = TimedPredicate(1, [2, "ab"], **kwargs)
    assert (p._timeout, p._interval, p.last_elapsed_time, p.object_list) == (timeout, interval, None, [1, 2, "ab"])
    assert getattr(p, "_iterations", None) == iterations
    assert caplog.records == [] and p.time_remaining == timeout


@pytest.mark.parametrize("kwargs, message", [
    ({"timeout": 10, "iterations": 3}, BOTH), ({}, NEITHER), ({"timeout": 0}, NEITHER),
    ({"iterations": 0, "timeout": None}, NEITHER)])
def test_budget_errors(kwargs, message):
    with pytest.raises(ValueError) as raised:
        TimedPredicate(**kwargs)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("kwargs, interval, warnings", [
    ({"timeout": 1}, 1, ["The timeout was specified as 1, which being less than the interval value 2 could lead to "
                         "unnecessary waiting.", "Reassigning the default interval value to 1."]),
    ({"timeout": 1, "interval": 2}, 1, None),
    ({"timeout": 1, "interval": 5}, 5, ["The timeout was specified as 1, which being less than the interval value 5 "
                                        "could lead to unnecessary waiting."]),
])
def test_short_timeouts_warn(kwargs, interval, warnings, caplog):
    with caplog.at_level(logging.WARNING, logger=MODULE):
        p = TimedPredicate(**kwargs)
    expected = warnings or [
        "The timeout was specified as 1, which being less than the interval value 2 could lead to unnecessary "
        "waiting.", "Reassigning the default interval value to 1."]
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, w) for w in expected]
    assert (p._timeout, p._interval) == (1, interval)


def test_default_interval_is_read_at_each_construction(monkeypatch):
    monkeypatch.setattr(tk, "DEFAULT_INTERVAL", 5)
    assert TimedPredicate(iterations=2)._timeout == 10


# ------------------------------------------------------------------------------------------------
# The polling loop

def run_passes(clock, budget, interval, cost=0):
    """The elapsed times at which passes began, and when the run returned."""
    p = TimedPredicate(timeout=budget, interval=interval)
    start = clock.now
    began = []

    def pass_():
        began.append(clock.now - start)
        clock.now += cost

    assert p.timed_iterate(pass_, "done") == "done"
    return began, clock.now - start, p


@pytest.mark.parametrize("budget, interval, cost, passes, returned", [
    (5, 2, 0, [0, 2, 4], 6),
    (10, 2, 0, [0, 2, 4, 6, 8], 10),
    (10, 2, 3, [0, 3, 6, 9], 12),
    (1, 5, 0, [0], 5),
    (-1, 2, 0, [], 0),
])
def test_pass_times(clock, budget, interval, cost, passes, returned):
    began, ended, p = run_passes(clock, budget, interval, cost)
    assert began == passes and ended == returned
    if passes:
        assert p.last_elapsed_time == returned and p.time_remaining == 0


def test_short_timeout_at_the_default_interval_makes_one_pass(clock):
    passes = []
    p = TimedPredicate(timeout=1)
    assert p.timed_iterate(lambda: passes.append(clock.now), None) is None
    assert len(passes) == 1 and clock.pauses == [1]


def test_zero_budget_makes_no_pass(clock):
    p = TimedPredicate(iterations=3, interval=0)
    assert p.timed_iterate(lambda: pytest.fail("called"), 7) == 7 and p.last_elapsed_time is None


def test_iterate_logs_the_run(clock, caplog):
    p = TimedPredicate(timeout=3, interval=2)
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        p.timed_iterate(lambda: None, None)
    assert [r.getMessage() for r in caplog.records] == [
        "TimedPredicate is checking predicates over 3.0s at 2.0s intervals.",
        "Elapsed time [0.0s of 3.0s] ", "Sleeping remaining 2.0 seconds in interval",
        "Elapsed time [2.0s of 3.0s] ", "Sleeping remaining 2.0 seconds in interval"]


def test_iterate_errors(clock):
    p = TimedPredicate(timeout=10)
    with pytest.raises(ValueError) as raised:
        p.timed_iterate(5, False)
    assert raised.value.args == ("testFunction must be a callable.",) and p.last_elapsed_time is None
    passes = []

    def second_fails():
        passes.append(clock.now)
        clock.now += 0.5
        if len(passes) == 2:
            raise KeyError("pass 2")

    with pytest.raises(KeyError):
        p.timed_iterate(testFunction=second_fails, valToReturnOnTimeout=True)
    assert len(passes) == 2 and p.last_elapsed_time == 2.5


def test_sleep_until_interval_expired(clock):
    start = clock.now
    clock.now += 0.5
    assert TimedPredicate.sleepUntilCheckIntervalExpired(start, 2) == start + 2 and clock.pauses == [1.5]
    clock.now += 3
    assert TimedPredicate.sleepUntilCheckIntervalExpired(cstime=clock.now - 3, interval=2) == clock.now
    assert clock.pauses == [1.5]


@pytest.mark.parametrize("elapsed, remaining", [(None, 10), (0, 10), (4, 6), (10, 0), (10.3, 0)])
def test_time_remaining(elapsed, remaining):
    p = TimedPredicate(timeout=10)
    p.last_elapsed_time = elapsed
    assert p.time_remaining == remaining
    assert TimedPredicate(iterations=3).time_remaining == 6
    with pytest.raises(AttributeError):
        p.time_remaining = 1


# ------------------------------------------------------------------------------------------------
# Prerequisite

def test_prerequisite_all_true_at_once_returns_without_sleeping(clock):
    p = Prerequisite(True, [1, "x"], timeout=10)
    assert p.andPredicate is None
    assert p() is True and clock.pauses == [] and p.last_elapsed_time == 0
    assert p.andPredicate.last_passed == [True, 1, "x"]


def test_prerequisite_does_not_retest_what_passed(clock):
    a = Timeline(clock, true_at={4}, name="a")
    b = Timeline(clock, true_at={8}, name="b")
    p = Prerequisite(a, b, timeout=10, interval=2)
    assert p() is True
    assert a.tested_at == [0, 2, 4] and b.tested_at == [4, 6, 8]  # b waits behind a
    assert p.last_elapsed_time == 8 and p.andPredicate.last_passed == [b] and p.andPredicate.object_list == [b]
    assert p.dump() == "Prerequisite (max wait time: 10, last elapsed: 8.0, \nAndPredicate (\npassed  : b,\n\nfailed  : ,\n\nuntested: ))"


def test_prerequisite_that_never_passes_logs_each_pass(clock, caplog):
    a = Timeline(clock, true_at={0}, name="a")
    never = Timeline(clock, name="n")
    p = Prerequisite(a, never, 0, timeout=5)
    with caplog.at_level(logging.INFO, logger=MODULE):
        assert p() is False
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == [
        "AndPredicate (\npassed  : a,\n\nfailed  : n,\n\nuntested: 0)",
        "AndPredicate (\npassed  : ,\n\nfailed  : n,\n\nuntested: 0)",
        "AndPredicate (\npassed  : ,\n\nfailed  : n,\n\nuntested: 0)"]
    assert never.tested_at == [0, 2, 4] and clock.now - a.start == 6 and p.last_result is False
    assert p.andPredicate.object_list == [never, 0]
    assert p.dump().startswith("Prerequisite (max wait time: 5, last elapsed: 6.0, \nAndPredicate (")


def test_prerequisite_runs_are_independent(clock):
    a = Timeline(clock, true_at={0, 2}, name="a")
    b = Timeline(clock, true_at={2, 4}, name="b")
    p = Prerequisite(a, b, iterations=4)
    assert p() and a.tested_at == [0] and b.tested_at == [0, 2]
    assert p() and a.tested_at == [0, 2]  # the second run tests a again


@pytest.mark.parametrize("cls, objects, result, elapsed", [
    (Prerequisite, [], True, 0),
    (PrerequisiteWhile, [], True, 6),
    (Prerequisite, [True], True, 0),
    (Prerequisite, [0], False, 6),
    (PrerequisiteWhile, [1, "x"], True, 6),
])
def test_prerequisite_outcomes_over_plain_values(clock, cls, objects, result, elapsed):
    start = clock.now
    p = cls(*objects, iterations=3)
    assert p() is result and clock.now - start == elapsed


def test_one_iteration_at_the_default_interval(clock):
    start = clock.now
    assert Prerequisite(0, iterations=1)() is False and clock.now - start == 2 and clock.pauses == [2]


def test_prerequisite_while_stops_at_the_first_false(clock, caplog):
    steady = Timeline(clock, true_at={0, 2, 4, 6, 8}, name="s")
    drops = Timeline(clock, true_at={0, 2}, name="d")
    p = PrerequisiteWhile(steady, drops, timeout=10)
    with caplog.at_level(logging.INFO, logger=MODULE):
        assert p() is False
    assert caplog.records == []
    assert p.last_elapsed_time == 4 and p.andPredicate.last_failed == [drops]
    assert p.andPredicate.object_list == [steady, drops]
    assert p.dump().startswith("PrerequisiteWhile (max wait time: 10, last elapsed: 4.0, \n")


def test_signals_from_inside_a_run(clock):
    class Raises(Predicate):
        def __init__(self, signal):
            self.signal = signal

        def test(self):
            raise self.signal("from inside")

    assert Prerequisite(Raises(PredicateTestedTrueSignal), timeout=4)() is True
    assert PrerequisiteWhile(Raises(PredicateTestedFalseSignal), timeout=4)() is False
    with pytest.raises(PredicateTestedFalseSignal):
        Prerequisite(Raises(PredicateTestedFalseSignal), timeout=4)()
    with pytest.raises(PredicateTestedTrueSignal):
        PrerequisiteWhile(Raises(PredicateTestedTrueSignal), timeout=4)()
    broken = Prerequisite(Raises(KeyError), timeout=4)
    with pytest.raises(KeyError):
        broken()
    assert broken.last_result is None and broken.last_elapsed_time == 0


def test_prerequisite_travels_by_pickle(clock):
    import pickle
    p = Prerequisite(1, [0], iterations=2)
    assert not p
    clone = pickle.loads(pickle.dumps(p))
    assert clone.dump() == p.dump() and clone._timeout == 4 and clone.andPredicate.object_list == [0]


def test_passes_raise_bare_signals():
    p = Prerequisite(1, timeout=4)
    p.andPredicate = AndPredicate(1)
    with pytest.raises(PredicateTestedTrueSignal) as raised:
        p.test_during_iteration()
    assert raised.value.args == ()
    w = PrerequisiteWhile(0, timeout=4)
    w.andPredicate = AndPredicate(0)
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        w.test_during_iteration()
    assert raised.value.args == ("",)


@pytest.mark.parametrize("elapsed, shown", [(None, "None"), (0, "None"), (2, "2.0"), (0.004, "0.0"),
                                            (3.14159, "3.14"), (12.5, "12.5"), (4.0213, "4.02")])
def test_prerequisite_report_of_elapsed_time(elapsed, shown):
    p = Prerequisite(1, timeout=10)
    p.last_elapsed_time = elapsed
    assert p.dump() == "Prerequisite (max wait time: 10, last elapsed: %s)" % shown


def test_subclass_reports_its_own_name_and_assert_test_carries_the_report(clock):
    class Wait(Prerequisite):
        pass

    p = Wait(0, iterations=1)
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        p.assert_test("never came up")
    assert raised.value.args[0].startswith("never came up\nWait (max wait time: 2, last elapsed: 2.0, \nAndPredicate")


def test_real_clock_smoke():
    flips = iter([False, False, True])
    started = time.time()
    p = Prerequisite(Predicate.__new__(type("Flip", (Predicate,), {"test": lambda self: next(flips)})),
                     timeout=1, interval=0.05)
    assert p() is True
    assert 0.08 <= time.time() - started < 0.9 and 0.08 <= p.last_elapsed_time < 0.9

"""Timeout (polling with a time budget) and TempResult (a section result applied at the end)."""
import logging
import pickle

import pytest

from _clock import FakeClock
from skelda.utils import timeout as timeout_module
from skelda.utils.timeout import TempResult, Timeout
from trovan.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

LOGGER = "skelda.utils.timeout"
START = ("Starting a timeout with maximum time of {} seconds with interval of {} seconds, "
         "Test case will fail after the maximum time set")
LAST = "Performing the last attempt"
OUT = "Ran out of time for this timeout"
NO_SLEEP = "0 second remaining; Will not sleep"


def sleeping(remaining, pause, attempts):
    return "{:.2f} seconds remaining; Sleeping for {:.2f} seconds. '{}' attempt(s) have been performed".format(
        remaining, pause, attempts)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(timeout_module, "time", fake)
    return fake


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    def take():
        texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert all(r.levelno == logging.INFO for r in caplog.records if r.name == LOGGER)
        caplog.clear()
        return texts

    return take


# The worked timeline of Timeout(10, 4) made at clock 0, with attempts that never succeed:
# (call, clock moved to before the call or None, result, messages, count after, one_more_time after)
TIMELINE = [
    ("iterate", None, True, [], 1, False),
    ("sleep", None, None, [sleeping(10, 4, 1)], 2, False),
    ("iterate", None, True, [], 2, False),
    ("sleep", None, None, [sleeping(6, 4, 2)], 3, False),
    ("iterate", None, True, [], 3, False),
    ("sleep", None, None, [sleeping(2, 2, 3)], 4, True),
    ("iterate", None, True, [LAST], 4, False),
    ("sleep", 10.001, None, [NO_SLEEP], 4, False),
    ("iterate", None, False, [OUT], 4, False),
]


def test_timeout_follows_the_worked_timeline(clock, messages):
    t = Timeout(10, 4)
    assert messages() == [START.format(10, 4)]
    assert (t.max_time, t.interval, t.snapshot_time, t.one_more_time, t.count, t.disable_log) == (10, 4, 0, False, 1, False)
    assert list(vars(t)) == ["max_time", "interval", "snapshot_time", "one_more_time", "count", "disable_log"]
    for call, move_to, result, logged, count, flag in TIMELINE:
        if move_to is not None:
            clock.now = move_to
        assert getattr(t, call)() is result, call
        assert messages() == logged, call
        assert (t.count, t.one_more_time) == (count, flag), call
    assert clock.pauses == [4, 4, 2]


def test_the_deadline_follows_max_time(clock):
    t = Timeout(max_time=10, interval=1)
    clock.now = 12
    assert t.timeout == 10
    t.max_time = 20
    assert t.timeout == 20
    assert t.iterate() is True
    with pytest.raises(AttributeError):
        t.timeout = 5


def test_the_loop_ends_at_the_deadline_exactly(clock, messages):
    t = Timeout(4, 2, disable_log=True)
    attempts = 0
    while t.iterate():
        attempts += 1
        t.sleep()
    assert attempts == 2                   # at 0 and 2: the pause ending at 4 was not shortened
    assert clock.pauses == [2, 2]
    assert messages() == []


@pytest.mark.parametrize("max_time, interval, started", [
    (10, 2.5, True), (0, 4, False), (10, 0, False), (None, 4, False), (10, None, False)])
def test_start_message_only_with_budget_and_interval(clock, messages, max_time, interval, started):
    Timeout(max_time, interval)
    assert messages() == ([START.format(max_time, interval)] if started else [])


def test_start_message_shows_numbers_in_their_text_form(clock, messages):
    Timeout(10, 2.5)
    assert messages() == ["Starting a timeout with maximum time of 10 seconds with interval of 2.5 seconds, "
                          "Test case will fail after the maximum time set"]


def test_without_budget_and_interval_nothing_is_polled(clock, messages):
    t = Timeout(None, None)
    assert t.iterate() is False
    assert t.sleep() is None
    assert (t.count, clock.pauses, messages()) == (1, [], [])


def test_disable_log_silences_every_message_but_keeps_the_timing(clock, messages):
    t = Timeout(3, 2, disable_log="yes")
    results = []
    for _ in range(4):
        results.append(t.iterate())
        clock.now += 0.25                  # each attempt takes a little time
        t.sleep()
    assert results == [True, True, True, False]
    assert clock.pauses == [2, 0.5]
    assert t.count == 3
    assert messages() == []


def test_a_pause_at_exactly_the_deadline_is_zero_and_grants_another_attempt(clock):
    t = Timeout(4, 2)
    clock.now = 4
    t.sleep()
    assert (clock.pauses, t.one_more_time, t.count) == ([0], True, 2)
    assert t.iterate() is True


def test_a_shortened_pause_grants_one_attempt_past_the_deadline(clock, messages):
    t = Timeout(5, 4)
    assert t.iterate()
    t.sleep()
    assert t.iterate()
    t.sleep()                              # remaining 1: shortened, flag set
    clock.now = 100                        # the attempt ran far past the deadline
    assert t.iterate() is True
    assert t.iterate() is False
    assert messages()[-2:] == [LAST, OUT]


@pytest.mark.parametrize("max_time, interval, frozen_at", [(2, 4, 0), (4, 2, 3), (4, 4, 4 - 1e-9)])
def test_a_clock_that_stands_still_grants_the_last_attempt_once(clock, messages, max_time, interval, frozen_at):
    clock.now = frozen_at
    clock.sleep = clock.pauses.append      # pauses are recorded, the clock never moves
    t = Timeout(max_time, interval)
    t.snapshot_time = 0
    attempts = 0
    while t.iterate() and attempts < 10:
        attempts += 1
        t.sleep()
    assert attempts == 2                   # the first, then the last after the shortened pause
    assert len(clock.pauses) == 1
    assert messages()[-3:] == [LAST, NO_SLEEP, OUT]
    assert t.iterate() is False and t.sleep() is None and len(clock.pauses) == 1
    t.max_time = 100                       # a moved deadline opens the budget again
    assert t.iterate() is True


def test_timeout_binds_arguments_as_python(clock):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'interval'"):
        Timeout(10)
    assert Timeout(1, 2, True).disable_log is True


def test_timeout_instances_copy_and_pickle(clock):
    t = Timeout(10, 2)
    copy = pickle.loads(pickle.dumps(t))
    assert vars(copy) == vars(t)
    assert copy.timeout == 10


# ---------------------------------------------------------------------------------------------
# TempResult


class Container:
    """Records the result method called and the exact keywords it received."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in ("passed", "failed", "aborted", "errored", "skipped", "blocked", "passx"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


def test_initial_record_is_passed_without_reason(messages):
    container = Container()
    result = TempResult(container)
    assert list(vars(result)) == ["container", "goto", "temp_result", "reason", "from_exception"]
    assert result.temp_result is Passed
    result.result()
    assert container.calls == [("passed", (), {"reason": None, "from_exception": None})]
    assert messages() == []


@pytest.mark.parametrize("method, value", [
    ("passed", Passed), ("failed", Failed), ("aborted", Aborted), ("errored", Errored),
    ("skipped", Skipped), ("blocked", Blocked), ("passx", Passx)])
def test_each_outcome_is_applied_through_its_method(method, value):
    container = Container()
    error = ValueError("x")
    result = TempResult(container=container)
    getattr(result, method)("why", error, ["common_cleanup"])
    assert (result.temp_result, result.reason, result.from_exception, result.goto) == (
        value, "why", error, ["common_cleanup"])
    result.result()
    result.result()
    expected = (method, (), {"reason": "why", "from_exception": error, "goto": ["common_cleanup"]})
    assert container.calls == [expected, expected]


def test_the_last_recording_wins_and_empty_goto_is_not_passed(messages):
    container = Container()
    result = TempResult()
    result.failed(reason="broken", goto=["common_cleanup"])
    result.passed()
    result.container = container
    result.result()
    assert container.calls == [("passed", (), {"reason": None, "from_exception": None})]
    assert messages() == ["broken", "None"]
    result.skipped(goto=[])
    result.result()
    assert container.calls[-1] == ("skipped", (), {"reason": None, "from_exception": None})


def test_recording_goes_through_update_result():
    seen = []

    class Recording(TempResult):
        def _update_result(self, **kwargs):
            seen.append(kwargs)
            return len(seen)

    assert Recording().blocked("r") == 1   # a recording returns what _update_result returns
    assert seen == [{"temp_result": Blocked, "reason": "r", "from_exception": None, "goto": None}]
    assert TempResult().passx() is None


def test_result_failures():
    with pytest.raises(AttributeError):
        TempResult().result()
    result = TempResult(object())
    result.failed("x")
    with pytest.raises(AttributeError):
        result.result()
    assert result.temp_result is Failed
    result.temp_result = "unknown"
    result.container = Container()
    result.result()
    assert result.container.calls == []
    with pytest.raises(TypeError):
        TempResult()._update_result(temp_result=Passed, reason=None, goto=None)
    with pytest.raises(TypeError):
        TempResult().passed(1, 2, 3, 4)


def test_container_errors_reach_the_caller():
    class Broken:
        def passed(self, **kwargs):
            raise RuntimeError("section gone")

    with pytest.raises(RuntimeError, match="section gone"):
        TempResult(Broken()).result()


def test_the_section_stand_in_takes_the_result():
    from trovan.trialkit.section import Section

    section = Section()
    result = TempResult(section)
    result.errored("bad", goto=["common_cleanup"])
    result.result()
    assert section.result is Errored
    assert section.calls == [("errored", {"reason": "bad", "from_exception": None, "goto": ["common_cleanup"]})]


def test_module_logger_and_result_values():
    assert timeout_module.log.name == "skelda.utils.timeout"
    assert [timeout_module.Passed, timeout_module.Passx] == [Passed, Passx]
    assert len({Passed, Failed, Aborted, Errored, Skipped, Blocked, Passx}) == 7


def test_a_zero_budget_never_runs_the_action(clock, messages):
    t = Timeout(0, 4)
    assert t.iterate() is False
    assert messages() == [OUT]


def test_a_zero_interval_polls_without_pausing_until_the_deadline(clock, messages):
    t = Timeout(1, 0)
    attempts = 0
    while t.iterate():
        attempts += 1
        clock.now += 0.25                  # each attempt takes a little time; the pauses take none
        t.sleep()
        assert t.one_more_time is False    # a negative remaining time is caught before the shortening
    assert attempts == 4                   # at 0, 0.25, 0.5 and 0.75
    assert clock.pauses == [0, 0, 0, 0] and t.count == 5
    assert messages()[-2:] == [sleeping(0, 0, 4), OUT]  # 0 left is not below 0, nor below the interval


def test_a_missing_budget_or_interval_fails_where_it_is_used(clock):
    no_budget = Timeout(None, 4)
    for call in (no_budget.iterate, no_budget.sleep):
        with pytest.raises(TypeError):
            call()
    no_interval = Timeout(10, None)
    assert no_interval.iterate() is True
    with pytest.raises(TypeError):
        no_interval.sleep()
    clock.now = 11
    assert no_interval.sleep() is None     # past the deadline it returns before the interval is read
    assert no_interval.count == 1

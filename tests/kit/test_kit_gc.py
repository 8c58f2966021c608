"""The cycle collector sees native functions and lazy iterators: what they keep is visited, and a cycle
through them is collected."""
import gc
import weakref

import pytest

import _kitprobe as kp


class Holder:
    """An object of the cycle; a weak reference to it shows whether the cycle was collected."""


def _collected(make_cycle):
    """Builds a cycle around a fresh Holder, drops it and tells whether the collector freed it."""
    holder = Holder()
    make_cycle(holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    return ref() is None


def _set_doc(holder):
    holder.f = kp.constant(None)
    holder.f.__doc__ = holder


def _set_module(holder):
    holder.f = kp.constant(None)
    holder.f.__module__ = holder


def _in_dict(holder):
    holder.f = kp.constant(None)
    holder.f.owner = holder


def _as_default(holder):
    holder.f = kp.with_default([holder])


def _through_bound_method(holder):
    holder.f = kp.constant(holder).__get__(holder)


@pytest.mark.parametrize("make_cycle", [
    lambda h: setattr(h, "f", kp.constant(h)),
    lambda h: setattr(h, "it", kp.repeat(h)),
    lambda h: setattr(h, "it", kp.repeat_in_place(h)),
    lambda h: setattr(h, "it", kp.cycle("t", [1, h, 2], [])),
    lambda h: setattr(h, "it", kp.cycle(h, [], [])),
    lambda h: setattr(h, "f", kp.constant(kp.repeat(kp.constant([h])))),
    _set_doc, _set_module, _in_dict, _as_default, _through_bound_method,
], ids=["closure", "iterator", "in-place", "iterator-vector", "iterator-tag", "nested", "doc", "module", "dict", "default",
        "bound"])
def test_a_cycle_through_a_native_function_or_iterator_is_collected(make_cycle):
    assert _collected(make_cycle)


def test_started_and_unstarted_iterators_in_a_cycle_are_collected_and_closed_once():
    log = []

    def started(holder):
        holder.it = kp.cycle("started", [holder], log)
        assert next(holder.it) is holder

    def unstarted(holder):
        holder.it = kp.cycle("unstarted", [holder], log)

    assert _collected(started) and _collected(unstarted)
    assert log == ["started"]  # the clean-up runs as a dropped generator's `finally`; never before a step


def test_native_functions_and_iterators_are_tracked_and_show_what_they_hold():
    value, tag, items = object(), object(), [object(), object()]
    cases = [
        (kp.constant(value), [value]),
        (kp.with_default(value), [value]),
        (kp.repeat(value), [value]),
        (kp.repeat_in_place(value), [value]),
        (kp.cycle(tag, items, items), [tag, items, *items]),
        (kp.plain, []),  # made at import: tracked too
    ]
    for obj, held in cases:
        assert gc.is_tracked(obj)
        referents = gc.get_referents(obj)
        assert type(obj) in referents
        for expected in held:
            assert any(r is expected for r in referents), (obj, expected)
    function = kp.constant(None)
    function.extra = value
    assert function.__dict__ in gc.get_referents(function)


def test_an_ended_iterator_with_its_state_inside_lets_go_of_it():
    value = Holder()
    ref = weakref.ref(value)
    it = kp.count_in_place(2, [value, value].pop)
    del value
    assert len(gc.get_referents(it)) == 2  # its type and the step's callable
    assert next(it) is ref()
    it.close()
    assert ref() is None and gc.get_referents(it) == [type(it)]


def test_an_ended_iterator_lets_go_of_its_state():
    value = Holder()
    it = kp.cycle("t", [value], [])
    ref = weakref.ref(value)
    del value
    next(it)
    it.close()
    assert ref() is None and gc.get_referents(it) == [type(it)]


@pytest.mark.parametrize("make", [kp.constant, kp.repeat, kp.repeat_in_place],
                         ids=["closures", "iterators", "in-place iterators"])
def test_a_long_chain_of_closures_or_iterators_is_freed_without_exhausting_the_stack(make):
    # Each link holds the previous one: freeing the head frees the chain, far deeper than the C stack
    # allows for one nested call per link.
    head = None
    for _ in range(300000):
        head = make(head)
    del head

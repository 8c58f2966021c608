"""Range: the abstract read-only range, with the built-in range registered to it."""
import abc
import collections.abc

import pytest

from skelda.utils.quenvo_collections import basekinds
from skelda.utils.quenvo_collections.basekinds import Range


class ConcreteRange(Range):
    """A range whose elements are those of the built-in range with the same arguments."""

    __slots__ = ("_range", "reads")

    def __init__(self, *args):
        self._range = range(*args)
        self.reads = []
        super().__init__()

    @property
    def start(self):
        self.reads.append("start")
        return self._range.start

    @property
    def stop(self):
        return self._range.stop

    @property
    def step(self):
        self.reads.append("step")
        return self._range.step

    def __len__(self):
        return len(self._range)

    def __getitem__(self, index):
        self.reads.append(index)
        return self._range[index]


def test_range_is_an_abstract_sequence():
    assert type(Range) is abc.ABCMeta
    assert Range.__bases__ == (collections.abc.Sequence,)
    assert Range.__slots__ == ()
    assert Range.__abstractmethods__ == {"__init__", "start", "stop", "step", "__len__", "__getitem__"}
    assert basekinds.__all__ == ["Range"]
    own = [k for k in vars(Range) if k not in ("__module__", "__qualname__", "__doc__", "__slots__", "_abc_impl",
                                                "__abstractmethods__")]
    assert own == ["__init__", "start", "stop", "step", "count", "__eq__", "__ne__", "__hash__", "__subclasshook__"]
    assert Range.__module__ == "skelda.utils.quenvo_collections.basekinds"
    assert Range.count.__doc__ == "R.count(value) -> integer -- return number of occurrences of value"
    assert Range.__eq__.__doc__ is None
    assert Range.__doc__.splitlines()[:3] == ["All the operations on a read-only range.", "",
                                              "    Concrete subclasses must override:"]
    assert "        - __len__()       (implement Sized)\n" in Range.__doc__
    assert Range.__doc__.endswith("        - __ne__(other)\n    ")
    instance = ConcreteRange(3)
    with pytest.raises(AttributeError):
        instance.extra = 1


def _partial(**members):
    return type("Partial", (Range,), members)


FULL = dict(__init__=lambda self: None, start=property(lambda s: 0), stop=property(lambda s: 0),
            step=property(lambda s: 1), __len__=lambda s: 0, __getitem__=lambda s, i: 0)


@pytest.mark.parametrize("missing", sorted(FULL))
def test_only_classes_overriding_all_six_can_be_instantiated(missing):
    with pytest.raises(TypeError, match="abstract"):
        Range()
    assert isinstance(_partial(**FULL)(), Range)
    members = dict(FULL)
    del members[missing]
    with pytest.raises(TypeError, match="abstract"):
        _partial(**members)()


def test_abstract_getters_raise_without_a_message():
    class Deferring(ConcreteRange):
        @property
        def step(self):
            return Range.step.fget(self)

    with pytest.raises(NotImplementedError) as info:
        Deferring(3).step
    assert info.value.args == ()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        Range.__init__(ConcreteRange(1), 5)


# (left args, right args or other value, ==, hash key of the left, hash key of the right)
COMPARISONS = [
    ((0, 3, 2), (0, 4, 2), True, (2, 0, 2), (2, 0, 2)),
    ((0, 0, 1), (5, 2, 3), True, (0, None, None), (0, None, None)),
    ((5, 6, 1), (5, 9, 7), True, (1, 5, None), (1, 5, None)),
    ((0, 3, 1), (0, 4, 1), False, (3, 0, 1), (4, 0, 1)),
    ((0, 3, 1), (1, 4, 1), False, (3, 0, 1), (3, 1, 1)),
]


@pytest.mark.parametrize("left, right, equal, left_key, right_key", COMPARISONS)
def test_equality_and_hash(left, right, equal, left_key, right_key):
    a, b = ConcreteRange(*left), ConcreteRange(*right)
    assert (a == b, b == a) == (equal, equal)
    assert (a != b, b != a) == (not equal, not equal)
    assert (hash(a), hash(b)) == (hash(left_key), hash(right_key))


def test_equality_reads_lengths_first_and_stops_at_the_first_unequal_pair():
    a, b = ConcreteRange(0, 3), ConcreteRange(0, 4)
    assert a != b
    assert a.reads == b.reads == []
    c, d = ConcreteRange(0, 3), ConcreteRange(1, 4)
    assert not c == d
    assert c.reads == [0] and d.reads == [0]
    e, f = ConcreteRange(0, 3), ConcreteRange(0, 3)
    assert e == f


def test_built_in_range_is_a_registered_range():
    assert issubclass(range, Range)
    assert isinstance(range(3), Range)
    assert "count" in vars(Range) and not hasattr(range, "_abc_impl")
    assert ConcreteRange(0, 3) == range(3) and range(3) == ConcreteRange(0, 3)
    assert not ConcreteRange(0, 3) != range(3)
    assert ConcreteRange(0, 3) != range(4)


def test_other_sequences_are_not_ranges():
    r = ConcreteRange(0, 3)
    assert r.__eq__([0, 1, 2]) is NotImplemented
    assert (r == [0, 1, 2], [0, 1, 2] == r, r != [0, 1, 2]) == (False, False, True)
    assert r == r and not r != r


def test_count_is_a_membership_test():
    r = ConcreteRange(0, 10, 2)
    assert (r.count(4), r.count(5), r.count("x")) == (1, 0, 0)

    class Fast(ConcreteRange):
        def __contains__(self, value):
            return value == "anything"

    assert Fast(0).count("anything") == 1


def test_hash_reads_start_and_step_only_as_needed():
    class NoStep(ConcreteRange):
        @property
        def step(self):
            raise RuntimeError("step read")

    assert hash(NoStep(0)) == hash((0, None, None))
    assert hash(NoStep(4, 5)) == hash((1, 4, None))
    with pytest.raises(RuntimeError):
        hash(NoStep(3))
    r = ConcreteRange(0, 6, 2)
    hash(r)
    assert r.reads == ["start", "step"]


def test_a_subclass_redefining_eq_alone_gets_a_matching_ne():
    class Everything(ConcreteRange):
        def __eq__(self, other):
            return True

    assert not Everything(1) != [5]
    assert Everything.__hash__ is None


class Base:
    start = None


class Middle(Base):
    stop = 1


class WithAll(Middle):
    step = property(lambda self: 1)


class Lacking(Base):
    step = 1


def test_classes_with_start_stop_and_step_pass_the_range_tests():
    assert issubclass(WithAll, Range) and isinstance(WithAll(), Range)
    assert not issubclass(Lacking, Range)
    assert not issubclass(WithAll, ConcreteRange)
    assert Range.__subclasshook__(WithAll) is True
    assert Range.__subclasshook__(Lacking) is NotImplemented
    assert ConcreteRange.__subclasshook__(WithAll) is NotImplemented

    class PerInstance:
        def __getattr__(self, name):
            return 1

    assert not isinstance(PerInstance(), Range)


def test_slices_pass_the_instance_test_but_have_no_length():
    assert isinstance(slice(1, 2, 3), Range)
    with pytest.raises(TypeError):
        ConcreteRange(3) == slice(0, 3, 1)

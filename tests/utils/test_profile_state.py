"""Snapshot streams give objects their state as data: what the loader, and later code, looks up on an
object the stream built is its class's; state comes last, once; copies of shared values are bounded.
Each stream is written by hand, opcode by opcode."""
import collections
import pickle as std_pickle

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import BUILD, GLOBAL, MARK, NEWOBJ, call, memo_number, refusal_and_peak_memory, stream
from skelda.conf.base.utils import QDict
from skelda.ops.base.maker import CmdDict
from skelda.utils.profile import unpickle

APPEND, APPENDS, SETITEM, ADDITEMS = std_pickle.APPEND, std_pickle.APPENDS, std_pickle.SETITEM, std_pickle.ADDITEMS
EMPTY_DICT, EMPTY_LIST, EMPTY_TUPLE = std_pickle.EMPTY_DICT, std_pickle.EMPTY_LIST, std_pickle.EMPTY_TUPLE
MEMOIZE, POP, NONE, TUPLE2 = std_pickle.MEMOIZE, std_pickle.POP, std_pickle.NONE, std_pickle.TUPLE2


class Port(object):
    """Learned state whose class holds data, a method, a property and a nested class."""

    kind = "ethernet"

    class Counters(object):
        pass

    @property
    def speed(self):
        return 1000

    def describe(self):
        return "port of kind %s" % self.kind


class SlottedPort(object):
    __slots__ = ("name", "__dict__")


class Ports(list):
    """A list of ports with attributes of its own."""


class Restored(object):
    """Takes its state through its own __setstate__."""

    def __setstate__(self, state):
        self.restored = state


@pytest.fixture(autouse=True)
def trusted(monkeypatch):
    monkeypatch.setattr(profile, "TRUSTED_PACKAGES", profile.TRUSTED_PACKAGES + ["test_profile_state"])


def load(tmp_path, *items):
    path = tmp_path / "golden"
    path.write_bytes(stream(*items))
    return unpickle(str(path))


def refusal(tmp_path, *items):
    with pytest.raises(std_pickle.UnpicklingError) as error:
        load(tmp_path, *items)
    return str(error.value)


def made(module, name):
    """module.name(), as the stream calls a data type."""
    return call(module, name)


def new(name):
    """A trusted class of this module made without its constructor, as picklers write an object."""
    return ["test_profile_state", name, GLOBAL, EMPTY_TUPLE, NEWOBJ]


def state(*pairs):
    """BUILD with a dict of the pairs: a text key pushed as a text, a list spliced (a global, say)."""
    items = [EMPTY_DICT]
    for key, value in pairs:
        items += [key, value, SETITEM]
    return items + [BUILD]


def handed(module, name):
    return [module, name, GLOBAL]


COUNTER = made("collections", "Counter")
SPECIAL = "snapshot file sets '%s' on %s; an object's state names no special attribute"
CLASS_HAS = "snapshot file sets '%s' on %s, which its class has as %s; state sets only data attributes"
GLOBAL_VALUE = "snapshot file sets '%s' on %s to '%s', a global it was handed; state holds only data"
TWICE = "snapshot file gives state twice to %s; an object takes its state once, last"
AFTER = "snapshot file applies %s to %s after its state; an object takes its state last"
A_COUNTER = "a 'collections.Counter' object"


@pytest.mark.parametrize("items, message", [
    # a first BUILD gives the object a __setstate__ that the next BUILD calls: int('not a number')
    ([COUNTER, state(("__setstate__", handed("builtins", "int"))), "not a number", BUILD],
     SPECIAL % ("__setstate__", A_COUNTER)),
    # an extend that APPEND calls: int(['x'])
    ([COUNTER, state(("extend", handed("builtins", "int"))), "x", APPEND],
     GLOBAL_VALUE % ("extend", A_COUNTER, "builtins.int")),
    # items() answered by an empty OrderedDict, so a comparison walking it finds nothing to differ
    ([COUNTER, state(("items", handed("collections", "OrderedDict")))],
     CLASS_HAS % ("items", A_COUNTER, "a method")),
    ([COUNTER, state(("items", 1))], CLASS_HAS % ("items", A_COUNTER, "a method")),
    # special names, whatever they are given
    ([new("Port"), state(("__class__", 1))], SPECIAL % ("__class__", "a 'test_profile_state.Port' object")),
    ([new("Port"), state(("__dict__", EMPTY_DICT))], SPECIAL % ("__dict__", "a 'test_profile_state.Port' object")),
    ([new("Port"), state(("__eq__", 1))], SPECIAL % ("__eq__", "a 'test_profile_state.Port' object")),
    # what the class defines as other than data: a method (its own or a base class's), a property, a class
    ([new("Port"), state(("describe", "x"))],
     CLASS_HAS % ("describe", "a 'test_profile_state.Port' object", "a method")),
    ([new("Ports"), state(("append", "x"))], CLASS_HAS % ("append", "a 'test_profile_state.Ports' object", "a method")),
    ([new("Port"), state(("speed", 10))], CLASS_HAS % ("speed", "a 'test_profile_state.Port' object", "a descriptor")),
    ([new("Port"), state(("Counters", 1))], CLASS_HAS % ("Counters", "a 'test_profile_state.Port' object", "a class")),
    (["skelda.conf.base.utils", "QDict", GLOBAL, EMPTY_TUPLE, NEWOBJ, state(("keys", 1))],
     CLASS_HAS % ("keys", "a 'skelda.conf.base.utils.QDict' object", "a method")),
    # a global handed out, stored where later code would call it
    ([new("Port"), state(("check", handed("collections", "OrderedDict")))],
     GLOBAL_VALUE % ("check", "a 'test_profile_state.Port' object", "collections.OrderedDict")),
    # the slot-state form: (dict or None, slot dict)
    ([new("SlottedPort"), NONE, EMPTY_DICT, "__class__", 1, SETITEM, TUPLE2, BUILD],
     SPECIAL % ("__class__", "a 'test_profile_state.SlottedPort' object")),
    ([new("Port"), EMPTY_DICT, EMPTY_DICT, "describe", 1, SETITEM, TUPLE2, BUILD],
     CLASS_HAS % ("describe", "a 'test_profile_state.Port' object", "a method")),
    ([new("Port"), EMPTY_DICT, "kind", 1, SETITEM, EMPTY_DICT, "speed", 1, SETITEM, TUPLE2, BUILD],
     CLASS_HAS % ("speed", "a 'test_profile_state.Port' object", "a descriptor")),
    # a class with its own __setstate__ is handed the state: still no special name or method in it
    ([new("Restored"), state(("__setstate__", 1))], SPECIAL % ("__setstate__", "a 'test_profile_state.Restored' object")),
], ids=["setstate", "extend", "items_class", "items_int", "class", "dict", "eq", "method", "base_method", "property",
        "nested_class", "qdict_keys", "global", "slot_special", "slot_dict_method", "slot_property", "own_setstate"])
def test_state_names_only_data_attributes(items, message, tmp_path):
    before = dict(vars(collections.Counter))
    assert refusal(tmp_path, *items) == message
    assert dict(vars(collections.Counter)) == before


@pytest.mark.parametrize("items, message", [
    ([new("Port"), state(("kind", 1)), state(("kind", 2))], TWICE % "a 'test_profile_state.Port' object"),
    ([new("Ports"), state(("kind", 1)), "x", APPEND], AFTER % ("APPEND", "a 'test_profile_state.Ports' object")),
    ([new("Ports"), state(("kind", 1)), MARK, "x", APPENDS],
     AFTER % ("APPENDS", "a 'test_profile_state.Ports' object")),
    (["skelda.conf.base.utils", "QDict", GLOBAL, EMPTY_TUPLE, NEWOBJ, state(("raw", 1)), "a", 1, SETITEM],
     AFTER % ("SETITEM", "a 'skelda.conf.base.utils.QDict' object")),
    # the object reached again through the memo is the same object
    ([new("Port"), MEMOIZE, state(("kind", 1)), POP, memo_number(std_pickle.BINGET, 0, 1), state(("kind", 2))],
     TWICE % "a 'test_profile_state.Port' object"),
    # a dict given as state, filled afterwards (a class's own __setstate__ may keep it as the object's dict)
    ([new("Restored"), EMPTY_DICT, MEMOIZE, BUILD, POP, memo_number(std_pickle.BINGET, 0, 1), "__class__", 1, SETITEM],
     "snapshot file applies SETITEM to a dict after giving it as state; an object takes its state last"),
    # items only where the class has the method the loader calls
    ([COUNTER, "x", APPEND], "snapshot file applies APPEND to %s, whose class has neither extend nor append" % A_COUNTER),
    ([COUNTER, MARK, "x", ADDITEMS], "snapshot file applies ADDITEMS to %s, whose class has no add" % A_COUNTER),
    ([new("Port"), MARK, "x", APPENDS],
     "snapshot file applies APPENDS to a 'test_profile_state.Port' object, whose class has neither extend nor append"),
    # state that is neither a dict the stream built nor a pair of them, for a class without __setstate__
    ([new("Port"), "text", BUILD],
     "snapshot file gives a 'test_profile_state.Port' object a str as state; its class takes a dict or a pair of dicts"),
    ([new("Port"), new("Port"), BUILD],
     "snapshot file gives a 'test_profile_state.Port' object an object as state; its class takes a dict or a pair "
     "of dicts"),
    ([new("Port"), EMPTY_DICT, 1, "x", SETITEM, BUILD],
     "snapshot file gives a 'test_profile_state.Port' object state with a key that is not a text"),
], ids=["build_twice", "append_after", "appends_after", "setitem_after", "twice_through_memo", "state_dict_filled",
        "append_no_method", "additems_no_method", "appends_no_method", "text_state", "object_state", "int_key"])
def test_state_comes_last_and_items_go_where_the_class_takes_them(items, message, tmp_path):
    assert refusal(tmp_path, *items) == message


def test_extend_set_by_state_is_never_called_with_a_long_list(tmp_path):
    """{'extend': str} then APPENDS of one 4,000-character text many times: str() of the list would be
    megabytes long."""
    text = b"X" * 4000
    items = [COUNTER, state(("extend", handed("builtins", "str"))), MARK,
             std_pickle.BINUNICODE + len(text).to_bytes(4, "little") + text, MEMOIZE]
    items += [memo_number(std_pickle.BINGET, 0, 1)] * 2000 + [APPENDS]
    error, peak = refusal_and_peak_memory(stream(*items), tmp_path)
    assert str(error) == GLOBAL_VALUE % ("extend", A_COUNTER, "builtins.str")
    assert peak < 2 ** 20


def test_state_keeps_what_snapshots_carry(tmp_path):
    """Data attributes (one shadowing a class's data), slots, a class with its own __setstate__, a state
    dict shared by two objects, and classes as values inside state (a command dictionary's leaf_dict)."""
    port = load(tmp_path, new("Port"), state(("kind", "loopback"), ("name", "Lo0")))
    assert (type(port), vars(port), port.describe()) == (Port, {"kind": "loopback", "name": "Lo0"}, "port of kind loopback")
    slotted = load(tmp_path, new("SlottedPort"), EMPTY_DICT, "mtu", 1500, SETITEM, EMPTY_DICT, "name", "Gi0/0",
                   SETITEM, TUPLE2, BUILD)
    assert (slotted.name, slotted.mtu) == ("Gi0/0", 1500)
    restored = load(tmp_path, new("Restored"), MARK, 1, "two", std_pickle.LIST, BUILD)
    assert restored.restored == [1, "two"]
    pair = load(tmp_path, new("Port"), EMPTY_DICT, MEMOIZE, "name", "Gi0/1", SETITEM, BUILD, new("Port"),
                memo_number(std_pickle.BINGET, 0, 1), BUILD, TUPLE2)
    assert vars(pair[0]) == vars(pair[1]) == {"name": "Gi0/1"}
    tagged = CmdDict(up=True)
    tagged.leaf_dict["up"] = QDict
    shown = Ports([Port()])
    shown.kind = "bundle"
    path = tmp_path / "dill"
    path.write_bytes(dill.dumps({"ospf": {"uut": [tagged, shown, collections.Counter("aab")]}}))
    loaded = unpickle(str(path))["ospf"]["uut"]
    assert loaded[0] == tagged and loaded[0].leaf_dict == {"up": QDict}
    assert type(loaded[1][0]) is Port and loaded[1].kind == "bundle" and loaded[2] == collections.Counter("aab")


def shared_bytes(size):
    """A bytes value of `size` bytes, stored as memo entry 0 and left off the stack."""
    return [std_pickle.BINBYTES + size.to_bytes(4, "little") + b"b" * size, MEMOIZE, POP]


def shared_text(text):
    raw = text.encode()
    return [std_pickle.BINUNICODE + len(raw).to_bytes(4, "little") + raw, MEMOIZE, POP]


def calls_of(module, name, times, *arguments):
    """A list of module.name(*arguments) made `times` times."""
    return [EMPTY_LIST, MARK] + [call(module, name, *arguments)] * times + [APPENDS]


COPIES = "snapshot file copies more than %d bytes of its values through the calls it makes (it holds %d bytes)"
SHARED = memo_number(std_pickle.BINGET, 0, 1)


@pytest.mark.parametrize("items", [
    [shared_bytes(2 ** 16), calls_of("builtins", "bytearray", 300, SHARED)],
    [shared_text("1" * 2 ** 16), calls_of("decimal", "Decimal", 300, SHARED)],
    # the bytes in a shared argument tuple, called again and again
    [shared_bytes(2 ** 16), "builtins", "bytearray", GLOBAL, MEMOIZE, POP, SHARED, std_pickle.TUPLE1, MEMOIZE, POP,
     EMPTY_LIST, MARK]
    + [memo_number(std_pickle.BINGET, 1, 1), memo_number(std_pickle.BINGET, 2, 1), std_pickle.REDUCE] * 300 + [APPENDS],
], ids=["bytearray", "decimal", "shared_arguments"])
def test_copies_of_shared_values_are_bounded_before_they_are_made(items, tmp_path):
    payload = stream(*items)
    error, peak = refusal_and_peak_memory(payload, tmp_path)
    limit = 10 * len(payload) + 4 * 2 ** 20
    assert str(error) == COPIES % (limit, len(payload)) + "; refusing to load it"
    assert peak < 2 ** 20


def test_copies_within_the_bound_load(tmp_path):
    loaded = load(tmp_path, shared_bytes(2 ** 10), calls_of("builtins", "bytearray", 100, SHARED))
    assert loaded == [bytearray(b"b" * 2 ** 10)] * 100


def test_each_global_is_resolved_once(tmp_path, monkeypatch):
    """The check resolves each global the stream names and the load takes what it resolved."""
    asked = []
    stock = dill.Unpickler.find_class

    def counted(self, module, name):
        asked.append((module, name))
        return stock(self, module, name)

    monkeypatch.setattr(dill.Unpickler, "find_class", counted)
    path = tmp_path / "dill"
    path.write_bytes(dill.dumps({"ospf": {"uut": [Port(), QDict(a=1), CmdDict(b=2), Port()]}}))
    loaded = unpickle(str(path))["ospf"]["uut"]
    assert [type(value) for value in loaded] == [Port, QDict, CmdDict, Port]
    assert sorted(asked) == [("skelda.conf.base.utils", "QDict"), ("skelda.ops.base.maker", "CmdDict"),
                             ("test_profile_state", "Port")]


def test_a_shared_state_dict_is_checked_for_each_class_it_is_given_to(tmp_path):
    """{'append': 1} is data for a Port and a method's name for Ports: the dict read once for the first
    does not stand for the second."""
    shared = [EMPTY_DICT, MEMOIZE, "append", 1, SETITEM]
    ports = [new("Port"), shared, BUILD] + [[new("Port"), memo_number(std_pickle.BINGET, 0, 1), BUILD, POP]] * 3
    assert vars(load(tmp_path, *ports)) == {"append": 1}
    assert refusal(tmp_path, *ports, POP, new("Ports"), memo_number(std_pickle.BINGET, 0, 1), BUILD) == \
        CLASS_HAS % ("append", "a 'test_profile_state.Ports' object", "a method")


def test_dicts_filled_with_the_same_keys_are_each_checked_for_all_their_fills(tmp_path):
    """Dicts of one kind take the same memoized key texts, and their keys are kept once for all of them:
    a state dict whose first fill repeats another dict's still has its later fills checked, in order."""
    name = memo_number(std_pickle.BINGET, 0, 1)
    earlier = [EMPTY_DICT, "name", MEMOIZE, 1, SETITEM, POP, EMPTY_DICT, name, 1, SETITEM, POP]
    port = [new("Port"), EMPTY_DICT, name, 2, SETITEM]
    assert vars(load(tmp_path, earlier, port, BUILD)) == {"name": 2}
    assert vars(load(tmp_path, earlier, port, MARK, "kind", "sfp", name, 3, std_pickle.SETITEMS, BUILD)) == \
        {"name": 3, "kind": "sfp"}
    assert refusal(tmp_path, earlier, port, "describe", 3, SETITEM, BUILD) == \
        CLASS_HAS % ("describe", "a 'test_profile_state.Port' object", "a method")
    assert refusal(tmp_path, earlier, port, "x", 3, SETITEM, name, handed("builtins", "int"), SETITEM, BUILD) == \
        GLOBAL_VALUE % ("name", "a 'test_profile_state.Port' object", "builtins.int")


PROBES = ["Probe%d" % number for number in range(80)]
for _name in PROBES:
    globals()[_name] = type(_name, (object,), {"__module__": __name__, "__qualname__": _name})


def test_a_state_dict_given_to_objects_of_many_classes_is_read_within_a_bound(tmp_path):
    """One dict of 200,000 pairs (the same key each time, three bytes a pair) given as state to
    objects of 80 classes: reading it for each class is bounded as copies are."""
    pairs = [MARK, "key", MEMOIZE, NONE] + [memo_number(std_pickle.BINGET, 0, 1), NONE] * 200000
    items = [EMPTY_DICT, pairs, std_pickle.SETITEMS, MEMOIZE, POP]
    for name in PROBES:
        items += [new(name), memo_number(std_pickle.BINGET, 1, 1), BUILD, POP]
    items.append(NONE)
    payload = stream(*items)
    limit = 10 * len(payload) + 4 * 2 ** 20
    assert refusal(tmp_path, *items) == ("snapshot file gives objects state of more than %d keys in all (it holds %d "
                                         "bytes); refusing to load it" % (limit, len(payload)))


def test_state_holds_nothing_an_earlier_stream_left(tmp_path):
    """The stock loader keeps its memo between loads: entry 0 is the class QDict for the second stream."""
    path = tmp_path / "two"
    path.write_bytes(stream("skelda.conf.base.utils", "QDict", GLOBAL, MEMOIZE)
                     + stream(new("Port"), state(("kind", memo_number(std_pickle.BINGET, 0, 1)))))
    with open(path, "rb") as f:
        reader = profile.SnapshotUnpickler(f)
        assert reader.load() is QDict
        with pytest.raises(std_pickle.UnpicklingError) as error:
            reader.load()
    assert str(error.value) == ("snapshot file sets 'kind' on a 'test_profile_state.Port' object to an object of an "
                                "earlier stream; state holds only data its stream builds")


def long4(value):
    """An int as LONG4 writes it: its length in 4 bytes, then its bytes."""
    raw = std_pickle.encode_long(value)
    return std_pickle.LONG4 + len(raw).to_bytes(4, "little") + raw


def test_ints_are_no_longer_than_the_interpreter_prints(tmp_path):
    """A long int shared as the key of many dicts is hashed, every byte read again, each time: the
    stream spells no int the interpreter could not print (4300 digits, 1786 bytes)."""
    longest = 256 ** 1785 // 2 - 1
    assert load(tmp_path, EMPTY_LIST, MARK, long4(longest), long4(-longest - 1), APPENDS) == [longest, -longest - 1]
    keys = [long4(2 ** (8 * 2 ** 16 - 2)), MEMOIZE, POP, EMPTY_LIST, MARK]
    keys += [EMPTY_DICT, memo_number(std_pickle.BINGET, 0, 1), NONE, SETITEM] * 1000 + [APPENDS]
    assert refusal(tmp_path, *keys) == ("snapshot file holds an int of 65536 bytes; a snapshot's ints are at most "
                                        "1786 bytes long (4300 digits)")

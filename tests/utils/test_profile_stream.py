"""Snapshot streams read once, by the check: a load reads its own stream up to its STOP and no further
(from a file, a pipe or a file that can neither seek nor peek), the stock loader is given only what the
check read, and what a load holds costs no more than its file: nesting, ints, keys of one hash, shared
texts. Each stream is written by hand, opcode by opcode."""
import collections
import decimal
import io
import os
import pickle as std_pickle
import sys
import threading

import dill
import pytest

import skelda.utils.profile as profile
from _profilefix import BUILD, GLOBAL, MARK, REDUCE, call, load_type, memo_number, stream
from skelda.conf.base.utils import QDict
from skelda.utils.profile import unpickle

MEMOIZE, POP, NONE, TUPLE1, TUPLE2 = std_pickle.MEMOIZE, std_pickle.POP, std_pickle.NONE, std_pickle.TUPLE1, \
    std_pickle.TUPLE2
EMPTY_DICT, EMPTY_LIST, EMPTY_SET, SETITEM, APPENDS, ADDITEMS = (std_pickle.EMPTY_DICT, std_pickle.EMPTY_LIST,
                                                                 std_pickle.EMPTY_SET, std_pickle.SETITEM,
                                                                 std_pickle.APPENDS, std_pickle.ADDITEMS)


def refused(payload, tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(payload)
    with pytest.raises(std_pickle.UnpicklingError) as error:
        unpickle(str(path))
    return str(error.value)


def loaded(payload, tmp_path):
    path = tmp_path / "golden"
    path.write_bytes(payload)
    return unpickle(str(path))


# ---------------------------------------------------------------------------------------------
# A load reads its own stream, and the next load reads on from there

def framed(content):
    return std_pickle.FRAME + len(content).to_bytes(8, "little") + content


# QDict.__eq__ = slice, set through the slot state of a BUILD on the class itself.
EQ_AS_SLICE = [b"\x8c\x16skelda.conf.base.utils\x8c\x05QDict", GLOBAL, NONE, EMPTY_DICT, "__eq__",
               "builtins", "slice", GLOBAL, SETITEM, TUPLE2, BUILD, std_pickle.STOP]
# "first", then, inside the same frame past its STOP, the tail above.
FIRST_WITH_A_TAIL = std_pickle.PROTO + b"\x04" + framed(stream("first")[2:] + b"".join(
    item if isinstance(item, bytes) else stream(item)[2:-1] for item in EQ_AS_SLICE))


class PlainReader(object):
    """A file that can only be read, a few bytes at a time, as a raw pipe is."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def read(self, count=-1):
        return self.stream.read(min(count, 7) if count >= 0 else count)


def through_a_pipe(data):
    read_end, write_end = os.pipe()

    def write():
        with open(write_end, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    return open(read_end, "rb"), writer


def read_all(opener, data, tmp_path):
    """Each load of one SnapshotUnpickler over the file, until the file ends: what each gave or raised."""
    writer = None
    if opener == "file":
        path = tmp_path / "streams"
        path.write_bytes(data)
        file = open(path, "rb")
    elif opener == "pipe":
        file, writer = through_a_pipe(data)
    else:
        file = PlainReader(data)
    outcomes = []
    try:
        reader = profile.SnapshotUnpickler(file)
        while not outcomes or outcomes[-1] != EOFError:
            try:
                outcomes.append(reader.load())
            except (std_pickle.UnpicklingError, EOFError) as error:
                outcomes.append(type(error) if type(error) is EOFError else str(error))
    finally:
        if hasattr(file, "close"):
            file.close()
        if writer:
            writer.join()
    return outcomes


OPENERS = ["file", "pipe", "plain_reader"]


@pytest.mark.parametrize("opener", OPENERS)
def test_each_load_reads_its_stream_and_the_next_reads_on(opener, tmp_path):
    data = dill.dumps({"a": 1}) + dill.dumps(QDict(b=[2])) + std_pickle.dumps("third", 0)
    assert read_all(opener, data, tmp_path) == [{"a": 1}, QDict(b=[2]), "third", EOFError]


@pytest.mark.parametrize("opener", OPENERS)
def test_what_follows_a_stop_in_its_frame_is_a_stream_of_its_own(opener, tmp_path):
    before = dict(vars(QDict))
    outcomes = read_all(opener, FIRST_WITH_A_TAIL, tmp_path)
    # the tail is refused where its BUILD lies; the STOP after it is a stream of nothing
    assert outcomes == ["first", "snapshot file applies BUILD to 'skelda.conf.base.utils.QDict'; a snapshot fills "
                                 "only the objects its stream builds",
                        "snapshot file is malformed at byte 0: it takes more objects than the stack holds", EOFError]
    assert dict(vars(QDict)) == before and QDict(a=1) != QDict(a=2)


def test_a_load_the_stock_loader_ends_with_an_error_leaves_nothing_for_the_next():
    """Decimal('x') fails inside a frame of the written stream, before its APPENDS and STOP: the next
    load reads the file on, never that frame's rest."""
    first = stream(EMPTY_LIST, MARK, call("decimal", "Decimal", "x"), APPENDS)
    reader = profile.SnapshotUnpickler(io.BytesIO(first + dill.dumps([3]) + dill.dumps("last")))
    with pytest.raises(decimal.InvalidOperation):
        reader.load()
    assert reader.load() == [3] and reader.load() == "last"
    with pytest.raises(EOFError):
        reader.load()


# ---------------------------------------------------------------------------------------------
# What loads is what the stock loader would have read, and data the package can save again

@pytest.mark.parametrize("payload", [
    b"I010\n.", b"I01\n.", b"I00\n.", b"I 1\n.", b"I-7\n.", b"I0x1f\n.", b"I99999999999999999999999\n.",
    b"L12L\n.", b"L-0x10\n.", b"F1.5\n.", b"F-inf\n.", b"F2.5\x00junk\n.",
    b"S'a\\nb'\n.", b"S\"q\"\n.", b"Vcaf\\u00e9 \xe9\n.", b"V\\ud800\n.",
    b"(I1\nI2\nt.", b"(lp0\nI5\nag0\na.",
], ids=lambda payload: repr(payload)[2:12])
def test_text_opcodes_load_as_the_stock_loader_reads_them(payload, tmp_path):
    expected = std_pickle.loads(payload)
    got = loaded(payload, tmp_path)
    assert type(got) is type(expected) and repr(got) == repr(expected)


def test_a_readonly_buffer_is_refused(tmp_path):
    payload = stream(std_pickle.BYTEARRAY8 + (3).to_bytes(8, "little") + b"abc", std_pickle.READONLY_BUFFER)
    assert refused(payload, tmp_path) == "snapshot file uses the READONLY_BUFFER opcode, which no snapshot is " \
                                         "written with"


def test_a_file_that_never_ends_is_refused_as_it_is_read():
    with pytest.raises(std_pickle.UnpicklingError, match=r"invalid load key, '\\x00'"):
        unpickle("/dev/zero")


class Endless(object):
    """A file whose bytes never end: `head`, then `fill` for ever."""

    def __init__(self, head, fill):
        self.head, self.fill, self.handed = head, fill, 0

    def read(self, count=-1):
        assert count >= 0, "an endless file read whole"
        chunk, self.head = (self.head + self.fill * count)[:count], b""
        self.handed += len(chunk)
        return chunk


@pytest.mark.parametrize("head", [
    std_pickle.PROTO + b"\x04" + std_pickle.BINUNICODE8 + (2 ** 62).to_bytes(8, "little"),
    std_pickle.PROTO + b"\x04" + std_pickle.BINBYTES8 + (2 ** 40).to_bytes(8, "little"),
], ids=["text", "bytes"])
def test_an_endless_file_is_refused_before_it_is_read_whole(head):
    endless = Endless(head, b"x")
    with pytest.raises(std_pickle.UnpicklingError, match="ends inside an opcode's argument"):
        profile.SnapshotUnpickler(endless).load()
    assert endless.handed < 2 ** 21


# ---------------------------------------------------------------------------------------------
# Bounds on what a load holds

def tuple_nested(depth):
    """((...(None,)...),) `depth` deep, as a dict's key: hashing it recurses to its bottom."""
    return [EMPTY_DICT, NONE, [TUPLE1] * depth, NONE, SETITEM]


def deque_nested(depth):
    """deque([deque([... deque() ...])]) `depth` deep: freeing it recurses to its bottom."""
    deque = memo_number(std_pickle.BINGET, 0, 1)
    return (["collections", "deque", GLOBAL, MEMOIZE, POP] + [deque, EMPTY_LIST] * (depth - 1)
            + [deque, std_pickle.EMPTY_TUPLE, REDUCE] + [std_pickle.APPEND, TUPLE1, REDUCE] * (depth - 1))


def list_nested(depth):
    return [EMPTY_LIST] * depth + [std_pickle.APPEND] * (depth - 1)


def lists_filled_once_held(depth):
    """l_0 = [l_1], l_1 = [l_2], ...: each list put into the one before while it is still empty."""
    items = [EMPTY_LIST, MEMOIZE, POP] * depth
    for level in range(depth - 1):
        items += [memo_number(std_pickle.LONG_BINGET, level, 4), memo_number(std_pickle.LONG_BINGET, level + 1, 4),
                  std_pickle.APPEND, POP]
    return items + [memo_number(std_pickle.LONG_BINGET, 0, 4)]


@pytest.mark.parametrize("items", [tuple_nested(300000), deque_nested(300000), list_nested(sys.getrecursionlimit() + 1),
                                   lists_filled_once_held(300000)],
                         ids=["tuple_key", "deques", "lists", "lists_filled_once_held"])
def test_nesting_past_the_recursion_limit_is_refused(items, tmp_path):
    assert refused(stream(items), tmp_path) == ("snapshot file nests its objects more than %d deep (the recursion "
                                                "limit); refusing to load it" % sys.getrecursionlimit())


def test_nesting_within_the_recursion_limit_loads(tmp_path):
    value = None
    for _ in range(300):
        value = [value]
    assert loaded(std_pickle.dumps(value, 4), tmp_path) == value


MOST_BYTES = "snapshot file holds an int of %d bytes; a snapshot's ints are at most 1786 bytes long (4300 digits)"


@pytest.mark.parametrize("line, message", [
    (b"I0x" + b"f" * 2 ** 20, MOST_BYTES % (2 ** 19 + 1)),
    (b"L0o" + b"7" * 3 * 2 ** 18 + b"L", MOST_BYTES % (3 * 2 ** 18 * 3 // 8 + 1)),
    (b"I0b" + b"1" * 15000, MOST_BYTES % (15000 // 8 + 1)),
    (b"I" + b"9" * 4301, "snapshot file holds an int of more than 4300 digits in text"),
], ids=["hex", "octal", "binary", "decimal"])
def test_ints_in_text_of_any_base_hold_at_most_the_interpreters_digits(line, message, tmp_path):
    assert refused(stream(line + b"\n"), tmp_path) == message


def test_an_int_in_text_as_long_as_the_interpreter_prints_loads(tmp_path):
    assert loaded(stream(b"I0x" + b"f" * 3568 + b"\n"), tmp_path) == 16 ** 3568 - 1


P = 2 ** 61 - 1
KEYS = "snapshot file puts %d distinct number keys of one hash into a dict or set, more than 100; refusing to load it"


def dict_of(keys):
    return [EMPTY_DICT, MARK] + [[key, NONE] for key in keys] + [std_pickle.SETITEMS]


def set_of(keys):
    return [EMPTY_SET, MARK] + list(keys) + [ADDITEMS]


def tuples_of(keys):
    return [[key, 0, TUPLE2] for key in keys]


def pairs_of_one_tuple_hash(count):
    """(a, b) pairs of distinct items whose tuples all hash as (0, 0) does: b solved for each a through the
    tuple hash's steps run backwards."""
    mask, prime1, prime2, prime5 = 2 ** 64 - 1, 11400714785074694791, 14029467366897019727, 2870177450012600261
    rotated = lambda acc: ((acc << 31) | (acc >> 33)) & mask
    unrotated = lambda acc: ((acc >> 31) | (acc << 33)) & mask
    step = lambda acc, lane: rotated((acc + lane * prime2) & mask) * prime1 & mask
    target = step(step(prime5, 0), 0)
    pairs, a = [], 0
    while len(pairs) < count:
        a += 1
        b = (unrotated(target * pow(prime1, -1, 2 ** 64) & mask) - step(prime5, a)) * pow(prime2, -1, 2 ** 64) & mask
        if b < P:
            assert hash((a, b)) == hash((0, 0))
            pairs.append((a, b))
    return pairs


@pytest.mark.parametrize("items, count", [
    (dict_of(k * P for k in range(1, 102)), 101),
    (dict_of([[a, b, TUPLE2] for a, b in pairs_of_one_tuple_hash(101)]), 101),
    (set_of(k * P for k in range(1, 150)), 149),
    ([MARK, [k * P for k in range(1, 102)], std_pickle.FROZENSET], 101),
    (dict_of(tuples_of(k * P for k in range(1, 102))), 101),
    (load_type("set", EMPTY_LIST, MARK, [k * P for k in range(1, 102)], APPENDS), 101),
    (call("collections", "OrderedDict") + [MARK] + [[k * P, NONE] for k in range(1, 102)] + [std_pickle.SETITEMS],
     101),
], ids=["dict", "tuples_of_one_hash", "set", "frozenset", "tuple_keys", "set_of_a_list", "ordered_dict"])
def test_a_dict_or_set_takes_at_most_100_keys_of_one_hash(items, count, tmp_path):
    assert refused(stream(items), tmp_path) == KEYS % count


@pytest.mark.parametrize("keys", [
    [k * P for k in range(1, 101)],  # a hundred
    [5] * 50 + [5 + k * P for k in range(1, 100)],  # one key many times counts once
    list(range(-2, 5000)),  # ints that hash to themselves
], ids=["hundred", "repeated", "plain"])
def test_keys_of_one_hash_up_to_the_bound_load(keys, tmp_path):
    assert loaded(stream(dict_of(keys)), tmp_path) == dict.fromkeys(keys)


def shared_text(size, references):
    """One text of `size` characters, then a list reaching it `references` times through the memo."""
    return ["x" * size if size < 256 else std_pickle.BINUNICODE + size.to_bytes(4, "little") + b"x" * size,
            MEMOIZE, POP, EMPTY_LIST, MARK, [memo_number(std_pickle.BINGET, 0, 1)] * references, APPENDS]


def test_a_shared_text_reached_more_than_its_file_allows_is_refused(tmp_path):
    payload = stream(shared_text(2 ** 16, 2000))
    limit = 10 * len(payload) + 4 * 2 ** 20
    assert refused(payload, tmp_path) == ("snapshot file expands to more than %d bytes of texts, bytes and digits "
                                          "through its shared parts (it holds %d bytes); refusing to load it"
                                          % (limit, len(payload)))


def test_shared_texts_within_the_bound_load(tmp_path):
    assert loaded(stream(shared_text(2 ** 16, 60)), tmp_path) == ["x" * 2 ** 16] * 60


def test_text_scalars_shared_by_many_tuples_load(tmp_path):
    """Tuples of text-line scalars reached again through the memo: each is read once."""
    items = [b"Vup\n", MEMOIZE, POP, b"I7\n", MEMOIZE, POP, EMPTY_LIST, MARK]
    items += [memo_number(std_pickle.BINGET, 0, 1), memo_number(std_pickle.BINGET, 1, 1), TUPLE2] * 200000
    assert loaded(stream(items + [APPENDS]), tmp_path) == [("up", 7)] * 200000


def test_what_loads_can_be_saved_again(tmp_path):
    data = {"raw": bytearray(b"abc"), "deque": collections.deque([1, 2], 5), "nested": [[{"a": (1, 2.5)}]]}
    back = loaded(std_pickle.dumps(data, 5), tmp_path)
    assert back == data and dill.loads(dill.dumps(back)) == data


@pytest.mark.parametrize("memo", [{}, {0: "kept"}])
def test_a_memo_set_on_the_unpickler_is_the_next_loads(memo):
    """An empty memo set on the stock loader would have its first entry stored past its table."""
    reader = profile.SnapshotUnpickler(io.BytesIO(dill.dumps(["a", ["b"]])))
    reader.memo = memo
    assert reader.load() == ["a", ["b"]] and len(reader.memo.copy()) >= 2


def test_every_width_of_the_written_stream_loads_as_written(tmp_path):
    """Numbers, lengths, memo numbers and globals at every width the written stream uses, over many of
    its frames: 1-, 2- and 4-byte ints, negative ones, ints of 1 and 4 length bytes, texts and bytes
    across the short/long bound, memo numbers past 255 and a global's number past 255 (each
    OrderedDict named again, the pickler keeping no memo)."""
    value = {
        "ints": [0, 255, 256, 65535, 65536, -1, -2 ** 31, 2 ** 31 - 1, 2 ** 63, -(2 ** 2000), 2 ** 4000],
        "texts": ["", "x" * 255, "y" * 256, "z" * 70000, "\u00e9\U0001f600" * 300],
        "bytes": [b"", b"\x00" * 255, b"\xff" * 256, bytearray(b"ab" * 40000)],
        "floats": [0.0, -1.5, float("inf"), 1e308],
        "many": [{"key %d" % i: (i, str(i))} for i in range(3000)],
        "named": [collections.OrderedDict(a=i) for i in range(300)],
    }
    buffer = io.BytesIO()
    pickler = dill.Pickler(buffer, protocol=4)
    pickler.fast = True
    pickler.dump(value)
    payload = buffer.getvalue()
    assert payload.count(b"OrderedDict") > 256
    assert loaded(payload, tmp_path) == value
    assert loaded(dill.dumps(value), tmp_path) == value


# ---------------------------------------------------------------------------------------------
# Keys of one hash, whatever their type, counted by the interpreter's own hash

def collide(keys):
    """The keys, after checking that they all share one hash, as the interpreter gives it."""
    keys = list(keys)
    assert len({hash(key) for key in keys}) == 1
    return keys


@pytest.mark.parametrize("keys", [
    collide(complex(1000003 * k, -k) for k in range(2, 103)),
    collide(decimal.Decimal(k * P) for k in range(1, 102)),
    collide(frozenset([k * P]) for k in range(1, 102)),
    collide(frozenset([k * P, "text"]) for k in range(1, 102)),
    collide(("text", k * P) for k in range(1, 102)),
    collide((None, b"raw", k * P) for k in range(1, 102)),
    collide((decimal.Decimal(k * P),) for k in range(1, 102)),
    collide([1 + k * P for k in range(2, 87)] + [2.0 ** (61 * j) for j in range(1, 17)]),
], ids=["complex", "decimal", "frozenset", "frozenset_with_text", "tuple_with_text", "tuple_with_none_and_bytes",
        "tuple_of_decimal", "ints_and_floats"])
@pytest.mark.parametrize("container", [dict.fromkeys, set], ids=["dict", "set"])
def test_keys_of_one_hash_of_any_type_are_refused(keys, container, tmp_path):
    value = container(keys)
    assert len(value) == 101
    for protocol in (3, 4):
        assert refused(dill.dumps(value, protocol=protocol), tmp_path) == KEYS % 101


@pytest.mark.parametrize("keys", [
    collide(complex(1000003 * k, -k) for k in range(2, 102)),
    collide(decimal.Decimal(k * P) for k in range(1, 101)),
    collide(frozenset([k * P]) for k in range(1, 101)),
    collide(("text", k * P) for k in range(1, 101)),
    [complex(k, 1) for k in range(5000)] + [decimal.Decimal(k) / 7 for k in range(5000)],
    [frozenset([k, "a"]) for k in range(3000)] + [("a", k, None) for k in range(3000)],
], ids=["complex", "decimal", "frozenset", "tuple_with_text", "plain_numbers", "plain_compounds"])
def test_keys_of_any_type_up_to_the_bound_load(keys, tmp_path):
    for value in (dict.fromkeys(keys), set(keys)):
        assert loaded(dill.dumps(value), tmp_path) == value


def test_keys_of_one_hash_from_an_earlier_stream_are_counted(tmp_path):
    """Keys memoized by one load and put into a dict by the next, through one pickler's memo."""
    buffer = io.BytesIO()
    pickler = dill.Pickler(buffer, protocol=4)
    keys = [complex(1000003 * k, -k) for k in range(2, 103)]
    pickler.dump(keys)
    pickler.dump(dict.fromkeys(keys))
    reader = profile.SnapshotUnpickler(io.BytesIO(buffer.getvalue()))
    assert reader.load() == keys
    with pytest.raises(std_pickle.UnpicklingError) as error:
        reader.load()
    assert str(error.value) == KEYS % 101


def test_the_same_long_int_reached_through_the_memo_is_one_key(tmp_path):
    """One int of the longest kind, a list of 125,000 references to it and 53 sets made of that list:
    each set takes one key, which the check counts once, however often it is reached, without
    building it; the list written out holds far more digits than the file, and is refused."""
    raw = (10 ** 4299).to_bytes(1786, "little", signed=True)
    items = [std_pickle.LONG4 + len(raw).to_bytes(4, "little") + raw, MEMOIZE, POP, EMPTY_LIST, MEMOIZE, MARK, [memo_number(std_pickle.BINGET, 0, 1)] * 125000,
             APPENDS, POP]
    items += [load_type("set", memo_number(std_pickle.BINGET, 1, 1)), POP] * 53
    payload = stream(items + [memo_number(std_pickle.BINGET, 1, 1)])
    error, peak = profile_refusal_or_load(payload, tmp_path)
    assert "expands to more than" in str(error) and peak < 2 ** 20


def profile_refusal_or_load(payload, tmp_path):
    """What unpickle gives or raises for the payload, and the most Python memory it took meanwhile."""
    import tracemalloc

    path = tmp_path / "golden"
    path.write_bytes(payload)
    tracemalloc.start()
    try:
        try:
            profile.unpickle(str(path))
        except std_pickle.UnpicklingError as refusal:
            return refusal, tracemalloc.get_traced_memory()[1]
        return None, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_a_load_costs_its_own_stream_not_what_earlier_loads_left():
    """16,000 dicts written by one pickler, read in turn by one unpickler: a late load takes no memory
    for the memo earlier loads left."""
    import tracemalloc

    buffer = io.BytesIO()
    pickler = dill.Pickler(buffer, protocol=4)
    values = [{"name": "R%d" % i, "up": True, "mtu": i} for i in range(16000)]
    for value in values:
        pickler.dump(value)
    reader = profile.SnapshotUnpickler(io.BytesIO(buffer.getvalue()))
    back = [reader.load() for _ in range(len(values) - 1)]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        back.append(reader.load())
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert back == values
    assert peak < 2 ** 20


# ---------------------------------------------------------------------------------------------
# What loads is what was saved

def test_types_stored_as_values_load_as_the_types(tmp_path):
    value = {"speed": decimal.Decimal, "raw": bytearray, "kinds": [complex, set, frozenset, collections.deque]}
    assert loaded(dill.dumps(value), tmp_path) == value
    factory = loaded(dill.dumps(collections.defaultdict(bytearray, a=bytearray(b"x"))), tmp_path)
    assert factory["missing"] == bytearray() and factory.default_factory is bytearray


@pytest.mark.parametrize("value", [bytearray(), [bytearray(), bytearray(b"x")], {"raw": bytearray()}])
@pytest.mark.parametrize("protocol", [3, 4, 5])
def test_an_empty_bytearray_as_dill_writes_it_loads(value, protocol, tmp_path):
    assert loaded(dill.dumps(value, protocol=protocol), tmp_path) == value
    assert loaded(dill.dumps(bytearray(), protocol=2), tmp_path) == bytearray()


@pytest.mark.parametrize("value", [10 ** 4299, -(10 ** 4299), 10 ** 4300 - 1, -(10 ** 4300 - 1)],
                         ids=["power", "negative_power", "most", "negative_most"])
@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_an_int_the_interpreter_prints_loads(value, protocol, tmp_path):
    assert len(str(abs(value))) <= sys.get_int_max_str_digits()
    assert loaded(dill.dumps(value, protocol=protocol), tmp_path) == value


@pytest.mark.parametrize("value", [10 ** 4300, -(10 ** 4300), 2 ** 14287], ids=["power", "negative_power", "bytes"])
def test_an_int_past_the_interpreters_digits_is_refused(value, tmp_path):
    assert refused(dill.dumps(value, protocol=4), tmp_path) in (
        "snapshot file holds an int of more than 4300 digits", MOST_BYTES % (value.bit_length() // 8 + 1))


class UnseekableIO(io.BytesIO):
    """A file that can neither seek nor peek, as the interpreter's own pickle tests make one."""

    def peek(self, *args):
        raise NotImplementedError

    def seekable(self):
        return False

    def seek(self, *args):
        raise io.UnsupportedOperation

    def tell(self):
        raise io.UnsupportedOperation


def test_a_file_whose_peek_is_not_implemented_is_read_without_it():
    data = dill.dumps({"a": [1, 2]}) + dill.dumps("second")
    reader = profile.SnapshotUnpickler(UnseekableIO(data))
    assert reader.load() == {"a": [1, 2]} and reader.load() == "second"
    with pytest.raises(EOFError):
        reader.load()


@pytest.mark.parametrize("source", ["stock", "snapshot"])
def test_a_memo_of_another_unpickler_is_taken(source):
    first_data = dill.dumps(["kept"])
    other = (std_pickle.Unpickler if source == "stock" else profile.SnapshotUnpickler)(io.BytesIO(first_data))
    kept = other.load()
    reader = profile.SnapshotUnpickler(io.BytesIO(std_pickle.PROTO + b"\x04" + memo_number(std_pickle.BINGET, 0, 1)
                                                  + std_pickle.STOP))
    reader.memo = other.memo
    assert reader.load() == kept


SMALL_STREAM_IN_A_LARGE_FILE = r"""
import resource, sys
import skelda.utils.profile as profile
path = sys.argv[1]
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
with open(path, "rb") as file:
    print(profile.SnapshotUnpickler(file).load())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer reserves its shadow memory past any address-space limit")
def test_a_small_stream_in_a_large_file_takes_memory_for_what_it_reads(tmp_path):
    import subprocess

    path = tmp_path / "golden"
    with open(path, "wb") as file:
        file.write(dill.dumps("small"))
        file.truncate(3 << 30)  # sparse: 3 GiB of zeros after the stream
    proc = subprocess.run([sys.executable, "-c", SMALL_STREAM_IN_A_LARGE_FILE, str(path)], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (proc.returncode, proc.stdout) == (0, "small\n"), proc.stderr


# ---------------------------------------------------------------------------------------------
# The collector paused for a load, the caller's setting put back however it ends

class Watching(profile.SnapshotUnpickler):
    """Records whether the collector runs while the load asks for its globals, and does `then`."""

    def __init__(self, data, then=None):
        super().__init__(io.BytesIO(data))
        self.then = then
        self.enabled = []

    def find_class(self, module, name):
        import gc

        self.enabled.append(gc.isenabled())
        if self.then:
            self.then()
        return super().find_class(module, name)


def interrupt():
    raise KeyboardInterrupt


def ctrl_c():
    import signal

    os.kill(os.getpid(), signal.SIGINT)


GLOBAL_STREAM = dill.dumps(collections.OrderedDict(a=1))
OUTCOMES = [
    (GLOBAL_STREAM, None, None),
    (GLOBAL_STREAM, interrupt, KeyboardInterrupt),
    (GLOBAL_STREAM, ctrl_c, KeyboardInterrupt),
    (stream(call("os", "system", "true")), None, std_pickle.UnpicklingError),
    (stream(EMPTY_LIST, MARK, call("decimal", "Decimal", "x"), APPENDS), None, decimal.InvalidOperation),
    (b"", None, EOFError),
]


@pytest.mark.parametrize("data, then, error", OUTCOMES,
                         ids=["loaded", "interrupted", "ctrl_c", "refused", "stock_error", "empty"])
@pytest.mark.parametrize("enabled", [True, False], ids=["collector_on", "collector_off"])
def test_a_load_pauses_the_collector_and_puts_the_callers_setting_back(data, then, error, enabled):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        reader = Watching(data, then)
        if error:
            with pytest.raises(error):
                reader.load()
        else:
            assert reader.load() == collections.OrderedDict(a=1)
        assert gc.isenabled() is enabled and not any(reader.enabled)
    finally:
        (gc.enable if was else gc.disable)()

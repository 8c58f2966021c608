"""Snapshot and traffic files of skelda.utils.profile: snapshots written and read back, damaged
snapshot streams and streams written opcode by opcode read through the module's own restricted
unpickler, the traffic profile table saved and read back, and traffic stream data files.

Safety: snapshot streams here are never handed to an unpickler that can import any global. They are
read only through the module's `SnapshotUnpickler`, which the module reads as a global when it loads,
and this target puts a subclass of it in that place. The subclass first asks the module's own
`find_class` (the code under test) and checks what it gave against a model of the rules: a data type
of the table below for the name asked (or the module's maker of bytearray or Decimal), else a class
whose own dotted name the trust list covers and whose objects cannot be called; a global the module
refuses must not have been imported unless the trust list covers it. Of the trusted classes only the
package's own dictionaries are handed on: a content-library class would be constructed with whatever
the stream passes, and that library is not under test here. Every stream is loaded, however long the
lengths it claims, however large its memo numbers and however its parts are shared: the module checks
the opcodes before the stock loader runs. After each load the classes a stream can reach keep their
attributes (state goes only into objects the stream built), and every object the load memoized or
returned holds, as its own attributes, only data its class does not define otherwise: no special name,
no name its class has as a method, descriptor or class, no global the stream was handed. A plain model
walks each stream's opcodes beside the loader: a stream that gives an object state twice, fills an
object after its state or a dict after giving it as state, or whose calls copy more of the scalars
they are given than ten times the file plus 4 MiB, must not load. What loads nests no deeper than the
recursion limit, takes no more than 100 distinct number keys of one hash into a dict or set, and,
written out without sharing (every text, bytes and int counted each time it is reached), holds no more
than ten times the file plus 4 MiB; the keys counted are every hashable one but texts, bytes, None and
bools (complex numbers, Decimals, tuples and frozensets of anything), each load of a file holding many
streams included. A stream that loads loads alike as the first of two in one file and
in one pipe and in a file whose peek is not implemented, read by one unpickler: the second load then reads
the stream after it, and the third ends."""
import codecs
import collections
import datetime
import io
import json
import locale
import os
import pickle as std_pickle
import pickletools
import sys
import threading
import types

import dill
import prettytable
import yaml

import skelda.utils.profile as profile
from skelda.conf.base.utils import QDict
from skelda.ops.base.maker import CmdDict

from . import workdir
from . import yamlcheck
from .decode import TEXTS, Decoder

FOLDER = workdir.make("snapshot")
RUN_DIRECTORY = os.path.join(FOLDER, "run")
os.makedirs(RUN_DIRECTORY)
profile.runtime = types.SimpleNamespace(directory=RUN_DIRECTORY)  # where stream data copies go
profile.log = types.SimpleNamespace(info=lambda *args, **kwargs: None)  # quiet banners

BUILTIN_TYPES = {t.__name__: t for t in (bool, complex, dict, float, frozenset, int, list, set, slice, str, tuple,
                                        type(None))}
LIBRARY_TYPES = {("collections", t.__name__): t for t in (collections.Counter, collections.OrderedDict,
                                                          collections.defaultdict, collections.deque)}
LIBRARY_TYPES.update({("datetime", t.__name__): t for t in (datetime.date, datetime.datetime, datetime.time,
                                                            datetime.timedelta, datetime.timezone)})
MAKERS = {"bytearray": "SnapshotUnpickler.bytearray", "Decimal": "SnapshotUnpickler.Decimal",
          "_load_type": "SnapshotUnpickler._load_type"}
HANDED_ON = frozenset(BUILTIN_TYPES.values()) | frozenset(LIBRARY_TYPES.values()) | {QDict, CmdDict}
# Globals a damaged stream names: data types, code, dotted paths through a trusted module, odd names,
# modules that act when imported and classes that import or run what they are given.
REFERENCES = (("builtins", "dict"), ("builtins", "getattr"), ("builtins", "bytes"), ("collections", "OrderedDict"),
              ("collections", "OrderedDict.__class__"), ("collections", "deque.__base__"),
              ("collections", "_sys.__loader__"), ("datetime", "datetime"), ("decimal", "Decimal"),
              ("os", "system"), ("posix", "system"), ("dill._dill", "_load_type"), ("dill._dill", "_create_function"),
              ("skelda.utils.profile", "Profile"), ("skelda.utils.profile", "os.DirEntry"),
              ("skelda.utils.profile", "json.JSONDecoder"), ("trovan.cli.utils", "subprocess.Popen"),
              ("skelda.nothing_here", "X"), ("skelda", "\udcff"), ("\udcff", "x"), ("builtins", "list.__class__"),
              ("__builtin__", "set"), ("collections", "abc.Mapping"), ("builtins", "range"), ("builtins", "bytearray"),
              ("collections", "deque"), ("skelda.clean.extend", "ExtendClean"),
              ("skelda.abstract.package", "AbstractPackage"), ("skelda.rexo", "rexo"), ("trovan.cli.__main__", "main"),
              ("skelda.harness.verirun", "Verifications"), ("skelda.ops.base.maker", "CmdDict"),
              ("skelda.ops.base.maker", "Maker"), ("skelda", "ops.base.maker.CmdDict"), ("skelda.libs", "ops"),
              ("skelda.libs.parser.zelk.show_version", "ShowVersion"), ("skelda.conf.base.utils", "QDict"))
TYPE_NAMES = ("list", "dict", "bytes", "range", "NoneType", "CodeType", "type", "\udcff", "int", "bytearray")
# Arguments of a call a damaged stream makes: a text, and small ints and numbers that some types would
# turn into unbounded work.
ARGUMENTS = (b"\x8c\x04this", b"\x8a\x08\x00\x00\x64\xa7\xb3\xb6\xe0\x0d", b"J\x00\xe4\x0bT",
             b"\x8c\x0b1e999999999")
COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
           "Rx Frame Rate", "Loss %", "Outage (seconds)"]
CELLS = ("1/1", "1/2 -> 2/1", "stream-1", "100", "0", "0.5", "12.25", "|", "a|b", "", " pad ", "--------",
         "Outage (seconds)", "\udcff", "é", "\u754c\u754c", "x\ny", "x\x0by", "-")
LOAD_ERRORS = (std_pickle.UnpicklingError, EOFError, ValueError, TypeError, KeyError, IndexError, AttributeError,
               ImportError, ArithmeticError, RecursionError)


# --- snapshots -----------------------------------------------------------------------------------

def covered(module, name):
    """The trust list covers module.name: an entry is the module or lies above it, or is the dotted name
    of a class of the module (a plain name)."""
    for entry in profile.TRUSTED_PACKAGES:
        if not isinstance(entry, str) or not entry:
            continue
        if module == entry or module.startswith(entry + "."):
            return True
        if "." not in name and entry == module + "." + name:
            return True
    return False


def objects_can_be_called(cls):
    return any("__call__" in vars(base) for base in cls.__mro__)


def expected_data_type(module, name):
    """What the module must give for a data type's name, or None."""
    if module in ("builtins", "__builtin__"):
        return MAKERS["bytearray"] if name == "bytearray" else BUILTIN_TYPES.get(name)
    if (module, name) == ("dill._dill", "_load_type"):
        return MAKERS["_load_type"]
    if (module, name) == ("decimal", "Decimal"):
        return MAKERS["Decimal"]
    return LIBRARY_TYPES.get((module, name))


def is_maker(found, qualname):
    return getattr(found, "__qualname__", None) == qualname and getattr(found, "__module__", None) == profile.__name__


def check_found(found, module, name):
    expected = expected_data_type(module, name)
    if isinstance(expected, str) and is_maker(found, expected):
        return
    if expected is not None and found is expected:
        return
    if isinstance(found, type) and expected is None and covered(module, name) and \
            covered(found.__module__, found.__qualname__) and not objects_can_be_called(found):
        return
    raise AssertionError("SnapshotUnpickler gave %r for %r.%r" % (found, module, name))


def not_handed_on(found):
    raise std_pickle.UnpicklingError("%r: not loaded while fuzzing" % (found,))


class FuzzUnpickler(profile.SnapshotUnpickler):
    loaded = []  # what the last load memoized

    def load(self):
        FuzzUnpickler.loaded = []
        result = super().load()
        FuzzUnpickler.loaded = list(self.memo.copy().values())
        return result

    def find_class(self, module, name):
        imported = isinstance(module, str) and module in sys.modules
        try:
            found = super().find_class(module, name)
        except LOAD_ERRORS:
            if not imported and module in sys.modules and not covered(module, name):
                raise AssertionError("%r was imported for the refused %r.%r" % (module, module, name))
            raise
        check_found(found, module, name)
        if isinstance(found, type) and found not in HANDED_ON:
            not_handed_on(found)
        return found


def check_type_loader():
    """The module's stand-in for dill's type loader gives the builtin data types and refuses the rest."""
    load_type = profile.SnapshotUnpickler.find_class(None, "dill._dill", "_load_type")
    for type_name in TYPE_NAMES:
        try:
            loaded = load_type(type_name)
        except std_pickle.UnpicklingError:
            loaded = None
        expected = MAKERS["bytearray"] if type_name == "bytearray" else BUILTIN_TYPES.get(type_name)
        if not (loaded is expected or (isinstance(expected, str) and is_maker(loaded, expected))):
            raise AssertionError("SnapshotUnpickler's type loader gave %r for %r" % (loaded, type_name))


check_type_loader()
profile.SnapshotUnpickler = FuzzUnpickler


def snapshot(decoder):
    """{feature: {device: learned value}}, as a learned snapshot holds."""
    pts = {}
    for _ in range(decoder.byte() % 3):
        devices = pts.setdefault(TEXTS[decoder.byte() % len(TEXTS)], {})
        for _ in range(decoder.byte() % 3):
            devices[TEXTS[decoder.byte() % len(TEXTS)]] = decoder.value(1)
    return pts


def same(loaded, original):
    try:
        if loaded == original:
            return True
    except RecursionError:
        pass
    return std_pickle.dumps(loaded, 4) == std_pickle.dumps(original, 4)


def check_round_trip(decoder):
    pts = snapshot(decoder)
    name = TEXTS[decoder.byte() % len(TEXTS)] or "pts"
    workdir.clear(FOLDER)
    os.makedirs(RUN_DIRECTORY)
    try:
        profile.pickle(pts, location=FOLDER, pts_name=name)
    except (RecursionError, UnicodeEncodeError, IsADirectoryError):
        return  # deep values; a name that cannot be a file name; a file name that is the folder itself
    if not pts:
        return
    loaded = profile.unpickle(os.path.join(FOLDER, name))
    if not same(loaded, pts):
        raise AssertionError("snapshot read back as %r, written as %r" % (loaded, pts))
    for entry in os.listdir(FOLDER):
        if entry.endswith("_pts.json"):
            with open(os.path.join(FOLDER, entry)) as stream:
                json.load(stream)


def opcode_positions(stream):
    """Where the stream's opcodes begin, as far as the disassembler reads it."""
    found = []
    try:
        for _, _, position in pickletools.genops(stream):
            found.append(position)
    except Exception:  # noqa: BLE001 - a damaged stream ends where the disassembler stops
        pass
    return found or [2]


def reference(decoder, boundary_stream):
    module, name = REFERENCES[decoder.byte() % len(REFERENCES)]
    if decoder.byte() % 2:
        if "\udcff" in module + name or "\n" in module + name:
            return b""
        pushed = b"c" + module.encode() + b"\n" + name.encode() + b"\n"
    else:
        pushed = b""
        for text in (module, name):
            raw = text.encode("utf-8", "surrogatepass")
            pushed += b"\x8c" + bytes([len(raw)]) + raw
        pushed += b"\x93"
    if decoder.byte() % 2:
        kind = decoder.byte() % 3
        if kind == 0:
            type_name = TYPE_NAMES[decoder.byte() % len(TYPE_NAMES)].encode("utf-8", "surrogatepass")
            call = b"\x8c" + bytes([len(type_name)]) + type_name + b"\x85R"
        else:
            call = ARGUMENTS[decoder.byte() % len(ARGUMENTS)] + b"\x85R" if kind == 1 else b")R"
        return pushed + call + b"0"
    return pushed + b"0"


def damaged(decoder, stream):
    for _ in range(1 + decoder.byte() % 3):
        if len(stream) < 3:
            break
        kind = decoder.byte() % 4
        boundaries = opcode_positions(stream)
        if kind == 0:
            position = (decoder.byte() | decoder.byte() << 8) % len(stream)
            stream = stream[:position] + bytes([decoder.byte()]) + stream[position + 1:]
        elif kind == 1:
            position = boundaries[decoder.byte() % len(boundaries)]
            stream = stream[:position] + reference(decoder, stream) + stream[position:]
        elif kind == 2:
            position = boundaries[decoder.byte() % len(boundaries)]
            stream = stream[:position] + stream[position + 1 + decoder.byte() % 8:]
        else:
            stream = stream[: max(2, len(stream) - decoder.byte() % 16)]
    return stream


def check_crafted(decoder):
    """The rest of the input is a stream of its own, opcode by opcode: the seeds are the streams that
    once made the loader import, run or count without end."""
    load_stream("crafted", decoder.data[decoder.pos:])


def load_stream(name, stream):
    """Writes the stream as a snapshot file and loads it: it loads, or fails with a loading error."""
    path = os.path.join(FOLDER, name)
    with open(path, "wb") as file:
        file.write(stream)
    before = class_attributes()
    FuzzUnpickler.loaded = []
    try:
        loaded = profile.unpickle(path)
    except LOAD_ERRORS:
        loaded = None
    else:
        refusal = model_refusal(stream)
        if refusal:
            raise AssertionError("%r loaded, but it %s" % (stream, refusal))
        check_bounds(loaded, stream)
        check_later_loads(stream, loaded)
    if class_attributes() != before:
        raise AssertionError("loading %r changed the attributes of a class it was handed" % (stream,))
    check_attributes([loaded] + FuzzUnpickler.loaded, stream)


# --- what a load holds, and what a later load reads ------------------------------------------------

UNSHARED_FACTOR, UNSHARED_FLOOR, KEYS_PER_HASH = 10, 4 << 20, 100
TAIL = b"\x80\x04\x8c\x04tail."  # a stream of its own after the one under test


def held_by(value):
    """What a loaded object holds, as a walk of it reaches it."""
    if isinstance(value, dict):
        return list(dict.keys(value)) + list(dict.values(value))
    if type(value) in (list, tuple, set, frozenset, collections.deque):
        return list(value)
    if type(value) in HANDED_ON and not isinstance(value, type) and hasattr(value, "__dict__"):
        return list(vars(value).values())
    return []


def spelled_size(value):
    if isinstance(value, str):
        return len(value.encode("utf-8", "surrogatepass"))
    if isinstance(value, (bytes, bytearray)):
        return len(value)
    if type(value) is int:
        return value.bit_length() // 8 + 1 if value else 0
    if type(value) is float:
        return 8
    return 0


def aimed_key(key):
    """A key whose hash a stream can aim at one shared with other keys: anything hashable but texts
    and bytes (hashed by a key no stream knows), None and bools."""
    if isinstance(key, (str, bytes, bool, type(None))):
        return False
    try:
        hash(key)
    except TypeError:
        return False
    return True


def check_bounds(loaded, stream, most=200000):
    """Depth, keys of one hash and the size written out without sharing, by a plain walk (loops counted
    once where they close)."""
    size, depth, state, order = {}, {}, {}, []
    todo = [(loaded, False)]
    while todo:
        value, done = todo.pop()
        key = id(value)
        if done:
            children = [c for c in held_by(value) if state.get(id(c)) == 2]  # not itself: a loop closes here
            state[key] = 2
            size[key] = spelled_size(value) + sum(size[id(c)] for c in children)
            depth[key] = 1 + max((depth[id(c)] for c in children), default=0) if held_by(value) else 0
            continue
        if key in state:
            continue
        if len(state) > most:
            return
        state[key] = 1
        order.append(value)  # held alive while the ids are used
        todo.append((value, True))
        todo.extend((c, False) for c in held_by(value))
    limit = UNSHARED_FACTOR * len(stream) + UNSHARED_FLOOR
    if size[id(loaded)] > limit:
        raise AssertionError("%r loaded %d bytes written out, past %d" % (stream, size[id(loaded)], limit))
    if max(depth.values()) > sys.getrecursionlimit():
        raise AssertionError("%r loaded objects nested %d deep" % (stream, max(depth.values())))
    for value in order:
        if isinstance(value, (dict, set, frozenset)):
            hashes = collections.Counter(hash(k) for k in value if aimed_key(k))
            if hashes and max(hashes.values()) > KEYS_PER_HASH:
                raise AssertionError("%r loaded a %s of %d keys of one hash" % (stream, type(value).__name__,
                                                                                max(hashes.values())))


def through_a_pipe(data):
    read_end, write_end = os.pipe()

    def write():
        with open(write_end, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    return open(read_end, "rb"), writer


def first_stream_end(stream):
    file = io.BytesIO(stream)
    FuzzUnpickler(file).load()
    return file.tell()


def read_each(reader, stream):
    """Every load of the reader until the file ends or a load fails, each within the bounds."""
    outcomes = []
    while True:
        try:
            outcomes.append(reader.load())
        except EOFError:
            return outcomes
        except LOAD_ERRORS:
            return outcomes
        check_bounds(outcomes[-1], stream)


def unpeekable(data):
    """A file that can neither seek nor peek, though it has a peek: the interpreter's own pickle tests
    read such a file."""
    file = io.BytesIO(data)

    def peek(*args):
        raise NotImplementedError

    file.peek, file.seekable = peek, lambda: False
    return file


def check_later_loads(stream, loaded):
    """The stream alone, then TAIL, from a file and from a pipe: the first load gives what the stream
    gave, the second the tail's text, the third EOFError. A stream with bytes after its STOP is read on
    to its end instead (whatever those bytes do, the classes keep their attributes: load_stream checks)."""
    end = first_stream_end(stream)
    data = stream + TAIL if end == len(stream) else stream
    path = os.path.join(FOLDER, "later")
    with open(path, "wb") as file:
        file.write(data)
    for source in ("file", "pipe", "unpeekable"):
        if source == "pipe":
            file, writer = through_a_pipe(data)
        else:
            file, writer = (open(path, "rb") if source == "file" else unpeekable(data)), None
        try:
            outcomes = read_each(FuzzUnpickler(file), data)
        finally:
            file.close()
            if writer:
                writer.join()
        if end != len(stream):
            continue
        if len(outcomes) != 2 or not same(outcomes[0], loaded) or outcomes[1] != "tail":
            raise AssertionError("%r then a tail from a %s loaded %r; alone %r" % (stream, source, outcomes, loaded))


# --- the plain model of state, items and copies ----------------------------------------------------

SCALARS = {"NONE", "NEWTRUE", "NEWFALSE", "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT",
           "BINFLOAT", "STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "SHORT_BINUNICODE", "BINUNICODE",
           "BINUNICODE8", "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"}
LINE_SCALARS = {"INT", "LONG", "FLOAT", "STRING", "UNICODE"}
FIXED_SCALARS = {"NONE": 0, "NEWTRUE": 0, "NEWFALSE": 0, "BININT": 4, "BININT1": 1, "BININT2": 2, "BINFLOAT": 8}
COUNT_WIDTHS = {"LONG1": 1, "SHORT_BINSTRING": 1, "SHORT_BINUNICODE": 1, "SHORT_BINBYTES": 1, "LONG4": 4,
                "BINSTRING": 4, "BINUNICODE": 4, "BINBYTES": 4, "BINUNICODE8": 8, "BINBYTES8": 8, "BYTEARRAY8": 8}
FILLS = {"APPEND": 1, "SETITEM": 2}
MARKED_FILLS = {"APPENDS", "SETITEMS", "ADDITEMS"}
COPY_FACTOR, COPY_FLOOR = 10, 4 << 20


class Modelled:
    """What the model knows of an object on the stack or in the memo: its kind ("none" and "scalar",
    "tuple", "dict", "container", "object", "global"), for a scalar what it spells (bytes, characters,
    digits), for a tuple what its scalars spell and, for a pair of dicts (or None and a dict), the dicts:
    the state form of an object with slots."""

    def __init__(self, kind, payload=0, parts=()):
        self.kind = kind
        self.payload = payload
        self.parts = parts


def spelled(stream, opcode, position):
    """What the scalar pushed by `opcode` at `position` spells, as the stream writes it."""
    if opcode in LINE_SCALARS:
        return stream.index(b"\n", position + 1) - position - 1
    if opcode in FIXED_SCALARS:
        return FIXED_SCALARS[opcode]
    width = COUNT_WIDTHS[opcode]
    return int.from_bytes(stream[position + 1:position + 1 + width], "little")


class ModelStop(Exception):
    pass


def model_refusal(stream):
    """Why the loader must refuse the stream, as far as state, items and copies go, or None."""
    stack, marks, memo = [], [], {}
    stated, given, copied = set(), set(), [0]
    limit = COPY_FACTOR * len(stream) + COPY_FLOOR

    def pop(count=1):
        if len(stack) - count < (marks[-1] if marks else 0):
            raise ModelStop
        taken = stack[len(stack) - count:]
        del stack[len(stack) - count:]
        return taken

    def marked():
        if not marks:
            raise ModelStop
        first = marks.pop()
        taken = stack[first:]
        del stack[first:]
        return taken

    def filled(target, opcode):
        if id(target) in stated:
            return "applies %s to an object after its state" % opcode
        if id(target) in given:
            return "applies %s to a dict after giving it as state" % opcode
        return None

    def called(arguments):
        copied[0] += arguments.payload if arguments.kind == "tuple" else 0
        return "copies %d bytes through its calls, past %d" % (copied[0], limit) if copied[0] > limit else None

    def tuple_of(items):
        parts = ()
        if len(items) == 2 and items[0].kind in ("dict", "none") and items[1].kind == "dict":
            parts = [item for item in items if item.kind == "dict"]
        return Modelled("tuple", sum(item.payload for item in items if item.kind in ("scalar", "none")), parts)

    def top():
        taken = pop()[0]
        stack.append(taken)
        return taken

    try:
        for opcode, argument, position in pickletools.genops(stream):
            name = opcode.name
            why = None
            if name in SCALARS:
                stack.append(Modelled("none" if name == "NONE" else "scalar", spelled(stream, name, position)))
            elif name == "MARK":
                marks.append(len(stack))
            elif name == "POP":
                if marks and marks[-1] == len(stack):
                    marks.pop()
                else:
                    pop()
            elif name == "POP_MARK":
                marked()
            elif name == "DUP":
                stack.append(top())
            elif name in ("EMPTY_TUPLE", "TUPLE1", "TUPLE2", "TUPLE3"):
                stack.append(tuple_of(pop(int(name[-1]) if name[-1].isdigit() else 0)))
            elif name == "TUPLE":
                stack.append(tuple_of(marked()))
            elif name in ("EMPTY_LIST", "EMPTY_DICT", "EMPTY_SET"):
                stack.append(Modelled("dict" if name == "EMPTY_DICT" else "container"))
            elif name in ("LIST", "DICT", "FROZENSET"):
                marked()
                stack.append(Modelled("dict" if name == "DICT" else "container"))
            elif name in FILLS:
                pop(FILLS[name])
                why = filled(top(), name)
            elif name in MARKED_FILLS:
                marked()
                why = filled(top(), name)
            elif name == "BUILD":
                state = pop()[0]
                target = top()
                if target.kind != "object":
                    raise ModelStop  # the loader gives state only to objects the stream built
                why = "gives an object state twice" if id(target) in stated else None
                stated.add(id(target))
                given.update(id(part) for part in ([state] if state.kind == "dict" else state.parts))
            elif name in ("GLOBAL", "STACK_GLOBAL"):
                if name == "STACK_GLOBAL":
                    pop(2)
                stack.append(Modelled("global"))
            elif name in ("REDUCE", "NEWOBJ"):
                arguments = pop()[0]
                pop()
                why = called(arguments)
                stack.append(Modelled("object"))
            elif name == "NEWOBJ_EX":
                arguments = pop(2)[0]
                pop()
                why = called(arguments)
                stack.append(Modelled("object"))
            elif name in ("PUT", "BINPUT", "LONG_BINPUT"):
                memo[argument] = stack[-1]
            elif name == "MEMOIZE":
                memo[len(memo)] = stack[-1]
            elif name in ("GET", "BINGET", "LONG_BINGET"):
                stack.append(memo[argument])
            elif name in ("PROTO", "FRAME", "STOP", "READONLY_BUFFER"):
                pass
            else:
                raise ModelStop
            if why:
                return why
    except (ModelStop, ValueError, KeyError, IndexError):
        pass  # the loader's own checks stop such a stream
    return None


def attribute_refusal(cls, key, value):
    """Why an object of `cls` may not hold `key` set to `value` as its own attribute, or None."""
    if type(key) is not str:
        return "a key that is not a text"
    if len(key) >= 4 and key.startswith("__") and key.endswith("__"):
        return "a special name"
    for base in cls.__mro__:
        if key in vars(base):
            found = vars(base)[key]
            if isinstance(found, type) or callable(found) or hasattr(type(found), "__get__"):
                return "a name its class has as %r" % (found,)
            break
    if isinstance(value, type) or any(is_maker(value, qualname) for qualname in MAKERS.values()):
        return "a global it was handed, %r" % (value,)
    return None


def check_attributes(roots, stream, most=10000):
    """The objects the load built (up to `most` of them, from the roots on) hold only data attributes."""
    seen, todo = set(), list(roots)
    while todo and len(seen) < most:
        held = todo.pop()
        if id(held) in seen:
            continue
        seen.add(id(held))
        if type(held) in HANDED_ON and not isinstance(held, type) and hasattr(held, "__dict__"):
            for key, attribute in vars(held).items():
                why = attribute_refusal(type(held), key, attribute)
                if why:
                    raise AssertionError("%r loaded a %s whose attribute %r is %s" % (stream, type(held).__name__,
                                                                                     key, why))
            todo.extend(vars(held).values())
        if isinstance(held, dict):
            todo.extend(dict.keys(held))
            todo.extend(dict.values(held))
        elif type(held) in (list, tuple, set, frozenset, collections.deque):
            todo.extend(held)


# Classes a stream can name whose attributes could be set: the package's dictionaries and the
# standard library's data types written in Python.
WATCHED_CLASSES = (QDict, CmdDict, collections.Counter, collections.OrderedDict)


def class_attributes():
    return [dict(vars(cls)) for cls in WATCHED_CLASSES]


def check_damaged(decoder):
    original = snapshot(decoder)
    try:
        stream = dill.dumps(original, protocol=(4, 2, 0, 5)[decoder.byte() % 4])
    except RecursionError:
        return
    load_stream("damaged", damaged(decoder, stream))


# --- traffic files -------------------------------------------------------------------------------

def plain_cells(line):
    return [text.strip() for text in line.strip().split("|") if text != ""]


def is_rule(line):
    """A line of the frame: only "+", "-" and "|" between its blanks, at least one "-"."""
    text = line.strip()
    return bool(text) and set(text) <= set("+-|") and "-" in text


def plain_rows(path):
    """Every line that is neither a rule nor the header (what lies between the first two rules when the
    text opens with a rule and holds three or more)."""
    with open(path) as stream:
        lines = stream.read().splitlines()
    rules = [is_rule(line) for line in lines]
    start = rules.index(True, 1) + 1 if rules and rules[0] and sum(rules) >= 3 else 0
    return [plain_cells(line) for line, rule in zip(lines[start:], rules[start:]) if not rule]


def refusal(rows):
    """The error of the first cell a table file cannot hold, in row order: its text holds a line break
    (any that splitting lines honours) or a "|", else a character the file's encoding cannot write."""
    for number, row in enumerate(rows, 1):
        for column, cell in zip(COLUMNS, row):
            why = cell_refusal(str(cell))
            if why:
                return ("error", ValueError, "Traffic profile row %d cannot be saved: its '%s' cell %r %s"
                        % (number, column, str(cell), why))
    return None


def cell_refusal(text):
    for char in text:
        if len(("a" + char + "a").splitlines()) > 1:
            return "holds a line break, and a table file keeps each row on one line"
        if char == "|":
            return "holds a '|', which parts the cells of a table file"
    encoding = codecs.lookup(locale.getpreferredencoding(False)).name
    try:
        text.encode(encoding)
    except UnicodeEncodeError as error:
        return "holds %r, which a table file written in %s cannot hold" % (error.object[error.start], encoding)
    return None


def outcome(call, *args, **kwargs):
    try:
        return ("ok", call(*args, **kwargs))
    except (ValueError, yaml.YAMLError) as error:
        return ("error", type(error), str(error))


def check_traffic_table(decoder):
    table = prettytable.PrettyTable()
    table.field_names = COLUMNS
    rows = [[CELLS[decoder.byte() % len(CELLS)] for _ in COLUMNS] for _ in range(decoder.byte() % 4)]
    for row in rows:
        table.add_row(row)
    workdir.clear(FOLDER)
    path = os.path.join(FOLDER, "traffic_profile")
    saved = decoder.byte() % 4 != 0
    if saved:
        earlier = b"an earlier golden table\n"
        with open(path, "wb") as stream:
            stream.write(earlier)
        refused = refusal(rows)
        done = outcome(profile.pickle_traffic, table, location=FOLDER)
        if refused or done[0] != "ok":
            with open(path, "rb") as stream:
                kept = stream.read()
            if done != refused or kept != earlier:
                raise AssertionError("saving %r gave %r, expected %r; the file then held %r" % (rows, done, refused, kept))
            return
    else:
        with open(path, "wb") as stream:
            stream.write(decoder.data[decoder.pos:])
    expected = outcome(plain_rows, path)
    read = outcome(profile.unpickle_traffic, path)
    if expected[0] == "ok" and any(len(row) != len(COLUMNS) for row in expected[1]):
        if read[0] != "error" or read[1] is not ValueError:
            raise AssertionError("%r read from rows %r" % (read, expected))
        return
    read = read if read[0] != "ok" else ("ok", [list(row) for row in read[1].rows])
    if read != expected:
        raise AssertionError("table rows %r, file rows %r" % (read, expected))
    if saved and read[1] != [[str(cell).strip() for cell in row] for row in rows]:
        raise AssertionError("table saved with %r read back as %r" % (rows, read))


def load_yaml(path):
    return yamlcheck.load(path)


def check_stream_data(decoder):
    workdir.clear(FOLDER)
    os.makedirs(RUN_DIRECTORY)
    path = os.path.join(FOLDER, "streams.yaml")
    if decoder.byte() % 3:
        try:
            content = yaml.safe_dump(decoder.tree()).encode("utf-8", "surrogatepass")
        except (yaml.YAMLError, RecursionError):
            return
    else:
        content = decoder.data[decoder.pos:]
    with open(path, "wb") as stream:
        stream.write(content)
    try:
        expected = outcome(load_yaml, path)
        data = outcome(profile.unpickle_stream_data, path, copy=True, copy_file="copy")
    except RecursionError:
        return
    if data[0] != "ok" or expected[0] != "ok":
        if data != expected:
            raise AssertionError("stream data %r, YAML %r" % (data, expected))
        return
    if not same(data[1], expected[1]):
        raise AssertionError("stream data %r, YAML %r" % (data, expected))
    copied = load_yaml(os.path.join(RUN_DIRECTORY, "copy.yaml"))
    if not same(copied, data[1]):
        raise AssertionError("stream data copy %r of %r" % (copied, data))


def check(data):
    """A snapshot reads back equal to what was written; a damaged or crafted stream loads or fails with
    a loading error, gets only the data types and trusted classes the rules allow and imports no
    module it names unless the trust list covers it; a traffic table is refused, its file untouched, for
    the first cell the file cannot hold, else read back with every row saved (each cell without its outer
    blanks), and any file reads back as the rows its lines hold; stream data
    is the file's YAML document, and so is its copy."""
    decoder = Decoder(data, text_keys=True)
    (check_round_trip, check_damaged, check_crafted, check_traffic_table, check_stream_data)[decoder.byte() % 5](decoder)

"""Snapshot and traffic files of skelda.utils.profile: snapshots written and read back, damaged
snapshot streams read through the module's own restricted unpickler, the traffic profile table
saved and read back, and traffic stream data files.

Safety: snapshot streams here are never handed to an unpickler that can import any global. They are
read only through the module's `SnapshotUnpickler`, which the module reads as a global when it loads,
and this target puts a subclass of it in that place. The subclass first asks the module's own
`find_class` (the code under test), then hands the stream only plain data classes, and only those
that cannot be made to take gigabytes from a few bytes (no bytes, bytearray or range): any class the
module would accept beyond those is refused with the loader's own error, so no other class of a
trusted package is ever constructed; a class the module accepts from outside its allowed modules is a
finding. Streams whose lengths claim more bytes than the file holds, or whose memo indexes lie past
its end, are skipped: the stock loader allocates a claimed length before it reads, and a memo table
of twice the index it is given."""
import collections
import datetime
import decimal
import io
import json
import os
import pickle as std_pickle
import pickletools
import types

import dill
import prettytable
import yaml

import skelda.utils.profile as profile

from . import workdir
from .decode import TEXTS, Decoder

FOLDER = workdir.make("snapshot")
RUN_DIRECTORY = os.path.join(FOLDER, "run")
os.makedirs(RUN_DIRECTORY)
profile.runtime = types.SimpleNamespace(directory=RUN_DIRECTORY)  # where stream data copies go
profile.log = types.SimpleNamespace(info=lambda *args, **kwargs: None)  # quiet banners

SAFE_CLASSES = frozenset([bool, complex, dict, float, frozenset, int, list, set, slice, str, tuple,
                          collections.OrderedDict, collections.defaultdict, collections.deque, collections.Counter,
                          datetime.date, datetime.datetime, datetime.time, datetime.timedelta, datetime.timezone,
                          decimal.Decimal, type(None)])
SAFE_MODULES = ("builtins", "collections", "datetime", "decimal")
SAFE_PACKAGES = ("skelda", "trovan")
# Globals a damaged stream names: data types, code, dotted paths through a trusted module, odd names.
REFERENCES = (("builtins", "dict"), ("builtins", "getattr"), ("builtins", "bytes"), ("collections", "OrderedDict"),
              ("collections", "OrderedDict.__class__"), ("collections", "deque.__base__"),
              ("collections", "_sys.__loader__"), ("datetime", "datetime"), ("decimal", "Decimal"),
              ("os", "system"), ("posix", "system"), ("dill._dill", "_load_type"), ("dill._dill", "_create_function"),
              ("skelda.utils.profile", "Profile"), ("skelda.utils.profile", "os.DirEntry"),
              ("skelda.utils.profile", "json.JSONDecoder"), ("trovan.cli.utils", "subprocess.Popen"),
              ("skelda.nothing_here", "X"), ("skelda", "\udcff"), ("\udcff", "x"), ("builtins", "list.__class__"),
              ("__builtin__", "set"), ("collections", "abc.Mapping"))
TYPE_NAMES = ("list", "dict", "bytes", "range", "NoneType", "CodeType", "type", "\udcff")
COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
           "Rx Frame Rate", "Loss %", "Outage (seconds)"]
CELLS = ("1/1", "1/2 -> 2/1", "stream-1", "100", "0", "0.5", "12.25", "|", "a|b", "", " pad ", "--------",
         "Outage (seconds)", "\udcff", "é", "\u754c\u754c", "x\ny", "x\x0by", "-")
LOAD_ERRORS = (std_pickle.UnpicklingError, EOFError, ValueError, TypeError, KeyError, IndexError, AttributeError,
               ImportError, ArithmeticError, RecursionError)


# --- snapshots -----------------------------------------------------------------------------------

def is_safe_class(cls):
    module = getattr(cls, "__module__", None)
    return isinstance(module, str) and (module in SAFE_MODULES or module.split(".")[0] in SAFE_PACKAGES)


class FuzzUnpickler(profile.SnapshotUnpickler):
    def find_class(self, module, name):
        found = super().find_class(module, name)
        if isinstance(found, type):
            if not is_safe_class(found):
                raise AssertionError("SnapshotUnpickler gave %r for %r.%r" % (found, module, name))
            if found not in SAFE_CLASSES:
                raise std_pickle.UnpicklingError("%r: not loaded while fuzzing" % found)
            return found
        if (module, name) != ("dill._dill", "_load_type"):
            raise AssertionError("SnapshotUnpickler gave %r for %r.%r" % (found, module, name))
        load_type = found  # the module's stand-in for dill's type loader

        def checked_type(type_name):
            loaded = load_type(type_name)
            if loaded not in SAFE_CLASSES:
                raise std_pickle.UnpicklingError("%r: not loaded while fuzzing" % loaded)
            return loaded

        return checked_type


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


def frame_fits(stream):
    """Every opcode parses, no frame claims more than the stream holds, and no memo index lies past
    the stream's length: the stock loader grows its memo table to twice the index it is given."""
    try:
        for opcode, argument, position in pickletools.genops(stream):
            if opcode.name == "FRAME" and argument > len(stream) - position:
                return False
            if opcode.name in ("PUT", "BINPUT", "LONG_BINPUT") and argument > len(stream):
                return False
    except Exception:  # noqa: BLE001 - a stream the disassembler cannot read is not loaded
        return False
    return True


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
        type_name = TYPE_NAMES[decoder.byte() % len(TYPE_NAMES)].encode("utf-8", "surrogatepass")
        call = b"\x8c" + bytes([len(type_name)]) + type_name + b"\x85R" if decoder.byte() % 2 else b")R"
        return pushed + call + b"0"
    return pushed + b"0"


def damaged(decoder, stream):
    for _ in range(1 + decoder.byte() % 3):
        if len(stream) < 3:
            break
        kind = decoder.byte() % 4
        boundaries = [position for _, _, position in pickletools.genops(stream)] if frame_fits(stream) else [2]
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


def check_damaged(decoder):
    original = snapshot(decoder)
    try:
        stream = dill.dumps(original, protocol=(4, 2, 0, 5)[decoder.byte() % 4])
    except RecursionError:
        return
    stream = damaged(decoder, stream)
    if not frame_fits(stream):
        return
    path = os.path.join(FOLDER, "damaged")
    with open(path, "wb") as file:
        file.write(stream)
    try:
        profile.unpickle(path)
    except LOAD_ERRORS:
        pass


# --- traffic files -------------------------------------------------------------------------------

def plain_cells(line):
    return [text.strip() for text in line.strip().split("|") if text != ""]


def plain_rows(path):
    with open(path) as stream:
        text = stream.read()
    return [plain_cells(line) for line in text.splitlines() if "--------" not in line and "Outage (seconds)" not in line]


def is_clean(cell):
    return cell and cell == cell.strip() and "|" not in cell and len(cell.splitlines()) == 1 and \
        "--------" not in cell and "Outage (seconds)" not in cell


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
        try:
            profile.pickle_traffic(table, location=FOLDER)
        except UnicodeEncodeError:
            return  # a cell the file's encoding cannot write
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
    if saved and all(is_clean(cell) for row in rows for cell in row) and read[1] != rows:
        raise AssertionError("table saved with %r read back as %r" % (rows, read))


def load_yaml(path):
    with open(path) as stream:
        return yaml.safe_load(stream)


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
    """A snapshot reads back equal to what was written; a damaged one loads or fails with a loading
    error, and never gives a class from outside the allowed modules; the traffic table reads back
    the rows its file holds (the saved rows, when their cells survive the text layout); stream data
    is the file's YAML document, and so is its copy."""
    decoder = Decoder(data, text_keys=True)
    (check_round_trip, check_damaged, check_damaged, check_traffic_table, check_stream_data)[decoder.byte() % 5](decoder)

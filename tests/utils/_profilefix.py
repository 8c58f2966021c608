"""Fixture devices, testbed, ops class and an in-process parallel call for the profile tests."""
import copy
import pickle as std_pickle

import dill
import pytest

import skelda.utils.profile as profile
from trovan.jobrun import runtime


class Device(object):
    """A device whose show commands give canned parser output; a command it lacks fails."""

    def __init__(self, name, alias=None, outputs=None):
        self.name = name
        self.alias = alias
        self.outputs = outputs or {}

    def parse(self, command):
        if command not in self.outputs:
            raise ValueError("no parser for %r" % command)
        return copy.deepcopy(self.outputs[command])

    def __repr__(self):
        return "Device(%s)" % self.name


class Testbed(object):
    __test__ = False

    """Devices found by name or alias; `find_devices(aliases=[...])` as the configuration testbed answers."""

    def __init__(self, *devices):
        self.devices = {}
        for device in devices:
            self.devices[device.name] = device
            if device.alias:
                self.devices[device.alias] = device
        self.found = []

    def find_devices(self, aliases=None):
        self.found.append(aliases)
        unique = {id(d): d for d in self.devices.values()}
        return [d for d in unique.values() if d.alias in aliases]


class Ops(object):
    """An ops object whose learned state is the device's name; serialised by its own pickle."""

    learned = True

    def __init__(self, device):
        self.device_name = device.name
        self.info = {}

    def learn(self):
        self.info = {"state": "learned on %s" % self.device_name}

    def pickle(self, obj):
        return b"OPS" + dill.dumps(obj)

    def unpickle(self, data):
        assert data[:3] == b"OPS"
        return dill.loads(data[3:])

    def __eq__(self, other):
        return type(other) is Ops and vars(self) == vars(other)

    def __repr__(self):
        return "Ops(%s)" % self.device_name


def learned(device):
    """The ops object a worker learns on the device."""
    ops = Ops(device)
    ops.learn()
    return ops


class RecordingPcall(object):
    """The parallel call, in process: each worker gets a deep copy of the common keyword arguments,
    as a forked worker would, and every call is recorded."""

    def __init__(self):
        self.calls = []

    def __call__(self, fn, ckwargs=None, device=()):
        self.calls.append({"fn": fn, "ckwargs": copy.deepcopy(ckwargs), "device": device})
        return [fn(device=d, **copy.deepcopy(ckwargs)) for d in device]


class Stored(object):
    """Records what `pickle` is asked to store."""

    def __init__(self):
        self.calls = []

    def __call__(self, pts, location=None, pts_name=None):
        self.calls.append((copy.deepcopy(pts), location, pts_name))


@pytest.fixture
def rundir(tmp_path, monkeypatch):
    monkeypatch.setattr(runtime, "directory", str(tmp_path))
    return tmp_path


@pytest.fixture
def pcall(monkeypatch):
    recorder = RecordingPcall()
    monkeypatch.setattr(profile, "pcall", recorder)
    monkeypatch.setattr(profile, "load_class", lambda entry, device: Ops)
    return recorder


@pytest.fixture
def stored(monkeypatch):
    recorder = Stored()
    monkeypatch.setattr(profile, "pickle", recorder)
    return recorder


# Snapshot streams written by hand, opcode by opcode.

GLOBAL, REDUCE, NEWOBJ, BUILD, MARK, TUPLE = (std_pickle.STACK_GLOBAL, std_pickle.REDUCE, std_pickle.NEWOBJ,
                                              std_pickle.BUILD, std_pickle.MARK, std_pickle.TUPLE)


def opcodes(items):
    for item in items:
        if isinstance(item, str):
            raw = item.encode()
            yield std_pickle.SHORT_BINUNICODE + bytes([len(raw)]) + raw
        elif isinstance(item, int):
            raw = item.to_bytes(item.bit_length() // 8 + 1, "little", signed=True)
            yield std_pickle.LONG1 + bytes([len(raw)]) + raw
        elif isinstance(item, list):
            yield from opcodes(item)
        else:
            yield item


def stream(*items):
    """A protocol 4 stream of the items: a text or an int is pushed, bytes are opcodes, lists are spliced."""
    return std_pickle.PROTO + b"\x04" + b"".join(opcodes(items)) + std_pickle.STOP


def call(module, name, *arguments):
    """module.name(*arguments)."""
    return [module, name, GLOBAL, MARK, *arguments, TUPLE, REDUCE]


def load_type(name, *arguments):
    """dill's form of a builtin type, called with the arguments."""
    return [call("dill._dill", "_load_type", name), MARK, *arguments, TUPLE, REDUCE]


def memo_number(opcode, number, width):
    return opcode + number.to_bytes(width, "little")


def refusal_and_peak_memory(payload, tmp_path):
    """The error unpickle raises for the payload, and the most memory it took meanwhile."""
    import tracemalloc

    path = tmp_path / "golden"
    path.write_bytes(payload)
    tracemalloc.start()
    try:
        with pytest.raises(std_pickle.UnpicklingError) as error:
            profile.unpickle(str(path))
        return error.value, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()

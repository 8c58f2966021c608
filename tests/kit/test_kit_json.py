"""The native writer of learned files' JSON (kit/json.hpp), through _fileprobe.sorted_json: its text is
json.dumps(data, indent=..., sort_keys=True)'s, byte for byte, and so is every error."""
import json
import math
import random
import struct
import sys
from collections import OrderedDict

import pytest

import _fileprobe as fp


def dumps(data, indent=2):
    return json.dumps(data, indent=indent, sort_keys=True)


def outcome(call):
    try:
        return "text", call()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return type(error), str(error)


def same_as_json(data, indent=2):
    ours, theirs = outcome(lambda: fp.sorted_json(data, indent)), outcome(lambda: dumps(data, indent))
    assert ours == theirs, data


# --- random parser outputs --------------------------------------------------------------------------

TEXT_POOL = ["", "a", "Gi0/0", "caf\u00e9", "\u2028\u2029", "\U0001f600", "\ud800", "\udfff", "\x00\x1f\x7f",
             "\"\\/\b\f\n\r\t", "\uffff", "\u0100\u07ff", "~ ", "10.0.0.1/24"]


def random_text(rng):
    if rng.random() < 0.5:
        return rng.choice(TEXT_POOL)
    return "".join(chr(rng.choice([rng.randrange(0x20, 0x7f), rng.randrange(0, 0x20), rng.randrange(0x80, 0x800),
                                   rng.randrange(0x800, 0x10000), rng.randrange(0x10000, 0x110000)]))
                   for _ in range(rng.randrange(12)))


def random_float(rng):
    special = [0.0, -0.0, 1.0, -1.5, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 1e22, 1e-7, 5e-324,
               2.2250738585072014e-308, 1.7976931348623157e308, math.nan, math.inf, -math.inf, 123456789.125]
    if rng.random() < 0.5:
        return rng.choice(special)
    return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]  # any bit pattern, NaNs included


def random_int(rng):
    return rng.choice([0, 1, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64, rng.getrandbits(200),
                       -rng.getrandbits(1000), rng.randrange(-10 ** 6, 10 ** 6)])


def random_scalar(rng):
    kind = rng.randrange(7)
    return [lambda: random_text(rng), lambda: random_float(rng), lambda: random_int(rng), lambda: True,
            lambda: False, lambda: None, lambda: rng.randrange(100)][kind]()


def random_key(rng, kind):
    return {"text": lambda: random_text(rng), "int": lambda: random_int(rng),
            "float": lambda: random_float(rng), "bool": lambda: rng.random() < 0.5}[kind]()


def random_value(rng, depth):
    if depth > 5 or rng.random() < 0.35:
        return random_scalar(rng)
    shape = rng.randrange(4)
    size = rng.choice([0, 1, 2, 5])
    if shape == 0:
        return [random_value(rng, depth + 1) for _ in range(size)]
    if shape == 1:
        return tuple(random_value(rng, depth + 1) for _ in range(size))
    kind = rng.choice(["text"] * 6 + ["int", "float", "bool"])  # one kind of key per dict: json sorts them
    return {random_key(rng, kind): random_value(rng, depth + 1) for _ in range(size)}


@pytest.mark.parametrize("seed", range(40))
def test_random_parser_outputs_are_written_as_json_writes_them(seed):
    rng = random.Random(seed)
    for _ in range(25):
        data = {"info": random_value(rng, 0), "_exclude": [random_text(rng)]}
        same_as_json(data, indent=rng.choice([2, 2, 0, 4, -1]))


# --- the cases that matter, one by one ----------------------------------------------------------------

@pytest.mark.parametrize("data", [
    {}, [], (), [[]], {"a": {}}, [{}, [], ()],
    {"b": 1, "a": 2, "B": 3, "\u00e9": 4, "\U0001f600": 5, "\uffff": 6, "": 7},  # code point order
    {2: "x", 10: "y", -1: "z"}, {1.5: 1, 0.25: 2, math.inf: 3}, {True: 1, False: 2}, {None: 1},
    {1: "int one"}, {1.0: "float one"},
    [10 ** 100, -(2 ** 64), 2 ** 63, 0.1, 1e16, 1e-5, -0.0, math.nan, math.inf, -math.inf],
    "\ud83d\ude00 pair given as two lone surrogates", "\x7f DEL",
    [[[[[[[[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]]]]]]]]],
], ids=lambda data: type(data).__name__)
def test_edge_cases_are_written_as_json_writes_them(data):
    same_as_json(data)


class Text(str):
    def __str__(self):
        return "subclass"


class Number(int):
    def __repr__(self):
        return "subclass"


class Items(dict):
    def items(self):
        return [("only", "this")]


class Listed(list):
    def __iter__(self):
        return iter(["only this"])


@pytest.mark.parametrize("data", [
    {"text": Text("own")}, {Text("key"): 1}, [Number(5)], {Number(5): 1}, Items(a=1), [Items(a=1)], Listed([1, 2]),
    OrderedDict([("b", 1), ("a", 2)]), [set()], [1j], {(1, 2): 3}, {1: 2, "a": 3}, {True: 1, None: 2},
    [10 ** 5000], {10 ** 5000: 1}, [b"bytes"], [object()],
], ids=lambda data: type(data).__name__)
def test_other_data_is_left_to_json(data):
    """Subclasses, other types, keys json refuses or cannot sort, numbers past the digit limit: json's own
    text or error."""
    same_as_json(data)


def test_a_cycle_and_deep_nesting_are_json_s():
    looped = []
    looped.append(looped)
    assert outcome(lambda: fp.sorted_json(looped)) == (ValueError, "Circular reference detected")
    deep = leaf = []
    for _ in range(300):
        leaf.append([])
        leaf = leaf[0]
    same_as_json(deep)
    too_deep = []
    for _ in range(sys.getrecursionlimit()):
        too_deep = [too_deep]
    assert outcome(lambda: fp.sorted_json(too_deep))[0] is RecursionError

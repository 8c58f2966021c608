"""UsageMap.convert on a decoded tree, then traced reads with keys from the bytes."""
import collections

from skelda.parsekern.util.usagemap import UsageMap

from .decode import Decoder

NAMES = ("parser.Show", "", "\udcff", None, 0)
PARENTS = (None, [], ["x"], ["x", 1], [("t", None)])
ABSENT = object()


class Backwards(dict):
    """A dictionary that lists its items last first: conversion reads other kinds through items()."""

    def items(self):
        return reversed(list(dict.items(self)))


class OwnMap(UsageMap):
    pass


# The kinds of dictionary a tree may hold; the native conversion reads exact dicts and maps by their
# storage and the others through items().
KINDS = (dict, collections.OrderedDict, Backwards, UsageMap, OwnMap)


def recast(node, decoder, seen):
    """The tree with some of its dictionaries made other kinds (each dictionary once, so shared
    sub-structures stay shared and a dictionary holding itself still does)."""
    if id(node) in seen:
        return seen[id(node)]
    kind = KINDS[decoder.byte() % len(KINDS)]
    made = node if kind is dict else kind()
    seen[id(node)] = made
    for key, value in list(node.items()):
        made[key] = recast(value, decoder, seen) if isinstance(value, dict) else value
    return made


def items_of(mapping):
    """The pairs in the order conversion takes them."""
    if type(mapping) is dict or isinstance(mapping, UsageMap):
        return list(dict.items(mapping))
    return list(mapping.items())


class Model:
    """What the reads should give and record: the converted tree mirrored as plain dictionaries."""

    def __init__(self):
        self.required = set()  # paths that must be in the record
        self.allowed = set()   # paths that may be: those of every key read

    def read(self, mapping, key, leaf):
        path = dict.get(mapping.key_map, key)
        if path is None:
            return
        self.allowed.add(path)
        if leaf:
            self.required.add(path)


def expect_same(what, got, expected):
    if got != expected:
        raise AssertionError(f"{what}: {got!r}, the plain dictionary gives {expected!r}")


def check_converted(converted, source, name, prefix, depth=0):
    """Every dictionary became a map of the same items, each key with its full path."""
    if type(converted) is not UsageMap or converted.dictname != name:
        raise AssertionError(f"{converted!r} is no map recording under {name!r}")
    pairs = items_of(source)
    if list(dict.keys(converted)) != [key for key, _ in pairs]:
        raise AssertionError(f"keys {list(dict.keys(converted))!r} of {pairs!r}")
    for key, value in pairs:
        expect_same(f"path of {key!r}", converted.key_map[key], prefix + (key,))
        held = dict.__getitem__(converted, key)
        if isinstance(value, dict):
            check_converted(held, value, name, prefix + (key,), depth + 1)
        elif held is not value:
            raise AssertionError(f"the leaf under {key!r} is not the object converted")


def reads(decoder, root, keys, record, model):
    """Random reads on maps of the tree, each compared with the plain dictionary's answer."""
    mapping, mirror = root, dict(root)
    for _ in range(1 + decoder.count()):
        key = keys[decoder.byte() % len(keys)]
        kind = decoder.byte() % 9
        present = key in mirror
        if kind == 0:
            try:
                got = mapping[key]
            except KeyError:
                got = ABSENT
            expect_same(f"[{key!r}]", got, mirror.get(key, ABSENT))
            if present:
                model.read(mapping, key, type(got) is not UsageMap)
        elif kind == 1:
            got = mapping.get(key, ABSENT)
            expect_same(f"get({key!r})", got, mirror.get(key, ABSENT))
            if present:
                model.read(mapping, key, type(got) is not UsageMap)
        elif kind == 2:
            got = mapping.pop(key, ABSENT)
            expect_same(f"pop({key!r})", got, mirror.pop(key, ABSENT))
            if present:
                model.read(mapping, key, True)
        elif kind == 3:
            method = ("keys", "values", "items")[decoder.byte() % 3]
            expect_same(method, list(getattr(mapping, method)()), list(getattr(mirror, method)()))
            for each in mirror:
                model.read(mapping, each, True)
        elif kind == 4:
            copied = mapping.copy()
            expect_same("copy", copied, mirror)
            if type(copied) is not UsageMap or copied is mapping:
                raise AssertionError("a copy is a new map")
        elif kind == 5:
            expect_same("iteration", (list(mapping), len(mapping), key in mapping), (list(mirror), len(mirror), present))
        elif present:
            # Down into a nested map, if the key holds one.
            value = dict.__getitem__(mapping, key)
            if type(value) is UsageMap:
                mapping, mirror = value, dict(value)
    recorded = UsageMap.tracer.get(record, set())
    if not model.required <= recorded <= model.allowed:
        raise AssertionError(f"recorded {recorded!r}; read {model.allowed!r}, of which leaves {model.required!r}")


def check(data):
    """The converted tree equals its input, and reads give what the plain dictionary gives while the
    record names the paths of the leaves read, and only of keys read."""
    decoder = Decoder(data)
    tree = decoder.tree()
    if decoder.byte() % 2:
        tree = recast(tree, decoder, {})
    name = NAMES[decoder.byte() % len(NAMES)]
    parent = PARENTS[decoder.byte() % len(PARENTS)]
    UsageMap.tracer.clear()
    try:
        root = UsageMap.convert(tree, name, parent)
        check_converted(root, tree, name, tuple(parent or ()))
        if root != tree:
            raise AssertionError(f"converted {root!r} from {tree!r}")
    except RecursionError:
        return
    keys = list(tree) + [decoder.scalar() for _ in range(2)]
    for value in tree.values():
        if isinstance(value, dict):
            keys.extend(value)
    try:
        reads(decoder, root, keys, name, Model())
    except RecursionError:
        return

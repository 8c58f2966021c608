"""Stand-in: `Diff`, the differences of two learned objects with keys left out.

Objects are compared through their `__dict__`. An `exclude` entry drops every mapping key, at any
depth, that equals it or that it fully matches as a regular expression. The differences are those of
the native `DeltaMap`.
"""
import functools
import re

from skelda.ops.base.deltamap import DeltaMap


class _Exclusion(object):
    """Decides, once per distinct key, whether an exclusion list drops it."""

    def __init__(self, entries):
        self.equal = [e for e in entries]
        patterns = []
        for entry in entries:
            if isinstance(entry, str):
                try:
                    patterns.append(re.compile(entry))
                except re.error:
                    pass
        self.patterns = patterns
        self.known = {}

    def drops(self, key):
        try:
            return self.known[key]
        except KeyError:
            pass
        except TypeError:
            return self._decide(key)
        dropped = self.known[key] = self._decide(key)
        return dropped

    def _decide(self, key):
        if any(key == entry for entry in self.equal):
            return True
        return isinstance(key, str) and any(p.fullmatch(key) for p in self.patterns)


@functools.lru_cache(maxsize=64)
def _cached_exclusion(entries):
    return _Exclusion(entries)


def _exclusion(entries):
    entries = tuple(entries or ())
    try:
        return _cached_exclusion(entries)
    except TypeError:  # an unhashable entry
        return _Exclusion(entries)


def _plain(value, exclusion):
    """`value` as nested plain data: objects become their attributes, excluded keys are gone."""
    if isinstance(value, dict):
        drops = exclusion.drops
        return {k: _plain(v, exclusion) for k, v in value.items() if not drops(k)}
    if type(value) is list:
        return [_plain(v, exclusion) for v in value]
    if type(value) is tuple:
        return tuple(_plain(v, exclusion) for v in value)
    if hasattr(value, "__dict__") and not isinstance(value, type) and not callable(value):
        return _plain(vars(value), exclusion)
    return value


class Diff(object):
    def __init__(self, d1, d2, exclude=None, mode=None):
        self.d1 = d1
        self.d2 = d2
        self.exclude = list(exclude or [])
        self.mode = mode
        self.diffs = []

    def findDiff(self):
        exclusion = _exclusion(self.exclude)
        delta = DeltaMap(_plain(self.d1, exclusion), _plain(self.d2, exclusion))
        delta.findDiff()
        self.diffs = delta.diffs

    def __str__(self):
        return str(self.diffs)

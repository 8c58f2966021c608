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


def _is_object(value):
    return hasattr(value, "__dict__") and not isinstance(value, type) and not callable(value)


def _plain(value, exclusion):
    """`value` as nested plain data: objects become their attributes, excluded keys are gone."""
    if isinstance(value, dict):
        drops = exclusion.drops
        return {k: _plain(v, exclusion) for k, v in value.items() if not drops(k)}
    if type(value) is list:
        return [_plain(v, exclusion) for v in value]
    if type(value) is tuple:
        return tuple(_plain(v, exclusion) for v in value)
    if _is_object(value):
        return _plain(vars(value), exclusion)
    return value


def _mapping(value):
    """The mapping a value is compared as (an object's attributes), or None for any other value."""
    if isinstance(value, dict):
        return value
    return vars(value) if _is_object(value) else None


def _differing(before, after, exclusion):
    """The parts of two mappings that can differ once excluded keys are gone, as two plain mappings.

    Equal values (compared natively, whatever they hold) cannot differ below, so only the unequal
    branches are walked; the result gives DeltaMap the same differences as the whole pruned data,
    each side keeping its own key order.
    """
    drops = exclusion.drops
    changed = {}
    for key, old in before.items():
        if key in after and not drops(key):
            new = after[key]
            if old is new or old == new:
                continue
            old_map, new_map = _mapping(old), _mapping(new)
            if old_map is not None and new_map is not None:
                changed[key] = _differing(old_map, new_map, exclusion)
            else:
                old, new = _plain(old, exclusion), _plain(new, exclusion)
                if old != new:
                    changed[key] = (old, new)
    reduced_before = {k: changed[k][0] if k in changed else _plain(v, exclusion)
                      for k, v in before.items() if (k in changed or k not in after) and not drops(k)}
    reduced_after = {k: changed[k][1] if k in changed else _plain(v, exclusion)
                     for k, v in after.items() if (k in changed or k not in before) and not drops(k)}
    return reduced_before, reduced_after


class Diff(object):
    def __init__(self, d1, d2, exclude=None, mode=None):
        self.d1 = d1
        self.d2 = d2
        self.exclude = list(exclude or [])
        self.mode = mode
        self.diffs = []

    def findDiff(self):
        exclusion = _exclusion(self.exclude)
        before, after = _mapping(self.d1), _mapping(self.d2)
        if before is not None and after is not None:
            before, after = _differing(before, after, exclusion)
        else:
            before, after = _plain(self.d1, exclusion), _plain(self.d2, exclusion)
        delta = DeltaMap(before, after)
        delta.findDiff()
        self.diffs = delta.diffs

    def __str__(self):
        return str(self.diffs)

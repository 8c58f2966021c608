"""Stand-in: flattened dictionaries.

`ListDict(nested)` lists a nested dictionary as leaves (key path, value), one per leaf value, in key
order; list elements are reached through `IndexMarker` path elements; empty dicts and lists are leaves
of their own, so `ListDict(d).reconstruct() == d` for parser output.
"""
from collections import namedtuple

__all__ = ["ListDict", "IndexMarker", "Leaf"]


class IndexMarker:
    """A list position in a key path."""

    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index

    def __eq__(self, other):
        return isinstance(other, IndexMarker) and other.index == self.index

    def __hash__(self):
        return hash(("IndexMarker", self.index))

    def __repr__(self):
        return "IndexMarker(%d)" % self.index

    def __reduce__(self):
        return (IndexMarker, (self.index,))


Leaf = namedtuple("Leaf", ["path", "value"])


def _flatten(value, path, out):
    if isinstance(value, dict) and value:
        for key, item in value.items():
            _flatten(item, path + (key,), out)
    elif isinstance(value, list) and value:
        for index, item in enumerate(value):
            _flatten(item, path + (IndexMarker(index),), out)
    elif path:
        out.append(Leaf(path, value))


class _ListSlots(dict):
    """A list under construction: list positions in the order first met."""


class ListDict(list):
    """A nested dictionary as an ordered list of leaves (path, value)."""

    def __init__(self, data=None):
        super().__init__()
        if isinstance(data, dict):
            _flatten(data, (), self)
        elif isinstance(data, (list, tuple)):
            for item in data:
                self.append(item)

    def append(self, leaf):
        path, value = leaf
        super().append(Leaf(tuple(path), value))

    def __getitem__(self, index):
        item = super().__getitem__(index)
        return ListDict(item) if isinstance(index, slice) else item

    def reconstruct(self):
        """A new nested dictionary holding every leaf's value at its path."""
        root = {}
        made = set()  # ids of the containers made here; a leaf's own dict is copied before it is written
        for path, value in self:
            if not path:
                continue
            node = root
            for key, next_key in zip(path, path[1:]):
                container = _ListSlots if isinstance(next_key, IndexMarker) else dict
                slot = key.index if isinstance(key, IndexMarker) else key
                child = node.get(slot)
                if not isinstance(child, container) or id(child) not in made:
                    child = node[slot] = container(child) if isinstance(child, container) else container()
                    made.add(id(child))
                node = child
            last = path[-1]
            node[last.index if isinstance(last, IndexMarker) else last] = value
        return _finish(root)


def _finish(node):
    if isinstance(node, _ListSlots):
        return [_finish(item) for item in node.values()]
    if isinstance(node, dict):
        return {key: _finish(item) for key, item in node.items()}
    return node

"""Stand-in: the framework's data structures."""
from .listdict import IndexMarker, Leaf, ListDict

__all__ = ["AttrDict", "IndexMarker", "ListDict"]


class AttrDict(dict):
    """A dictionary whose keys are also attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

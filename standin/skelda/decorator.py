"""Stand-in for the package's decorator module: `managedattribute`, a typed, defaulted attribute.

A managed attribute named N keeps an object's own value in the object's `__dict__` under "_N"; an
object without one reads the default. `type` converts (and so checks) every value stored; a read-only
attribute refuses assignment and deletion. `_inherit(obj)` copies the descriptor with every rule and
with `obj`'s current value as the default: a configuration object inheriting the attribute from its
parent thus keeps the parent's rules for a value of its own.
"""
_NO_DEFAULT = object()


class managedattribute(object):
    def __init__(self, name, default=_NO_DEFAULT, read_only=False, type=None, doc=None):
        self.__name__ = name
        self.__doc__ = doc
        self.read_only = read_only
        self.type = type
        self._default = default
        self._storage = "_" + name

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        values = obj.__dict__
        if self._storage in values:
            return values[self._storage]
        if self._default is _NO_DEFAULT:
            raise AttributeError("%r object has no attribute %r" % (type(obj).__name__, self.__name__))
        return self._default

    def __set__(self, obj, value):
        if self.read_only:
            raise AttributeError("attribute %r is read-only" % self.__name__)
        if self.type is not None:
            value = self.type(value)
        obj.__dict__[self._storage] = value

    def __delete__(self, obj):
        if self.read_only:
            raise AttributeError("attribute %r is read-only" % self.__name__)
        try:
            del obj.__dict__[self._storage]
        except KeyError:
            raise AttributeError(self.__name__) from None

    def _inherit(self, obj):
        """A copy with the same rules whose default is `obj`'s current value (none if it has none)."""
        inherited = object.__new__(type(self))
        inherited.__dict__.update(self.__dict__)
        values = obj.__dict__
        if self._storage in values:
            inherited._default = values[self._storage]
        return inherited

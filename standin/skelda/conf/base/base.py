"""Stand-in for the configuration base classes.

`ConfigurableBase` carries a metaclass of its own and a cooperative initialiser; `Base` is the root of the
configuration objects (each has a `name`) and keeps a registry of its live instances per testbed;
`_find_objects` is the filter behind the configuration testbed's finders.
"""
import weakref


class ConfigurableMeta(type):
    """The configuration classes' own metaclass (it only marks them)."""


class ConfigurableBase(object, metaclass=ConfigurableMeta):
    def __init__(self, **kwargs):
        # Cooperative: the rest of the class order runs first (it may set defaults, such as a testbed's
        # `name`), then every keyword becomes an attribute.
        super().__init__()
        for key, value in kwargs.items():
            setattr(self, key, value)

    def _find_objects(self, *requirements, iterable, count=None, cls=object, obj_state=None, **kwargs):
        """Objects of `iterable` meeting every requirement.

        A positional requirement is a callable taking the object; a keyword names an attribute (attribute
        names joined by "__" walk an attribute path) and holds a value to match or a callable testing it;
        `cls` is the class the objects must have, `obj_state` their state (value or callable; None: any);
        `count` caps the result (None: all).
        """
        found = []
        for obj in iterable:
            if not isinstance(obj, cls):
                continue
            if obj_state is not None and not _matches(getattr(obj, "obj_state", None), obj_state):
                continue
            if not all(requirement(obj) for requirement in requirements):
                continue
            if not all(_matches(_attribute_path(obj, name), wanted) for name, wanted in kwargs.items()):
                continue
            found.append(obj)
            if count is not None and len(found) >= count:
                break
        return found


_MISSING = object()


def _attribute_path(obj, name):
    for part in name.split("__"):
        obj = getattr(obj, part, _MISSING)
        if obj is _MISSING:
            return _MISSING
    return obj


def _matches(value, wanted):
    if value is _MISSING:
        return False
    if callable(wanted) and not isinstance(wanted, type):
        return bool(wanted(value))
    return value == wanted


class Base(ConfigurableBase):
    """A configuration object: it has a `name` and may belong to a testbed."""

    _instances = weakref.WeakSet()

    def __init__(self, name=None, testbed=None, **kwargs):
        self.name = name
        self.testbed = testbed
        Base._instances.add(self)
        super().__init__(**kwargs)

    @classmethod
    def _Base_instances(cls, testbed=None, subclasses=True):
        """The live instances of `cls` bound to `testbed` (of its subclasses too when `subclasses`)."""
        found = []
        for obj in list(Base._instances):
            if getattr(obj, "testbed", None) is not testbed:
                continue
            if (isinstance(obj, cls) if subclasses else type(obj) is cls):
                found.append(obj)
        return found

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


class FeatureBase(Base):
    """A configuration feature."""


class DeviceFeature(FeatureBase):
    """A feature configured on devices."""


class LinkFeature(FeatureBase):
    """A feature configured on links."""


class InterfaceFeature(FeatureBase):
    """A feature configured on interfaces."""

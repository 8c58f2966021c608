"""A plain-Python transcription of the configuration attribute classes, the peer of bench_attributes.py.

It follows the same rules as skelda.conf.base.attributes (what bench_attributes.py times): the read and
write sides of inheritance, the sub-attribute dictionaries, the selection helper's value, namespace and
mapping walks and its restricted formatter. Only what the benchmark drives is transcribed.
"""
import logging
import string
import warnings
from collections import UserDict, defaultdict
from collections.abc import Mapping, Sized
from copy import copy
from inspect import isclass, ismethod

from skelda.conf.base.base import Base, ConfigurableBase
from skelda.decorator import managedattribute

log = logging.getLogger("bench.attributes.reference")
_marker = object()


class UnsupportedAttributeWarning(UserWarning):
    pass


def _PyType_Lookup(cls, name):
    try:
        mro = cls.__mro__
    except AttributeError:
        return None
    for base in mro:
        try:
            return base.__dict__[name]
        except KeyError:
            pass
    return None


class AttributesInheriter(object):
    parent = None

    def __init__(self, parent, **kwargs):
        if parent is not None:
            self.parent = parent
        super().__init__(**kwargs)

    def __inheritmanagedattribute__(self, name):
        if name.startswith("_") or name == "parent":
            return None
        parent = getattr(self, "parent", None)
        if parent is None:
            return None
        attr = getattr(type(parent), name, None)
        if attr is not None and isinstance(attr, managedattribute):
            candidate = attr._inherit(parent)
        else:
            ask = getattr(parent, "__inheritmanagedattribute__", None)
            candidate = ask(name) if ask else None
        if candidate is None:
            return None
        return candidate._inherit(self)

    def __getattribute__(self, name):
        if name.startswith("_") or name == "parent":
            return super().__getattribute__(name)
        return self.__getattribute_inherit__(name, test_inherit=False)

    def __getattribute_inherit__(self, name, test_inherit):
        if name.startswith("_") or name == "parent":
            return False if test_inherit else super().__getattribute__(name)
        cls = type(self)
        descr = _PyType_Lookup(cls, name)
        f = None
        if descr is not None:
            f = getattr(descr, "__get__", None)
            if f is not None and hasattr(descr, "__set__"):
                return False if test_inherit else f(self, cls)
        dct = getattr(self, "__dict__", None)
        if dct is not None:
            try:
                value = dct[name]
            except KeyError:
                pass
            else:
                return False if test_inherit else value
        if descr is None:
            descr = self.__inheritmanagedattribute__(name)
            if descr is not None:
                f = descr.__get__
            if f is not None:
                return ("_" + name not in self.__dict__) if test_inherit else f(self, cls)
            try:
                value = getattr(self.parent, name)
            except AttributeError:
                pass
            else:
                if not ismethod(value):
                    return True if test_inherit else value
        if f is not None:
            return False if test_inherit else f(self, cls)
        if descr is not None:
            return False if test_inherit else descr
        if test_inherit:
            return False
        raise AttributeError("'%s' object has no attribute '%s'" % (cls.__name__[:50], name))

    def __setattr__(self, name, value):
        if name.startswith("_") or name == "parent":
            return super().__setattr__(name, value)
        attr = _PyType_Lookup(type(self), name)
        if attr is not None:
            setter = getattr(attr, "__set__", None)
            if setter is not None:
                return setter(self, value)
        else:
            managed = self.__inheritmanagedattribute__(name)
            if managed is not None:
                return managed.__set__(self, value)
        dct = getattr(self, "__dict__", None)
        if dct is None:
            raise AttributeError(name)
        try:
            dct[name] = value
        except KeyError:
            raise AttributeError(name)

    def isinherited(self, name):
        return self.__getattribute_inherit__(name, test_inherit=True)


class SubAttributes(AttributesInheriter, ConfigurableBase):
    @property
    def testbed(self):
        return self.parent.testbed


class KeyedSubAttributes(SubAttributes):
    def __init__(self, parent, key=_marker):
        if key is not _marker:
            raise TypeError('{cls}.__init__ must consume the "key" argument!'.format(cls=type(self).__name__))
        super().__init__(parent=parent)


class DeviceSubAttributes(KeyedSubAttributes):
    device_name = managedattribute(name="device_name", read_only=True, doc="The device name (read-only key)")

    @property
    def device(self):
        try:
            return self.testbed.devices[self.device_name]
        except KeyError:
            raise AttributeError("%r object has no attribute %r" % (self.__class__.__name__, "device"))

    @classmethod
    def _assert_key_allowed(cls, key):
        if not isinstance(key, str):
            raise KeyError("Only string keys allowed")

    def __init__(self, parent, key):
        self._device_name = key
        super().__init__(parent=parent)


class InterfaceSubAttributes(KeyedSubAttributes):
    interface_name = managedattribute(name="interface_name", read_only=True, doc="The interface name (read-only key)")

    @classmethod
    def _assert_key_allowed(cls, key):
        if not isinstance(key, str):
            raise KeyError("Only string keys allowed")

    def __init__(self, parent, key):
        self._interface_name = key
        super().__init__(parent=parent)


class SanitizedDict(UserDict):
    def __contains__(self, key):
        return self._sanitize_key(key) in self.data

    def __getitem__(self, key):
        return super().__getitem__(self._sanitize_key(key))

    def __setitem__(self, key, item):
        key = self._sanitize_key(key)
        self._assert_key_allowed(key)
        item = self._sanitize_item(item)
        self._assert_item_allowed(item)
        self.data[key] = item

    def _sanitize_key(self, key):
        return key

    def _sanitize_item(self, item):
        return item

    def _assert_key_allowed(self, key):
        pass

    def _assert_item_allowed(self, item):
        pass


class SubAttributesDict(SanitizedDict):
    def __init__(self, cls, parent, parent_keys_attribute=None, *args, **kwargs):
        self._cls = cls
        self._parent = parent
        self._parent_keys_attribute = parent_keys_attribute
        for hook in ("_sanitize_key", "_assert_key_allowed", "_sort_key"):
            value = getattr(cls, hook, None)
            if value:
                setattr(self, hook, value)
        super().__init__(*args, **kwargs)

    def __iter__(self):
        if self._parent_keys_attribute is None:
            return super().__iter__()
        return (self._sanitize_key(k) for k in getattr(self._parent, self._parent_keys_attribute))

    def __len__(self):
        if self._parent_keys_attribute is None:
            return super().__len__()
        keys = getattr(self._parent, self._parent_keys_attribute)
        if not isinstance(keys, Sized):
            keys = list(keys)
        return len(keys)

    def _sanitize_key(self, key):
        if isinstance(key, Base):
            return getattr(key, "name", key)
        return key

    def __missing__(self, key):
        self._assert_key_allowed(key)
        if isclass(self._cls) and issubclass(self._cls, KeyedSubAttributes):
            item = self._cls(parent=self._parent, key=key)
        else:
            item = self._cls(parent=self._parent)
        self[key] = item
        return self[key]


class AttributesHelper(object):
    def __init__(self, obj, attributes=None):
        self.obj = obj
        self.attributes = self._create_attributes(attributes)

    def _create_attributes(self, attributes):
        if attributes is None:
            return None
        if isinstance(attributes, AttributesHelper):
            if attributes.obj is not None and attributes.obj is not self.obj:
                raise ValueError("Instantiating {} for a different object!".format(self.__class__.__name__))
            return copy(attributes.attributes)
        if isinstance(attributes, str):
            parts = attributes.split("__", 1)
            return self._create_attributes({parts[0]: parts[1] if len(parts) > 1 else None})
        if isinstance(attributes, (list, tuple)):
            if not attributes:
                return {}
            keys, rest = attributes[0], (attributes[1:] if len(attributes) > 1 else None)
            if isinstance(keys, (list, tuple)):
                return self._create_attributes({key: rest for key in keys})
            return self._create_attributes({keys: rest})
        if isinstance(attributes, Mapping):
            if "*" in attributes:
                fallback = attributes["*"]
                result = defaultdict(lambda: fallback, attributes)
                del result["*"]
                return result
            return copy(attributes)
        return {attributes: None}

    def value_generator(self, name, force=False, default=_marker, inherited=None):
        log.debug("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                  name, force, default, inherited)
        if not force and self.attributes is not None and name not in self.attributes:
            return
        try:
            value = getattr(self.obj, name)
        except AttributeError:
            value = None
        else:
            if inherited is not None and self.obj.isinherited(name) is not inherited:
                return
        if value is None:
            if default is _marker:
                return
            value = default
        log.debug("  yield: %r", value)
        yield value

    def namespace_generator(self, name, force=False, inherited=None):
        log.debug("namespace_generator(name=%r, force=%r, inherited=%r)", name, force, inherited)
        for value in self.value_generator(name, force=force, inherited=inherited):
            sub = None if self.attributes is None else self.attributes.get(name)
            helper = AttributesHelper(obj=value, attributes=sub)
            log.debug("  yield: %r, %r", value, helper)
            yield value, helper

    def mapping_items(self, name, keys=None, cmp=None, force=False, inherited=None, sort=False):
        log.debug("mapping_items(name=%r, keys=%r, force=%r,                   inherited=%r, sort=%r)",
                  name, keys, force, inherited, sort)
        for mapping, narrowed in self.namespace_generator(name, force=force, inherited=inherited):
            if not isinstance(mapping, Mapping):
                raise ValueError("attribute {} is not a mapping: {!r}".format(name, mapping))
            allowed = narrowed.attributes
            if allowed is None:
                allowed = defaultdict(type(None))
            sanitize = getattr(mapping, "_sanitize_key", None)
            if keys is None:
                key_set = set(mapping.keys())
            else:
                key_set = set(keys)
                if sanitize:
                    key_set = set(sanitize(k) for k in key_set)
            log.debug("  keys = %r", key_set)
            if sanitize:
                entries = list(allowed.items())
                allowed.clear()
                for k, v in entries:
                    allowed[sanitize(k)] = v
            log.debug("  allowed_sub_attributes = %r", allowed)
            if sort is not False:
                try:
                    key_set = sorted(key_set, key=getattr(mapping, "_sort_key", None) if sort is True else sort)
                except Exception:
                    pass
            for key in key_set:
                try:
                    value = mapping[key]
                except KeyError:
                    continue
                try:
                    sub = allowed[key]
                except KeyError:
                    if cmp is None:
                        continue
                    for selection_key, sub in allowed.items():
                        if cmp(value, selection_key):
                            break
                    else:
                        continue
                helper = AttributesHelper(obj=value, attributes=sub)
                log.debug("  yield: %r, %r, %r", key, value, helper)
                yield key, value, helper

    class Formatter(string.Formatter):
        class ValueNotAllowed(Exception):
            pass

        def __init__(self, attributes):
            self.attributes = attributes

        def get_value(self, key, args, kwargs):
            if isinstance(key, int):
                return args[key]
            if key in kwargs:
                return kwargs[key]
            options = {}
            for option in ("force", "default", "inherited"):
                if option + "_" + key in kwargs:
                    options[option] = kwargs[option + "_" + key]
                elif option in kwargs:
                    options[option] = kwargs[option]
            for value in self.attributes.value_generator(key, **options):
                break
            else:
                raise self.ValueNotAllowed(key)
            transform = kwargs["transform_" + key] if "transform_" + key in kwargs else kwargs.get("transform")
            if transform is None:
                return value
            if isinstance(transform, Mapping):
                try:
                    new = transform[value]
                except KeyError as e:
                    warnings.warn("{} = {!r}: {}".format(key, value, e), UnsupportedAttributeWarning)
                    raise self.ValueNotAllowed(key)
            else:
                try:
                    new = transform(value)
                except (ValueError, TypeError) as e:
                    warnings.warn("{} = {!r}: {}".format(key, value, e), UnsupportedAttributeWarning)
                    raise self.ValueNotAllowed(key)
            if new is None:
                raise self.ValueNotAllowed(key)
            return new

    def format(self, format_string, *args, **kwargs):
        formatter = self.Formatter(self)
        try:
            return formatter.format(format_string, *args, **kwargs)
        except formatter.ValueNotAllowed:
            return ""

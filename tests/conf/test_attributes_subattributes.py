"""Sub-attribute objects and the dictionaries that hold them: a feature's devices and their interfaces."""
import gc
import pickle
import weakref

import pytest

from skelda.conf.base.attributes import (
    AttributesHelper, DeviceSubAttributes, InterfaceSubAttributes, KeyedSubAttributes, SanitizedDict, SubAttributes,
    SubAttributesDict, _marker)
from skelda.conf.base.base import Base, ConfigurableBase, ConfigurableMeta


class Interface(Base):
    def __init__(self, name, device):
        super().__init__(name=name)
        self.device = device


class Device(Base):
    def __init__(self, name, os="zelk"):
        super().__init__(name=name)
        self.os = os
        self.interfaces = {}

    def add(self, name):
        self.interfaces[name] = Interface(name, self)
        return self.interfaces[name]


class FakeTestbed(object):
    def __init__(self, *devices):
        self.devices = {d.name: d for d in devices}


class Feature(Base):
    """A feature with per-device settings, each with per-interface settings."""

    def __init__(self, testbed, devices):
        super().__init__(name="ospf", testbed=testbed)
        self.devices = devices
        self.interfaces = [i for d in devices for i in d.interfaces.values()]
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)

    class DeviceAttributes(DeviceSubAttributes):
        def __init__(self, parent, key):
            self.interface_attr = SubAttributesDict(Feature.InterfaceAttributes, parent=self)
            super().__init__(parent, key)

    class InterfaceAttributes(InterfaceSubAttributes):
        pass


@pytest.fixture
def net():
    r1, r2 = Device("R1"), Device("R2", os="vexa")
    r1.add("Gi1"), r1.add("Gi2"), r2.add("Gi1")
    feature = Feature(FakeTestbed(r1, r2), [r1, r2])
    feature.area = "0"
    return feature, r1, r2


def test_class_tree():
    assert SubAttributes.__mro__[1:3] == (SubAttributes.__mro__[1], ConfigurableBase)
    assert type(SubAttributes) is ConfigurableMeta and type(DeviceSubAttributes) is ConfigurableMeta
    assert issubclass(DeviceSubAttributes, KeyedSubAttributes) and issubclass(InterfaceSubAttributes, KeyedSubAttributes)
    assert DeviceSubAttributes.device_name.__doc__ == "The device name (read-only key)"
    assert InterfaceSubAttributes.interface_name.__doc__ == "The interface name (read-only key)"


def test_feature_device_interface_chain(net):
    feature, r1, r2 = net
    dev = feature.device_attr["R1"]
    assert feature.device_attr[r1] is dev and dev.parent is feature
    assert dev.device_name == "R1" and dev.device is r1 and dev.os == "zelk" and dev.testbed is feature.testbed
    assert dev.area == "0" and dev.isinherited("area") and not dev.isinherited("device_name")
    intf = dev.interface_attr["Gi2"]
    assert intf.interface is r1.interfaces["Gi2"] and intf.device_name == "R1" and intf.area == "0"
    assert intf.isinherited("device_name")
    dev.area = "1"
    assert intf.area == "1" and feature.area == "0"
    assert repr(dev) == "<DeviceAttributes object at 0x%x for device 'R1' w/ parent %r>" % (id(dev), feature)
    assert repr(intf) == "<InterfaceAttributes object at 0x%x for interface 'Gi2' w/ parent %r>" % (id(intf), dev)
    for name in ("device_name", "testbed", "device", "os", "interfaces"):
        with pytest.raises(AttributeError):
            setattr(dev, name, 1)


def test_configuration_walked_through_mapping_items(net):
    feature, r1, r2 = net
    feature.device_attr["R1"].interface_attr["Gi1"].cost = 10
    lines = []
    top = AttributesHelper(feature, attributes="device_attr__*__interface_attr__*__cost")
    for name, dev, dev_attrs in top.mapping_items("device_attr", keys=feature.devices, sort=True):
        for intf_name, intf, intf_attrs in dev_attrs.mapping_items("interface_attr", keys=dev.device.interfaces, sort=True):
            lines.append(intf_attrs.format("{device_name} {interface_name} cost {cost}", force_device_name=True,
                                           force_interface_name=True))
    assert lines == ["R1 Gi1 cost 10", "", ""]  # the walk creates every device's and interface's entry
    assert sorted(feature.device_attr) == ["R1", "R2"] and sorted(feature.device_attr["R2"].interface_attr) == ["Gi1"]


def test_device_lookups_follow_the_testbed(net):
    feature, r1, r2 = net
    dev = feature.device_attr["R2"]
    del feature.testbed.devices["R2"]
    with pytest.raises(AttributeError, match=r"^'DeviceAttributes' object has no attribute 'device'$") as raised:
        dev.device
    assert isinstance(raised.value.__context__, KeyError)
    gen = dev.interfaces
    with pytest.raises(AttributeError, match="'device'"):
        next(gen)
    orphan = Feature.InterfaceAttributes(parent=Feature.DeviceAttributes(parent=feature, key="R9"), key="Gi1")
    with pytest.raises(AttributeError, match=r"^'InterfaceAttributes' object has no attribute 'device'$"):
        orphan.interface
    missing = feature.device_attr["R1"].interface_attr["Gi9"]
    with pytest.raises(AttributeError, match=r"^'InterfaceAttributes' object has no attribute 'interface'$"):
        missing.interface
    with pytest.raises(AttributeError):
        Feature.InterfaceAttributes(parent=object(), key="Gi1").interface


def test_interfaces_of_a_device_by_identity(net):
    feature, r1, r2 = net
    twin = Device("R1")
    feature.interfaces.append(Interface("Gi9", twin))  # an equal-named but distinct device
    dev = feature.device_attr["R1"]
    first, second = dev.interfaces, dev.interfaces
    assert [i.name for i in first] == ["Gi1", "Gi2"]
    assert next(second).name == "Gi1"


def test_keyed_constructors():
    class Unkeyed(KeyedSubAttributes):
        pass

    with pytest.raises(TypeError, match=r'^Unkeyed.__init__ must consume the "key" argument!$'):
        SubAttributesDict(Unkeyed, parent=object())["x"]
    assert Unkeyed(parent=None, key=_marker).parent is None
    with pytest.raises(TypeError):
        DeviceSubAttributes(parent=None)
    with pytest.raises(TypeError):
        DeviceSubAttributes(None, "R1", extra=1)
    with pytest.raises(AttributeError):
        DeviceSubAttributes(None, "R1").testbed
    assert DeviceSubAttributes(None, "R1").__dict__["_device_name"] == "R1"


# ---------------------------------------------------------------------------------------------
# SanitizedDict


class Lower(SanitizedDict):
    def _sanitize_key(self, key):
        return key.lower() if isinstance(key, str) else key

    def _assert_key_allowed(self, key):
        if key == "bad":
            raise KeyError("refused")

    def _assert_item_allowed(self, item):
        if item is None:
            raise ValueError("no None")


def test_sanitized_dict_hooks():
    d = Lower({"A": 1}, B=2)
    assert d.data == {"a": 1, "b": 2} and "A" in d and d["B"] == 2
    with pytest.raises(KeyError):
        d["bad"] = 1
    with pytest.raises(ValueError):
        d["c"] = None
    assert "bad" not in d and "c" not in d.data
    del d["A"]
    with pytest.raises(KeyError) as raised:
        del d["Z"]
    assert raised.value.args == ("z",)
    assert d.pop("B") == 2 and d.pop("X", None) is None
    with pytest.raises(KeyError):
        d.pop("X")
    assert d.setdefault("Q", 5) == 5 and d.data == {"q": 5}
    d.update({"R": 3})
    assert sorted(d.items()) == [("q", 5), ("r", 3)] and d == {"q": 5, "r": 3}
    assert repr(d) == repr(d.data)


def test_sanitized_dict_defaults():
    d = SanitizedDict()
    marker = object()
    d[marker] = None
    assert d[marker] is None and d.setdefault("k") is None
    with pytest.raises(KeyError):
        d["missing"]


# ---------------------------------------------------------------------------------------------
# SubAttributesDict


class Owner(object):
    def __init__(self, *keys):
        self.keys = list(keys)
        self.testbed = None


class Item(SubAttributes):
    pass


class Limited(KeyedSubAttributes):
    allowed_keys = ["R1", "R2"]

    def __init__(self, parent, key):
        self.key = key
        super().__init__(parent)


def test_missing_items_are_created_once_with_the_owner_as_parent():
    owner = Owner()
    d = SubAttributesDict(Item, parent=owner)
    item = d["x"]
    assert d["x"] is item and item.parent is owner and "key" not in item.__dict__
    assert SubAttributesDict(lambda parent: ("made", parent), parent=owner)["y"] == ("made", owner)
    keyed = SubAttributesDict(Limited, parent=owner)["R1"]
    assert keyed.key == "R1"


def test_key_checks():
    owner = Owner("R1", "R3")
    d = SubAttributesDict(Limited, owner, "keys")
    with pytest.raises(KeyError) as raised:
        d["R2"]
    assert raised.value.args == ("Limited's parent only accepts ['R1', 'R3'], not 'R2'",)
    with pytest.raises(KeyError) as raised:
        d["R3"]
    assert raised.value.args == ("Limited only accepts ['R1', 'R2'], not 'R3'",)
    assert "R2" not in d and not d.data
    devices = SubAttributesDict(DeviceSubAttributes, owner, "keys")
    assert devices["R9"].device_name == "R9"  # the item class's check replaces the dictionary's
    with pytest.raises(KeyError) as raised:
        devices[5]
    assert raised.value.args == ("Only string keys allowed",)
    with pytest.raises(KeyError):
        SubAttributesDict(DeviceSubAttributes, owner, None, {5: None})


def test_configuration_objects_stand_for_their_names():
    r1 = Device("R1")
    d = SubAttributesDict(DeviceSubAttributes, parent=Owner())
    item = d[r1]
    assert d["R1"] is item and r1 in d and list(d) == ["R1"]
    assert d.pop(r1) is item and r1 not in d
    d[r1] = item
    del d[r1]
    assert not d.data
    assert d.setdefault(r1) is None and d.data == {"R1": None}
    with pytest.raises(KeyError):
        d.pop("absent")
    assert d.pop("absent", None) is None and "absent" not in d.data


def test_parent_keyed_dictionary_follows_the_owner():
    owner = Owner("R1", "R2")
    d = SubAttributesDict(Item, owner, "keys")
    assert len(d) == 2 and list(d) == ["R1", "R2"] and "R1" not in d
    items = dict(d.items())
    assert sorted(items) == ["R1", "R2"] and all(i.parent is owner for i in items.values())
    owner.keys.append("R3")
    d["R3"]
    owner.keys = ["R2", "R1"]
    assert d.popitem()[0] == "R2"
    owner.keys = ["R1", "R4"]
    d.clear()
    assert not d.data and len(d) == 2
    with pytest.raises(KeyError) as raised:
        d.popitem()
    assert raised.value.args == ()
    owner.keys = (k for k in ["a", "b", "c"])
    assert len(d) == 3


def test_plain_dictionary_order_and_hooks_from_the_item_class():
    class Sorted(SubAttributes):
        _sort_key = staticmethod(len)

        @classmethod
        def _sanitize_key(cls, key):
            return str(key)

    d = SubAttributesDict(Sorted, parent=Owner())
    d[2], d[1]
    assert list(d) == ["2", "1"] and d._sort_key is len
    assert d.popitem()[0] == "2"
    d.clear()
    assert not d.data
    assert "_sort_key" not in SubAttributesDict(Item, parent=None).__dict__


def test_owner_without_the_key_listing():
    d = SubAttributesDict(Item, Owner(), "nothing")
    for action in (len, list, lambda d: d["x"], lambda d: d.clear()):
        with pytest.raises(AttributeError):
            action(d)


def test_dictionaries_pickle():
    d = SubAttributesDict(DeviceSubAttributes, parent=Owner())
    d["R1"]
    restored = pickle.loads(pickle.dumps(d))
    assert restored["R1"].device_name == "R1" and isinstance(restored["R1"].parent, Owner)


def test_walks_kept_by_the_objects_they_walk_are_collected():
    # Each walk holds its dictionary or object, which holds the walk: the collector frees both.
    def owner_keys(feature, device):
        keyed = SubAttributesDict(Feature.DeviceAttributes, feature, "devices")
        feature.walk = iter(keyed)
        feature.keyed = keyed
        return next(feature.walk) in (device, device.name)

    def device_interfaces(feature, device):
        attributes = feature.device_attr[device.name]
        attributes.walk = attributes.interfaces
        return next(attributes.walk).device is device

    for start in (owner_keys, device_interfaces):
        device = Device("R1")
        device.add("Gi1")
        feature = Feature(FakeTestbed(device), [device])
        assert start(feature, device)
        ref = weakref.ref(feature)
        del feature, device
        gc.collect()
        assert ref() is None, start.__name__

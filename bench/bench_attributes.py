"""Configuration attributes: attribute reads through parent chains, and a feature's configuration walk.

Reads: objects at parent-chain depth 1, 3 and 5 read one name per source (own value, class data
descriptor, parent value, inherited managed attribute, method, missing name). Walk: a feature of 100
devices x 50 interfaces walked with mapping_items over its sub-attribute dictionaries, five format
lines per interface, logging at INFO. The peer is a plain-Python transcription of the same rules
(bench/_attributes_reference.py); the floor is the same read on a plain object. Nothing is cached on
either side, so every read walks the chain anew.
"""
import logging
import sys

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

import _attributes_reference as reference
from skelda.conf.base import attributes as native
from skelda.conf.base.base import Base
from skelda.decorator import managedattribute

READS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1_000_000
SOURCES = ("own", "prop", "plain", "managed", "method", "missing")


class Root(object):
    managed = managedattribute(name="managed", type=int)

    def __init__(self):
        self.plain = 1
        self.managed = 2


def chain_classes(module):
    class Node(module.AttributesInheriter):
        @property
        def prop(self):
            return 3

        def method(self):
            return 4

    return Node


def reader(module, depth):
    node = Root()
    Node = chain_classes(module)
    for _ in range(depth):
        node = Node(parent=node)
    node.own = 0
    return node


class Plain(object):
    @property
    def prop(self):
        return 3

    def method(self):
        return 4

    def __init__(self):
        self.own = self.plain = self.managed = 0


def read_loop(obj, name, count):
    if name == "missing":
        def run():
            for _ in range(count):
                getattr(obj, "missing", None)
    else:
        def run():
            for _ in range(count):
                getattr(obj, name)
    return run


def time_reads(name, *reads):
    """The time of READS reads of `name` from each (object, count) pair: `count` reads timed, in turns."""
    times = in_turns(*(read_loop(obj, name, count) for obj, count in reads), repeat=3)
    return [seconds * (READS / count) for seconds, (_, count) in zip(times, reads)]


def bench_reads():
    rows, floors = [], []
    peer_count = max(READS // 20, 1000)  # the transcription is slow: time fewer reads, scale to READS
    for depth in (1, 3, 5):
        ours_obj, peer_obj = reader(native, depth), reader(reference, depth)
        for name in SOURCES:
            assert getattr(ours_obj, name, None) == getattr(peer_obj, name, None) or name == "method"
            ours, peer, floor = time_reads(name, (ours_obj, READS // 10), (peer_obj, peer_count), (Plain(), READS // 10))
            rows.append(("depth %d %s" % (depth, name), ours, "Python transcription", peer))
            floors.append(("depth %d %s" % (depth, name), ours, "plain object read", floor))
    report("Attribute reads: time per %d reads through a parent chain" % READS, rows)
    report("Attribute reads against the floor", floors)


# ---------------------------------------------------------------------------------------------
# The build walk


class Interface(Base):
    def __init__(self, name, device):
        super().__init__(name=name)
        self.device = device


class Device(Base):
    def __init__(self, name, interfaces):
        super().__init__(name=name)
        self.interfaces = {n: Interface(n, self) for n in ("Gi0/%d" % i for i in range(interfaces))}


class Testbed(object):
    def __init__(self, devices):
        self.devices = {d.name: d for d in devices}


def feature_of(module, devices, interfaces):
    class InterfaceAttributes(module.InterfaceSubAttributes):
        pass

    class DeviceAttributes(module.DeviceSubAttributes):
        def __init__(self, parent, key):
            self.interface_attr = module.SubAttributesDict(InterfaceAttributes, parent=self)
            super().__init__(parent, key)

    class Feature(Base):
        def __init__(self):
            super().__init__(name="ospf", testbed=Testbed([Device("R%d" % i, interfaces) for i in range(devices)]))
            self.devices = list(self.testbed.devices.values())
            self.device_attr = module.SubAttributesDict(DeviceAttributes, parent=self)

    feature = Feature()
    feature.description = "core link"
    feature.mtu = 9000
    for i, device in enumerate(feature.devices):
        dev = feature.device_attr[device]
        dev.cost = 10 + i
        for j, name in enumerate(device.interfaces):
            if j % 2:
                dev.interface_attr[name].ip = "10.%d.%d.1/24" % (i, j)
    return feature


def build(module, feature):
    lines = []
    helper = module.AttributesHelper(feature)
    for _, dev, dev_attrs in helper.mapping_items("device_attr", keys=feature.devices, sort=True):
        interfaces = dev.device.interfaces
        for _, intf, attrs in dev_attrs.mapping_items("interface_attr", keys=interfaces, sort=True):
            lines.append(attrs.format("interface {interface_name}", force=True))
            lines.append(attrs.format(" description {description}"))
            lines.append(attrs.format(" ip address {ip}"))
            lines.append(attrs.format(" mtu {mtu}"))
            lines.append(attrs.format(" ip ospf cost {cost}", transform=str))
    return lines


def bench_walk():
    logging.getLogger().setLevel(logging.INFO)
    rows = []
    for devices, interfaces in ((100, 50),):
        ours_feature, peer_feature = feature_of(native, devices, interfaces), feature_of(reference, devices, interfaces)
        assert build(native, ours_feature) == build(reference, peer_feature)
        ours, peer = in_turns(lambda: build(native, ours_feature), lambda: build(reference, peer_feature), repeat=3)
        rows.append(("walk %d devices x %d interfaces" % (devices, interfaces), ours, "Python transcription", peer))
    report("Configuration walk: mapping_items and five format lines per interface", rows)


def main():
    bench_reads()
    bench_walk()


if __name__ == "__main__":
    main()

"""The configuration testbed and the generators beside the same rules written in plain Python.

Peers: the active marking, the interface collection, the free-name search, the MAC conversion and the
network stepper, each written as a Python method would be, run on the same objects.
"""
import ipaddress

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import paired, report

from netaddr import EUI, mac_cisco

from skelda.conf.base.decorator import log_it
from skelda.conf.base.device import Device
from skelda.conf.base.interface import BaseInterface
from skelda.conf.base.link import Link
from skelda.conf.base.sprinkler import InterfaceName, Ip, Ipv6, IpUtils
from skelda.conf.base.testbed import Testbed


class BenchTestbed(Testbed):
    pass


def build_testbed(devices, interfaces):
    tb = BenchTestbed("bench")
    previous = None
    for d in range(devices):
        device = Device("R%d" % d, testbed=tb)
        for i in range(interfaces):
            BaseInterface("Ethernet1/%d" % i, device=device)
        if previous is not None:
            joined = [previous.interfaces["Ethernet1/0"], device.interfaces["Ethernet1/1"]]
            Link("L%d" % d, testbed=tb, interfaces=joined)
        previous = device
    return tb


def python_set_active(tb, interfaces):
    active = set(interfaces.values())
    for obj in list(active):
        if isinstance(obj, BaseInterface):
            active.add(obj.device)
        elif isinstance(obj, Link):
            for interface in obj.interfaces:
                active.add(interface)
                active.add(interface.device)
    for obj in active:
        obj.obj_state = "active"
    for device in tb.devices.values():
        if device not in active:
            device.obj_state = "inactive"
        for interface in set(device.interfaces.values()) - active:
            interface.obj_state = "inactive"
    for link in set(tb.links) - active:
        link.obj_state = "active" if len(set(link.interfaces) & active) >= 2 else "inactive"


@log_it
def python_find_devices(self, *rs, iterable=None, count=None, cls=Device, obj_state="active", **kwargs):
    if iterable is None:
        iterable = self.devices
    if isinstance(iterable, dict):
        iterable = set(iterable.values())
    return self._find_objects(*rs, iterable=iterable, count=count, cls=cls, obj_state=obj_state, **kwargs)


def python_interfaces(tb):
    found = []
    for device in tb.devices.values():
        found.extend(device.interfaces.values())
    return tuple(found)


def python_generate(device, name, iterable):
    for number in iterable:
        candidate = f"{name}{number}"
        if candidate not in device.interfaces:
            return candidate
    raise ValueError(f"No name available for {name} on {device.name}")


def python_ip_to_mac(host_addr):
    address = ipaddress.ip_address(host_addr)
    value = int(address)
    if isinstance(address, ipaddress.IPv4Address):
        mac = 0x01005E000000 + (value & 0x7FFFFF) if address.is_multicast else value
    elif address.is_multicast:
        mac = 0x333300000000 + (value & 0xFFFFFFFF)
    else:
        mac = (value & 0xFFFFFF) | ((value >> 8) & 0xFFFFFF000000)
    eui = EUI(mac)
    eui.dialect = mac_cisco
    return eui


def python_networks(network):
    mask = network.netmask.compressed.split(".")
    work = network.network_address.compressed.split(".")
    count, diff, cidr = 0, None, False
    for octet in mask:
        if 0 < int(octet) < 255:
            diff, cidr = 256 - int(octet), True
            break
        count += 1
    if cidr:
        for _ in range(0, 255, diff):
            work[count] = str(int(work[count]) + diff)
            if int(work[count]) < 255:
                yield ipaddress.ip_network("%s/%s" % (".".join(work), network.prefixlen))
        return
    count = 0
    for octet in mask:
        if int(octet) == 0:
            diff = 1
            break
        count += 1
    if int(mask[3]) == 255:
        raise ValueError("Subnet mask cannot be /32 for network")
    for _ in range(0, 255):
        work[count - 1] = str(int(work[count - 1]) + diff)
        if int(work[count - 1]) < 255:
            yield ipaddress.ip_network("%s/%s" % (".".join(work), network.prefixlen))


class PythonIp(object):
    def __init__(self, network="1.1.1.0", mask="24"):
        self._root_network = network
        self._root_mask = mask
        self.reset()

    @log_it
    def reset(self):
        self.network = ipaddress.ip_network(f"{self._root_network}/{self._root_mask}")
        self.hosts = self.network.hosts()
        self._generator = python_networks(self.network)

    @log_it
    def next_network(self):
        self.network = next(self._generator)
        self.hosts = self.network.hosts()


def add_hex(hex1, hex2):
    return hex(int(hex1, 16) + int(hex2, 16))


def python_networks6(network):
    mask = network.netmask.exploded.split(":")
    work = network.network_address.exploded.split(":")
    count, diff, cidr = 0, None, False
    for group in mask:
        if 0 < int(group, 16) < 65535:
            diff, cidr = hex(65535 - int(group, 16)), True
            break
        count += 1
    if cidr:
        for _ in range(0, 65535, int(diff, 16)):
            work[count] = add_hex(add_hex(work[count], diff), hex(1))
            if int(work[count], 16) < 65535:
                work[count] = work[count][2:]
                yield ipaddress.ip_network("%s/%s" % (":".join(work), network.prefixlen))
        return
    count = 0
    for group in mask:
        if int(group, 16) == 0:
            diff = 1
            break
        count += 1
    if mask[7] == "ffff":
        raise ValueError("Subnet mask cannot be /128 for ipv6 network")
    for _ in range(0, 65535, diff):
        work[count - 1] = add_hex(work[count - 1], hex(diff))
        if int(work[count - 1], 16) < 65535:
            work[count - 1] = work[count - 1][2:]
            yield ipaddress.ip_network("%s/%s" % (":".join(work), network.prefixlen))


class PythonIpv6(PythonIp):
    def __init__(self, network="1::0", mask="64"):
        super().__init__(network, mask)

    @log_it
    def reset(self):
        self.network = ipaddress.ip_network(f"{self._root_network}/{self._root_mask}")
        self.hosts = self.network.hosts()
        self._generator = python_networks6(self.network)


def drain(stepper):
    while True:
        try:
            stepper.next_network()
        except StopIteration:
            return


def main():
    rows = []
    tb = build_testbed(200, 48)
    chosen = {i: link for i, link in enumerate(list(tb.links)[:50])}
    chosen.update({"x%d" % i: device.interfaces["Ethernet1/5"] for i, device in enumerate(tb.devices.values())})
    rows.append(paired("set_active_interfaces, 9.6k interfaces", lambda: tb.set_active_interfaces(chosen),
                       "Python method", lambda: python_set_active(tb, chosen)))
    rows.append(paired("interfaces, 9.6k interfaces", lambda: tb.interfaces,
                       "Python method", lambda: python_interfaces(tb), number=20))
    rows.append(paired("find_devices, 200 devices", lambda: tb.find_devices(os=None),
                       "Python method", lambda: python_find_devices(tb, os=None), number=20))

    crowded = Device("crowded")
    crowded.interfaces = dict.fromkeys("port-channel%d" % i for i in range(4000))
    rows.append(paired("port_channel, 4000 names taken", lambda: InterfaceName.port_channel(crowded, "port-channel"),
                       "Python method", lambda: python_generate(crowded, "port-channel", range(4097))))

    addresses = ["224.%d.%d.1" % (i % 256, i // 256) for i in range(2000)] + ["2001:db8::%x" % i for i in range(2000)]
    rows.append(paired("ip_to_mac x4000", lambda: [IpUtils.ip_to_mac(a) for a in addresses],
                       "Python method", lambda: [python_ip_to_mac(a) for a in addresses]))

    rows.append(paired("Ip /16: 254 networks", lambda: drain(Ip("10.0.0.0", "16")),
                       "Python class", lambda: drain(PythonIp("10.0.0.0", "16"))))
    rows.append(paired("Ipv6 /64: 65534 networks", lambda: drain(Ipv6()),
                       "Python class", lambda: drain(PythonIpv6()), repeat=2))
    report("Configuration testbed and generators beside plain-Python forms", rows)


if __name__ == "__main__":
    main()

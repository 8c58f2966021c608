"""The generators of sprinkler: free interface names, MAC addresses from IP addresses, network steppers."""
import inspect
import ipaddress
import itertools
import random

import netaddr
import pytest

from skelda.conf.base import sprinkler
from skelda.conf.base.sprinkler import InterfaceName, Ip, Ipv6, IpUtils


class FakeDevice:
    def __init__(self, name="my_device", interfaces=()):
        self.name = name
        self.interfaces = dict.fromkeys(interfaces)


class Everything:
    """An interfaces collection that holds every name and records what it was asked."""

    def __init__(self):
        self.asked = []

    def __contains__(self, name):
        self.asked.append(name)
        return True


def test_module_binds_its_imports():
    assert sprinkler.EUI is netaddr.EUI and sprinkler.core is netaddr.core and sprinkler.mac_cisco is netaddr.mac_cisco
    for name in ("ip_network", "IPv4Network", "IPv4Address", "ip_address", "IPv4Interface", "IPv6Interface"):
        assert getattr(sprinkler, name) is getattr(ipaddress, name)
    from skelda.conf.base.decorator import log_it
    assert sprinkler.log_it is log_it
    for cls in (InterfaceName, IpUtils, Ip, Ipv6):
        assert cls.__bases__ == (object,) and type(cls) is type


# ---------------------------------------------------------------------------------------------
# InterfaceName


@pytest.mark.parametrize("method, interfaces, name, iterable, expected", [
    ("loopback", ["loopback0", "loopback1"], "loopback", None, "loopback2"),
    ("loopback", [], "loopback", [0], "loopback0"),
    ("vlan", ["Vlan1"], "vlan", [1], "vlan1"),
    ("vlan", ["vlan10"], "vlan", ["10", 11], "vlan11"),
    ("port_channel", ["port-channel0"], "port-channel", None, "port-channel1"),
    ("port_channel", [], "Po", ["x", 3], "Pox"),
])
def test_first_free_name(method, interfaces, name, iterable, expected):
    device = FakeDevice(interfaces=interfaces)
    args = (device, name) if iterable is None else (device, name, iterable)
    assert getattr(InterfaceName, method)(*args) == expected
    assert getattr(InterfaceName, method)(*args) == expected  # nothing is reserved


@pytest.mark.parametrize("method, tried, last", [
    ("loopback", 1024, "lo1023"),
    ("vlan", 4095, "lo4094"),
    ("port_channel", 4097, "lo4096"),
])
def test_every_default_number_taken(method, tried, last):
    device = FakeDevice()
    device.interfaces = Everything()
    with pytest.raises(ValueError) as info:
        getattr(InterfaceName, method)(device, "lo")
    assert str(info.value) == "No name available for lo on my_device"
    assert len(device.interfaces.asked) == tried and device.interfaces.asked[-1] == last
    assert device.interfaces.asked[0] == "lo0"


def test_no_name_left_and_empty_numbers():
    device = FakeDevice(interfaces=["loopback0"])
    with pytest.raises(ValueError, match="^No name available for loopback on my_device$"):
        InterfaceName.loopback(device, "loopback", [0])

    class Unreadable(FakeDevice):
        @property
        def interfaces(self):
            raise AssertionError("interfaces read")

    with pytest.raises(ValueError, match="^No name available for vlan on R9$"):
        InterfaceName.vlan(_named(Unreadable, "R9"), "vlan", [])


def _named(cls, name):
    obj = cls.__new__(cls)
    obj.name = name
    return obj


def test_one_shot_iterables_are_consumed_up_to_the_name():
    numbers = iter([0, 1, 2, 3])
    assert InterfaceName.loopback(FakeDevice(interfaces=["l0"]), "l", numbers) == "l1"
    assert list(numbers) == [2, 3]


def test_defaults_are_shared_ranges():
    for method, stop in (("loopback", 1024), ("vlan", 4095), ("port_channel", 4097)):
        function = getattr(InterfaceName, method)
        assert function.__defaults__ == (range(stop),) and function.__kwdefaults__ is None
        assert getattr(InterfaceName, method).__defaults__[0] is function.__defaults__[0]
        assert inspect.signature(function).parameters["iterable"].default is function.__defaults__[0]


def test_subclass_generate_receives_every_search():
    class Mine(InterfaceName):
        @classmethod
        def _generate(cls, **kwargs):
            return cls, kwargs

    device = FakeDevice()
    for method in ("loopback", "vlan", "port_channel"):
        cls, kwargs = getattr(Mine, method)(device, "x", [7])
        assert cls is Mine and kwargs == {"device": device, "name": "x", "iterable": [7]}


def test_argument_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        InterfaceName.loopback(FakeDevice())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'iterable'"):
        InterfaceName._generate(FakeDevice(), "x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'stem'"):
        InterfaceName.vlan(FakeDevice(), stem="x")


# ---------------------------------------------------------------------------------------------
# IpUtils


@pytest.mark.parametrize("address, mac", [
    ("224.234.23.45", "0100.5e6a.172d"),
    ("10.234.23.45", "0000.0aea.172d"),
    ("224.0.0.1", "0100.5e00.0001"),
    ("224.128.0.1", "0100.5e00.0001"),
    ("239.255.255.250", "0100.5e7f.fffa"),
    ("255.255.255.255", "0000.ffff.ffff"),
    ("0.0.0.0", "0000.0000.0000"),
    ("ff02::1", "3333.0000.0001"),
    ("ff02::1:ff00:1234", "3333.ff00.1234"),
    ("::1", "0000.0000.0001"),
    ("2001:db8::a8bb:ccff:fedd:eeff", "bbcc.ffdd.eeff"),
    ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3333.ffff.ffff"),
    ("fe80::ffff:ffff:ffff:ffff", "ffff.ffff.ffff"),
    (167772161, "0000.0a00.0001"),
    (ipaddress.ip_address("ff05::2"), "3333.0000.0002"),
])
def test_ip_to_mac(address, mac):
    result = IpUtils.ip_to_mac(address)
    assert type(result) is netaddr.EUI and result.dialect is netaddr.mac_cisco
    assert str(result) == mac and int(result) == int(mac.replace(".", ""), 16)
    assert str(IpUtils().ip_to_mac(host_addr=address)) == mac


@pytest.mark.parametrize("address", ["10.1.1", "not an address", -1, 2 ** 128, None])
def test_ip_to_mac_refuses_what_ip_address_refuses(address):
    with pytest.raises(ValueError):
        IpUtils.ip_to_mac(address)


def test_ip_utils_construction():
    assert vars(IpUtils()) == {}
    with pytest.raises(TypeError):
        IpUtils(1)
    with pytest.raises(TypeError):
        IpUtils(k=1)


# ---------------------------------------------------------------------------------------------
# Ip and Ipv6


def networks(stepper):
    """Every further network of the stepper, as texts, up to its StopIteration."""
    found = []
    while True:
        try:
            stepper.next_network()
        except StopIteration:
            return found
        found.append(str(stepper.network))


@pytest.mark.parametrize("cls, root, mask, count, first, last", [
    (Ip, "1.1.1.0", "24", 253, "1.1.2.0/24", "1.1.254.0/24"),
    (Ip, "10.0.0.0", "20", 15, "10.0.16.0/20", "10.0.240.0/20"),
    (Ip, "10.1.1.128", "25", 0, None, None),
    (Ip, "10.1.1.0", "25", 1, "10.1.1.128/25", "10.1.1.128/25"),
    (Ip, "10.0.0.0", 16, 254, "10.1.0.0/16", "10.254.0.0/16"),
    (Ip, "10.0.0.0", "8", 244, "11.0.0.0/8", "254.0.0.0/8"),
    (Ip, "10.0.0.0", "255.255.255.252", 63, "10.0.0.4/30", "10.0.0.252/30"),
    (Ip, "10.0.255.0", "24", 0, None, None),
    (Ipv6, "1::0", "64", 65534, "1:0:0:1::/64", "1:0:0:fffe::/64"),
    (Ipv6, "2001:db8::", "56", 255, "2001:db8:0:100::/56", "2001:db8:0:ff00::/56"),
    (Ipv6, "2001:db8:fff0::", "48", 14, "2001:db8:fff1::/48", "2001:db8:fffe::/48"),
    (Ipv6, "2001:db8::", "33", 1, "2001:db8:8000::/33", "2001:db8:8000::/33"),
    (Ipv6, "2001:db8::fff0", "127", 7, "2001:db8::fff2/127", "2001:db8::fffe/127"),
])
def test_network_sequences(cls, root, mask, count, first, last):
    stepper = cls(root, mask)
    found = networks(stepper)
    assert len(found) == count
    if count:
        assert (found[0], found[-1]) == (first, last)
        assert stepper.network == ipaddress.ip_network(last)
    else:
        assert stepper.network == ipaddress.ip_network("%s/%s" % (root, mask))
    with pytest.raises(StopIteration):
        stepper.next_network()


def test_defaults_and_root_state():
    for cls, root in ((Ip, "1.1.1.0/24"), (Ipv6, "1::/64")):
        stepper = cls()
        assert stepper.network == ipaddress.ip_network(root)
        assert (stepper._root_network, stepper._root_mask) == tuple(
            inspect.signature(cls).parameters[p].default for p in ("network", "mask"))


@pytest.mark.parametrize("cls, root, mask, before, after", [
    (Ip, "10.1.1.0", "24", "10.1.1.1/24", "10.1.2.1/24"),
    (Ipv6, "2001:db00::", "64", "2001:db00::1/64", "2001:db00:0:1::1/64"),
])
def test_next_ip(cls, root, mask, before, after):
    stepper = cls(root, mask)
    assert stepper.next_ip() == ipaddress.ip_interface(before)
    assert type(stepper.next_ip()) is type(ipaddress.ip_interface(before))
    stepper.next_network()
    assert str(stepper.next_ip()) == after


def test_full_length_masks_fail_then_stop():
    for cls, root, mask, text in ((Ip, "1.1.1.1", "32", "Subnet mask cannot be /32 for network"),
                                  (Ipv6, "2001:db8::1", "128", "Subnet mask cannot be /128 for ipv6 network")):
        stepper = cls(root, mask)
        with pytest.raises(ValueError) as info:
            stepper.next_network()
        assert str(info.value) == text
        assert stepper.network == ipaddress.ip_network("%s/%s" % (root, mask))
        with pytest.raises(StopIteration):
            stepper.next_network()
        # The single host of such a network is handed out once.
        assert stepper.next_ip() == ipaddress.ip_interface("%s/%s" % (root, mask))
        with pytest.raises(StopIteration):
            stepper.next_ip()


@pytest.mark.parametrize("cls, root", [(Ip, "0.0.0.0"), (Ipv6, "::")])
def test_prefix_length_zero_steps_the_last_group(cls, root):
    stepper = cls(root, "0")
    with pytest.raises(ValueError, match="has host bits set"):
        stepper.next_network()
    with pytest.raises(StopIteration):
        stepper.next_network()


@pytest.mark.parametrize("cls, root, mask", [
    (Ip, "1.1.1.1", "24"), (Ip, "1.1.1", "24"), (Ip, "1.1.1.0", "33"), (Ipv6, "1::1", "64"), (Ipv6, "1::", "abc"),
])
def test_roots_ip_network_refuses(cls, root, mask):
    with pytest.raises(ValueError):
        cls(root, mask)


def test_reset_goes_back_to_the_root():
    stepper = Ip("10.1.1.0", "24")
    for _ in range(3):
        stepper.next_network()
    stepper.next_ip()
    stepper.reset()
    assert str(stepper.next_ip()) == "10.1.1.1/24"
    stepper.next_network()
    assert str(stepper.network) == "10.1.2.0/24"
    ended = Ip("1.1.1.1", "32")
    with pytest.raises(ValueError):
        ended.next_network()
    ended.reset()
    with pytest.raises(ValueError):
        ended.next_network()


def test_hosts_run_out():
    stepper = Ip("10.0.0.0", "30")
    assert [str(stepper.next_ip()) for _ in range(2)] == ["10.0.0.1/30", "10.0.0.2/30"]
    with pytest.raises(StopIteration):
        stepper.next_ip()
    stepper.next_network()
    assert str(stepper.next_ip()) == "10.0.0.5/30"


def test_steppers_are_lazy():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("read " + name)

    stepper = Ip._networks(Ip(), Untouchable())
    assert iter(stepper) is stepper
    with pytest.raises(AssertionError, match="read netmask"):
        next(stepper)
    with pytest.raises(StopIteration):
        next(stepper)


def test_subclass_networks_serve_reset():
    class Fixed(Ip):
        def _networks(self, network):
            return iter([ipaddress.ip_network("192.0.2.0/24")])

    stepper = Fixed()
    stepper.next_network()
    assert str(stepper.network) == "192.0.2.0/24"


@pytest.mark.parametrize("function, hex1, hex2, result", [
    ("add_hex", "ff", "0x1", "0x100"),
    ("add_hex", "0", "0", "0x0"),
    ("add_hex", "FFFF", "0X1", "0x10000"),
    ("diff_hex", "0xffff", "0xff00", "0xff"),
    ("diff_hex", "1", "2", "-0x1"),
    ("diff_hex", "ffffffffffffffffffffffffffffffff", "0", "0xffffffffffffffffffffffffffffffff"),
])
def test_hex_texts(function, hex1, hex2, result):
    assert getattr(Ipv6, function)(hex1, hex2) == result
    assert getattr(Ipv6, function)(hex2=hex2, hex1=hex1) == result


def test_hex_texts_refuse_what_int_refuses():
    with pytest.raises(ValueError, match="invalid literal for int"):
        Ipv6.add_hex("xyz", "1")
    with pytest.raises(TypeError):
        Ipv6.diff_hex(1, "1")


def test_operations_are_logged(caplog):
    for cls, names in ((Ip, ("reset", "next_network", "next_ip")),
                       (Ipv6, ("add_hex", "diff_hex", "reset", "next_network", "next_ip"))):
        for name in names:
            assert vars(cls)[name].__wrapped__.__qualname__ == "%s.%s" % (cls.__name__, name)
        for name in ("__init__", "_networks"):
            assert not hasattr(vars(cls)[name], "__wrapped__")
    caplog.set_level("DEBUG", logger="skelda.conf.base.decorator")
    Ip()
    assert any("reset" in message for message in caplog.messages)


# ---------------------------------------------------------------------------------------------
# The steppers against the stepping rules written out in Python


def reference_networks(network, ipv6):
    """The stepping rules step by step: the partial group, else the last whole group of the network part."""
    sep, base, top = (":", 16, 65535) if ipv6 else (".", 10, 255)
    form = "exploded" if ipv6 else "compressed"
    mask = getattr(network.netmask, form).split(sep)
    work = [int(g, base) for g in getattr(network.network_address, form).split(sep)]
    count = 0
    for group in mask:
        value = int(group, base)
        if 0 < value < top:
            block = top + 1 - value
            passes = range(0, top, block - 1 if ipv6 else block)
            index = count
            break
        count += 1
    else:
        count = 0
        for group in mask:
            if int(group, base) == 0:
                break
            count += 1
        if (mask[7] == "ffff") if ipv6 else (int(mask[3]) == 255):
            raise ValueError("full")
        block, passes, index = 1, range(0, top), count - 1
    for _ in passes:
        work[index] += block
        if work[index] < top:
            text = sep.join(("%x" if ipv6 else "%d") % g for g in work)
            yield ipaddress.ip_network("%s/%d" % (text, network.prefixlen))


def test_steppers_match_the_rules_on_random_roots():
    rng = random.Random(13)
    for _ in range(150):
        ipv6 = rng.random() < 0.5
        bits = 128 if ipv6 else 32
        prefix = rng.choice([rng.randrange(1, bits), (rng.randrange(1, bits // (16 if ipv6 else 8))) *
                             (16 if ipv6 else 8)])
        address = rng.getrandbits(bits) >> (bits - prefix) << (bits - prefix)
        root = ipaddress.ip_network((address, prefix))
        cls = Ipv6 if ipv6 else Ip
        ours = cls(str(root.network_address), str(prefix))
        expected = [str(n) for n in itertools.islice(reference_networks(root, ipv6), 300)]
        found = []
        for _ in range(len(expected) + 1):
            try:
                ours.next_network()
            except StopIteration:
                break
            found.append(str(ours.network))
        assert found[:len(expected)] == expected, (root, found[:3], expected[:3])
        if len(expected) < 300:
            assert len(found) == len(expected), root


def _fields(network):
    hosts = network.hosts()
    return (type(network), network.network_address, network.netmask, network.prefixlen,
            list(itertools.islice(hosts, 3)), type(network.network_address), getattr(network.network_address, "scope_id", None))


@pytest.mark.parametrize("cls, root, mask", [(Ipv6, "1::", "64"), (Ipv6, "2001:db8::", "56"), (Ipv6, "::", "127"),
                                             (Ip, "10.0.0.0", "16"), (Ip, "10.0.0.0", "31"), (Ip, "10.0.0.0", "20")])
def test_networks_are_those_ip_network_makes_of_their_text(cls, root, mask):
    stepper = cls(root, mask)
    for _ in range(5):
        stepper.next_network()
        assert _fields(stepper.network) == _fields(ipaddress.ip_network(str(stepper.network)))


@pytest.mark.parametrize("replaced", ["sprinkler.ip_network", "ipaddress.IPv4Network", "ipaddress.IPv6Network"])
def test_a_replaced_ip_network_or_network_class_makes_every_network(monkeypatch, replaced):
    made = []
    owner, name = replaced.split(".")
    original = getattr(ipaddress, name)

    def recording(*args, **kwargs):
        made.append(args[0])
        return original(*args, **kwargs)

    stepper = Ipv6("2001:db8::", "64")
    stepper.next_network()
    monkeypatch.setattr(sprinkler if owner == "sprinkler" else ipaddress, name, recording)
    stepper.next_network()
    assert str(stepper.network) == "2001:db8:0:2::/64"
    expected = "2001:0db8:0000:2:0000:0000:0000:0000/64"
    assert made == ["2001:0db8:0000:2:0000:0000:0000:0000/64"]


def test_a_root_of_a_network_subclass_makes_its_networks_through_ip_network(monkeypatch):
    class Network(ipaddress.IPv6Network):
        pass

    made = []
    monkeypatch.setattr(sprinkler, "ip_network", lambda text: made.append(text) or ipaddress.ip_network(text))
    assert str(next(Ipv6._networks(Ipv6(), Network("1::/64")))) == "1:0:0:1::/64"
    assert made == ["1::0/64", "0001:0000:0000:1:0000:0000:0000:0000/64"]  # the root of Ipv6(), then the step

"""Fixture devices, parsers and ops classes shared by the ops maker tests."""
import copy

from corvex.core.errors import SubCommandFailure
from skelda.libs.parser.utils.common import register_parser
from skelda.ops.base.maker import Maker
from skelda.parsekern._parsekern import ParseKern
from trovan.connections.pool import ConnectionPool


class Device(object):
    """A device whose show commands give canned parsed tables; remembers every command it runs."""

    def __init__(self, name="R1", tables=None, os="zelk"):
        self.name = name
        self.os = os
        self.tables = tables if tables is not None else {}
        self.calls = []
        self.connected = True

    @property
    def device(self):
        # The parser lookup reads the device of a leaf's device (a pool's device, or the device itself).
        return self

    def execute(self, command, **kwargs):
        self.calls.append(command)
        if command not in self.tables:
            raise SubCommandFailure(command)
        return copy.deepcopy(self.tables[command])

    def __repr__(self):
        return "Device(%s)" % self.name


class Connection(object):
    """One connection of a pool; runs commands on its device."""

    def __init__(self, device, alias):
        self.device = device
        self.alias = alias

    def execute(self, command, **kwargs):
        return self.device.execute(command)


def make_pool(device, size=2):
    return ConnectionPool(device, [Connection(device, "c%d" % i) for i in range(size)])


class ShowRoutes(ParseKern):
    cli_command = ["show ip route", "show ip route vrf {vrf}"]
    schema = {"vrf": dict}

    def cli(self, vrf="", output=None, **kwargs):
        return self.device.execute(self.cli_command[1].format(vrf=vrf) if vrf else self.cli_command[0])


class ShowVersion(ParseKern):
    cli_command = "show version"
    schema = {"version": str, "hostname": str}

    def cli(self, output=None, **kwargs):
        return self.device.execute(self.cli_command)


class ShowInterface(ParseKern):
    cli_command = "show interface"
    schema = {"interface": dict}

    def cli(self, output=None, **kwargs):
        return self.device.execute(self.cli_command)


class Recorder(ParseKern):
    """Gives back what it was built and called with."""

    cli_command = "show recorder"

    def cli(self, **kwargs):
        return {"context": "cli", "kwargs": dict(kwargs), "command": self.command}

    def xml(self, **kwargs):
        return {"context": "xml"}


for _cmd, _cls in (("show ip route", ShowRoutes), ("show ip route vrf {vrf}", ShowRoutes),
                   ("show version", ShowVersion), ("show interface", ShowInterface),
                   ("show recorder", Recorder)):
    register_parser(_cmd, _cls)


ROUTES = {
    "show ip route vrf default": {"vrf": {"default": {"routes": {
        "10.0.0.0/8": {"next_hop": "1.1.1.1", "metric": 10},
        "20.0.0.0/8": {"next_hop": "2.2.2.2", "metric": 20}}}}},
    "show ip route vrf mgmt": {"vrf": {"mgmt": {"routes": {
        "30.0.0.0/8": {"next_hop": "3.3.3.3", "metric": 30}}}}},
    "show version": {"version": "9.3", "hostname": "R1"},
}


class Routing(object):
    """An ops object: routes per vrf and the version of the device."""

    def __init__(self, device, attributes=None, commands=None, raw_data=False):
        self.device = device
        self.callables = {}
        self.context_manager = {}
        self.maker = Maker(self, attributes=attributes, commands=commands, raw_data=raw_data)

    def declare(self, device=None):
        device = device or self.device
        self.maker.add_leaf(cmd="show ip route vrf {vrf}", device=device,
                            src="vrf[(?P<vrf>.*)][routes][(?P<route>.*)][next_hop]",
                            dest="info[vrf][(?P<vrf>.*)][routes][(?P<route>.*)][next_hop]", vrf="default,mgmt")
        self.maker.add_leaf(cmd="show ip route vrf {vrf}", device=device,
                            src="vrf[(?P<vrf>.*)][routes][(?P<route>.*)][metric]",
                            dest="info[vrf][(?P<vrf>.*)][routes][(?P<route>.*)][metric]", vrf="default,mgmt")
        self.maker.add_leaf(cmd="show version", device=device, src="[hostname]", dest="hostname")

    def learn(self, **kwargs):
        self.declare()
        self.maker.make(final_call=True, **kwargs)


EXPECTED_INFO = {"vrf": {
    "default": {"routes": {"10.0.0.0/8": {"next_hop": "1.1.1.1", "metric": 10},
                           "20.0.0.0/8": {"next_hop": "2.2.2.2", "metric": 20}}},
    "mgmt": {"routes": {"30.0.0.0/8": {"next_hop": "3.3.3.3", "metric": 30}}}}}


class Holder(object):
    """A bare parent for leaves tested on their own."""

    def __init__(self, **attributes):
        self.callables = {}
        self.context_manager = {}
        self.__dict__.update(attributes)

    def __str__(self):
        return "Holder"

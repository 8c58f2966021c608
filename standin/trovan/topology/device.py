"""Stand-in: a testbed device.

A device connects through one of its `connections` (name -> settings; the `class` setting names the
connection class, the simulated `corvex.sim.SimConnection` by default), runs commands with
`execute`, parses them with the content library's parsers (`parse`) and reaches the content
library's device API functions through `api`. Every open connection is kept by its alias in
`connectionmgr.connections`; the one opened without an alias is the device's default connection,
which `execute` uses.
"""
import importlib
import logging

from corvex.core.errors import ConnectionError
from corvex.logs import CorvexFileHandler

DEFAULT_CONNECTION_CLASS = "corvex.sim.SimConnection"


def _load_class(dotted):
    module_name, _, class_name = dotted.rpartition(".")
    return getattr(importlib.import_module(module_name), class_name)


class DeviceApi(object):
    """`device.api.NAME(...)`: the content library's API function NAME, called with the device."""

    def __init__(self, device):
        self._device = device

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        from skelda.libs.sdk.apis import get_api

        function = get_api(name, self._device)
        return lambda *args, **kwargs: function(self._device, *args, **kwargs)


class ConnectionManager(object):
    """The open connections of a device, by alias."""

    def __init__(self):
        self.connections = {}


class Device(object):
    def __init__(self, name, os="generic", alias=None, type=None, platform=None, connections=None):
        self.name = name
        self.os = os or "generic"
        self.alias = alias or name
        self.type = type
        self.platform = platform
        self.connections = dict(connections or {})
        self.interfaces = {}
        self.testbed = None
        self.connection = None
        self.connectionmgr = ConnectionManager()
        self.log = logging.getLogger("trovan.device." + name)

    @property
    def device(self):
        """The device itself (connections answer the same attribute with their device)."""
        return self

    @property
    def connected(self):
        return self.connection is not None and self.connection.connected

    @property
    def api(self):
        return DeviceApi(self)

    def _connection_name(self, via):
        if via is not None:
            return via
        defaults = self.connections.get("defaults", {})
        if "via" in defaults:
            return defaults["via"]
        names = [name for name in self.connections if name != "defaults"]
        if not names:
            raise ConnectionError("Device '%s' has no connection" % self.name)
        return names[0]

    def connect(self, via=None, log_stdout=True, logfile=None, init_config_commands=None, learn_hostname=False,
                learn_os=False, alias=None, **kwargs):
        """Opens the connection named `via` and keeps it under `alias` (by default its name).

        The log (`logfile`, when given) is opened first, so it tells what was tried and, when the
        connection fails, why, before `ConnectionError` is raised."""
        if logfile:
            self.log.handlers = [CorvexFileHandler(logfile, "w")]
        self.log.setLevel(logging.INFO)
        self.log.propagate = bool(log_stdout)
        try:
            name = self._connection_name(via)
        except ConnectionError as error:
            self.log.error("+++ %s: cannot connect: %s +++", self.name, error)
            raise
        self.log.info("+++ %s: connecting through '%s' +++", self.name, name)
        if name not in self.connections or name == "defaults":
            known = ", ".join(repr(n) for n in self.connections if n != "defaults") or "none"
            error = ConnectionError("Device '%s' has no connection named '%s'" % (self.name, name))
            self.log.error("+++ %s: cannot connect: %s (its connections: %s) +++", self.name, error, known)
            raise error
        settings = dict(self.connections[name])
        cls = _load_class(settings.pop("class", DEFAULT_CONNECTION_CLASS))
        connection = cls(self, alias or name, **settings)
        connection.connect(init_config_commands=init_config_commands, learn_hostname=learn_hostname,
                           learn_os=learn_os)
        self.connectionmgr.connections[alias or name] = connection
        if alias is None:
            self.connection = connection

    def disconnect(self):
        if self.connection is not None:
            self.connection.disconnect()
            self.connection = None

    def execute(self, command, **kwargs):
        if not self.connected:
            raise ConnectionError("Device '%s' is not connected" % self.name)
        return self.connection.execute(command, **kwargs)

    def parse(self, command, **kwargs):
        """The parser output of `command`; keywords (such as `alias`, the connection a REST parser
        reads) reach the parser's context methods."""
        from skelda.libs.parser.utils.common import get_parser

        parser_class, parser_kwargs = get_parser(command, self)
        return parser_class(device=self, **parser_kwargs).parse(**kwargs)

    def __repr__(self):
        return "<Device %s os=%s>" % (self.name, self.os)

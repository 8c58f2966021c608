"""Recorded show outputs, the regexes of the made-up OS "zelk" that read them, a recording fake engine for
the tests that need exact engine answers, and fake devices, connections and Tcl bridge."""
import types

# "show interfaces" of a zelk device, as the device sent it ("\r\n" line ends).
SHOW_INTERFACES = (
    "interface Gi1 is up\r\n"
    "  description uplink to core\r\n"
    "  mtu 9000 bytes, bandwidth 1000000 kbit\r\n"
    "interface Gi2 is administratively down\r\n"
    "  mtu 1500 bytes, bandwidth 100000 kbit\r\n"
    "interface Lo0 is up\r\n"
    "  mtu 1514 bytes, bandwidth 8000000 kbit\r\n"
)

SHOW_VERSION = "zelk software, version 7.2(1)\nuptime is 3 weeks, 2 days\nhostname R1\n"

# "show interfaces brief": a column table.
SHOW_BRIEF = (
    "R1# show interfaces brief\r\n"
    "Interface   Vlan  Status      Speed   Duplex  Mtu\r\n"
    "----------  ----  ----------  ------  ------  -----\r\n"
    "Gi1         10    up          1G      full    9000\r\n"
    "Gi2         10    down        100M    half    1500\r\n"
    "Gi3         20    up          1G      full    1500\r\n"
    "Lo0               up                          1514\r\n"
    "\r\n"
    "R1#\r\n"
)
BRIEF_HEADER = ["Interface", "Vlan", "Status", "Speed", "Duplex", "Mtu"]

ZELK_REGEX = {
    "intf-name": r"^interface (\S+) is",
    "intf-status": [r"^interface \S+ is (up|down)$", r"^interface \S+ is (administratively down)$"],
    "intf-desc": r"^\s+description (.+)$",
    "intf-mtu": r"^\s+mtu (\d+) bytes",
    "intf-bw": r"bandwidth (\d+) kbit",
    "version": r"version (\S+)",
    "hostname": r"^hostname (\S+)",
}
ZELK_TAGS = ["intf-name", "intf-status", "intf-desc", "intf-mtu", "intf-bw", "version", "hostname"]
ZELK_COMMANDS = {"show-intf": "show interfaces", "show-intf-one": "show interfaces {}",
                 "show-brief": "show interfaces brief", "show-version": "show version"}


def register_zelk(rowforge):
    rowforge.extend({"zelk": dict(ZELK_REGEX)}, {"zelk": dict(ZELK_COMMANDS)}, {"zelk": list(ZELK_TAGS)})


class FakeEngine(types.SimpleNamespace):
    """Stands in for the engine module: every tag has a regex unless listed in `no_regex`, commands
    resolve to "run <command>", and each engine object records its arguments and answers `verdict`."""

    def __init__(self, verdict=(True, {}, "engine ok"), no_regex=()):
        super().__init__(text_to_parse={}, made=[], validated=0, commands=[], regex_asked=[])
        self.verdict = verdict
        self.no_regex = set(no_regex)
        engine = self

        class _row_forge_t(object):
            def __init__(self, *args):
                engine.made.append(args)

            def _parser_validate(self):
                engine.validated += 1
                return engine.verdict

        self._row_forge_t = _row_forge_t

    def _get_regex(self, os, tag):
        self.regex_asked.append((os, tag))
        return None if tag in self.no_regex else "(.*)"

    def _get_show_command(self, os, command):
        self.commands.append((os, command))
        return "run %s" % (command,)


class FakeDevice(object):
    """A device answering show commands from recorded outputs; records every command it runs.

    `connected` is what is_connected answers (with the `alias` keyword, as the framework's devices
    take it); `connections` become attributes named by their alias.
    """

    def __init__(self, name="R1", outputs=None, os=None, connected=True, connections=None):
        self.name = name
        self.outputs = dict(outputs or {})
        self.connected = connected
        self.commands = []
        self.alias_asked = []
        if os is not None:
            self.os = os
        for alias, connection in (connections or {}).items():
            setattr(self, alias, connection)

    def is_connected(self, alias=None):
        self.alias_asked.append(alias)
        return self.connected

    def execute(self, command):
        self.commands.append(command)
        answer = self.outputs[command]
        return answer() if callable(answer) else answer

    def __str__(self):
        return self.name


class FakeConnection(object):
    """A connection of a device: a Tcl handle, and recorded outputs of its own."""

    def __init__(self, handle="h1", outputs=None):
        self.handle = handle
        self.outputs = dict(outputs or {})
        self.commands = []

    def execute(self, command):
        self.commands.append(command)
        return self.outputs[command]


class FakeTcl(object):
    """The framework's Tcl bridge: answers get_os_type, or raises what it is given."""

    def __init__(self, answer="ZELK"):
        self.answer = answer
        self.evaluated = []

    def eval(self, text):
        self.evaluated.append(text)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

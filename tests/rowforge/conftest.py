"""Fixtures of the show-output front end tests: the process-wide tables restored around each test,
fake devices and a fake Tcl bridge."""
import copy

import pytest

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

TABLES = ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags", "text_to_parse")


@pytest.fixture(autouse=True)
def tables():
    """Empties the engine's tables and the output cache for the test, and puts back what was there."""
    saved = {name: copy.deepcopy(getattr(core, name)) for name in TABLES}
    saved_cache = dict(rf.CmdCache.cache)
    for name in TABLES:
        getattr(core, name).clear()
    rf.CmdCache.cache.clear()
    yield core
    for name in TABLES:
        getattr(core, name).clear()
        getattr(core, name).update(saved[name])
    rf.CmdCache.cache.clear()
    rf.CmdCache.cache.update(saved_cache)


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


@pytest.fixture
def tcl(monkeypatch):
    bridge = FakeTcl()
    monkeypatch.setattr(rf, "tcl", bridge, raising=False)
    return bridge

"""Simulated devices, testbed and test script for the harness routines.

Devices record what is done to them as JSON lines in a file of their own, so actions taken in the
forked workers of the parallel call can be read back by the test.
"""
import json
import logging
import os
import threading
import time

import pytest

import skelda.harness._stagecore as stagecore
from trovan.trialkit import CommonCleanup, CommonSetup, SectionEnded

LOGGER = "skelda.harness._stagecore"


class Address(object):
    def __init__(self, text):
        self.exploded = text


class Device(object):
    """A device of the testbed; its actions go to `<record_dir>/<name>.jsonl`."""

    def __init__(self, name, record_dir, type="router", os="zelk", mapping=None, connections=None, fail_connect=None,
                 interfaces=None, connect_delay=0, configure_delay=0, fail_configure=None, fail_execute=None):
        self.name = name
        self.type = type
        self.os = os
        self.record_file = os_path(record_dir, name)
        self.mapping = mapping if mapping is not None else {"cli": "cli"}
        self.connections = connections if connections is not None else {}
        self.fail_connect = fail_connect
        self.interfaces = interfaces or {}
        self.connect_delay = connect_delay
        self.configure_delay = configure_delay
        self.fail_configure = fail_configure
        self.fail_execute = fail_execute
        self.custom = {}
        self.connected = False
        self.api = Api(self)

    def record(self, action, **fields):
        with open(self.record_file, "a") as stream:
            stream.write(json.dumps(dict(action=action, **fields), sort_keys=True, default=str) + "\n")

    def actions(self):
        if not os.path.exists(self.record_file):
            return []
        with open(self.record_file) as stream:
            return [json.loads(line) for line in stream]

    def connect(self, alias, via, pool_size=None):
        time.sleep(self.connect_delay)
        if self.fail_connect:
            raise ConnectionError(self.fail_connect)
        self.connected = True
        self.record("connect", alias=alias, via=via, pool_size=pool_size, thread=threading.get_ident())

    def learn_management(self, address):
        self.record("learn_management", address=address)
        if address in self.interfaces:
            self.management_interface = self.interfaces[address]

    def disconnect(self, alias):
        self.record("disconnect", alias=alias)

    def configure(self, text, **kwargs):
        time.sleep(self.configure_delay)
        if self.fail_configure:
            raise RuntimeError(self.fail_configure)
        self.record("configure", text=text, kwargs=kwargs, pid=os.getpid())

    def receive_file(self, **kwargs):
        self.record("copy", **{k: v for k, v in kwargs.items() if k != "device"}, device=kwargs["device"].name)

    def execute(self, command, reply=None):
        if self.fail_execute:
            raise RuntimeError(self.fail_execute)
        self.record("execute", command=command, reply=None if reply is None else id(reply))

    def is_connected(self):
        return self.connected

    def __str__(self):
        return self.name

    def __repr__(self):
        return "Device(%s)" % self.name


def os_path(directory, name):
    return os.path.join(str(directory), name + ".jsonl")


class Api(object):
    def __init__(self, device):
        self.device = device

    def load_jinja_template(self, path, file, **kwargs):
        import jinja2

        environment = jinja2.Environment(loader=jinja2.FileSystemLoader(path), undefined=jinja2.StrictUndefined)
        return environment.get_template(file).render(**kwargs)


class Server(dict):
    """A server entry of the testbed: keys by `get`, the address as an attribute."""

    def __init__(self, address=None, **fields):
        super().__init__(**fields)
        if address is not None:
            self.address = address


class Testbed(object):
    __test__ = False

    def __init__(self, *devices, servers=None):
        self.devices = {d.name: d for d in devices}
        if servers is not None:
            self.servers = servers


class Script(object):
    """The test script: the datafiles and harness options the routines read."""

    def __init__(self, mapping_data=None, config_data=None, filetransfer_protocol=None, debug_plugin=None):
        self.mapping_data = mapping_data if mapping_data is not None else {"devices": {}}
        self.config_data = config_data
        self.filetransfer_protocol = filetransfer_protocol
        self.debug_plugin = debug_plugin
        self.url = "https://docs.example"
        self.parameters = {}


class RecordingSummary(object):
    """Stands for the summary table: every call in order, by method name and keywords."""

    tables = []

    def __init__(self, title, width):
        self.title = title
        self.width = width
        self.calls = []
        RecordingSummary.tables.append(self)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            assert not args, "the summary is called with keywords only"
            self.calls.append((name, kwargs))

        return method

    def lines(self):
        return [kw.get("message", kw.get("msg")) for name, kw in self.calls if name in ("summarize_section", "add_message")]


@pytest.fixture
def summaries(monkeypatch):
    RecordingSummary.tables = []
    monkeypatch.setattr(stagecore, "Summary", RecordingSummary)
    return RecordingSummary.tables


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def take(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]

    take.records = lambda: [r for r in caplog.records if r.name == LOGGER]
    return take


def run(routine, section, *args, **kwargs):
    """Runs a routine as a section body: the result signal ends it."""
    try:
        routine(section, *args, **kwargs)
    except SectionEnded:
        pass
    return section


def setup_section(script):
    return CommonSetup(parent=script)


def cleanup_section(script):
    return CommonCleanup(parent=script)

"""Fixture devices and parsers for the parser base tests."""
import contextlib

import pytest


class FakeDevice:
    """A device whose execute returns canned output per command and remembers every call."""

    def __init__(self, outputs=None, connected=True):
        self.outputs = outputs or {}
        self.connected = connected
        self.calls = []

    def execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        command = " ".join(args) if all(isinstance(a, str) for a in args) else args
        if command == "bad command":
            raise RuntimeError("device refused")
        return self.outputs.get(command, "output of %s" % (command,))


@pytest.fixture
def device():
    return FakeDevice()


@pytest.fixture
def offline_device():
    return FakeDevice(connected=False)


@contextlib.contextmanager
def _own_record(trace):
    """An empty key-usage record and the tracing switch `trace` for one test; both are put back after."""
    from skelda.parsekern._parsekern import ParseKern
    from skelda.parsekern.util.usagemap import UsageMap

    saved = dict(UsageMap.tracer)
    UsageMap.tracer.clear()
    ParseKern.key_traceable = trace
    try:
        yield UsageMap.tracer
    finally:
        ParseKern.key_traceable = False
        UsageMap.tracer.clear()
        UsageMap.tracer.update(saved)


@pytest.fixture
def tracing():
    """Key-usage tracing switched on for one test, with an empty record."""
    with _own_record(True) as record:
        yield record


@pytest.fixture
def empty_record():
    """An empty key-usage record for one test, with tracing left off."""
    with _own_record(False) as record:
        yield record

"""Fixture devices and parsers for the parser base tests."""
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


@pytest.fixture
def tracing():
    """Key-usage tracing switched on for one test; the switch and the record are put back after."""
    from skelda.parsekern._parsekern import ParseKern
    from skelda.parsekern.util.usagemap import UsageMap

    saved = dict(UsageMap.tracer)
    UsageMap.tracer.clear()
    ParseKern.key_traceable = True
    yield UsageMap.tracer
    ParseKern.key_traceable = False
    UsageMap.tracer.clear()
    UsageMap.tracer.update(saved)


@pytest.fixture
def empty_record():
    """An empty key-usage record for one test, with tracing left off."""
    from skelda.parsekern._parsekern import ParseKern
    from skelda.parsekern.util.usagemap import UsageMap

    saved = dict(UsageMap.tracer)
    UsageMap.tracer.clear()
    yield UsageMap.tracer
    ParseKern.key_traceable = False
    UsageMap.tracer.clear()
    UsageMap.tracer.update(saved)

"""Stand-in: loads a testbed from its YAML file.

    testbed: {name: example}
    devices:
      R1:
        os: zelk
        alias: core-1
        connections:
          cli: {class: corvex.sim.SimConnection, recordings: recordings/r1}

Relative paths in connection settings (`recordings`) are taken from the testbed file's directory.
"""
import os

import yaml

from trovan.topology.device import Device
from trovan.topology.testbed import Testbed

PATH_SETTINGS = ("recordings",)


def _connections(settings, base):
    result = {}
    for name, values in (settings or {}).items():
        values = dict(values or {})
        for key in PATH_SETTINGS:
            if key in values:
                values[key] = os.path.join(base, os.path.expanduser(str(values[key])))
        result[name] = values
    return result


def load(testbed_file):
    with open(testbed_file) as stream:
        data = yaml.safe_load(stream) or {}
    if not isinstance(data, dict):
        raise ValueError("Testbed file %s does not hold a mapping" % testbed_file)
    base = os.path.dirname(os.path.abspath(testbed_file))
    info = data.get("testbed") or {}
    testbed = Testbed(info.get("name", os.path.splitext(os.path.basename(testbed_file))[0]), testbed_file)
    for name, settings in (data.get("devices") or {}).items():
        settings = settings or {}
        testbed.add_device(Device(str(name), os=settings.get("os"), alias=settings.get("alias"),
                                  type=settings.get("type"), platform=settings.get("platform"),
                                  connections=_connections(settings.get("connections"), base)))
    return testbed

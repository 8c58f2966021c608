"""The harness's parallel roads: `connect(parallel=True)` over 200 devices whose connection takes
0.2 s, and `configure` over 200 devices x 2 sequence keys whose configure takes 0.2 s through the
forked parallel call; each beside the plain-Python floor (a thread-pool loop; the same parallel calls
made from Python). The goal is the time of about one device, never the sum of 200."""
import logging
import time
from concurrent.futures import ThreadPoolExecutor

from _common import in_turns, report

import skelda.harness._stagecore as stagecore
from trovan.async_ import pcall
from trovan.trialkit import CommonSetup

DEVICES = 200
DELAY = 0.2


class Api(object):
    def load_jinja_template(self, path, file, **kwargs):
        return "hostname %s" % kwargs["name"]


class Device(object):
    type, os = "router", "zelk"
    connections = {}

    def __init__(self, name):
        self.name = name
        self.api = Api()

    def configure(self, text, **kwargs):
        time.sleep(DELAY)

    def execute(self, command, reply=None):
        return ""


class Testbed(object):
    def __init__(self, devices):
        self.devices = {d.name: d for d in devices}


class Script(object):
    url = "https://docs.example"
    filetransfer_protocol = None
    debug_plugin = None

    def __init__(self, names):
        self.mapping_data = {"devices": {n: {} for n in names}}
        self.config_data = {"devices": {n: {1: {"jinja2_config": "/tmp/t.j2", "jinja2_arguments": {"name": n}},
                                            2: {"jinja2_config": "/tmp/t.j2", "jinja2_arguments": {"name": n}}}
                                        for n in names}}


def slow_connect(device, pool_size, netconf_pool_size, record):
    time.sleep(DELAY)
    record["connected"] = [("cli", "cli", None)]


def connect_floor(testbed, names):
    records = {}

    def task(name):
        record = {}
        slow_connect(testbed.devices[name], None, None, record)
        records[name] = record

    with ThreadPoolExecutor(max_workers=len(names)) as pool:
        list(pool.map(task, names))
    return records


def configure_worker(device, rendered):
    device.configure(rendered)


def configure_floor(testbed, names):
    for key in (1, 2):
        pcall(configure_worker, ikwargs=[{"device": testbed.devices[n], "rendered": "hostname %s" % n} for n in names])


def main():
    logging.getLogger("skelda.harness._stagecore").setLevel(logging.WARNING)
    logging.getLogger("skelda.utils.summary").setLevel(logging.WARNING)
    names = ["R%03d" % i for i in range(DEVICES)]
    testbed = Testbed([Device(n) for n in names])
    section = CommonSetup(parent=Script(names))
    stagecore.connect_device = slow_connect
    rows = []
    ours, floor = in_turns(lambda: stagecore.connect(section, testbed, None), lambda: connect_floor(testbed, names),
                           repeat=3)
    rows.append(("connect, %d devices x %.1fs" % (DEVICES, DELAY), ours, "ThreadPoolExecutor", floor))
    ours, floor = in_turns(lambda: stagecore.configure(section, testbed, None), lambda: configure_floor(testbed, names),
                           repeat=3)
    rows.append(("configure, %d devices x 2 keys x %.1fs" % (DEVICES, DELAY), ours, "pcall from Python", floor))
    report("harness parallel roads (device times summed: connect %.0fs, configure %.0fs)"
           % (DEVICES * DELAY, 2 * DEVICES * DELAY), rows)


if __name__ == "__main__":
    main()

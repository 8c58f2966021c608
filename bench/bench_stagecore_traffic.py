"""The traffic generator stop at common cleanup over 2000 simulated generators whose operations
return at once: the routine's own cost per generator (titles, steps, guarded calls), beside the same
loop written in plain Python."""
import logging

from _common import in_turns, report

import skelda.harness._stagecore as stagecore
from skelda.harness.exceptions import SkeldaTgnError
from trovan.topology.testbed import Testbed
from trovan.trialkit import CommonCleanup, Steps

GENERATORS = 2000


class Generator(object):
    type = "tgn"

    def __init__(self, name):
        self.name = name

    def connect(self, via):
        pass

    def stop_all_protocols(self, wait_time):
        pass

    def stop_traffic(self, wait_time):
        pass


class Script(object):
    url = "https://docs.example"
    tgn_stop_protocols_time = tgn_stop_traffic_time = 0
    tgn_remove_configuration = False

    def __init__(self, names):
        self.mapping_data = {"devices": {name: {} for name in names}}


def stop_floor(self, testbed, steps):
    log = logging.getLogger("floor")
    log.info("Stop protocols and traffic on traffic generator")
    log.info("For more information visit Skelda traffic section {url}/userguide/harness/user/traffic.html".format(
        url=self.parent.url))
    devices = testbed.find_devices(type="tgn")
    if not devices:
        self.skipped("Traffic generator devices not found in testbed YAML")
    for dev in devices:
        if dev.name not in self.parent.mapping_data["devices"]:
            self.skipped("Traffic generator device " + str(dev.name) + " not specified in mapping datafile")
        with steps.start("Connect to traffic generator device '{}'".format(dev.name)) as step:
            try:
                dev.connect(via="tgn")
            except SkeldaTgnError as e:
                step.failed(from_exception=e, reason="Error while connecting to traffic generator device '{}'".format(dev.name))
            step.passed("Successfully connected to traffic generator device '{}'".format(dev.name))
        for title, method, wait, failure, success in (
                ("Stop protocols on traffic generator device '{}'", "stop_all_protocols", "tgn_stop_protocols_time",
                 "Error while stoping all protocols on traffic generator device '{}'",
                 "Successfully stopped all protocols on traffic generator device '{}'"),
                ("Stop L2/L3 traffic on traffic generator device '{}'", "stop_traffic", "tgn_stop_traffic_time",
                 "Unable to stop L2/L3 traffic on traffic generator device '{}'",
                 "Successfully stopped L2/L3 traffic on traffic generator device '{}'")):
            with steps.start(title.format(dev.name)) as step:
                try:
                    getattr(dev, method)(wait_time=getattr(self.parent, wait))
                except SkeldaTgnError as e:
                    step.failed(from_exception=e, reason=failure.format(dev.name))
                step.passed(success.format(dev.name))


def main():
    names = ["TG%d" % n for n in range(GENERATORS)]
    testbed = Testbed("bench")
    for name in names:
        testbed.add_device(Generator(name))
    section = CommonCleanup(parent=Script(names))
    ours, floor = in_turns(lambda: stagecore.stop_traffic(section, testbed, Steps()),
                           lambda: stop_floor(section, testbed, Steps()))
    report("traffic generator stop (%d generators, 3 steps each)" % GENERATORS,
           [("stop_traffic", ours, "plain Python loop", floor)])


if __name__ == "__main__":
    main()

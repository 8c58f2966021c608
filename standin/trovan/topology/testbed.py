"""Stand-in: the testbed, a named set of devices."""


class Testbed(object):
    def __init__(self, name, testbed_file=None):
        self.name = name
        self.testbed_file = testbed_file
        self.devices = {}

    def add_device(self, device):
        device.testbed = self
        self.devices[device.name] = device

    def __repr__(self):
        return "<Testbed %s: %s>" % (self.name, ", ".join(self.devices))

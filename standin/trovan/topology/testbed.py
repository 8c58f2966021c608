"""Stand-in: the testbed, a named set of devices and the links between them."""
from trovan.topology.topodict import TopologyDict

_MISSING = object()


class Testbed(object):
    def __init__(self, name=None, testbed_file=None, **kwargs):
        # Cooperative: classes built on the testbed (the configuration testbed) pass their keywords along.
        super().__init__(**kwargs)
        self.name = name
        self.testbed_file = testbed_file
        self.devices = TopologyDict()
        self.links = set()

    def add_device(self, device):
        device.testbed = self
        self.devices[device.name] = device

    def find_devices(self, **attributes):
        """The devices, in the order they were added, whose attributes equal every keyword given
        (`find_devices(type="tgn")`: the traffic generators)."""
        return [device for device in self.devices.values()
                if all(getattr(device, name, _MISSING) == value for name, value in attributes.items())]

    def __repr__(self):
        return "<Testbed %s: %s>" % (self.name, ", ".join(self.devices))

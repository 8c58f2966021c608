"""Stand-in for the framework's file utilities: copies onto a device from a file-transfer server.

`FileUtils.from_device(device)` gives the utility for a device; `copyfile(**kwargs)` hands the copy
to the simulated device's `receive_file(**kwargs)` (`source`, `destination`, ...), so a test device
decides what a copy does. A device without `receive_file` cannot take files.
"""


class FileUtils(object):
    def __init__(self, device):
        self.device = device

    @classmethod
    def from_device(cls, device):
        return cls(device)

    def copyfile(self, source, destination, **kwargs):
        receive = getattr(self.device, "receive_file", None)
        if receive is None:
            raise NotImplementedError("device %r cannot receive files" % (self.device,))
        return receive(source=source, destination=destination, **kwargs)

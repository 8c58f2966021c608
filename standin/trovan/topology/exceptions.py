"""Stand-in: errors of the topology model."""


class DuplicateDeviceError(Exception):
    """A device of that name is already in the testbed."""


class UnknownDeviceError(Exception):
    """No device of that name in the testbed."""


class DuplicateLinkError(Exception):
    """That link is already in the testbed."""

"""Stand-in for the configuration helpers: `QDict`, the dictionary type of parsed output."""


class QDict(dict):
    """A dictionary of parser output; may carry attributes such as `raw_output`."""


class _InterfaceCache(object):
    """Addresses handed out on one testbed, so generated ones do not clash (kept per testbed)."""

    def __init__(self):
        self.entries = {}

    def __len__(self):
        return len(self.entries)


class IPv4InterfaceCache(_InterfaceCache):
    """IPv4 interface addresses in use on a testbed."""


class IPv6InterfaceCache(_InterfaceCache):
    """IPv6 interface addresses in use on a testbed."""


class MACCache(_InterfaceCache):
    """MAC addresses in use on a testbed."""

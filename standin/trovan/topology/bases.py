"""Stand-in: the topology model's base containers."""


class TopologyDict(dict):
    """A mapping of topology objects by name."""

"""Stand-in for the configuration base errors."""


class UnknownLinkError(Exception):
    """No link of that name in the testbed."""

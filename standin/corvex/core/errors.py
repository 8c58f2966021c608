"""Stand-in: the connection library's errors."""


class SubCommandFailure(Exception):
    """The device rejected a command."""


class ConnectionError(Exception):  # noqa: A001 - the library's own name
    """A device could not be connected."""

"""Stand-in for the ops base exceptions."""


class InvalidDest(Exception):
    """A leaf's destination cannot hold what its source path found."""

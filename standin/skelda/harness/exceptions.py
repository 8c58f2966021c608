"""Stand-in: the harness's errors."""


class SkeldaTgnError(Exception):
    """A traffic generator action, or one of its files, failed."""

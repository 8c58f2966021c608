"""Stand-in: the framework's test-script errors."""


class DatafileError(Exception):
    """A datafile could not be loaded."""

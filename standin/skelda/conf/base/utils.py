"""Stand-in for the configuration helpers: `QDict`, the dictionary type of parsed output."""


class QDict(dict):
    """A dictionary of parser output; may carry attributes such as `raw_output`."""

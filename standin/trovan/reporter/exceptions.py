"""Stand-in for the reporter's exceptions."""


class DuplicateIDError(Exception):
    """A section id that is already in use was reported again."""

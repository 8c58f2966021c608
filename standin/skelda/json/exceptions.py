"""Stand-in for the catalogue builder's outside exceptions."""


class ApiImportError(Exception):
    """A module of the content library could not be imported while it was being catalogued."""

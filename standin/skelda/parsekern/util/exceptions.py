"""Stand-in: the error classes of the schema engine and the parser base."""


class SchemaError(Exception):
    """A value did not validate against its schema."""


class SchemaTypeError(SchemaError):
    """The data is not of the schema's type: (path, schema, data, command=...)."""

    def __init__(self, path=None, schema=None, data=None, *args, command="", **kwargs):
        super().__init__(path, schema, data, *args)
        self.path, self.schema, self.data, self.command = path, schema, data, command


class SchemaValueError(SchemaError):
    """The data does not equal the schema's literal: (path, schema, data, command)."""

    def __init__(self, path=None, schema=None, data=None, command="", *args):
        super().__init__(path, schema, data, command, *args)
        self.path, self.schema, self.data, self.command = path, schema, data, command


class SchemaClassError(SchemaError):
    """A callable schema raised or answered false: (path, schema, data, error)."""

    def __init__(self, path=None, schema=None, data=None, error=None, *args):
        super().__init__(path, schema, data, error, *args)
        self.path, self.schema, self.data, self.error = path, schema, data, error


class SchemaMissingKeyError(SchemaError):
    """Mandatory keys are missing: (paths of the dicts lacking them, the keys, command)."""

    def __init__(self, path=None, keys=None, command="", *args):
        super().__init__(path, keys, command, *args)
        self.path, self.keys, self.command = path, keys, command

    def __str__(self):
        return "Missing keys: %s" % list(zip(self.path or [], self.keys or []))


class SchemaUnsupportedKeyError(SchemaError):
    """The data holds keys the schema does not know: (path, keys, command)."""

    def __init__(self, path=None, keys=None, command="", *args):
        super().__init__(path, keys, command, *args)
        self.path, self.keys, self.command = path, keys, command


class SchemaEmptyParserError(Exception):
    """The parser produced nothing: (data, command)."""

    def __init__(self, data=None, command="", *args):
        super().__init__(data, command, *args)
        self.data, self.command = data, command

    def __str__(self):
        return "Parser Output is empty"


class SchemaFallbackError(Exception):
    """A fallback's source is missing: (fallback key path, data)."""


class SchemaFallbackLoopError(Exception):
    """Fallbacks refer to each other in a loop: (fallback key path, looping key path)."""


class SchemaFallbackCall(Exception):
    """Kept for callers that import it."""


class InvalidCommandError(Exception):
    """The device did not accept the command."""


class ParseSelectedKeysException(Exception):
    """A selected key matched nothing in the parser output."""

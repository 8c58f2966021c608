"""Schema(...).validate on a decoded schema and data pair."""
from skelda.parsekern.util import exceptions
from skelda.parsekern.util.shapeguard import Schema

from .decode import SchemaDecoder


SCHEMA_ERRORS = tuple(value for name, value in vars(exceptions).items()
                      if name.startswith("Schema") and isinstance(value, type) and issubclass(value, Exception))


def check(data):
    """Validation returns, or raises one of the schema error classes."""
    decoder = SchemaDecoder(data)
    schema = decoder.schema()
    value = decoder.tree() if decoder.byte() % 2 else decoder.value()
    top = decoder.byte() % 2 == 0
    try:
        Schema(schema).validate(value, top)
    except (RecursionError, *SCHEMA_ERRORS):
        pass

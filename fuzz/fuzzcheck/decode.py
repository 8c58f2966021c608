"""Decoders from the fuzzer's bytes to Python values: nested containers and scalars, and schemas."""
from skelda.parsekern.util.shapeguard import And, Any, Default, Fallback, ListOf, Optional, Or, Required, Use

TEXTS = ("", "a", "b", "info", "key", "0", "x y", "é", "\udcff", "[", "]", ",", "*", "a[b]")
FLOATS = (0.0, -1.5, 2.25, 1e300, float("inf"))
MAX_ITEMS = 6
MAX_DEPTH = 8
# The byte value (modulo 16) that makes a container hold itself; not 0, which ends every input.
SELF_REFERENCE = 15
class Decoder:
    """Reads nested dicts, lists, tuples, texts and numbers from bytes. Containers already finished may
    appear again (shared sub-structures, never a cycle), and a list or dict may hold itself directly
    (self-containing): cycles stay rare, so most inputs reach past the walks' recursion checks."""

    def __init__(self, data, text_keys=False):
        self.data = data
        self.text_keys = text_keys
        self.pos = 0
        self.built = []

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def count(self):
        return self.byte() % (MAX_ITEMS + 1)

    def scalar(self):
        kind = self.byte() % 6
        if kind == 0:
            return int.from_bytes(bytes((self.byte(), self.byte())), "little", signed=True)
        if kind == 1:
            return FLOATS[self.byte() % len(FLOATS)]
        if kind == 2:
            return TEXTS[self.byte() % len(TEXTS)]
        if kind == 3:
            return bytes((self.byte(), self.byte())).decode("latin-1")
        if kind == 4:
            return (None, True, False)[self.byte() % 3]
        return 1 << (self.byte() % 80)

    def key(self):
        if self.text_keys:
            return TEXTS[self.byte() % len(TEXTS)]
        if self.byte() % 5 == 0:
            return (self.scalar(), self.scalar())
        return self.scalar()

    def value(self, depth=0):
        kind = self.byte() % 8
        if depth >= MAX_DEPTH or kind < 3:
            return self.scalar()
        if kind == 3:
            return self.dict(depth)
        if kind == 4:
            return self.list(depth)
        if kind == 5:
            return tuple(self.value(depth + 1) for _ in range(self.count()))
        if kind == 6 and self.built:
            return self.built[self.byte() % len(self.built)]
        return self.dict(depth)

    def dict(self, depth):
        result = {}
        for _ in range(self.count()):
            result[self.key()] = result if self.byte() % 16 == SELF_REFERENCE else self.value(depth + 1)
        self.built.append(result)
        return result

    def list(self, depth):
        result = []
        for _ in range(self.count()):
            result.append(result if self.byte() % 16 == SELF_REFERENCE else self.value(depth + 1))
        self.built.append(result)
        return result

    def tree(self):
        """A dict at the top, as the modules' trees are."""
        return self.dict(0)


class SchemaDecoder(Decoder):
    """Reads a schema (types, literals, markers and dictionaries of them) from the same bytes, so that
    the data that follows it can match it in part."""

    TYPES = (str, int, float, bool, list, dict, tuple)

    def schema(self, depth=0):
        kind = self.byte() % 12
        if depth >= MAX_DEPTH // 2 or kind < 2:
            return self.TYPES[self.byte() % len(self.TYPES)]
        if kind == 2:
            return self.scalar()
        if kind == 3:
            return Any()
        if kind == 4:
            return Or(self.schema(depth + 1), self.schema(depth + 1))
        if kind == 5:
            return And(self.schema(depth + 1), self.schema(depth + 1))
        if kind == 6:
            return ListOf(self.schema(depth + 1))
        if kind == 7:
            return Use((str, len, int)[self.byte() % 3])
        if kind == 8:
            return Default(self.schema(depth + 1), self.value(depth + 1))
        if kind == 9:
            return Fallback(self.schema(depth + 1), ".".join(self.key_text() for _ in range(1 + self.byte() % 2)))
        return {self.schema_key(): self.schema(depth + 1) for _ in range(self.count())}

    def key_text(self):
        return TEXTS[self.byte() % len(TEXTS)]

    def schema_key(self):
        kind = self.byte() % 5
        if kind == 0:
            return Optional(self.key_text())
        if kind == 1:
            return Required(self.key_text())
        if kind == 2:
            return Any()
        return self.key_text()

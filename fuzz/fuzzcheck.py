"""The checks the fuzz drivers run: each turns the fuzzer's bytes into Python values, drives one native
module with them and raises when an invariant fails. Errors that Python itself would raise for such
input (deep nesting, cycles) are expected and swallowed; anything else reaches the driver and aborts."""
import collections
import copy
import re
import sys

from skelda.ops.base.deltamap import DeltaMap
from skelda.ops.base.maker import Leaf
from skelda.parsekern.util import exceptions
from skelda.parsekern.util.shapeguard import And, Any, Default, Fallback, ListOf, Optional, Or, Required, Schema, Use
from skelda.utils.siftr import Siftr

TEXTS = ("", "a", "b", "info", "key", "0", "x y", "é", "\udcff", "[", "]", ",", "*", "a[b]")
FLOATS = (0.0, -1.5, 2.25, 1e300, float("inf"))
MAX_ITEMS = 6
MAX_DEPTH = 8
# The byte value (modulo 16) that makes a container hold itself; not 0, which ends every input.
SELF_REFERENCE = 15
# Cycles end in RecursionError; a low limit reaches it in fewer steps and keeps runs fast.
RECURSION_LIMIT = 300


sys.setrecursionlimit(RECURSION_LIMIT)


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


SCHEMA_ERRORS = tuple(value for name, value in vars(exceptions).items()
                      if name.startswith("Schema") and isinstance(value, type) and issubclass(value, Exception))

# The characters a leaf's path text is made of, with the ones that trip each step of its splitting.
PATH_CHARACTERS = "ab_1 []()?P<>.*~\t\né\udcff"


def path_text(data):
    return "".join(PATH_CHARACTERS[b % len(PATH_CHARACTERS)] for b in data)


def split_path(string):
    """A leaf path split into segments, one plain step at a time."""
    # Parenthesised stretches are blanked first, so that the brackets and blanks inside stay whole.
    text, hidden = string, []
    for stretch in re.findall(r"\(.*?\)", string):
        pos = text.find(stretch)
        if pos >= 0:
            hidden.append((pos, stretch))
            text = text[:pos] + " " * len(stretch) + text[pos + len(stretch):]
    # Bracketed words with blanks between them are joined by "~" while the text is split.
    spaced_of = {}
    for match in re.findall(r"[\w]+\s+[\w]+.*?]", text):
        spaced = match.replace("]", "")
        joined = spaced.replace(" ", "~")
        spaced_of[joined] = spaced
        text = text.replace(spaced, joined)
    text = text.replace("[", " ").replace("]", " ")
    for pos, stretch in hidden:
        text = text[:pos] + stretch + text[pos + len(stretch):]
    return collections.deque(spaced_of.get(word, word) for word in text.split())


def check_str_to_list(data):
    """Leaf._str_to_list agrees with the plain form of the splitting."""
    text = path_text(data)
    segments = Leaf._str_to_list(None, text)
    expected = split_path(text)
    if segments != expected:
        raise AssertionError(f"{text!r} split into {segments!r}, not {expected!r}")


def check_deltamap(data):
    """A tree against its own deep copy has no difference. Keys are texts: the key path of a nested
    difference is built by text concatenation, which a number or tuple key fails as it does in Python."""
    tree = Decoder(data, text_keys=True).tree()
    delta = DeltaMap(tree, copy.deepcopy(tree))
    try:
        delta.findDiff()
    except RecursionError:
        return
    if delta.diffs:
        raise AssertionError(f"a tree differs from its deep copy: {[str(d) for d in delta.diffs]}")


def check_siftr(data):
    """A query with no filter rebuilds its input."""
    tree = Decoder(data).tree()
    try:
        rebuilt = Siftr(tree).reconstruct()
    except RecursionError:
        return
    if rebuilt != tree:
        raise AssertionError(f"rebuilt {rebuilt!r} from {tree!r}")


def check_shapeguard(data):
    """Validation returns, or raises one of the schema error classes."""
    decoder = SchemaDecoder(data)
    schema = decoder.schema()
    value = decoder.tree() if decoder.byte() % 2 else decoder.value()
    top = decoder.byte() % 2 == 0
    try:
        Schema(schema).validate(value, top)
    except (RecursionError, *SCHEMA_ERRORS):
        pass

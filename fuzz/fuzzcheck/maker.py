"""Maker.add_leaf and make on decoded parser output, with decoded source and destination paths."""
from skelda.ops.base.exceptions import InvalidDest
from skelda.ops.base.maker import Leaf, Maker

from .decode import TEXTS, Decoder
from .str_to_list import PATH_CHARACTERS

# Whole segments a path is built from, beside single characters: the keys the decoded trees hold,
# regular expressions with and without a named group (one of them broken), an attribute of the ops
# object, a callable of its `callables` and a name it lacks.
SEGMENTS = tuple(f"[{key}]" for key in TEXTS if key) + (
    "[(?P<v>.*)]", "[(?P<w>a.*)]", "[(.*)]", "[(?P<v>{conv})]", "[(?P<u>{nope})]", "[(?P<x>[)]",
    "[{self.name}]", "[{other}]", "[{self.missing}]", "(?P<v>.*)", "__remove__")
ACTIONS = (None, None, None, str, len)
# Attribute names the ops object has before it learns anything.
OWN_NAMES = frozenset(("callables", "context_manager", "name", "maker"))


class Device:
    """Stands for the device a leaf runs its command on: it hands the parser its decoded output."""

    def __init__(self, output):
        self.output = output


class Parser:
    """A show-command parser whose output is the decoded tree."""

    def __init__(self, device, command, context=None):
        self.device = device

    def parse(self, **kwargs):
        return self.device.output


class Ops:
    """The object a maker fills; `name` serves the format segments, `conv` the callable ones."""

    def __init__(self, attributes):
        self.callables = {"conv": lambda key: key or None}
        self.context_manager = {}
        self.name = "a"
        self.maker = Maker(self, attributes=attributes)


def path_text(decoder):
    pieces = []
    for _ in range(decoder.byte() % 5):
        b = decoder.byte()
        pieces.append(SEGMENTS[b % len(SEGMENTS)] if b & 1 else PATH_CHARACTERS[b % len(PATH_CHARACTERS)])
    return "".join(pieces)


def tree_path(decoder, tree):
    """A path along keys the tree holds, so that most such paths name a value."""
    pieces, level = [], tree
    for _ in range(1 + decoder.byte() % 4):
        if not isinstance(level, dict) or not level:
            break
        keys = list(level)
        key = keys[decoder.byte() % len(keys)]
        pieces.append(f"[{key}]")
        level = level[key]
    return "".join(pieces)


def check(data):
    """make() returns or raises the maker's own errors; a leaf whose source and destination are one
    path of plain keys copies exactly the value that path names in the parser output."""
    decoder = Decoder(data, text_keys=True)
    tree = decoder.tree()
    attributes = [path_text(decoder) for _ in range(decoder.byte() % 3)] if decoder.byte() % 4 == 0 else None
    ops = Ops(attributes)
    leaves = []
    for _ in range(1 + decoder.byte() % 3):
        src = tree_path(decoder, tree) if decoder.byte() % 2 else path_text(decoder)
        dest = src if decoder.byte() % 2 else path_text(decoder)
        extra = {"vrf": TEXTS[decoder.byte() % len(TEXTS)]} if decoder.byte() % 4 == 0 else {}
        action = ACTIONS[decoder.byte() % len(ACTIONS)]
        ops.maker.add_leaf(cmd=Parser, device=Device(tree), src=src, dest=dest, action=action, **extra)
        leaves.append((src, dest, action, extra))
    try:
        ops.maker.make(final_call=False)
    except InvalidDest:
        return
    except Exception as error:
        if type(error) is not Exception or not str(error).startswith("Creation of the leaf with 'src' "):
            raise
        return
    if len(leaves) == 1 and attributes is None:
        check_copy(ops, tree, *leaves[0])


def path_keys(text):
    """The keys of a path whose every segment names a plain key, else None."""
    keys = list(Leaf._str_to_list(None, text))
    if any(not isinstance(key, str) or key.startswith(("(", "{")) for key in keys):
        return None
    return keys


def holds_itself(value, within=()):
    """True when a container holds itself somewhere below: copying it recurses without end."""
    if not isinstance(value, (dict, list, tuple)):
        return False
    if any(value is outer for outer in within):
        return True
    items = value.values() if isinstance(value, dict) else value
    return any(holds_itself(item, within + (value,)) for item in items)


def check_copy(ops, tree, src, dest, action, extra):
    keys = path_keys(src) if src == dest and action is None and not extra else None
    if not keys or keys[0] in OWN_NAMES:
        return
    value = tree
    for key in keys:
        if not isinstance(value, dict) or key not in value:
            return
        value = value[key]
    expected = value
    for key in reversed(keys[1:]):
        expected = {key: expected}
    if holds_itself(value):
        return  # its copy ends in RecursionError, and the leaf is skipped as any failing leaf is
    got = getattr(ops, keys[0])
    try:
        same = got == expected
    except RecursionError:
        return
    if not same:
        raise AssertionError(f"{src!r} learned {got!r}, not {expected!r}")

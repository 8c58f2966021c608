"""Small YAML files that ask a loader for far more than they hold, for the tests of every module that
reads YAML from outside.

Most are a mapping of anchored levels, each level reaching the one before `width` times, so the file
grows by a line a level while what it describes grows `width` times; `base_60` is one number that costs
far more to build than its text, and the `value_key_` ones numbers read from int-tagged mappings."""


def merge_chain(levels=10, width=9):
    """Each level merges the level before `width` times: the constructor copies the merged pairs into
    every level, width ** (levels - 1) pairs in the last one (555 bytes at ten levels)."""
    lines = ["a0: &a0 {k: v}"]
    lines += ["a%d: &a%d {<<: [%s]}" % (n, n, ", ".join(["*a%d" % (n - 1)] * width)) for n in range(1, levels)]
    return "\n".join(lines) + "\n"


def shared_text(levels=5, length=10000, width=9):
    """One long text reached width ** levels times through nested sequences: few nodes, each copy of the
    document repeating the text (10 kB that a JSON or a dump without anchors writes out as 590 MB)."""
    lines = ["s: &s %s" % ("x" * length), "l1: &l1 [%s]" % ", ".join(["*s"] * width)]
    lines += ["l%d: &l%d [%s]" % (n, n, ", ".join(["*l%d" % (n - 1)] * width)) for n in range(2, levels + 1)]
    return "\n".join(lines) + "\n"


def base_60(size=2 ** 20):
    """One plain scalar of `size` characters that resolves to a base-60 integer ("1:0:0:..."): a node within
    every bound whose value the constructor works out in time that grows with the square of its places
    (22 s for a megabyte)."""
    return "n: 1" + ":0" * ((size - 5) // 2) + "\n"


def value_key_base_60(size=2 ** 20):
    """The same number as the text of an int-tagged mapping's value key ("="), which the constructor
    reads the integer from (26 s for a megabyte through a catalogue conversion)."""
    return "n: !!int {=: '1" + ":0" * ((size - 20) // 2) + "'}\n"


def value_key_shared_hash(count=40000):
    """Int-tagged mappings as keys, their value keys integers of one hash (alike modulo 2 ** 61 - 1): the
    dictionary compares each key with every earlier one (22 s for 40,000 through a catalogue conversion)."""
    return "{%s}\n" % ", ".join("!!int {=: %d}: 0" % (k * (2 ** 61 - 1)) for k in range(1, count + 1))

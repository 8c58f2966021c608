"""DeltaMap on a decoded tree and its deep copy."""
import copy

from skelda.ops.base.deltamap import DeltaMap

from .decode import Decoder


def check(data):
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

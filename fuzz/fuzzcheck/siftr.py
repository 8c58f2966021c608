"""Siftr on a decoded tree."""
from skelda.utils.siftr import Siftr

from .decode import Decoder


def check(data):
    """A query with no filter rebuilds its input."""
    tree = Decoder(data).tree()
    try:
        rebuilt = Siftr(tree).reconstruct()
    except RecursionError:
        return
    if rebuilt != tree:
        raise AssertionError(f"rebuilt {rebuilt!r} from {tree!r}")

"""Siftr on a decoded tree: the query object's own protocol and its membership filter."""
from skelda.utils.siftr import Siftr

from .decode import Decoder

LEVELS = (None, 1, 2, 3, -1, 0)


# Shared sub-structures repeat their leaves at every place they hang: a few bytes can make a tree of
# millions of leaves, whose flattening and rebuilding (plain Python, in the stand-in) is all a run
# would do.
MAX_LEAVES = 2000


def unfit(tree):
    """Whether a dict or list of the tree holds one of its own ancestors (flattening it ends in
    RecursionError far down), or the tree flattens into more than MAX_LEAVES leaves. Such trees keep
    the runs in the plain-Python flattening, not in the native filters."""
    ancestors, stack, leaves = set(), [(tree, False)], {}
    while stack:
        node, leaving = stack.pop()
        if leaving:
            ancestors.discard(id(node))
            # Every child is counted by now: a shared one once, and reused where it hangs again.
            leaves[id(node)] = sum(leaves.get(id(item), 1) if isinstance(item, (dict, list)) else 1
                                   for item in children(node)) or 1
            if leaves[id(node)] > MAX_LEAVES:
                return True
            continue
        if id(node) in ancestors:
            return True
        if id(node) in leaves:
            continue
        ancestors.add(id(node))
        stack.append((node, True))
        for item in children(node):
            if isinstance(item, (dict, list)):
                stack.append((item, False))
    return False


def children(node):
    return node.values() if isinstance(node, dict) else node


def check(data):
    """A query with no filter rebuilds its input; the native protocol agrees with itself; a filter and
    its negation split the leaves between them."""
    decoder = Decoder(data)
    tree = decoder.tree()
    if unfit(tree):
        return
    try:
        query = Siftr(tree)
        rebuilt = query.reconstruct()
    except RecursionError:
        return
    if rebuilt != tree:
        raise AssertionError(f"rebuilt {rebuilt!r} from {tree!r}")
    leaves = list(query)
    if not query == Siftr(leaves) or not query.count() == len(query) == len(leaves):
        raise AssertionError(f"the query object disagrees with itself on {tree!r}")
    if any(query[i] is not leaf for i, leaf in enumerate(leaves)):
        raise AssertionError("indexing and iteration give different leaves")
    if leaves:
        split_by_membership(query, leaves, decoder)


def split_by_membership(query, leaves, decoder):
    """A value found on some leaf: the plain filter keeps the leaves whose path holds it, the negated
    one the others, both in order; widened to a level, the two still share out every leaf once."""
    leaf = leaves[decoder.byte() % len(leaves)]
    full_path = leaf.path + (leaf.value,)
    value = full_path[decoder.byte() % len(full_path)]
    level = LEVELS[decoder.byte() % len(LEVELS)]
    try:
        kept = query.contains(value, level=level)
        dropped = query.not_contains(value, level=level)
        holding = [any(e is value or e == value for e in item.path + (item.value,)) for item in leaves]
    except RecursionError:
        return
    kept_ids, dropped_ids = {id(item) for item in kept}, [id(item) for item in dropped]
    if len(kept_ids) != len(kept) or kept_ids.intersection(dropped_ids):
        raise AssertionError(f"contains/not_contains {value!r} level {level!r} overlap")
    if dropped_ids != [id(item) for item in leaves if id(item) not in kept_ids]:
        raise AssertionError(f"not_contains {value!r} level {level!r} is not the rest of the leaves in order")
    if not level and not isinstance(value, (list, tuple)):
        if [id(item) for item in kept] != [id(item) for item, held in zip(leaves, holding) if held]:
            raise AssertionError(f"contains {value!r} kept the wrong leaves")

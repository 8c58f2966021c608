"""YAML from outside as the native readers take it, in plain Python: the document composed with the
safe loader, its copy without sharing counted through aliases and merge keys, refused past the bound,
and only then constructed."""
import math

import yaml

MERGE = "tag:yaml.org,2002:merge"
PAST = math.inf  # a node that holds itself: its copy never ends


def entries(node):
    """(key, value) for each pair of a mapping node, (None, item) for each item of a sequence node."""
    return node.value if isinstance(node, yaml.MappingNode) else [(None, item) for item in node.value]


def own_size(root):
    """[nodes, characters] the file holds itself: each distinct mapping and sequence once with its scalar
    entries (a scalar key comes with its value), each distinct scalar's characters once."""
    seen = set()
    total = [0, 0]

    def visit(node, is_key):
        if isinstance(node, yaml.CollectionNode):
            if id(node) not in seen:
                seen.add(id(node))
                total[0] += 1
                for key, value in entries(node):
                    if key is not None:
                        visit(key, True)
                    visit(value, False)
            return
        total[0] += 0 if is_key else 1
        if id(node) not in seen:
            seen.add(id(node))
            total[1] += len(node.value)

    visit(root, False)
    return total


def expanded_size(root):
    """[nodes, characters] of the document's copy without sharing, counted exactly: a merged mapping's
    pairs in each mapping merging it, a merged sequence's mappings whole (the constructor steps over each),
    PAST for a node that holds itself."""
    memo = {}  # id -> size; None while the node's own size is being counted

    def add(total, part):
        total[0] += part[0]
        total[1] += part[1]

    def size(node, is_key=False):
        if not isinstance(node, yaml.CollectionNode):
            return [0 if is_key else 1, len(node.value)]
        if id(node) in memo:
            return [PAST, PAST] if memo[id(node)] is None else memo[id(node)]
        memo[id(node)] = None
        total = [1, 0]
        for key, value in entries(node):
            if key is not None and key.tag == MERGE:
                add(total, merged(value))
                continue
            if key is not None:
                add(total, size(key, True))
            add(total, size(value))
        memo[id(node)] = total
        return total

    def merged(value):
        """A merged collection's entries, without the collection: a mapping's pairs, a sequence's mappings."""
        whole = size(value)
        return [whole[0] - 1, whole[1]] if isinstance(value, yaml.CollectionNode) else whole

    return size(root)


def check_node(node, name):
    """Refuses a composed document past ten times its own nodes plus 100,000 or ten times its own
    characters plus 1,000,000, naming it `name`."""
    own = own_size(node)
    expanded = expanded_size(node)
    for what, own_count, count, floor in (("nodes", own[0], expanded[0], 100000),
                                         ("characters", own[1], expanded[1], 1000000)):
        limit = 10 * own_count + floor
        if count > limit:
            raise ValueError("%s: YAML aliases expand to more than %d %s (the document holds %d); refusing to "
                             "expand it" % (name, limit, what, own_count))


def check_composed(path):
    """The file at `path` composed as the safe loader composes it, and checked; nothing constructed."""
    with open(path) as stream:
        node = yaml.compose(stream, Loader=yaml.SafeLoader)
    if node is not None:
        check_node(node, path)


def load(path):
    """yaml.load of the file at `path` with the safe loader, checked between composing and constructing."""
    with open(path) as stream:
        loader = yaml.SafeLoader(stream)
        try:
            node = loader.get_single_node()
            if node is None:
                return None
            check_node(node, path)
            return loader.construct_document(node)
        finally:
            loader.dispose()

"""YAML from outside as the native readers take it, in plain Python: the document composed with the
safe loader, its copy without sharing counted through aliases and merge keys, its numbers and mappings
measured against what they cost to build, refused past a bound, and only then constructed; and the ways
a process tunes yaml.SafeLoader, which every reader then follows."""
import contextlib
import decimal
import math
import os
import re
import sys

import yaml

MERGE = "tag:yaml.org,2002:merge"
INT = "tag:yaml.org,2002:int"
FLOAT = "tag:yaml.org,2002:float"
VALUE = "tag:yaml.org,2002:value"
PAST = math.inf  # a node that holds itself: its copy never ends
FLOAT_PLACES = 174  # 60 ** 174 is past the float range
MERGE_KEYS = 100  # merge keys of one mapping
KEYS_PER_HASH = 100  # distinct number keys of one hash in one mapping


def composed_order(root):
    """The graph's scalars and mappings in the order the composer makes them whole (a mapping once its
    pairs are), and its mappings in the order they start (the file's), each node once: a walk without
    recursion, as a graph composed by libyaml may nest past the recursion limit."""
    composed, mappings, seen = [], [], set()
    stack = [(root, False)]
    while stack:
        node, done = stack.pop()
        if done:
            composed.append(node)
            continue
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, yaml.SequenceNode):
            stack += [(item, False) for item in reversed(node.value)]
            continue
        if isinstance(node, yaml.MappingNode):
            mappings.append(node)
            stack.append((node, True))
            stack += [(part, False) for pair in reversed(node.value) for part in reversed(pair)]
            continue
        composed.append(node)
    return composed, mappings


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


def int_places(digit_limit):
    """The places of a base-60 integer whose largest place value stays below 10 ** digit_limit."""
    return int(digit_limit / math.log10(60)) + 1


def value_text(node):
    """The text the safe constructor reads a number from (construct_scalar): a scalar's own; a mapping's
    first value key's value, read so in turn; None for anything else."""
    if isinstance(node, yaml.ScalarNode):
        return node.value
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            if key.tag == VALUE:
                return value_text(value)
    return None


def number_problem(node, digit_limit):
    """What the constructor would pay more for than the number's text, as the refusal words it, or None."""
    if node.tag not in (INT, FLOAT):
        return None
    text = value_text(node)
    if text is None:
        return None
    if node.tag == FLOAT and text.count(":") + 1 > FLOAT_PLACES:
        return "a YAML base-60 float of %d places passes the limit of %d places (its place values pass the " \
               "float range)" % (text.count(":") + 1, FLOAT_PLACES)
    if node.tag != INT:
        return None
    value = text.replace("_", "")
    if value[:1] in ("+", "-"):
        value = value[1:]
    if not digit_limit or not value or value[0] == "0":
        return None  # 0, 0b, 0x and octal are linear in their text
    places = value.split(":")
    if len(places) > int_places(digit_limit):
        return "a YAML base-60 integer of %d places passes the limit of %d places (its place values pass 10 ** " \
               "%d, the interpreter's digit limit)" % (len(places), int_places(digit_limit), digit_limit)
    for place in places:
        if place.isascii() and place.isdigit() and len(place) > digit_limit:
            return "a YAML integer of %d digits passes the interpreter's limit of %d digits" % (len(place), digit_limit)
    return None


NUMBER_TYPES = (int, bool, float, complex, decimal.Decimal)  # the kinds whose hashes collide by design


def number_key(loader, key, made):
    """The number a key makes, by the constructor the loader has for its tag, as the dictionary takes it;
    None for a text the constructor fails on, for a NaN (hashed by identity) and for other kinds."""
    if id(key) not in made:
        construct = loader.yaml_constructors.get(key.tag)
        try:
            number = construct(loader, key) if construct else None
        except Exception:
            number = None
        made[id(key)] = number if type(number) in NUMBER_TYPES and number == number else None
    return made[id(key)]


def number_tagged(loader, key):
    """A key that may be built as a number: an int or float tag, or a scalar of a tag the loader builds
    with a constructor other than the safe constructor's own for it."""
    if key.tag in (INT, FLOAT):
        return True
    own = loader.yaml_constructors.get(key.tag)
    stock = yaml.constructor.SafeConstructor.yaml_constructors.get(key.tag)
    return isinstance(key, yaml.ScalarNode) and own is not None and own is not stock


def number_order(number):
    """A sort key in which equal numbers are equivalent: a complex as its two parts, a real x as (x, 0)."""
    return (number.real, number.imag) if type(number) is complex else (number, 0)


def flattened_number_keys(loader, mapping, made, memo):
    """The number keys of a mapping as the constructor flattens it: those of what it merges, then its own."""
    if id(mapping) not in memo:
        keys = []
        for key, value in mapping.value:
            if key.tag == MERGE:
                merged = value.value if isinstance(value, yaml.SequenceNode) else [value]
                for item in merged:
                    if isinstance(item, yaml.MappingNode):
                        keys += flattened_number_keys(loader, item, made, memo)
        for key, value in mapping.value:
            if number_tagged(loader, key) and value_text(key) is not None:
                number = number_key(loader, key, made)
                if number is not None:
                    keys.append((id(key), number))
        memo[id(mapping)] = keys
    return memo[id(mapping)]


def most_of_one_hash(keys):
    """The most distinct numbers among keys of one hash (a key node met again counts once)."""
    by_hash = {}
    for node_id, number in dict(keys).items():
        by_hash.setdefault(hash(number), []).append(number)
    most = 0
    for numbers in by_hash.values():
        numbers.sort(key=number_order)
        most = max(most, 1 + sum(number_order(a) < number_order(b) for a, b in zip(numbers, numbers[1:])))
    return most


def check_node(node, name, loader):
    """Refuses a composed document past ten times its own nodes plus 100,000 or ten times its own
    characters plus 1,000,000, then for its first number that costs more than its text, its first mapping
    of more than 100 merge keys, and its first mapping of more than 100 distinct number keys of one hash,
    naming it `name`."""
    own = own_size(node)
    expanded = expanded_size(node)
    for what, own_count, count, floor in (("nodes", own[0], expanded[0], 100000),
                                         ("characters", own[1], expanded[1], 1000000)):
        limit = 10 * own_count + floor
        if count > limit:
            raise ValueError("%s: YAML aliases expand to more than %d %s (the document holds %d); refusing to "
                             "expand it" % (name, limit, what, own_count))
    digit_limit = sys.get_int_max_str_digits()
    composed, mappings = composed_order(node)
    for node in composed:
        problem = number_problem(node, digit_limit)
        if problem:
            raise ValueError("%s: %s; refusing to build it" % (name, problem))
    for mapping in mappings:
        merges = sum(key.tag == MERGE for key, value in mapping.value)
        if merges > MERGE_KEYS:
            raise ValueError("%s: a YAML mapping holds %d merge keys, more than %d; refusing to build it"
                             % (name, merges, MERGE_KEYS))
    made, memo = {}, {}
    for mapping in mappings:
        shared = most_of_one_hash(flattened_number_keys(loader, mapping, made, memo))
        if shared > KEYS_PER_HASH:
            raise ValueError("%s: a YAML mapping holds %d distinct number keys of one hash, more than %d; refusing "
                             "to build it" % (name, shared, KEYS_PER_HASH))


def check_composed(path):
    """The file at `path` composed as the safe loader composes it, and checked; nothing constructed."""
    load(path, construct=False)


def load(path, construct=True):
    """yaml.load of the file at `path` with the safe loader as the process has it, checked between
    composing (the loader's own get_single_node) and constructing (its own get_single_data)."""
    with open(path) as stream:
        loader = yaml.SafeLoader(stream)
        composed = loader.get_single_node

        def checked():
            node = composed()
            if node is not None:
                with deep_enough():
                    check_node(node, path, loader)
            return node

        try:
            if not construct:
                checked()
                return None
            loader.get_single_node = checked
            return loader.get_single_data()
        finally:
            loader.dispose()


@contextlib.contextmanager
def deep_enough():
    """Room for the model's recursive walks over what libyaml's composer nests past the recursion limit."""
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(max(before, 50000))
    try:
        yield
    finally:
        sys.setrecursionlimit(before)


# --- a tuned safe loader ------------------------------------------------------------------------------

def dates_kept_as_text():
    yaml.SafeLoader.add_constructor("tag:yaml.org,2002:timestamp", yaml.SafeLoader.construct_yaml_str)


def numbers_of_yaml_1_2():
    """Booleans are true and false only, integers have no base 60 and no leading-0 octal."""
    for first, resolvers in list(yaml.SafeLoader.yaml_implicit_resolvers.items()):
        resolvers[:] = [(tag, regexp) for tag, regexp in resolvers if tag not in ("tag:yaml.org,2002:bool", INT)]
    yaml.SafeLoader.add_implicit_resolver("tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
                                          list("tTfF"))
    yaml.SafeLoader.add_implicit_resolver(INT, re.compile(r"^[-+]?(?:0o[0-7]+|0x[0-9a-fA-F]+|[0-9]+)$"),
                                          list("-+0123456789"))


def variables_from_the_environment():
    yaml.SafeLoader.add_implicit_resolver("!env", re.compile(r"^\$\{\w+\}$"), ["$"])
    yaml.SafeLoader.add_constructor("!env", lambda loader, node: os.environ.get(node.value[2:-1], ""))


def merge_keys_spelt_otherwise():
    """"<<" and "<<<" both merge: a resolver the check has to follow for its counts."""
    yaml.SafeLoader.add_implicit_resolver(MERGE, re.compile(r"^(?:<<<)$"), ["<"])


def merge_word_by_resolve():
    """The word MERGE merges, by a resolve of the loader's own."""
    base = yaml.SafeLoader

    def resolve(self, kind, value, implicit):
        if kind is yaml.ScalarNode and implicit[0] and value == "MERGE":
            return MERGE
        return base.resolve(self, kind, value, implicit)

    yaml.SafeLoader = type("SafeLoader", (base,), {"resolve": resolve})


def libyaml_composer():
    """yaml.SafeLoader = yaml.CSafeLoader, as programs do for speed."""
    yaml.SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def line_numbers():
    """Every mapping given the line it starts on, by a compose_node of the loader's own."""
    base = yaml.SafeLoader

    def compose_node(self, parent, index):
        line = self.peek_event().start_mark.line
        node = base.compose_node(self, parent, index)
        node.line = line + 1
        return node

    def construct_mapping(self, node, deep=False):
        mapping = base.construct_mapping(self, node, deep=deep)
        mapping["line"] = getattr(node, "line", 0)
        return mapping

    yaml.SafeLoader = type("SafeLoader", (base,), {"compose_node": compose_node, "construct_mapping": construct_mapping})


def empty_as_mapping():
    """An empty file read as an empty mapping, by a get_single_data of the loader's own."""
    base = yaml.SafeLoader

    def get_single_data(self):
        data = base.get_single_data(self)
        return {} if data is None else data

    yaml.SafeLoader = type("SafeLoader", (base,), {"get_single_data": get_single_data})


def hex_words():
    """h'...' words read as integers in hex, and floats as Decimals, by constructors of the loader's own."""
    yaml.SafeLoader.add_implicit_resolver("!hex", re.compile(r"^h'[0-9a-f]+'$"), ["h"])
    yaml.SafeLoader.add_constructor("!hex", lambda loader, node: int(loader.construct_scalar(node)[2:-1], 16))
    yaml.SafeLoader.add_constructor(FLOAT, lambda loader, node: decimal.Decimal(loader.construct_scalar(node)))


TUNINGS = (None, dates_kept_as_text, numbers_of_yaml_1_2, variables_from_the_environment, merge_keys_spelt_otherwise,
           merge_word_by_resolve, libyaml_composer, line_numbers, empty_as_mapping, hex_words)


@contextlib.contextmanager
def tuned(tuning):
    """yaml.SafeLoader tuned by `tuning` (a function of TUNINGS) while the block runs, as a process tunes
    it; put back whole after."""
    loader = yaml.SafeLoader
    saved = {name: yaml.SafeLoader.__dict__.get(name) for name in ("yaml_constructors", "yaml_implicit_resolvers")}
    yaml.SafeLoader.yaml_constructors = dict(yaml.SafeLoader.yaml_constructors)
    yaml.SafeLoader.yaml_implicit_resolvers = {k: list(v) for k, v in yaml.SafeLoader.yaml_implicit_resolvers.items()}
    try:
        if tuning is not None:
            tuning()
        yield
    finally:
        yaml.SafeLoader = loader
        for name, value in saved.items():
            if value is None:
                delattr(yaml.SafeLoader, name)
            else:
                setattr(yaml.SafeLoader, name, value)

"""The catalogue reader's file readers: yaml_to_json over YAML files and the catalogue kinds over
installed JSON files, each file written from a decoded tree, from levels of anchors, aliases and merge
keys over a long text or a mapping, or from the input's raw bytes."""
import json
import logging
import math
import os
import sys
import types

import yaml

import skelda.catreader as C
from trovan.utils.yaml.loader import Loader

from . import workdir
from .agreement import agree, outcome
from .decode import TEXTS, Decoder

KINDS = {"parsers": ("skelda.libs.parser", "parsers.json"), "ops": ("skelda.libs.ops", "ops.json"),
         "triggers": ("skelda.libs.sdk.triggers", "triggers.json"),
         "verifications": ("skelda.libs.sdk.verifications", "verifications.json"),
         "apis": ("skelda.libs.sdk.apis", "apis.json")}
READERS = {"parsers": C.get_parsers_json, "ops": C.get_ops_json, "triggers": C.get_triggers_json,
           "verifications": C.get_verifications_json, "apis": C.get_apis_json}
# Path pieces that name no file this target writes.
ODD_PIECES = ("", "missing.yaml", "\udcff", "\ud800", "a\x00b", ".", "/")

FOLDER = workdir.make("catreader")

# Each kind's package is a folder of the scratch folder, as the content library's installed package.
for _module, _file in KINDS.values():
    _package = types.ModuleType(_module)
    _package.__path__ = [os.path.join(FOLDER, _module)]
    os.makedirs(_package.__path__[0], exist_ok=True)
    sys.modules[_module] = _package

# A missing catalogue is a warning: kept out of the fuzzer's output.
_log = logging.getLogger("skelda.catreader")
_log.addHandler(logging.NullHandler())
_log.propagate = False


# --- the readers as plain Python ---------------------------------------------------------------------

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
    memo, merged_memo = {}, {}  # id -> size; None while the node's own size is being counted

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
        if isinstance(value, yaml.MappingNode):
            whole = size(value)
            return [whole[0] - 1, whole[1]]
        if not isinstance(value, yaml.SequenceNode):
            return size(value)
        if id(value) in merged_memo:
            return [PAST, PAST] if merged_memo[id(value)] is None else merged_memo[id(value)]
        merged_memo[id(value)] = None
        pairs = [0, 0]
        for item in value.value:
            add(pairs, size(item))
        merged_memo[id(value)] = pairs
        return pairs

    return size(root)


def check_composed(path):
    """The file composed as the safe loader composes it, refused past ten times its own nodes plus
    100,000 or ten times its own characters plus 1,000,000."""
    with open(path) as stream:
        node = yaml.compose(stream, Loader=yaml.SafeLoader)
    if node is None:
        return
    own = own_size(node)
    expanded = expanded_size(node)
    for what, own_count, count, floor in (("nodes", own[0], expanded[0], 100000),
                                         ("characters", own[1], expanded[1], 1000000)):
        limit = 10 * own_count + floor
        if count > limit:
            raise ValueError("%s: YAML aliases expand to more than %d %s (the document holds %d); refusing to "
                             "expand it" % (path, limit, what, own_count))


def model_yaml_to_json(paths):
    if not paths:
        return "{}"
    loader = Loader(enable_extensions=True)
    converted = {}
    for piece in paths.split(":"):
        if os.path.isfile(piece):
            check_composed(piece)
        document = loader.safe_load(piece)
        for key in list(document):
            document[key] = {"com": document[key]}
        converted[piece] = document
    return json.dumps(converted)


def model_catreader(kind):
    if kind not in {name: None for name in KINDS}:
        raise Exception("%s is not a valid type." % format(kind))
    module, file_name = KINDS[kind]
    path = os.path.join(sys.modules[module].__path__[0], file_name)
    if not os.path.isfile(path):
        return {}
    with open(path) as stream:
        return json.dumps(json.load(stream))


# --- the inputs ----------------------------------------------------------------------------------

def anchored_yaml(decoder):
    """Levels of anchors, each reaching the level before `width` times through aliases, a merged
    sequence, or a merged mapping beside its own pairs; the first level a long text or a mapping."""
    levels, width = 1 + decoder.byte() % 9, 1 + decoder.byte() % 12
    first = decoder.byte() % 3
    lines = ["a0: &a0 " + ("x" * (97 * decoder.byte()), "{k: v}", "{}")[first]]
    for n in range(1, levels):
        refs = ", ".join(["*a%d" % (n - 1)] * width)
        shape = ("[%s]", "{<<: [%s]}", "{<<: *a%d, k: [%%s]}" % (n - 1), "{k: [%s], <<: {m: [%s]}}" % ("%s", refs),
                 "{*a0: [%s]}")[decoder.byte() % 5]
        lines.append("a%d: &a%d %s" % (n, n, shape % refs))
    return "\n".join(lines).encode("utf-8") + b"\n"


def yaml_text(decoder):
    """YAML of a decoded tree (self-containing ones are written with anchors), of nested anchors, aliases
    and merges, or of raw bytes."""
    choice = decoder.byte() % 4
    if choice == 0:
        return decoder.data[decoder.pos:]
    if choice == 3:
        return anchored_yaml(decoder)
    tree = decoder.tree()
    try:
        return yaml.safe_dump(tree, allow_unicode=bool(decoder.byte() % 2)).encode("utf-8", "surrogatepass")
    except (yaml.YAMLError, RecursionError):
        return b"a: 1\n"


def json_text(decoder):
    if decoder.byte() % 3 == 0:
        return decoder.data[decoder.pos:]
    tree = decoder.value()
    try:
        return json.dumps(tree, ensure_ascii=bool(decoder.byte() % 2)).encode("utf-8", "surrogatepass")
    except (TypeError, ValueError, RecursionError):
        return b"{}"


def write(path, content):
    with open(path, "wb") as stream:
        stream.write(content)


def check_yaml(decoder):
    folder = os.path.join(FOLDER, "yaml")
    os.makedirs(folder, exist_ok=True)
    workdir.clear(folder)
    pieces = []
    for number in range(1 + decoder.byte() % 3):
        choice = decoder.byte() % 8
        if choice == 0:
            pieces.append(ODD_PIECES[decoder.byte() % len(ODD_PIECES)])
            continue
        path = os.path.join(folder, "f%d-%s.yaml" % (number, TEXTS[decoder.byte() % len(TEXTS)]))
        write(path, yaml_text(decoder))
        pieces.append(path if choice != 1 else os.path.relpath(path))
        if choice == 2:
            pieces.append(path)  # a repeat keeps its first place
    paths = ":".join(pieces)
    agree(outcome(C.yaml_to_json, paths), outcome(model_yaml_to_json, paths), "yaml_to_json(%r)" % paths)


def check_catalogue(decoder):
    kind = list(KINDS)[decoder.byte() % len(KINDS)]
    module, file_name = KINDS[kind]
    path = os.path.join(FOLDER, module, file_name)
    shape = decoder.byte() % 4
    if os.path.isdir(path):
        os.rmdir(path)
    elif os.path.exists(path):
        os.unlink(path)
    if shape == 1:
        os.mkdir(path)  # a folder under the file's name is no catalogue
    elif shape >= 2:
        write(path, json_text(decoder))
    agree(outcome(READERS[kind]), outcome(model_catreader, kind), "%s catalogue" % kind)


def check_kind(decoder):
    kind = decoder.value() if decoder.byte() % 2 else TEXTS[decoder.byte() % len(TEXTS)]
    native, model = outcome(C._catreader, kind), outcome(model_catreader, kind)
    agree(native, model, "_catreader(%r)" % (kind,))


def check(data):
    """Each reader gives what its plain Python form gives for the same files: the same text, or an
    error of the same type and message."""
    decoder = Decoder(data, text_keys=True)
    (check_yaml, check_yaml, check_catalogue, check_kind)[decoder.byte() % 4](decoder)

"""The catalogue reader's file readers: yaml_to_json over YAML files and the catalogue kinds over
installed JSON files, each file written from a decoded tree or from the input's raw bytes."""
import json
import logging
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

CONTAINERS = (dict, list, tuple)


def entries(container):
    return container.values() if isinstance(container, dict) else container


def own_nodes(tree):
    """Each distinct container once, with its entries that are no container."""
    seen = set()

    def walk(node):
        if not isinstance(node, CONTAINERS):
            return 1
        if id(node) in seen:
            return 0
        seen.add(id(node))
        return 1 + sum(walk(entry) for entry in entries(node))

    return walk(tree)


def expanded_nodes(tree, limit):
    """The nodes of the tree copied without sharing, or limit + 1 once past the limit (a container that
    holds itself never ends)."""
    memo = {}  # id -> size; None while the container's own size is being counted

    def size(node):
        if not isinstance(node, CONTAINERS):
            return 1
        if id(node) in memo:
            return limit + 1 if memo[id(node)] is None else memo[id(node)]
        memo[id(node)] = None
        total = 1
        for entry in entries(node):
            total += size(entry)
            if total > limit:
                return limit + 1
        memo[id(node)] = total
        return total

    return size(tree)


def check_alias_expansion(document, name):
    own = own_nodes(document)
    limit = 10 * own + 100000
    if expanded_nodes(document, limit) > limit:
        raise ValueError("%s: YAML aliases expand to more than %d nodes (the document holds %d); refusing to expand it"
                         % (name, limit, own))


def model_yaml_to_json(paths):
    if not paths:
        return "{}"
    loader = Loader(enable_extensions=True)
    converted = {}
    for piece in paths.split(":"):
        document = loader.safe_load(piece)
        check_alias_expansion(document, piece)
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

def yaml_text(decoder):
    """YAML of a decoded tree (self-containing ones are written with anchors), or of raw bytes."""
    if decoder.byte() % 3 == 0:
        return decoder.data[decoder.pos:]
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

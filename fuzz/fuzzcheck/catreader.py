"""The catalogue reader's file readers: yaml_to_json over YAML files and the catalogue kinds over
installed JSON files, each file written from a decoded tree, from levels of anchors, aliases and merge
keys over a long text or a mapping, or from the input's raw bytes."""
import json
import logging
import os
import sys
import types

import yaml

import skelda.catreader as C
from trovan.utils.yaml.loader import Loader

from . import workdir, yamlcheck
from .agreement import agree, outcome
from .decode import TEXTS, Decoder
from .yamlcheck import check_composed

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


def check_tuned_yaml(decoder):
    """yaml_to_json where the process has tuned yaml.SafeLoader: the check follows its resolvers."""
    with yamlcheck.tuned(yamlcheck.TUNINGS[decoder.byte() % len(yamlcheck.TUNINGS)]):
        check_yaml(decoder)


def check(data):
    """Each reader gives what its plain Python form gives for the same files: the same text, or an
    error of the same type and message."""
    decoder = Decoder(data, text_keys=True)
    (check_yaml, check_yaml, check_catalogue, check_kind, check_tuned_yaml)[decoder.byte() % 5](decoder)

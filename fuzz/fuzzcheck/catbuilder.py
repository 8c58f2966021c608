"""The catalogue builder's readers of outside files: the older flat layout made from a decoded
catalogue (in memory and from its JSON file, or from raw bytes), a maker's YAML datafile, and the
scan its generator datafile's root records drive over a small library written at start."""
import json
import logging
import os
import sys

import yaml

import skelda.json.catbuilder as C

from . import workdir, yamlcheck
from .agreement import agree, outcome
from .decode import TEXTS, Decoder

# A small content library the scans walk: a package with its abstraction order, token directories
# (one legacy), modules with classes, and a subpackage holding a module named as a catalogue key.
LIBRARY = "fuzzcatlib"
LIBRARY_FILES = {
    "__init__.py": "class _Pkg:\n    order = ['os', 'platform', 'revision']\n__abstract_pkg = _Pkg()\n",
    "bgp/__init__.py": "",
    "bgp/linux/__init__.py": "from skelda.abstract import Token\n__abstract_token = Token(__name__, {'os': 'linux'})\n",
    "bgp/linux/bgp.py": "class Zeta:\n    \"\"\"Zeta ops.\"\"\"\n\n\nclass Alpha:\n    pass\n",
    "bgp/old/__init__.py": "from skelda.abstract import LegacyToken, Token\n"
                           "__abstract_token = Token(__name__, legacy=LegacyToken('v1'))\n",
    "bgp/old/bgp.py": "class Old:\n    pass\n",
    "bad/__init__.py": "",
    "bad/tokens.py": "class Tokens:\n    pass\n",
}
ROOTS = (LIBRARY, LIBRARY + ".bgp", LIBRARY + ".bad", LIBRARY + ".bgp.old", LIBRARY + ".bgp.linux.bgp",
         "missing_fuzzcat", "", 5, None)
STYLES = ("bitbucket", "github", "svn", None)
LINKS = ("L/", "https://g/{branch}/", "{nope}", "{", 5)
SCAN_ERRORS = (KeyError, TypeError, AttributeError, ValueError, ImportError, IndexError)

FOLDER = workdir.make("catbuilder")
SITE = os.path.join(FOLDER, "site")
for _relative, _source in LIBRARY_FILES.items():
    _path = os.path.join(SITE, LIBRARY, _relative)
    os.makedirs(os.path.dirname(_path), exist_ok=True)
    with open(_path, "w") as _stream:
        _stream.write(_source)
sys.path.insert(0, SITE)
FOLDER = os.path.join(FOLDER, "files")
os.makedirs(FOLDER)
SOURCE = os.path.join(FOLDER, "cat.json")
TARGET = os.path.join(FOLDER, "cat_old.json")
DATAFILE = os.path.join(FOLDER, "datafile.yaml")

# Names that the catalogue layout gives meaning to, so decoded catalogues reach past the first check.
LAYOUT_KEYS = ("tokens", "folders", "token_order", "doc")

# The scans log every root record: kept out of the fuzzer's output.
_log = logging.getLogger(C.log.name)
_log.addHandler(logging.NullHandler())
_log.propagate = False


# --- the readers as plain Python ---------------------------------------------------------------------

def model_convert(folders):
    flat = {}
    for name, node in folders.items():
        if "tokens" not in node:
            raise ValueError('No "tokens" in data')
        flat[name] = {key: value for key, value in node.items() if key not in ("tokens", "folders")}
        if "folders" in node:
            flat.update(model_convert(node["folders"]))
    return flat


def model_old_format(path):
    with open(path) as stream:
        source = json.load(stream)
    flat = {"tokens": source["tokens"]}
    for key, node in source.items():
        if key in ("tokens", "token_order"):
            continue
        flat[key] = model_convert(node["folders"])
    return json.dumps(flat, sort_keys=True, indent=2, separators=(",", ": "))


# --- the inputs ----------------------------------------------------------------------------------

class CatalogueDecoder(Decoder):
    """Decoded trees whose keys are often the layout's own, so nodes have tokens and folders."""

    def __init__(self, data):
        super().__init__(data, text_keys=True)

    def key(self):
        if self.byte() % 2:
            return LAYOUT_KEYS[self.byte() % len(LAYOUT_KEYS)]
        return TEXTS[self.byte() % len(TEXTS)]


def native_old_format(path):
    C.convert_to_old_format(path)
    with open(TARGET) as stream:
        return stream.read()


def check_convert(decoder):
    folders = decoder.tree()
    agree(outcome(C._convert_format, folders), outcome(model_convert, folders), "_convert_format(%r)" % (folders,))


def check_old_format(decoder):
    if decoder.byte() % 4 == 0:
        content = decoder.data[decoder.pos:]
    else:
        try:
            content = json.dumps(decoder.tree(), ensure_ascii=bool(decoder.byte() % 2)).encode("utf-8", "surrogatepass")
        except (ValueError, RecursionError):
            return
    workdir.clear(FOLDER)
    with open(SOURCE, "wb") as stream:
        stream.write(content)
    native = outcome(native_old_format, SOURCE)
    if native[0] == "error" and os.path.exists(TARGET):
        raise AssertionError("a failed conversion left %s" % TARGET)
    agree(native, outcome(model_old_format, SOURCE), "convert_to_old_format of %r" % content)


def check_datafile(decoder):
    """A maker constructed from a datafile path holds the file's document."""
    content = decoder.data[decoder.pos:] if decoder.byte() % 3 == 0 else None
    if content is None:
        try:
            content = yaml.safe_dump(decoder.tree()).encode("utf-8", "surrogatepass")
        except (yaml.YAMLError, RecursionError):
            return
    with open(DATAFILE, "wb") as stream:
        stream.write(content)
    try:
        expected = ("ok", yamlcheck.load(DATAFILE))
    except RecursionError:
        return
    except Exception as error:  # compared with the maker's, never swallowed
        expected = ("error", type(error), str(error))
    maker = outcome(C.MakeOps, DATAFILE)
    if maker == ("recursion",):
        return
    native = maker if maker[0] != "ok" else ("ok", maker[1].datafile)
    try:
        agree(native, expected, "MakeOps(%r)" % content)
    except RecursionError:  # a self-containing document compares only as deep as the limit
        pass


def check_tuned_datafile(decoder):
    """A maker's datafile where the process has tuned yaml.SafeLoader: read as yaml.load(f,
    yaml.SafeLoader) reads it then."""
    with yamlcheck.tuned(yamlcheck.TUNINGS[decoder.byte() % len(yamlcheck.TUNINGS)]):
        check_datafile(decoder)


def root_record(decoder):
    record = {"root": ROOTS[decoder.byte() % len(ROOTS)],
              "url": {"style": STYLES[decoder.byte() % len(STYLES)], "link": LINKS[decoder.byte() % len(LINKS)],
                      "branch": TEXTS[decoder.byte() % len(TEXTS)]}}
    for _ in range(decoder.byte() % 3):  # a record missing what the scan reads
        key = ("root", "url", "style", "link", "branch")[decoder.byte() % 5]
        (record if key in ("root", "url") else record.get("url", {})).pop(key, None)
    return record


def scan_outcome(datafile):
    maker = C.MakeOps(DATAFILE)
    maker.datafile = datafile
    try:
        return ("ok", maker.make(), maker.output)
    except RecursionError:
        return ("recursion",)
    except SCAN_ERRORS as error:
        return ("error", type(error), str(error))


def check_scan(decoder):
    """A scan driven by a generator datafile's root records ends in a catalogue or an ordinary error,
    and a second maker given the same datafile ends the same way."""
    with open(DATAFILE, "w") as stream:
        stream.write("{}\n")
    kind = decoder.byte() % 8
    if kind == 0:
        datafile = {"root_directories": decoder.value()}
    elif kind == 1:
        datafile = decoder.tree()
    else:
        datafile = {"root_directories": {TEXTS[decoder.byte() % len(TEXTS)]: root_record(decoder)
                                         for _ in range(1 + decoder.byte() % 2)}}
    first, second = scan_outcome(datafile), scan_outcome(datafile)
    if first != second and repr(first) != repr(second):
        raise AssertionError("two scans of %r: %r, then %r" % (datafile, first, second))


def check(data):
    """Each reader gives what its plain Python form gives: the same value or text, or an error of the
    same type and message; a failed conversion writes no file."""
    decoder = CatalogueDecoder(data)
    (check_convert, check_old_format, check_old_format, check_datafile, check_scan,
     check_tuned_datafile)[decoder.byte() % 6](decoder)

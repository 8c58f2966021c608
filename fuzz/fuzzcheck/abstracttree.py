"""AbstractTree.from_json on decoded catalogue contents, or on JSON text from the bytes, with random
package and feature values; then a lookup walk over the tree built."""
import json
import sys
import types

from skelda.abstract.package import AbstractPackage, AbstractTree

from .decode import Decoder

# The catalogue's own words, order keys and entry names, so that decoded contents often take the
# paths a catalogue takes.
WORDS = ("tokens", "token_order", "schema_version", "extend_info", "folders", "com", "package", "module_name",
         "class", "os", "platform", "revision", "min", "max", "show version", "E", "", "\udcff", "1")
TOP_KEYS = ("tokens", "token_order", "schema_version", "extend_info")
# A module that imports and has no package, one that does not import, one whose package takes the
# catalogue's tokens as defaults, and names the import machinery refuses.
PACKAGES = (None, "", "fuzzcheck", "no_such_catalogue_package", "fuzzcheck_catpkg", ".", "\udcff", 0)
FEATURES = (None, "parser", "", "\udcff", 0, ["x"])
ERRORS = (RecursionError, TypeError, ValueError, IndexError, KeyError, AttributeError, ImportError)


def catalogue_package():
    module = types.ModuleType("fuzzcheck_catpkg")
    sys.modules["fuzzcheck_catpkg"] = module
    setattr(module, "__abstract_pkg", AbstractPackage("fuzzcheck_catpkg", delay=True))


catalogue_package()


class Catalogue(Decoder):
    """Contents whose keys are mostly the catalogue's words, and whose texts often are too."""

    def key(self):
        if self.byte() % 4:
            return WORDS[self.byte() % len(WORDS)]
        return super().key()

    def scalar(self):
        if self.byte() % 3 == 0:
            return WORDS[self.byte() % len(WORDS)]
        return super().scalar()


def is_error(error):
    return isinstance(error, ERRORS) and not isinstance(error, UnicodeError)


def contents_of(data):
    """Contents from JSON text (when the bytes after the first parse as JSON) or decoded from the bytes."""
    if data[:1] == b"{" or data[:1] == b"[":
        try:
            return json.loads(data), None
        except (ValueError, RecursionError):
            return None, None
    decoder = Catalogue(data)
    contents = decoder.tree() if decoder.byte() % 8 else decoder.value()
    return contents, decoder


def expected_pointer(name, data):
    """An entry that names no token level: the pointer its own data (or "com") gives, or None."""
    if not isinstance(data, dict) or "tokens" in data:
        return False, None
    own = data["com"] if "com" in data else data
    if not isinstance(own, dict) or "folders" in own:
        return False, None
    if "package" in own and "module_name" in own:
        cls = own["class"] if "class" in own else name
        return True, "%s.%s.%s" % (own["package"], own["module_name"], cls)
    return True, None


def check(data):
    """Building returns a tree or raises an error the Python form raises; a built tree has one root
    child per entry, the top-level keys are taken out of the contents, and an entry without tokens
    or folders points where its data says."""
    contents, decoder = contents_of(data)
    if decoder is None and contents is None:
        return
    decoder = decoder or Decoder(data[::-1])
    package = PACKAGES[decoder.byte() % len(PACKAGES)]
    feature = FEATURES[decoder.byte() % len(FEATURES)]
    try:
        tree = AbstractTree.from_json(contents, package=package, feature=feature)
    except Exception as error:  # noqa: BLE001 -- sorted below
        if not is_error(error):
            raise
        return
    entries = dict(contents)
    if any(key in entries for key in TOP_KEYS):
        raise AssertionError(f"top-level keys left in {entries!r}")
    if len(tree.tree) != len(entries) or tree.feature is not feature:
        raise AssertionError(f"{len(tree)} root children of {entries!r}")
    for name, entry in entries.items():
        known, pointer = expected_pointer(name, entry)
        if known and tree[name].ptr != pointer:
            raise AssertionError(f"entry {name!r} points to {tree[name].ptr!r}, not {pointer!r}")
    lookup(tree, entries, decoder)


def lookup(tree, entries, decoder):
    """A walk down from an entry with tokens from the bytes returns or fails as Python would."""
    names = list(entries) or ["E"]
    top = names[decoder.byte() % len(names)]
    tokens = {key: decoder.value(6) for key in ("os", "platform", "revision")[: decoder.byte() % 4]}
    try:
        for _ in zip(range(50), tree.iter_lookup(tokens, top=top)):
            pass
    except Exception as error:  # noqa: BLE001 -- sorted below
        if not is_error(error):
            raise

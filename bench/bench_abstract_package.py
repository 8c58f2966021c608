"""The abstraction package beside plain-Python dictionary trees on the same data.

Build: a decoded catalogue of 10,000 entries (each with os folders, platform folders below some of
them and a version-range folder) turned into a token tree by `AbstractTree.from_json`, beside a
plain-Python builder of nested dictionaries over the same catalogue.

Member lookup: `AbstractPackage.lookup` of a class over 2,000 registered relative paths whose most
specific module lacks the class, beside a plain walk that tries `getattr` on each candidate.

Lookup: for 2,000 of those commands and a device's tokens (os, platform, two revisions), the full
sequence of candidates, most specific first, beside a plain-Python recursive dictionary walk that
yields the same candidates; once without a recorded revisions file and once with one that lists a
node of every command. That walk reads no record, revision choice or configured defaults; the fairer
peer walks the same dictionaries by the package's rules in plain Python: at each node the revision made
a list, the revision choice and configured defaults applied, the recorded ids (memoised as the package
memoises them) offered first, then exact, range and default matches.
"""
import copy
import functools
import gc
import types

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, in_turns, report

from skelda.abstract import VersionRange
from skelda.abstract import package as P
from skelda.abstract.package import AbstractPackage, AbstractTree
from trovan.configuration import configuration
from trovan.jobrun import runtime

ORDER = ["os", "platform", "revision"]
ENTRIES = 10_000
LOOKUPS = 2_000
TOKENS = {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]}


def catalogue():
    contents = {"tokens": {"os": ["tarnq", "vexo"]}, "token_order": ORDER}
    for i in range(ENTRIES):
        item = {"package": "lib", "module_name": "parser.show_%d" % i, "class": "Show%d" % i}
        platform = {"tq4150": dict(item, tokens={"os": "tarnq", "platform": "tq4150"})} if i % 2 else {}
        contents["show thing %d" % i] = dict(item, folders={
            "tarnq": dict(item, tokens={"os": "tarnq"}, folders=dict(platform, ranged=dict(
                item, tokens={"os": "tarnq", "revision": {"min": "2", "max": "5"}}))),
            "vexo": dict(item, tokens={"os": "vexo"}),
        })
    return contents


# --- the plain-Python floor: nested dictionaries {"ptr": ..., "children": {key: node}} -------------

def plain_from_json(contents):
    contents = dict(contents)
    contents.pop("tokens", None)
    order = contents.pop("token_order")
    root = {"ptr": None, "children": {}}
    for name, data in contents.items():
        plain_fill(root["children"].setdefault(name, {"ptr": None, "children": {}}), data, name, order, 0)
    return root


def plain_fill(node, data, name, order, depth):
    tokens = data.get("tokens", {})
    for key in order[depth:]:
        if key in tokens:
            value = tokens.get(order[depth])
            if isinstance(value, dict):
                value = VersionRange.from_dict(value)
            child = plain_child(node, value)
            return plain_fill(child, data, name, order, depth + 1)
    if "package" in data and "module_name" in data:
        node["ptr"] = "%s.%s.%s" % (data["package"], data["module_name"], data.get("class", name))
    for folder in data.get("folders", {}).values():
        value = folder.get("tokens", {}).get(order[depth])
        if isinstance(value, dict):
            value = VersionRange.from_dict(value)
        plain_fill(plain_child(node, value), folder, name, order, depth + 1)


def plain_child(node, key):
    children = node["children"]
    try:
        return children.setdefault(key, {"ptr": None, "children": {}, "ranges": []})
    except TypeError:
        ranges = node.setdefault("ranges", [])
        for stored, child in ranges:
            if stored == key:
                return child
        child = {"ptr": None, "children": {}, "ranges": []}
        ranges.append((key, child))
        return child


def plain_walk(node, tokens, order, depth, recorded=()):
    """Most specific first: exact and range matches for each value, the default child, the node."""
    if depth < len(order):
        values = tokens.get(order[depth], [])
        if not isinstance(values, list):
            values = [values]
        children = node["children"]
        for value in values:
            if value is None:
                continue
            child = children.get(value)
            if child is not None:
                yield from plain_walk(child, tokens, order, depth + 1)
            for key, child in node.get("ranges", ()):
                if value in key:
                    yield from plain_walk(child, tokens, order, depth + 1)
        default = children.get(None)
        if default is not None:
            yield from plain_walk(default, tokens, order, depth + 1)
    if node["ptr"]:
        yield node["ptr"]


# --- the fairer peer: the package's walk rules in plain Python, over the same dictionaries -------

def plain_ids(node, order, fields=()):
    """Gives every node below a top-key node its id: a field per token level, empty for defaults and ranges."""
    node["id"] = "|".join(list(fields) + [""] * (len(order) - len(fields)))
    for key, child in node["children"].items():
        plain_ids(child, order, fields + (str(key) if key else "",))
    for _, child in node.get("ranges", ()):
        plain_ids(child, order, fields + ("",))


@functools.lru_cache(maxsize=128)
def plain_node_ids(top, feature):
    features = AbstractTree.loaded_packages["features"]
    if features is None:
        return []
    return features.get(feature, {}).get("commands", {}).get(top, [])


def plain_user_tokens(tokens, order):
    """The revision choice of the record, the job's option or the configuration, then configured defaults."""
    choice = tokens.get("revision")
    chosen = AbstractTree.loaded_packages.get("default_revision")
    if chosen is not None:
        if chosen == "earliest":
            choice = [None]
    elif hasattr(runtime.args, "abstract_revision"):
        wanted = runtime.args.abstract_revision
        if "revision" in tokens:
            if wanted == "earliest":
                choice = [None]
            elif wanted in tokens["revision"]:
                choice = [wanted]
    elif "abstract" in configuration:
        if configuration["abstract"].get("default_revision", "latest") == "earliest":
            choice = [None]
    if choice:
        tokens["revision"] = choice
    for key, value in configuration.get("abstract", {}).items():
        token = key[len("default_"):]
        if key == "default_revision" or not key.startswith("default_") or token not in order:
            continue
        if token not in tokens:
            tokens[token] = []
        elif not isinstance(tokens[token], list):
            tokens[token] = [tokens[token]]
        for piece in value.split(","):
            if piece.strip() not in tokens[token]:
                tokens[token].append(piece.strip())


def plain_rules_lookup(root, tokens, top, order, feature=None):
    recorded = plain_node_ids(top, feature)
    plain_prepare(tokens, order)
    yield from plain_rules_walk(root["children"][top], tokens, order, 0, recorded)


def plain_prepare(tokens, order):
    if "revision" in tokens and not isinstance(tokens["revision"], list):
        tokens["revision"] = [tokens["revision"]]
    plain_user_tokens(tokens, order)


def plain_rules_walk(node, tokens, order, depth, recorded):
    plain_prepare(tokens, order)
    if depth < len(order):
        values = tokens.get(order[depth], [])
        if not isinstance(values, list):
            values = [values]
        children, ranges = node["children"], node.get("ranges", ())
        if recorded:
            for value in values:
                if value is None:
                    continue
                child = children.get(value)
                if child is not None and child["ptr"] and child["id"] in recorded:
                    yield child
                for key, child in ranges:
                    if child["ptr"] and child["id"] in recorded and value in key:
                        yield child
        for value in values:
            if value is None:
                continue
            child = children.get(value)
            if child is not None:
                yield from plain_rules_walk(child, tokens, order, depth + 1, recorded)
            for key, child in ranges:
                if value in key:
                    yield from plain_rules_walk(child, tokens, order, depth + 1, recorded)
        default = children.get(None)
        if default is not None:
            yield from plain_rules_walk(default, tokens, order, depth + 1, recorded)
    if node["ptr"]:
        yield node


class Chain:
    """Token objects as a token chain hands them to registration."""

    def __init__(self, modulename, **matches):
        self.modulename, self.matches, self.legacy = modulename, matches, None

    def __getitem__(self, key):
        return self.matches[key]

    def __bool__(self):
        return True


def registered_package():
    """A package of LOOKUPS relative paths, each with a generic, an os and an os+platform module."""
    pkg = AbstractPackage("benchlib", order=ORDER, delay=True)
    plain = {}
    outer, inner = Chain("benchlib.tarnq", os="tarnq"), Chain("benchlib.tarnq.tq", os="tarnq", platform="tq4150")
    for i in range(LOOKUPS):
        relpath = "benchlib.show_%d" % i
        generic = types.SimpleNamespace(__name__=relpath, Show=type("Show", (), {}))
        specific = types.SimpleNamespace(__name__="benchlib.tarnq.tq.show_%d" % i)  # lacks Show
        pkg.register(relpath, (), generic)
        pkg.register(relpath, (outer,), types.SimpleNamespace(__name__="benchlib.tarnq.show_%d" % i))
        pkg.register(relpath, (outer, inner), specific)
        plain[relpath] = {"ptr": generic, "children": {"tarnq": {"ptr": None, "children": {
            "tq4150": {"ptr": specific, "children": {}}, None: {"ptr": None, "children": {}}}}}}
    return pkg, plain


def plain_member(node, tokens, name):
    for candidate in plain_walk(node, tokens, ORDER, 0):
        try:
            return getattr(candidate, name)
        except AttributeError:
            continue
    raise LookupError(name)


def main():
    source = catalogue()
    # The builds are timed in blocks, not in turns: a tree's nodes refer to their parents, so the
    # trees of one side are freed by collector passes that, in turns, the other side's runs would pay for.
    build_ours = best_of(lambda: AbstractTree.from_json(copy.copy(source)), repeat=3)
    build_plain = best_of(lambda: plain_from_json(source), repeat=3)
    # Most of the peer's build time is the cyclic collector walking the dicts it makes: with the
    # collector off on both sides the two builders compare alone.
    gc.disable()
    try:
        quiet_ours = best_of(lambda: AbstractTree.from_json(copy.copy(source)), repeat=3)
        quiet_plain = best_of(lambda: plain_from_json(source), repeat=3)
    finally:
        gc.enable()

    tree = AbstractTree.from_json(copy.copy(source))
    plain = plain_from_json(source)
    commands = ["show thing %d" % i for i in range(LOOKUPS)]
    for command in commands:
        plain_ids(plain["children"][command], ORDER)
    for command in commands[:50]:  # all sides offer the same candidates
        ours = [n.ptr for n in tree.iter_lookup(copy.deepcopy(TOKENS), top=command)]
        assert ours == list(plain_walk(plain["children"][command], copy.deepcopy(TOKENS), ORDER, 0)), command
        ruled = plain_rules_lookup(plain, copy.deepcopy(TOKENS), command, ORDER)
        assert [(n.id, n.ptr) for n in tree.iter_lookup(copy.deepcopy(TOKENS), top=command)] == [
            (n["id"], n["ptr"]) for n in ruled], command

    def lookups_ours():
        for command in commands:
            for _ in tree.iter_lookup({"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]}, top=command):
                pass

    def lookups_plain():
        children = plain["children"]
        for command in commands:
            for _ in plain_walk(children[command], {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]},
                                ORDER, 0):
                pass

    def lookups_ruled():
        for command in commands:
            for _ in plain_rules_lookup(plain, {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]},
                                        command, ORDER):
                pass

    def first_ours():
        return [next(iter(tree.iter_lookup({"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]}, top=c)))
                for c in commands]

    def first_plain():
        return [next(plain_walk(plain["children"][c], {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]},
                                ORDER, 0)) for c in commands]

    def first_ruled():
        return [next(plain_rules_lookup(plain, {"os": "tarnq", "platform": "tq4150", "revision": ["3", "1"]}, c, ORDER))
                for c in commands]

    first = in_turns(first_ours, first_plain, first_ruled)
    every = in_turns(lookups_ours, lookups_plain, lookups_ruled)

    pkg, plain_pkg = registered_package()
    relpaths = ["benchlib.show_%d" % i for i in range(LOOKUPS)]
    member_ours, member_plain = in_turns(
        lambda: [pkg.lookup(r, {"os": "tarnq", "platform": "tq4150"}, "Show") for r in relpaths],
        lambda: [plain_member(plain_pkg[r], {"os": "tarnq", "platform": "tq4150"}, "Show") for r in relpaths])

    AbstractTree.loaded_packages["features"] = {None: {"commands": {c: ["tarnq||"] for c in commands}}}
    P._get_node_ids.cache_clear()
    plain_node_ids.cache_clear()
    for command in commands[:50]:
        ruled = plain_rules_lookup(plain, copy.deepcopy(TOKENS), command, ORDER)
        assert [(n.id, n.ptr) for n in tree.iter_lookup(copy.deepcopy(TOKENS), top=command)] == [
            (n["id"], n["ptr"]) for n in ruled], command
    # The plain dict walk reads no record: timed again here, in turns with the walks that do.
    recorded = in_turns(lookups_ours, lookups_plain, lookups_ruled)
    AbstractTree.loaded_packages["features"] = None
    P._get_node_ids.cache_clear()
    plain_node_ids.cache_clear()

    report("abstraction package: %d-entry catalogue, %d lookups" % (ENTRIES, LOOKUPS), [
        ("from_json, %d entries" % ENTRIES, build_ours, "plain dict builder", build_plain),
        ("from_json, collector off", quiet_ours, "plain dict builder", quiet_plain),
        ("lookup, first candidate", first[0], "plain dict walk", first[1]),
        ("lookup, all candidates", every[0], "plain dict walk", every[1]),
        ("lookup, all, with a revisions record", recorded[0], "plain dict walk", recorded[1]),
        ("package lookup of a member", member_ours, "plain walk + getattr", member_plain),
        ("lookup, first candidate", first[0], "plain walk, same rules", first[2]),
        ("lookup, all candidates", every[0], "plain walk, same rules", every[2]),
        ("lookup, all, with a revisions record", recorded[0], "plain walk, same rules", recorded[2]),
    ])
    for name, seconds in [("first candidate", first[0]), ("all candidates", every[0]),
                          ("all, with a revisions record", recorded[0]), ("package member", member_ours)]:
        print("  %-32s %10.0f lookups/s" % (name, LOOKUPS / seconds))


if __name__ == "__main__":
    main()

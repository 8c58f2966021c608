"""Catalogue reader: the installed catalogues handed out as the host's JSON text, and YAML datafiles
converted into one JSON text keyed by their paths."""
import json
import logging
import os
import sys
import threading
import types

import pytest
import yaml

import skelda.catreader as C
from _hostile_yaml import base_60, merge_chain, shared_text, value_key_base_60, value_key_shared_hash

KINDS = [
    ("parsers", "skelda.libs.parser", "parsers.json", C.get_parsers_json),
    ("ops", "skelda.libs.ops", "ops.json", C.get_ops_json),
    ("triggers", "skelda.libs.sdk.triggers", "triggers.json", C.get_triggers_json),
    ("verifications", "skelda.libs.sdk.verifications", "verifications.json", C.get_verifications_json),
    ("apis", "skelda.libs.sdk.apis", "apis.json", C.get_apis_json),
]


@pytest.fixture
def installed(tmp_path, monkeypatch):
    """Makes the content-library package `module` a package whose directory is a fresh folder of tmp_path
    and returns that folder."""

    def install(module):
        directory = tmp_path / module
        directory.mkdir()
        package = types.ModuleType(module)
        package.__path__ = [str(directory)]
        monkeypatch.setitem(sys.modules, module, package)
        return directory

    return install


@pytest.fixture
def warnings_of_reader(caplog):
    caplog.set_level(logging.DEBUG, logger="skelda.catreader")
    return lambda: [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


# --- _catreader and the kind functions -------------------------------------------------------------


@pytest.mark.parametrize("kind, module, file_name, reader", KINDS)
def test_each_kind_reads_its_packages_file_as_one_json_line(installed, kind, module, file_name, reader):
    (installed(module) / file_name).write_text('{\n    "b": 1,\n    "a": [\n        1,\n        2\n    ]\n}\n')
    assert reader() == '{"b": 1, "a": [1, 2]}'
    assert C._catreader(kind) == C._catreader(arg=kind) == '{"b": 1, "a": [1, 2]}'


@pytest.mark.parametrize("stored, expected", [
    ('{"doc": "caf\u00e9"}', '{"doc": "caf\\u00e9"}'),
    ('{"doc": "\U0001F600"}', '{"doc": "\\ud83d\\ude00"}'),
    ('{"x": NaN, "y": -Infinity, "z": 1e400}', '{"x": NaN, "y": -Infinity, "z": Infinity}'),
    ('{"k": null, "t": true, "f": 1.50}', '{"k": null, "t": true, "f": 1.5}'),
    ('[1, "two", {}]', '[1, "two", {}]'),
], ids=["accent", "astral", "nan", "literals", "list"])
def test_text_is_the_hosts_json_writer(installed, stored, expected):
    (installed("skelda.libs.ops") / "ops.json").write_text(stored, encoding="utf-8")
    assert C.get_ops_json() == expected


@pytest.mark.parametrize("make", [lambda d: None, lambda d: (d / "triggers.json").mkdir()], ids=["missing", "dir"])
def test_missing_file_warns_once_and_gives_an_empty_dictionary(installed, warnings_of_reader, make):
    make(installed("skelda.libs.sdk.triggers"))
    result = C.get_triggers_json()
    assert result == {} and type(result) is dict and not result
    assert warnings_of_reader() == [("skelda.catreader", logging.WARNING, "triggers.json does not exist, make sure you "
                                     "are running with latest version of skelda.libs.sdk.triggers")]
    assert C.get_triggers_json() is not result  # a new dictionary each time


def test_the_stand_in_library_ships_no_catalogues(warnings_of_reader):
    assert [reader() for _, _, _, reader in KINDS] == [{}] * 5
    assert len(warnings_of_reader()) == 5


@pytest.mark.parametrize("content", ["", "not json", '{"a": 1} trailing'])
def test_undecodable_file_raises_the_json_error(installed, content):
    (installed("skelda.libs.parser") / "parsers.json").write_text(content)
    with pytest.raises(json.JSONDecodeError):
        C.get_parsers_json()


def test_the_file_is_closed_when_decoding_fails(installed, monkeypatch):
    (installed("skelda.libs.parser") / "parsers.json").write_text("{}")
    seen = []

    def load(stream):
        seen.append(stream)
        raise ValueError("bad")

    monkeypatch.setattr(C, "json", types.SimpleNamespace(load=load, dumps=json.dumps))
    with pytest.raises(ValueError, match="bad"):
        C.get_parsers_json()
    assert seen[0].closed


@pytest.mark.parametrize("kind", ["clean", "models", "Parsers", "parsers ", 1, None])
def test_unknown_kind_raises_before_anything_is_imported(monkeypatch, warnings_of_reader, kind):
    monkeypatch.setattr(C, "importlib", None)  # an import would fail with AttributeError
    with pytest.raises(Exception) as raised:
        C._catreader(kind)
    assert type(raised.value) is Exception and raised.value.args == ("%s is not a valid type." % (kind,),)
    assert warnings_of_reader() == []


def test_kinds_are_matched_as_dictionary_keys():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        C._catreader(["ops"])

    class Named(str):
        pass

    assert C._catreader(Named("triggers")) == {}


def test_arguments_bind_as_a_python_function():
    with pytest.raises(TypeError, match=r"_catreader\(\) missing 1 required positional argument: 'arg'"):
        C._catreader()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        C._catreader("ops", "apis")
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        C.get_ops_json("ops")
    assert C._catreader.__doc__ == "get all json data"


def test_package_errors_pass_through_without_a_warning(monkeypatch, warnings_of_reader):
    monkeypatch.setitem(sys.modules, "skelda.libs.parser", None)
    with pytest.raises(ModuleNotFoundError):
        C.get_parsers_json()
    monkeypatch.setitem(sys.modules, "skelda.libs.ops", types.ModuleType("skelda.libs.ops"))  # no __path__
    with pytest.raises(AttributeError, match="__path__"):
        C.get_ops_json()
    assert warnings_of_reader() == []


def test_kind_functions_call_the_module_reader(monkeypatch):
    monkeypatch.setattr(C, "_catreader", lambda kind: ("read", kind))
    assert [reader() for _, _, _, reader in KINDS] == [("read", kind) for kind, _, _, _ in KINDS]


# --- yaml_to_json ------------------------------------------------------------------------------------


class RecordingLoader:
    """Stands for the framework's loader class: records how it was made and what it loaded."""

    made = []

    def __init__(self, *args, **kwargs):
        self.loads = []
        RecordingLoader.made.append((args, kwargs, self))

    def safe_load(self, path):
        self.loads.append(path)
        return {"n": len(self.loads), "path": path}


@pytest.fixture
def recording(monkeypatch):
    RecordingLoader.made = []
    monkeypatch.setattr(C, "Loader", RecordingLoader)
    return RecordingLoader.made


@pytest.fixture
def yaml_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.yaml").write_text("x: 1\ny:\n  z: 2\n")
    (tmp_path / "b.yaml").write_text("name: caf\u00e9\n1: one\nfalse: no\n~: nothing\nnan: .nan\n", encoding="utf-8")
    (tmp_path / "empty.yaml").write_text("{}\n")
    return tmp_path


def test_files_are_keyed_by_their_paths_each_top_level_value_under_com(yaml_files):
    a, b = str(yaml_files / "a.yaml"), str(yaml_files / "b.yaml")
    text = C.yaml_to_json(a + ":" + b)
    expected = {a: {"x": {"com": 1}, "y": {"com": {"z": 2}}},
                b: {"name": {"com": "caf\u00e9"}, 1: {"com": "one"}, False: {"com": False}, None: {"com": "nothing"},
                    "nan": {"com": float("nan")}}}
    assert text == json.dumps(expected)
    assert '"caf\\u00e9"' in text and '"1": {"com": "one"}' in text and '"false": {"com": false}' in text
    assert '"null": {"com": "nothing"}' in text
    assert C.yaml_to_json(paths="empty.yaml") == '{"empty.yaml": {}}'


@pytest.mark.parametrize("paths, keys", [
    ("a.yaml:b.yaml:a.yaml", ["a.yaml", "b.yaml"]),
    ("./a.yaml:a.yaml", ["./a.yaml", "a.yaml"]),
])
def test_pieces_are_keys_verbatim_a_repeat_keeps_its_first_place(yaml_files, paths, keys):
    assert list(json.loads(C.yaml_to_json(paths))) == keys


def test_one_loader_per_call_with_extensions_each_piece_loaded_and_the_last_load_kept(recording):
    text = C.yaml_to_json("a:b:a:")
    [(args, kwargs, loader)] = recording
    assert args == () and kwargs == {"enable_extensions": True}
    assert loader.loads == ["a", "b", "a", ""]
    assert json.loads(text) == {"a": {"n": {"com": 3}, "path": {"com": "a"}}, "b": {"n": {"com": 2}, "path": {"com": "b"}},
                                "": {"n": {"com": 4}, "path": {"com": ""}}}


@pytest.mark.parametrize("paths", ["", None])
def test_nothing_to_convert_gives_an_empty_object_without_a_loader(recording, paths):
    assert C.yaml_to_json(paths) == "{}"
    assert recording == []


@pytest.mark.parametrize("paths, error", [
    ("missing.yaml", FileNotFoundError),
    ("a.yaml:", FileNotFoundError),  # the trailing empty piece goes to the loader, which cannot open it
    ("bad.yaml", yaml.YAMLError),
    ("none.yaml", TypeError),
    ("scalar.yaml", TypeError),
    ("texts.yaml", TypeError),
    ("date.yaml", TypeError),
])
def test_failures_propagate(yaml_files, paths, error):
    for name, content in [("bad.yaml", "a: [1\n"), ("none.yaml", ""), ("scalar.yaml", "7\n"), ("texts.yaml", "- a\n- b\n"),
                          ("date.yaml", "d: 2020-01-02\n")]:
        (yaml_files / name).write_text(content)
    with pytest.raises(error):
        C.yaml_to_json(paths)


def test_a_value_that_is_not_text_fails_when_split():
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        C.yaml_to_json(5)


def test_yaml_to_json_documentation():
    assert C.yaml_to_json.__doc__.startswith("takes multiple yaml files and converts to json")
    assert "paths" in C.yaml_to_json.__doc__


# --- aliases: JSON cannot share nodes -------------------------------------------------------------------

def laughs(levels, width=9):
    """Nested anchors, each level an alias of the one before repeated `width` times: a few hundred bytes
    whose JSON holds width ** levels texts."""
    lines = ["l0: &l0 [%s]" % ", ".join(["lol"] * width)]
    lines += ["l%d: &l%d [%s]" % (n, n, ", ".join(["*l%d" % (n - 1)] * width)) for n in range(1, levels)]
    return "\n".join(lines) + "\n"


def bounded(aliases_of_a, texts):
    """A document of 13 + `texts` own nodes whose copy holds 100112 + 10 * `aliases_of_a` + `texts`."""
    return ("a: &a [%s]\n" % ", ".join(["x"] * 9) + "b: &b [%s]\n" % ", ".join(["*a"] * 100) +
            "c: [%s]\n" % ", ".join(["*b"] * 99 + ["*a"] * aliases_of_a + ["0"] * texts))


REFUSED = "{}: YAML aliases expand to more than {} nodes (the document holds {}); refusing to expand it"
REFUSED_TEXT = "{}: YAML aliases expand to more than {} characters (the document holds {}); refusing to expand it"


def assert_refused(paths, message):
    """yaml_to_json refuses the pieces with a plain ValueError of `message`."""
    with pytest.raises(ValueError) as raised:
        C.yaml_to_json(paths)
    assert type(raised.value) is ValueError and str(raised.value) == message


@pytest.mark.parametrize("content, limit, own", [
    (laughs(9), 100190, 19),  # 9 ** 9 texts: about 3 GB of JSON
    ("a: &a [*a]\n", 100020, 2),  # holds itself: its copy never ends
    ("--- &top\nself: *top\n", 100010, 1),
    ("a: &a {b: [1, *a]}\n", 100040, 4),
    (bounded(10, 9), 100220, 22),  # one node past the bound
], ids=["nested", "self-list", "self-top", "self-deep", "past-bound"])
def test_aliases_that_multiply_the_document_are_refused_naming_the_file(yaml_files, content, limit, own):
    (yaml_files / "laughs.yaml").write_text(content)
    assert_refused("a.yaml:laughs.yaml:b.yaml", REFUSED.format("laughs.yaml", limit, own))


def test_a_document_at_the_bound_converts(yaml_files):
    (yaml_files / "bound.yaml").write_text(bounded(9, 8))  # 21 own nodes, a copy of exactly 100210
    a, b = ["x"] * 9, [["x"] * 9] * 100
    expected = {"bound.yaml": {"a": {"com": a}, "b": {"com": b}, "c": {"com": [b] * 99 + [a] * 9 + [0] * 8}}}
    assert C.yaml_to_json("bound.yaml") == json.dumps(expected)


def test_a_document_with_a_few_anchors_converts_as_before(yaml_files):
    (yaml_files / "anchors.yaml").write_text(
        "defaults: &defaults {timeout: 10, retries: 2}\n"
        "devices:\n  r1: {<<: *defaults, os: iosx}\n  r2: *defaults\n"
        "ports: &ports [1, 2]\nlinks: {l1: *ports, l2: *ports}\n")
    assert C.yaml_to_json("anchors.yaml") == (
        '{"anchors.yaml": {"defaults": {"com": {"timeout": 10, "retries": 2}}, "devices": {"com": {'
        '"r1": {"timeout": 10, "retries": 2, "os": "iosx"}, "r2": {"timeout": 10, "retries": 2}}}, '
        '"ports": {"com": [1, 2]}, "links": {"com": {"l1": [1, 2], "l2": [1, 2]}}}}')


# --- merge keys and long shared texts: measured before the loader builds anything ----------------------

def merges_of_nested(levels, width=9):
    """Nested anchors whose levels merge into mappings: each level a mapping merging `width` mappings
    that each hold the level before, so the JSON holds width ** levels texts."""
    lines = ["m0: &m0 {v: lol}"]
    lines += ["m%d: &m%d {<<: {k: [%s]}}" % (n, n, ", ".join(["*m%d" % (n - 1)] * width)) for n in range(1, levels)]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("content, refused", [
    (merge_chain(), REFUSED.format("hostile.yaml", 100210, 21)),  # the constructor copies 9 ** 9 pairs
    (merge_chain(4, width=200), REFUSED.format("hostile.yaml", 100090, 9)),  # wide levels: 200 ** 3 pairs
    (merges_of_nested(9), REFUSED.format("hostile.yaml", 100270, 27)),  # an inline mapping merged
    ("a: &a {x: 1, <<: *a}\n", REFUSED.format("hostile.yaml", 100030, 3)),  # merges itself
    ("s: &s [{x: 1, <<: *s}]\n", REFUSED.format("hostile.yaml", 100040, 4)),  # merges the sequence holding it
    ("e: &e [%s]\nl: [%s]\n" % (", ".join(["{}"] * 3000), ", ".join(["{<<: *e}"] * 3000)),  # the constructor
     REFUSED.format("hostile.yaml", 160030, 6003)),  # steps over 3000 empty mappings 3000 times
    (shared_text(5), REFUSED_TEXT.format("hostile.yaml", 1100110, 10011)),  # 10 kB written 59,049 times
    ("s: &s %s\nl: [%s]\n" % ("x" * 1000, ", ".join(["*s"] * 1010)),  # one copy of the text past the bound
     REFUSED_TEXT.format("hostile.yaml", 1010020, 1002)),
    ("t: &t {%s: 1}\nl: [%s]\n" % ("k" * 1000, ", ".join(["*t"] * 1100)),  # a key counts as a value does
     REFUSED_TEXT.format("hostile.yaml", 1010030, 1003)),
], ids=["merge-chain", "merge-wide", "merge-inline", "merge-self", "merge-self-list", "merge-empties", "shared-text",
        "text-past-bound", "shared-key"])
def test_merges_and_long_shared_texts_are_refused_before_they_are_built(yaml_files, content, refused):
    (yaml_files / "hostile.yaml").write_text(content)
    assert_refused("a.yaml:hostile.yaml", refused)


@pytest.mark.parametrize("content", [
    "base: &b {x: 1, y: [1, 2]}\nd: {<<: *b, z: 3}\ne: {<<: *b, x: 9}\n",  # its own keys win
    "p: &p {x: 1}\nq: &q {x: 2, y: 2}\nd: {<<: [*p, *q], z: 3}\n",  # the first merged mapping wins
    "d: {<<: {x: 1, <<: {y: 2}}, z: 3}\n",  # a merge inside a merge
    "'<<': {x: 1}\nd: {'<<': 1, !!merge '<<': {y: 2}}\n",  # quoted: a key; tagged: a merge
    "s: &s %s\nl: [%s]\n" % ("x" * 1000, ", ".join(["*s"] * 1009)),  # a copy less: at the bound
    "s: &s lol\nl: &l [%s]\nm: [%s]\n" % (", ".join(["*s"] * 300), ", ".join(["*l"] * 300)),  # 90,000 copies
], ids=["merge-override", "merge-list", "merge-nested", "merge-tags", "text-at-bound", "many-small-copies"])
def test_ordinary_merges_and_shared_texts_convert_as_the_loader_builds_them(yaml_files, content):
    (yaml_files / "ordinary.yaml").write_text(content)
    document = yaml.safe_load(content)
    assert C.yaml_to_json("ordinary.yaml") == json.dumps({"ordinary.yaml": {k: {"com": v} for k, v in document.items()}})


@pytest.mark.parametrize("content, error", [
    ("a: 1\n---\nb: 2\n", yaml.composer.ComposerError),  # one document only, as the loader reads it
    ("a: *missing\n", yaml.composer.ComposerError),
    ("d: {<<: [1, 2]}\n", yaml.constructor.ConstructorError),  # merging what is no mapping
    ("d: {<<: 1}\n", yaml.constructor.ConstructorError),
])
def test_files_the_loader_refuses_fail_as_the_loader_fails(yaml_files, content, error):
    (yaml_files / "odd.yaml").write_text(content)
    with pytest.raises(error) as raised, open("odd.yaml") as stream:
        yaml.safe_load(stream)
    with pytest.raises(error) as native:
        C.yaml_to_json("odd.yaml")
    assert str(native.value) == str(raised.value)


# --- numbers and mappings that cost more to build than their text -----------------------------------------

INT_PLACES = ("{}: a YAML base-60 integer of {} places passes the limit of 2419 places (its place values pass "
              "10 ** 4300, the interpreter's digit limit); refusing to build it")


@pytest.mark.parametrize("content, refused", [
    (base_60(), INT_PLACES.format("costly.yaml", 524286)),  # a megabyte: the loader takes 22 s
    ("n: 1" + ":0" * 2419 + "\n", INT_PLACES.format("costly.yaml", 2420)),
    ("n: 1" + "0" * 4300 + "\n",  # the loader's ValueError would name no file
     "costly.yaml: a YAML integer of 4301 digits passes the interpreter's limit of 4300 digits; refusing to build it"),
    ("n: 1" + ":0" * 174 + ".5\n",  # the loader's OverflowError would name no file
     "costly.yaml: a YAML base-60 float of 175 places passes the limit of 174 places (its place values pass the float "
     "range); refusing to build it"),
    ("a: &a {x: 1}\nb: {%s}\n" % ", ".join(["<<: *a"] * 101),
     "costly.yaml: a YAML mapping holds 101 merge keys, more than 100; refusing to build it"),
    ("{%s}\n" % ", ".join("%d: 0" % (k * (2 ** 61 - 1)) for k in range(1, 102)),
     "costly.yaml: a YAML mapping holds 101 distinct number keys of one hash, more than 100; refusing to build it"),
    (value_key_base_60(), INT_PLACES.format("costly.yaml", 524279)),  # the loader takes 26 s
    (value_key_shared_hash(), "costly.yaml: a YAML mapping holds 40000 distinct number keys of one hash, more than "
                              "100; refusing to build it"),  # the loader takes 22 s
    # numbers anchored where nothing reads their tag, reached again as keys (20,000 merged ten times: 24.6 s)
    ("s: [%s]\nm: {%s}\n" % (", ".join("&a%d 0x%x" % (k, (k + 1) * (2 ** 61 - 1)) for k in range(150)),
                              ", ".join("*a%d : 0" % k for k in range(150))),
     "costly.yaml: a YAML mapping holds 150 distinct number keys of one hash, more than 100; refusing to build it"),
    # a value key reached through an alias (11 to 20 s, then a failure in json.dumps naming no file)
    ("n1: !!int {=: 5, x: &v =}\nn2: !!int {*v : '1" + ":0" * 2419 + "'}\n", INT_PLACES.format("costly.yaml", 2420)),
], ids=["megabyte", "places", "digits", "float", "merge-keys", "shared-hash", "value-key-megabyte",
        "value-key-shared-hash", "aliased-number-keys", "aliased-value-key"])
def test_files_that_cost_more_to_build_than_their_text_are_refused_naming_the_file(yaml_files, content, refused):
    (yaml_files / "costly.yaml").write_text(content)
    assert_refused("a.yaml:costly.yaml", refused)


@pytest.mark.parametrize("content", [
    "n: 1" + ":0" * 2418 + "\n",  # 60 ** 2418 stays below 10 ** 4300
    "n: 1" + "0" * 4299 + "\n",
    "n: 1" + ":0" * 173 + ".5\n",
    "n: 0x" + "F_" * 100000 + "\n",  # as long, but linear in its text
    "n: '1" + ":0" * 100000 + "'\n",
    "{%s}\n" % ", ".join("%d: 0" % (k * (2 ** 61 - 1)) for k in range(1, 101)),
], ids=["places", "digits", "float", "hex", "quoted", "shared-hash"])
def test_numbers_near_the_limits_convert_as_the_loader_builds_them(yaml_files, content):
    (yaml_files / "near.yaml").write_text(content)
    document = yaml.safe_load(content)
    if "0x" in content:  # past what the JSON writer turns into digits
        with pytest.raises(ValueError, match="integer string conversion"):
            C.yaml_to_json("near.yaml")
        return
    assert C.yaml_to_json("near.yaml") == json.dumps({"near.yaml": {k: {"com": v} for k, v in document.items()}})


def test_a_piece_that_can_be_read_once_reaches_the_loader_unchecked(tmp_path):
    pipe = str(tmp_path / "pipe.yaml")
    os.mkfifo(pipe)

    def feed():
        with open(pipe, "w") as stream:
            stream.write("x: &x [1, 2]\ny: *x\n")

    writer = threading.Thread(target=feed)
    writer.start()
    text = C.yaml_to_json(pipe)
    writer.join()
    assert json.loads(text) == {pipe: {"x": {"com": [1, 2]}, "y": {"com": [1, 2]}}}

"""The toolkit's YAML check (kit/yaml.hpp), through the test-only module _yamlprobe: a document loads as the
safe loader loads it, whichever parser composes it, and one that would cost more to build than its text is
refused by name before anything is built."""
import datetime
import decimal
import os
import re
import sys
import threading
import types

import pytest
import yaml

import _yamlprobe as Y
from _hostile_yaml import base_60, merge_chain

C_LOADER = getattr(yaml, "CSafeLoader", None)
needs_c_parser = pytest.mark.skipif(C_LOADER is None, reason="PyYAML built without libyaml")
HASH_MODULUS = 2 ** 61 - 1  # integers alike modulo it share a hash


def write(tmp_path, text, name="doc.yaml"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    return str(path)


def outcome(call, *args):
    try:
        return ("ok", call(*args))
    except Exception as error:  # compared with the safe loader's
        return ("error", type(error), str(error))


def safe_load(path):
    with open(path) as stream:
        return yaml.safe_load(stream)


def same(a, b):
    """Equal outcomes; a NaN, unequal to itself, is compared by its text."""
    return a == b or repr(a) == repr(b)


def assert_refused_by_both(path, message):
    """The loader and the check alone refuse the file with a plain ValueError of `message`."""
    for call in (Y.load_yaml_file, Y.check_yaml_file):
        with pytest.raises(ValueError) as raised:
            call(path)
        assert type(raised.value) is ValueError and str(raised.value) == message


def loads_as_the_safe_loader(path):
    """Each way of loading the file gives what the safe loader gives."""
    expected = outcome(safe_load, path)
    with open(path) as stream:
        from_stream = outcome(Y.load_yaml, stream, path)
    return same(outcome(Y.load_yaml_file, path), expected) and same(from_stream, expected)


# --- documents load as the safe loader loads them ---------------------------------------------------

TRICKY = {
    "numbers": "a: 1\nb: 0x1F\nc: 0o17\nd: 017\ne: 1_000\nf: 1:30\ng: 1:30.5\nh: .inf\ni: -.Inf\nj: .NaN\n"
               "k: 1e3\nl: 1.0e+3\nm: +12\nn: -0b101\no: 0b1_0\np: 0x_F\nq: 190:20:30\nr: -1:30\n-0: z\n",
    "number-like texts": "q: '1'\nr: \"0x1F\"\ns: !!str 12\nt: !!int '12'\nu: !!float '1'\nv: ! 12\nw: ! '12'\n",
    "booleans and nulls": "b: [yes, No, on, OFF, true, False, y, n, ~, null, Null, '', ]\n? ~\n: x\n",
    "timestamps": "t: [2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5, 2002-12-14, 2001-12-15 2:59:43.10,\n"
                  "    2001-12-14 21:59:43.1234567Z, !!timestamp '2020-01-02 10:00:00']\n",
    "unicode": "u: caf\u00e9 \U0001F600\nv: \"\\u00e9\\x41\\U0001F600\\N\\_\\L\\P\"\nw: '\u2028x'\n\u00e9t\u00e9: \u00e9\n",
    "surrogate escape": "a: \"\\ud800\"\n",
    "byte order mark": "\ufeffa: 1\nb: 2\n",
    "block scalars": "a: |\n  line 1\n  line 2\n\n  after blank\nb: >\n  folded\n  text\n\n  para\nc: |-\n  strip\n"
                     "d: |+\n  keep\n\ne: >2\n   indented\n",
    "multi-line": "a: plain\n  continued\n  more\nb: 'single\n  quoted'\nc: \"double\\\n  escaped\"\nd: 'it''s'\n",
    "merges": "base: &b {x: 1, y: [1, 2]}\nd: {<<: *b, z: 3}\ne: {<<: [*b, {w: 9}], x: 0}\n"
              "f: {<<: {x: 1, <<: {y: 2}}}\n'<<': {x: 1}\ng: {'<<': 1, !!merge '<<': {y: 2}}\n",
    "anchors": "a: &x 1\nb: *x\nc: &y [*x, *x]\nd: [*y, *y]\ne: &m {k: *x}\nf: [*m, *m]\n",
    "complex keys": "? [a, b]\n: seq key\n? {a: 1}\n: map key\n[c]: 2\n",
    "tags and directives": "%YAML 1.1\n%TAG !e! tag:yaml.org,2002:\n---\na: !e!str 1\nb: !!str x\n...\n",
    "collections of tags": "set: !!set {a, b, c}\nomap: !!omap [a: 1, b: 2]\npairs: !!pairs [a: 1, a: 2]\n"
                           "bin: !!binary aGVsbG8=\nm: !!map {a: 1}\n",
    "value key": "'=': 1\n=: 2\nx: {=: 3}\n",
    "line breaks": "a: 1\r\nb: [1,\r\n 2]\r\nc: x\x85d\n",
    "tagged empty": "a: !\nb: ! \nc: [! , ! x, !!str , ! ]\nd: !!null ''\ne: !!str\n",
    "flow": "{a: 1, b: [2, 3], c: {d: 4}, e: [{f: g}], ? h: i}",
    "empty document": "---\n",
    "empty stream": "",
    "comment": "# only a comment\n",
    "long key": "? " + "k" * 1100 + "\n: v\n" + "long: " + "x" * 5000 + "\n",
    "duplicate keys": "x: {a: 1, a: 2}\n1: a\n1: b\n1.0: c\n",
    # the safe loader's own refusals
    "second document": "a: 1\n---\nb: 2\n",
    "undefined alias": "a: *nope\n",
    "duplicate anchor": "a: &x 1\nb: &x 2\n",
    "merging a list of numbers": "d: {<<: [1, 2]}\n",
    "merging a number": "d: {<<: 1}\n",
    "open flow": "a: [1\n",
    "nested value": "a: b: c\n",
    "tab indent": "\ta: 1\n",
    "control character": "a: 1\n\x7f",
    "bad int": "a: !!int abc\n",
    "bad float": "a: !!float abc\n",
    "bad base64": "a: !!binary '@@'\n",
    "unknown tag": "a: !foo bar\n",
    "entry after value": "a: - 1\n",
    "python tag": "a: !!python/object/apply:os.system ['true']\n",
    "unhashable key": "? [a]\n: 1\nb: {[c]: 1}\n",
    "empty key before a comma": "[?,, a]\n",  # the C parser reads an empty pair there
    "tag holding a NUL": "a: !!int%00x 12\n",  # the C parser cuts the tag at the NUL
    "binary tag holding a NUL": "a: !!binary%00 aGVsbG8=\n",
    "local tag holding a NUL": "a: !%00 b\n",
}


@pytest.mark.parametrize("text", TRICKY.values(), ids=TRICKY.keys())
def test_documents_load_as_the_safe_loader_loads_them(tmp_path, text):
    path = write(tmp_path, text)
    assert loads_as_the_safe_loader(path)
    checked = outcome(Y.check_yaml_file, path)
    assert checked == ("ok", None) or checked == outcome(safe_load, path)  # the constructor's errors come later


@needs_c_parser
@pytest.mark.parametrize("text", [t for k, t in TRICKY.items() if k in (
    "numbers", "number-like texts", "booleans and nulls", "timestamps", "unicode", "byte order mark", "block scalars",
    "multi-line", "merges", "anchors", "complex keys", "tags and directives", "collections of tags", "value key",
    "line breaks", "tagged empty", "flow", "empty document", "empty stream", "long key", "duplicate keys")])
def test_the_c_parser_alone_composes_what_the_safe_loader_builds(tmp_path, text):
    path = write(tmp_path, text)
    assert same(outcome(Y.load_on_the_c_parser, path), outcome(safe_load, path))


@pytest.mark.parametrize("text", [
    "k: \"\\t tab\"\nl: a\tb\nm: c\t\n",  # tabs the C parser reads as blanks
    "\n\ufeffa: 1\n",  # a byte order mark at a line's start, skipped by the C parser
    "a: >#\n  x\nb: |-1#c\n  y\n",  # a block scalar's header with "#" right after it
    "{url: http://x?y=1}\n",  # "?" ends a plain scalar in a flow collection
    "[a ?b, c]\n",
    "c: [!, ! x]\nd: {!!str,x: y}\n",  # a tag takes in ",[]{}"
    "[!x[a], b]\n",
    "%YAML 1.1#\n---\na: 1\n",  # "#" right after a directive
], ids=["tab", "mark", "header", "flow-query", "flow-spaced-query", "tag-comma", "tag-brackets", "directive"])
def test_texts_the_parsers_read_otherwise_load_as_the_safe_loader_loads_them(tmp_path, text):
    path = write(tmp_path, text)
    assert loads_as_the_safe_loader(path)


def checked_by_the_safe_loader(path):
    """What the check alone gives where the safe loader reads the file: its refusal or its parser's error;
    a document it would build, or fail to construct, passes."""
    with open(path) as stream:
        loaded = outcome(Y.load_yaml, stream, path)
    if loaded[0] == "ok" or issubclass(loaded[1], yaml.constructor.ConstructorError):
        return ("ok", None)
    return loaded


def bom_expansion():
    """A text of 163 characters reached 6,111 times: within the bound as the C parser reads it, one
    character past it as the pure parser reads it, with a byte order mark in front."""
    levels = ["&l%d [%s]" % (n, ", ".join(["*%s" % ("l%d" % (n - 1) if n > 1 else "s")] * width))
              for n, width in ((1, 10), (2, 10), (3, 10), (4, 5))]
    return "[&s [\n\ufeff" + "x" * 163 + "], " + ", ".join(levels) + "]\n"


BASE_60_TEXT = "1" + ":0" * 2419  # refused as a base-60 integer


@pytest.mark.parametrize("text", [
    "l: a\tb\nn: %s\n" % BASE_60_TEXT,  # the pure parser refuses the tab before the number
    bom_expansion(),
    "a: >#\n  x\nn: %s\n" % BASE_60_TEXT,
    "{url: http://x?y=1, n: %s}\n" % BASE_60_TEXT,
    "%%TAG !e! tag:yaml.or\n---\n[!e!g,2002:int %s]\n" % BASE_60_TEXT,  # an integer only to the pure parser
    "[!x[ %s], b]\n" % BASE_60_TEXT,  # an integer only to the C parser
    "n: !!int%%00x %s\n" % BASE_60_TEXT,
    "%%YAML 1.1#\n---\nn: %s\n" % BASE_60_TEXT,
], ids=["tab", "mark", "header", "flow-query", "tag-comma", "tag-brackets", "tag-nul", "directive"])
def test_texts_the_parsers_read_otherwise_are_checked_as_the_safe_loader_reads_them(tmp_path, text):
    path = write(tmp_path, text)
    assert outcome(Y.check_yaml_file, path) == checked_by_the_safe_loader(path)


def test_a_file_that_can_be_read_once_is_loaded_from_its_one_reading_and_left_unread_by_the_check(tmp_path):
    fifo = str(tmp_path / "pipe.yaml")
    os.mkfifo(fifo)
    text = "a: [1, 2]\nb: &b {c: 3}\nd: *b\n"

    def feed():
        with open(fifo, "w") as stream:
            stream.write(text)

    assert Y.check_yaml_file(fifo) is None  # opened, it would wait for a writer
    writer = threading.Thread(target=feed)
    writer.start()
    assert Y.load_yaml_file(fifo) == {"a": [1, 2], "b": {"c": 3}, "d": {"c": 3}}
    writer.join()


@pytest.mark.parametrize("path", [int, 10 ** 30, None, "missing.yaml", "."], ids=["class", "number", "none", "missing",
                                                                                  "folder"])
def test_a_path_naming_no_regular_file_fails_the_load_as_open_fails_and_is_left_by_the_check(path):
    with pytest.raises(Exception) as expected:
        open(path).close()
    with pytest.raises(type(expected.value)) as raised:
        Y.load_yaml_file(path)
    assert str(raised.value) == str(expected.value)
    assert Y.check_yaml_file(path) is None


def test_the_composer_keeps_its_own_stack(tmp_path):
    deep = write(tmp_path, "[" * 100000 + "]" * 100000, "deep.yaml")
    for call in (Y.load_yaml_file, Y.check_yaml_file):
        with pytest.raises(RecursionError):
            call(deep)
    chain = "a0: &a0 [x]\n" + "".join("a%d: &a%d [*a%d]\n" % (n, n, n - 1) for n in range(1, 5000))
    path = write(tmp_path, chain, "chain.yaml")  # five thousand levels deep through aliases, counted without a walk
    for call in (Y.load_yaml_file, Y.check_yaml_file):
        with pytest.raises(ValueError, match="^%s: YAML aliases expand to more than 150020 nodes" % path):
            call(path)


def test_a_resolver_of_paths_resolves_as_it_does_for_the_safe_loader(tmp_path, monkeypatch):
    monkeypatch.setattr(yaml.resolver.Resolver, "yaml_path_resolvers", {})
    yaml.resolver.Resolver.add_path_resolver("tag:yaml.org,2002:int", ["a"], yaml.ScalarNode)
    path = write(tmp_path, "a: '12'\nb: '12'\nc: {a: '1'}\n")
    assert safe_load(path) == {"a": 12, "b": "12", "c": {"a": "1"}}
    assert Y.load_yaml_file(path) == safe_load(path)


def dates_kept_as_text():
    yaml.SafeLoader.add_constructor("tag:yaml.org,2002:timestamp", yaml.SafeLoader.construct_yaml_str)


def booleans_of_yaml_1_2():
    """Only true and false are booleans: yes, no, on and off stay text."""
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items():
        resolvers[:] = [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:bool"]
    yaml.SafeLoader.add_implicit_resolver("tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
                                          list("tTfF"))


def variables_from_the_environment():
    yaml.SafeLoader.add_implicit_resolver("!env", re.compile(r"^\$\{\w+\}$"), ["$"])
    yaml.SafeLoader.add_constructor("!env", lambda loader, node: os.environ.get(node.value[2:-1], ""))


@pytest.mark.parametrize("tune, expected", [
    (dates_kept_as_text, {"released": "2024-01-02", "enabled": True}),
    (booleans_of_yaml_1_2, {"released": datetime.date(2024, 1, 2), "enabled": "yes"}),
    (variables_from_the_environment, {"released": datetime.date(2024, 1, 2), "enabled": True, "home": "/skelda"}),
], ids=["dates-as-text", "yaml-1.2-booleans", "environment"])
def test_a_safe_loader_tuned_by_the_process_reads_every_file(tmp_path, monkeypatch, tune, expected):
    monkeypatch.setenv("SKELDA_HOME", "/skelda")
    monkeypatch.setattr(yaml.SafeLoader, "yaml_constructors", dict(yaml.SafeLoader.yaml_constructors))
    monkeypatch.setattr(yaml.SafeLoader, "yaml_implicit_resolvers",
                        {k: list(v) for k, v in yaml.SafeLoader.yaml_implicit_resolvers.items()})
    tune()
    path = write(tmp_path, "released: 2024-01-02\nenabled: yes\n" + ("home: ${SKELDA_HOME}\n" if "home" in expected else ""))
    assert safe_load(path) == expected
    assert loads_as_the_safe_loader(path)
    assert Y.check_yaml_file(path) is None


@pytest.mark.parametrize("shape", [
    lambda table: {first: [list(entry) for entry in resolvers] for first, resolvers in table.items()},
    lambda table: types.MappingProxyType(dict(table)),
], ids=["entries-as-lists", "mapping-proxy"])
def test_a_resolver_table_set_by_hand_resolves_as_it_does_for_the_safe_loader(tmp_path, monkeypatch, shape):
    monkeypatch.setattr(yaml.SafeLoader, "yaml_implicit_resolvers", shape(yaml.SafeLoader.yaml_implicit_resolvers))
    path = write(tmp_path, "a: 1\nb: [yes, 1.5, ~]\nc: &c {x: 1}\nd: {<<: *c}\n")
    assert loads_as_the_safe_loader(path)
    assert Y.check_yaml_file(path) is None
    assert_refused_by_both(write(tmp_path, "n: 1" + ":0" * 2419 + "\n", "n.yaml"), BASE_60.format(tmp_path / "n.yaml", 2420))


class Matching:
    """A resolver's pattern that raises `error` for each text it is asked about, counting them."""

    def __init__(self, error):
        self.error, self.asked = error, []

    def match(self, text):
        self.asked.append(text)
        raise self.error


@pytest.mark.parametrize("call, error, asked", [
    ("check_yaml_file", ValueError("resolver failed"), ["zz", "zz"]),  # the C parser's attempt, then the pure one's
    ("check_yaml_file", KeyboardInterrupt(), ["zz"]),  # an interrupt is no parser's failure: nothing is tried again
    ("load_yaml_file", ValueError("resolver failed"), ["zz"]),  # a load reads the file once, on the safe loader
    ("load_yaml_file", KeyboardInterrupt(), ["zz"]),
])
def test_an_interrupt_ends_the_check_where_an_error_falls_back_to_the_pure_parser(tmp_path, monkeypatch, call, error,
                                                                                   asked):
    pattern = Matching(error)
    resolvers = dict(yaml.resolver.Resolver.yaml_implicit_resolvers, z=[("tag:yaml.org,2002:int", pattern)])
    monkeypatch.setattr(yaml.resolver.Resolver, "yaml_implicit_resolvers", resolvers)
    path = write(tmp_path, "zz: a\n")
    with pytest.raises(type(error)):
        getattr(Y, call)(path)
    assert pattern.asked == (asked if C_LOADER else asked[:1])


# --- numbers that cost more than their text -----------------------------------------------------------

INT = "{}: a YAML integer of {} digits passes the interpreter's limit of 4300 digits; refusing to build it"
BASE_60 = ("{}: a YAML base-60 integer of {} places passes the limit of 2419 places (its place values pass 10 ** 4300, "
           "the interpreter's digit limit); refusing to build it")
FLOAT_60 = ("{}: a YAML base-60 float of {} places passes the limit of 174 places (its place values pass the float "
            "range); refusing to build it")


@pytest.mark.parametrize("text, refused", [
    (base_60(), BASE_60.format("{}", 524286)),  # a megabyte: 22 s for the constructor
    ("n: 1" + ":0" * 2419 + "\n", BASE_60.format("{}", 2420)),
    ("n: -1" + ":59" * 2419 + "\n", BASE_60.format("{}", 2420)),
    ("n: !!int '1" + ":0" * 2419 + "'\n", BASE_60.format("{}", 2420)),  # tagged and quoted
    ("n: !!int '1" + ": 0" * 2419 + "'\n", BASE_60.format("{}", 2420)),  # places int() would take too
    ("? 1" + ":0" * 2419 + "\n: key\n", BASE_60.format("{}", 2420)),
    ("n: 1" + "0" * 4300 + "\n", INT.format("{}", 4301)),  # int() refuses it, naming no file
    ("n: +1" + "_0" * 4300 + "\n", INT.format("{}", 4301)),
    ("n: 1" + "0" * 4300 + ":0\n", INT.format("{}", 4301)),  # a place of as many digits
    ("n: 1" + ":0" * 174 + ".5\n", FLOAT_60.format("{}", 175)),  # OverflowError, naming no file
    ("n: !!float '1" + ":0" * 174 + "'\n", FLOAT_60.format("{}", 175)),
    ("a: [1" + "0" * 4300 + ", 1" + ":0" * 174 + ".5]\n", INT.format("{}", 4301)),  # the first number in the file
    # a number-tagged mapping is built from the text of its value key "="
    ("n: !!int {=: '1" + ":0" * 2419 + "'}\n", BASE_60.format("{}", 2420)),
    ("n: !!int {x: 1, =: '1" + "0" * 4300 + "'}\n", INT.format("{}", 4301)),
    ("n: !!float {=: '1" + ":0" * 174 + "'}\n", FLOAT_60.format("{}", 175)),
    ("n: !!int {=: {=: '1" + ":0" * 2419 + "'}}\n", BASE_60.format("{}", 2420)),  # the value key's own value key
    ("v: &v '1" + ":0" * 2419 + "'\nn: !!int {!!value x: *v}\n", BASE_60.format("{}", 2420)),
    ("? !!int {=: '1" + ":0" * 2419 + "'}\n: key\n", BASE_60.format("{}", 2420)),
], ids=["megabyte", "places", "signed", "tagged", "spaced", "key", "digits", "underscores", "place-digits", "float",
        "tagged-float", "first", "value-key", "value-key-digits", "value-key-float", "nested-value-key",
        "aliased-value-key", "value-key-of-a-key"])
def test_numbers_that_cost_more_than_their_text_are_refused_by_name(tmp_path, text, refused):
    path = write(tmp_path, text)
    assert_refused_by_both(path, refused.format(path))


def test_a_refusal_names_the_file_as_str_writes_it(tmp_path):
    path = tmp_path / "b\udcffd.yaml"  # a name that is no UTF-8, kept as the file system gives it
    path.write_bytes(("n: 1" + ":0" * 2419 + "\n").encode())
    assert_refused_by_both(path, BASE_60.format(str(path), 2420))
    with open(path) as stream, pytest.raises(ValueError) as raised:
        Y.load_yaml(stream, "<streams>")
    assert str(raised.value) == BASE_60.format("<streams>", 2420)


@pytest.mark.parametrize("text", [
    "n: 1" + ":0" * 2418 + "\n",  # 60 ** 2418 stays below 10 ** 4300
    "n: 1" + "0" * 4299 + "\n",
    "n: 1" + "0" * 4299 + ":59\n",
    "n: 1" + ":0" * 173 + ".5\n",
    "n: 0x" + "F_" * 300000 + "\n",  # linear in its text, as octal, binary and floats are
    "n: 0" + "7" * 300000 + "\n",
    "n: 0b" + "1" * 300000 + "\n",
    "n: 1." + "5" * 300000 + "\n",
    "n: 2001-12-14 21:59:43." + "1" * 300000 + "\n",
    "n: !!binary " + "QUJD" * 75000 + "\n",
    "n: 1" + ":0" * 300000 + "x\n",  # text, not a number
    "n: '1" + ":0" * 300000 + "'\n",
    "n: !!int '" + ":" * 100 + "'\n",  # the constructor's own error
    "n: !!int {=: '1" + ":0" * 2418 + "'}\n",
    "n: {=: '1" + ":0" * 2419 + "'}\n",  # a mapping of text: "=" is a text key there
    "n: !!int {<<: {=: '1" + ":0" * 2419 + "'}}\n",  # a merged value key is never read as the number's text
    "n: !!int {=: [1]}\n",
    "n: !!int {a: 1}\n",
], ids=["places", "digits", "place-digits", "float", "hex", "octal", "binary", "long-float", "timestamp", "binary-tag",
        "text", "quoted", "malformed", "value-key", "text-mapping", "merged-value-key", "value-key-sequence",
        "no-value-key"])
def test_numbers_near_the_limits_or_linear_in_their_text_load_as_the_safe_loader_loads_them(tmp_path, text):
    path = write(tmp_path, text)
    assert loads_as_the_safe_loader(path)


@pytest.fixture
def digit_limit():
    """Sets the interpreter's digit limit for the test."""
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


def test_the_limits_follow_the_interpreters_digit_limit(tmp_path, digit_limit):
    digit_limit(640)  # the least it takes: 60 ** 359 stays below 10 ** 640
    digits, places = write(tmp_path, "n: 1" + "0" * 640 + "\n", "d.yaml"), write(tmp_path, "n: 1" + ":0" * 360 + "\n", "p.yaml")
    assert str(outcome(Y.load_yaml_file, digits)[2]).startswith(digits + ": a YAML integer of 641 digits passes the "
                                                                "interpreter's limit of 640 digits")
    assert outcome(Y.load_yaml_file, places)[2] == (
        "%s: a YAML base-60 integer of 361 places passes the limit of 360 places (its place values pass 10 ** 640, the "
        "interpreter's digit limit); refusing to build it" % places)
    assert Y.load_yaml_file(write(tmp_path, "n: 1" + ":0" * 359 + "\n")) == {"n": 60 ** 359}
    digit_limit(0)  # no limit: nothing refused for its digits
    assert Y.load_yaml_file(digits) == {"n": 10 ** 640}
    long_places = write(tmp_path, "n: 1" + ":0" * 3000 + "\n")
    assert Y.load_yaml_file(long_places) == safe_load(long_places)


# --- mappings that cost more than their pairs ---------------------------------------------------------

def colliding(count, start=1):
    """Integer keys that all share one hash."""
    return ", ".join("%d: 0" % (k * HASH_MODULUS) for k in range(start, start + count))


MERGES = "{}: a YAML mapping holds {} merge keys, more than 100; refusing to build it"
SHARED = "{}: a YAML mapping holds {} distinct number keys of one hash, more than 100; refusing to build it"


@pytest.mark.parametrize("text, refused", [
    ("a: &a {x: 1}\nb: {%s}\n" % ", ".join(["<<: *a"] * 101), MERGES.format("{}", 101)),
    ("a: {%s, b: {%s}}\n" % (", ".join(["<<: {}"] * 101), ", ".join(["<<: {}"] * 102)), MERGES.format("{}", 101)),
    ("{%s}\n" % colliding(101), SHARED.format("{}", 101)),  # 40,000 such keys take 11 s to build
    ("a: &a {%s}\nb: &b {%s}\nc: {<<: [*a, *b]}\n" % (colliding(60), colliding(60, 61)), SHARED.format("{}", 120)),
    ("a: &a {%s}\nc: {<<: *a, %s}\n" % (colliding(60), colliding(41, 61)), SHARED.format("{}", 101)),
    ("{%s, %d.0: 0, %d.0: 0}\n" % (", ".join("%d: 0" % (1 + k * HASH_MODULUS) for k in range(2, 102)), 2 ** 122, 2 ** 183),
     SHARED.format("{}", 102)),  # floats of integral values hash as the integers
    ("{%s}\n" % ", ".join("!!int {=: %d}: 0" % (k * HASH_MODULUS) for k in range(1, 102)), SHARED.format("{}", 101)),
    ("a: &a {%s}\nc: {<<: *a, %s}\n" % (", ".join("? !!int {=: %d}\n: 0" % (k * HASH_MODULUS) for k in range(1, 61)),
                                         colliding(41, 61)), SHARED.format("{}", 101)),
], ids=["merge-keys", "first-mapping", "shared-hash", "through-merged-list", "through-merged-mapping", "floats",
        "value-key-keys", "merged-value-key-keys"])
def test_mappings_that_cost_more_than_their_pairs_are_refused_by_name(tmp_path, text, refused):
    path = write(tmp_path, text)
    assert_refused_by_both(path, refused.format(path))


@pytest.mark.parametrize("text", [
    "a: &a {x: 1}\nb: {%s}\n" % ", ".join(["<<: *a"] * 100),
    "{%s}\n" % colliding(100),
    "{%s}\n" % ", ".join(["%d: 0" % HASH_MODULUS] * 1000),  # one key many times: each finds the first
    "{1: a, 1.0: b, true: c, -1: d, -2: e, .nan: f, .nan: g, %s}\n" % ", ".join(["!!float nan: 0"] * 200),
    "k: &k %d\nl: [%s]\n" % (HASH_MODULUS, ", ".join(["{*k : 1}"] * 20000)),  # one key reached 20,000 times
    "a: &a {%s}\nl: [%s]\n" % (colliding(100), ", ".join(["{<<: *a}"] * 400)),  # merged 400 times
], ids=["merge-keys", "shared-hash", "one-key", "equal-numbers", "aliased-key", "merged-often"])
def test_mappings_near_the_limits_load_as_the_safe_loader_loads_them(tmp_path, text):
    path = write(tmp_path, text)
    assert loads_as_the_safe_loader(path)


# --- what an alias brings where it is reached ----------------------------------------------------------

# Every implicit spelling of the integer k * (2 ** 61 - 1), which all share hash 0.
SPELLINGS = {
    "decimal": lambda n: "%d" % n,
    "plus": lambda n: "+%d" % n,
    "hex": lambda n: "0x%x" % n,
    "octal": lambda n: "0%o" % n,
    "binary": lambda n: "0b%s" % format(n, "b"),
    "underscores": lambda n: "{:_d}".format(n),
    "base-60": lambda n: base_60_of(n),
    "non-specific": lambda n: "! %d" % n,
}


def base_60_of(n):
    places = []
    while n:
        n, place = divmod(n, 60)
        places.append(str(place))
    return ":".join(reversed(places))


def aliased_number_keys(spell, count=150):
    """Numbers anchored as sequence items (where no check looks at them) and reached again as keys."""
    numbers = [k * HASH_MODULUS for k in range(1, count + 1)]
    items = ", ".join("&a%d %s" % (k, spell(n)) for k, n in enumerate(numbers))
    keys = ", ".join("*a%d : 0" % k for k in range(count))
    return "s: [%s]\nm: {%s}\n" % (items, keys)


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_number_keys_reached_through_aliases_are_counted(tmp_path, spelling):
    path = write(tmp_path, aliased_number_keys(SPELLINGS[spelling]))
    assert safe_load(path)["s"][3] == 4 * HASH_MODULUS  # the file holds what it says
    assert_refused_by_both(path, SHARED.format(path, 150))


def test_number_keys_reached_through_aliases_and_merges_are_counted(tmp_path):
    numbers = [k * HASH_MODULUS for k in range(1, 61)]
    text = "s: [%s]\na: &a {%s}\nm: {<<: *a, %s}\n" % (
        ", ".join("&a%d %d" % (k, n) for k, n in enumerate(numbers)),
        ", ".join("*a%d : 0" % k for k in range(30)),
        ", ".join("*a%d : 0" % k for k in range(30, 60)) + ", " + colliding(41, 200))
    path = write(tmp_path, text)
    assert_refused_by_both(path, SHARED.format(path, 101))


def test_a_value_key_reached_through_an_alias_gives_the_number_its_text(tmp_path):
    text = "n1: !!int {=: 5, x: &v =}\nn2: !!int {*v : '1" + ":0" * 2419 + "'}\n"
    path = write(tmp_path, text)
    assert_refused_by_both(path, BASE_60.format(path, 2420))


@pytest.mark.parametrize("text", [
    "s: [&a %d, &b 7]\nm: {*a : 0, *b : 1}\n" % HASH_MODULUS,
    "n1: !!int {=: 5, x: &v =}\nn2: !!int {*v : '1:30'}\nn3: [*v]\n",
    "a: &m <<\nb: &b {x: 1}\nc: {*m : *b, y: 2}\n",  # an aliased merge key merges
], ids=["number-keys", "value-key", "merge-key"])
def test_aliases_reached_as_keys_load_as_the_safe_loader_loads_them(tmp_path, text):
    assert loads_as_the_safe_loader(write(tmp_path, text))


def test_a_long_value_text_reached_by_many_mappings_is_measured_once(tmp_path):
    """A 200,000-character text that 10,000 int-tagged mappings read their number from: refused for what it
    expands to, the text's number rules run once (once per mapping, it took minutes)."""
    text = "v: &v '0x" + "F" * 200000 + "'\nl: [%s]\n" % ", ".join(["!!int {=: *v}"] * 10000)
    path = write(tmp_path, text)
    refused = outcome(Y.check_yaml_file, path)
    assert refused[0] == "error" and "YAML aliases expand to more than" in refused[2]
    assert outcome(Y.load_yaml_file, path) == refused


# --- a loader tuned beyond its tables -----------------------------------------------------------------

@pytest.fixture
def safe_loader(monkeypatch):
    """Puts a class in yaml.SafeLoader's place for the test, as a program may."""
    return lambda cls: monkeypatch.setattr(yaml, "SafeLoader", cls)


class MergeWord(yaml.SafeLoader):
    """Reads the plain word MERGE as a merge key, by its own resolve."""

    def resolve(self, kind, value, implicit):
        if kind is yaml.ScalarNode and implicit[0] and value == "MERGE":
            return "tag:yaml.org,2002:merge"
        return super().resolve(kind, value, implicit)


class LineNumbers(yaml.SafeLoader):
    """Gives every mapping the line it starts on, composed by its own compose_node."""

    def compose_node(self, parent, index):
        line = self.peek_event().start_mark.line
        node = super().compose_node(parent, index)
        node.line = line + 1
        return node

    def construct_mapping(self, node, deep=False):
        mapping = super().construct_mapping(node, deep=deep)
        mapping["line"] = node.line
        return mapping


class EmptyAsMapping(yaml.SafeLoader):
    """Reads an empty file as an empty mapping, by its own get_single_data."""

    def get_single_data(self):
        data = super().get_single_data()
        return {} if data is None else data


class OwnComposer(yaml.SafeLoader):
    """Composes every document its own way: get_single_node of its own, no stock step left."""

    def get_single_node(self):
        node = super().get_single_node()
        return node if node is not None else yaml.ScalarNode("tag:yaml.org,2002:str", "nothing")


LOADERS = {"merge-word": MergeWord, "line-numbers": LineNumbers, "empty-as-mapping": EmptyAsMapping,
           "own-composer": OwnComposer}
if C_LOADER is not None:
    LOADERS["c-loader"] = C_LOADER

TUNED_TEXTS = {
    "mapping": "a: 1\nb: {c: [1, 2], d: x}\n",
    "empty": "",
    "merge-word": "a: &a {x: 1}\nb: {MERGE: *a, y: 2}\n",
    "anchors": "a: &x [1, {k: v}]\nb: *x\nc: &y 5\nd: [*y, *y]\n",
    "non-specific tags": "a: !\n? !\n: 1\nb: ! 12\nc: ! ''\nd: ! [1]\n",
    "undefined alias": "a: *x\n",
    "duplicate anchor": "a: &x 1\nb: &x 2\n",
    "two documents": "a\n---\nb\n",
    "deep": "[" * 600 + "]" * 600 + "\n",
}


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("text", TUNED_TEXTS)
def test_a_tuned_loader_loads_as_the_safe_loader_loads(tmp_path, safe_loader, loader, text):
    safe_loader(LOADERS[loader])
    path = write(tmp_path, TUNED_TEXTS[text])
    expected = outcome(safe_load, path)
    assert same(outcome(Y.load_yaml_file, path), expected)
    checked = outcome(Y.check_yaml_file, path)  # the check alone fails where the load fails
    assert checked[0] == expected[0] and (checked[0] == "ok" or checked[1:] == expected[1:])


@pytest.mark.parametrize("loader", LOADERS)
def test_a_tuned_loader_gets_no_refused_document_past(tmp_path, safe_loader, loader):
    safe_loader(LOADERS[loader])
    merges = write(tmp_path, "a: &a {x: 1}\nb: {%s}\n" % ", ".join(["MERGE: *a" if loader == "merge-word" else "<<: *a"] * 101))
    assert_refused_by_both(merges, MERGES.format(merges, 101))
    keys = write(tmp_path, aliased_number_keys(SPELLINGS["hex"]), "keys.yaml")
    assert_refused_by_both(keys, SHARED.format(keys, 150))
    chain = write(tmp_path, merge_chain(), "chain.yaml")
    with pytest.raises(ValueError, match="YAML aliases expand to more than"):
        Y.check_yaml_file(chain)
    with pytest.raises(ValueError, match="YAML aliases expand to more than"):
        Y.load_yaml_file(chain)


class HexWords(yaml.SafeLoader):
    """Reads h'...' words as integers in hex, by a resolver and a constructor of its own."""


HexWords.add_implicit_resolver("!hex", re.compile(r"^h'[0-9a-f]+'$"), ["h"])
HexWords.add_constructor("!hex", lambda loader, node: int(loader.construct_scalar(node)[2:-1], 16))


class DecimalFloats(yaml.SafeLoader):
    """Builds floats as Decimals."""


DecimalFloats.add_constructor("tag:yaml.org,2002:float", lambda loader, node: decimal.Decimal(loader.construct_scalar(node)))


@pytest.mark.parametrize("loader, key", [
    (HexWords, lambda k: "h'%x'" % (k * HASH_MODULUS)),
    (HexWords, lambda k: "!hex h'%x'" % (k * HASH_MODULUS)),
    (DecimalFloats, lambda k: "%d.0" % (k * HASH_MODULUS)),
], ids=["own-tag", "own-tag-explicit", "decimal"])
def test_keys_a_tuned_constructor_builds_are_counted_by_their_hash(tmp_path, safe_loader, loader, key):
    safe_loader(loader)
    path = write(tmp_path, "{%s}\n" % ", ".join("%s: 0" % key(k) for k in range(1, 102)))
    assert_refused_by_both(path, SHARED.format(path, 101))
    within = write(tmp_path, "{%s}\n" % ", ".join("%s: 0" % key(k) for k in range(1, 101)), "within.yaml")
    assert loads_as_the_safe_loader(within)


@pytest.fixture
def recursion_limit():
    """The interpreter's recursion limit at 1,000 (its default) for the test, whatever another set."""
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(1000)
    yield
    sys.setrecursionlimit(before)


@needs_c_parser
def test_libyaml_composer_nesting_counts_a_level_once_against_the_recursion_limit(tmp_path, safe_loader,
                                                                                   recursion_limit):
    """libyaml's composer has no bound of its own (its parser pays more for each level than the one
    before, and it crashes past some 50,000): a level counts once, so 800 load and 1,200 do not."""
    safe_loader(C_LOADER)
    within = write(tmp_path, "[" * 800 + "]" * 800 + "\n")
    loaded, depth = Y.load_yaml_file(within), 0
    while loaded:  # compared level by level: an == of two such lists recurses past the limit
        loaded, depth = loaded[0], depth + 1
    assert loaded == [] and depth == 799 and Y.check_yaml_file(within) is None
    past = write(tmp_path, "[" * 1200 + "]" * 1200 + "\n", "past.yaml")
    for call in (Y.load_yaml_file, Y.check_yaml_file):
        with pytest.raises(RecursionError):
            call(past)


class InstanceComposer(yaml.SafeLoader):
    """Sets a get_single_node of its own on each instance: the document, in a list of its own."""

    def __init__(self, stream):
        super().__init__(stream)
        stock = self.get_single_node
        self.get_single_node = lambda: yaml.SequenceNode("tag:yaml.org,2002:seq", [stock()])


def test_a_loader_instance_keeps_its_own_get_single_node(tmp_path, safe_loader):
    safe_loader(InstanceComposer)
    path = write(tmp_path, "a: 1\n")
    assert Y.load_yaml_file(path) == safe_load(path) == [{"a": 1}]
    chain = write(tmp_path, merge_chain(), "chain.yaml")
    for call in (Y.load_yaml_file, Y.check_yaml_file):
        with pytest.raises(ValueError, match="YAML aliases expand to more than"):
            call(chain)

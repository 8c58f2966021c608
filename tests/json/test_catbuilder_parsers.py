"""Parser catalogue: discovery of parser classes, their entries per command, and the schema text."""
import pathlib

import pytest

from _catfix import made, scanner, token
from skelda.json import catbuilder as C
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import And, Any, ListOf, Optional, Or, Use

HEAD = "from skelda.parsekern._parsekern import ParseKern\nfrom skelda.parsekern.util.shapeguard import Optional\n"

SHOW = HEAD + '''

class ShowSchema(ParseKern):
    """Schema of show x."""
    schema = {"x": {Optional("y"): int}}


class ShowX(ShowSchema):
    cli_command = ["show x", "show x vrf {vrf} | include {word}"]


class NotAParser:
    cli_command = "show n"


class _Hidden(ParseKern):
    cli_command = "show hidden"
'''


def test_parser_entries_per_command(library):
    name, path = library({"other.py": HEAD + "\n\nclass Elsewhere(ParseKern):\n    cli_command = 'show e'\n",
                          "tok/__init__.py": token(os="a"),
                          "tok/show_x.py": SHOW + "\nfrom NAME.other import Elsewhere\n_alias = ShowX\n"})
    maker = made(C.MakeParsers, name, path, style="github", link="https://g/{branch}/")
    out = maker.output
    assert sorted(out) == ["show e", "show x", "show x vrf {vrf} | include {word}", "tokens"]
    line = SHOW.splitlines().index("class ShowX(ShowSchema):") + 1
    entry = out["show x"]["folders"]["tok"]
    schema = "{\n    'x': {\n        Optional('y'): int,\n    },\n}"
    assert entry == {"tokens": {"os": "a"}, "class": "ShowX", "module_name": "tok.show_x", "package": name,
                     "doc": None, "schema": schema, "uid": "show_x",
                     "url": "https://g/main/src/%s/tok/show_x.py#L%d" % (name, line)}
    second = out["show x vrf {vrf} | include {word}"]["folders"]["tok"]
    assert second["uid"] == "show_x_vrf_vrf___include_word"
    assert {k: v for k, v in second.items() if k != "uid"} == {k: v for k, v in entry.items() if k != "uid"}
    assert out["show e"]["module_name"] == "other"


def test_find_parsers(library):
    name, path = library({"m.py": SHOW})
    import importlib
    mod = importlib.import_module(name + ".m")
    assert C.MakeParsers._find_parsers(mod) == [mod.ShowX]
    assert scanner(C.MakeParsers, name, path)._find_parsers(mod) == [mod.ShowX]


def test_a_class_whose_source_file_cannot_be_told_is_dropped(library):
    name, _ = library({"m.py": "import types\nfrom skelda.parsekern._parsekern import ParseKern\n"
                                "Made = types.new_class('Made', (ParseKern,), exec_body=lambda ns: ns.update("
                                "cli_command='show made', __module__='no_such_module_xyz'))\n"})
    import importlib
    assert C.MakeParsers._find_parsers(importlib.import_module(name + ".m")) == []


def test_same_command_later_class_wins_and_extend_info(library):
    name, path = library({"m.py": HEAD + "\n\nclass B(ParseKern):\n    cli_command = 'show v'\n\n\n"
                                         "class A(ParseKern):\n    cli_command = 'show v'\n    schema = None\n"})
    maker = scanner(C.MakeParsers, name, path)
    maker.output["extend_info"] = []
    maker._recursive_find(pathlib.Path(str(path)))
    assert maker.output["show v"]["class"] == "B" and maker.output["show v"]["schema"] is None
    assert maker.output["extend_info"] == ["cli: 'show v', tokens [], class: B", "cli: 'show v', tokens [], class: A"]
    assert maker.output["show v"]["url"] == "L/%s/m.py#5" % name


def test_extend_info_line_prints_the_level_list(library):
    name, path = library({"t/__init__.py": token(os="a"), "t/m.py": HEAD + "\n\nclass P(ParseKern):\n    cli_command = 'c'\n"})
    maker = scanner(C.MakeParsers, name, path)
    maker.output["extend_info"] = []
    maker._recursive_find(pathlib.Path(str(path)))
    assert maker.output["extend_info"] == ["cli: 'c', tokens [{'dir': 't', 'tokens': {'os': 'a'}}], class: P"]


@pytest.mark.parametrize("source, cause", [("import missing_mod_xyz\n", ModuleNotFoundError),
                                           ("raise RuntimeError('boom')\n", RuntimeError)])
def test_an_unimportable_parser_module(library, source, cause):
    name, path = library({"bad.py": source})
    with pytest.raises(Exception) as raised:
        made(C.MakeParsers, name, path)
    assert type(raised.value) is Exception and isinstance(raised.value.__context__, cause)
    assert raised.value.args == ("Cannot import parser in %s.bad with error: %s" % (name, raised.value.__context__),)


@pytest.mark.parametrize("command", ["tokens", "token_order", "extend_info"])
def test_a_command_named_like_a_catalogue_key_is_refused(library, command):
    name, path = library({"m.py": HEAD + "\n\nclass P(ParseKern):\n    cli_command = %r\n" % command})
    maker = scanner(C.MakeParsers, name, path)
    with pytest.raises(ValueError, match="Cannot catalogue %r of module %s.m" % (command, name)):
        maker._recursive_find(pathlib.Path(str(path)))
    assert maker.output == {"tokens": {}}


def test_a_tuple_is_one_command_that_is_no_text(library):
    name, path = library({"m.py": HEAD + "\n\nclass P(ParseKern):\n    cli_command = ('show t',)\n"})
    with pytest.raises(AttributeError):
        made(C.MakeParsers, name, path)


# --- schema text ---------------------------------------------------------------------------------------

WORKED = {"version": {"os": str, Optional("uptime"): int, "modules": {Any(): {"count": int}}, "flags": list}}
WORKED_TEXT = "\n".join([
    "{", "    'version': {", "        'os': str,", "        Optional('uptime'): int,", "        'modules': {",
    "            Any('*'): {", "                'count': int,", "            },", "        },", "        'flags': list,",
    "    },", "}"])


class Keyed:
    schema = 5

    def __str__(self):
        return "k"


class Weird:
    @property
    def schema(self):
        raise RuntimeError("no schema")

    def __str__(self):
        return "w"


@pytest.mark.parametrize("schema, text", [
    (None, None),
    ({}, "{\n}"),
    (WORKED, WORKED_TEXT),
    ({"a": {}}, "{\n    'a': {\n    },\n}"),
    ({Keyed(): "up", 5: None, "it's": ListOf(str)}, "{\n    Keyed('5'): 'up',\n    '5': None,\n    'it's': %r,\n}" % ListOf(str)),
    ({Weird(): len, str: Or(int, str)}, "{\n    'w': len,\n    '<class 'str'>': %r,\n}" % Or(int, str)),
    ({"u": Use(int), "n": And(str, len)}, "{\n    'u': %r,\n    'n': %r,\n}" % (Use(int), And(str, len))),
])
def test_schema_text(schema, text):
    maker = C.MakeParsers({})
    assert maker._format_schema(schema) == text


def test_schema_text_indent_width(monkeypatch):
    maker = C.MakeParsers({})
    assert maker._format_schema({"a": {"b": int}}, 2) == "{\n  'a': {\n      'b': int,\n  },\n}"
    assert C.MakeParsers._format_schema.__defaults__ == (4,)
    monkeypatch.setattr(C.MakeParsers, "TAB_WIDTH", 2)
    # the default stays the width the class was made with; nesting follows the current width
    assert maker._format_schema({"a": {"b": int}}) == "{\n    'a': {\n      'b': int,\n    },\n  }"


def test_schema_text_errors():
    maker = C.MakeParsers({})
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        maker._format_schema(loop)
    with pytest.raises(AttributeError):
        maker._format_schema([1])

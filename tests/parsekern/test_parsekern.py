"""ParseKern: parser objects, the parse flow over contexts, raw output and selected keys."""
import logging
import os
import subprocess
import sys

import pytest

from corvex.core.errors import SubCommandFailure
from skelda.parsekern import _parsekern
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.exceptions import (InvalidCommandError, ParseSelectedKeysException, SchemaEmptyParserError,
                                              SchemaMissingKeyError, SchemaTypeError, SchemaUnsupportedKeyError)
from skelda.parsekern.util.shapeguard import Optional
from skelda.parsekern.util.usagemap import UsageMap


class ShowVersion(ParseKern):
    """A parser whose cli gives half the keys and whose xml gives the rest."""

    cli_command = "show version"
    schema = {"version": {"os": str, "uptime": int}, "hostname": str}

    def __init__(self, *args, cli_output=None, xml_output=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.cli_output = cli_output if cli_output is not None else {"version": {"os": "nx", "uptime": 5}}
        self.xml_output = xml_output if xml_output is not None else {"hostname": "r1"}
        self.seen = []

    def cli(self, **kwargs):
        self.seen.append(("cli", kwargs))
        return _copy(self.cli_output)

    def xml(self, **kwargs):
        self.seen.append(("xml", kwargs))
        return _copy(self.xml_output)


class NoSchema(ParseKern):
    cli_command = "show thing"

    def __init__(self, *args, result=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.result = result
        self.calls = []

    def cli(self, **kwargs):
        self.calls.append("cli")
        return self.result

    def xml(self, **kwargs):
        self.calls.append("xml")
        return {"from": "xml"}


def _copy(d):
    return {k: _copy(v) if isinstance(v, dict) else v for k, v in d.items()}


FULL = {"version": {"os": "nx", "uptime": 5}, "hostname": "r1"}


# ---------------------------------------------------------------------------------------------
# Constructor and call_parser


@pytest.mark.parametrize("context, expected", [
    ("xml", ["xml"]),
    (["cli", "cli", "xml"], ["cli", "xml"]),
    (("yang", "cli"), ["yang", "cli"]),
    (iter(["rest", "rest"]), ["rest"]),
    ([], []),
])
def test_contexts_keep_the_caller_order_without_duplicates(device, context, expected):
    parser = ParseKern(device, context=context)
    assert parser.context == expected and parser.device is device and parser.parsed_output is None


@pytest.mark.parametrize("context", ["bogus", ["cli", "bogus"]])
def test_an_unknown_context_fails_the_assertion(device, context):
    with pytest.raises(AssertionError, match="^unknown context bogus supplied in parser$"):
        ParseKern(device, context=context)


def test_the_context_check_is_an_assertion_skipped_under_optimisation():
    code = ("from skelda.parsekern._parsekern import ParseKern\n"
            "print(ParseKern(None, context=['cli', 'bogus']).context)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "['cli', 'bogus']"


def test_constructor_arguments(device):
    class Wide(ParseKern):
        CONTEXT_LIST = ParseKern.CONTEXT_LIST + ("telemetry",)
        DEFAULT_CONTEXT = "xml"

    wide = Wide(device=device, context="telemetry")
    assert wide.context == ["telemetry"]
    assert Wide(device).context == ["cli"]  # the default is fixed where ParseKern is defined
    parser = ParseKern(device, command="show x", schema={"a": int}, anything=3)
    assert (parser.command, parser.schema, parser.anything) == ("show x", {"a": int}, 3)
    assert ParseKern.command is None and ParseKern.schema is None
    with pytest.raises(TypeError):
        ParseKern(device, context=5)
    with pytest.raises(TypeError):
        ParseKern(device, "cli")  # context is keyword only
    with pytest.raises(TypeError):
        ParseKern()


def test_class_attributes():
    assert ParseKern.CONTEXT_LIST == ("cli", "xml", "yang", "rest")
    assert ParseKern.DEFAULT_CONTEXT == "cli"
    assert ParseKern.key_traceable is False
    assert ParseKern.__module__ == "skelda.parsekern._parsekern"
    from skelda.parsekern import ParseKern as exported
    assert exported is ParseKern


def test_call_parser_looks_the_method_up_without_calling_it(device):
    parser = ShowVersion(device)
    assert parser.call_parser("xml") == parser.xml and parser.seen == []
    with pytest.raises(AttributeError) as error:
        parser.call_parser("yang")
    assert str(error.value) == ("'yang' has not been defined in class 'ShowVersion'.Make sure the parser object "
                                "has correct context method associate with.")
    assert error.value.__cause__ is None and error.value.__suppress_context__


def test_names_with_lone_surrogates_fail_with_pythons_errors(device):
    odd = "c\udcff"
    with pytest.raises(AssertionError) as error:
        ParseKern(device, context=odd)
    assert str(error.value) == f"unknown context {odd} supplied in parser"
    with pytest.raises(AttributeError) as error:
        ShowVersion(device).call_parser(odd)
    assert str(error.value).startswith(f"'{odd}' has not been defined in class 'ShowVersion'.")


def test_a_parser_without_the_context_method_fails_in_parse(device):
    with pytest.raises(AttributeError, match="'cli' has not been defined in class 'ParseKern'"):
        ParseKern(device).parse()


def test_subclasses_may_skip_the_base_constructor_and_override_call_parser(device):
    class Mixin:
        def describe(self):
            return "mixin"

    class Custom(Mixin, ParseKern):
        schema = {"a": int, Optional("b"): int}

        def __init__(self, device):
            self.device = device
            self.context = ["cli", "xml"]

        def call_parser(self, context):
            return getattr(self, "get_" + context)

        def get_cli(self, **kwargs):
            return {"b": 2}

        def get_xml(self, **kwargs):
            return {"a": 1}

    parser = Custom(device)
    assert parser.parse() == {"b": 2, "a": 1} and parser.describe() == "mixin"
    assert isinstance(parser, ParseKern)


# ---------------------------------------------------------------------------------------------
# The parse flow


def test_the_first_context_that_validates_is_returned(device):
    parser = ShowVersion(device, cli_output=FULL, context=["cli", "xml"])
    assert parser.parse(output="text") == FULL
    assert parser.seen == [("cli", {"output": "text"})]
    assert parser.parsed_output == FULL and parser.schema_validated is True


def test_missing_keys_fall_back_to_the_next_context_and_merge(device, caplog, monkeypatch):
    merges = []
    real_merge = _parsekern.merge_dict

    def merge(first, second, **kwargs):
        merges.append((_copy(first), _copy(second), kwargs))
        return real_merge(first, second, **kwargs)

    monkeypatch.setattr(_parsekern, "merge_dict", merge)
    parser = ShowVersion(device, context=["cli", "xml"])
    with caplog.at_level(logging.INFO, logger="skelda.parsekern._parsekern"):
        result = parser.parse(ignore_update=False)
    assert result == FULL and parser.parsed_output == FULL and parser.schema_validated
    assert merges == [({"version": {"os": "nx", "uptime": 5}}, {"hostname": "r1"}, {"ignore_update": False})]
    assert [r.getMessage() for r in caplog.records] == [
        "Context 'cli' did not satisfy all the schema keys checking now with 'xml'"]
    assert caplog.records[0].levelno == logging.INFO


def test_after_a_fallback_the_caller_selection_still_applies(device):
    parser = ShowVersion(device, context=["cli", "xml"])
    assert parser.parse(selected_keys=[["hostname"]]) == {"hostname": "r1"}
    with pytest.raises(KeyError, match="The selected key '\\['nothing'\\]' is not found in parser output"):
        parser.parse(selected_keys=[["nothing"]])


def test_the_last_context_is_known_by_name_in_the_live_list(device):
    # A subclass may set its own context list: the name equal to its last element ends the fallbacks,
    # and a context added while parsing is still tried.
    parser = ShowVersion(device)
    parser.context = ["cli", "xml", "cli"]
    with pytest.raises(SchemaMissingKeyError):
        parser.parse()
    assert [name for name, _ in parser.seen] == ["cli"]

    class Growing(ShowVersion):
        def cli(self, **kwargs):
            self.context.append("xml")
            return super().cli(**kwargs)

    grown = Growing(device)
    assert grown.parse() == FULL and [name for name, _ in grown.seen] == ["cli", "xml"]


class Contexts:
    """A context list that can only be iterated: membership falls back on iteration."""

    def __iter__(self):
        return iter(("cli", "xml"))


def test_context_membership_is_the_in_test_of_the_context_list(device):
    class Iterable(ParseKern):
        CONTEXT_LIST = Contexts()

    assert Iterable(device, context=["xml"]).context == ["xml"]
    with pytest.raises(AssertionError, match="unknown context yang"):
        Iterable(device, context="yang")


def test_missing_keys_in_the_last_context_reach_the_caller(device):
    parser = ShowVersion(device, context=["cli", "xml"], xml_output={"other": 1})
    with pytest.raises(SchemaMissingKeyError) as error:
        parser.parse()
    assert error.value.parser is parser and parser.seen[-1][0] == "xml"
    single = ShowVersion(device)
    with pytest.raises(SchemaMissingKeyError) as error:
        single.parse()
    assert error.value.parser is single
    assert "hostname" in error.value.keys
    assert single.parsed_output == {"version": {"os": "nx", "uptime": 5}}
    assert not hasattr(single, "schema_validated")


def test_without_schema_only_the_first_context_runs(device):
    for schema in (None, {}):
        parser = NoSchema(device, context=["cli", "xml"], result={"a": 1}, schema=schema)
        assert parser.parse() == {"a": 1}
        assert parser.calls == ["cli"] and not hasattr(parser, "schema_validated")


@pytest.mark.parametrize("result", [None, [], {}])
def test_empty_output_without_schema_passes_unchanged(device, result):
    assert NoSchema(device, result=result).parse() == result


def test_non_dictionary_output_fails_the_type_check(device):
    parser = NoSchema(device, result=[1, 2])
    with pytest.raises(TypeError) as error:
        parser.parse()
    assert str(error.value) == ("Output of parser '%s'.'cli' is of type '<class 'list'>' while the parser output "
                                "should be a 'dict'." % parser)


def test_an_empty_context_list_runs_nothing(device):
    parser = NoSchema(device, context=[], result={"a": 1})
    assert parser.parse() is None and parser.calls == [] and parser.parsed_output is None


def test_the_context_argument_of_parse_is_ignored(device):
    parser = NoSchema(device, result={"a": 1})
    assert parser.parse(context="xml") == {"a": 1} and parser.calls == ["cli"]


def test_sub_command_failures_of_the_first_context_become_invalid_command(device):
    class Failing(ShowVersion):
        def cli(self, **kwargs):
            raise SubCommandFailure("rejected")

    with pytest.raises(InvalidCommandError) as error:
        Failing(device).parse()
    assert error.value.args == () and isinstance(error.value.__cause__, SubCommandFailure)

    class FailingLater(ShowVersion):
        def xml(self, **kwargs):
            raise SubCommandFailure("rejected")

    with pytest.raises(SubCommandFailure):
        FailingLater(device, context=["cli", "xml"]).parse()


def test_other_validation_errors_become_the_generic_error(device):
    parser = ShowVersion(device, cli_output={"version": {"os": "nx", "uptime": "five"}, "hostname": "r1"})
    with pytest.raises(Exception, match="^Parser ShowVersion schema checking failed$") as error:
        parser.parse()
    assert type(error.value) is Exception and isinstance(error.value.__cause__, SchemaTypeError)


def test_empty_output_and_unknown_keys_pass_unchanged(device):
    with pytest.raises(SchemaEmptyParserError):
        ShowVersion(device, cli_output={}).parse()
    with pytest.raises(SchemaUnsupportedKeyError):
        ShowVersion(device, cli_output=dict(FULL, extra=1)).parse()


@pytest.mark.parametrize("environ, given, passes", [
    (None, None, False), ("1", None, True), ("true", None, True), ("True", None, True),
    ("TRUE", None, False), ("yes", None, False), ("1", False, False), (None, True, True),
    ("\udcff", None, False), ("1\udcff", None, False),  # an undecodable byte, as os.environ holds it
])
def test_unknown_keys_warn_by_argument_or_environment(device, monkeypatch, environ, given, passes):
    if environ is None:
        monkeypatch.delenv("SKELDAPARSER_WARN_UNSUPPORTED_KEYS", raising=False)
    else:
        monkeypatch.setenv("SKELDAPARSER_WARN_UNSUPPORTED_KEYS", environ)
    parser = ShowVersion(device, cli_output=dict(FULL, extra=1))
    if passes:
        assert parser.parse(warn_unsupported_keys=given) == FULL
    else:
        with pytest.raises(SchemaUnsupportedKeyError):
            parser.parse(warn_unsupported_keys=given)


def test_validation_gets_the_parser_command(device, monkeypatch):
    calls = []

    class Spy:
        def __init__(self, schema):
            calls.append(schema)

        def validate(self, data, **kwargs):
            calls.append(kwargs)
            return data

    monkeypatch.setattr(_parsekern, "Schema", Spy)
    ShowVersion(device, cli_output=FULL, command="show version detail").parse(warn_unsupported_keys=0)
    assert calls == [ShowVersion.schema, {"command": "show version detail", "warn_unsupported_keys": 0}]


# ---------------------------------------------------------------------------------------------
# Raw output


class RunsCommands(ParseKern):
    cli_command = "show running"

    def __init__(self, *args, commands=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.commands = commands
        self.kwargs_seen = None

    def cli(self, **kwargs):
        self.kwargs_seen = kwargs
        for args, kw in self.commands:
            self.device.execute(*args, **kw)
        return {"ran": len(self.commands)}


def test_raw_data_records_every_execute_call_of_a_connected_device(device):
    commands = [(("show version",), {"timeout": 10}), (("show", "version"), {}), ((), {"command": "show x"})]
    parser = RunsCommands(device, commands=commands)
    assert parser.parse(raw_data=True) == {"ran": 3}
    assert parser.raw_output == [
        {"command": "show version", "kwargs": {"timeout": 10}, "output": "output of show version"},
        {"command": "show version", "kwargs": {}, "output": "output of show version"},
        {"command": "", "kwargs": {"command": "show x"}, "output": "output of "},
    ]
    assert list(parser.raw_output[0]) == ["command", "kwargs", "output"]
    assert parser.kwargs_seen == {}


def test_the_recording_wrapper_comes_off_the_device_after_each_parse(device):
    parser = RunsCommands(device, commands=[(("show clock",), {})])
    for _ in range(3):
        parser.parse(raw_data=True)
    assert "execute" not in vars(device) and device.execute.__func__ is type(device).execute
    assert len(parser.raw_output) == 1 and len(device.calls) == 3

    own = device.execute = lambda *a, **k: "own"
    parser.parse(raw_data=True)
    assert device.execute is own and parser.raw_output[0]["output"] == "own"


def test_failed_execute_calls_are_not_recorded(device):
    parser = RunsCommands(device, commands=[(("bad command",), {})])
    with pytest.raises(RuntimeError, match="device refused"):
        parser.parse(raw_data=True)
    assert parser.raw_output == [] and "execute" not in vars(device)

    parser = RunsCommands(device, commands=[(("show", 5), {})])
    with pytest.raises(TypeError):
        parser.parse(raw_data=True)
    assert parser.raw_output == [] and device.calls[-1] == (("show", 5), {})


def test_nested_recording_parses_record_into_their_own_parser(device):
    inner = RunsCommands(device, commands=[(("show inner",), {})])

    class Outer(RunsCommands):
        def cli(self, **kwargs):
            self.device.execute("show outer")
            inner.parse(raw_data=True)
            return {"ran": 1}

    outer = Outer(device)
    outer.parse(raw_data=True)
    assert [r["command"] for r in outer.raw_output] == ["show outer", "show inner"]
    assert [r["command"] for r in inner.raw_output] == ["show inner"]
    assert "execute" not in vars(device)


def test_raw_data_of_an_offline_parse_records_the_given_output(offline_device):
    parser = RunsCommands(offline_device)
    assert parser.parse(raw_data=True, output="device text", extra=1) == {"ran": 0}
    assert parser.raw_output == [{"command": "show running", "kwargs": {"extra": 1}, "output": "device text"}]
    assert parser.kwargs_seen == {"output": "device text", "extra": 1}
    parser.parse(raw_data=1)
    assert parser.raw_output == [{"command": "show running", "kwargs": {}, "output": None}]
    assert "execute" not in vars(offline_device)


def test_without_raw_data_nothing_is_recorded(device):
    parser = RunsCommands(device, commands=[(("show clock",), {})])
    parser.parse(raw_data=False)
    assert not hasattr(parser, "raw_output") and "execute" not in vars(device)


# ---------------------------------------------------------------------------------------------
# Selected keys

SHOW_OUTPUT = {
    "hardware": {"bootflash": "1G", "memory": "8G"},
    "software": {"kickstart": "7.0", "kickstart_compile_time": "t", "kickstart_image_file": "f"},
    "reason": "reload",
    "kernel_uptime": {"days": 1, "hours": 2, "minutes": 3, "seconds": 4},
    "ports": {1: {"speed": 10}, 2: {"speed": 20}},
}


@pytest.mark.parametrize("selected, expected", [
    ([[".*", "kickstart"]], {"software": {"kickstart": "7.0", "kickstart_compile_time": "t",
                                          "kickstart_image_file": "f"}}),
    ([[".*", "kickstart$"]], {"software": {"kickstart": "7.0"}}),
    ([["^kernel", ".*"]], {"kernel_uptime": {"days": 1, "hours": 2, "minutes": 3, "seconds": 4}}),
    ([["hardware", "bootflash"], ["reason"]], {"hardware": {"bootflash": "1G"}, "reason": "reload"}),
    ([["reason"], ["rea"]], {"reason": "reload"}),
    ([["ports", 1, "speed"]], {"ports": {1: {"speed": 10}}}),
    ([], {}),
])
def test_selected_keys_keep_the_matching_leaves(device, selected, expected):
    parser = ParseKern(device)
    before = _copy(SHOW_OUTPUT)
    assert parser.parse_selected_keys(selected, SHOW_OUTPUT, ignored=1) == expected
    assert SHOW_OUTPUT == before


def test_selected_keys_match_any_marker(device):
    from skelda.parsekern.util.shapeguard import Any

    result = ParseKern(device).parse_selected_keys([["ports", Any(), "speed"]], SHOW_OUTPUT)
    assert result == {"ports": {1: {"speed": 10}, 2: {"speed": 20}}}


@pytest.mark.parametrize("selected, unmatched", [
    ([["software"]], ["software"]),  # stops above the leaves
    ([["software", "kickstart", "x"]], ["software", "kickstart", "x"]),
    ([["hardware"], ["reason"], ["b"]], ["hardware"]),
    ([["reason"], ("nothing",), ["b"]], ("nothing",)),
    ([["ports", "1", "speed"]], ["ports", "1", "speed"]),  # a text pattern never matches a number key
])
def test_a_selected_key_that_matches_nothing_raises(device, selected, unmatched):
    parser = ParseKern(device)
    with pytest.raises(ParseSelectedKeysException) as error:
        parser.parse_selected_keys(selected, SHOW_OUTPUT)
    assert error.value.args == () and parser.key_unmatched == unmatched


def test_an_invalid_pattern_fails_with_the_regex_error(device):
    import re

    parser = ParseKern(device)
    with pytest.raises(re.error):
        parser.parse_selected_keys([["["]], {"a": 1})
    assert not hasattr(parser, "key_unmatched")


def test_parse_returns_the_selection_and_keeps_the_whole_output(device):
    parser = ShowVersion(device, cli_output=FULL)
    assert parser.parse(selected_keys=[["version", "os"]], output="text") == {"version": {"os": "nx"}}
    assert parser.parsed_output == FULL


def test_a_failed_selection_raises_key_error_and_flags_the_object(device):
    parser = ShowVersion(device, cli_output=FULL)
    with pytest.raises(KeyError) as error:
        parser.parse(selected_keys=[["version", "nothing"]])
    assert error.value.args == ("The selected key '['version', 'nothing']' is not found in parser output, "
                                "key selection failed",)
    assert isinstance(error.value.__context__, ParseSelectedKeysException)
    assert parser.schema_not_validated is False

    no_schema = NoSchema(device, result={"a": 1})
    with pytest.raises(KeyError):
        no_schema.parse(selected_keys=[["b"]])
    assert no_schema.schema_not_validated is True


def test_selection_gets_the_other_keywords_of_parse(device):
    seen = []

    class Spy(NoSchema):
        def parse_selected_keys(self, selected_keys, output, **kwargs):
            seen.append((selected_keys, output, kwargs))
            return {"picked": 1}

    assert Spy(device, result={"a": 1}).parse(selected_keys=[["a"]], output="t", extra=2) == {"picked": 1}
    assert seen == [([["a"]], {"a": 1}, {"extra": 2})]


# ---------------------------------------------------------------------------------------------
# Tracing in the parse flow


def test_traced_output_is_a_usage_map_under_the_class_record(device, tracing):
    class ShowTraced(ShowVersion):
        __module__ = "lib.show"

    result = ShowTraced(device, cli_output=FULL).parse()
    assert type(result) is UsageMap and result == FULL
    assert tracing == {"lib.show.ShowTraced": set()}
    assert result["version"]["os"] == "nx" and result.get("vrf", {}) == {}
    assert tracing["lib.show.ShowTraced"] == {("version", "os")}


def test_the_switch_is_read_on_the_base_class_only(device, empty_record):
    class Opted(NoSchema):
        key_traceable = True

    assert type(Opted(device, result={"a": 1}).parse()) is dict
    ParseKern.key_traceable = True

    class OptedOut(NoSchema):
        key_traceable = False

    assert type(OptedOut(device, result={"a": 1}).parse()) is UsageMap


@pytest.mark.parametrize("result", [None, []])
def test_empty_non_dictionary_output_is_returned_as_is_while_tracing(device, tracing, result):
    assert NoSchema(device, result=result).parse() == result


def test_traced_selection_is_converted(device, tracing):
    result = ShowVersion(device, cli_output=FULL).parse(selected_keys=[["hostname"]])
    assert type(result) is UsageMap and result["hostname"] == "r1"
    assert tracing[__name__ + ".ShowVersion"] == {("hostname",)}


class Text(str):
    """A text key of a str subclass: key paths compare it by equality, not as a pattern."""


def _selected_by_path(selected_keys, output):
    """The selection spelt out with the schema engine's Path equality."""
    from skelda.parsekern.util.shapeguard import Path
    from trovan.datastructures.listdict import ListDict

    kept = ListDict()
    for key in selected_keys:
        kept.extend((path, value) for path, value in ListDict(output) if Path(key) == Path(path))
    return kept.reconstruct()


NAN = float("nan")  # equal to nothing, not even itself


def test_selection_matches_exactly_as_path_equality(device):
    from skelda.parsekern.util.shapeguard import Any, Default

    output = {"a.c": {"x": 1}, "abc": {"x": 2}, Text("a.c"): {"x": 3}, 1: {"x": 4}, 1.5: {"x": 5},
              "list": [{"x": 6}, {"x": 7}], "nan": 8, NAN: 9}
    cases = [[Optional("a.c"), "x"], [Text("a.c"), "x"], ["a.c", Optional("x")], [1, Any()], [Any(), "x"],
             [1.5, "x"], [Default("abc", 0), "x"], ["list", Any(), "x"], ["^a", "x$"], ["nan"], [NAN]]
    for key in cases:
        expected = _selected_by_path([key], output)
        if not expected:
            with pytest.raises(ParseSelectedKeysException):
                ParseKern(device).parse_selected_keys([key], output)
        else:
            assert repr(ParseKern(device).parse_selected_keys([key], output)) == repr(expected), key
    assert [bool(_selected_by_path([key], output)) for key in cases] == [
        True, True, True, True, True, True, False, True, True, True, False]


def _parse_in_worker(hostname):
    return ShowVersion(None, cli_output=dict(FULL, hostname=hostname)).parse()


def test_traced_output_of_parallel_workers_reads_in_the_caller(tracing):
    from trovan.async_ import pcall

    results = pcall(_parse_in_worker, hostname=["r1", "r2"])
    assert tracing == {}  # the parses ran in the workers
    assert [type(r) for r in results] == [UsageMap, UsageMap]
    assert [r["hostname"] for r in results] == ["r1", "r2"]
    assert results[0].get("version", {}).get("os") == "nx"
    assert tracing == {__name__ + ".ShowVersion": {("hostname",), ("version", "os")}}

"""Ops maker: the maker object, the parser call, the learning run over devices and pools, the schema check."""
import collections
import logging
import os
import pickle
import subprocess
import sys
import threading

import pytest

import _makerfix as fx
from skelda.ops.base import maker as maker_mod
from skelda.ops.base.exceptions import InvalidDest
from skelda.ops.base.maker import Leaf, Maker
from skelda.parsekern.util.exceptions import SchemaTypeError


@pytest.fixture
def device():
    return fx.Device(tables=dict(fx.ROUTES))


@pytest.fixture
def summaries(monkeypatch):
    """Every Summary the maker builds, as the list of calls made on it."""
    made = []

    class Recorder:
        def __init__(self, **kwargs):
            self.calls = [("init", kwargs)]
            made.append(self.calls)

        def __getattr__(self, name):
            return lambda **kwargs: self.calls.append((name, kwargs))

    monkeypatch.setattr(maker_mod, "Summary", Recorder)
    return made


def declare(ops, cmd="show version", src="[hostname]", dest="hostname", device=None, **kwargs):
    ops.maker.add_leaf(cmd=cmd, device=device or ops.device, src=src, dest=dest, **kwargs)


# ------------------------------------------------------------------------------------------------
# Maker object and summary

def test_maker_defaults():
    parent = fx.Holder()
    maker = Maker(parent)
    assert (maker.attributes, maker.commands, maker.raw_data, maker.leafs, maker.outputs, maker._keys) == (
        [], [], False, [], {}, [])
    assert list(maker.summary_table) == ["Learn commands", "Executed Fine", "Not accepted", "Empty"]
    assert isinstance(maker.summary_table["Learn commands"], collections.OrderedDict)
    given = ["info"]
    assert Maker(parent, attributes=given).attributes is given
    empty = []
    assert Maker(parent, attributes=empty).attributes is not empty
    assert Maker(parent, raw_data="yes").raw_data == "yes"


@pytest.mark.parametrize("kwargs, message", [
    ({"attributes": "info"}, "'attributes' needs to be a 'list'. info is of type '<class 'str'>'"),
    ({"commands": ("a",)}, "'commands' needs to be a 'list'. ('a',) is of type '<class 'tuple'>'"),
    ({"attributes": "x", "commands": "y"}, "'attributes' needs to be a 'list'. x is of type '<class 'str'>'"),
    ({"commands": type("L", (list,), {})(["a"])}, "'commands' needs to be a 'list'."),
])
def test_maker_filters_must_be_lists(kwargs, message):
    with pytest.raises(AssertionError) as error:
        Maker(fx.Holder(), **kwargs)
    assert str(error.value).startswith(message)


def test_summarize_show_commands_lists_outcomes_and_resets(summaries):
    maker = Maker(fx.Routing(None))
    with_args = Leaf(parent=None, cmd="c1", device=None, src="", dest="", attributes=[], outputs={}, vrf="default")
    plain = Leaf(parent=None, cmd="c2", device=None, src="", dest="", attributes=[], outputs={})
    table = maker.summary_table
    table["Executed Fine"].extend([with_args, plain])
    table["Empty"].append(plain)
    maker.summarize_show_commands()
    assert summaries[0] == [
        ("init", {"title": "Commands for learning feature 'Routing'", "width": 150}),
        ("add_message", {"msg": "- Parsed commands"}), ("add_sep_line", {}),
        ("add_message", {"msg": "  cmd: c1, arguments: {'vrf':'default'}"}),
        ("add_message", {"msg": "  cmd: c2"}), ("add_subtitle_line", {}),
        ("add_message", {"msg": "- Commands with empty output"}), ("add_sep_line", {}),
        ("add_message", {"msg": "  cmd: c2"}), ("add_subtitle_line", {}),
        ("print", {})]
    assert maker.summary_table is not table and table["Executed Fine"] == [with_args, plain]
    assert maker.summary_table["Executed Fine"] == []
    maker.summarize_show_commands()
    assert summaries[1] == [summaries[1][0], ("print", {})]


def test_reset_forgets_leaves_outputs_and_created_attributes(device):
    ops = fx.Routing(device)
    ops.learn()
    ops.other = 1
    leafs, outputs = ops.maker.leafs, ops.maker.outputs
    ops.maker._keys.append("never_set")
    ops.maker._reset()
    assert not hasattr(ops, "info") and not hasattr(ops, "hostname") and ops.other == 1
    assert ops.maker.leafs == [] and ops.maker.outputs == {} and ops.maker._keys == []
    assert leafs and outputs  # objects handed out before keep their contents

    class Stubborn(fx.Holder):
        @property
        def fixed(self):
            return 1

        @fixed.deleter
        def fixed(self):
            raise RuntimeError("cannot delete")

    stubborn = Stubborn(gone=1)
    maker = Maker(stubborn)
    maker._keys.extend(["fixed", "gone"])
    maker._reset()
    assert maker._keys == [] and not hasattr(stubborn, "gone") and stubborn.fixed == 1


def _fresh(text):
    return "".join(list(text))  # a string no one else holds, so a dropped one is freed at once


@pytest.mark.parametrize("meddle", [
    lambda keys: keys.clear(),
    lambda keys: keys.__setitem__(slice(None), [_fresh("y"), _fresh("z")]),
    lambda keys: keys.append(_fresh("late")) if len(keys) < 4 else None,
    lambda keys: keys.pop(0),
])
def test_reset_walks_a_key_list_that_a_deleter_changes_as_a_python_loop_does(meddle):
    def run(reset):
        deleted = []

        class Meddling(fx.Holder):
            def __delattr__(self, name):
                deleted.append(name)
                meddle(keys)
                super().__delattr__(name)

        parent = Meddling(a=1, b=2, c=3)
        keys = [_fresh("a"), _fresh("b"), _fresh("c")]
        reset(parent, keys)
        return deleted

    def python_reset(parent, keys):
        for name in keys:
            try:
                delattr(parent, name)
            except Exception:
                pass

    def native_reset(parent, keys):
        maker = Maker(parent)
        maker._keys = keys
        maker._reset()
        assert maker._keys == []

    assert run(native_reset) == run(python_reset)


# ------------------------------------------------------------------------------------------------
# Parser call

class Entry:
    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize("contexts, expected", [
    ({}, "cli"),
    ({fx.Recorder: Entry("xml")}, "xml"),
    ({fx.Recorder: [Entry("xml"), Entry("cli")]}, "xml"),
])
def test_call_parser_builds_the_parser_with_the_declared_contexts(contexts, expected):
    ops = fx.Holder(context_manager=contexts)
    maker = ops.maker = Maker(ops)
    declare(ops, cmd=fx.Recorder, device="dev")
    lf = maker.leafs[0]
    lf.command = "show recorder"
    out = maker._call_parser(lf)
    assert out["context"] == expected and type(out).__name__ == "QDict"


def test_call_parser_keyword_precedence():
    ops = fx.Holder()
    maker = ops.maker = Maker(ops, raw_data=False)
    declare(ops, cmd=fx.Recorder, device="dev", vrf="leaf", af="leaf")
    lf = maker.leafs[0]
    assert maker._call_parser(lf, af="call", extra=1)["kwargs"] == {"vrf": "leaf", "af": "call", "extra": 1}
    lf.pcall_kwargs = {"vrf": "pool"}
    assert maker._call_parser(lf, af="call")["kwargs"] == {"vrf": "pool", "af": "leaf"}
    lf.parser_kwargs = {"vrf": "parser"}
    assert maker._call_parser(lf)["kwargs"] == {"vrf": "parser", "af": "leaf"}


def test_call_parser_raw_data_keyword_and_output():
    ops = fx.Holder()
    maker = ops.maker = Maker(ops, raw_data=True)
    declare(ops, cmd=fx.ShowVersion, device=fx.Device(tables=fx.ROUTES))
    out = maker._call_parser(maker.leafs[0])
    assert out == fx.ROUTES["show version"] and isinstance(out.raw_output, list)
    plain = Maker(ops)
    plain.add_leaf(cmd=fx.Recorder, device="dev", src="", dest="x")
    assert plain._call_parser(plain.leafs[0])["kwargs"] == {}  # no raw_data keyword at all


def test_call_parser_outcomes_and_errors(caplog):
    ops = fx.Holder(context_manager={fx.ShowVersion: (Entry("cli"),)})
    maker = ops.maker = Maker(ops)
    empty_device = fx.Device(tables={"show interface": {}})
    declare(ops, cmd=fx.ShowInterface, device=empty_device)
    declare(ops, cmd=fx.ShowInterface, device=fx.Device())
    declare(ops, cmd=fx.ShowVersion, device=fx.Device())
    with caplog.at_level(logging.INFO, logger="skelda.ops.base.maker"):
        assert maker._call_parser(maker.leafs[0]) == "empty"
        assert maker._call_parser(maker.leafs[1]) == "invalid"
    assert caplog.records[0].getMessage().startswith("Could not learn <class '_makerfix.ShowInterface'> on Device(R1)\n")
    with pytest.raises(AttributeError):  # a tuple of context entries is no list
        maker._call_parser(maker.leafs[2])
    maker.leafs[0].parent = object()  # an ops object without contexts fails before any parsing
    with pytest.raises(AttributeError, match="context_manager"):
        maker._call_parser(maker.leafs[0])


def test_call_parser_edges():
    from skelda.parsekern.util.exceptions import SchemaEmptyParserError

    devices = []

    class Silent(fx.ParseKern):
        def cli(self, **kwargs):
            devices.append(self.device)
            return {}

    class BrokenRecords(Silent):
        @property
        def raw_output(self):
            raise RuntimeError("records lost")

    class RefusesToBuild(fx.ParseKern):
        def __init__(self, **kwargs):
            raise SchemaEmptyParserError(data={})

    ops = fx.Holder()
    maker = ops.maker = Maker(ops)
    declare(ops, cmd=Silent, device="leaf-device")
    declare(ops, cmd=RefusesToBuild, device="leaf-device")
    out = maker._call_parser(maker.leafs[0], device=0)  # a false device means the leaf's own
    assert out == {} and type(out).__name__ == "QDict" and not hasattr(out, "raw_output")
    assert devices == ["leaf-device"]
    assert maker._call_parser(maker.leafs[1]) == "empty"  # building the parser is guarded too
    declare(ops, cmd=BrokenRecords, device="leaf-device")
    with pytest.raises(RuntimeError, match="records lost"):
        maker._call_parser(maker.leafs[2])


# ------------------------------------------------------------------------------------------------
# Learning run

def test_learning_run_fills_the_ops_object_and_parses_each_pair_once(device, summaries):
    ops = fx.Routing(device)
    ops.learn()
    assert ops.info == fx.EXPECTED_INFO and ops.hostname == "R1"
    assert device.calls == ["show ip route vrf default", "show ip route vrf mgmt", "show version"]
    assert ops.info["vrf"]["mgmt"]["routes"]["30.0.0.0/8"].leaf_dict == {"next_hop": fx.ShowRoutes,
                                                                          "metric": fx.ShowRoutes}
    assert list(ops.maker.outputs) == [fx.ShowRoutes, fx.ShowVersion]
    assert list(ops.maker.outputs[fx.ShowRoutes]) == ["{'vrf':'default'}", "{'vrf':'mgmt'}"]
    assert [lf.command for lf in ops.maker.leafs] == ["show ip route vrf {vrf}"] * 4 + ["show version"]
    assert all(lf._made is True for lf in ops.maker.leafs)
    # each creation of or merge into an attribute is recorded, parsed leaves first, cached ones after
    assert ops.maker._keys == ["info", "info", "hostname", "info", "info"]
    messages = [c[1]["msg"] for c in summaries[0] if c[0] == "add_message"]
    assert messages == ["- Parsed commands",
                        "  cmd: <class '_makerfix.ShowRoutes'>, arguments: {'vrf':'default'}",
                        "  cmd: <class '_makerfix.ShowRoutes'>, arguments: {'vrf':'mgmt'}",
                        "  cmd: <class '_makerfix.ShowVersion'>"]
    learned = ops.maker.learned
    assert list(learned) == [fx.ShowRoutes, fx.ShowVersion] and ops.maker.print is True
    # a leaf sharing a parsed pair got the very same output object
    same = [lf for lf in ops.maker.leafs if lf._str_kwargs == "{'vrf':'default'}"]
    assert same[0].output is same[1].output


def test_later_runs_parse_only_new_pairs(device):
    ops = fx.Routing(device)
    declare(ops)
    ops.maker.make()
    assert ops.maker.print is None and device.calls == ["show version"]
    assert len(ops.maker.summary_table["Executed Fine"]) == 1  # not final: kept for the final summary
    declare(ops, src="[version]", dest="version")
    ops.maker.make()
    assert device.calls == ["show version"] and ops.version == "9.3"
    assert ops.maker.learned == collections.OrderedDict()


def test_a_final_run_without_leaves_still_prints_and_checks(device, summaries):
    ops = fx.Routing(device)
    ops.schema = {"hostname": str}
    ops.hostname = 5
    with pytest.raises(SchemaTypeError) as raised:
        ops.maker.make(final_call=True)
    assert raised.value.args == ([], str, 5)
    assert summaries[0] == [summaries[0][0], ("print", {})]
    assert ops.maker.learned == collections.OrderedDict() and device.calls == []


def test_revision_and_command_text_reach_the_lookup(device, monkeypatch):
    seen = []

    def lookup(command, dev, abstract):
        seen.append((command, dev, abstract))
        return fx.ShowVersion, {}

    monkeypatch.setattr(maker_mod, "get_parser", lookup)
    ops = fx.Routing(device)
    declare(ops, cmd="show   version", revision="2")
    declare(ops, cmd="show version", src="[version]", dest="version")
    ops.maker.make()
    assert seen == [("show   version", device, {"revision": ["2"]}), ("show version", device, {"revision": [None]})]
    assert ops.maker.leafs[0].command == "show version" and ops.maker.leafs[0].revision == ["2"]
    assert maker_mod.DEFAULT_PARSER_ABSTRACTION == {"revision": None}


@pytest.mark.parametrize("result", [RuntimeError("no parser"), (fx.ShowVersion,), (fx.ShowVersion, {}, 1)])
def test_unknown_parser_ends_the_run(device, monkeypatch, result):
    def lookup(*args, **kwargs):
        if isinstance(result, Exception):
            raise result
        return result

    monkeypatch.setattr(maker_mod, "get_parser", lookup)
    ops = fx.Routing(device)
    declare(ops)
    with pytest.raises(Exception, match="^Could not find parser class for command 'show version'$") as error:
        ops.maker.make()
    assert error.value.__context__ is not None and device.calls == []


def test_commands_filter(device):
    ops = fx.Routing(device, commands=[fx.ShowVersion])
    ops.learn()
    assert ops.hostname == "R1" and not hasattr(ops, "info")
    assert device.calls == ["show version"]
    textual = fx.Routing(device, commands=["show version", fx.ShowVersion, fx.ShowVersion])
    with pytest.raises(ValueError, match=r"^Provided commands '\['show version', <class '_makerfix.ShowVersion'>\]' "
                                         r"is not part of the '.*' ops structure.$"):
        textual.learn()
    assert textual.maker.commands_copy == ["show version", fx.ShowVersion]
    assert not hasattr(textual, "learned") and not hasattr(textual.maker, "learned")


def test_attributes_filter_drops_and_narrows_leaves(device):
    ops = fx.Routing(device, attributes=["info[vrf][mgmt]"])
    ops.learn()
    assert ops.info == {"vrf": {"mgmt": fx.EXPECTED_INFO["vrf"]["mgmt"]}} and not hasattr(ops, "hostname")
    assert device.calls == ["show ip route vrf default", "show ip route vrf mgmt"]


def test_empty_and_invalid_commands_are_counted_and_still_made(summaries):
    device = fx.Device(tables={"show interface": {}})
    ops = fx.Routing(device)
    declare(ops, cmd="show interface", src="", dest="intf")
    declare(ops, cmd="show version", src="[hostname]", dest="hostname")
    ops.maker.make(final_call=True)
    assert ops.intf == "empty" and not hasattr(ops, "hostname")
    messages = [c[1]["msg"] for c in summaries[0] if c[0] == "add_message"]
    assert messages == ["- Commands not accepted on the device", "  cmd: <class '_makerfix.ShowVersion'>",
                        "- Commands with empty output", "  cmd: <class '_makerfix.ShowInterface'>"]


def test_run_keywords_reach_the_parsers_but_not_final_call(device):
    ops = fx.Routing(device)
    declare(ops, cmd=fx.Recorder, src="[kwargs]", dest="seen")
    ops.maker.make(final_call=True, extra=1)
    assert ops.seen == {"extra": 1}
    again = fx.Routing(device)
    declare(again, cmd=fx.Recorder, src="[kwargs]", dest="seen")
    again.maker.make(final_call=False)
    assert again.seen == {} and again.maker.print is False


def test_debug_level_logs_each_parsed_output_as_json(device, caplog):
    ops = fx.Routing(device)
    declare(ops)
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        ops.maker.make()
    assert '{\n  "version": "9.3",\n  "hostname": "R1"\n}' in [r.getMessage() for r in caplog.records]


def test_leaf_errors_cost_the_leaf_or_end_the_run(device, caplog):
    ops = fx.Routing(device)
    declare(ops, src="[missing]", dest="a")
    declare(ops, src="[hostname]", dest="b")
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        ops.maker.make()
    assert ops.b == "R1" and not hasattr(ops, "a")
    assert any(r.getMessage().startswith("Creation of leaf with src ['missing'] failed to be created; Cannot find")
               for r in caplog.records)

    ops = fx.Routing(device)
    declare(ops, src="[hostname]", dest="a[(?P<x>[)]")
    with pytest.raises(Exception, match=r"^Creation of the leaf with 'src' \['hostname'\] failed to be created.$") as e:
        ops.maker.make()
    assert isinstance(e.value.__cause__, ValueError)


class Recorded(logging.Handler):
    """The maker's log lines, kept from pytest's own capture: its workers pass captured text on as UTF-8."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def test_texts_holding_lone_surrogates_reach_argument_keys_logs_and_errors(device, monkeypatch):
    # A lone surrogate stands for an undecodable byte: it is kept as Python text, never refused.
    ops = fx.Routing(device)
    declare(ops, cmd=fx.Recorder, src="[kwargs]", dest="seen", vrf="\udcff")
    declare(ops, src="[\udcff]", dest="skipped")
    assert ops.maker.leafs[0]._str_kwargs == "{'vrf':'\udcff'}"
    logger, recorded = logging.getLogger("skelda.ops.base.maker"), Recorded()
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "handlers", [recorded])
    previous = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        ops.maker.make()
    finally:
        logger.setLevel(previous)
    assert ops.seen["vrf"] == "\udcff" and not hasattr(ops, "skipped")
    assert "Creation of leaf with src ['\\udcff'] failed to be created; Cannot find '\udcff' in '" in "".join(
        recorded.messages)

    ops = fx.Routing(device)
    declare(ops, src="[\udcff]", dest="a[(?P<\udcff>[)]")
    with pytest.raises(Exception) as error:
        ops.maker.make()
    assert str(error.value) == "Creation of the leaf with 'src' ['\\udcff'] failed to be created."
    assert str(error.value.__cause__) == "'(?P<\udcff>[)' is not a valid regex expression"

    monkeypatch.setattr(maker_mod, "get_parser", lambda *args, **kwargs: 1 / 0)
    ops = fx.Routing(device)
    declare(ops, cmd="show  \udcff   x")
    with pytest.raises(Exception) as error:
        ops.maker.make()
    assert str(error.value) == "Could not find parser class for command 'show  \udcff   x'"
    assert ops.maker.leafs[0].command == "show \udcff x"


def test_a_retried_run_fills_the_leaves_an_error_left_unfilled(device):
    ops = fx.Routing(device)
    declare(ops, cmd="show ip route vrf {vrf}", src="vrf[default][routes][(?P<r>.*)][metric]", dest="metric",
            vrf="default")
    declare(ops, src="[hostname]", dest="hostname")
    with pytest.raises(InvalidDest):
        ops.maker.make()
    assert not hasattr(ops, "hostname")  # the run ended before the later leaf
    faulty = ops.maker.leafs[0]
    assert (faulty.src, faulty.dest, faulty._made) == ("vrf[default][routes][(?P<r>.*)][metric]", "metric", False)
    faulty.dest = "metric[(?P<r>.*)]"  # mend the faulty leaf
    ops.maker.make()
    assert ops.hostname == "R1" and ops.metric == {"10.0.0.0/8": 10, "20.0.0.0/8": 20}
    assert all(lf._made is True for lf in ops.maker.leafs)
    assert device.calls == ["show ip route vrf default", "show version"]  # outputs came from the cache


def test_a_retried_run_takes_up_a_leaf_whose_preparation_ended_the_run(device):
    ops = fx.Routing(device, attributes=["("])
    declare(ops)
    with pytest.raises(Exception, match="Creation of the leaf") as e:
        ops.maker.make()
    assert isinstance(e.value.__cause__, ValueError)
    assert ops.maker.leafs[0]._made is False and ops.maker.leafs[0].src == "[hostname]"
    with pytest.raises(Exception, match="Creation of the leaf"):  # the same error again, not a silent skip
        ops.maker.make()
    ops.maker.attributes[:] = ["hostname"]
    ops.maker.make()
    assert ops.hostname == "R1" and ops.maker.leafs[0]._made is True


def test_a_retried_run_after_a_parser_error(device, monkeypatch):
    ops = fx.Routing(device)
    declare(ops)
    declare(ops, cmd="show ip route vrf {vrf}", src="vrf[mgmt][routes]", dest="routes", vrf="mgmt")
    calls = []

    def failing(self, leaf, **kwargs):
        calls.append(leaf)
        raise RuntimeError("connection lost")

    monkeypatch.setattr(Maker, "_call_parser", failing)
    with pytest.raises(RuntimeError):
        ops.maker.make()
    assert [lf._made for lf in ops.maker.leafs] == [False, False]
    assert list(ops.maker.learned) == [fx.ShowVersion, fx.ShowRoutes]  # the run had got that far
    assert ops.maker.summary_table["Executed Fine"] == [] and len(calls) == 1
    assert ops.maker.leafs[0].src == "[hostname]"  # back to the declared path
    leaf_attributes = {"pcall_kwargs", "cmd", "command", "device", "revision", "kwargs", "_str_kwargs", "outputs",
                       "_keys", "dest", "src", "parent", "_made", "callables", "attributes", "action",
                       "parser_kwargs", "output", "monitor_groups"}
    assert all(set(vars(lf)) <= leaf_attributes for lf in ops.maker.leafs)
    monkeypatch.undo()
    ops.maker.make(final_call=True)
    assert ops.hostname == "R1" and list(ops.routes) == ["30.0.0.0/8"]


def test_schema_check_on_the_final_run(device):
    ops = fx.Routing(device)
    ops.schema = {"hostname": str, "absent": int}
    ops.learn()
    ops = fx.Routing(device)
    ops.schema = {"hostname": int}
    with pytest.raises(SchemaTypeError) as raised:
        ops.learn()
    assert raised.value.args == ([], int, "R1")
    assert ops.hostname == "R1"  # the leaves were made before the check


@pytest.mark.parametrize("kwargs", [{"attributes": ["hostname"]}, {"commands": [fx.ShowVersion]}])
def test_schema_check_is_off_under_a_filter(device, kwargs):
    ops = fx.Routing(device, **kwargs)
    ops.schema = {"hostname": int}
    ops.learn()


def test_verify_schema_edge_cases(device):
    class NoSchema(fx.Holder):
        @property
        def schema(self):
            raise RuntimeError("unreadable")

    assert Maker(NoSchema())._verify_schema() is None
    ops = fx.Holder(schema={1: int}, x=1)
    with pytest.raises(TypeError, match="^hasattr\\(\\): attribute name must be string$"):
        Maker(ops)._verify_schema()
    with pytest.raises(AttributeError):
        Maker(fx.Holder(schema=None))._verify_schema()


# ------------------------------------------------------------------------------------------------
# Pooled way

def test_pool_leaves_are_parsed_in_one_parallel_call(device, monkeypatch):
    pool = fx.make_pool(device)
    calls = []
    real = maker_mod.pcall

    def spy(fn, **kwargs):
        calls.append(len(kwargs["leaf"]))
        return real(fn, **kwargs)

    monkeypatch.setattr(maker_mod, "pcall", spy)
    ops = fx.Routing(device)
    ops.declare(device=pool)
    declare(ops, cmd=fx.Recorder, src="[kwargs]", dest="seen", device=pool)
    ops.maker.make(final_call=True, extra=1)
    assert calls == [4] and ops.info == fx.EXPECTED_INFO and ops.hostname == "R1"
    assert ops.seen == {"extra": 1}
    assert all(lf.pcall_kwargs == {"extra": 1} for lf in ops.maker.learned[fx.ShowRoutes].values())


def test_plain_leaves_are_parsed_before_pool_leaves(device, caplog, monkeypatch):
    real, seen = maker_mod.pcall, []

    def spy(fn, **kwargs):
        seen.append(list(device.calls))  # what the plain way had parsed by then
        return real(fn, **kwargs)

    monkeypatch.setattr(maker_mod, "pcall", spy)
    ops = fx.Routing(device)
    declare(ops, cmd="show ip route vrf {vrf}", src="vrf[mgmt][routes]", dest="routes", vrf="mgmt",
            device=fx.make_pool(device))
    declare(ops)
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        ops.maker.make()
    assert seen == [["show version"]]
    assert [lf.cmd for lf in ops.maker.summary_table["Executed Fine"]] == [fx.ShowVersion, fx.ShowRoutes]
    dumped = [r.getMessage() for r in caplog.records if r.getMessage().startswith("{")]
    assert len(dumped) == 1 and '"hostname"' in dumped[0]  # pooled outputs are not logged
    assert list(ops.routes) == ["30.0.0.0/8"] and ops.hostname == "R1"


def test_send_cmd_runs_on_an_allocated_connection(device):
    pool = fx.make_pool(device, size=1)
    ops = fx.Routing(device)
    declare(ops, cmd=fx.ShowVersion, device=pool)
    out = ops.maker._send_cmd(leaf=ops.maker.leafs[0])
    assert out["hostname"] == "R1" and pool._free == pool.connections


def test_a_pool_that_swallows_the_error_counts_as_not_accepted(device, monkeypatch, summaries):
    import contextlib

    class ForgivingPool(fx.ConnectionPool):
        @contextlib.contextmanager
        def allocate(self):
            try:
                yield self.connections[0]
            except Exception:
                pass

    monkeypatch.setattr(maker_mod, "pcall", lambda fn, leaf: [fn(leaf=lf) for lf in leaf])
    ops = fx.Routing(device)
    declare(ops, cmd=fx.ShowVersion, src="", dest="out", device=ForgivingPool(device, [fx.Connection(device, "a")]))
    monkeypatch.setattr(fx.ShowVersion, "cli", lambda self, **kw: 1 / 0)
    ops.maker.make(final_call=True)
    assert ops.out == "invalid"
    assert [c[1]["msg"] for c in summaries[0] if c[0] == "add_message"][0] == "- Commands not accepted on the device"


def test_maker_and_leaves_pickle(device):
    ops = fx.Routing(device)
    ops.learn()
    clone = pickle.loads(pickle.dumps(ops))
    assert clone.info == ops.info and clone.maker.parent is clone
    assert clone.maker.leafs[0].action(3) == 3 and clone.maker.leafs[0].outputs is clone.maker.outputs


# ------------------------------------------------------------------------------------------------
# Dictionary to configuration object

class Conf:
    def __init__(self):
        self.device_attr = {}
        self.items = {}

    def __getitem__(self, name):
        return self.items.setdefault(name, Conf())


class DeviceAttr(Conf):
    def __init__(self):
        super().__init__()
        self.devices = []


def test_dict_to_obj_fills_plain_values_first_then_nested_parts():
    conf = Conf()
    maker = Maker(fx.Holder())
    assert maker.dict_to_obj(conf, {"nested": {"x": 1}, "a": [1], "b": 2}) is conf
    assert (conf.a, conf.b, conf["nested"].x) == ([1], 2, 1)
    assert not hasattr(maker, "device") and not hasattr(maker, "old_struct")


def test_dict_to_obj_per_device_part_with_structural_names():
    device = fx.Device()
    maker = Maker(fx.Holder(device=device))
    conf = Conf()
    part = conf.device_attr[device] = DeviceAttr()
    part.vrf = Conf()
    part.vrf.inner = Conf()
    mapping = {"vrf": {"inner": {"x": 1}, "y": 2}, "item": {"z": 3}}
    assert maker.dict_to_obj(conf, mapping, struct=["vrf", "inner"]) is part
    assert part.vrf.y == 2 and part.vrf.inner.x == 1 and part["item"].z == 3
    assert maker.device is device and maker.old_struct == ["vrf", "inner"]
    maker.dict_to_obj(conf, {"w": 1}, struct=["vrf"])
    assert part.devices == [device]  # listed once
    # a later call without structural names reaches nested names as items
    other = Conf()
    maker.dict_to_obj(other, {"vrf": {"q": 1}})
    assert other["vrf"].q == 1


def test_dict_to_obj_order_and_empty_nested_parts():
    events = []

    class Traced:
        def __setattr__(self, name, value):
            events.append(("set", name))

        def __getitem__(self, name):
            events.append(("item", name))
            return Traced()

    Maker(fx.Holder()).dict_to_obj(Traced(), {"n1": {"x": 1}, "a": 1, "empty": {}, "b": 2})
    assert events == [("set", "a"), ("set", "b"), ("item", "n1"), ("set", "x"), ("item", "empty")]


def test_dict_to_obj_errors():
    with pytest.raises(AttributeError):
        Maker(fx.Holder()).dict_to_obj(Conf(), None)
    with pytest.raises(AttributeError):
        Maker(fx.Holder()).dict_to_obj(Conf(), {"a": 1}, struct=["x"])


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_state_is_left_as_it_was(device, enabled):
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        ops = fx.Routing(device)
        ops.learn()
        assert gc.isenabled() is enabled
        failing = fx.Routing(device)
        declare(failing, src="[hostname]", dest="a[(?P<x>[)]")
        with pytest.raises(Exception, match="Creation of the leaf"):
            failing.maker.make()
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


class _Canned(object):
    """A parser whose output is ready."""

    output = {"vrf": {"default": {"a": 1, "b": 2, "c": {"deep": [3]}}, "mgmt": {"a": 4, "b": 5, "c": 6}}}

    def __init__(self, device, command, **kwargs):
        pass

    def parse(self, **kwargs):
        return _Canned.output


class _Grabbing(fx.Holder):
    """An ops object whose `grabbed` property hands a level of its attribute to the test."""

    grabs = None

    @property
    def grabbed(self):
        self.grabs.append(self.info["default"])
        return "c"


def _grab_by(how, ops, grabs):
    """The add_leaf keywords (and the change made to the leaf once added) by which the third leaf takes
    a reference to a level of the attribute while it runs."""
    def grab(value):
        grabs.append(ops.info["default"])
        return value
    if how == "callable":
        return {"src": "vrf[(?P<vrf>{grab})][c]", "callables": {"grab": grab}}, None
    if how == "action":
        return {"action": grab}, None
    if how == "format":
        return {"dest": "info[(?P<vrf>.*)][{self.grabbed}]"}, None
    if how == "own make":
        return {}, lambda lf: setattr(lf, "make", lambda: (grab(None), Leaf.make(lf)))
    if how == "level's own lookup":
        class Grabbing(dict):
            def __getitem__(self, key):
                if key == "c":
                    grab(None)
                return dict.__getitem__(self, key)
        output = {"vrf": dict(_Canned.output["vrf"], default=Grabbing(_Canned.output["vrf"]["default"]))}
        return {}, lambda lf: setattr(_Canned, "output", output)
    return {}, None


def _learn_grabbed(how):
    """Three leaves of one run into one attribute, the third taking part of it by `how` meanwhile."""
    assert threading.active_count() == 1  # what lets a leaf take the attribute as the last one left it
    ops, grabs = _Grabbing(), []
    ops.grabs = grabs
    ops.maker = Maker(ops)
    extra, change = _grab_by(how, ops, grabs)
    for field in "abc":
        kwargs = dict(src="vrf[(?P<vrf>.*)][%s]" % field, dest="info[(?P<vrf>.*)][%s]" % field)
        if field == "c":
            kwargs.update(extra)
        ops.maker.add_leaf(cmd=_Canned, device=None, **kwargs)
    if change:
        change(ops.maker.leafs[2])
    ops.maker.make()
    assert ops.info == {"default": {"a": 1, "b": 2, "c": {"deep": [3]}}, "mgmt": {"a": 4, "b": 5, "c": 6}}
    assert ops.info["default"]["c"] is not dict.__getitem__(_Canned.output["vrf"]["default"], "c")
    assert ops.info["default"].leaf_dict == {"a": _Canned, "b": _Canned}
    for grabbed in grabs:
        assert grabbed == {"a": 1, "b": 2} and grabbed is not ops.info["default"]
    assert bool(grabs) == (how != "nothing")


@pytest.mark.parametrize("how", ["nothing", "callable", "action", "format", "own make", "level's own lookup"])
def test_a_leaf_that_takes_part_of_the_attribute_meanwhile_sees_it_unchanged(how):
    """Leaves of one run that file straight into their attribute: one whose callable, action, formatted
    segment, own make or parser level's own lookup takes a reference to part of the attribute before it
    files still finds that part unchanged, as when its result is merged into a copy. Run in an
    interpreter of one thread, as the test runner's own threads would keep each leaf to the full check."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = "import sys; sys.path.insert(0, %r); import test_maker_run; test_maker_run._learn_grabbed(%r)" % (here, how)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr

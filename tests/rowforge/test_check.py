"""oper_check: construction, pair ordering, output fetching and the diagnosis, against a recording
fake engine where the engine's exact answers matter and end to end through the stand-in engine."""
import logging
import pickle
import sys

import pytest

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core
from skelda.truthkit._truthkit import PredicateTestedFalseSignal, Prerequisite

from _rowforgefix import SHOW_INTERFACES, SHOW_VERSION, FakeDevice, FakeEngine, register_zelk

NOT_FOUND = "Attribute %s not found in the show command (or rowforge stopped before at an error)"


@pytest.fixture
def engine(monkeypatch):
    fake = FakeEngine()
    monkeypatch.setattr(rf, "core", fake)
    return fake


@pytest.fixture
def zelk():
    register_zelk(rf)


def intf_device(**kwargs):
    return FakeDevice(os="zelk", outputs={"show interfaces": SHOW_INTERFACES, "show version": SHOW_VERSION}, **kwargs)


# ------------------------------------------------------------------------------------------------
# Construction

def test_fields_after_construction(zelk):
    device = intf_device(connections={"cli": object()})
    check = rf.oper_check(device, "show-intf", [("intf-mtu", 9000), ("intf-name", "Gi1", "ignored")],
                          True, False, "cli")
    assert (check._device, check._device_os, check._device_conn_alias) == (device, "zelk", "cli")
    assert (check.raw_cli, check._errors, check._show_command) == (None, [], "show-intf")
    assert (check._refresh_cache, check._refresh_cache_init, check._fill, check._skip, check._negate) == (
        True, True, False, False, False)
    assert check._attributes == ["intf-name", "intf-mtu"] and check._values == ["Gi1", 9000]
    assert check._values_debug is check._values and check.last_result is None
    assert device.commands == [] and device.alias_asked == ["cli"]


def test_output_text_without_device_uses_the_placeholder():
    check = rf.oper_check(attrvalpairs=[("a", 1)], device_output="a 1", device_os="vey")
    assert type(check._device) is rf.Device and check._device.name == "device_name"
    assert (check._device_conn_alias, check._device_os, check.raw_cli) == ("any", "vey", "a 1")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(device_output="x"), TypeError, "'oper_check' missing 1 required positional argument: 'attrvalpairs'"),
    (dict(attrvalpairs=[("a", 1)]), AttributeError,
     "Neither 'device' nor 'device_output' has been passed when calling 'oper_check'"),
    (dict(attrvalpairs=[("a", 1)], device_output=""), AttributeError, "Neither 'device' nor 'device_output'"),
])
def test_construction_refusals(kwargs, error, message):
    with pytest.raises(error) as raised:
        rf.oper_check(**kwargs)
    assert str(raised.value).startswith(message)


def test_os_without_tag_list_fails_construction(zelk):
    with pytest.raises(KeyError, match="quill"):
        rf.oper_check(attrvalpairs=[("a", 1)], device_output="x", device_os="quill")


# ------------------------------------------------------------------------------------------------
# Pair ordering

@pytest.mark.parametrize("tags, pairs, attributes", [
    (["a", "b", "c"], [("c", 3), ("a", 1)], ["a", "c"]),          # reordered to the tag order
    (["a", "b"], [("c", 3), ("a", 1)], ["c", "a"]),               # one not in the table: input order
    (["a", "a"], [("a", 1), ("c", 3)], ["a", "c"]),               # a tag listed twice: input order
    (["a", "a"], [("c", 3), ("a", 1)], ["c", "a"]),
    (["b", "a", "a"], [("a", 1), ("b", 2)], ["a", "b"]),
    (["b", "a"], [("a", 1), ("a", 2), ("b", 3)], ["b", "a", "a"]),  # equal attributes keep their order
    ([], [("b", 2), ("a", 1)], ["b", "a"]),
])
def test_pairs_follow_the_tag_order_only_when_it_holds_each_pair_once(tags, pairs, attributes):
    core._glb_regex_tags.update(zelk=list(tags), other=["x"])
    check = rf.oper_check(attrvalpairs=pairs, device_output="x", device_os="zelk")
    assert check._attributes == attributes
    assert check._values == [dict(pairs)[a] if attributes.count(a) == 1 else check._values[i]
                             for i, a in enumerate(attributes)]


def test_a_twice_listed_tag_no_longer_hides_an_unchecked_pair():
    rf.extend({"zelk": {"a": r"a=(\d+)", "c": r"c=(\d+)"}}, regex_tags={"zelk": ["a"]})
    core._glb_regex_tags["zelk"].append("a")
    check = rf.oper_check(attrvalpairs=[("a", 1), ("c", 3)], device_output="a=1\nc=4\n", device_os="zelk")
    assert check._attributes == ["a", "c"]
    assert not check and "Attribute c has value '4' (expected '3')" in str(check)


def test_process_attrvalpairs_without_reordering_and_with_empty_table():
    check = rf.oper_check(attrvalpairs=[("b", 2), ("a", 1)], device_output="x")  # empty tag table
    rf.extend(regex_tags={"zelk": ["a", "b"]})
    assert check.process_attrvalpairs([("b", 2), ("a", 1)], "zelk", reorder=False) is None
    assert check._attributes == ["b", "a"]
    check.process_attrvalpairs([("b", 2), ("a", 1)], "zelk")
    assert check._attributes == ["a", "b"]


class TupleKind(tuple):
    pass


@pytest.mark.parametrize("pairs", [[], [["a", 1]], [TupleKind(("a", 1))], ()])
def test_refused_pairs_are_a_diagnosis_and_every_test_is_false(pairs, caplog):
    device = intf_device()
    check = rf.oper_check(device, "show-intf", pairs, refresh_cache=True)
    entry = "attrvalpairs is invalid {}".format(pairs)
    assert check._errors == [[sys.maxsize, entry]]
    assert not hasattr(check, "_attributes") and not hasattr(check, "_values")
    expected = "Rowforge attributes : \n\n: Diagnosis : \n" + entry
    assert str(check) == check.dump() == expected
    assert check() is False and check.test() is False and check.parse() is False
    check._negate = True
    assert check.test() is False and check.last_result is False
    assert str(check) == expected and device.commands == []


# ------------------------------------------------------------------------------------------------
# Outcome and negation

def test_passing_check_reads_the_stand_in_engine(zelk):
    check = rf.oper_check(attrvalpairs=[("intf-name", "Gi2"), ("intf-status", "administratively down"),
                                        ("intf-mtu", (1500, 9000))],
                          device_output=SHOW_INTERFACES, device_os="zelk")
    assert check() is True and check.last_result is True
    assert str(check) == ("Rowforge attributes : intf-name : Gi2 - intf-status : administratively down - "
                          "intf-mtu : (1500, 9000) - ")
    assert core.text_to_parse["device_name"] == SHOW_INTERFACES and rf.CmdCache.cache == {}


@pytest.mark.parametrize("verdict, negate, expected", [
    ((True, {"a": True}, "ok"), False, True),
    ((True, {"a": True}, "ok"), True, False),
    ((False, {"a": {"value": "2", "line": 0}}, "differ"), False, False),
    ((False, {"a": {"value": "2", "line": 0}}, "differ"), True, True),
    ((0, {}, "falsy flag"), True, True),
])
def test_result_and_negation(engine, verdict, negate, expected):
    engine.verdict = verdict
    check = rf.oper_check(attrvalpairs=[("a", 1)], device_output="a 2", negate=negate)
    assert check.test() is expected and bool(check) is expected
    assert check.result(0) == (True if negate else 0) and check.result("x") == (False if negate else "x")


def test_negated_check_keeps_the_failure_diagnosis(engine):
    engine.verdict = (False, {"a": {"value": "2", "line": 0}}, "differ")
    check = rf.oper_check(attrvalpairs=[("a", 1)], device_output="a 2", negate=True)
    assert check() is True
    assert str(check) == ("Rowforge attributes : a : 1 - \n\n: Diagnosis : \n"
                          "Attribute a has value '2' (expected '1')\ndiffer\nNode: device_name, Show command: None\n"
                          "a 2" + " " * 77 + "<=== Attribute a has value '2' (expected '1')\n")


def test_missing_regex_is_false_even_negated_and_fetches_nothing(engine, caplog):
    engine.no_regex = {"b"}
    device = intf_device()
    check = rf.oper_check(device, "show-intf", [("a", 1), ("b", 2), ("c", 3)], negate=True)
    with caplog.at_level(logging.WARNING, logger="skelda.rowforge._rowforge"):
        assert check() is False
    assert [r.getMessage() for r in caplog.records] == ["No regular expression defined for attribute b"]
    assert engine.regex_asked == [("zelk", "a"), ("zelk", "b")]
    assert device.commands == [] and engine.made == [] and check._errors == []


def test_engine_object_gets_six_positional_arguments(engine):
    device = intf_device()
    check = rf.oper_check(device, "show-intf", [("a", 1), ("b", (2, 3))], refresh_cache=True)
    device.outputs["run show-intf"] = "text"
    check()
    assert engine.made == [("zelk", ["a", "b"], [1, (2, 3)], False, "R1", False)]
    assert engine.text_to_parse == {"R1": "text"} and rf.CmdCache.cache == {"R1": "text"}


@pytest.mark.parametrize("verdict, error", [((True, {}), "not enough values to unpack (expected 3, got 2)"),
                                            ((True, {}, "", 4), "too many values to unpack (expected 3)")])
def test_engine_verdict_must_hold_three_items(engine, verdict, error):
    engine.verdict = verdict
    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
        rf.oper_check(attrvalpairs=[("a", 1)], device_output="x").test()


def test_errors_of_the_device_and_engine_propagate(engine):
    device = FakeDevice(os="zelk", outputs={})
    check = rf.oper_check(device, "show-x", [("a", 1)], refresh_cache=True)
    with pytest.raises(KeyError, match="run show-x"):
        check.test()
    engine.verdict = RuntimeError  # not unpackable as three values
    with pytest.raises(TypeError):
        rf.oper_check(attrvalpairs=[("a", 1)], device_output="x").test()


# ------------------------------------------------------------------------------------------------
# Fetching the output

def test_refresh_false_runs_once_then_reads_the_cache(zelk, caplog):
    device = intf_device()
    check = rf.oper_check(device, "show-intf", [("intf-name", "Gi1"), ("intf-mtu", 9000)])
    with caplog.at_level(logging.WARNING, logger="skelda.rowforge._rowforge"):
        assert check() is True
    assert [r.getMessage() for r in caplog.records] == [
        "refresh_cache = False but no output found for R1 => collect output"]
    assert check() is True and device.commands == ["show interfaces"]
    assert rf.CmdCache.cache["R1"] is SHOW_INTERFACES and core.text_to_parse["R1"] is SHOW_INTERFACES


def test_failed_test_runs_the_command_again_until_it_passes(zelk):
    answers = iter(["interface Gi1 is up\n  mtu 1500 bytes\n", SHOW_INTERFACES])
    device = intf_device()
    device.outputs["show interfaces"] = lambda: next(answers)
    check = rf.oper_check(device, "show-intf", [("intf-name", "Gi1"), ("intf-mtu", 9000)])
    assert check() is False and check._refresh_cache is True
    assert check() is True and check._refresh_cache is False
    assert check() is True
    assert device.commands == ["show interfaces", "show interfaces"]


def test_refresh_true_runs_every_test_and_given_text_never_does(zelk):
    device = intf_device()
    check = rf.oper_check(device, "show-intf", [("intf-name", "Gi1")], refresh_cache=True)
    check(), check(), check()
    assert device.commands == ["show interfaces"] * 3
    rf.CmdCache.cache["R1"] = "stale"
    given = rf.oper_check(device, "show-intf", [("intf-name", "Lo0")], device_output=SHOW_INTERFACES)
    assert given() is True and device.commands == ["show interfaces"] * 3
    assert given._device is device and core.text_to_parse["R1"] is SHOW_INTERFACES
    assert rf.CmdCache.cache["R1"] == "stale"


def test_command_with_format_arguments_through_the_stand_in_engine(zelk):
    device = FakeDevice(os="zelk", outputs={"show interfaces Gi2": SHOW_INTERFACES})
    check = rf.oper_check(device, ("show-intf-one", ["Gi2"], {}), [("intf-name", "Gi2")], refresh_cache=True)
    assert check() is True and device.commands == ["show interfaces Gi2"]


def test_disconnected_device_looks_up_the_unknown_os(zelk):
    device = intf_device(connected=False)
    with pytest.raises(KeyError, match="unknown"):
        rf.oper_check(device, "show-intf", [("intf-name", "Gi1")])


# ------------------------------------------------------------------------------------------------
# The diagnosis

def test_diagnosis_of_a_failed_check_end_to_end(zelk):
    device = intf_device(name="R1")
    check = rf.oper_check(device, "show-intf", [("intf-name", "Gi1"), ("intf-mtu", 1500)])
    assert check() is False
    text = str(check)
    head, output = text.split("\nNode: R1, Show command: show-intf\n")
    assert head == ("Rowforge attributes : intf-name : Gi1 - intf-mtu : 1500 - \n\n: Diagnosis : \n"
                    "Attribute intf-mtu has value '9000' (expected '1500')\nrowforge: 1 attribute(s) differ")
    lines = output.split("\n")
    marked = "  mtu 9000 bytes, bandwidth 1000000 kbit\r"
    assert lines[2] == marked.ljust(80) + "<=== Attribute intf-mtu has value '9000' (expected '1500')"
    assert "\n".join(lines[:2] + lines[3:]) == SHOW_INTERFACES.replace(marked + "\n", "") + "\n"
    assert check.dump() == text


def test_entry_order_marks_and_not_found_entries(engine):
    long_line = "x" * 85
    engine.verdict = (False, {"a": {"value": "5", "line": 2}, "b": {"value": "6", "line": 0},
                              "c": {"value": "7", "line": 2}, "e": True}, "engine says no")
    output = "first line\nsecond\n" + long_line + "\n"
    check = rf.oper_check(attrvalpairs=[("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5)], device_output=output,
                          show_command="show it")
    assert check() is False
    assert [e[0] for e in check._errors] == [0, 2, 2, sys.maxsize, sys.maxsize, sys.maxsize]
    assert [e[1] for e in check._errors] == [
        "Attribute b has value '6' (expected '2')", "Attribute a has value '5' (expected '1')",
        "Attribute c has value '7' (expected '3')", "engine says no", "Node: device_name, Show command: show it",
        NOT_FOUND % "d"]
    text = str(check)
    assert text.endswith(
        "\n" + NOT_FOUND % "d" + "\n"
        + "first line".ljust(80) + "<=== Attribute b has value '6' (expected '2')\n"
        + "second\n"
        + long_line + "<=== Attribute a has value '5' (expected '1')\n"
        + "\n")  # the output ended in a newline: one more empty line
    assert text.count("<===") == 2


def test_marks_past_the_output_and_odd_lines_mark_nothing(engine):
    engine.verdict = (False, {"a": {"value": "5", "line": 7}, "b": {"value": "6", "line": 1.0},
                              "c": {"value": "7", "line": -1}}, "no")
    check = rf.oper_check(attrvalpairs=[("a", 1), ("b", 2), ("c", 3)], device_output="l0\nl1")
    check()
    assert str(check).endswith("\nl0\n" + "l1".ljust(80) + "<=== Attribute b has value '6' (expected '2')\n")


def test_error_records_sorted_entries():
    check = rf.oper_check(attrvalpairs=[("a", 1)], device_output="x")
    assert check.error("late") is None
    check.error("five", 5)
    check.error("one", 1)
    check.error("five again", 5)
    assert check._errors == [[1, "one"], [5, "five"], [5, "five again"], [sys.maxsize, "late"]]
    assert str(check).startswith("Rowforge attributes : a : 1 - \n\n: Diagnosis : \none\nfive\nfive again\nlate")
    assert "<===" not in str(check)  # no failed parse: no output shown


def test_assert_test_and_polling(zelk):
    check = rf.oper_check(attrvalpairs=[("hostname", "R2")], device_output=SHOW_VERSION, device_os="zelk")
    with pytest.raises(PredicateTestedFalseSignal) as raised:
        check.assert_test("wrong host")
    assert str(raised.value) == "wrong host\n" + str(check)
    assert "hostname R1".ljust(80) + "<=== Attribute hostname has value 'R1'" in str(check)
    passing = rf.oper_check(attrvalpairs=[("hostname", "R1")], device_output=SHOW_VERSION, device_os="zelk")
    assert Prerequisite(passing, timeout=1, interval=0.01)() is True


# ------------------------------------------------------------------------------------------------
# Subclasses

def test_python_subclass_without_the_base_constructor(engine):
    class Quiet(rf.oper_check):
        def __init__(self):
            pass

    quiet = Quiet()
    assert quiet() is False and str(quiet) == "Rowforge attributes : "

    class Counted(rf.oper_check):
        def parse(self):
            self.parsed = getattr(self, "parsed", 0) + 1
            return super().parse()

    counted = Counted(attrvalpairs=[("a", 1)], device_output="x")
    assert counted() is True and counted() is True and counted.parsed == 2


def test_checks_pickle(engine):
    check = rf.oper_check(attrvalpairs=[("a", 1)], device_output="a 1", device_os="zelk")
    check()
    copy = pickle.loads(pickle.dumps(check))
    assert type(copy) is rf.oper_check and copy._attributes == ["a"] and copy.last_result is True
    assert copy._values_debug is copy._values and copy._device.name == "device_name"


def test_diagnosis_keeps_text_that_is_not_valid_unicode(engine, tcl):
    engine.verdict = (False, {"a": {"value": "\udc80", "line": 1}}, "engine \ud800")
    output = "l0 \udcff\nl1 \ud800 wide \u20ac\n"
    check = rf.oper_check(attrvalpairs=[("a", "\udc81")], device_output=output)
    assert check() is False
    assert str(check).endswith(
        "\n" + "l0 \udcff\n" + "l1 \ud800 wide \u20ac".ljust(80) + "<=== Attribute a has value '\udc80' (expected '\udc81')\n\n")
    tcl.answer = RuntimeError()
    handle_device = FakeDevice(name="R\udc80", connections={"c": type("C", (), {"handle": "h"})()})
    with pytest.raises(Exception, match="^'R\udc80' doesn't have 'os'$"):
        rf.get_os_type(handle_device, "c")

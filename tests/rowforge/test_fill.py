"""oper_fill: the fill pattern, the pairs it adds to the caller's list, and values filled into
ext_dictio through the stand-in engine."""
import pytest

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

from _rowforgefix import SHOW_INTERFACES, SHOW_VERSION, FakeDevice, FakeEngine, register_zelk


@pytest.fixture
def zelk():
    register_zelk(rf)


def test_fields_and_defaults(zelk):
    pairs = [("intf-mtu", 9000), ("intf-name", "Gi1")]
    fill = rf.oper_fill(attrvalpairs=pairs, device_output=SHOW_INTERFACES, device_os="zelk")
    assert (fill._fill, fill._skip, fill._negate, fill._refresh_cache) == (True, False, False, False)
    assert fill._attributes == ["intf-name", "intf-mtu"]  # no pattern: reordered as in the check
    assert pairs == [("intf-mtu", 9000), ("intf-name", "Gi1")]
    positional = rf.oper_fill(None, "show-intf", [("a", 1)], True, "", "skip!", None, "x", "zelk")
    assert (positional._skip, positional._refresh_cache, positional._device_os) == ("skip!", True, "zelk")


@pytest.mark.parametrize("tags, pairs, pattern, after", [
    # the pattern matches anywhere in a tag; added pairs follow the given ones in table order
    (["intf-name", "intf-mtu", "intf-bw"], [("intf-name", "Gi1")], "mtu",
     [("intf-name", "Gi1"), ("intf-mtu", None)]),
    (["intf-name", "intf-mtu", "intf-bw"], [("intf-name", "Gi1")], "(bw|mtu)",
     [("intf-name", "Gi1"), ("intf-mtu", None), ("intf-bw", None)]),
    # a selected tag that the pairs name is not added again; the given value stays
    (["intf-name", "intf-mtu"], [("intf-name", "Gi1"), ("intf-mtu", 9000)], "intf",
     [("intf-name", "Gi1"), ("intf-mtu", 9000)]),
    # given pairs keep their order even when the table lists them in another
    (["intf-bw", "intf-mtu", "intf-name"], [("intf-name", "Gi1"), ("intf-mtu", 1)], "bw",
     [("intf-name", "Gi1"), ("intf-mtu", 1), ("intf-bw", None)]),
    # a tag listed twice is added twice
    (["intf-name", "intf-mtu", "intf-mtu"], [("intf-name", "Gi1")], "mtu$",
     [("intf-name", "Gi1"), ("intf-mtu", None), ("intf-mtu", None)]),
    # an empty list with a selecting pattern ends up holding the added pairs only
    (["intf-name", "intf-mtu"], [], "intf", [("intf-name", None), ("intf-mtu", None)]),
    (["intf-name", "intf-mtu"], [("intf-name", "Gi1")], "nomatch", [("intf-name", "Gi1")]),
    (["intf-name"], (("intf-name", "Gi1"),), "name", (("intf-name", "Gi1"),)),  # nothing to add to a tuple
])
def test_fill_pattern_adds_pairs_to_the_callers_list(tags, pairs, pattern, after):
    core._glb_regex_tags["zelk"] = list(tags)
    fill = rf.oper_fill(attrvalpairs=pairs, regex_tag_fill_pattern=pattern, device_output="x", device_os="zelk")
    assert pairs == after
    assert fill._attributes == [a for a, _ in after] and fill._values == [v for _, v in after]


@pytest.mark.parametrize("pairs, pattern, os, error", [
    ([("a", 1)], "a", "quill", KeyError),          # OS without tags
    ([("a", 1)], "(", "zelk", Exception),          # not a regular expression
    ((("a", 1),), "b", "zelk", AttributeError),    # a tuple cannot grow
    ([("a", 1)], 5, "zelk", TypeError),
])
def test_fill_pattern_failures(pairs, pattern, os, error):
    core._glb_regex_tags["zelk"] = ["a", "b"]
    with pytest.raises(error):
        rf.oper_fill(attrvalpairs=pairs, regex_tag_fill_pattern=pattern, device_output="x", device_os=os)


def test_fill_refusals_are_those_of_the_check():
    with pytest.raises(TypeError, match="^'oper_fill' missing 1 required positional argument: 'attrvalpairs'$"):
        rf.oper_fill(device_output="x")
    with pytest.raises(AttributeError, match="when calling 'oper_fill'"):
        rf.oper_fill(attrvalpairs=[("a", 1)])
    refused = rf.oper_fill(attrvalpairs=[["a", 1]], device_output="x")
    assert not refused and "attrvalpairs is invalid [['a', 1]]" in str(refused)


def test_fill_selects_an_entry_and_fills_under_the_placeholder_name(zelk):
    fill = rf.oper_fill(attrvalpairs=[("intf-name", "Gi2")], regex_tag_fill_pattern="intf-(status|mtu|bw)",
                        device_output=SHOW_INTERFACES, device_os="zelk")
    assert fill() is True
    assert rf.ext_dictio == {"device_name": {"intf-status": "administratively down", "intf-mtu": "1500",
                                             "intf-bw": "100000"}}


def test_fill_of_a_device_fills_under_its_name_and_never_negates(zelk):
    device = FakeDevice(os="zelk", outputs={"show version": SHOW_VERSION})
    fill = rf.oper_fill(device, "show-version", [("hostname", "R1"), ("version", None)], refresh_cache=True)
    assert fill() is True and rf.ext_dictio["R1"] == {"version": "7.2(1)"}
    assert device.commands == ["show version"]
    wrong = rf.oper_fill(device, "show-version", [("hostname", "R5"), ("version", None)])
    assert wrong() is False and wrong.result(False) is False
    assert "Attribute hostname has value 'R1' (expected 'R5')" in str(wrong)


def test_skip_passes_over_attributes_that_match_nothing(zelk):
    pairs = [("intf-name", "Gi2"), ("intf-desc", None), ("intf-mtu", None)]
    strict = rf.oper_fill(attrvalpairs=list(pairs), device_output=SHOW_INTERFACES, device_os="zelk")
    assert strict() is False
    assert "Attribute intf-mtu not found in the show command" in str(strict)
    skipping = rf.oper_fill(attrvalpairs=list(pairs), skip=True, device_output=SHOW_INTERFACES, device_os="zelk")
    assert skipping() is True and rf.ext_dictio["device_name"] == {"intf-mtu": "1500"}


def test_engine_object_in_fill_mode(monkeypatch):
    engine = FakeEngine()
    monkeypatch.setattr(rf, "core", engine)
    fill = rf.oper_fill(attrvalpairs=[("a", 1), ("b", None)], skip=True, device_output="x", device_os="vey")
    assert fill() is True
    assert engine.made == [("vey", ["a", "b"], [1, None], True, "device_name", True)]

"""oper_fill_tabular: device choice, index check, where the text comes from, line-end
normalisation, the arguments of the engine base, and recorded tables through the stand-in engine."""
import logging
import pickle

import pytest

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

from _rowforgefix import BRIEF_HEADER, SHOW_BRIEF, FakeDevice, register_zelk

MODULE = "skelda.rowforge._rowforge"


@pytest.fixture
def base_calls(monkeypatch):
    """Replaces the engine base's initialisation by one that records its arguments and the text."""
    calls = []

    def init(self, *args):
        calls.append((args, core.text_to_parse[args[8]]))

    monkeypatch.setattr(core.column_table_result_core_t, "__init__", init)
    return calls


def brief_device(**kwargs):
    return FakeDevice(os="zelk", outputs={"show interfaces brief": SHOW_BRIEF}, **kwargs)


def test_defaults_run_the_command_and_pass_eleven_arguments(base_calls):
    register_zelk(rf)
    device = brief_device()
    table = rf.oper_fill_tabular(device, "show-brief", header_fields=BRIEF_HEADER)
    assert device.commands == ["show interfaces brief"]
    assert (table.entries, table.index, table._refresh_cache, table._refresh_cache_init) == ({}, [0], True, True)
    assert (table._device, table._device_os, table._device_conn_alias, table._show_command) == (
        device, "zelk", None, "show-brief")
    args, text = base_calls[0]
    assert args == (BRIEF_HEADER, None, 0, None, None, False, None, None, "R1", "")
    assert text == SHOW_BRIEF.replace("\r\n", "\n") + "\n"
    assert rf.CmdCache.cache["R1"] is SHOW_BRIEF  # the cache keeps the output as it came


def test_every_argument_reaches_its_place(base_calls):
    table = rf.oper_fill_tabular(None, "cmd", False, ["H"], "end", [0, 3], "---", "T(?P<Title>x)", True, ["L"],
                                 True, "skip", "alias", "out\n", "vey", r"\|")
    assert base_calls[0][0] == (["H"], "end", [0, 3], "---", "T(?P<Title>x)", True, ["L"], "skip", "device_name",
                                r"\|")
    assert base_calls[0][1] == "out\n\n"
    assert (table._device_conn_alias, table._device_os, table.index) == ("any", "vey", [0, 3])


@pytest.mark.parametrize("index, expected", [(0, [0]), (True, [True]), (5, [5]), ([0, 3], [0, 3]), (["x"], ["x"])])
def test_index_forms(base_calls, index, expected):
    table = rf.oper_fill_tabular(device_output="x", index=index)
    assert table.index == expected and base_calls[0][0][2] is index


@pytest.mark.parametrize("index, message", [("0", "0 is not an int or list of ints"),
                                            ((0, 3), "(0, 3) is not an int or list of ints"),
                                            (None, "None is not an int or list of ints")])
def test_index_refusals(base_calls, index, message):
    with pytest.raises(ValueError) as raised:
        rf.oper_fill_tabular(device_output="x", index=index)
    assert str(raised.value) == message and base_calls == []


@pytest.mark.parametrize("kwargs", [dict(), dict(device_output=""), dict(device_output="", index="bad")])
def test_neither_device_nor_output(base_calls, kwargs):
    with pytest.raises(AttributeError) as raised:
        rf.oper_fill_tabular(**kwargs)
    assert str(raised.value) == (
        "Neither 'device' nor 'device_output' (device output might be empty) has been passed when calling "
        "'oper_fill_tabular (header fields None, 0 entries)'")


def test_given_output_with_a_device_runs_nothing(base_calls):
    device = brief_device()
    rf.CmdCache.cache["R1"] = "cached"
    rf.oper_fill_tabular(device, "show-brief", device_output="given\r\n", device_os="ignored")
    assert device.commands == [] and rf.CmdCache.cache == {"R1": "cached"}
    assert base_calls[0][1] == "given\n\n" and base_calls[0][0][8] == "R1"


def test_cached_output_and_the_warning_when_there_is_none(base_calls, caplog):
    register_zelk(rf)
    device = brief_device()
    with caplog.at_level(logging.WARNING, logger=MODULE):
        rf.oper_fill_tabular(device, "show-brief", refresh_cache=False)
        rf.oper_fill_tabular(device, "show-brief", refresh_cache=False, is_run_command=True)
    assert [r.getMessage() for r in caplog.records] == [
        "refresh_cache = False but no output found for R1 => collect output"]
    assert device.commands == ["show interfaces brief"]
    assert base_calls[0][1] == base_calls[1][1] == SHOW_BRIEF.replace("\r\n", "\n") + "\n"


def test_output_that_is_not_text_fails_normalisation(base_calls):
    device = FakeDevice(os="zelk", outputs={"show x": None})
    with pytest.raises(AttributeError, match="replace"):
        rf.oper_fill_tabular(device, "show x")
    assert rf.CmdCache.cache == {"R1": None} and base_calls == []


def test_each_output_only_object_overwrites_the_placeholder_entry():
    first = rf.oper_fill_tabular(device_output="A  B\n1  2\n", header_fields=["A", "B"])
    second = rf.oper_fill_tabular(device_output="A  B\n3  4\n", header_fields=["A", "B"])
    assert first.entries == {"1": {"A": "1", "B": "2"}} and second.entries == {"3": {"A": "3", "B": "4"}}
    assert core.text_to_parse["device_name"] == "A  B\n3  4\n\n"


# ------------------------------------------------------------------------------------------------
# Recorded tables through the stand-in engine

def test_recorded_brief_table_one_and_two_index_columns():
    register_zelk(rf)
    device = brief_device()
    table = rf.oper_fill_tabular(device, "show-brief", header_fields=BRIEF_HEADER, skip_header="^-+",
                                 table_terminal_pattern=r"^R1#\s*$")
    assert list(table.entries) == ["Gi1", "Gi2", "Gi3", "Lo0"]
    assert table.entries["Gi2"] == {"Interface": "Gi2", "Vlan": "10", "Status": "down", "Speed": "100M",
                                    "Duplex": "half", "Mtu": "1500"}
    assert table.entries["Lo0"]["Vlan"] == "" and table.entries["Lo0"]["Mtu"] == "1514"
    nested = rf.oper_fill_tabular(device, "show-brief", refresh_cache=False, header_fields=BRIEF_HEADER,
                                  index=[1, 0], skip_header="^-+", table_terminal_pattern="^R1#",
                                  label_fields=["name", "vlan", "status", "speed", "duplex", "mtu"])
    assert list(nested.entries) == ["10", "20", ""]
    assert nested.entries["10"]["Gi1"]["mtu"] == "9000" and nested.entries[""]["Lo0"]["status"] == "up"
    assert device.commands == ["show interfaces brief"]


def test_python_subclass_supplies_header_fields_and_pickles():
    class Brief(rf.oper_fill_tabular):
        def __init__(self, **kwargs):
            super().__init__(skip_header="^-+", table_terminal_pattern="^R1#", **kwargs)

        def get_init_info(self):
            return {"header_fields": BRIEF_HEADER}

    table = Brief(device_output=SHOW_BRIEF)
    assert set(table.entries) == {"Gi1", "Gi2", "Gi3", "Lo0"} and table.header_fields == BRIEF_HEADER
    globals()["Brief"] = Brief
    Brief.__qualname__ = "Brief"
    try:
        copy = pickle.loads(pickle.dumps(table))
    finally:
        del globals()["Brief"]
    assert copy.entries == table.entries and copy.index == [0]
    plain = pickle.loads(pickle.dumps(rf.oper_fill_tabular(device_output="A  B\n1  2", header_fields=["A", "B"])))
    assert type(plain) is rf.oper_fill_tabular and plain.entries == {"1": {"A": "1", "B": "2"}}

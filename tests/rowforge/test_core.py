"""The stand-in matching engine on its own: registration, markup, command lookup, attribute matching
and column tables."""
import re

import pytest

from skelda.rowforge import core

from _rowforgefix import SHOW_INTERFACES, ZELK_COMMANDS, ZELK_REGEX, ZELK_TAGS


def test_extend_merges_in_place_and_keeps_tag_order():
    tables = [core._glb_regex, core._glb_show_commands, core._glb_regex_tags]
    core.extend({"zelk": {"a": "1"}}, {"zelk": {"c": "show c"}}, {"zelk": ["b", "a"]})
    core.extend({"zelk": {"b": "2"}, "vey": {"a": "3"}}, None, {"zelk": ["c", "a"]})
    core.extend(None, {"zelk": {"d": "show d"}})
    assert [core._glb_regex, core._glb_show_commands, core._glb_regex_tags] == [
        {"zelk": {"a": "1", "b": "2"}, "vey": {"a": "3"}}, {"zelk": {"c": "show c", "d": "show d"}},
        {"zelk": ["b", "a", "c"]}]
    assert [core._glb_regex, core._glb_show_commands, core._glb_regex_tags] == tables  # same objects


def test_markup_becomes_regexes_tags_and_commands():
    core.extend_markup(
        "##os zelk\n"
        "##cmd show-intf show interfaces {}\n"
        "interface <intf-name>Gi1</intf-name> is <intf-status>up</intf-status>\n"
        "  description <intf-desc>to the core</intf-desc>\n"
        "  mtu <intf-mtu>1500</intf-mtu> bytes (<intf-mtu>9k</intf-mtu>)\n")
    assert core._glb_regex_tags == {"zelk": ["intf-name", "intf-status", "intf-desc", "intf-mtu"]}
    assert core._glb_show_commands == {"zelk": {"show-intf": "show interfaces {}"}}
    regexes = core._glb_regex["zelk"]
    assert re.search(regexes["intf-status"], "interface Gi7 is down").group(1) == "down"
    assert re.search(regexes["intf-desc"], "  description uplink to  R2 ").group(1) == "uplink to  R2"
    assert [re.search(r, "   mtu 1514 bytes (1k)").group(1) for r in regexes["intf-mtu"]] == ["1514", "1k"]
    assert re.search(regexes["intf-name"], "interface Gi1 is up (x)") is None
    with pytest.raises(ValueError, match="##os"):
        core.extend_markup("interface <a>1</a>\n")


@pytest.mark.parametrize("command, expected", [
    ("show-intf", "show interfaces"), ("show clock", "show clock"),
    (("show-intf-one", ["Gi1"], {}), "show interfaces Gi1"), (("show-intf-one", ("Gi2",)), "show interfaces Gi2"),
    (("show {x} {0}", [1], {"x": "y"}), "show y 1"), (("show-intf",), "show interfaces"),
])
def test_show_command_lookup(command, expected):
    core.extend(show_cmds={"zelk": dict(ZELK_COMMANDS)})
    assert core._get_show_command("zelk", command) == expected
    assert core._get_regex("zelk", "x") is None and core._get_regex("vey", "x") is None


def validate(attributes, values, text=SHOW_INTERFACES, fill=False, skip=False):
    core.extend({"zelk": dict(ZELK_REGEX)}, None, {"zelk": list(ZELK_TAGS)})
    core.text_to_parse["R1"] = text
    return core._row_forge_t("zelk", attributes, values, fill, "R1", skip)._parser_validate()


def test_first_value_selects_the_entry_and_the_rest_follow_it():
    passed, found, message = validate(["intf-name", "intf-status", "intf-mtu", "intf-bw"],
                                      ["Lo0", "up", 1514, ("1", "8000000")])
    assert (passed, message) == (True, "rowforge: all attributes matched")
    assert found == dict.fromkeys(["intf-name", "intf-status", "intf-mtu", "intf-bw"], True)


def test_differing_values_carry_their_line():
    passed, found, message = validate(["intf-name", "intf-mtu", "intf-bw"], ["Gi1", 1500, 1000000])
    assert (passed, message) == (False, "rowforge: 1 attribute(s) differ")
    assert found == {"intf-name": True, "intf-mtu": {"value": "9000", "line": 2}, "intf-bw": True}
    passed, found, _ = validate(["intf-name", "intf-mtu"], ["Gi9", 1])
    assert found == {"intf-name": {"value": "Gi1", "line": 0}, "intf-mtu": {"value": "9000", "line": 2}}


def test_unmatched_attribute_stops_unless_skipped():
    passed, found, message = validate(["intf-name", "intf-desc", "intf-mtu"], ["Gi2", None, 1500])
    assert (passed, found) == (False, {"intf-name": True})
    assert message == "rowforge stopped: attribute intf-desc not found after line 3"
    assert validate(["intf-name", "intf-desc", "intf-mtu"], ["Gi2", None, 1500], skip=True)[:2] == (
        True, {"intf-name": True, "intf-mtu": True})


def test_fill_mode_stores_values_of_none():
    passed, _, _ = validate(["intf-name", "intf-desc", "intf-mtu"], ["Gi1", None, None], fill=True)
    assert passed and core.ext_dictio == {"R1": {"intf-desc": "uplink to core", "intf-mtu": "9000"}}
    assert validate(["version"], [None], text="no match here")[0] is False


COLUMNS = (
    "Port      Name        Status\n"
    "Gi1       uplink      connected\n"
    "Gi2                   notconnect\n"
    "\n"
    "Gi3       spare port  disabled\n")


def table(text, header=("Port", "Name", "Status"), index=0, **options):
    core.text_to_parse["R1"] = text

    class Table(core.column_table_result_core_t):
        pass

    args = dict(table_terminal_pattern=None, skip_header=None, table_title_pattern=None, right_justified=False,
                label_fields=None, skip_line=None, delimiter="")
    args.update(options)
    return Table(list(header) if header else None, args["table_terminal_pattern"], index, args["skip_header"],
                 args["table_title_pattern"], args["right_justified"], args["label_fields"], args["skip_line"], "R1",
                 args["delimiter"])


def test_columns_cut_at_the_header_labels():
    parsed = table("preamble line\n" + COLUMNS)
    assert parsed.entries == {"Gi1": {"Port": "Gi1", "Name": "uplink", "Status": "connected"},
                              "Gi2": {"Port": "Gi2", "Name": "", "Status": "notconnect"},
                              "Gi3": {"Port": "Gi3", "Name": "spare port", "Status": "disabled"}}
    assert str(parsed) == "Table (header fields ['Port', 'Name', 'Status'], 3 entries)"
    assert list(table(COLUMNS, index=[2, 1]).entries) == ["connected", "notconnect", "disabled"]
    assert table(COLUMNS, index=[2, 1]).entries["notconnect"][""]["Port"] == "Gi2"


def test_terminal_skip_line_and_skip_header():
    text = "Port  Status\n====  ======\nGi1   up\n# note\nGi2   down\nTotal: 2\nGi9   lost\n"
    parsed = table(text, header=("Port", "Status"), skip_header="^=+", skip_line="^#",
                   table_terminal_pattern="^Total")
    assert parsed.entries == {"Gi1": {"Port": "Gi1", "Status": "up"}, "Gi2": {"Port": "Gi2", "Status": "down"}}


def test_titles_right_justified_and_delimiters():
    text = ("VRF red\n   Prefix  Hops\n 10.0.0.0     2\n"
            "VRF blue\n   Prefix  Hops\n 10.9.0.0    12\n")
    parsed = table(text, header=("Prefix", "Hops"), table_title_pattern=r"^VRF (?P<Title>\S+)", right_justified=True)
    assert parsed.entries == {"red": {"10.0.0.0": {"Prefix": "10.0.0.0", "Hops": "2"}},
                              "blue": {"10.9.0.0": {"Prefix": "10.9.0.0", "Hops": "12"}}}
    piped = table("| Port | Status |\n| Gi1 | up |\n| Gi2 |\n", header=("Port", "Status"), delimiter=r"\|",
                  label_fields=["port", "status"])
    assert piped.entries == {"Gi1": {"port": "Gi1", "status": "up"}, "Gi2": {"port": "Gi2", "status": ""}}


@pytest.mark.parametrize("header, index, options, message", [
    (None, 0, {}, "no header fields"),
    (("Port",), 0, {"label_fields": ["a", "b"]}, "one name for each header field"),
    (("Port",), 1, {}, "not a column"),
])
def test_table_refusals(header, index, options, message):
    with pytest.raises(ValueError, match=message):
        table(COLUMNS, header=header, index=index, **options)

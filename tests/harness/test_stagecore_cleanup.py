"""disconnect, the file transfer set-up and the removal of debug plug-ins."""
import pytest

import skelda.harness._stagecore as stagecore
from _stagefix import Device, Script, Server, Testbed, cleanup_section, messages, run, setup_section, summaries  # noqa: F401
from corvex.eal.dialogs import Dialog, Statement
from trovan.results import Failed, Passed


# ---------------------------------------------------------------------------------------------
# disconnect

def test_disconnect_closes_known_aliases_and_reports_the_keys(tmp_path, summaries, messages):
    r1 = Device("R1", tmp_path, mapping={"yang": "y1", "cli": ["a", "b"], "other": "o", "rest": ["b", "a"]})
    r2 = Device("R2", tmp_path, mapping={"cli": "vty"})
    r3 = Device("R3", tmp_path, mapping={"telnet": "t"})
    tg = Device("TG", tmp_path, type="tgn")
    r1.context = "cli"
    script = Script(mapping_data={"devices": {"TG": {}, "R3": {}, "R2": {}, "R1": {}}})
    section = run(stagecore.disconnect, cleanup_section(script), Testbed(r1, r2, r3, tg), None)
    assert section.calls == [] and r1.context == "cli"
    assert [a["alias"] for a in r1.actions()] == ["cli", "y1", ["b", "a"]]
    assert [a["alias"] for a in r2.actions()] == ["vty"]
    assert r3.actions() == [] and tg.actions() == []
    (table,) = summaries
    assert table.title == "Disconnection Summary" and table.width == 150
    not_run = "Disconnection to this device has not been executed - This is expected"
    assert table.calls == [
        ("summarize_section", {"message": "Disconnected with alias 'cli'", "device": "R1"}),
        ("summarize_section", {"message": "Disconnected with alias 'yang'", "device": "R1"}),
        ("summarize_section", {"message": "Disconnected with alias 'rest'", "device": "R1"}),
        ("summarize_section", {"message": "Disconnected with alias 'cli'", "device": "R2"}),
        ("summarize_section", {"message": not_run, "device": "R3"}),
        ("summarize_section", {"message": not_run, "device": "TG"}),
        ("print", {})]
    assert "This subsection is not supported for TGN device 'TG'" in messages("INFO")


def test_a_value_error_while_disconnecting_names_the_alias(tmp_path, summaries):
    r1 = Device("R1", tmp_path, mapping={"cli": "vty", "rest": "r"})

    def disconnect(alias):
        if alias == "r":
            raise ValueError("no connection r")

    r1.disconnect = disconnect
    with pytest.raises(ValueError) as raised:
        stagecore.disconnect(cleanup_section(Script(mapping_data={"devices": {"R1": {}}})), Testbed(r1), None)
    assert str(raised.value) == "'rest' was provided in the mapping_datafile but does not exists in the testbed file"
    assert str(raised.value.__cause__) == "no connection r"
    assert summaries == [] or summaries[0].calls == []


def test_disconnect_with_no_devices_prints_an_empty_table(summaries, messages):
    stagecore.disconnect(cleanup_section(Script()), Testbed(), None)
    assert summaries[0].calls == [("print", {})]


# ---------------------------------------------------------------------------------------------
# set_filetransfer_argument

class HA(object):
    made = []

    def __init__(self, device, filetransfer):
        self.device = device
        self.filetransfer = filetransfer
        HA.made.append(self)

    def get_debug_plugin(self, path):
        return "bootflash:/%s" % path.rsplit("/", 1)[-1]


class Lookup(object):
    """Stands for the abstraction lookup: `sdk.libs.abstracted_libs.ha.HA` is the HA above."""

    calls = []

    @classmethod
    def from_device(cls, device, packages=None):
        cls.calls.append((device, packages))
        lookup = cls()
        lookup.sdk = type("P", (), {})()
        lookup.sdk.libs = type("P", (), {})()
        lookup.sdk.libs.abstracted_libs = type("P", (), {})()
        lookup.sdk.libs.abstracted_libs.ha = type("P", (), {"HA": HA})()
        return lookup


@pytest.fixture
def lookup(monkeypatch):
    HA.made, Lookup.calls = [], []
    monkeypatch.setattr(stagecore, "Lookup", Lookup)
    return Lookup


@pytest.mark.parametrize("plugin_file, custom, with_plugin", [
    (True, {}, ["A", "B"]),
    (False, {"B": {"debug_plugin": "x"}}, ["B"]),
    (None, {"B": {"debug_plugin": "x"}}, []),
])
def test_file_transfer_set_up(tmp_path, lookup, messages, plugin_file, custom, with_plugin):
    devices = [Device(n, tmp_path) for n in ("B", "A")] + [Device("T", tmp_path, type="flowgen")]
    for device in devices:
        device.custom = custom.get(device.name, {})
    plugin = tmp_path / "plug.bin"
    if plugin_file:
        plugin.write_bytes(b"\0")
    option = None if plugin_file is None else str(plugin)
    script = Script(mapping_data={"devices": {"B": {}, "T": {}, "A": {}}}, debug_plugin=option)
    servers = {"tftp": Server("10.1.1.1", username="u")}
    assert stagecore.set_filetransfer_argument(setup_section(script), Testbed(*devices, servers=servers), "10.1.1.1",
                                               "tftp") is None
    b, a, t = devices
    assert a.filetransfer_attributes == {"server_address": "10.1.1.1", "protocol": "tftp", "path": None,
                                         "username": "u", "password": None}
    assert a.filetransfer.device is a and not hasattr(t, "filetransfer")
    assert [d.name for d in devices if hasattr(d, "debug_plugin")] == sorted(with_plugin, reverse=True)
    assert [call[0].name for call in lookup.calls] == sorted(with_plugin)
    assert all(call[1] == {"sdk": stagecore.sdk} for call in lookup.calls)
    for made in HA.made:
        assert made.filetransfer is made.device.filetransfer
        assert made.device.debug_plugin == "bootflash:/plug.bin"
    assert messages("INFO") == ["This subsection is not supported for TGN device 'T'"]


# ---------------------------------------------------------------------------------------------
# delete_plugin

def test_delete_plugin_on_connected_devices_with_a_plugin(tmp_path, messages):
    devices = [Device(n, tmp_path) for n in ("Z", "A", "M", "N")]
    z, a, m, n = devices
    z.connected = a.connected = n.connected = True
    z.debug_plugin, a.debug_plugin, m.debug_plugin = "flash:/z.bin", "flash:/a.bin", "flash:/m.bin"
    replies = []
    for device in devices:
        original = device.execute
        device.execute = lambda command, reply=None, _o=original: (replies.append(reply), _o(command, reply))
    section = run(stagecore.delete_plugin, cleanup_section(Script()), Testbed(*devices), None, None)
    assert section.result is Passed and section.calls == []
    assert [x["command"] for x in z.actions() + a.actions()] == ["delete flash:/z.bin", "delete flash:/a.bin"]
    assert m.actions() == [] and n.actions() == []
    assert replies[0] is replies[1] and isinstance(replies[0], Dialog)
    (statement,) = replies[0].statements
    assert isinstance(statement, Statement)
    assert (statement.pattern, statement.action, statement.loop_continue, statement.continue_timer) == (
        ".*Do you want to delete.*", "sh" and "sendline(y)", True, False)
    assert replies[0].match("Do you want to delete flash:/z.bin? [confirm]") is statement
    assert messages("INFO") == ["Delete all the devices' debug plugins copied during the run"]


def test_a_failed_delete_fails_the_section_and_stops(tmp_path):
    first, second = Device("A", tmp_path, fail_execute="read-only"), Device("B", tmp_path)
    for device in (first, second):
        device.connected, device.debug_plugin = True, "flash:/p"
    section = run(stagecore.delete_plugin, cleanup_section(Script()), Testbed(first, second), None, None)
    assert section.result is Failed
    ((method, kwargs),) = section.calls
    assert kwargs["reason"] == "Unable to delete debug plugin from device A"
    assert str(kwargs["from_exception"]) == "read-only" and kwargs["goto"] is None
    assert second.actions() == []


def test_plugin_copied_at_setup_is_deleted_at_cleanup(tmp_path, messages):
    """The content library's HA, reached through the abstraction lookup, copies the plug-in."""
    plugin = tmp_path / "dbg.bin"
    plugin.write_bytes(b"\0")
    r1 = Device("R1", tmp_path)
    r1.connected = True
    script = Script(mapping_data={"devices": {"R1": {}}}, debug_plugin=str(plugin))
    testbed = Testbed(r1, servers={"tftp": Server("10.1.1.1")})
    stagecore.set_filetransfer_argument(setup_section(script), testbed, "10.1.1.1", "tftp")
    assert r1.debug_plugin == "bootflash:/dbg.bin"
    run(stagecore.delete_plugin, cleanup_section(script), testbed, None, None)
    assert [(x["action"], x.get("source") or x.get("command")) for x in r1.actions()] == [
        ("copy", str(plugin)), ("execute", "delete bootflash:/dbg.bin")]

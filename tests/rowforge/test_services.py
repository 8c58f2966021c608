"""The front end's module tables, OS detection, registration, the output cache and the placeholder
device."""
import pickle
import subprocess
import sys

import pytest

import skelda.rowforge
import skelda.truthkit
from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

from _rowforgefix import FakeConnection, FakeDevice, FakeEngine

MODULE = "skelda.rowforge._rowforge"
SUPPORTED = ["tarn", "tarnv", "tarnq", "zelk", "quill", "vey", "drom", "wardo", "pelt", "hask", "skyvan", "linux"]


# ------------------------------------------------------------------------------------------------
# The module

def test_module_binds_the_engine_tables_themselves():
    assert rf.core is core
    for name in ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"):
        assert getattr(rf, name) is getattr(core, name)
    assert core.supported_oses == SUPPORTED and rf.supported_oses is core.supported_oses
    assert rf.Predicate is skelda.truthkit.Predicate
    assert (rf.python3, rf.logger.name) == (True, MODULE)
    assert (rf.logging, rf.re, rf.sys, rf.string) == tuple(sys.modules[n] for n in ("logging", "re", "sys", "string"))
    assert rf.tcl is sys.modules["trovan.tcl"]


def test_names_classes_and_package_exports():
    for name in ("get_os_type", "extend_markup", "extend", "isstr", "CmdCache", "oper_check", "oper_fill",
                 "oper_fill_tabular", "Device"):
        obj = getattr(rf, name)
        assert (obj.__module__, obj.__qualname__) == (MODULE, name) and obj.__doc__
        assert getattr(skelda.rowforge, name) is obj
    assert skelda.rowforge.showCmdCache is rf.showCmdCache and type(rf.showCmdCache) is rf.CmdCache
    assert rf.oper_check.__bases__ == (skelda.truthkit.Predicate,)
    assert rf.oper_fill.__bases__ == (rf.oper_check,)
    assert rf.oper_fill_tabular.__bases__ == (core.column_table_result_core_t,)
    assert rf.CmdCache.__bases__ == (object,) and rf.Device.__bases__ == (object,)
    assert "__init__" not in vars(rf.CmdCache) and list(vars(rf.oper_fill)).count("__init__") == 1
    methods = [n for n in vars(rf.oper_check) if callable(getattr(rf.oper_check, n)) and not n.startswith("__")]
    assert methods == ["process_attrvalpairs", "result", "parse", "error", "test", "dump"]
    with pytest.raises(AttributeError):
        skelda.rowforge.no_such_name


def test_import_without_the_tcl_bridge_leaves_tcl_unbound():
    code = ("import sys; sys.modules['tkinter'] = None\n"
            "from skelda.rowforge import _rowforge as rf\n"
            "print(hasattr(rf, 'tcl'))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=None)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"


def test_a_tcl_bridge_that_fails_otherwise_than_by_being_absent_fails_the_import():
    code = ("import sys, types\n"
            "class Broken:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == 'tkinter':\n"
            "            raise RuntimeError('the bridge is broken')\n"
            "sys.meta_path.insert(0, Broken())\n"
            "sys.modules.pop('tkinter', None)\n"
            "from skelda.rowforge import _rowforge\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=None)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "RuntimeError: the bridge is broken"


@pytest.mark.parametrize("value, expected", [
    ("text", True), (type("Text", (str,), {})("sub"), True), ("", True),
    (b"bytes", False), (1, False), (None, False),
])
def test_isstr(value, expected):
    assert rf.isstr(value) is expected


# ------------------------------------------------------------------------------------------------
# OS detection

class FlagDevice(object):
    """A device whose is_connected is a plain value, not a method."""

    def __init__(self, connected, **fields):
        self.is_connected = connected
        for key, value in fields.items():
            setattr(self, key, value)

    def __str__(self):
        return "flag-device"


class OldDevice(FakeDevice):
    """A device whose is_connected takes no alias."""

    def is_connected(self):
        return self.connected


def test_os_of_connected_devices(tcl):
    assert rf.get_os_type(FakeDevice(os="ZeLk")) == "ZeLk"
    tcl.answer = "TARNQ"
    device = FakeDevice(connections={"cli": FakeConnection(handle="hdl7")})
    assert rf.get_os_type(device, alias="cli") == "tarnq"
    assert tcl.evaluated == ["hdl7 get_os_type"] and device.alias_asked == ["cli"]
    assert rf.get_os_type(FakeDevice()) == "unknown"  # neither os nor handle


def test_os_of_disconnected_device_is_unknown_even_with_os(tcl):
    device = FakeDevice(os="zelk", connected=False)
    assert rf.get_os_type(device) == "unknown" and device.alias_asked == [None]
    assert rf.get_os_type(rf.Device("device_name")) == "unknown"


def test_os_of_device_with_handle_and_no_bridge(monkeypatch):
    monkeypatch.delattr(rf, "tcl", raising=False)
    device = FakeDevice(name="R7")
    device.handle = "h1"
    with pytest.raises(Exception, match="^'R7' doesn't have 'os'$") as raised:
        rf.get_os_type(device)
    assert type(raised.value) is Exception


def test_os_bridge_failure_becomes_the_no_os_error(tcl):
    device = FakeDevice(name="R8", connections={"a": FakeConnection()})
    tcl.answer = RuntimeError("tcl died")
    with pytest.raises(Exception, match="^'R8' doesn't have 'os'$") as raised:
        rf.get_os_type(device, "a")
    assert isinstance(raised.value.__context__, RuntimeError)


@pytest.mark.parametrize("handle, word", [
    ("hdl7", "hdl7"),
    ("[exec touch {marker}]R1", r"\[exec\ touch\ {marker}\]R1"),
    ("h1; exec touch {marker}", r"h1\;\ exec\ touch\ {marker}"),
    ("$env(HOME)", r"\$env\(HOME\)"),
    ("#{marker}", r"\#{marker}"),
    ('"{{a}}"\n', r'\"\{{a\}}\"\u000a'),
    ("", "{{}}"),
])
def test_os_bridge_gets_the_handle_as_one_word(handle, word, tcl, tmp_path):
    marker = tmp_path / "ran"
    device = FakeDevice(connections={"cli": FakeConnection(handle=handle.format(marker=marker))})
    rf.get_os_type(device, alias="cli")
    assert tcl.evaluated == [word.format(marker=marker) + " get_os_type"]


def test_os_handle_holding_tcl_commands_runs_none_in_the_real_bridge(monkeypatch, tmp_path):
    """The framework's bridge evaluates the text: a handle made of Tcl syntax names a command that
    does not exist, and the device reads as having no OS."""
    from trovan import tcl
    monkeypatch.setattr(rf, "tcl", tcl, raising=False)
    marker = tmp_path / "ran"
    for handle in ("[exec touch %s]R1" % marker, "x; exec touch %s" % marker):
        device = FakeDevice(name="R1", connections={"cli": FakeConnection(handle=handle)})
        with pytest.raises(Exception, match="^'R1' doesn't have 'os'$"):
            rf.get_os_type(device, alias="cli")
    assert not marker.exists()


def test_os_property_that_fails_counts_as_missing(tcl):
    class Broken(FakeDevice):
        @property
        def os(self):
            raise KeyError("os")

    assert rf.get_os_type(Broken()) == "unknown"


@pytest.mark.parametrize("device, expected", [
    (FlagDevice(True, hostname="R9", os="vey"), "vey"),
    (FlagDevice(True, name="R9"), "unknown"),
    (FlagDevice(False, hostname="R9", os="vey"), "unknown"),
    (OldDevice(os="pelt"), "pelt"),
    (OldDevice(os="pelt", connected=False), "pelt"),  # the method itself is read as the flag
])
def test_os_fallback_for_devices_without_alias_keyword(device, expected, tcl):
    assert rf.get_os_type(device) == expected


def test_os_fallback_names_the_device_from_its_hostname():
    device = FlagDevice(True, hostname="R9")
    rf.get_os_type(device)
    assert device.name == "R9"
    with pytest.raises(AttributeError, match="hostname"):
        rf.get_os_type(FlagDevice(True))


def test_os_errors_that_reach_the_caller():
    with pytest.raises(AttributeError, match="nope"):
        rf.get_os_type(FakeDevice(os="zelk"), alias="nope")

    class Failing(FakeDevice):
        def is_connected(self, alias=None):
            raise ValueError("lost")

    with pytest.raises(ValueError, match="lost"):
        rf.get_os_type(Failing(os="zelk"))


# ------------------------------------------------------------------------------------------------
# Registration

def test_extend_and_markup_pass_through_to_the_engine(monkeypatch):
    calls = []
    monkeypatch.setattr(core, "extend", lambda *args, **kwargs: calls.append(("extend", args, kwargs)) or "x")
    monkeypatch.setattr(core, "extend_markup", lambda *args, **kwargs: calls.append(("markup", args, kwargs)) or 1)
    regexes, commands, tags = {"zelk": {}}, {"zelk": {}}, {"zelk": []}
    assert rf.extend(regexes, commands, tags) is None
    assert rf.extend(show_cmds=commands) is None
    assert rf.extend_markup("text") is None
    assert calls == [("extend", (regexes, commands, tags), {}), ("extend", (None, commands, None), {}),
                     ("markup", ("text",), {})]


def test_extend_reaches_the_parse_classes_through_the_aliases():
    rf.extend({"zelk": {"t": "x (\\d+)"}}, {"zelk": {"c": "show x"}}, {"zelk": ["t"]})
    assert rf._glb_regex == {"zelk": {"t": "x (\\d+)"}} and rf._glb_regex_tags == {"zelk": ["t"]}
    assert rf._glb_show_commands == {"zelk": {"c": "show x"}}


# ------------------------------------------------------------------------------------------------
# The output cache

class Holder(object):
    """The fields of a parse object that the cache refresh reads and writes."""

    def __init__(self, device, os="zelk", alias=None, refresh_init=False):
        self._device, self._device_os, self._device_conn_alias = device, os, alias
        self._refresh_cache, self._refresh_cache_init = True, refresh_init


def test_refresh_cache_keeps_the_last_output_per_device_name():
    rf.extend(show_cmds={"zelk": {"one": "show interfaces {} {vrf}"}})
    device = FakeDevice(outputs={"show interfaces Gi1 red": "a\r\n", "show version": "b"})
    holder = Holder(device)
    assert rf.showCmdCache.refresh_cache(holder, ("one", ["Gi1"], {"vrf": "red"})) is None
    assert core.text_to_parse["R1"] == "a\r\n" and rf.CmdCache.cache == {"R1": "a\r\n"}
    assert holder._refresh_cache is False
    holder._refresh_cache, holder._refresh_cache_init = "again", "init"
    rf.CmdCache().refresh_cache(holder, "show version")
    assert rf.CmdCache.cache == {"R1": "b"} and core.text_to_parse["R1"] == "b"
    assert holder._refresh_cache == "init"
    assert device.commands == ["show interfaces Gi1 red", "show version"]


def test_refresh_cache_runs_on_the_named_connection():
    connection = FakeConnection(outputs={"show version": "from connection"})
    device = FakeDevice(connections={"vty": connection})
    rf.showCmdCache.refresh_cache(Holder(device, alias="vty"), "show version")
    assert connection.commands == ["show version"] and device.commands == []
    assert rf.CmdCache.cache["R1"] == "from connection"


def test_refresh_cache_failure_changes_nothing():
    device = FakeDevice(outputs={})
    holder = Holder(device)
    with pytest.raises(KeyError):
        rf.showCmdCache.refresh_cache(holder, "show version")
    with pytest.raises(AttributeError):
        rf.showCmdCache.refresh_cache(Holder(device, alias="none"), "show version")
    assert (rf.CmdCache.cache, core.text_to_parse, holder._refresh_cache) == ({}, {}, True)


def test_refresh_cache_resolves_through_the_current_engine(monkeypatch):
    engine = FakeEngine()
    monkeypatch.setattr(rf, "core", engine)
    device = FakeDevice(outputs={"run show-x": "out"})
    rf.showCmdCache.refresh_cache(Holder(device, os="quill"), "show-x")
    assert engine.commands == [("quill", "show-x")] and engine.text_to_parse == {"R1": "out"}


# ------------------------------------------------------------------------------------------------
# The placeholder device

def test_placeholder_device():
    device = rf.Device("device_name", 1, x=2)
    assert device.name == "device_name" and device.execute("show x", y=1) is None
    assert device.is_connected("cli") is True and device.is_connected(alias=None, z=3) is True
    with pytest.raises(TypeError):
        device.is_connected()
    copy = pickle.loads(pickle.dumps(device))
    assert type(copy) is rf.Device and copy.name == "device_name"

    class Named(rf.Device):
        pass

    assert Named("n").name == "n"

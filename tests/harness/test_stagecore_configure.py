"""configure and its server lookup: the items built for each device from the config datafile, the
checks before anything is applied, the reports, and the road through the forked parallel call."""
import pytest

import skelda.harness._stagecore as stagecore
from _stagefix import (Device, Script, Server, Testbed, cleanup_section, messages, run, setup_section,  # noqa: F401
                       summaries)
from trovan.results import Errored, Failed, Passed, Skipped

TFTP = {"tftp": Server("10.9.9.9", username="admin", password="secret", path="/cfg")}


@pytest.fixture
def applied(monkeypatch):
    """Replaces pcall_configure with a recorder of the device_dict it is given."""
    calls = []
    monkeypatch.setattr(stagecore, "pcall_configure", lambda device_dict: calls.append(device_dict))
    return calls


def copy(device, name, source, destination="running-config", sleep=0, verify=None, invalid=None):
    return {"device": device, "source": source, "destination": destination, "invalid": invalid or [], "sleep": sleep,
            "config_file": name, "verify": verify}


def placeholder(device, key):
    return {"device": device, "source": "", "destination": "", "invalid": [], "type": None, "rendered": "", "sleep": 0,
            "config_file": "", "verify": "", "sequence": key}


def test_items_line_up_by_sequence_in_name_order(tmp_path, applied, summaries, messages):
    a, b, t = Device("A", tmp_path), Device("B", tmp_path, os="kestos"), Device("T", tmp_path, type="tgn")
    config = {"devices": {
        "B": {2: {"config": "b2.cfg", "vrf": "mgmt"}, 10: {"config": "b10.cfg", "sleep": 3, "invalid": ["x"]}},
        "A": {1: {"config": "a1.cfg", "verify": {"method": "m.f"}}, 2: {"config": "a2.cfg", "type": "setup"}},
        "T": {9: {"type": "whatever"}},
    }, "sleep": 0}
    script = Script(mapping_data={"devices": {"A": {}, "B": {}, "T": {}}}, config_data=config)
    section = run(stagecore.configure, setup_section(script), Testbed(a, b, t, servers=TFTP), None)
    assert section.result is Passed and section.calls == []
    ((device_dict,),) = [applied]
    assert list(device_dict) == ["A", "B"]
    assert device_dict["A"] == [copy(a, "a1.cfg", "tftp://10.9.9.9/a1.cfg", verify={"method": "m.f"}),
                                copy(a, "a2.cfg", "tftp://10.9.9.9/a2.cfg"), placeholder(a, 9), placeholder(a, 10)]
    assert device_dict["B"] == [placeholder(b, 1), dict(copy(b, "b2.cfg", "admin@10.9.9.9:/b2.cfg", ""), vrf="mgmt"),
                                placeholder(b, 9), copy(b, "b10.cfg", "admin@10.9.9.9:/b10.cfg", "", 3, invalid=["x"])]
    assert list(device_dict["B"][1]) == ["device", "source", "destination", "invalid", "sleep", "config_file", "verify",
                                         "vrf"]
    # the file transfer set-up ran for the mapped devices
    assert a.filetransfer_attributes == {"server_address": "10.9.9.9", "protocol": "tftp", "path": "/cfg",
                                         "username": "admin", "password": "secret"}
    (table,) = summaries
    assert table.title == "Configuration Summary" and table.width == 150
    assert table.calls == [
        ("add_message", {"msg": "Successfully applied the following configuration(s) on device: A"}), ("add_sep_line", {}),
        ("add_message", {"msg": "a1.cfg (None)"}), ("add_message", {"msg": "a2.cfg (None)"}), ("add_subtitle_line", {}),
        ("add_message", {"msg": "Successfully applied the following configuration(s) on device: B"}), ("add_sep_line", {}),
        ("add_message", {"msg": "b2.cfg (None)"}), ("add_message", {"msg": "b10.cfg (None)"}), ("add_subtitle_line", {}),
        ("print", {})]
    info = messages("INFO")
    assert "Sleeping for '0' seconds to make sure the configuration is stable. Sleeping time can be adjusted in the " \
           "configuration datafile" in info
    assert info[-1] == "Configuration applied on the following devices: A, B"


@pytest.mark.parametrize("section_of, kept", [(setup_section, ["setup", None]), (cleanup_section, ["cleanup"])])
def test_each_section_keeps_its_own_items(tmp_path, applied, summaries, section_of, kept):
    a = Device("A", tmp_path)
    config = {"devices": {"A": {"1": {"config": "setup"}, "2": {"config": "cleanup", "type": "cleanup"},
                                "3": {"config": None, "type": "setup"}}}}
    run(stagecore.configure, section_of(Script(config_data=config)), Testbed(a, servers=TFTP), None)
    files = [item["config_file"] for item in applied[0]["A"] if item["config_file"] != ""]
    assert files == kept
    assert [item.get("sequence") for item in applied[0]["A"] if item["config_file"] == ""] == \
        [k for k, f in (("1", "setup"), ("2", "cleanup"), ("3", None)) if f not in kept]


def test_an_unknown_item_type_fails_the_section(tmp_path, applied, summaries):
    config = {"devices": {"A": {1: {"config": "x", "type": "Setup"}}}}
    section = run(stagecore.configure, setup_section(Script(config_data=config)),
                  Testbed(Device("A", tmp_path), servers=TFTP), None)
    assert section.result is Failed and applied == []
    assert section.calls == [("failed", {"reason": "Configuration 'type' must be either setup or cleanup - not 'Setup'",
                                         "from_exception": None, "goto": None})]


def test_a_datafile_device_missing_from_the_testbed_raises(tmp_path, applied, summaries):
    config = {"devices": {"Z": {1: {"config": "x"}}}}
    with pytest.raises(Exception, match="^Couldn't configure 'Z' as it does notexists in the testbed file but is "
                                        "defined in the config datafile$"):
        stagecore.configure(setup_section(Script(config_data=config)), Testbed(servers=TFTP), None)
    assert applied == []


def write_template(tmp_path, text="hostname {{ name }}\npassword {{ config }}\n"):
    path = tmp_path / "device.j2"
    path.write_text(text)
    return str(path)


def test_template_only_without_server_needs_none_even_with_an_argument_named_config(tmp_path, applied, summaries):
    a = Device("A", tmp_path)
    item = {"jinja2_config": write_template(tmp_path), "jinja2_arguments": {"name": "edge", "config": "s3cret"},
            "configure_arguments": {"timeout": 9}, "sleep": 2}
    section = run(stagecore.configure, setup_section(Script(config_data={"devices": {"A": {1: item}}})),
                  Testbed(a), None)
    assert section.result is Passed
    assert applied[0]["A"] == [{"device": a, "sleep": 2, "rendered": "hostname edge\npassword s3cret",
                                "type": "jinja", "config_file": item["jinja2_config"],
                                "configure_arguments": {"timeout": 9}, "verify": None, "sequence": 1}]
    assert not hasattr(a, "filetransfer_attributes")
    assert ("add_message", {"msg": "%s (1)" % item["jinja2_config"]}) in summaries[0].calls


def test_a_copy_item_without_server_errors_the_section(tmp_path, applied, summaries, messages):
    config = {"devices": {"A": {1: {"jinja2_config": write_template(tmp_path)}, 2: {"config": "base.cfg"}}}}
    section = run(stagecore.configure, setup_section(Script(config_data=config)), Testbed(Device("A", tmp_path)), None)
    assert section.result is Errored and applied == []
    assert section.calls[0][1]["reason"] == ("To copy the configuration to the devices, a server must be provided in the "
                                             "testbed datafile. Supported types: tftp")
    assert summaries[0].calls == [
        ("summarize_section", {"message": "Can't proceed with configuration, Server info is missing from the testbed "
                                          "yaml file", "level": "error"}), ("print", {})]


@pytest.mark.parametrize("config", [None, {}, {"sleep": 1}, {"devices": {"A": {1: {"config": None, "jinja": 1}}}}])
def test_nothing_to_apply_without_server_skips(tmp_path, applied, summaries, config):
    if config and "devices" in config:
        config["devices"]["A"][1] = {"jinja2_config": "", "other": "x"}  # no copy item, no template key text
        config["devices"]["A"][1].pop("jinja2_config")
    section = run(stagecore.configure, setup_section(Script(config_data=config)), Testbed(Device("A", tmp_path)), None)
    assert section.result is Skipped and applied == []
    assert section.calls[0][1]["reason"] == "No configuration to be applied on any device"
    assert summaries[0].calls == [("summarize_section", {"message": "No configuration to apply on any device",
                                                         "level": "warning"}), ("print", {})]


def test_nothing_to_apply_with_server_sets_up_file_transfer_first(tmp_path, applied, summaries):
    a = Device("A", tmp_path)
    script = Script(mapping_data={"devices": {"A": {}}}, config_data=None, filetransfer_protocol="tftp")
    section = run(stagecore.configure, setup_section(script), Testbed(a, servers=TFTP), None)
    assert section.result is Skipped and a.filetransfer_attributes["username"] == "admin"


def test_template_failure_fails_to_cleanup_and_logs_argument_names_only(tmp_path, applied, summaries, messages):
    item = {"jinja2_config": write_template(tmp_path, "{{ missing }}"), "jinja2_arguments": {"token": "hunter2"}}
    section = run(stagecore.configure, setup_section(Script(config_data={"devices": {"A": {5: item}}})),
                  Testbed(Device("A", tmp_path)), None)
    assert section.result is Failed and applied == []
    assert section.calls == [("failed", {"reason": None, "from_exception": None, "goto": ["common_cleanup"]})]
    (logged,) = [r for r in messages.records() if r.levelname == "ERROR"]
    assert logged.getMessage() == "Provided Jinja2 file %s is not valid for device A seq 5 with jinja2_arguments\n" \
                                  '["token"]' % item["jinja2_config"]
    assert logged.exc_info is not None
    assert "hunter2" not in "\n".join(messages())


@pytest.mark.parametrize("arguments", [None, {"path": "/etc"}])
def test_arguments_that_cannot_be_passed_fail_the_template(tmp_path, applied, summaries, arguments):
    item = {"jinja2_config": write_template(tmp_path), "jinja2_arguments": arguments}
    section = run(stagecore.configure, setup_section(Script(config_data={"devices": {"A": {1: item}}})),
                  Testbed(Device("A", tmp_path)), None)
    assert section.result is Failed and applied == []


def test_a_failed_apply_fails_to_cleanup(tmp_path, summaries, messages, monkeypatch):
    def broken(device_dict):
        raise RuntimeError("device B rejected line 3")

    monkeypatch.setattr(stagecore, "pcall_configure", broken)
    config = {"devices": {"B": {1: {"config": "b"}}, "A": {1: {"config": "a"}}}}
    section = run(stagecore.configure, setup_section(Script(config_data=config)),
                  Testbed(Device("A", tmp_path), Device("B", tmp_path), servers=TFTP), None)
    assert section.calls == [("failed", {"reason": "device B rejected line 3", "from_exception": None,
                                         "goto": ["common_cleanup"]})]
    assert summaries[0].calls == [
        ("summarize_section", {"message": "Failed in applying configuration(s) on one of the devices 'A, B'",
                               "level": "error", "end": False}), ("print", {})]
    (logged,) = [r for r in messages.records() if r.levelname == "ERROR"]
    assert logged.getMessage() == "Failed to configure devices" and logged.exc_info[0] is RuntimeError


def test_every_device_excluded_still_applies_an_empty_mapping(tmp_path, applied, summaries, messages):
    config = {"devices": {"T": {1: {"config": "t"}}}}
    run(stagecore.configure, setup_section(Script(config_data=config)),
        Testbed(Device("T", tmp_path, type="tgn"), servers=TFTP), None)
    assert applied == [{}] and summaries[0].calls == [("print", {})]
    assert messages("INFO")[-1] == "Configuration applied on the following devices: "


def test_end_to_end_through_the_forked_parallel_call(tmp_path, summaries):
    a, b = Device("A", tmp_path), Device("B", tmp_path)
    a.connected = b.connected = True
    config = {"devices": {
        "A": {1: {"jinja2_config": write_template(tmp_path), "jinja2_arguments": {"name": "a", "config": "c"}},
              2: {"config": "a2.cfg", "vrf": "mgmt"}},
        "B": {2: {"config": "b2.cfg"}}}}
    section = run(stagecore.configure, setup_section(Script(mapping_data={"devices": {"A": {}, "B": {}}},
                                                            config_data=config)), Testbed(a, b, servers=TFTP), None)
    assert section.result is Passed and section.calls == []
    configured = [x for x in a.actions() if x["action"] == "configure"]
    assert [x["text"] for x in configured] == ["hostname a\npassword c"]
    assert [x for x in a.actions() if x["action"] == "copy"] == [
        {"action": "copy", "source": "tftp://10.9.9.9/a2.cfg", "destination": "running-config", "invalid": [],
         "config_file": "a2.cfg", "vrf": "mgmt", "device": "A"}]
    assert [x["source"] for x in b.actions() if x["action"] == "copy"] == ["tftp://10.9.9.9/b2.cfg"]
    assert [x["command"] for x in a.actions() + b.actions() if x["action"] == "execute"] == ["", ""]


# ---------------------------------------------------------------------------------------------
# _configure_find_protocol

class Section(object):
    def __init__(self):
        self.calls = []

    def errored(self, reason):
        self.calls.append(reason)


@pytest.mark.parametrize("protocol, servers, result", [
    ("tftp", {"tftp": Server("A")}, ("A", "tftp")),
    ("ftp", {"ftp": Server("B")}, ("B", "ftp")),  # a named protocol is used whatever its name
    (None, {"ftp": Server("B"), "tftp": Server("C")}, ("C", "tftp")),
    (None, {"tftp": Server()}, (None, None)),
    (None, {}, (None, None)),
    (None, None, (None, None)),
    ("", {"ftp": Server("B")}, (None, "")),
])
def test_server_lookup(protocol, servers, result):
    section, table = Section(), []
    testbed = Testbed(servers=servers)
    assert stagecore._configure_find_protocol(section, protocol, testbed, table) == result
    assert section.calls == []


def test_a_named_protocol_without_server_errors(summaries, messages):
    section = Section()
    table = stagecore.Summary(title="t", width=150)
    stagecore._configure_find_protocol(section, "tftp", Testbed(servers={}), table)
    assert table.calls == [("summarize_section", {"message": "'tftp' protocol server is missing from the testbed file",
                                                  "level": "error"}), ("print", {})]
    assert section.calls == ["\n'tftp' protocol server must be provided in the testbed file"]
    assert messages("INFO") == ["\n"]


def test_a_named_protocol_server_without_address_errors(summaries):
    section = Section()
    table = stagecore.Summary(title="t", width=150)
    stagecore._configure_find_protocol(section, "tftp", Testbed(servers={"tftp": Server()}), table)
    assert table.lines() == ["'tftp' protocol server is missing the address in the testbed yaml file"]
    (reason,) = section.calls
    assert reason.startswith("A file transfer protocol 'tftp' has been provided, but no server info found in the "
                             "testbed yaml datafile.Example;\nservers:\n    tftp:\n        server: 'server_name'\n")
    assert reason.endswith("password: 'password when accessinhg the server'\n        path: 'default path on the server'")


# ---------------------------------------------------------------------------------------------
# _get_config_sequence

@pytest.mark.parametrize("entries, result", [
    ([{1: 0, 2: 0}, {2: 0, 10: 0}], [1, 2, 10]),
    ([{"10": 0}, {"2": 0, "1": 0}], ["1", "2", "10"]),
    ([], []),
])
def test_sequence_keys_in_integer_order(entries, result):
    assert stagecore._get_config_sequence(entries) == result


def test_sequence_errors_pass_out():
    with pytest.raises(ValueError):
        stagecore._get_config_sequence([{"one": 1}])
    with pytest.raises(AttributeError):
        stagecore._get_config_sequence([[1]])

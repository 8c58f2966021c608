"""connect: every mapped device but traffic generators connected, in a real thread pool or one
after another, each device's management interface identified, and the connection summary."""
import pytest

import skelda.harness._stagecore as stagecore
from _stagefix import Address, Device, Script, Testbed, messages, run, setup_section, summaries  # noqa: F401
from trovan.results import Errored, Passed


def mapping(*names, **entries):
    devices = {name: {} for name in names}
    devices.update(entries)
    return {"devices": devices}


@pytest.fixture
def lab(tmp_path):
    r1 = Device("R1", tmp_path, mapping={"cli": "vty", "netconf": "nc"},
                connections={"a": {"protocol": "ssh"}, "b": {"ip": Address("10.0.0.1")}, "c": {"ip": Address("10.0.0.2")}},
                interfaces={"10.0.0.1": "Mgmt0"})
    r2 = Device("R2", tmp_path, connections={"a": {"ip": Address("10.0.0.9")}})
    tg = Device("TG", tmp_path, type="tgn")
    return Testbed(r1, r2, tg)


@pytest.mark.parametrize("parallel", [True, False])
def test_connects_and_reports_in_sorted_order(lab, summaries, messages, parallel):
    for device in lab.devices.values():
        device.connect_delay = 0.1 if parallel else 0  # both tasks at once: two pool threads
    script = Script(mapping_data=mapping("R2", "TG", R1={"pool_size": 0, "netconf_pool_size": 3}))
    section = run(stagecore.connect, setup_section(script), lab, None, parallel=parallel)
    assert section.result is Passed and section.calls == []
    r1, r2 = lab.devices["R1"], lab.devices["R2"]
    assert [a for a in r1.actions() if a["action"] == "connect"] == [
        dict(action="connect", alias="cli", via="vty", pool_size=0, thread=a["thread"]) for a in r1.actions()[:1]] + [
        dict(action="connect", alias="netconf", via="nc", pool_size=3, thread=r1.actions()[1]["thread"])]
    # the walk stops at the first connection that gives an interface
    assert [a["address"] for a in r1.actions() if a["action"] == "learn_management"] == ["10.0.0.1"]
    assert r1.management_interface == "Mgmt0" and r2.management_interface is None
    assert lab.devices["TG"].actions() == []
    (table,) = summaries
    assert table.title == "Connection Summary" and table.width == 150
    assert table.calls == [
        ("summarize_section", {"message": "Connected with alias 'cli' using connection 'vty' with '0' connection pool",
                               "device": "R1"}),
        ("summarize_section", {"message": "Connected with alias 'netconf' using connection 'nc' with '3' connection pool",
                               "device": "R1"}),
        ("summarize_section", {"message": "Connected with alias 'cli' using connection 'cli'", "device": "R2"}),
        ("summarize_section", {"message": "Connection to this device has not been established - This is expected",
                               "device": "TG"}),
        ("print", {}),
    ]
    info = messages("INFO")
    assert "This subsection is not supported for TGN device 'TG'" in info
    assert "Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': R2, R1" in info
    assert "Device 'R1' management interface is 'Mgmt0'" in info
    assert "Device 'R2' does not have a management interface configured which could be found" in info
    if parallel:
        threads = {a["thread"] for d in (r1, r2) for a in d.actions() if a["action"] == "connect"}
        assert len(threads) == 2


@pytest.mark.parametrize("parallel", [True, False])
def test_every_failed_device_gets_its_own_error_line(tmp_path, summaries, messages, parallel):
    devices = [Device("A", tmp_path, fail_connect="A refused"), Device("B", tmp_path),
               Device("C", tmp_path, fail_connect="C refused"), Device("T", tmp_path, type="flowgen")]
    script = Script(mapping_data=mapping("A", "B", "C", "T"))
    section = run(stagecore.connect, setup_section(script), Testbed(*devices), None, parallel)
    assert section.result is Errored
    # the serial road still tries every device after a failure
    assert [a["action"] for a in devices[1].actions()] == ["connect", "learn_management"] or devices[1].actions()
    (table,) = summaries
    errors = [kw for name, kw in table.calls if name == "summarize_section" and kw.get("level") == "error"]
    assert sorted(kw["device"] for kw in errors) == ["A", "C"]
    assert {kw["message"] for kw in errors} == {"Failed to establish connection, A refused. Scroll up for tracebacks.",
                                                "Failed to establish connection, C refused. Scroll up for tracebacks."}
    first = errors[0]["device"]
    assert ("add_message", {"msg": "* Summary for devices: 'B, T'"}) in table.calls
    assert table.calls[-1] == ("print", {})
    ((method, kwargs),) = section.calls
    assert kwargs["reason"] == "Failed to establish connection to %s. Please check summary table for details" % first
    assert kwargs["goto"] == ["common_cleanup"]
    assert len([m for m in messages("ERROR") if "ConnectionError" in m]) == 2
    if not parallel:
        assert first == "A"


def test_a_single_failed_device_has_only_its_error_line(tmp_path, summaries):
    script = Script(mapping_data=mapping("A"))
    run(stagecore.connect, setup_section(script), Testbed(Device("A", tmp_path, fail_connect="down")), None)
    assert [name for name, _ in summaries[0].calls] == ["summarize_section", "print"]


@pytest.mark.parametrize("parallel", [True, False])
def test_only_traffic_generators_connects_nothing_and_reports(tmp_path, summaries, messages, parallel):
    script = Script(mapping_data=mapping("T1", "T2"))
    testbed = Testbed(Device("T1", tmp_path, type="tgn"), Device("T2", tmp_path, type="flowgen"))
    section = run(stagecore.connect, setup_section(script), testbed, None, parallel)
    assert section.result is Passed
    assert summaries[0].lines() == ["Connection to this device has not been established - This is expected"] * 2
    assert "Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': " in messages("INFO")


def test_a_type_differing_in_case_is_connected(tmp_path, summaries):
    upper = Device("T", tmp_path, type="TGN")
    run(stagecore.connect, setup_section(Script(mapping_data=mapping("T"))), Testbed(upper), None)
    assert [a["action"] for a in upper.actions()] == ["connect"]


def test_parallel_task_failure_outside_the_connection_is_logged_with_the_device(tmp_path, summaries, messages):
    broken = Device("B", tmp_path, connections={"x": {"ip": Address("10.1.1.1")}})
    broken.learn_management = lambda address: 1 / 0
    script = Script(mapping_data=mapping("A", "B"))
    section = run(stagecore.connect, setup_section(script), Testbed(Device("A", tmp_path), broken), None)
    assert section.result is Passed
    records = [r for r in messages.records() if r.levelname == "ERROR"]
    assert [r.getMessage() for r in records] == ["Connection task of device 'B' failed"]
    assert records[0].exc_info[0] is ZeroDivisionError
    # the report follows what the record holds: B was connected before the failure
    assert summaries[0].lines() == ["Connected with alias 'cli' using connection 'cli'"] * 2


def test_serial_task_failure_outside_the_connection_ends_connect(tmp_path, summaries):
    broken = Device("A", tmp_path, connections={"x": {"ip": Address("10.1.1.1")}})
    broken.learn_management = lambda address: 1 / 0
    later = Device("B", tmp_path)
    with pytest.raises(ZeroDivisionError):
        stagecore.connect(setup_section(Script(mapping_data=mapping("A", "B"))), Testbed(broken, later), None, False)
    assert later.actions() == [] and summaries == []


def test_a_record_without_connections_is_an_error(tmp_path, summaries, monkeypatch):
    monkeypatch.setattr(stagecore, "connect_device", lambda device, pool, netconf, record: None)
    with pytest.raises(Exception, match="^Connection to 'A' is not successfull$"):
        stagecore.connect(setup_section(Script(mapping_data=mapping("A"))), Testbed(Device("A", tmp_path)), None)
    assert summaries[0].calls == []


def test_unknown_device_fails_before_any_connection(tmp_path):
    known = Device("A", tmp_path)
    with pytest.raises(KeyError):
        stagecore.connect(setup_section(Script(mapping_data=mapping("A", "Z"))), Testbed(known), None)
    assert known.actions() == []

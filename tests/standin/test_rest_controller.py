"""The stand-in controller: devices' REST connections by alias, the simulated REST interface and
the example content library's parsers of the controller's paths."""
import json
import logging
import os

import pytest

from corvex.core.errors import ConnectionError as DeviceConnectionError
from corvex.sim import SimRestConnection, rest_recording_name
from skelda.conf import Skelda
from skelda.libs.parser.controller.intent import ControllerAnswerError
from skelda.parsekern.util.exceptions import SchemaEmptyParserError
from trovan.topology.device import Device

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "standin", "examples", "learn", "testbed.yaml")
INTERFACE = "/vorn/intent/api/v1/interface"


@pytest.fixture
def device(tmp_path):
    """A device whose controller answers from tmp_path/rest (empty at first)."""
    (tmp_path / "rest").mkdir()
    dev = Device("T1", os="zelk", connections={
        "cli": {"class": "corvex.sim.SimConnection", "recordings": str(tmp_path)},
        "rest": {"class": "corvex.sim.SimRestConnection", "recordings": str(tmp_path / "rest")},
    })
    yield dev
    logging.getLogger("trovan.device.T1").handlers = []


def record(device, path, body):
    folder = device.connections["rest"]["recordings"]
    with open(os.path.join(folder, rest_recording_name(path)), "w") as f:
        f.write(body if isinstance(body, str) else json.dumps(body))


@pytest.mark.parametrize("path, name", [
    (INTERFACE, "vorn_intent_api_v1_interface.json"),
    ("/a/../../b", "a_b.json"),
])
def test_rest_recording_names(path, name):
    assert rest_recording_name(path) == name


def test_connections_are_kept_by_alias(device, tmp_path):
    (tmp_path / "show_version.txt").write_text("v1")
    device.connect(via="rest", alias="controller")
    assert device.connectionmgr.connections["controller"].alias == "controller"
    with pytest.raises(DeviceConnectionError):
        device.execute("show version")  # a connection with an alias is not the default one
    device.connect(log_stdout=False)
    assert set(device.connectionmgr.connections) == {"controller", "cli"}
    assert device.execute("show version") == "v1"


def test_rest_answers_and_404(device):
    record(device, INTERFACE, {"response": []})
    device.connect(via="rest", alias="rest")
    rest = device.connectionmgr.connections["rest"]
    ok = rest.get(INTERFACE)
    assert (ok.status_code, ok.json()) == (200, {"response": []})
    missing = rest.get("/nothing/here")
    assert missing.status_code == 404
    assert missing.json()["message"] == "No resource at /nothing/here"


def test_rest_connection_needs_its_recordings(device, tmp_path):
    unconnected = SimRestConnection(device, "rest", recordings=str(tmp_path / "rest"))
    with pytest.raises(DeviceConnectionError, match="not connected"):
        unconnected.get(INTERFACE)
    device.connections["rest"]["recordings"] = str(tmp_path / "gone")
    with pytest.raises(DeviceConnectionError):
        device.connect(via="rest", alias="rest")
    assert device.connectionmgr.connections == {}


def test_controller_parsers_read_the_alias_connection(device):
    record(device, INTERFACE, {"response": [{"interfaceName": "Gi0/0", "adminStatus": "UP", "operStatus": "DOWN",
                                             "mtu": 1500, "ipv4Address": None}]})
    device.connect(via="rest", alias="ctl")
    assert device.parse(INTERFACE, alias="ctl") == {
        "interfaces": {"Gi0/0": {"admin_status": "up", "oper_status": "down", "mtu": 1500}}}
    with pytest.raises(KeyError):
        device.parse(INTERFACE)  # no connection under the default alias "rest"


def test_controller_parser_errors(device):
    record(device, INTERFACE, {"response": []})
    device.connect(via="rest", alias="rest")
    with pytest.raises(SchemaEmptyParserError):
        device.parse(INTERFACE, alias="rest")
    with pytest.raises(ControllerAnswerError, match="answered 404"):
        device.parse("/vorn/intent/api/v1/interface/isis", alias="rest")


def test_example_testbed_controller():
    testbed = Skelda.init(EXAMPLE)
    r1, r2, r3 = (testbed.devices[n] for n in ("R1", "R2", "R3"))
    for dev in (r1, r2, r3):
        dev.connect(via="rest", alias="rest")
    assert set(r1.parse("/vorn/intent/api/v1/interface/isis", alias="rest")["interfaces"]) == {"Gi0/1"}
    assert r2.parse("/vorn/intent/api/v1/interface/ospf", alias="rest")["interfaces"]["eth1"]["cost"] == 1
    assert r2.connectionmgr.connections["rest"].get("/vorn/intent/api/v1/interface/isis").status_code == 404
    assert r3.connectionmgr.connections["rest"].get(INTERFACE).status_code == 404
    with pytest.raises(DeviceConnectionError):
        r3.connect()  # its console still never answers
    for name in ("R1", "R2", "R3"):
        logging.getLogger("trovan.device." + name).handlers = []

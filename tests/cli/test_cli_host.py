"""The stand-in command-line host, testbed loader and simulated device connections."""
import logging
import os

import pytest

import trovan.cli as host
from corvex.core.errors import ConnectionError as DeviceConnectionError
from corvex.core.errors import SubCommandFailure
from corvex.sim import recording_name
from skelda.conf import Skelda

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "standin", "examples", "learn", "testbed.yaml")


def test_host_lists_commands_and_refuses_unknown_ones(capsys):
    assert host.main([]) == 0
    assert "learn" in capsys.readouterr().out
    assert host.main(["nosuch"]) == 2
    assert "unknown command 'nosuch'" in capsys.readouterr().err


def test_host_reports_a_failing_command(capsys, tmp_path, monkeypatch):
    monkeypatch.setattr("sys.argv", ["skelda"])
    assert host.main(["learn", "ospf", "--output", str(tmp_path)]) == 1
    assert capsys.readouterr().err == "Error: No --testbed-file provided, skelda learn --help for usage\n"


@pytest.mark.parametrize("command, name", [
    ("show version", "show_version.txt"),
    ("  show ip  route vrf mgmt ", "show_ip_route_vrf_mgmt.txt"),
    ("show ../../etc/passwd", "show_etc_passwd.txt"),
])
def test_recording_names(command, name):
    assert recording_name(command) == name


def test_example_testbed_devices(tmp_path):
    testbed = Skelda.init(EXAMPLE)
    assert list(testbed.devices) == ["R1", "R2", "R3"]
    r1, r3 = testbed.devices["R1"], testbed.devices["R3"]
    assert (r1.os, r1.alias, r1.device) == ("zelk", "core-1", r1)
    with pytest.raises(DeviceConnectionError):
        r1.execute("show version")
    r1.connect(log_stdout=False, logfile=str(tmp_path / "r1.txt"), init_config_commands=[])
    assert r1.execute("show version").startswith("Zelk Network OS, Version 4.2.1")
    with pytest.raises(SubCommandFailure):
        r1.execute("show nothing")
    assert "executing command 'show version'" in (tmp_path / "r1.txt").read_text()
    with pytest.raises(DeviceConnectionError):
        r3.connect(logfile=str(tmp_path / "r3.txt"))
    with pytest.raises(DeviceConnectionError, match="no connection named 'ssh'"):
        r1.connect(via="ssh")
    logging.getLogger("trovan.device.R1").handlers = []


def test_running_config_api(tmp_path):
    r2 = Skelda.init(EXAMPLE).devices["R2"]
    r2.connect(logfile=str(tmp_path / "r2.txt"))
    config = r2.api.get_running_config_dict()
    assert config["interfaces"]["eth1"] == {"address 10.0.0.2/24": {}, "mtu 9000": {}}
    logging.getLogger("trovan.device.R2").handlers = []

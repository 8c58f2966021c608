"""The `skelda learn` command end to end, in a subprocess, on the example testbed and content library."""
import json
import os
import random
import signal
import subprocess
import time
import zipfile

import pytest

from _tree import TESTBED, package_env


def skelda(*words):
    """Runs the `skelda` command line as `./dev skelda` does, on the already built modules."""
    env = package_env()
    return subprocess.run(["/usr/bin/python3", "-m", "trovan.cli", *words], env=env, capture_output=True, text=True,
                          errors="surrogateescape", timeout=300)  # a device name may hold an undecodable byte


def load(path):
    with open(path) as f:
        return json.load(f)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    base = tmp_path_factory.mktemp("learn")
    out = base / "learnt"
    proc = skelda("learn", "interface", "platform", "ospf", "config", "--testbed-file", TESTBED, "--output", str(out),
                  "--archive-dir", str(base / "arch"))
    assert proc.returncode == 0, proc.stderr
    return proc, str(out), base


def table(stdout, device):
    """The lines of the summary table of `device`, without the frame."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if "Skelda Learn Summary for device %s " % device in line)
    body = []
    for line in lines[start + 2:]:
        if line.startswith("+"):
            break
        body.append(line.strip("| ").rstrip())
    return body


def test_learned_features_of_the_zelk_device(run):
    _, out, _ = run
    interfaces = load(out + "/interface_zelk_R1_ops.txt")
    assert interfaces["info"]["Gi0/0"] == {"enabled": True, "oper_status": "up", "mtu": 1500, "ipv4": "10.0.0.1/24"}
    assert interfaces["info"]["Gi0/2"]["enabled"] is False
    assert interfaces["_exclude"] == []
    platform = load(out + "/platform_zelk_R1_ops.txt")
    assert (platform["hostname"], platform["model"], platform["version"]) == ("R1", "ZR-3000", "4.2.1")
    assert platform["_exclude"] == ["uptime"]
    ospf = load(out + "/ospf_zelk_R1_ops.txt")
    assert ospf["info"]["interfaces"]["Gi0/0"]["neighbors"]["2.2.2.2"]["state"] == "FULL/DR"
    config = load(out + "/config_zelk_R1_ops.txt")
    assert "ip address 10.0.0.1 255.255.255.0" in config["interface Gi0/0"]
    console = open(out + "/interface_zelk_R1_console.txt").read()
    assert "executing command 'show interfaces brief'" in console


def test_learned_features_of_the_vexa_device(run):
    _, out, _ = run
    interfaces = load(out + "/interface_vexa_R2_ops.txt")
    assert interfaces["info"]["eth2"] == {"enabled": True, "oper_status": "down", "mtu": 9000}
    platform = load(out + "/platform_vexa_R2_ops.txt")
    assert (platform["os"], platform["version"], platform["hostname"]) == ("Vexa", "9.1R3", "R2")
    assert open(out + "/ospf_vexa_R2_exception.txt").read().startswith("ospf is not yet developed for device R2\n\n")
    assert not os.path.exists(out + "/ospf_vexa_R2_ops.txt")
    assert load(out + "/config_vexa_R2_ops.txt")["system"] == {"name R2": {}}


def test_unreachable_device_is_reported_and_the_run_goes_on(run):
    proc, out, _ = run
    assert os.path.exists(out + "/connection_R3.txt")
    assert open(out + "/config_zelk_R3_exception.txt").read().startswith("Issue while building the feature\n\n")
    assert not os.path.exists(out + "/config_zelk_R3_ops.txt")
    assert os.path.exists(out + "/interface_zelk_R3_exception.txt")
    body = table(proc.stdout, "R3")
    assert body[:2] == ["Failed to connect to R3", "-   Log: %s/connection_R3.txt" % out]
    assert "Could not learn feature 'config'" in body


def test_printed_summaries(run):
    proc, out, _ = run
    assert "Learning '['interface', 'platform', 'ospf', 'config']' on devices '['R1', 'R2', 'R3']'" in proc.stdout
    r1 = table(proc.stdout, "R1")
    assert r1[:2] == ["Connected to R1", "-   Log: %s/connection_R1.txt" % out]
    for feature in ("interface", "platform", "ospf", "config"):
        assert "Learnt feature '%s'" % feature in r1
    assert "-  Ops structure:  %s/interface_zelk_R1_ops.txt" % out in r1
    r2 = table(proc.stdout, "R2")
    index = r2.index("Could not learn feature 'ospf'")
    assert r2[index + 1:index + 3] == ["-  Exception:      %s/ospf_vexa_R2_exception.txt" % out,
                                       "-  Feature not yet developed for this os"]


def test_archive(run):
    _, out, base = run
    with zipfile.ZipFile(base / "arch" / "snapshot.zip") as archive:
        names = archive.namelist()
    assert "interface_zelk_R1_ops.txt" in names and "connection_R3.txt" in names


def test_all_features_one_device_at_a_time(tmp_path):
    proc = skelda("learn", "all", "--testbed-file", TESTBED, "--devices", "R2", "R9", "--single-process",
                  "--output", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert "Learning '['interface', 'ospf', 'platform', 'config']' on devices '['R2', 'R9']'" in proc.stdout
    assert table(proc.stdout, "R9")[0] == "Device 'R9' does not exist in the  Testbed file"
    assert sorted(p for p in os.listdir(tmp_path) if p.endswith("_ops.txt")) == [
        "config_vexa_R2_ops.txt", "interface_vexa_R2_ops.txt", "platform_vexa_R2_ops.txt"]


@pytest.mark.parametrize("device, vias, reason", [
    ("R1", ["--via", "R1:ssh"], "+++ R1: cannot connect: Device 'R1' has no connection named 'ssh' "
                                "(its connections: 'cli', 'rest') +++"),
    ("R3", [], "+++ R3: no answer through 'cli' +++"),
])
def test_a_failed_connection_leaves_its_reason_in_the_log_the_summary_names(tmp_path, device, vias, reason):
    out = str(tmp_path / "out")
    proc = skelda("learn", "platform", "--testbed-file", TESTBED, "--devices", device, *vias, "--output", out)
    assert proc.returncode == 0, proc.stderr
    log = "%s/connection_%s.txt" % (out, device)
    assert table(proc.stdout, device)[:2] == ["Failed to connect to %s" % device, "-   Log: %s" % log]
    with open(log) as f:
        lines = f.read().splitlines()
    assert reason in lines
    assert lines.index(reason) > 0  # after the line telling what was tried


def test_a_device_named_with_a_lone_surrogate_is_refused_alone(tmp_path):
    recordings = os.path.join(os.path.dirname(TESTBED), "recordings", "r1")
    testbed = tmp_path / "testbed.yaml"
    device = "    os: zelk\n    connections:\n      cli:\n        class: corvex.sim.SimConnection\n" \
             "        recordings: %s\n" % recordings
    testbed.write_text('devices:\n  R1:\n%s  "R\\uDCFF":\n%s' % (device, device))
    out, arch = tmp_path / "out", tmp_path / "arch"
    proc = skelda("learn", "platform", "--testbed-file", str(testbed), "--output", str(out), "--archive-dir", str(arch))
    assert proc.returncode == 0, proc.stderr
    assert ("Refusing the name 'R\\udcff' for output files: it holds a lone surrogate, which UTF-8 text cannot hold"
            in proc.stdout + proc.stderr)
    learned = ["connection_R1.txt", "platform_zelk_R1_console.txt", "platform_zelk_R1_ops.txt"]
    assert sorted(os.listdir(out)) == learned
    with zipfile.ZipFile(arch / "snapshot.zip") as archive:
        assert sorted(archive.namelist()) == learned


def test_usage_errors_and_help(tmp_path):
    proc = skelda("learn", "--testbed-file", TESTBED, "--output", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert "No feature provided, skelda learn --help for usage" in proc.stderr
    assert not (tmp_path / "out").exists()
    proc = skelda("learn", "--help")
    assert proc.returncode == 0
    assert "skelda learn ospf --testbed-file /path/to/testbed.yaml" in proc.stdout
    assert "--archive-dir" in proc.stdout


def test_feature_words_that_may_not_name_files_are_refused_alone(tmp_path):
    # "\udcff" is the byte 0xff given on the command line, which no UTF-8 text holds.
    out, arch = tmp_path / "a" / "b" / "out", tmp_path / "arch"
    proc = skelda("learn", "platform", "../../escaped", "a/b", "\udcff", "--testbed-file", TESTBED, "--devices", "R1",
                  "--output", str(out), "--archive-dir", str(arch))
    assert proc.returncode == 0, proc.stderr
    body = table(proc.stdout, "R1")
    for word in ("../../escaped", "a/b"):
        assert "Feature %r not learned: Refusing the name %r for output files: it holds a path separator" % (
            word, word) in body
    assert ("Feature '\\udcff' not learned: Refusing the name '\\udcff' for output files: it holds a lone surrogate, "
            "which UTF-8 text cannot hold") in body
    learned = ["connection_R1.txt", "platform_zelk_R1_console.txt", "platform_zelk_R1_ops.txt"]
    assert sorted(os.listdir(out)) == learned
    assert sorted(os.listdir(tmp_path)) == ["a", "arch"] and os.listdir(tmp_path / "a") == ["b"]
    with zipfile.ZipFile(arch / "snapshot.zip") as archive:
        assert sorted(archive.namelist()) == learned


# Runs the command line as `python -m trovan.cli` does, taking Ctrl-C as a terminal gives it even when
# whoever started the tests ignores SIGINT (their children inherit that).
AS_FROM_A_TERMINAL = """
import runpy, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.argv = ["trovan.cli"] + sys.argv[1:]
runpy.run_module("trovan.cli", run_name="__main__", alter_sys=True)
"""


def hidden_names(folder):
    return [name for _, _, names in os.walk(folder) for name in names if name.endswith(".skelda.tmp")]


@pytest.mark.parametrize("seed", range(3))
def test_ctrl_c_at_any_instant_leaves_only_kept_files(tmp_path, seed):
    """A run stopped by Ctrl-C at a random instant, over the files of an earlier run (so each save
    renames over one), leaves no hidden name; the next run's archive packs none."""
    words = ["learn", "interface", "platform", "ospf", "config", "--testbed-file", TESTBED,
             "--output", str(tmp_path / "out"), "--archive-dir", str(tmp_path / "arch")]
    assert skelda(*words).returncode == 0
    run = subprocess.Popen(["/usr/bin/python3", "-c", AS_FROM_A_TERMINAL, *words], env=package_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(random.Random(seed).uniform(0.2, 1.5))
    run.send_signal(signal.SIGINT)
    _, stderr = run.communicate(timeout=120)
    # 130 from the command; 0 or the interpreter's own death by SIGINT when it landed after the command
    assert run.returncode in (130, 0, -signal.SIGINT), stderr
    assert hidden_names(tmp_path) == []
    assert skelda(*words).returncode == 0
    with zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip") as archive:
        assert not [name for name in archive.namelist() if name.endswith(".tmp")]

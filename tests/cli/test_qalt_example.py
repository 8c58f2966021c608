"""The `skelda qalt` command end to end, in a subprocess, on the example testbed and content library."""
import json
import os
import subprocess

import pytest

from _tree import TESTBED, package_env


def skelda(*words, cwd=None):
    """Runs the `skelda` command line as `./dev skelda` does, on the already built modules."""
    env = package_env()
    return subprocess.run(["/usr/bin/python3", "-m", "trovan.cli", *words], env=env, capture_output=True, text=True,
                          timeout=300, cwd=cwd)


def load(path):
    with open(path) as f:
        return json.load(f)


def table(stdout, device):
    """The lines of the summary table of `device`, without the frame."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if "Skelda QALT Summary for device %s " % device in line)
    body = []
    for line in lines[start + 2:]:
        if line.startswith("+"):
            break
        body.append(line.strip("| ").rstrip())
    return body


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """The README's command, run from a fresh directory."""
    base = tmp_path_factory.mktemp("qalt")
    proc = skelda("qalt", "all", "--testbed-file", TESTBED, "--output", "qalt-out", cwd=str(base))
    assert proc.returncode == 0, proc.stderr
    return proc, str(base / "qalt-out")


def test_files_of_the_readme_command(run):
    _, out = run
    assert sorted(os.listdir(out)) == [
        "interface_vexa_R2_feature.txt", "interface_zelk_R1_feature.txt", "interface_zelk_R3_exception.txt",
        "isis_vexa_R2_exception.txt", "isis_zelk_R1_feature.txt", "isis_zelk_R3_exception.txt",
        "ospf_vexa_R2_feature.txt", "ospf_zelk_R1_feature.txt", "ospf_zelk_R3_exception.txt"]
    assert load(out + "/interface_zelk_R1_feature.txt")["interfaces"]["Gi0/2"] == {
        "admin_status": "down", "oper_status": "down", "mtu": 1500}
    assert load(out + "/ospf_zelk_R1_feature.txt")["interfaces"]["Gi0/0"]["neighbors"] == {"2.2.2.2": {"state": "FULL/DR"}}
    assert load(out + "/isis_zelk_R1_feature.txt")["interfaces"]["Gi0/1"]["level"] == "level-2"
    assert load(out + "/interface_vexa_R2_feature.txt")["interfaces"]["lo"]["mtu"] == 65536
    text = open(out + "/isis_vexa_R2_exception.txt").read()
    assert text.startswith("Issue while learning the feature\n\nTraceback")
    assert "answered 404" in text


def test_printed_summaries(run):
    proc, _ = run
    assert "Learning '['interface', 'ospf', 'isis']' on devices '['R1', 'R2', 'R3']'" in proc.stdout
    assert table(proc.stdout, "R1") == [
        "Connected to R1", "-" * 78,
        "Learnt 'interface'", "-  output:  qalt-out/interface_zelk_R1_feature.txt", "-" * 78,
        "Learnt 'ospf'", "-  output:  qalt-out/ospf_zelk_R1_feature.txt", "-" * 78,
        "Learnt 'isis'", "-  output:  qalt-out/isis_zelk_R1_feature.txt", "=" * 78]
    r2 = table(proc.stdout, "R2")
    assert r2[-4:] == ["Could not learn 'isis'", "-  Exception:      qalt-out/isis_vexa_R2_exception.txt",
                       "-  Feature not yet developed for this os", "=" * 78]
    assert [line for line in table(proc.stdout, "R3") if line.startswith("Could not learn")] == [
        "Could not learn 'interface'", "Could not learn 'ospf'", "Could not learn 'isis'"]


def test_raw_paths_vias_and_devices_one_at_a_time(tmp_path):
    proc = skelda("qalt", "/vorn/intent/api/v1/interface/ospf", "/nothing", "--testbed-file", TESTBED,
                  "--devices", "R2", "R9", "--via", "R2:rest", "--single-process", "--output", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["nothing_vexa_R2_exception.txt",
                                            "vorn-intent-api-v1-interface-ospf_vexa_R2_feature.txt"]
    raw = load(str(tmp_path / "vorn-intent-api-v1-interface-ospf_vexa_R2_feature.txt"))
    assert raw["response"][0]["interfaceName"] == "eth1"
    assert "status 404" in open(str(tmp_path / "nothing_vexa_R2_exception.txt")).read()
    assert table(proc.stdout, "R9") == ["Device 'R9' does not exists in the  Testbed file", "-" * 78, "=" * 78]


def test_a_connection_the_device_lacks_ends_the_command(tmp_path):
    proc = skelda("qalt", "ospf", "--testbed-file", TESTBED, "--via", "core-1:ssh", "--output", str(tmp_path))
    assert proc.returncode == 1
    assert "no connection named 'ssh'" in proc.stderr
    assert os.listdir(tmp_path) == [] and "Skelda QALT Summary" not in proc.stdout


def test_usage_errors_and_help(tmp_path):
    proc = skelda("qalt", "--output", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert proc.stderr == "Error: No --testbed-file provided, skelda qalt --help for usage\n"
    proc = skelda("qalt", "--testbed-file", TESTBED, "--output", str(tmp_path / "out"))
    assert proc.stderr == "Error: No feature provided, skelda qalt --help for usage\n"
    assert not (tmp_path / "out").exists()
    proc = skelda("qalt", "--help")
    assert proc.returncode == 0
    assert "skelda qalt interface --testbed-file tb.yaml --output snapshot1" in proc.stdout
    assert "Available features: Interface, isis, ospf" in proc.stdout
    assert "qalt" in skelda().stdout

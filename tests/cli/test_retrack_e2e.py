"""The retrack command end to end: local repositories whose Makefiles record their retrack targets, the real
shell-command runner and make, and a recording `pip` first on PATH."""
import os
import subprocess
import sys

import pytest
import yaml

from _tree import package_env

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_retrack_driver.py")


# Each target appends "<target> <repository folder>" to $MARKERS/made.
RECIPE = '\t@echo "$@ $$(basename "$$(pwd)")" >> "$(MARKERS)/made"\n'
MAKEFILE = "retrack:\n" + RECIPE + "retrack-%:\n" + RECIPE

# pip answers its editable listing after a version notice (as old pips do); an install of the package named
# by $INTERRUPT sends Ctrl-C to the whole process group the first time, one named by $FAIL fails.
PIP = """\
#!/bin/sh
echo "$*" >> "$MARKERS/pip"
case "$*" in
  "list -e --format json")
    echo "WARNING: You are using pip version 9.0.1; however, version 23.3 is available."
    echo "You should consider upgrading via the 'pip install --upgrade pip' command."
    echo '[{"name": "skelda.libs.sdk", "version": "2.0"}, {"name": "orv", "version": "1.0"},'
    echo ' {"name": "x.tool", "version": "1.0"}, {"name": "odd;name", "version": "1.0"}]' ;;
  "list --format json -v")
    echo '[{"name": "skelda.libs.sdk", "version": "2.0", "location": "/c/libs/sdk"},'
    echo ' {"name": "x.tool", "version": "1.1", "location": "/c/tool"}]' ;;
  "install $INTERRUPT")
    if [ ! -e "$MARKERS/interrupted" ]; then touch "$MARKERS/interrupted"; kill -INT 0; sleep 5; fi ;;
  "install $FAIL")
    echo "ERROR: No matching distribution found for $FAIL" >&2; exit 1 ;;
esac
"""


@pytest.fixture
def site(tmp_path):
    repos = tmp_path / "repos"
    for name in ("libs", "tool", "trovan", "odd repo"):
        (repos / name).mkdir(parents=True)
        (repos / name / "Makefile").write_text(MAKEFILE)
    distributions = {
        "orv": str(repos / "trovan" / "src" / "orv" / "site"),
        "skelda.libs.sdk": str(repos / "libs" / "sdk" / "src" / "site"),
        "x.tool": str(repos / "tool" / "src"),
        "odd;name": str(repos / "odd repo" / "src"),
        "y.plain": str(repos / "tool" / "src"),
    }
    table = {
        "trovan": {"url": "u", "repo_name": "trovan", "related_pkgs": ["orv", "orv.log"]},
        "skelda.libs.sdk": {"url": "u", "repo_name": "libs"},
        "x.tool": {"url": "u", "repo_name": "tool"},
        "odd;name": {"url": "u", "repo_name": "odd"},
        "y.plain": {"url": "u", "repo_name": "tool"},
    }
    (tmp_path / "site.yaml").write_text(yaml.safe_dump({"table": table, "distributions": distributions}))
    bin_dir, markers = tmp_path / "bin", tmp_path / "markers"
    bin_dir.mkdir()
    markers.mkdir()
    (bin_dir / "pip").write_text(PIP)
    (bin_dir / "pip").chmod(0o755)
    env = package_env(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"], MARKERS=str(markers), INTERRUPT="-",
                      FAIL="-")
    return tmp_path, env


def retrack(site, *words, **env):
    tmp_path, base = site
    done = subprocess.run([sys.executable, DRIVER, str(tmp_path / "site.yaml"), "0.1", *words],
                          env=dict(base, **env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          start_new_session=True, timeout=120)
    return done.returncode, done.stdout


def marker_lines(site, name):
    path = site[0] / "markers" / name
    return path.read_text().splitlines() if path.exists() else []


def test_retrack_makes_and_reinstalls_each_package_in_dev_mode(site):
    code, out = retrack(site, "all", "-s")
    assert code == 0, out
    # A pip notice before the listing no longer hides the packages in development mode.
    assert marker_lines(site, "made") == ["retrack odd repo", "retrack-sdk libs", "retrack trovan", "retrack tool"]
    assert marker_lines(site, "pip") == [
        "install --upgrade pip setuptools", "list -e --format json",
        "install odd;name", "install skelda.libs.sdk", "install orv", "install orv.log", "install x.tool",
        "list --format json -v"]
    assert "WARNING Package y.plain is not in development mode.\n" in out
    assert out.count("Related packages have been reinstalled") == 4
    rows = [line for line in out.splitlines() if "SUCCESS" in line]
    assert [row.split("|")[1].strip() for row in rows] == ["skelda.libs.sdk", "x.tool"]
    assert "FAILURE" not in out and "No package list found" not in out


def test_a_failing_pip_fails_only_its_package(site):
    code, out = retrack(site, "x.tool", "skelda.libs.sdk", "-s", FAIL="skelda.libs.sdk")
    assert code == 0, out
    assert marker_lines(site, "made") == ["retrack-sdk libs", "retrack tool"]
    assert "ERROR \nAn error occured during pip installation of skelda.libs.sdk package." in out
    assert "No matching distribution found for skelda.libs.sdk" in out
    assert "\nskelda.libs.sdk has not been removed from development mode\n" in out
    assert [line.split("|")[1].strip() for line in out.splitlines() if "FAILURE" in line] == ["skelda.libs.sdk"]


def test_ctrl_c_during_pip_reruns_make(site):
    code, out = retrack(site, "x.tool", "-s", INTERRUPT="x.tool")
    assert code == 0, out
    assert "KeyboardInterrupt detected!" in out
    assert marker_lines(site, "made") == ["retrack tool", "retrack tool"]
    assert marker_lines(site, "pip").count("install x.tool") == 2
    assert out.count("Working on removing x.tool package from development mode...") == 1

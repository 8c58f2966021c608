"""The develop command end to end: local bare git repositories whose Makefiles write marker files, the real
shell-command runner, git and make, and recording `pip` and `trovan` programs first on PATH."""
import os
import signal
import subprocess
import sys
import time

import pytest
import yaml

from _tree import package_env

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_develop_driver.py")


# Each target appends "<target> <repository folder>" to $MARKERS/made; the target named by $INTERRUPT sends
# Ctrl-C to the whole process group (as a terminal does) the first time it runs.
RECIPE = """\
\t@if [ "$$INTERRUPT" = "$@" ] && [ ! -e "$(MARKERS)/interrupted" ]; then touch "$(MARKERS)/interrupted"; kill -INT 0; sleep 5; fi
\t@echo "$@ $$(basename "$$(pwd)")" >> "$(MARKERS)/made"
"""
MAKEFILE = "develop dependencies:\n" + RECIPE + "develop-%:\n" + RECIPE

PIP = """\
#!/bin/sh
echo "$*" >> "$MARKERS/pip"
case "$*" in
  "list -e --format json")
    echo "WARNING: You are using pip version 9.0.1; however, version 23.3 is available."
    echo '[{"name": "already.dev", "version": "1.0", "editable_project_location": "/src/already"}]' ;;
  "list --format json -v")
    echo '[{"name": "skelda.libs.ops", "version": "2.0", "location": "/c/libs/ops"},'
    echo ' {"name": "x.tool", "version": "1.1", "location": "/c/tool"},'
    echo ' {"name": "skelda.libs.sdk", "version": "2.0", "location": "/c/libs/sdk"}]'
    echo "[notice] A new release of pip is available: 23.0 -> 24.0" >&2 ;;
esac
"""

TROVAN = """\
#!/bin/sh
echo "$*" >> "$MARKERS/trovan"
"""


def git(*words):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main",
                    *words], check=True, capture_output=True)


def bare_repository(base, name):
    work = base / ("work-" + name)
    work.mkdir()
    (work / "Makefile").write_text(MAKEFILE)
    git("init", "-q", str(work))
    git("-C", str(work), "add", "Makefile")
    git("-C", str(work), "commit", "-qm", "Makefile with the develop targets")
    git("clone", "-q", "--bare", str(work), str(base / (name + ".git")))
    return "file://" + str(base / (name + ".git"))


@pytest.fixture(scope="module")
def repositories(tmp_path_factory):
    base = tmp_path_factory.mktemp("repos")
    return {"libs": bare_repository(base, "libs"), "tool": bare_repository(base, "tool")}


@pytest.fixture
def site(tmp_path, repositories):
    """A table of local repositories, the recording programs and the environment of one run."""
    libs = {"url": repositories["libs"], "repo_name": "libs"}
    table = {
        "skelda.libs": dict(libs, related_pkgs=["skelda.libs.ops", "skelda.libs.sdk"]),
        "skelda.libs.ops": libs,
        "skelda.libs.sdk": libs,
        "x.tool": {"url": repositories["tool"], "repo_name": "tool"},
        "already.dev": {"url": repositories["tool"], "repo_name": "already"},
    }
    (tmp_path / "table.yaml").write_text(yaml.safe_dump(table))
    bin_dir, markers = tmp_path / "bin", tmp_path / "markers"
    bin_dir.mkdir()
    markers.mkdir()
    for name, text in (("pip", PIP), ("trovan", TROVAN)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    env = package_env(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"], MARKERS=str(markers))
    env.pop("INTERRUPT", None)
    return tmp_path, env


def develop(site, *words, wait=0.1, interrupt=None):
    tmp_path, env = site
    if interrupt:
        env = dict(env, INTERRUPT=interrupt)
    return subprocess.Popen([sys.executable, DRIVER, str(tmp_path / "table.yaml"), str(wait), *words], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def finish(proc):
    out, _ = proc.communicate(timeout=120)
    return proc.returncode, out


def marker_lines(site, name):
    path = site[0] / "markers" / name
    return path.read_text().splitlines() if path.exists() else []


def test_develop_clones_and_makes_each_package(site):
    clones = site[0] / "my clones"
    code, out = finish(develop(site, "skelda.libs", "x.tool", "already.dev", "--directory", str(clones)))
    assert code == 0, out
    assert marker_lines(site, "made") == ["dependencies ext_libs", "develop-ops ext_libs", "develop-sdk ext_libs",
                                          "develop ext_tool"]
    assert (clones / "ext_libs" / ".git").is_dir() and (clones / "ext_tool" / "Makefile").is_file()
    assert not (clones / "ext_already").exists()
    assert marker_lines(site, "trovan") == ["version check --outdated"]
    assert marker_lines(site, "pip") == ["install --upgrade pip setuptools", "list -e --format json",
                                         "list --format json -v", "list --outdated -e"]
    assert "WARNING Skipping already.dev package as it is already in development mode\n" in out
    rows = [line for line in out.splitlines() if "SUCCESS" in line]
    assert [row.split("|")[1].strip() for row in rows] == ["skelda.libs.ops", "x.tool", "skelda.libs.sdk"]
    assert "No package list found" not in out and "FAILURE" not in out


def test_existing_folders_are_kept_unless_deleted(site):
    clones = site[0] / "clones"
    (clones / "ext_tool").mkdir(parents=True)
    (clones / "ext_tool" / "notes.txt").write_text("mine")
    code, out = finish(develop(site, "x.tool", "-s", "-d", str(clones)))
    assert code == 0 and "ext_tool is a directory but it is not empty and it is not an existing repository." in out
    assert "\nx.tool has not been put into development mode\n" in out and marker_lines(site, "made") == []
    assert "ERROR Please refer to above log for error details of failures" in out
    code, out = finish(develop(site, "x.tool", "-s", "-d", str(clones), "--delete-repos"))
    assert code == 0, out
    assert not (clones / "ext_tool" / "notes.txt").exists() and marker_lines(site, "made") == ["develop ext_tool"]


def test_ctrl_c_during_make_repeats_the_package(site):
    code, out = finish(develop(site, "x.tool", "-s", "-d", str(site[0] / "c"), interrupt="develop"))
    assert code == 0, out
    assert "KeyboardInterrupt detected!" in out and "restart interrupted step in 0.1 seconds" in out
    assert out.count("Working on putting x.tool package into development mode...") == 1
    assert marker_lines(site, "made") == ["develop ext_tool"]
    assert "\nx.tool has been put into development mode\n" in out


def test_ctrl_c_on_a_family_member_starts_the_family_again(site):
    clones = site[0] / "c"
    code, out = finish(develop(site, "skelda.libs", "-s", "-d", str(clones), "--delete-repos",
                               interrupt="develop-sdk"))
    assert code == 0, out
    # The shared repository is cloned again once; the dependencies stay installed.
    assert out.count("Cloning skelda.libs.") == 2
    assert marker_lines(site, "made") == ["dependencies ext_libs", "develop-ops ext_libs", "develop-ops ext_libs",
                                          "develop-sdk ext_libs"]
    assert out.count("Working on putting skelda.libs.ops package") == 2


def test_second_ctrl_c_during_the_wait_ends_the_command(site):
    start = time.monotonic()
    proc = develop(site, "x.tool", "-s", "-d", str(site[0] / "c"), wait=60, interrupt="develop")
    seen = []
    for line in proc.stdout:
        seen.append(line)
        if "press Ctrl+C again" in line:
            os.killpg(proc.pid, signal.SIGINT)
            break
    code, rest = finish(proc)
    out = "".join(seen) + rest
    assert code != 0 and "KeyboardInterrupt" in rest
    assert time.monotonic() - start < 50
    assert "results" not in out and marker_lines(site, "made") == []

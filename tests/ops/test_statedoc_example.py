"""The README's statedoc line, run as written on the example pages it names (from a scratch folder holding
a copy of them, so nothing is written into the tree): the schema module it writes and what that holds."""
import os
import shlex
import shutil
import subprocess
import sys

import pytest

from _tree import ROOT, package_env
from skelda.parsekern.util.shapeguard import Any, Schema, SchemaMissingKeyError

ANY = "Any()"

INTERFACE = {"info": {ANY: {"enabled": ANY, "oper_status": ANY, "mtu": ANY, "ipv4": {ANY: {"ip": ANY}}}}}
OSPF = {"info": {"interfaces": {ANY: {"neighbors": {ANY: {
    "state": ANY, "address": ANY, "priority": ANY, "dead_time": ANY}}}}}}


def readme_command():
    """The README's statedoc line: the words after `./dev py`, and the folder of pages it names."""
    with open(os.path.join(ROOT, "README.md")) as readme:
        lines = [line for line in readme if line.startswith("./dev ") and "skelda.ops.statedoc import main" in line]
    assert len(lines) == 1
    build, _, run = lines[0].partition(" && ")
    words = shlex.split(run)
    assert build == "./dev build" and words[:2] == ["./dev", "py"]
    folder = words[words.index("--html_path") + 1]
    assert os.path.isdir(os.path.join(ROOT, folder)), "the README's pages %r are no folder of the tree" % folder
    return words[2:], folder


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    args, folder = readme_command()
    scratch = tmp_path_factory.mktemp("statedoc")
    shutil.copytree(os.path.join(ROOT, folder), scratch / folder)
    done = subprocess.run([sys.executable, *args], cwd=scratch, env=package_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(scratch)) == sorted([folder.split("/")[0], "ops_schema.py"])
    namespace = {}
    exec(compile((scratch / "ops_schema.py").read_text(), "ops_schema.py", "exec"), namespace)
    return namespace["Ops_structure"].ops_schema


def shown(schema):
    """The schema with each Any() shown as its text, so it compares as plain data."""
    if isinstance(schema, Any):
        return ANY
    if isinstance(schema, dict):
        return {shown(key): shown(value) for key, value in schema.items()}
    return schema


def test_one_entry_per_example_page_the_template_skipped(written):
    assert shown(written) == {"interface": INTERFACE, "ospf": OSPF}


@pytest.mark.parametrize("feature, learnt, missing", [
    ("interface", {"info": {"Gi0/1": {"enabled": True, "oper_status": "up", "mtu": 1500,
                                      "ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1"}}}}}, "mtu"),
    ("ospf", {"info": {"interfaces": {"Gi0/0": {"neighbors": {"2.2.2.2": {
        "state": "FULL/DR", "address": "10.0.0.2", "priority": 1, "dead_time": "00:00:35"}}}}}}, "state"),
])
def test_the_written_schema_validates_an_ops_output(written, feature, learnt, missing):
    schema = Schema(written[feature])
    assert schema.validate(learnt) == learnt
    leaf = learnt
    while missing not in leaf:
        leaf = next(iter(leaf.values()))
    del leaf[missing]
    with pytest.raises(SchemaMissingKeyError):
        schema.validate(learnt)

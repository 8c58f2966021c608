"""The README's commands leave the tree as they found it: whatever they write into the top of the checkout
(the folders named by --output and --archive-dir, the schema module statedoc writes) is ignored by git."""
import os
import re
import subprocess

import pytest

from _tree import ROOT


def readme_command_lines():
    lines = []
    for readme in ("README.md", os.path.join("standin", "examples", "learn", "README.md")):
        with open(os.path.join(ROOT, readme)) as text:
            lines += [line.strip() for line in text if line.strip().startswith("./dev ")]
    return lines


def written_by_the_readme():
    """A file each README command writes into its working folder (one in each folder it names)."""
    lines = readme_command_lines()
    folders = {match for line in lines for match in re.findall(r"--(?:output|archive-dir) (\S+)", line)}
    schema = ["ops_schema.py"] if any("skelda.ops.statedoc import main" in line for line in lines) else []
    return [folder + "/snapshot.zip" for folder in sorted(folders)] + schema


def test_the_readme_writes_what_this_test_knows():
    assert written_by_the_readme() == [
        "learnt/snapshot.zip", "learnt-archive/snapshot.zip", "qalt-out/snapshot.zip", "ops_schema.py"]


@pytest.mark.parametrize("written", written_by_the_readme())
def test_what_the_readme_writes_is_ignored(written):
    inside = subprocess.run(["git", "rev-parse", "--is-inside-work-tree"], cwd=ROOT, capture_output=True, text=True)
    if inside.returncode != 0:
        pytest.skip("not a git checkout")
    done = subprocess.run(["git", "check-ignore", "--no-index", "-q", written], cwd=ROOT)
    assert done.returncode == 0, "git status would list %s" % written

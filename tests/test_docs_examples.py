"""Every ```python block of README.md and docs/ runs as written: from the tree's root, in a fresh
interpreter that imports the package as `./dev py` does, with no network, leaving the tree as it found it.
A block's comments `# -> TEXT` are what it prints, line by line, in order."""
import glob
import os
import re
import subprocess
import sys

import pytest

from _tree import ROOT, package_env

FENCE = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
SHOWN = re.compile(r"# -> ?(.*)$")

# Outside connections fail at once, in the block's process and in every process it forks.
NO_NETWORK = """\
import socket as _socket

def _refuse(sock, address, *rest):
    if sock.family in (_socket.AF_INET, _socket.AF_INET6):
        raise OSError("the examples need no network: %r" % (address,))
    return _connect(sock, address, *rest)

_connect = _socket.socket.connect
_socket.socket.connect = _refuse
_socket.socket.connect_ex = _refuse
del _socket
"""

SKIPPED_FOLDERS = {".git", "__pycache__"}


def pages():
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def blocks():
    found = []
    for page in pages():
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            found.append(pytest.param(match.group(1), id="%s:%d" % (os.path.relpath(page, ROOT), line)))
    return found


def shown_output(code):
    """The lines a block says it prints: the text after each `# -> `, in order (blanks at a line's end, which
    editors drop, are not compared)."""
    return [match.group(1).rstrip() for line in code.splitlines() for match in [SHOWN.search(line)] if match]


def tree_state():
    """Every file of the checkout outside the build folders, with its size and modification time."""
    state = {}
    for folder, subfolders, files in os.walk(ROOT):
        if folder == ROOT:
            subfolders[:] = [name for name in subfolders if not name.startswith("build")]
        subfolders[:] = [name for name in subfolders if name not in SKIPPED_FOLDERS]
        for name in files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            state[os.path.relpath(path, ROOT)] = (info.st_size, info.st_mtime_ns)
    return state


def test_the_pages_hold_examples():
    assert len(blocks()) >= 6


@pytest.mark.parametrize("code", blocks())
def test_an_example_runs_as_written(code):
    before = tree_state()
    done = subprocess.run([sys.executable, "-c", NO_NETWORK + code], cwd=ROOT, capture_output=True, text=True,
                          timeout=300, env=package_env(PYTHONDONTWRITEBYTECODE="1"))
    assert done.returncode == 0, done.stderr
    expected = shown_output(code)
    if expected:
        assert [line.rstrip() for line in done.stdout.splitlines()] == expected
    changed = sorted(set(before.items()) ^ set(tree_state().items()))
    assert not changed, "the example wrote into the tree: %s" % sorted({path for path, _ in changed})

"""Isolation of the abstraction package's process-wide state, and small tree and library builders."""
import argparse
import itertools
import sys
import textwrap

import pytest

from skelda.abstract import package as P
from trovan.configuration import configuration
from trovan.jobrun import runtime

from _abstractfix import ORDER


@pytest.fixture(autouse=True)
def abstract_state(monkeypatch):
    """A fresh record, an empty memo of recorded ids, an empty record of discovered packages, no job
    option and no configuration section."""
    monkeypatch.setattr(P.AbstractTree, "loaded_packages", {"version": 1, "default_revision": None, "features": None})
    monkeypatch.setattr(P, "_seen_set", set())
    monkeypatch.setattr(runtime, "args", argparse.Namespace())
    monkeypatch.setattr(runtime, "synchro", None)
    saved = dict(configuration)
    configuration.clear()
    P._get_node_ids.cache_clear()
    yield
    P._get_node_ids.cache_clear()
    configuration.clear()
    configuration.update(saved)


@pytest.fixture
def show_version_tree():
    """The tree of the lookup examples: 'show version' -> tarnq -> default -> 2 / 1 / default, and the
    generic path default -> default -> default; pointers are texts P2, P1, P0 and G."""
    tree = P.AbstractTree(order=list(ORDER))
    top = tree.get_create("show version")
    platform_default = top.get_create("tarnq").get_create(None)
    nodes = {
        "P2": platform_default.get_create("2", ptr="P2"),
        "P1": platform_default.get_create("1", ptr="P1"),
        "P0": platform_default.get_create(None, ptr="P0"),
        "G": top.get_create(None).get_create(None).get_create(None, ptr="G"),
    }
    return tree, nodes


_counter = itertools.count()


@pytest.fixture
def library(tmp_path, monkeypatch):
    """Writes a package tree of files ({relative path: source}) under a unique top package name and
    puts it on sys.path; returns that name. Sources may use NAME for the top package name."""
    created = []

    def make(files):
        name = "abslib%d_%d" % (id(tmp_path) % 10000, next(_counter))
        root = tmp_path / "src"
        for relative, source in files.items():
            path = root / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source).replace("NAME", name))
        monkeypatch.syspath_prepend(str(root))
        created.append(name)
        return name

    yield make
    for name in created:
        for module in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            del sys.modules[module]

"""Fixtures of the show-output front end tests: the process-wide tables restored around each test, and
a fake Tcl bridge."""
import copy

import pytest

from skelda.rowforge import _rowforge as rf
from skelda.rowforge import core

from _rowforgefix import FakeTcl

TABLES = ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags", "text_to_parse")


@pytest.fixture(autouse=True)
def tables():
    """Empties the engine's tables and the output cache for the test, and puts back what was there."""
    saved = {name: copy.deepcopy(getattr(core, name)) for name in TABLES}
    saved_cache = dict(rf.CmdCache.cache)
    for name in TABLES:
        getattr(core, name).clear()
    rf.CmdCache.cache.clear()
    yield core
    for name in TABLES:
        getattr(core, name).clear()
        getattr(core, name).update(saved[name])
    rf.CmdCache.cache.clear()
    rf.CmdCache.cache.update(saved_cache)


@pytest.fixture
def tcl(monkeypatch):
    bridge = FakeTcl()
    monkeypatch.setattr(rf, "tcl", bridge, raising=False)
    return bridge

"""The developer tools of tools/ loaded as modules, for their tests (fixtures imported by the test files)."""
import importlib.util
import os

import pytest

from _tree import ROOT


def load_tool(name):
    found = importlib.util.spec_from_file_location("_%s_tool" % name, os.path.join(ROOT, "tools", name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def leaks():
    return load_tool("leaks")


@pytest.fixture(scope="module")
def vocabulary():
    return load_tool("vocabulary")

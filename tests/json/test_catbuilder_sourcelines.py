"""The first lines in the links are those the interpreter's source inspection gives, for every shape of
definition, and its errors where it has no answer."""
import importlib
import inspect

import pytest

from _catfix import scanner
from skelda.json import catbuilder as C

SHAPES = '''\
import functools


def plain():
    pass


@functools.lru_cache
def cached():
    pass


def deco(*args, **kwargs):
    return lambda fn: fn


@deco(
    1,
    x=2,
)
# a comment between
@deco()

def decorated():
    pass


async def coroutine():
    pass


lam = lambda: None
one_line = deco()(lambda x: x)


def outer():
    def inner():
        pass
    return inner


nested = outer()


class Plain:
    pass


@deco(
    1,
)
class Decorated:
    class Inner:
        pass


Inner = Decorated.Inner

if True:
    class Twice:
        """first"""
else:
    class Twice:
        """second"""

if False:
    class Dead:
        pass


class Dead:
    pass


def make():
    class Local:
        pass
    return Local


Local = make()
Made = type("Made", (), {"__module__": __name__})
'''


def lines_of(maker_cls, name, path):
    maker = scanner(maker_cls, name, path)
    maker._recursive_find(__import__("pathlib").Path(str(path)))
    return {key: int(node["url"].rsplit("#", 1)[1].lstrip("L")) for key, node in maker.output.items()
            if key != "tokens"}


def inspected(mod, kind):
    found = {}
    for key, value in inspect.getmembers(mod, kind):
        if key.startswith("_") or getattr(value, "__module__", None) != mod.__name__:
            continue
        found[key] = inspect.getsourcelines(value)[1]
    return found


def test_functions_and_classes_begin_where_the_inspection_says(library):
    name, path = library({"shapes.py": SHAPES.replace("Made = type", "_Made = type")})
    mod = importlib.import_module(name + ".shapes")
    functions = inspected(mod, inspect.isfunction)
    assert lines_of(C.MakeApis, name, path) == functions
    assert set(functions) >= {"plain", "decorated", "coroutine", "lam", "one_line", "nested", "deco"}
    assert set(inspected(mod, inspect.isclass)) == {"Plain", "Decorated", "Inner", "Twice", "Dead", "Local"}


@pytest.mark.parametrize("cls_name", ["Plain", "Decorated", "Inner", "Twice", "Dead", "Local"])
def test_class_links(library, cls_name):
    body = SHAPES.replace("Made = type", "_Made = type")
    name, path = library({"stages/__init__.py": "", "stages/stages.py": body})
    mod = importlib.import_module(name + ".stages.stages")
    maker = scanner(C.MakeClean, name, path)
    maker._add_functions(path / "stages" / "stages.py", [])
    line = int(maker.output[cls_name]["url"].rsplit("#", 1)[1])
    assert line == inspect.getsourcelines(getattr(mod, cls_name))[1]


def test_the_inspection_errors_pass_through(library):
    name, path = library({"stages/__init__.py": "", "stages/stages.py": SHAPES})
    maker = scanner(C.MakeClean, name, path)
    with pytest.raises(OSError, match="could not find class definition"):
        maker._add_functions(path / "stages" / "stages.py", [])


def test_a_source_changed_after_import_is_read_as_it_is_now(library):
    name, path = library({"mod.py": "def f():\n    pass\n"})
    maker = scanner(C.MakeApis, name, path)
    maker._add_functions(path / "mod.py", [])
    assert maker.output["f"]["url"].endswith("#1")
    (path / "mod.py").write_text("# moved\n\n\n\ndef f():\n    pass\n")
    inspected_line = inspect.getsourcelines(importlib.import_module(name + ".mod").f)[1]
    maker._add_functions(path / "mod.py", [])
    assert maker.output["f"]["url"].endswith("#%d" % inspected_line)


def test_a_class_source_changed_after_import_is_read_as_it_is_now(library):
    name, path = library({"stages/__init__.py": "", "stages/stages.py": "class A:\n    pass\n"})
    maker = scanner(C.MakeClean, name, path)
    maker._add_functions(path / "stages" / "stages.py", [])
    assert maker.output["A"]["url"].endswith("#1")
    (path / "stages" / "stages.py").write_text("# moved\n\n\n@staticmethod\nclass A:\n    pass\n")
    cls = importlib.import_module(name + ".stages.stages").A
    maker._add_functions(path / "stages" / "stages.py", [])
    assert maker.output["A"]["url"].endswith("#%d" % inspect.getsourcelines(cls)[1]) and inspect.getsourcelines(cls)[1] == 4

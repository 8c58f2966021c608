"""AbstractPackage: construction, registration and its checks, defaults and the member lookup."""
import importlib
import logging
import types

import pytest

from skelda.abstract import DEFAULT_ABSTRACT_ORDER, LegacyToken, Token
from skelda.abstract.package import AbstractPackage, AbstractTree
from trovan.datastructures import AttrDict

from _abstractfix import ORDER


def token(**matches):
    return Token("lib." + ".".join(str(v) for v in matches.values()), matches)


def legacy(value):
    return Token("lib." + value, None, LegacyToken(value))


@pytest.fixture
def pkg():
    return AbstractPackage("lib.delayed", order=list(ORDER), delay=True)


def test_a_delayed_package_made_from_a_name():
    made = AbstractPackage("never.imported.lib", delay=True)
    assert made.name == "never.imported.lib" and made.order is DEFAULT_ABSTRACT_ORDER
    assert made.token_vals == {key: [] for key in DEFAULT_ABSTRACT_ORDER}
    assert isinstance(made.matrix, AbstractTree) and made.matrix.pkg is made and not made.matrix
    assert made.learnt is False and made.default_token_values == {} and "x" not in made
    assert isinstance(made.user_default_token_values, AttrDict) and not made.user_default_token_values
    assert list(vars(made)) == ["name", "feature", "order", "token_vals", "matrix", "default_token_values",
                                "user_default_token_values", "_lock"]
    assert bool(made)
    with pytest.raises(KeyError):
        made.module


def test_a_package_made_from_a_module_takes_its_name_and_the_given_order():
    module = types.ModuleType("some.lib")
    order = ["os"]
    made = AbstractPackage(module, order=order, delay=True, feature="ospf")
    assert made.name == "some.lib" and made.order is order and made.matrix.order is order
    assert made.feature == "ospf" and made.matrix.feature == "ospf"
    assert AbstractPackage(module, order=[], delay=True).order == DEFAULT_ABSTRACT_ORDER


def test_register_places_a_module_one_level_per_token_key(pkg):
    module = types.ModuleType("lib.tarnq.r1.a.b")
    pkg.register("a.b", (token(os="tarnq"), token(os="tarnq", revision="1")), module)
    node = pkg.matrix["a.b"]["tarnq"][None]["1"]
    assert node.ptr is module and node.depth == 3 and pkg.learnt and "a.b" in pkg
    assert pkg.token_vals == {"os": ["tarnq"], "platform": [], "revision": ["1"]}
    other = types.ModuleType("lib.other")
    with pytest.raises(KeyError) as info:
        pkg.register("a.b", (token(os="tarnq"), token(os="tarnq", revision="1")), other)
    assert info.value.args == ("Abstract matrix value lib.tarnq.r1.a.b already exists",)


def test_a_module_without_tokens_sits_on_its_relative_path(pkg):
    pkg.register("a.b", (), "lib.a.b")
    assert pkg.matrix["a.b"].ptr == "lib.a.b"


def test_a_module_replaces_its_own_dotted_path_but_not_another_module(pkg):
    module = types.ModuleType("lib.a")
    pkg.register("a", (token(os="x"),), "lib.a")
    pkg.register("a", (token(os="x"),), module)
    assert pkg.matrix["a"]["x"].ptr is module
    with pytest.raises(KeyError):
        pkg.register("a", (token(os="x"),), "lib.a")


@pytest.mark.parametrize("outer, inner, fits", [
    (token(platform="p"), token(os="x"), False),
    (token(os="x"), token(os="x", revision="1"), True),
    (token(os="x"), token(os="y", revision="1"), False),
    (token(os="x"), token(os="x"), False),
    (token(os="x", platform="p"), token(platform="p", revision="1"), True),
])
def test_token_order(pkg, outer, inner, fits):
    assert pkg.preceeds(outer, inner) is fits
    if fits:
        pkg.register("m", (outer, inner), "lib.m")
    else:
        with pytest.raises(ValueError) as info:
            pkg.register("m", (outer, inner), "lib.m")
        assert str(info.value) == "Tokens out of defined package order\n%s\n%s" % (outer, inner)
        assert not pkg.learnt and pkg.token_vals == {"os": [], "platform": [], "revision": []}


def test_a_token_key_outside_the_order(pkg):
    with pytest.raises(ValueError, match="^Token name model not included in this package's token order$"):
        pkg.register("m", (token(model="q"),), "lib.m")


def test_legacy_tokens_take_the_level_after_the_deepest_named_one(pkg, monkeypatch):
    warned = []
    monkeypatch.setattr(AbstractPackage, "legacy_warn", classmethod(lambda cls: warned.append(cls)))
    first = legacy("2")
    pkg.register("m", (first,), "lib.m")
    assert first.matches == {"os": "2"} and pkg.matrix["m"]["2"].ptr == "lib.m"
    after_os = legacy("tq")
    pkg.register("n", (token(os="tarnq"), after_os), "lib.n")
    assert after_os.matches == {"platform": "tq"} and len(warned) == 2
    assert AbstractPackage.legacy_warn() is None
    with pytest.raises(IndexError):  # no level after the last one
        pkg.register("o", (token(os="a", revision="1"), legacy("x")), "lib.o")


def test_set_defaults_orders_revisions_newest_first_and_only_grows(pkg):
    pkg.set_defaults({"revision": ["1", "10", "2"], "os": ["z"]})
    assert pkg.default_token_values == {"revision": ["10", "2", "1"]}
    pkg.set_defaults({"revision": ["3", 2]})
    assert pkg.default_token_values == {"revision": ["10", "3", "2", "2", "1"]}
    pkg.set_defaults({})  # the stored texts are equal values now
    assert pkg.default_token_values["revision"] == ["10", "3", "2", "1"]
    with pytest.raises(ValueError):  # the version parser's error; the kept list is untouched
        pkg.set_defaults({"revision": ["not a version"]})
    assert pkg.default_token_values["revision"] == ["10", "3", "2", "1"]


def test_other_default_keys_are_ordered_ascending(pkg, monkeypatch):
    import skelda.abstract.package as P
    monkeypatch.setattr(P, "DEFAULT_TOKEN_ATTRS", ["os", "revision"])
    pkg.set_defaults({"os": ["b", "a"]})
    assert pkg.default_token_values == {"os": ["a", "b"], "revision": []}


# --- lookup -------------------------------------------------------------------------------------------

class Specific:
    pass


class Generic:
    name = "generic"


def test_lookup_returns_the_member_of_the_first_candidate_that_has_it(pkg, caplog):
    specific = types.SimpleNamespace(__name__="lib.tarnq.a")
    generic = types.SimpleNamespace(__name__="lib.a", Show=Generic, value=3)
    specific.Show = Specific
    pkg.register("a", (token(os="tarnq"),), specific)
    pkg.register("a", (), generic)
    with caplog.at_level(logging.DEBUG, logger="skelda.abstract.package"):
        assert pkg.lookup("a", {"os": "tarnq"}, "Show") is Specific
    assert caplog.messages == ["Found abstract obj: Specific"]
    assert pkg.lookup("a", {"os": "tarnq"}, "value") == 3  # no __name__: still returned
    assert pkg.lookup("a", {"os": "other"}, "Show") is Generic


def test_a_failed_lookup_names_its_arguments(pkg):
    pkg.register("a", (), types.SimpleNamespace(__name__="lib.a"))
    tokens = {"os": "tarnq", "revision": "1"}
    with pytest.raises(LookupError) as info:
        pkg.lookup("a", tokens, "Show")
    assert str(info.value) == ("No such combinations:\n     relpath = a\n     tokens = "
                               "{'os': 'tarnq', 'revision': ['1']}\n     name = 'Show'")
    with pytest.raises(KeyError):
        pkg.lookup("b", {}, "Show")
    pkg.register("\udcff", (), types.SimpleNamespace(__name__="lib.odd"))  # any text reaches the message
    with pytest.raises(LookupError, match="relpath = \udcff\n"):
        pkg.lookup("\udcff", {}, "Show")


TOKEN = "from skelda import abstract\nabstract.declare_token(__name__, os='tarnq')\n"


def test_a_relative_path_without_the_package_name_says_what_was_expected(library):
    name = library({"__init__.py": "", "show.py": "class Show:\n    pass\n", "t/__init__.py": TOKEN,
                    "t/show.py": "class Show:\n    pass\n"})
    importlib.import_module(name)
    learnt = AbstractPackage(name)
    assert learnt.lookup(name + ".show", {"os": "tarnq"}, "Show").__module__ == name + ".t.show"
    with pytest.raises(KeyError) as info:
        learnt.lookup("show", {"os": "tarnq"}, "Show")
    assert info.value.args == (
        "'show' is not a relative path of the abstraction package %r: expected the dotted name of one of its "
        "modules, token folders left out, as '%s.show'" % (name, name),)
    with pytest.raises(KeyError) as info:  # no registered path to point at
        learnt.lookup("nothing.here", {}, "Show")
    assert info.value.args == (
        "'nothing.here' is not a relative path of the abstraction package %r: expected the dotted name of one "
        "of its modules, token folders left out" % name,)


def test_a_key_error_of_a_walk_of_its_own_passes_unchanged(pkg):
    class Matrix:
        def iter_lookup(self, tokens, top=None):
            raise KeyError("os")
            yield

    pkg.matrix = Matrix()
    with pytest.raises(KeyError) as info:
        pkg.lookup("a", {}, "Show")
    assert info.value.args == ("os",)


def test_lookup_imports_a_dotted_path_and_skips_one_whose_member_is_missing(pkg, library):
    name = library({"__init__.py": "", "impl.py": "class Show:\n    pass\n", "bare.py": ""})
    pkg.register("a", (token(os="tarnq"),), name + ".bare")
    pkg.register("a", (), name + ".impl")
    found = pkg.lookup("a", {"os": "tarnq"}, "Show")
    assert found.__module__ == name + ".impl"


def test_lookup_lets_an_import_error_of_a_candidate_through(pkg, library):
    name = library({"__init__.py": "", "broken.py": "import no_such_module_here\n", "impl.py": "Show = 1\n"})
    pkg.register("a", (token(os="tarnq"),), name + ".broken")
    pkg.register("a", (), name + ".impl")
    with pytest.raises(ModuleNotFoundError):
        pkg.lookup("a", {"os": "tarnq"}, "Show")


class BareToken:
    """A token object with only what a token that names its keys needs: no legacy form at all."""

    def __init__(self, **matches):
        self.matches = matches

    def __getitem__(self, key):
        return self.matches[key]


def test_the_legacy_form_is_read_only_for_a_token_that_names_no_key(pkg):
    pkg.register("m", (BareToken(os="x"), BareToken(os="x", revision="1")), "lib.m")
    assert pkg.matrix["m"]["x"][None]["1"].ptr == "lib.m"


def test_lookup_over_a_walk_that_is_a_plain_iterator(pkg):
    class Matrix:
        def iter_lookup(self, tokens, top=None):
            return [types.SimpleNamespace(load_ptr=lambda: types.SimpleNamespace(Show=Specific))]

    pkg.matrix = Matrix()
    assert pkg.lookup("a", {}, "Show") is Specific

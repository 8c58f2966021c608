"""Key-path strings (str_to_list, structure_verifier) and dotted-path loading (load_attribute)."""
import random
import re
import sys
import textwrap
import types
from collections import deque

import pytest

from skelda.utils import pathpull
from skelda.utils.pathpull import load_attribute, str_to_list, structure_verifier


def reference_str_to_list(string):
    """The key-path algorithm written out with Python's own re, step by step."""
    reg_src = {}
    for item in re.findall(r"\(.*?\)", string):
        position = string.find(item)
        reg_src[position] = item
        string = string.replace(item, " " * len(item), 1)
    reg_space = {}
    for item in re.findall(r"[\(\w\)]+\s+[\(\w)\)]+.*?]", string):
        value = item.replace("]", "")
        tilde = value.replace(" ", "~")
        reg_space[tilde] = value
        string = string.replace(value, tilde)
    string = string.replace("[", " ").replace("]", " ")
    for position, item in reg_src.items():
        string = string[:position] + item + string[position + len(item):]
    keys = deque()
    for piece in string.split():
        piece = reg_space.get(piece, piece)
        if "~" in piece:
            piece = piece.replace("~", " ")
        try:
            piece = int(piece)
        except Exception:
            pass
        keys.append(piece)
    return keys


WORKED = [
    ("[info][vrf][default][interfaces][Ethernet1/1]", ["info", "vrf", "default", "interfaces", "Ethernet1/1"]),
    ("info vrf default", ["info", "vrf", "default"]),
    ("a.b.c", ["a.b.c"]),
    ("[interfaces][0][name]", ["interfaces", 0, "name"]),
    ("[interfaces][-1]", ["interfaces", -1]),
    ("[007][+5][1_000][1.5]", [7, 5, 1000, "1.5"]),
    ("[vrf][(.*)][neighbors][([0-9]+)]", ["vrf", "(.*)", "neighbors", "([0-9]+)"]),
    ("[(.*)][(.*)]", ["(.*)", "(.*)"]),
    ("[interface][GigabitEthernet 0/0/1][ip]", ["interface", "GigabitEthernet 0/0/1", "ip"]),
    ("[x][a b c][d]", ["x", "a b c", "d"]),
    ("[a (b) c]", ["a (b) c"]),
    ("[(a b)]", ["(a", "b)"]),
    ("[a~b]", ["a b"]),
    ("info vrf[a b]", ["info vrf", "a b"]),
    ("", []),
    ("[]", []),
    ("   ", []),
    ("[(xyz]", ["(xyz"]),
    ("[*][a?]", ["*", "a?"]),
    ("[(a[0])][b]", ["(a[0])", "b"]),
    ("[(a~b)]", ["(a b)"]),
    ("[ (x) ]", ["(x)"]),
    ("[a.b][(c.d)]", ["a.b", "(c.d)"]),
    ("[a\tb]", ["a", "b"]),
    # Unicode: \w covers every script, positions count code points, int() reads any decimal digits.
    ("[vrf][é (x) ü][Ethernet 1]", ["vrf", "é (x) ü", "Ethernet 1"]),
    ("[(ü)][日本 語][(.*)]", ["(ü)", "日本 語", "(.*)"]),
    ("[\U0001F600 a][(\U0001F600)][b]", ["\U0001F600", "a", "(\U0001F600)", "b"]),
    ("[٣٤][１２]", [34, 12]),
    ("[a\u00a0b]", ["a", "b"]),
    ("[(a\nb)][c]", ["(a", "b)", "c"]),
    ("[a\nb c]", ["a", "b c"]),
]


@pytest.mark.parametrize("path, keys", WORKED)
def test_str_to_list_splits_key_paths(path, keys):
    result = str_to_list(path)
    assert type(result) is deque
    assert list(result) == keys
    assert [type(k) for k in result] == [type(k) for k in keys]
    assert result == reference_str_to_list(path)


def test_str_to_list_gives_a_new_deque_each_call_and_takes_the_keyword():
    first = str_to_list(string="[a][b]")
    first.append("x")
    assert list(str_to_list("[a][b]")) == ["a", "b"]


ALPHABET = "[]()~ \t\n.*?+-_0123456789aZé日٣１\u00a0\u2003\U0001F600\x1c\x85\u0301²½ⅷ"


@pytest.mark.parametrize("seed", range(8))
def test_str_to_list_agrees_with_pythons_re_on_random_paths(seed):
    rng = random.Random(seed)
    for _ in range(1500):
        path = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 24)))
        assert str_to_list(path) == reference_str_to_list(path), repr(path)


def test_repeated_and_overlapping_items_follow_the_step_by_step_rules():
    for path in ["[(a)(a)][x (a) y][x (a) y]", "[a b][a b c][c d]]", "(x)(x) (y)[(x) q]", "a b]a b]", "[x y]x y"]:
        assert str_to_list(path) == reference_str_to_list(path), path


def test_very_large_integer_keys_are_integers_and_overlong_ones_stay_text():
    assert list(str_to_list("[" + "9" * 100 + "]")) == [int("9" * 100)]
    overlong = "9" * (sys.get_int_max_str_digits() + 1)
    assert list(str_to_list("[" + overlong + "]")) == [overlong]


@pytest.mark.parametrize("value", [None, 5, b"[a]", bytearray(b"x")])
def test_str_to_list_rejects_what_re_rejects(value):
    with pytest.raises(TypeError) as native:
        str_to_list(value)
    with pytest.raises(TypeError) as python:
        re.findall(r"\(.*?\)", value)
    assert str(native.value) == str(python.value)


def test_str_to_list_accepts_str_subclasses():
    class Path(str):
        pass

    assert list(str_to_list(Path("[a b][1]"))) == ["a b", 1]


@pytest.mark.parametrize("path", [
    "[interfaces][Ethernet1]",
    "[(.*)][([0-9]+)]",
    "[(a)][([)]",          # examination stops after "(a)"
    "[interfaces][0][(.*)]",
    "",
])
def test_structure_verifier_accepts(path):
    assert structure_verifier(path, {"any": "data"}) is None


@pytest.mark.parametrize("path, bad", [("[(.*)][([)]", "([)"), ("[([)]", "([)"), ("[x][(.*)][(a))][(b]", "(a))")])
def test_structure_verifier_names_the_first_bad_expression(path, bad):
    with pytest.raises(ValueError) as info:
        structure_verifier(string=path, data=None)
    assert str(info.value) == "'{}' is not a valid regex expression".format(bad)
    assert isinstance(info.value.__cause__, re.error)


def test_wrong_calls_raise_pythons_argument_errors():
    with pytest.raises(TypeError, match=r"str_to_list\(\) missing 1 required positional argument: 'string'"):
        str_to_list()
    with pytest.raises(TypeError, match=r"structure_verifier\(\) missing 1 required positional argument: 'data'"):
        structure_verifier("[a]")


# ---------------------------------------------------------------------------------------------
# load_attribute


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """A plain package `plainpkg.sub` and an abstraction package `abspkg.feat` with an `vexa` level."""
    files = {
        "plainpkg/__init__.py": "",
        "plainpkg/sub.py": """
            class C:
                d = "C.d"
            d = "module d"
            """,
        "abspkg/__init__.py": "",
        "abspkg/feat/__init__.py": """
            __abstract_pkg = object()
            class Ops:
                name = "generic"
            """,
        "abspkg/feat/vexa/__init__.py": """
            class Ops:
                name = "vexa"
            """,
        "falsepkg/__init__.py": """
            __abstract_pkg = 0
            value = 1
            """,
        "brokenpkg/__init__.py": """
            def __getattr__(name):
                if name == "__abstract_pkg":
                    raise RuntimeError("broken marker")
                raise AttributeError(name)
            """,
    }
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield tmp_path
    for name in list(sys.modules):
        if name.split(".")[0] in ("plainpkg", "abspkg", "falsepkg", "brokenpkg"):
            del sys.modules[name]


@pytest.mark.parametrize("pkg, attr, expected", [
    (None, "plainpkg.sub.d", "module d"),
    ("", "plainpkg.sub.C", "class"),
    ("plainpkg.sub", "C.d", "C.d"),
    ("plainpkg.sub", "x.d", "module d"),      # a missing level is skipped
    ("plainpkg.sub", "x.y", "module"),        # nothing found: the module itself
    ("plainpkg.sub", "", "module"),
    ("falsepkg", "value", 1),                 # a false __abstract_pkg walks the module
])
def test_load_attribute_walks_dotted_paths(packages, pkg, attr, expected):
    import plainpkg.sub

    result = load_attribute(pkg, attr)
    if expected == "module":
        assert result is plainpkg.sub
    elif expected == "class":
        assert result is plainpkg.sub.C
    else:
        assert result == expected


def test_load_attribute_plain_branch_errors(packages):
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        load_attribute(None, "c")
    with pytest.raises(AttributeError) as info:
        load_attribute(pkg=None, attr_name="plainpkg.sub.missing")
    assert str(info.value).startswith("Couldn't find 'missing' in '<module 'plainpkg.sub' from ")
    assert isinstance(info.value.__cause__, AttributeError)
    with pytest.raises(ModuleNotFoundError):
        load_attribute(None, "nosuchpkg.x")
    with pytest.raises(AttributeError):
        load_attribute(types.ModuleType("m"), "x")
    with pytest.raises(RuntimeError, match="broken marker"):
        load_attribute("brokenpkg", "x")


def _device(name="R1", os="vexa"):
    return types.SimpleNamespace(name=name, os=os)


class OsLookup:
    """A lookup front end that prefers the sub-package named after the device's os."""

    def __init__(self, device, packages):
        self.device, self.packages = device, packages

    @classmethod
    def from_device(cls, device, packages=None):
        return cls(device, packages)

    def __getattr__(self, name):
        module = self.packages[name]
        specific = getattr(module, getattr(self.device, "os", ""), None)
        return types.SimpleNamespace(**{k: getattr(specific or module, k) for k in ("Ops",) if hasattr(specific or module, k)})


@pytest.fixture
def os_lookup(monkeypatch):
    monkeypatch.setattr(pathpull, "Lookup", OsLookup)


def test_load_attribute_abstraction_branch_uses_the_lookup(packages, os_lookup):
    import abspkg.feat.vexa  # noqa: F401  (the os-specific level)

    assert load_attribute("abspkg.feat", "Ops.name", device=_device()) == "vexa"
    assert load_attribute("abspkg.feat", "Ops.name", _device(os="zelk")) == "generic"


def test_load_attribute_passes_device_and_package_to_the_lookup(packages, monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def from_device(device, **kwargs):
            calls.append((device, kwargs))
            return types.SimpleNamespace(feat=types.SimpleNamespace(x=42))

    monkeypatch.setattr(pathpull, "Lookup", Recorder)
    import abspkg.feat

    device = _device()
    assert load_attribute("abspkg.feat", "x", device) == 42
    assert calls == [(device, {"packages": {"feat": abspkg.feat}})]


class NoImplementation:
    def __getattr__(self, name):
        raise LookupError("no %s in abstraction package feat" % name)


@pytest.mark.parametrize("device, label", [(_device("R1"), "R1"), (None, "None"), ("edge-1", "edge-1")])
def test_load_attribute_reports_a_missing_implementation_for_the_device(packages, monkeypatch, device, label):
    monkeypatch.setattr(pathpull, "Lookup", types.SimpleNamespace(
        from_device=lambda device, packages: types.SimpleNamespace(feat=NoImplementation())))
    with pytest.raises(LookupError) as info:
        load_attribute("abspkg.feat", "Missing.d", device)
    assert type(info.value) is LookupError
    assert str(info.value) == "Could not find abspkg.feat.Missing.d for device " + label
    assert info.value.__cause__ is None
    assert "abstraction package" in str(info.value.__context__)


@pytest.mark.parametrize("error", [KeyError("other"), IndexError("x"), LookupError("plain"), RuntimeError("x")])
def test_load_attribute_skips_other_errors_during_the_walk(packages, monkeypatch, error):
    class Failing:
        def __getattr__(self, name):
            if name == "bad":
                raise error
            return "found " + name

    class FakeLookup:
        @staticmethod
        def from_device(device, packages):
            return types.SimpleNamespace(feat=Failing())

    monkeypatch.setattr(pathpull, "Lookup", FakeLookup)
    assert load_attribute("abspkg.feat", "bad.good") == "found good"


def test_load_attribute_lets_interrupts_through(packages, monkeypatch):
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    monkeypatch.setattr(pathpull, "Lookup", types.SimpleNamespace(
        from_device=lambda device, packages: types.SimpleNamespace(feat=Interrupting())))
    with pytest.raises(KeyboardInterrupt):
        load_attribute("abspkg.feat", "x")

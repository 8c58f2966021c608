"""Ops maker leaves: declaration, argument keys, path splitting, normalising and the attribute filter."""
import collections
import gc
import subprocess
import sys
import weakref

import pytest

from _makerfix import Holder
from skelda.ops.base import maker as maker_mod
from skelda.ops.base.maker import Leaf, Maker, _product_dict


def leaf(src="info[a]", dest="info[a]", parent=None, attributes=None, **kwargs):
    return Leaf(parent=parent or Holder(), cmd="show x", device=None, src=src, dest=dest,
                attributes=attributes if attributes is not None else [], outputs={}, **kwargs)


def prepared(src, dest, attributes, callables=None, parent=None):
    lf = leaf(src, dest, attributes=attributes, parent=parent, callables=callables)
    lf._normalize(callables=None)
    return lf


# ------------------------------------------------------------------------------------------------
# Keyword combinations and add_leaf

@pytest.mark.parametrize("given, expected", [
    ({}, [{}]),
    ({"a": "x,y", "b": [1, 2]}, [{"a": "x", "b": 1}, {"a": "x", "b": 2}, {"a": "y", "b": 1}, {"a": "y", "b": 2}]),
    ({"x": 5}, [{"x": 5}]),
    ({"x": True}, [{"x": True}]),
    ({"x": None}, [{"x": ""}]),
    ({"x": ""}, [{"x": ""}]),
    ({"x": "a, b"}, [{"x": "a"}, {"x": " b"}]),
    ({"x": "a,,b"}, [{"x": "a"}, {"x": ""}, {"x": "b"}]),
    ({"x": ("a", "a")}, [{"x": "a"}, {"x": "a"}]),
    ({"x": []}, []),
    ({"x": "a", "y": ()}, []),
])
def test_product_dict_expands_keyword_values(given, expected):
    before = dict(given)
    assert list(_product_dict(given)) == expected
    assert given == before  # the caller's mapping is left alone


def test_product_dict_is_lazy_and_fails_on_first_advance():
    combos = _product_dict({"x": 1.5})  # nothing happens before the first advance
    with pytest.raises(TypeError, match="'float' object is not iterable"):
        next(combos)
    with pytest.raises(AttributeError):
        next(_product_dict(None))


def test_add_leaf_declares_one_leaf_per_combination_sharing_the_maker_state():
    parent = Holder()
    maker = Maker(parent, attributes=["info"])
    maker.add_leaf(cmd="show x", device="dev", src="[a]", dest="info[a]", keys=["ignored"],
                   vrf="default,mgmt", af=["ipv4", "ipv6"])
    assert [lf.kwargs for lf in maker.leafs] == [
        {"vrf": "default", "af": "ipv4"}, {"vrf": "default", "af": "ipv6"},
        {"vrf": "mgmt", "af": "ipv4"}, {"vrf": "mgmt", "af": "ipv6"}]
    for lf in maker.leafs:
        assert lf.parent is parent and lf.attributes is maker.attributes
        assert lf.outputs is maker.outputs and lf._keys is maker._keys
        assert (lf.cmd, lf.device, lf.command, lf._made) == ("show x", "dev", "", False)
    maker.add_leaf(cmd="show x", device="dev", src="", dest="", vrf=[])
    assert len(maker.leafs) == 4


def test_add_leaf_command_keyword_and_repeated_keywords():
    maker = Maker(Holder())
    maker.add_leaf(cmd="show x", device=None, src="", dest="", command="show x detail")
    assert maker.leafs[0].command == "show x detail" and maker.leafs[0].kwargs == {}
    with pytest.raises(TypeError, match=r"^skelda\.ops\.base\.maker\.Leaf\(\) got multiple values for keyword argument 'parent'$"):
        maker.add_leaf(cmd="show x", device=None, src="", dest="", parent=1)
    with pytest.raises(TypeError):
        maker.add_leaf("show x", device=None, src="", dest="")


# ------------------------------------------------------------------------------------------------
# Leaf constructor

def test_leaf_constructor_defaults_and_argument_key():
    callables = {"f": len}
    lf = leaf(callables=callables, vrf="default", af="ipv4", instance=5)
    assert lf._str_kwargs == "{'af':'ipv4','instance':'5','vrf':'default'}"
    assert lf.kwargs == {"vrf": "default", "af": "ipv4", "instance": 5}
    assert lf.callables is callables and lf.pcall_kwargs == {} and lf.revision is None
    assert lf.action(42) == 42 and lf.action(x=7) == 7
    assert lf.action is not leaf().action  # each leaf has its own identity
    bare = leaf(callables={})
    assert bare._str_kwargs == "" and bare.kwargs == {} and bare.callables == {}
    assert leaf(action=0).action == 0  # a false action is kept
    with pytest.raises(TypeError):
        Leaf(Holder())


@pytest.mark.parametrize("src, dest, message", [
    (["a"], 5, "'Leaf' 'src' needs to be a 'str'. ['a'] is of type '<class 'list'>'"),
    ("a", 5, "'Leaf' 'dest' needs to be a 'str'. 5 is of type '<class 'int'>'"),
])
def test_leaf_paths_must_be_text(src, dest, message):
    with pytest.raises(AssertionError) as error:
        leaf(src=src, dest=dest)
    assert str(error.value) == message


def test_leaf_path_checks_are_assertions():
    code = ("from skelda.ops.base.maker import Leaf, Maker\n"
            "lf = Leaf(parent=None, cmd='c', device=None, src=['a'], dest=1, attributes=[], outputs={})\n"
            "m = Maker(None, attributes='info')\n"
            "print(lf.src, m.attributes)\n"
            "try:\n"
            "    Maker(None, commands=5).make()\n"  # a filter that cannot be copied is refused
            "except TypeError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=_env())
    assert out.stdout.splitlines() == ["['a'] info", "'int' object is not iterable"], out.stderr


def _env():
    import os
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


class _OddText:
    def __str__(self):
        return "odd\udcff"


def test_texts_with_lone_surrogates_come_through_keys_and_messages():
    # file names and settings read with undecodable bytes hold lone surrogates
    assert leaf(vrf="def\udcffault", n=_OddText())._str_kwargs == "{'n':'odd\udcff','vrf':'def\udcffault'}"
    with pytest.raises(ValueError) as error:
        leaf()._get_regex_groups(["(?P=na\udcffme)"])
    assert str(error.value) == "'(?P=na\udcffme)' is not a valid regex expression"
    with pytest.raises(AssertionError) as error:
        leaf(src="a", dest=_OddText())
    assert str(error.value).startswith("'Leaf' 'dest' needs to be a 'str'. odd\udcff is of type")


def test_get_regex_groups_names_the_first_group_of_each_named_segment():
    lf = leaf()
    assert lf._get_regex_groups(["info", "(?P<vrf>.*)", "(?P<af>ipv4|ipv6)(?P<x>.*)", "(.*)", "(?:a)"]) == {"vrf", "af"}
    with pytest.raises(ValueError, match=r"^'\(\?P=name\)' is not a valid regex expression$") as error:
        lf._get_regex_groups(["(?P=name)"])
    assert error.value.__cause__ is not None


# ------------------------------------------------------------------------------------------------
# Paths and normalising

@pytest.mark.parametrize("text, segments", [
    ("info[vrf][(?P<vrf>.*)][address_family][(?P<af>.*)]", ["info", "vrf", "(?P<vrf>.*)", "address_family", "(?P<af>.*)"]),
    ("[vrf][(?P<vrf>.*)][address_family][ipv4 unicast][router_id]",
     ["vrf", "(?P<vrf>.*)", "address_family", "ipv4 unicast", "router_id"]),
    ("info[interface][(?P<intf>[\\w\\/\\.]+)][ipv4]", ["info", "interface", "(?P<intf>[\\w\\/\\.]+)", "ipv4"]),
    ("info vrf", ["info", "vrf"]),
    ("", []),
    ("[]", []),
    ("[a b c]", ["a b c"]),
    ("[a  b]", ["a  b"]),
    ("[a\tb]", ["a", "b"]),
    ("[a~b]", ["a~b"]),
    ("[a~b][a b]", ["a b", "a b"]),
    ("[(?P<x>a b)]", ["(?P<x>a", "b)"]),
    ("[(?P<v>.*)][x][(?P<v>.*)]", ["(?P<v>.*)", "x", "(?P<v>.*)"]),
    ("[(?P<x>(a|b))]", ["(?P<x>(a|b))"]),
    ("[0]", ["0"]),
])
def test_str_to_list_splits_paths_into_segments(text, segments):
    result = leaf()._str_to_list(text)
    assert isinstance(result, collections.deque) and list(result) == segments


def test_str_to_list_takes_text_only():
    with pytest.raises(TypeError):
        leaf()._str_to_list(["a"])


def test_normalize_converts_paths_and_merges_callables_into_the_ops_mapping():
    own = {"mine": len, "shared": str}
    lf = leaf(src="a[b]", dest="x[y]", callables=own)
    ops_callables = {"shared": int, "other": abs}
    lf._normalize(callables=ops_callables)
    assert lf._made is True and list(lf.src) == ["a", "b"] and list(lf.dest) == ["x", "y"]
    assert lf.callables is ops_callables and ops_callables == {"shared": str, "other": abs, "mine": len}
    kept = leaf(callables=own)
    kept._normalize(callables={})
    assert kept.callables is own
    with pytest.raises(TypeError):
        lf._normalize(callables=None)  # a second conversion meets segment queues


# ------------------------------------------------------------------------------------------------
# Attribute filter

SRC = "vrf[(?P<vrf>.*)][address_family][(?P<af>.*)][router_id]"
DEST = "info[vrf][(?P<vrf>.*)][address_family][(?P<af>.*)][router_id]"


@pytest.mark.parametrize("attributes, result, dest, src", [
    ([], True, None, None),
    (["info"], "[info]", None, None),
    (["info[vrf][(.*)][address_family]"], "[info][vrf][address_family]", None, None),
    (["info[vrf][default][address_family]"], "[info][vrf][address_family]",
     ["info", "vrf", "default", "address_family", "(?P<af>.*)", "router_id"],
     ["vrf", "default", "address_family", "(?P<af>.*)", "router_id"]),
    (["info[vrf][(def.*)]"], None, None, None),
    (["info[interface]"], None, None, None),
    (["info[vrf][(?P<vrf>.*)]"], "[info][vrf][(?P<vrf>.*)]", None, None),
    (["info[info]", "info[vrf]"], "[info][info][vrf]", None, None),
])
def test_validate_keeps_narrows_or_drops_the_leaf(attributes, result, dest, src):
    lf = prepared(SRC, DEST, attributes)
    assert lf._validate() == result
    assert list(lf.dest) == (dest or list(leaf()._str_to_list(DEST)))
    assert list(lf.src) == (src or list(leaf()._str_to_list(SRC)))


@pytest.mark.parametrize("attributes", [["(.*)"], [""], ["(.*)", "info[interface]"]])
def test_validate_keeps_a_leaf_whose_passing_path_collects_nothing(attributes):
    assert prepared(SRC, DEST, attributes)._validate()


def test_validate_narrows_only_for_the_path_that_passes():
    lf = prepared(SRC, DEST, ["info[vrf][default][x]", "info[vrf][mgmt]"])
    assert lf._validate() == "[info][vrf][info][vrf]"
    assert list(lf.dest)[2] == "mgmt" and list(lf.src)[1] == "mgmt"
    longer = prepared(SRC, DEST, ["info[vrf][default][address_family][ipv4][router_id][id]"])
    assert longer._validate() is None
    assert list(longer.dest) == list(leaf()._str_to_list(DEST))


@pytest.mark.parametrize("requested, kept, narrowed", [("default", False, None), ("12abc", True, "12abc")])
def test_validate_matches_named_groups_at_the_start_of_the_requested_key(requested, kept, narrowed):
    lf = prepared("[(?P<id>\\d+)]", "info[(?P<id>\\d+)]", ["info[%s]" % requested])
    assert bool(lf._validate()) is kept
    if narrowed:
        assert list(lf.dest) == ["info", narrowed] and list(lf.src) == [narrowed]


def test_validate_accepts_a_callable_placeholder_and_formats_references():
    lf = prepared("[(?P<intf>{conv})]", "info[(?P<intf>{conv})]", ["info[Eth1]"])
    lf.callables = {"conv": str.lower}
    assert lf._validate() == "[info]"
    named = prepared("[x]", "info[{self.name}]", ["info[R1]"], parent=Holder(name="R1"))
    assert named._validate() == "[info][R1]"


@pytest.mark.parametrize("attributes, src, message", [
    (["info[(]"], SRC, "^'\\(' is not a valid regex expression$"),
    (["info[vrf][default]"], "vrf[x]", "^'\\(\\?P<vrf>\\.\\*\\)' does not exists in 'src' deque\\(\\['vrf', 'x'\\]\\)$"),
    # the source as this path has narrowed it so far
    (["info[vrf][default][address_family][ipv4]"], "vrf[(?P<vrf>.*)]",
     "^'\\(\\?P<af>\\.\\*\\)' does not exists in 'src' deque\\(\\['vrf', 'default'\\]\\)$"),
])
def test_validate_errors(attributes, src, message):
    lf = prepared(src, DEST, attributes)
    with pytest.raises(ValueError, match=message) as error:
        lf._validate()
    assert error.value.__cause__ is not None


def test_validate_narrowing_a_reference_the_destination_does_not_hold():
    # the named group comes from a reference segment's expansion: the queue has no such segment
    lf = prepared("[(?P<v>.*)]", "info[{self.x}]", ["info[abc]"], parent=Holder(x="(?P<v>.*)"))
    with pytest.raises(ValueError, match=r"^'\(\?P<v>\.\*\)' is not in deque$"):
        lf._validate()
    assert list(lf.dest) == ["info", "{self.x}"] and list(lf.src) == ["(?P<v>.*)"]


def test_validate_bad_destination_pattern():
    lf = prepared("[(?P<a>[)]", "info[(?P<a>[)]", ["info[x]"])
    with pytest.raises(ValueError, match=r"is not a valid regex expression"):
        lf._validate()


def test_maker_module_surface():
    assert maker_mod.DEFAULT_PARSER_ABSTRACTION == {"revision": None}
    assert maker_mod.log.name == "skelda.ops.base.maker"
    assert Leaf.__doc__ == "Object mentioning where to take the information and where to store it"
    assert Maker.add_leaf.__doc__ == "Add a leaf to Maker"


def test_a_product_kept_by_a_value_it_expands_is_collected():
    holder = Holder()
    holder.walk = _product_dict({"a": [holder, 2]})
    assert next(holder.walk) == {"a": holder}  # started: it holds the dictionary, its keys and lists
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None

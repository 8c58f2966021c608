"""Ops maker: the source walk, destination building, tagged dictionaries and filling the ops object."""
import collections
import copy
import logging
import pickle
import weakref

import dill
import jsonpickle
import pytest

from _makerfix import Holder
from skelda.ops.base.exceptions import InvalidDest
from skelda.ops.base.maker import AttributesOptions, CmdDict, Leaf, _list_to_dict, _merge_dict, keep_going

X, Y = "cmd-x", "cmd-y"


def leaf(src="", dest="attr", parent=None, callables=None, action=None, monitor=()):
    lf = Leaf(parent=parent or Holder(), cmd=X, device=None, src=src, dest=dest, attributes=[], outputs={},
              keys=[], callables=callables, action=action)
    lf._normalize(callables=None)
    lf.monitor_groups = set(monitor)
    return lf


def walk(src, output, **kwargs):
    lf = leaf(src=src, **kwargs)
    return lf._parse_single_src(output, src=lf.src)


def branches(options):
    return [(list(b.variables), list(b.key), b.output) for b in options.items]


def tagged(d):
    """The tag tables of a nested CmdDict, as a plain nested structure."""
    return {"tags": dict(d.leaf_dict), **{k: tagged(v) for k, v in d.items() if isinstance(v, CmdDict)}}


class Shown(str):
    """A text key whose str() shows something else."""

    def __str__(self):
        return "shown"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class Masked:
    """An object whose class cannot be read, so isinstance() raises on it."""

    @property
    def __class__(self):
        raise RuntimeError("masked")


OUTPUT = {"vrf": {"default": {"neighbor": {"1.1.1.1": {"up": True}, "2.2.2.2": {"up": False}}},
                  "mgmt": {"neighbor": {"3.3.3.3": {"up": True}}},
                  "empty": {}}}


# ------------------------------------------------------------------------------------------------
# Source walk

def test_walk_returns_the_value_or_the_output_itself():
    assert walk("", OUTPUT) is OUTPUT
    assert walk("vrf[mgmt][neighbor]", OUTPUT) == {"3.3.3.3": {"up": True}}
    assert walk("[{self.v}]", {"mgmt": 1}, parent=Holder(v="mgmt")) == 1


def test_walk_fans_out_over_regex_segments():
    result = walk("vrf[(?P<vrf>.*)][neighbor][(?P<nbr>.*)][up]", OUTPUT)
    assert isinstance(result, AttributesOptions)
    assert branches(result) == [(["vrf", "nbr"], ["default", "1.1.1.1"], True),
                                (["vrf", "nbr"], ["default", "2.2.2.2"], False),
                                (["vrf", "nbr"], ["mgmt", "3.3.3.3"], True)]
    assert isinstance(result.items[0].variables, collections.deque)


@pytest.mark.parametrize("src, output, expected", [
    ("[(?P<vrf>def)]", {"default": 1, "def2": 2, "def": 3, "xdef": 4}, [["default"], ["def2"], ["def"]]),
    ("[(?P<id>.*)]", {1: "a"}, [[1]]),
    ("[(?P<k>.*)]", {}, []),
    ("[(?P<k>{nope})]", {}, []),
    ("[(?P<k>{a}{b})]", {"{a}{b}x": 1, "b": 2}, [["{a}{b}x"]]),
    ("[(?P<k>ab)]", {Shown("abc"): 1, Shown("zzz"): 2}, [["abc"]]),  # text keys are matched as they are
    ("[(?P<k>.*)]", {Shown("x"): 1, 7: 2, "": 3}, [["x"], [7], [""]]),
    ("[(?P<k>a)(?P<j>.*)]", {"ab": 1, "b": 2}, [["ab"]]),
])
def test_walk_regex_level_selection(src, output, expected):
    assert [b[1] for b in branches(walk(src, output))] == expected


def test_walk_selects_through_a_named_callable():
    result = walk("[(?P<intf>{conv})][x]", {"Eth1": {"x": 1}, "skip": {"x": 2}, "zero": {"x": 3}},
                  callables={"conv": lambda k: None if k == "skip" else (0 if k == "zero" else k.lower())})
    assert branches(result) == [(["intf"], ["eth1"], 1), (["intf"], [0], 3)]
    with pytest.raises(ValueError, match=r"^'2' is not defined in 'callables' dictionary$"):
        walk("[(?P<id>\\d{2})]", {"12": 1})


@pytest.mark.parametrize("level", [[1, 2], "text", 5])
def test_walk_regex_over_a_non_dictionary_level(level):
    assert branches(walk("[a][(?P<v>.*)]", {"a": level})) == [(["v"], [level], "__remove__")]


def test_walk_rest_of_path_over_a_non_dictionary_level():
    with pytest.raises(NameError, match="Cannot find 'x'"):
        walk("[a][(?P<v>.*)][x]", {"a": [1]})
    # the rest walked over the level is a walk of its own: its branches carry only its own levels
    (outer,) = walk("[(?P<o>.*)][(?P<a>.*)][(?P<b>.*)]", {"k": ["x"]}).items
    assert list(outer.variables) == ["o", "a"] and outer.key[0] == "k" and outer.output == "__remove__"
    assert branches(outer.key[1]) == [(["b"], [["x"]], "__remove__")]


def test_walk_drops_keys_whose_sub_walk_fails_and_skips_empty_inner_levels():
    result = walk("vrf[(?P<vrf>.*)][neighbor][(?P<nbr>.*)]", OUTPUT)
    assert [b[1] for b in branches(result)] == [["default", "1.1.1.1"], ["default", "2.2.2.2"], ["mgmt", "3.3.3.3"]]
    result = walk("[(?P<k>.*)][x]", {"a": {"x": 1}, "b": {}, "c": "{self.nope}"})
    assert branches(result) == [(["k"], ["a"], 1)]


def test_walk_value_errors_below_a_key_stop_the_walk():
    with pytest.raises(ValueError, match="'f' is not defined"):
        walk("[(?P<a>.*)][(?P<b>{f})]", {"a": {"b": 1}})


@pytest.mark.parametrize("src, output, error, message", [
    ("[1]", {1: "a"}, NameError, "^Cannot find '1' in '{1: 'a'}'$"),
    ("[a][0]", {"a": [1]}, NameError, "^Cannot find '0' in '\\[1\\]'$"),
    ("[{name}]", {}, TypeError, "^Attribute substitution is only possible for 'self' object, not for '{name}' object$"),
    ("[{self.v}]", {"a": 1}, KeyError, "R1 is not a valid key for {'a': 1}"),
    ("[(?P<a>[)]", {"a": 1}, Exception, "^\\(\\?P<a>\\[\\) is not a valid regex expression$"),
    ("[(a)]", {"a": 1}, IndexError, ""),
])
def test_walk_errors(src, output, error, message):
    with pytest.raises(error, match=message) as raised:
        walk(src, output, parent=Holder(v="R1"))
    assert type(raised.value) is error


def test_walk_and_build_raise_what_isinstance_raises():
    with pytest.raises(RuntimeError, match="^masked$"):
        walk("[(?P<k>.*)]", {"a": Masked()})
    with pytest.raises(RuntimeError, match="^masked$"):
        build("[x]", Masked())
    # copies go by the value's own type
    value = _list_to_dict([["x"]], [Masked()], X)
    assert type(copy.deepcopy(value)["x"][0]) is type(value["x"][0])


# A lone surrogate stands for an undecodable byte of device output: keys, paths and group names holding
# one are reported as Python reports them.
@pytest.mark.parametrize("src, monitor, error, message", [
    ("[\udcff]", (), NameError, "Cannot find '\udcff' in '{'a': {'\\udcff': 1, 'b': 2}}'"),
    ("[{\udcff}]", (), TypeError,
     "Attribute substitution is only possible for 'self' object, not for '{\udcff}' object"),
    ("[a][(?P<x>\udcff[)]", (), Exception, "(?P<x>\udcff[) is not a valid regex expression"),
], ids=["key", "reference", "pattern"])  # ids in plain text: the workers pass them on as UTF-8
def test_walk_errors_name_texts_holding_lone_surrogates(src, monitor, error, message):
    with pytest.raises(error) as raised:
        walk(src, {"a": {"\udcff": 1, "b": 2}}, monitor=monitor)
    assert str(raised.value) == message


def test_walk_monitor_group_with_several_branches_raises_invalid_dest():
    with pytest.raises(InvalidDest, match="^'nbr' was not provided in 'dest' but was provided in 'src'. This is only "
                                          "valid if 'nbr' only returned one branch of value, but it has 2 branches$"):
        walk("vrf[default][neighbor][(?P<nbr>.*)]", OUTPUT, monitor={"nbr"})
    assert len(walk("vrf[mgmt][neighbor][(?P<nbr>.*)]", OUTPUT, monitor={"nbr"}).items) == 1
    # the outer level counts no plain branch of its own
    assert len(walk("vrf[(?P<vrf>.*)][neighbor][(?P<n>.*)]", OUTPUT, monitor={"vrf"}).items) == 3
    # below an accepted key the error only drops that key (the class is no ValueError)
    assert [b[1] for b in branches(walk("vrf[(?P<vrf>.*)][neighbor][(?P<nbr>.*)]", OUTPUT, monitor={"nbr"}))] == [
        ["mgmt", "3.3.3.3"]]


# ------------------------------------------------------------------------------------------------
# Tagged dictionaries

def test_keep_going_tags_leaf_keys_with_the_command():
    source = {"a": 1, "b": {"c": 2}, "l": [{"x": 1}], "e": {}}
    result = keep_going(source, X)
    assert result == source and type(result) is CmdDict and type(result["b"]) is CmdDict
    assert tagged(result) == {"tags": {"a": X, "l": X}, "b": {"tags": {"c": X}}, "e": {"tags": {}}}
    assert result["b"] is not source["b"] and result["l"] is source["l"]
    retagged = keep_going(result, Y)
    assert tagged(retagged)["b"] == {"tags": {"c": Y}}


@pytest.mark.parametrize("path, output, expected, tags", [
    ([["a", "b", "c"]], 5, {"a": {"b": {"c": 5}}}, {"tags": {}, "a": {"tags": {}, "b": {"tags": {"c": X}}}}),
    ([["a"]], {"x": 1}, {"a": {"x": 1}}, {"tags": {}, "a": {"tags": {"x": X}}}),
    ([["a", "b"], ["a", "c"]], 1, {"a": {"b": 1, "c": 1}}, {"tags": {}, "a": {"tags": {"b": X, "c": X}}}),
    ([], 1, {}, {"tags": {}}),
    ([[]], 1, {}, {"tags": {}}),
])
def test_list_to_dict_builds_tagged_paths(path, output, expected, tags):
    result = _list_to_dict(path, output, X)
    assert result == expected and tagged(result) == tags


def test_cmd_dict_is_a_dict_whose_tags_stay_out_of_equality():
    d = CmdDict({"a": 1}, b=2)
    d.leaf_dict["a"] = X
    assert d == {"a": 1, "b": 2} and repr(d) == "{'a': 1, 'b': 2}" and isinstance(d, dict)
    assert CmdDict(d).leaf_dict == {}
    with pytest.raises((TypeError, ValueError)):
        CmdDict(5)


def test_merge_dict_overrides_take_the_new_tag(caplog):
    a = keep_going({"k": 1, "same": [1], "only_a": 0, "n": {"x": 1}}, X)
    b = keep_going({"k": 2, "same": [1], "n": {"x": 1, "y": 2}, "new": 3, "sub": {"z": 1}}, Y)
    same_before = a["same"]
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        assert _merge_dict(a, b) is a
    assert a == {"k": 2, "same": [1], "only_a": 0, "n": {"x": 1, "y": 2}, "new": 3, "sub": {"z": 1}}
    assert a["same"] is same_before and a["sub"] is b["sub"]
    assert a.leaf_dict == {"k": Y, "same": X, "only_a": X, "new": Y}
    assert a["n"].leaf_dict == {"x": X, "y": Y}
    assert [r.getMessage() for r in caplog.records] == ["Maker overriding k value 1 with 2"]


def test_merge_dict_logs_overrides_in_key_order_depth_first(caplog):
    a = keep_going({"x": {"p": 1, "q": 1}, "y": 1}, X)
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        _merge_dict(a, {"x": {"q": 2, "p": 2}, "y": {"z": 1}})
    assert [r.getMessage() for r in caplog.records] == [
        "Maker overriding q value 1 with 2", "Maker overriding p value 1 with 2",
        "Maker overriding y value 1 with {'z': 1}"]


def test_merge_dict_override_without_tag_drops_the_old_one():
    a = keep_going({"k": 1}, X)
    _merge_dict(a, keep_going({"k": {"deep": 1}}, Y))
    assert a == {"k": {"deep": 1}} and a.leaf_dict == {}


def test_merge_dict_accepts_plain_dictionaries():
    a = {"k": 1}
    assert _merge_dict(a, {"new": {"x": 1}, "k": 2}) == {"k": 2, "new": {"x": 1}}
    tagged_a = keep_going({"k": 1}, X)
    _merge_dict(tagged_a, {"other": 2})
    assert tagged_a.leaf_dict == {"k": X}


def test_cmd_dict_survives_copies_and_serialisers():
    value = _list_to_dict([["vrf", "default", "x"]], [1, {"a": 2}], X)
    for clone in (copy.deepcopy(value), pickle.loads(pickle.dumps(value)), dill.loads(dill.dumps(value))):
        assert clone == value and type(clone) is CmdDict
        assert tagged(clone) == tagged(value)
        assert clone["vrf"]["default"]["x"] is not value["vrf"]["default"]["x"]
    restored = jsonpickle.decode(jsonpickle.encode(value))
    assert restored == value and type(restored["vrf"]) is CmdDict
    assert restored["vrf"]["default"].leaf_dict == {"x": X}


def test_deepcopy_keeps_shared_objects_shared():
    shared = [1]
    value = CmdDict(a=shared, b=shared)
    clone = copy.deepcopy(value)
    assert clone["a"] is clone["b"] and clone["a"] is not shared


class _Replacing:
    """Its copy replaces the owner's values, freeing the list already copied and making new ones."""

    def __init__(self, owner):
        self.owner = owner

    def __deepcopy__(self, memo):
        self.owner["a"] = None
        self.owner["c"] = [2]
        return "replaced"


def test_deepcopy_keeps_originals_alive_so_a_reused_address_gets_its_own_copy():
    value = CmdDict()
    value["a"] = [1]
    value["b"] = _Replacing(value)
    value["c"] = None
    clone = copy.deepcopy(value)
    assert clone["a"] == [1] and clone["b"] == "replaced" and clone["c"] == [2]


class _Emptying:
    def __init__(self, victim):
        self.victim = victim

    def __deepcopy__(self, memo):
        self.victim.clear()
        return "emptied"


def test_deepcopy_of_a_list_emptied_meanwhile_stops_as_python_does():
    items = [None, 1, 2]
    items[0] = _Emptying(items)
    clone = copy.deepcopy(CmdDict(x=items))
    assert clone["x"] == ["emptied"]


# ------------------------------------------------------------------------------------------------
# Destination building

def opts(*rows):
    options = AttributesOptions()
    for variables, keys, output in rows:
        options.create_branch(variables[0], keys[0])
        branch = options.items[-1]
        for v, k in zip(variables[1:], keys[1:]):
            branch.variables.append(v)
            branch.key.append(k)
        branch.output = output
    return options


def build(dest, output, **kwargs):
    lf = leaf(dest="attr" + dest, **kwargs)
    rest = collections.deque(list(lf.dest)[1:])
    return lf._build_dest(dest=rest, output=output)


def double(x):
    return x * 2


def test_build_single_values():
    assert build("", 5, action=double) == 10
    result = build("[a][b]", 5, action=double)
    assert result == {"a": {"b": 10}} and type(result) is CmdDict
    assert tagged(result) == {"tags": {}, "a": {"tags": {"b": X}}}


def test_build_one_or_more_branches_without_destination_segments():
    assert build("", opts((["v"], ["a"], 3)), action=double) == 6
    with pytest.raises(InvalidDest, match="^The output contains more than 1 branch, but no regex was provided in "
                                          "the dest$"):
        build("", opts((["v"], ["a"], 3), (["v"], ["b"], 4)))
    with pytest.raises(Exception, match=r"^No matching output for 'deque\(\[\]\)'$"):
        build("", AttributesOptions())


def test_build_branches_keyed_by_groups_later_keys_first():
    two = opts((["vrf"], ["default"], 1), (["vrf"], ["mgmt"], 2))
    result = build("[vrf][(?P<vrf>.*)][x]", two, action=double)
    assert result == {"vrf": {"mgmt": {"x": 4}, "default": {"x": 2}}}
    assert list(result["vrf"]) == ["mgmt", "default"]
    filtered = opts((["vrf"], ["default"], 1), (["vrf"], ["mgmt"], 2))
    assert build("[vrf][(?P<vrf>mg.*)][x]", filtered) == {"vrf": {"mgmt": {"x": 2}}}
    assert [b.key[0] for b in filtered.items] == ["mgmt"]  # the branch set itself is filtered


def test_build_filters_every_branch_and_matches_text_forms():
    three = opts((["k"], ["a1"], 1), (["k"], ["b1"], 2), (["k"], ["b2"], 3))
    assert build("[(?P<k>a.*)]", three) == {"a1": 1}
    assert build("[(?P<k>Eth)]", opts((["k"], ["Ethernet1"], 1))) == {"Ethernet1": 1}
    assert build("[(?P<k>10)]", opts((["k"], [100], 1))) == {100: 1}
    assert build("[(?P<k>z)]", opts((["k"], ["a"], 1))) == {} and type(build("[(?P<k>z)]", opts((["k"], ["a"], 1)))) is dict
    # the destination tests str() of a key, even of a text key and for a pattern that takes any text
    assert build("[(?P<k>sh)]", opts((["k"], [Shown("abc")], 1), (["k"], [Shown("shx")], 2))) == {"abc": 1, "shx": 2}
    with pytest.raises(RuntimeError, match="no text"):
        build("[(?P<k>.*)]", opts((["k"], [Unprintable()], 1)))
    with pytest.raises(RuntimeError, match="no text"):
        walk("[(?P<k>.*)]", {Unprintable(): 1})


def test_build_filtering_is_not_undone_by_a_later_error():
    options = opts((["k"], ["a1"], 1), (["k"], ["b1"], 2), (["z"], ["a2"], 3), (["k"], ["b2"], 4))
    with pytest.raises(ValueError, match="^'k' is not in the possible group of choice"):
        build("[(?P<k>a.*)]", options)
    assert [b.key[0] for b in options.items] == ["a1", "a2", "b2"]


def test_build_earlier_branch_wins_conflicts(caplog):
    same = opts((["k", "n"], ["a", "1"], "first"), (["k", "n"], ["a", "2"], "second"))
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        assert build("[(?P<k>.*)]", same) == {"a": "first"}
    assert [r.getMessage() for r in caplog.records] == ["Maker overriding a value second with first"]


def reference_build(dest, options):
    """Destination building done the plain way: one tagged path per branch, merged in branch order."""
    partials = []
    paths = [[] for _ in options.items]
    for i, segment in enumerate(dest):
        last = i == len(dest) - 1
        for branch, path in zip(options.items, paths):
            if segment.startswith("(?"):
                key = branch.key[list(branch.variables).index(segment[4:segment.index(">")])]
                if last and branch.output == "__remove__":
                    partials.append(_list_to_dict([path], key, X))
                    continue
            else:
                key = segment
            path.append(key)
            if last:
                partials.append(_list_to_dict([path], copy.deepcopy(branch.output), X))
    result = {}
    for partial in partials:
        result = _merge_dict(copy.deepcopy(partial), result)
    return result


def layout(d):
    """Keys in order, tags and types of a nested dictionary, level by level."""
    if not isinstance(d, dict):
        return d
    return (type(d).__name__, [(k, layout(v)) for k, v in d.items()], dict(getattr(d, "leaf_dict", {})))


@pytest.mark.parametrize("seed", range(150))
def test_build_gives_what_merging_the_branches_one_by_one_gives(seed):
    import random
    rnd = random.Random(seed)
    values = [1, 2, True, "__remove__", {"p": 1}, {"p": 2, "q": {"r": 3}}, {"q": 5}, {"q": {"s": 1}}, {}, [1]]
    rows = [(["a", "b"], [rnd.choice("xyz"), rnd.choice([1, "w"])], rnd.choice(values))
            for _ in range(rnd.randint(1, 9))]
    dest = rnd.choice([["(?P<a>.*)"], ["(?P<b>.*)", "k"], ["t", "(?P<a>.*)", "(?P<b>.*)"],
                       ["(?P<b>.*)", "(?P<a>.*)"], ["s", "(?P<a>.*)", "u"]])
    expected = reference_build(dest, opts(*rows))
    assert layout(build("".join("[%s]" % s for s in dest), opts(*rows))) == layout(expected)


def test_build_removed_marker_makes_the_key_the_value():
    assert build("[info][(?P<name>.*)]", opts((["name"], ["loop0"], "__remove__")), action=str.upper) == {"info": "LOOP0"}
    only = build("[(?P<name>.*)]", opts((["name"], ["loop0"], "__remove__")))
    assert only == {} and type(only) is CmdDict
    assert build("[info][x]", opts((["name"], ["loop0"], "__remove__"))) == {"info": {"x": "__remove__"}}


def test_build_format_segments_and_callable_placeholders():
    parent = Holder(name="R1")
    assert build("[{self.name}][(?P<k>.*)]", opts((["k"], ["a"], 1)), parent=parent) == {"R1": {"a": 1}}
    with pytest.raises(KeyError):
        build("[{other}][x]", 1)
    keep = opts((["k"], ["a"], 1), (["k"], [None], 2))
    assert build("[(?P<k>{f})]", keep, callables={"f": str}) == {"a": 1}
    with pytest.raises(ValueError, match="^'f' is not defined in 'callables' dictionary$"):
        build("[(?P<k>{f})]", opts((["k"], ["a"], 1)))


@pytest.mark.parametrize("dest, output, error, message", [
    ("[(?P<k>[)]", opts((["k"], ["a"], 1)), ValueError, "is not a valid regex expression"),
    ("[(?P<z>.*)]", opts((["k"], ["a"], 1)), ValueError, "^'z' is not in the possible group of choice: "
                                                         "'deque\\(\\['k'\\]\\)'$"),
    ("[(?:a)]", opts((["k"], ["a"], 1)), IndexError, ""),
    ("[(?P<k>[)]", 5, Exception, "is not a valid regex expression"),
    ("[(?P<k>.*)]", 5, Exception, ""),
])
def test_build_errors(dest, output, error, message):
    with pytest.raises(error, match=message) as raised:
        build(dest, output)
    # the class decides whether a learning run ends or only skips the leaf
    assert type(raised.value) is error or error is InvalidDest


def test_build_merges_uncopyable_partials_as_they_are():
    class Uncopyable:
        def __deepcopy__(self, memo):
            raise RuntimeError("no copies")

    value = Uncopyable()
    assert build("[(?P<k>.*)]", opts((["k"], ["a"], value)))["a"] is value


# ------------------------------------------------------------------------------------------------
# Filling the ops object

def filled(src, dest, output, parent=None, **kwargs):
    lf = leaf(src=src, dest=dest, parent=parent or Holder(), **kwargs)
    lf.output = output
    lf.make()
    return lf


def test_make_creates_then_merges_the_attribute():
    parent = Holder()
    first = filled("vrf[(?P<vrf>.*)][neighbor][(?P<n>.*)][up]", "info[(?P<vrf>.*)][(?P<n>.*)]", OUTPUT, parent)
    assert parent.info == {"mgmt": {"3.3.3.3": True}, "default": {"2.2.2.2": False, "1.1.1.1": True}}
    assert first.monitor_groups == set() and list(first.dest)[0] == "info"
    old = parent.info
    filled("vrf[mgmt][neighbor][3.3.3.3][up]", "info[mgmt][3.3.3.3]", {"vrf": {"mgmt": {"neighbor": {
        "3.3.3.3": {"up": False}}}}}, parent)
    assert parent.info["mgmt"]["3.3.3.3"] is False and old["mgmt"]["3.3.3.3"] is True
    assert parent.info["default"] == {"2.2.2.2": False, "1.1.1.1": True}
    assert first._keys == ["info"]  # each leaf got its own list here


def ids_of(value):
    """The identities of every container within a value, with the value's own."""
    found = {id(value)} if isinstance(value, (dict, list)) else set()
    for inner in (value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()):
        found |= ids_of(inner)
    for inner in getattr(value, "__dict__", {}).values():
        found |= ids_of(inner)
    return found


class Copied:
    """A value copy.deepcopy copies through its own hook."""

    copies = 0

    def __deepcopy__(self, memo):
        Copied.copies += 1
        return Copied()

    def __eq__(self, other):
        return type(other) is Copied


@pytest.mark.parametrize("extra", [
    {},
    {"plain": {"p": [1, {"q": 2}]}},
    {"custom": Copied()},
    {"tuple": (1, [2])},
    {"odd": CmdDict(z=1)},
])
def test_make_merges_into_a_copy_as_deepcopy_makes_it(extra):
    """The attribute a merge replaces is copied as copy.deepcopy copies it: shared objects stay shared,
    a level's own attributes are copied too, and nothing of the old value is in the new one."""
    parent = Holder()
    filled("vrf[(?P<vrf>.*)][neighbor][(?P<n>.*)][up]", "info[(?P<vrf>.*)][(?P<n>.*)]", OUTPUT, parent)
    shared = [1, 2]
    parent.info["default"]["list"] = shared
    parent.info["mgmt"]["list"] = shared
    parent.info["mgmt"].note = ["own", "attribute"]
    parent.info.update(extra)
    if "odd" in extra:
        parent.info["odd"].leaf_dict = {"z": X}
        parent.info["odd"].__deepcopy__ = lambda memo: "copied by the instance's own hook"
    old, old_ids = parent.info, ids_of(parent.info)
    expected = copy.deepcopy(old)
    copies = Copied.copies
    filled("[x]", "info[mgmt][x]", {"x": 5}, parent)
    new = parent.info
    _merge_dict(expected, keep_going({"mgmt": {"x": 5}}, X))
    assert new == expected and tagged(new) == tagged(expected)
    assert new["default"]["list"] is new["mgmt"]["list"] and new["mgmt"]["list"] is not shared
    assert new["mgmt"].note == ["own", "attribute"] and new["mgmt"].note is not old["mgmt"].note
    assert not ids_of(new) & old_ids
    assert "x" not in old["mgmt"] and old["default"]["list"] is shared
    assert Copied.copies - copies == (1 if "custom" in extra else 0)


@pytest.mark.parametrize("hold, unchanged", [
    (lambda info: None, None),
    (lambda info: info["mgmt"], lambda held: "x" not in held),
    (lambda info: weakref.ref(info["mgmt"]), lambda held: held() is None),
    (lambda info: vars(info["mgmt"]), lambda held: "x" not in held["leaf_dict"]),
    (lambda info: info["mgmt"].leaf_dict, lambda held: "x" not in held),
    (lambda info: info["default"]["list"], lambda held: held == [1]),
], ids=["nothing", "level", "weak reference", "level's __dict__", "tags", "list"])
def test_make_merges_as_into_a_copy_whatever_else_holds_a_part(hold, unchanged):
    """A merge gives the same value whether the attribute is copied first or not, and whoever holds a
    part of the old value (a level, its tags, its __dict__, a weak reference to it) still sees it unchanged."""
    parent, twin = Holder(), Holder()
    filled("vrf[(?P<vrf>.*)][neighbor][(?P<n>.*)][up]", "info[(?P<vrf>.*)][(?P<n>.*)]", OUTPUT, parent)
    parent.info["default"]["list"] = [1]
    twin.info = copy.deepcopy(parent.info)
    kept = twin.info  # held elsewhere: this one is merged into a copy
    held = hold(parent.info)
    for target in (parent, twin):
        filled("[x]", "info[mgmt][x]", {"x": 5}, target)
        filled("[l]", "info[default][list]", {"l": [1, 2]}, target)
    assert layout(parent.info) == layout(twin.info) and tagged(parent.info) == tagged(twin.info)
    assert kept is not twin.info and "x" not in kept["mgmt"]
    if unchanged is not None:
        assert unchanged(held)


def sharing(value, seen=None, path=()):
    """Where each container within a value was first met, for each place it is met: the value's
    pattern of shared objects, which two equal values may not have in common."""
    seen = {} if seen is None else seen
    if not isinstance(value, (dict, list)):
        return []
    found = [(path, seen.setdefault(id(value), path))]
    for key, inner in (value.items() if isinstance(value, dict) else enumerate(value)):
        found += sharing(inner, seen, path + (key,))
    return found


def test_placed_values_are_copied_as_deepcopy_copies_their_tagged_form():
    shared_list = [1, {"deep": 2}]
    shared_level = {"l": [1, {"deep": 2}], "n": {"m": 3}}  # its list is held by it alone
    value = {"a": shared_level, "b": shared_level, "c": shared_list, "d": shared_list, "e": {}}
    parent = Holder()
    filled("[v]", "info[x]", {"v": value}, parent)
    expected = copy.deepcopy(keep_going(value, X))
    got = parent.info["x"]
    assert layout(got) == layout(expected) and sharing(got) == sharing(expected)
    assert got["a"] is not got["b"] and got["a"]["l"] is got["b"]["l"] and got["c"] is got["d"]
    assert not ids_of(got) & ids_of(value)


def test_placed_values_tag_through_a_tags_property_the_level_class_is_given(monkeypatch):
    """A level class whose `leaf_dict` is a property has each placed level's tags set and read through it."""
    tables = {}

    def set_tags(level, table):
        tables[id(level)] = dict(table)  # a table of its own: tags written into the one set are lost

    monkeypatch.setattr(CmdDict, "leaf_dict", property(lambda level: tables[id(level)], set_tags), raising=False)
    parent = Holder()
    filled("[v]", "info[x]", {"v": {"a": {"b": 1}, "c": 2}}, parent)
    placed = parent.info["x"]
    assert placed.leaf_dict == {"c": X} and placed["a"].leaf_dict == {"b": X}


class Peeking:
    """A value whose comparison looks at the attribute being merged: it must see it as it was."""

    seen, parent = [], None

    def __eq__(self, other):
        Peeking.seen.append(dict(Peeking.parent.info["mgmt"]))
        return False

    __hash__ = object.__hash__


def test_a_merge_that_runs_python_code_goes_into_a_copy():
    parent = Holder()
    filled("[m]", "info[mgmt]", {"m": {"a": 1}}, parent)
    Peeking.seen, Peeking.parent = [], parent
    filled("[m]", "info[mgmt]", {"m": {"z": 5, "a": Peeking()}}, parent)
    assert Peeking.seen == [{"a": 1}]  # compared while the old value still stood, whole
    assert parent.info["mgmt"]["z"] == 5 and isinstance(parent.info["mgmt"]["a"], Peeking)


class HookedLeaf(Leaf):
    """Records the walk and the build it is asked for, then does them as the stock leaf does."""

    def _parse_single_src(self, output, src, option=None):
        self.calls.append("walk")
        return super()._parse_single_src(output, src, option)

    def _build_dest(self, dest, output):
        self.calls.append(("build", list(dest), type(output).__name__))
        return super()._build_dest(dest, output)


def test_make_calls_a_subclass_walk_and_build():
    lf = HookedLeaf(parent=Holder(), cmd=X, device=None, src="vrf[(?P<v>.*)][neighbor][(?P<n>.*)][up]",
                    dest="info[(?P<v>.*)][(?P<n>.*)]", attributes=[], outputs={}, keys=[])
    lf.calls = []
    lf._normalize(callables=None)
    lf.output = OUTPUT
    lf.make()
    assert lf.calls == ["walk", ("build", ["(?P<v>.*)", "(?P<n>.*)"], "AttributesOptions")]
    assert lf.parent.info == {"mgmt": {"3.3.3.3": True}, "default": {"2.2.2.2": False, "1.1.1.1": True}}


def test_make_calls_a_build_set_on_the_leaf_itself():
    lf = filled("[a]", "info[x]", {"a": 1})
    seen = []
    lf._build_dest = lambda dest, output: seen.append((list(dest), output)) or {"x": 2}
    lf.make()
    assert seen == [(["x"], 1)] and lf.parent.info == {"x": 2}


def test_make_merging_equal_values_logs_nothing(caplog):
    parent = Holder()
    source = {"a": {"x": 1, "l": [1]}}
    filled("[a]", "info[a]", source, parent)
    with caplog.at_level(logging.DEBUG, logger="skelda.ops.base.maker"):
        filled("[a]", "info[a]", source, parent)
        filled("[a][x]", "info[a][x]", {"a": {"x": 2}}, parent)
    assert parent.info == {"a": {"x": 2, "l": [1]}}
    assert [r.getMessage() for r in caplog.records] == ["Maker overriding x value 1 with 2"]


def test_make_replaces_text_and_refuses_other_merges():
    parent = Holder(name="old", number=5, table={"a": 1})
    lf = filled("[v]", "name", {"v": "new"}, parent)
    assert parent.name == "new" and lf._keys == []
    with pytest.raises(ValueError, match="^'old' cannot be merged as it is not a dictionary but of type "
                                         "'<class 'str'>'.$"):
        filled("", "name[x]", 1, Holder(name="old"))
    with pytest.raises(ValueError, match="^'5' cannot be merged"):
        filled("[v]", "number", {"v": "text"}, parent)
    with pytest.raises(ValueError, match="^'7' cannot be merged as it is not a dictionary but of type "
                                         "'<class 'int'>'.$"):
        filled("", "table", 7, parent)


def test_make_merges_plain_dictionaries():
    parent = Holder(table={"own": 1})
    filled("[v]", "table", {"v": {"x": 1}}, parent)  # the whole sub-dictionary, copied plain
    assert parent.table == {"own": 1, "x": 1}


def test_make_treats_an_unreadable_attribute_as_missing():
    class Broken(Holder):
        @property
        def info(self):
            raise RuntimeError("broken")

        @info.setter
        def info(self, value):
            self.__dict__["stored"] = value

    parent = Broken()
    filled("", "info", 3, parent)
    assert parent.stored == 3


def test_make_walks_outcome_texts_like_any_output():
    with pytest.raises(NameError, match="Cannot find 'a' in 'empty'"):
        filled("[a]", "x", "empty")
    parent = Holder()
    filled("", "x", "invalid", parent)
    assert parent.x == "invalid"


class Listed:
    """A level that lists its items itself."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize("pairs, expected", [
    ([["a", {"x": 1}], iter(("b", {"x": 2}))], [(["k"], ["a"], 1), (["k"], ["b"], 2)]),
    ([1], (TypeError, "^cannot unpack non-iterable int object$")),
    ([("a", {"x": 1}, 2)], (ValueError, "^too many values to unpack \\(expected 2\\)$")),
    ([("a",)], (ValueError, "^not enough values to unpack \\(expected 2, got 1\\)$")),
])
def test_walk_unpacks_listed_items_as_pairs(pairs, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            walk("[(?P<k>.*)][x]", Listed(pairs))
    else:
        assert branches(walk("[(?P<k>.*)][x]", Listed(pairs))) == expected


def test_walk_reads_levels_through_their_own_items():
    from skelda.parsekern.util.usagemap import UsageMap

    read = []

    class Recording(dict):
        def items(self):
            read.append(sorted(self))
            return super().items()

    output = {"vrf": Recording(default={"x": 1}, mgmt={"x": 2})}
    assert [b[1] for b in branches(walk("vrf[(?P<v>.*)][x]", output))] == [["default"], ["mgmt"]]
    assert read == [["default", "mgmt"]]
    traced = UsageMap({"a": {"x": 1}})
    assert branches(walk("[(?P<k>.*)][x]", traced)) == [(["k"], ["a"], 1)]


class GeneralLeaf(Leaf):
    """A leaf whose build is its own method: its make takes the general path, merging what the build
    returns into a copy of the attribute."""

    def _build_dest(self, dest, output):
        return super()._build_dest(dest, output)


def typed_layout(d):
    """layout() with each value's type: 1, 1.0 and True are told apart."""
    if not isinstance(d, dict):
        return type(d).__name__, repr(d)
    return (type(d).__name__, [(k, typed_layout(v)) for k, v in d.items()], dict(getattr(d, "leaf_dict", {})))


def made_twice(leaf_class, src, dest, outputs, callables):
    parent = Holder()
    for i, output in enumerate(outputs):
        lf = leaf_class(parent=parent, cmd="cmd-%d" % i, device=None, src=src, dest=dest, attributes=[],
                        outputs={}, keys=[], callables=dict(callables))
        lf._normalize(callables=None)
        lf.output = output
        try:
            lf.make()
        except Exception as e:  # the same error, at the same leaf
            return type(e), str(e), typed_layout(getattr(parent, "info", None))
    return typed_layout(parent.info), tagged(parent.info) if isinstance(parent.info, CmdDict) else None


@pytest.mark.parametrize("seed", range(200))
def test_make_into_an_attribute_gives_what_merging_into_a_copy_gives(seed):
    """Each leaf filed into the attribute it finds: branches that meet (a callable giving two keys one
    name, a group named twice, equal keys of two kinds), values meeting levels, values equal to what
    stands, all as the build merged into a copy of the attribute gives them."""
    import random
    rnd = random.Random(seed)
    values = [1, 2, True, 1.0, "__remove__", {"p": 1}, {"p": 2, "q": {"r": 3}}, {"q": 5}, {}, [1]]
    keys = ["x1", "x2", "y1", 1, 1.0, "w"]

    def output():
        return {"t": {rnd.choice(keys): {rnd.choice(keys): rnd.choice(values) for _ in range(rnd.randint(1, 3))}
                      for _ in range(rnd.randint(1, 4))}}

    src = rnd.choice(["t[(?P<a>.*)][(?P<b>.*)]", "t[(?P<a>{first})][(?P<b>.*)]", "t[(?P<a>.*)][(?P<a>.*)]"])
    dest = rnd.choice(["info[(?P<a>.*)][(?P<b>.*)]", "info[(?P<b>.*)][(?P<a>.*)]", "info[s][(?P<a>.*)][u]",
                       "info[(?P<a>.*)][(?P<b>.*)][v]", "info[(?P<a>.*)]"])
    if "(?P<b>" not in src:
        dest = dest.replace("(?P<b>", "(?P<a>")
    callables = {"first": lambda key: str(key)[0]}
    outputs = [output() for _ in range(rnd.randint(2, 4))]
    assert made_twice(Leaf, src, dest, outputs, callables) == made_twice(GeneralLeaf, src, dest, outputs, callables)


@pytest.mark.parametrize("src, dest, level", [
    # a group left out of the destination above a deeper one: two of its keys give one path
    ("t[(?P<a>.*)][(?P<b>.*)][(?P<c>.*)]", "info[(?P<a>.*)][(?P<c>.*)]", {"k1": {"z": 1}, "k2": {"z": 2}}),
    ("t[(?P<a>.*)][(?P<b>.*)][(?P<c>.*)]", "info[(?P<c>.*)][(?P<a>.*)]", {"k1": {"z": 1}, "k2": {"z": {"p": 3}}}),
    # a group named twice: the destination takes its first level's key only
    ("t[(?P<a>.*)][(?P<a>.*)][(?P<c>.*)]", "info[(?P<a>.*)][(?P<c>.*)]", {"k1": {"z": 1}, "k2": {"z": 2}}),
    # a group the leaf does not count as one, its segment not starting as a named group does
    ("t[(?P<a>.*)][((?P<b>.*))][(?P<c>.*)]", "info[(?P<a>.*)][(?P<c>.*)]", {"k1": {"z": 1}, "k2": {"z": 2}}),
])
def test_make_into_an_attribute_files_branches_that_meet_as_a_merge_does(src, dest, level):
    # the earlier branch's value equal to what stands keeps its tag; the later one's differs
    outputs = [{"t": {"x": {"k0": {"z": 1}}}}, {"t": {"x": level, "w": {"k3": {"z": 4}}}}]
    assert made_twice(Leaf, src, dest, outputs, {}) == made_twice(GeneralLeaf, src, dest, outputs, {})


def test_a_failed_merge_into_a_level_whose_tags_are_no_table_leaves_the_attribute_whole():
    parent = Holder()
    filled("vrf[(?P<vrf>.*)][neighbor][(?P<n>.*)][up]", "info[(?P<vrf>.*)][(?P<n>.*)]", OUTPUT, parent)
    parent.info["mgmt"].leaf_dict = ["not", "a", "table"]
    before = copy.deepcopy(parent.info)
    with pytest.raises(ValueError, match="^Cannot set info to the object$"):
        filled("[x]", "info[mgmt][x]", {"x": 5}, parent)
    assert parent.info == before and list(parent.info["mgmt"]) == ["3.3.3.3"]
    assert parent.info["mgmt"].leaf_dict == ["not", "a", "table"]


class LoggedKey:
    """A key whose hashing is seen."""

    log = []

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        LoggedKey.log.append("hash")
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, LoggedKey) and other.name == self.name


def test_a_build_that_runs_python_code_is_made_before_the_attribute_is_read():
    class Watched(Holder):
        @property
        def info(self):
            LoggedKey.log.append("read")
            raise AttributeError("info")

        @info.setter
        def info(self, value):
            self.__dict__["stored"] = value

    LoggedKey.log = []
    parent = Watched()
    filled("[(?P<k>{key})]", "info[(?P<k>.*)]", {"a": 1}, parent, callables={"key": LoggedKey})
    assert LoggedKey.log[0] == "hash" and LoggedKey.log[-1] == "read"
    assert [(k.name, v) for k, v in parent.stored.items()] == [("a", 1)]


class WatchingLogger:
    """A module logger with debug lines off that notes, each time it is asked, what the attribute holds."""

    def __init__(self, look):
        self.look, self.seen = look, []

    def isEnabledFor(self, level):
        self.seen.append(self.look())
        return False

    def getEffectiveLevel(self):
        return logging.WARNING


@pytest.mark.parametrize("src, dest, output", [
    ("[(?P<k>.*)]", "info[mgmt][(?P<k>.*)]", {"x": 10, "y": 20}),  # filed into the attribute's levels
    ("", "info[mgmt]", {"x": 10, "y": 20, "t": (1,)}),  # a value not copied natively: merged into it
])
def test_nothing_looks_at_the_attribute_half_changed(monkeypatch, src, dest, output):
    """A change made in the attribute itself asks no Python code anything until it is done: whatever
    runs meanwhile sees the attribute as it was or as it ends, as with a merge into a copy."""
    from skelda.ops.base import maker as maker_mod
    parent = Holder()
    filled("[(?P<k>.*)]", "info[mgmt][(?P<k>.*)]", {"x": 1, "y": 2}, parent)
    watching = WatchingLogger(lambda: dict(parent.info["mgmt"]))
    monkeypatch.setattr(maker_mod, "log", watching)
    filled(src, dest, output, parent)
    assert dict(parent.info["mgmt"]) == output and watching.seen
    assert all(seen in ({"x": 1, "y": 2}, output) for seen in watching.seen), watching.seen

"""AttributesHelper: selections, their normalisation, the value, namespace, sequence and mapping walks."""
import gc
import inspect
import logging
import weakref
from collections import defaultdict, OrderedDict

import pytest

from skelda.conf.base import attributes as attributes_module
from skelda.conf.base.attributes import AttributesHelper, AttributesHelper2, _marker

LOGGER = "skelda.conf.base.attributes"
GAP = " " * 19


class Obj(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return "Obj"


@pytest.fixture
def example():
    """The documented object: a1 = 1, a2 = 2, aN = None and b with b1 = 1, b2 = 2, bN = None."""
    return Obj(a1=1, a2=2, aN=None, b=Obj(b1=1, b2=2, bN=None))


def values(helper, *names):
    return [helper.value(name) for name in names]


def test_documented_selection_examples(example):
    wildcard = AttributesHelper(example)
    assert values(wildcard, "a1", "a2", "aN") == [1, 2, None]
    b, sub = wildcard.namespace("b")
    assert b is example.b and values(sub, "b1", "b2", "bN") == [1, 2, None]

    only_a1 = AttributesHelper(example, attributes="a1")
    assert values(only_a1, "a1", "a2", "aN") == [1, None, None]
    assert only_a1.namespace("b")[0] is None

    b1 = AttributesHelper(example, attributes="b__b1")
    assert values(b1, "a1", "a2", "aN") == [None, None, None]
    b, sub = b1.namespace("b")
    assert b is example.b and values(sub, "b1", "b2", "bN") == [1, None, None]


@pytest.mark.parametrize("selection, expected", [
    ("a", {"a": None}),
    ("b__b1", {"b": "b1"}),
    ("b__c__d", {"b": "c__d"}),
    ("", {"": None}),
    ("a__", {"a": ""}),
    ("__a", {"": "a"}),
    (["a", "x", "y"], {"a": ["x", "y"]}),
    (("a", "x"), {"a": ("x",)}),
    (["a1"], {"a1": None}),
    (["a1", []], {"a1": [[]]}),
    ([["a", "b"], "x"], {"a": ["x"], "b": ["x"]}),
    ([], {}),
    ([[]], {}),
    ({"a": "x"}, {"a": "x"}),
    (5, {5: None}),
])
def test_selection_normalisation(selection, expected):
    normalised = AttributesHelper(None, attributes=selection).attributes
    assert normalised == expected and type(normalised) is dict


def test_star_selection_is_a_defaulting_copy_that_membership_ignores():
    selection = {"a": "x", "*": "d"}
    normalised = AttributesHelper(None, selection).attributes
    assert isinstance(normalised, defaultdict) and dict(normalised) == {"a": "x"}
    assert "y" not in normalised and normalised["y"] == "d" and "y" in normalised
    assert selection == {"a": "x", "*": "d"}  # the caller's selection is left alone
    plain = {"a": None}
    assert AttributesHelper(None, plain).attributes is not plain
    helper = AttributesHelper(Obj(y=1), {"*": "x"})
    assert helper.value("y") is None and helper.value("y", force=True) == 1


def test_helper_selections_are_copied_for_the_same_object_only(example):
    source = AttributesHelper(example, {"a": "x", "*": "d"})
    copied = AttributesHelper(example, source)
    assert copied.attributes == source.attributes and copied.attributes is not source.attributes
    assert copied.attributes["z"] == "d" and "z" not in source.attributes
    assert AttributesHelper(example, AttributesHelper(None, "a")).attributes == {"a": None}
    with pytest.raises(ValueError, match=r"^Instantiating AttributesHelper for a different object!$"):
        AttributesHelper(example, AttributesHelper(Obj(), "a"))
    with pytest.raises(ValueError, match=r"^Instantiating Narrow for a different object!$"):
        type("Narrow", (AttributesHelper,), {})(example, AttributesHelper(Obj(), "a"))
    assert AttributesHelper2(example, AttributesHelper(Obj(), "a")).attributes == {"a": None}
    assert AttributesHelper2(example, AttributesHelper(Obj(), None)).iswildcard


def test_normalisation_recurses_through_the_instance():
    seen = []

    class Tracing(AttributesHelper):
        def _create_attributes(self, attributes):
            seen.append(attributes)
            return super()._create_attributes(attributes)

    assert Tracing(None, ["a", "b"]).attributes == {"a": ["b"]}
    assert seen == [["a", "b"], {"a": ["b"]}]


def test_wildcard_equality_and_representation(example):
    assert AttributesHelper(example).iswildcard and AttributesHelper(example, None).iswildcard
    assert not AttributesHelper(example, "a__b").iswildcard and not AttributesHelper(example, []).iswildcard
    assert AttributesHelper(example, []).value("a1") is None
    assert AttributesHelper(example, "a") == AttributesHelper(example, {"a": None})
    assert AttributesHelper(example, "a") != AttributesHelper(Obj(), "a")
    assert AttributesHelper(example, "a") != {"a": None}
    assert AttributesHelper(example, "a") == AttributesHelper2(example, "a")
    with pytest.raises(TypeError, match="unhashable"):
        hash(AttributesHelper(example))
    assert repr(AttributesHelper(example, "a")) == "AttributesHelper(obj=Obj, attributes={'a': None})"
    assert repr(AttributesHelper2(example)) == "AttributesHelper2(obj=Obj, attributes=None)"


@pytest.mark.parametrize("kwargs, expected", [
    ({}, None),
    ({"default": 5}, 5),
    ({"default": None}, None),
    ({"default": 0}, 0),
])
def test_value_of_unset_attributes_uses_the_default(example, kwargs, expected):
    helper = AttributesHelper(example)
    assert helper.value("aN", **kwargs) == expected and helper.value("missing", **kwargs) == expected
    assert list(helper.value_generator("aN", **kwargs)) == ([] if not kwargs else [expected])


def test_force_ignores_the_selection_for_the_name_only(example):
    helper = AttributesHelper(example, attributes="a1")
    assert helper.value("a2") is None and helper.value("a2", force=True) == 2
    b, sub = helper.namespace("b", force=True)
    assert b is example.b and sub.iswildcard
    assert AttributesHelper(Obj(b=None)).namespace("b") == (None, None)


class Inheriting(object):
    """A source object that answers isinherited from a table."""

    def __init__(self, answers, **kw):
        self.answers = answers
        self.__dict__.update(kw)

    def isinherited(self, name):
        return self.answers[name]


@pytest.mark.parametrize("answer, inherited, yielded", [
    (False, True, False), (False, False, True), (True, True, True), (True, False, False), (1, True, False),
])
def test_inherited_filter_is_an_identity_test(answer, inherited, yielded):
    helper = AttributesHelper(Inheriting({"x": answer}, x=7))
    assert list(helper.value_generator("x", inherited=inherited)) == ([7] if yielded else [])


def test_inherited_filter_is_skipped_for_an_unreadable_attribute():
    helper = AttributesHelper(Inheriting({}))
    assert helper.value("x", inherited=True, default=3) == 3
    with pytest.raises(AttributeError, match="isinherited"):  # a source that cannot answer
        AttributesHelper(Obj(x=1)).value("x", inherited=True)


def test_generators_run_lazily_and_only_once(example):
    class Exploding(object):
        @property
        def boom(self):
            raise RuntimeError("read")

    helper = AttributesHelper(Exploding())
    for method in ("value_generator", "namespace_generator", "sequence_values", "mapping_items"):
        gen = getattr(helper, method)("boom")  # nothing runs at the call
        with pytest.raises(RuntimeError, match="read"):
            next(gen)
        assert list(gen) == []
    gen = helper.mapping_keys("boom", surplus=1)
    with pytest.raises(TypeError, match="surplus"):
        next(gen)


def test_debug_lines_pass_their_arguments(example, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert AttributesHelper(example).value("a1") == 1
    records = [(r.msg, r.args) for r in caplog.records if r.name == LOGGER]
    assert records == [
        ("value_generator(name=%r, force=%r, default=%r," + GAP + "inherited=%r)", ("a1", False, _marker, None)),
        ("  yield: %r", (1,)),
    ]


def test_namespace_logs_and_narrows_as_the_module_class(example, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    b, sub = AttributesHelper2(example, "b__b1").namespace("b")
    assert type(sub) is AttributesHelper and sub.attributes == {"b1": None}
    messages = [r.msg for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "namespace(name=%r, force=%r, inherited=%r)"
    assert messages[1] == "namespace_generator(name=%r, force=%r, inherited=%r)"
    assert messages[-1] == "  yield: %r, %r"


# ---------------------------------------------------------------------------------------------
# sequence_values


def walk(gen):
    return [(item, helper.attributes) for item, helper in gen]


@pytest.mark.parametrize("selection, kwargs, expected", [
    (None, {}, [(3, None), (1, None), (2, None), (1, None)]),
    ("seq", {"values": [1]}, [(1, None), (1, None)]),
    ("seq", {"values": [9]}, []),
    ("seq", {"sort": True}, [(1, None), (1, None), (2, None), (3, None)]),
    ("seq", {"sort": None}, [(1, None), (1, None), (2, None), (3, None)]),
    ("seq", {"sort": lambda v: -v}, [(3, None), (2, None), (1, None), (1, None)]),
    ("seq", {"sort": 0}, [(3, None), (1, None), (2, None), (1, None)]),
    ({"seq": {1: "x", "*": "d"}}, {}, [(3, {"d": None}), (1, {"x": None}), (2, {"d": None}), (1, {"x": None})]),
    ({"seq": {1: "x"}}, {}, [(1, {"x": None}), (1, {"x": None})]),
    ({"seq": {10: "x", 20: "y"}}, {"cmp": lambda item, key: key == item * 10},
     [(1, {"x": None}), (2, {"y": None}), (1, {"x": None})]),
    ({"seq": {1: "x"}}, {"cmp": lambda item, key: 1 / 0}, [(1, {"x": None}), (1, {"x": None})]),
])
def test_sequence_values_selection(selection, kwargs, expected):
    helper = AttributesHelper(Obj(seq=[3, 1, 2, 1]), selection)
    assert walk(helper.sequence_values("seq", **kwargs)) == expected


def test_sequence_values_edges():
    helper = AttributesHelper(Obj(text="ab", mixed=[1, "a"], number=5, mapping={"k": 1}))
    assert [item for item, _ in helper.sequence_values("text")] == ["a", "b"]
    assert [item for item, _ in helper.sequence_values("mixed", sort=True)] == [1, "a"]
    assert [item for item, _ in helper.sequence_values("mapping")] == ["k"]
    assert list(helper.sequence_values("missing")) == []
    with pytest.raises(ValueError, match=r"^attribute number is not iterable: 5$"):
        list(helper.sequence_values("number"))
    forced = AttributesHelper(Obj(seq=[1]), "other").sequence_values("seq", force=True)
    assert walk(forced) == [(1, None)]


# ---------------------------------------------------------------------------------------------
# mapping_items


class Keyed(dict):
    """A mapping that stores configuration objects under their names."""

    @staticmethod
    def _sanitize_key(key):
        return getattr(key, "name", key)


class Named(object):
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("selection, kwargs, expected", [
    (None, {"sort": True}, [("a", 1, None), ("b", 2, None), ("c", 3, None)]),
    ("m__b", {}, [("b", 2, None)]),
    ({"m": {"b": "x", "*": "d"}}, {"sort": True}, [("a", 1, {"d": None}), ("b", 2, {"x": None}), ("c", 3, {"d": None})]),
    (None, {"keys": ["c", "a", "z"], "sort": True}, [("a", 1, None), ("c", 3, None)]),
    (None, {"sort": lambda k: -ord(k)}, [("c", 3, None), ("b", 2, None), ("a", 1, None)]),
    (None, {"sort": 1}, "unsorted"),
])
def test_mapping_items_selection(selection, kwargs, expected):
    helper = AttributesHelper(Obj(m={"b": 2, "a": 1, "c": 3}), selection)
    got = [(k, v, h.attributes) for k, v, h in helper.mapping_items("m", **kwargs)]
    if expected == "unsorted":
        assert sorted(got) == [("a", 1, None), ("b", 2, None), ("c", 3, None)]
    else:
        assert got == expected


def test_mapping_items_with_cmp_matches_the_value_against_the_selection_keys():
    # A key the selection does not name is matched by cmp(value, selection key); its configuration
    # would otherwise be dropped silently.
    m = {"Gi1": Obj(speed=10), "Gi2": Obj(speed=40), "Gi3": Obj(speed=99)}
    selection = {"m": {10: "s10", 40: "s40", "Gi3": "own"}}
    helper = AttributesHelper(Obj(m=m), selection)
    got = {k: h.attributes for k, v, h in helper.mapping_items("m", cmp=lambda value, key: value.speed == key)}
    assert got == {"Gi1": {"s10": None}, "Gi2": {"s40": None}, "Gi3": {"own": None}}
    assert list(helper.mapping_items("m", keys=["Gi1"])) == []
    failing = helper.mapping_items("m", keys=["Gi1"], cmp=lambda value, key: 1 / 0)
    assert list(failing) == []


def test_mapping_items_sanitises_the_filter_and_the_selection_keys():
    r1 = Named("R1")
    m = Keyed(R1=1, R2=2)
    helper = AttributesHelper(Obj(m=m), {"m": {r1: "x"}})
    assert [(k, h.attributes) for k, _, h in helper.mapping_items("m", keys=[r1, "R2"], sort=True)] == [
        ("R1", {"x": None})]
    assert list(helper.attributes["m"]) == [r1]  # the caller's selection keeps its keys


def test_mapping_items_sort_key_of_the_mapping():
    class Sorting(dict):
        _sort_key = staticmethod(lambda k: -k)

    helper = AttributesHelper(Obj(m=Sorting({1: "a", 3: "c", 2: "b"})))
    assert [k for k, _, _ in helper.mapping_items("m", sort=True)] == [3, 2, 1]
    assert [k for k, _, _ in helper.mapping_items("m", sort=None)] == [1, 2, 3]


def test_mapping_items_reads_missing_keys_through_the_mapping():
    created = defaultdict(list)
    helper = AttributesHelper(Obj(m=created), "m__a")
    assert [(k, v) for k, v, _ in helper.mapping_items("m", keys=["a", "b"], sort=True)] == [("a", [])]
    assert sorted(created) == ["a", "b"]  # read first, then skipped by the selection


def test_mapping_items_errors_and_pairs():
    helper = AttributesHelper(Obj(m=OrderedDict(a=1), n=[1]))
    with pytest.raises(ValueError, match=r"^attribute n is not a mapping: \[1\]$"):
        list(helper.mapping_items("n"))
    assert [(k, h.iswildcard) for k, h in helper.mapping_keys("m")] == [("a", True)]
    assert [(v, h.iswildcard) for v, h in helper.mapping_values("m")] == [(1, True)]
    with pytest.raises(ValueError, match=r"^attribute n is not a mapping"):
        next(helper.mapping_values("n"))

    class Pairs(AttributesHelper):
        def mapping_items(self, *args, **kwargs):
            yield 1, 2

    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        list(Pairs(None).mapping_keys("m"))


def test_module_constants():
    assert type(_marker) is object
    assert attributes_module.log.name == LOGGER
    assert issubclass(attributes_module.UnsupportedAttributeWarning, UserWarning)
    signature = inspect.signature(AttributesHelper.value_generator)
    assert signature.parameters["default"].default is _marker


def test_debug_lines_go_to_the_module_log_as_it_is_at_call_time(example, monkeypatch):
    calls = []

    class Recorder(object):
        def debug(self, message, *args):
            calls.append((message, args))

    monkeypatch.setattr(attributes_module, "log", Recorder())
    helper = AttributesHelper(Obj(m={"k": 1}))
    assert [k for k, _, _ in helper.mapping_items("m", keys=["k"])] == ["k"]
    assert [c[0] for c in calls] == [
        "mapping_items(name=%r, keys=%r, force=%r," + GAP + "inherited=%r, sort=%r)",
        "namespace_generator(name=%r, force=%r, inherited=%r)",
        "value_generator(name=%r, force=%r, default=%r," + GAP + "inherited=%r)",
        "  yield: %r", "  yield: %r, %r", "  keys = %r", "  allowed_sub_attributes = %r", "  yield: %r, %r, %r"]
    assert calls[0][1] == ("m", ["k"], False, None, False)


def test_helpers_pickle_with_their_selection():
    import pickle

    helper = AttributesHelper(None, ["a", "b"])
    restored = pickle.loads(pickle.dumps(helper))
    assert restored == helper and restored.attributes == {"a": ["b"]}


@pytest.mark.parametrize("method, name", [
    ("value_generator", "a1"), ("namespace_generator", "b"), ("sequence_values", "seq"), ("mapping_items", "m"),
    ("mapping_keys", "m"), ("mapping_values", "m"),
])
def test_a_walk_kept_by_the_object_it_walks_is_collected(method, name):
    obj = Obj(a1=1, b=Obj(x=1), seq=[1, 2], m={"k": 1})
    walk = getattr(AttributesHelper(obj), method)(name)
    next(walk)  # started: it holds the helper, the object and its place
    obj.walk = walk
    ref = weakref.ref(obj)
    del obj, walk
    gc.collect()
    assert ref() is None

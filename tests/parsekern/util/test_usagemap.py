"""UsageMap: a dictionary tree that records the key path of every leaf read from it."""
import copy
import pickle
import random
import subprocess
import sys

import pytest

from skelda.parsekern.util.usagemap import UsageMap

NAME = "tests.show.ShowThing"


@pytest.fixture
def record():
    """The record set of NAME, emptied around each test."""
    saved = dict(UsageMap.tracer)
    UsageMap.tracer.clear()
    UsageMap.tracer[NAME] = set()
    yield UsageMap.tracer[NAME]
    UsageMap.tracer.clear()
    UsageMap.tracer.update(saved)


@pytest.fixture
def root(record):
    return UsageMap.convert({"a": {"aa": "xxx", "ab": {"abc": 1}}, "b": [{"c": 1}], "n": None}, NAME)


def test_convert_builds_a_tree_of_maps_with_full_key_paths(root):
    assert root == {"a": {"aa": "xxx", "ab": {"abc": 1}}, "b": [{"c": 1}], "n": None}
    assert type(root["a"]) is UsageMap and type(root["a"]["ab"]) is UsageMap
    assert root.key_map == {"a": ("a",), "b": ("b",), "n": ("n",)}
    assert root["a"]["ab"].key_map == {"abc": ("a", "ab", "abc")}
    assert {root.dictname, root["a"].dictname, root["a"]["ab"].dictname} == {NAME}
    assert type(root["b"][0]) is dict  # lists are leaves: dictionaries inside stay plain


def test_convert_keeps_leaves_and_never_changes_its_input(record):
    leaf = ["x"]
    source = {"a": {"b": leaf}}
    parent = ["x"]
    tree = UsageMap.convert(source, NAME, parent)
    assert tree["a"].key_map == {"b": ("x", "a", "b")}
    assert parent == ["x"]
    assert source == {"a": {"b": ["x"]}} and type(source["a"]) is dict
    assert tree["a"]["b"] is leaf
    assert record == {("x", "a", "b")}


def test_nested_maps_are_not_recorded_only_leaves(root, record):
    nested = root["a"]
    assert record == set()
    assert root.get("a") is nested
    assert record == set()
    assert nested["aa"] == "xxx"
    assert nested["ab"]["abc"] == 1
    assert record == {("a", "aa"), ("a", "ab", "abc")}


@pytest.mark.parametrize("read", [lambda m: m["b"], lambda m: m.get("b"), lambda m: m.pop("b")])
def test_reading_a_leaf_records_its_path_once(root, record, read):
    read(root)
    root.get("b")
    assert record == {("b",)}


@pytest.mark.parametrize("method", ["keys", "values", "items"])
def test_views_record_every_key_of_their_level(root, record, method):
    assert list(getattr(root, method)()) == list(getattr(dict(root), method)())
    assert record == {("a",), ("b",), ("n",)}
    getattr(root["a"], method)()
    assert record == {("a",), ("b",), ("n",), ("a", "aa"), ("a", "ab")}


def test_plain_dict_operations_record_nothing(root, record):
    list(root)
    assert "a" in root and len(root) == 3
    root == {"a": 1}
    dict(root)  # copies through the base dictionary
    assert record == set()


def test_get_and_pop_take_a_default_and_record_only_present_keys(root, record):
    assert root.get("absent") is None
    assert root.get("absent", {}) == {}
    assert root.pop("absent", 7) == 7
    assert record == set()
    with pytest.raises(KeyError, match="absent"):
        root.pop("absent")
    with pytest.raises(KeyError, match="absent"):
        root["absent"]
    assert record == set()


def test_pop_records_and_removes_but_keeps_the_path(root, record):
    nested = root.pop("a")
    assert type(nested) is UsageMap and "a" not in root
    assert record == {("a",)}
    assert root.key_map["a"] == ("a",)
    assert root.get("a") is None


def test_copy_is_a_new_tree_recording_under_the_map_own_key_path(root, record):
    nested = root["a"]
    duplicate = nested.copy()
    assert record == set()
    assert duplicate == nested and duplicate is not nested
    assert duplicate["ab"] is not nested["ab"] and type(duplicate["ab"]) is UsageMap
    assert duplicate["aa"] == "xxx"
    assert duplicate["ab"]["abc"] == 1
    assert record == {("a", "aa"), ("a", "ab", "abc")}
    assert root.copy().key_map == root.key_map


def test_keys_stored_after_conversion_are_not_recorded(root, record):
    root["new"] = 5
    root.update(other=6)
    assert root["new"] == 5 and root.get("other") == 6
    root.keys()
    assert record == {("a",), ("b",), ("n",)}


def test_converting_a_map_records_nothing_and_makes_new_maps(root, record):
    again = UsageMap.convert(root, NAME)
    assert again == root and again is not root
    assert again["a"] is not root["a"] and again["a"]["ab"] is not root["a"]["ab"]
    assert record == set()


def test_an_empty_map_without_a_record_entry_records_nothing(record):
    empty = UsageMap.convert({}, "nobody.Parser")
    assert list(empty.keys()) == list(empty.values()) == list(empty.items()) == []
    assert "nobody.Parser" not in UsageMap.tracer


def test_a_key_map_of_another_kind_records_the_paths_it_gives(record):
    class Paths:
        """Hands out a new path object on every lookup."""

        def __getitem__(self, key):
            if key == "late":
                raise KeyError(key)
            return tuple(["root", key * 2])

    tree = UsageMap({"a": 1, "b": 2, "late": 3})
    tree.key_map, tree.dictname = Paths(), NAME
    assert tree["a"] == 1 and tree.get("b") == 2 and tree["late"] == 3
    tree.keys()
    assert record == {("root", "aa"), ("root", "bb")}


def test_constructor_makes_an_unconverted_map():
    made = UsageMap({"a": 1}, b=2)
    assert made == {"a": 1, "b": 2}
    assert made.key_map == {} and made.dictname is None
    assert made["a"] == 1 and list(made.items()) == [("a", 1), ("b", 2)]
    assert None not in UsageMap.tracer


def test_a_missing_record_entry_is_made_on_first_read(record):
    tree = UsageMap.convert({"a": {"b": 1}}, "elsewhere.Parser")
    try:
        assert tree["a"]["b"] == 1
        assert UsageMap.tracer["elsewhere.Parser"] == {("a", "b")}
    finally:
        UsageMap.tracer.pop("elsewhere.Parser", None)


def test_tracer_is_read_on_the_class_only(root, record):
    class Sub(UsageMap):
        tracer = {}

    root.tracer = {}
    assert root["n"] is None
    assert record == {("n",)}
    assert Sub.convert({"x": 1}, NAME).__class__ is UsageMap


def test_pickle_and_deepcopy_keep_the_map_recording(root, record):
    for clone in (pickle.loads(pickle.dumps(root)), copy.deepcopy(root)):
        assert clone == root and type(clone["a"]) is UsageMap
        assert clone.dictname == NAME and clone["a"].key_map == root["a"].key_map


def test_a_map_pickled_in_another_process_reads_without_its_record(tmp_path):
    # The reading process never saw the parse, so its record has no entry for the parser yet.
    data = tmp_path / "tree.pickle"
    with open(data, "wb") as f:
        pickle.dump(UsageMap.convert({"vrf": {"default": {"mtu": 1500}}}, "remote.Parser"), f)
    UsageMap.tracer.pop("remote.Parser", None)
    code = (
        "import pickle, sys; from skelda.parsekern.util.usagemap import UsageMap\n"
        f"tree = pickle.load(open({str(data)!r}, 'rb'))\n"
        "assert tree['vrf']['default']['mtu'] == 1500\n"
        "assert tree.get('vrf', {}).get('default')['mtu'] == 1500\n"
        "print(sorted(UsageMap.tracer['remote.Parser']))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_env(), check=True)
    assert out.stdout.strip() == "[('vrf', 'default', 'mtu')]"


def test_self_containing_input_fails_cleanly():
    loop = {}
    loop["me"] = loop
    with pytest.raises(RecursionError):
        UsageMap.convert(loop, NAME)


def test_argument_errors():
    with pytest.raises(TypeError):
        UsageMap.convert({})
    with pytest.raises(TypeError):
        UsageMap.convert({}, NAME, None, 1)


class _Impostor:
    """Claims to be a UsageMap through __class__, with no dictionary storage behind it."""

    __class__ = UsageMap

    def items(self):
        return [("a", 1)]


@pytest.mark.parametrize("call", [
    lambda other: UsageMap.__getitem__(other, "a"), lambda other: UsageMap.get(other, "a"),
    lambda other: UsageMap.pop(other, "a"), UsageMap.keys, UsageMap.values, UsageMap.items, UsageMap.copy,
    UsageMap.__init__,
])
@pytest.mark.parametrize("other", [5, {"a": 1}, _Impostor()])
def test_methods_called_on_another_object_raise(call, other):
    with pytest.raises(TypeError, match="not a UsageMap"):
        call(other)


def test_convert_reads_an_impostor_through_its_items(record):
    out = UsageMap.convert(_Impostor(), NAME)
    assert dict.__eq__(out, {"a": 1}) and out.key_map == {"a": ("a",)}


class _Clearing(str):
    """A key whose hash, once armed, empties the dictionary being converted."""

    victim = None
    __eq__ = str.__eq__

    def __hash__(self):
        if self.victim is not None:
            self.victim.clear()
        return str.__hash__(self)


def test_convert_fails_as_iteration_does_when_a_key_changes_its_dictionary(record):
    key = _Clearing("k")
    data = {key: {"x": 1}, "other": 2}
    key.victim = data
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        UsageMap.convert(data, NAME)


def test_help_texts():
    for name in ("__getitem__", "get", "keys", "values", "items", "copy", "pop"):
        assert getattr(UsageMap, name).__doc__.startswith("tracing key usage when accessing dict:")


def _env():
    import os

    return dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p))


def test_subclasses_keep_their_own_lookup(record):
    class Defaulting(UsageMap):
        def __missing__(self, key):
            return "default"

    class Upper(UsageMap):
        def __getitem__(self, key):
            return UsageMap.__getitem__(self, key.lower())

    plain = UsageMap.convert({"a": 1}, NAME)
    assert Defaulting.__getitem__(plain, "a") == 1  # the method itself, outside the class's own slot
    defaulting = Defaulting({"a": 1})
    assert defaulting["zz"] == "default"
    upper = Upper({"a": 2})
    upper.key_map, upper.dictname = {"a": ("a",)}, NAME
    assert upper["A"] == 2
    assert record == {("a",)}


@pytest.mark.parametrize("forget", [
    lambda s, path: s.clear(),
    lambda s, path: s.discard(path),
    lambda s, path: s.difference_update({path}),
    lambda s, path: s.__init__(),
    lambda s, path: (s.discard(path), s.update(("filler", i) for i in range(5000))),
])
def test_a_path_taken_out_of_its_record_is_recorded_again_by_the_next_read(root, record, forget):
    # Reads that find their path already recorded skip the add; one that finds it gone adds it again.
    path = ("a", "aa")
    for _ in range(3):
        assert root["a"]["aa"] == "xxx"
    forget(record, path)
    assert path not in record
    assert root["a"]["aa"] == "xxx" and path in record


def test_reads_record_into_the_set_the_record_holds_now(root, record):
    for _ in range(3):
        root["n"]
    replaced = UsageMap.tracer[NAME] = set()
    root["n"]
    assert replaced == {("n",)}


def test_many_paths_recorded_again_after_the_record_grows_and_empties(record):
    tree = UsageMap.convert({"k%d" % i: {"v": i, 7: "seven"} for i in range(3000)}, NAME)
    expected = {("k%d" % i, "v") for i in range(3000)} | {("k%d" % i, 7) for i in range(3000)}
    for _ in range(3):
        for i in range(3000):
            assert tree["k%d" % i]["v"] == i and tree["k%d" % i][7] == "seven"
    assert record == expected
    record.clear()
    record.update(("other", i) for i in range(100))
    for i in range(3000):
        tree["k%d" % i]["v"], tree["k%d" % i][7]
    assert record == expected | {("other", i) for i in range(100)}


def test_equal_paths_of_two_trees_share_one_entry(record):
    first = UsageMap.convert({"a": {"b": 1}}, NAME)
    second = UsageMap.convert({"a": {"b": 1}}, NAME)
    for _ in range(3):
        first["a"]["b"], second["a"]["b"]
    assert record == {("a", "b")}
    record.discard(("a", "b"))
    second["a"]["b"]
    assert record == {("a", "b")}


class _CountingKey(str):
    """A key whose hash and comparison are counted."""

    calls = 0

    def __hash__(self):
        _CountingKey.calls += 1
        return str.__hash__(self)

    def __eq__(self, other):
        _CountingKey.calls += 1
        return str.__eq__(self, other)


def test_paths_of_keys_with_their_own_hash_are_added_at_every_read(record):
    key = _CountingKey("k")
    tree = UsageMap.convert({key: 1}, NAME)
    _CountingKey.calls = 0
    for _ in range(3):
        assert tree[key] == 1
    # each read: the lookup in the map and in key_map, and the add to the record
    assert _CountingKey.calls >= 9
    assert record == {(key,)}


def test_reads_record_into_the_tracer_the_class_holds_now(root, record):
    for _ in range(3):
        root["n"]
    saved = UsageMap.tracer
    UsageMap.tracer = {NAME: set()}
    try:
        root["n"]
        assert UsageMap.tracer == {NAME: {("n",)}}
        del UsageMap.tracer[NAME]
        root["n"]
        assert UsageMap.tracer == {NAME: {("n",)}}
    finally:
        UsageMap.tracer = saved


def test_paths_read_into_a_record_are_let_go_once_reads_go_into_another(record):
    # What a read remembers of its record must not keep a dropped tree's paths alive.
    tree = UsageMap.convert({"a": {"b": 1}}, NAME)
    path = tree["a"].key_map["b"]
    before = sys.getrefcount(path)
    for _ in range(3):
        tree["a"]["b"]
    assert record == {("a", "b")}
    record.clear()
    UsageMap.tracer["tests.show.Other"] = set()
    other = UsageMap.convert({"c": 1}, "tests.show.Other")
    other["c"]
    assert sys.getrefcount(path) == before


@pytest.mark.parametrize("shuffled", [False, True])
def test_paths_past_what_reads_remember_are_recorded_again_once_taken_out(record, shuffled):
    # More leaves than the reads can remember at once, read in turn or in a new order each time:
    # every one is recorded, and each is recorded again after the record lets it go, whichever the
    # reads still remember and wherever they moved them.
    count = 40000
    rng = random.Random(count)
    tree = UsageMap.convert({"k%d" % i: {"v": i} for i in range(count)}, NAME)
    maps = [tree["k%d" % i] for i in range(count)]

    def read_all():
        if shuffled:
            rng.shuffle(maps)
        return sum(m["v"] for m in maps)

    for _ in range(3):
        assert read_all() == count * (count - 1) // 2
    assert len(record) == count
    for taken_out in (range(0, count, 3), rng.sample(range(count), count // 2)):
        for i in taken_out:
            record.discard(("k%d" % i, "v"))
        read_all()
        assert record == {("k%d" % i, "v") for i in range(count)}


OTHER = "tests.show.Other"


class _Renamed(UsageMap):
    """A map class that later takes its attributes from elsewhere."""


@pytest.mark.parametrize("name, value, recorded, other", [
    ("dictname", property(lambda self: OTHER), {("a",)}, {("a",)}),
    ("key_map", property(lambda self: {"a": ("elsewhere",)}), {("a",), ("elsewhere",)}, set()),
    ("__getattribute__", lambda self, name: OTHER if name == "dictname" else UsageMap.__getattribute__(self, name),
     {("a",)}, {("a",)}),
])
def test_reads_follow_a_map_class_changed_after_reads(record, name, value, recorded, other):
    UsageMap.tracer[OTHER] = set()
    renamed = _Renamed({"a": 1})
    renamed.key_map, renamed.dictname = {"a": ("a",)}, NAME
    plain = UsageMap.convert({"a": 1}, NAME)
    for _ in range(3):
        assert plain["a"] == 1 and renamed["a"] == 1
    record.clear()
    setattr(_Renamed, name, value)
    try:
        assert renamed["a"] == 1 and plain["a"] == 1
        assert (record, UsageMap.tracer[OTHER]) == (recorded, other)
    finally:
        delattr(_Renamed, name)


def _with_text_and_other_attribute_keys(m):
    m.__dict__[1] = "not a text"  # the instance dictionary no longer shares its keys


class _KeyMap(dict):
    pass


@pytest.mark.parametrize("arrange", [
    lambda m: None,
    _with_text_and_other_attribute_keys,
    lambda m: setattr(m, "key_map", _KeyMap(m.key_map)),
    lambda m: setattr(m, "__dict__", dict(m.__dict__)),
])
def test_leaf_reads_record_whatever_holds_the_map_attributes(record, arrange):
    tree = UsageMap.convert({"a": {"b": 1, 2: "two"}}, NAME)
    nested = tree["a"]
    arrange(nested)
    for _ in range(3):
        assert nested["b"] == 1 and nested[2] == "two"
    assert record == {("a", "b"), ("a", 2)}
    record.clear()
    nested["b"]
    assert record == {("a", "b")}


def test_a_map_without_a_record_name_fails_only_for_keys_with_a_path(record):
    tree = UsageMap.convert({"a": 1}, NAME)
    tree["a"]
    tree["new"] = 2
    del tree.dictname
    assert tree["new"] == 2
    with pytest.raises(AttributeError, match="dictname"):
        tree["a"]


class _Collider:
    """A key_map key of the same hash as "a", whose next comparison runs `action` once armed."""

    action = None

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False


@pytest.mark.parametrize("action, expected", [
    (lambda m: setattr(m, "__dict__", {"key_map": {}, "dictname": OTHER}), (set(), {("a",)})),
    (lambda m: setattr(m, "dictname", OTHER), (set(), {("a",)})),
    (lambda m: m.key_map.clear(), (set(), set())),  # the lookup starts again, in the emptied key_map
    (lambda m: delattr(m, "key_map"), ({("a",)}, set())),
])
def test_a_read_whose_path_lookup_changes_the_map_records_the_path_found(record, action, expected):
    # The path found is recorded under the name the map holds once it is found, as a read of
    # key_map[key] then self.dictname would.
    UsageMap.tracer[OTHER] = set()
    tree = UsageMap.convert({"a": 1}, NAME)
    tree["a"]
    record.clear()
    collider = _Collider()
    tree.key_map = {collider: ("zz",), "a": ("a",)}
    collider.action = lambda: action(tree)
    assert tree["a"] == 1
    assert collider.action is None  # it ran
    assert (record, UsageMap.tracer[OTHER]) == expected


def test_a_read_whose_tracer_lookup_runs_code_records_the_path_it_found(record):
    tree = UsageMap.convert({"a": 1}, NAME)
    tracer = UsageMap.__dict__["tracer"]

    class Tracer:
        """The record reached through a descriptor, which empties the map's key_map on the way."""

        def __get__(self, instance, owner):
            tree.key_map.clear()
            return tracer

    UsageMap.tracer = Tracer()
    try:
        assert tree["a"] == 1
    finally:
        UsageMap.tracer = tracer
    assert record == {("a",)} and tree.key_map == {}


def _new_key_map(m):
    m.key_map = {"b": ("moved",)}


def _path_replaced(m):
    m.key_map["b"] = ("moved",)


def _renamed(m):
    m.dictname = OTHER


def _dict_replaced(m):
    m.__dict__ = {"key_map": {"b": ("moved",)}, "dictname": NAME}


def _record_replaced(m):
    UsageMap.tracer[NAME] = set()


def _key_map_emptied(m):
    m.key_map.clear()


@pytest.mark.parametrize("change, recorded, other", [
    (lambda m: None, {("a", "b")}, set()),
    (_new_key_map, {("a", "b"), ("moved",)}, set()),
    (_path_replaced, {("a", "b"), ("moved",)}, set()),
    (_renamed, {("a", "b")}, {("a", "b")}),
    (_dict_replaced, {("a", "b"), ("moved",)}, set()),
    (_key_map_emptied, {("a", "b")}, set()),
])
def test_a_change_of_what_a_read_reads_is_seen_by_the_reads_after_it(record, change, recorded, other):
    # Reads that come again to a leaf whose path is known to be recorded skip the work; any change
    # of the map's attributes or of the record between two reads is seen by the second.
    UsageMap.tracer[OTHER] = set()
    nested = UsageMap.convert({"a": {"b": 1, "c": 2}}, NAME)["a"]
    for _ in range(3):
        assert nested["b"] == 1
    change(nested)
    assert nested["b"] == 1
    assert (record, UsageMap.tracer[OTHER]) == (recorded, other)


def test_a_read_after_its_record_is_replaced_records_into_the_new_one(record):
    nested = UsageMap.convert({"a": {"b": 1}}, NAME)["a"]
    for _ in range(3):
        nested["b"]
    _record_replaced(nested)
    nested["b"]
    assert UsageMap.tracer[NAME] == {("a", "b")} and record == {("a", "b")}


def test_reads_through_equal_keys_record_each_key_path(record):
    # An equal key that is another object, read after the first is gone, still finds its own path.
    tree = UsageMap.convert({"k%d" % i: i for i in range(50)}, NAME)
    for _ in range(2):
        for i in range(50):
            assert tree["".join(["k", str(i)])] == i
    assert record == {("k%d" % i,) for i in range(50)}
    record.clear()
    for i in range(50):
        tree["".join(["k", str(i)])]
    assert record == {("k%d" % i,) for i in range(50)}


class _Model:
    """What reads record by the rules alone: the path key_map holds for the key, under the map's name."""

    def __init__(self):
        self.tracer = {NAME: set(), OTHER: set()}

    def read(self, m, key):
        if key in m.key_map:
            self.tracer.setdefault(m.dictname, set()).add(m.key_map[key])


def _random_trees(rng):
    def level(depth):
        return {("k%d" % i if rng.random() < 0.8 else i): (level(depth + 1) if depth < 2 and rng.random() < 0.3 else i)
                for i in range(rng.randint(1, 6))}
    return [UsageMap.convert({"top": level(0)}, NAME) for _ in range(3)]


def _maps_of(tree):
    found, todo = [], [tree]
    while todo:
        m = todo.pop()
        found.append(m)
        todo += [v for v in dict.values(m) if isinstance(v, UsageMap)]
    return found


@pytest.mark.parametrize("seed", range(6))
def test_reads_record_what_the_rules_say_whatever_changes_between_them(record, seed):
    # Reads, changes of the maps' attributes and of the record, in a random order: after each step the
    # record holds what reads by the rules alone would have put there.
    rng = random.Random(seed)
    UsageMap.tracer[OTHER] = set()
    model = _Model()
    maps = [m for tree in _random_trees(rng) for m in _maps_of(tree)]
    for _ in range(3000):
        m = rng.choice(maps)
        leaves = [k for k, v in dict.items(m) if not isinstance(v, UsageMap)]
        step = rng.random()
        if step < 0.75 and leaves:
            key = rng.choice(leaves)
            model.read(m, key)
            m[key]
        elif step < 0.78 and leaves:
            m.key_map[rng.choice(leaves)] = ("moved", rng.randint(0, 3))
        elif step < 0.80:
            m.key_map = {k: path if rng.random() < 0.5 else path + ("again",) for k, path in m.key_map.items()}
        elif step < 0.82:
            m.dictname = rng.choice([NAME, OTHER, "tests.show.N%d" % rng.randint(0, 40)])
        elif step < 0.83:
            m.__dict__ = dict(m.__dict__)
        elif step < 0.86:
            name = rng.choice([NAME, OTHER])
            paths = sorted(model.tracer[name], key=repr)
            if paths:
                path = rng.choice(paths)
                model.tracer[name].discard(path)
                UsageMap.tracer[name].discard(path)
        elif step < 0.87:
            name = rng.choice([NAME, OTHER])
            model.tracer[name].clear()
            UsageMap.tracer[name].clear()
        elif step < 0.88:
            name = rng.choice([NAME, OTHER])
            model.tracer[name] = set(model.tracer[name])
            UsageMap.tracer[name] = set(UsageMap.tracer[name])
        elif step < 0.89:
            filler = {("filler", rng.randint(0, 10 ** 6)) for _ in range(rng.randint(1, 300))}
            model.tracer[NAME] |= filler
            UsageMap.tracer[NAME] |= filler
        assert UsageMap.tracer == model.tracer


def test_reads_of_more_leaves_than_the_reads_remember_record_what_the_rules_say(record):
    # The same at a size where what reads remember fills up, its entries moving and let go: 40k leaves
    # read at random, about four times each, while key paths move and the record loses paths.
    rng = random.Random(7)
    model = _Model()
    keys = ["k%d" % j for j in range(2000)]
    tree = UsageMap.convert({"m%d" % i: {key: j for j, key in enumerate(keys)} for i in range(20)}, NAME)
    maps = [tree["m%d" % i] for i in range(20)]
    for step in range(1, 150001):
        m, key = rng.choice(maps), rng.choice(keys)
        if step % 97 == 0:
            m.key_map[key] = ("moved", step % 5)
        model.read(m, key)
        assert m[key] == dict.__getitem__(m, key)
        if step % 10000 == 0:
            assert record == model.tracer[NAME]
            for _ in range(1000):
                path = ("m%d" % rng.randrange(20), rng.choice(keys))
                model.tracer[NAME].discard(path)
                record.discard(path)
    assert record == model.tracer[NAME]


def _take_out_every_seventh(model, record, maps, keys):
    for m in maps[::7]:
        model.tracer[NAME].discard(m.key_map[keys[0]])
        record.discard(m.key_map[keys[0]])


def _move_every_fifth(model, record, maps, keys):
    for i, m in enumerate(maps[::5]):
        m.key_map[keys[1]] = ("moved", i)


def _give_every_third_a_new_key_map(model, record, maps, keys):
    for m in maps[::3]:
        m.key_map = {key: path + ("again",) for key, path in m.key_map.items()}


def _empty_the_record(model, record, maps, keys):
    model.tracer[NAME].clear()
    record.clear()


def _replace_the_record(model, record, maps, keys):
    model.tracer[NAME] = set(model.tracer[NAME])
    UsageMap.tracer[NAME] = set(record)


@pytest.mark.parametrize("change", [_take_out_every_seventh, _move_every_fifth, _give_every_third_a_new_key_map,
                                    _empty_the_record, _replace_the_record])
def test_reads_in_the_order_of_the_last_pass_record_what_the_rules_say_after_a_change(record, change):
    # Passes over the same leaves in the same order, as a test reading one output in several loops: a
    # change between two passes is seen by the reads of the next, whatever the pass before fetched ahead.
    UsageMap.tracer[OTHER] = set()
    model = _Model()
    keys = ["a", "b", 3]
    tree = UsageMap.convert({"m%d" % i: {key: i for key in keys} for i in range(3000)}, NAME)
    maps = [tree["m%d" % i] for i in range(3000)]

    def read_pass():
        for m in maps:
            for key in keys:
                model.read(m, key)
                m[key]

    for _ in range(3):
        read_pass()
    change(model, UsageMap.tracer[NAME], maps, keys)
    for _ in range(2):
        read_pass()
        assert UsageMap.tracer == model.tracer

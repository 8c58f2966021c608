"""AttributesInheriter: what an object does not set is read from its parent; writes keep the parent's rules."""
import pickle

import pytest

from skelda.conf.base.attributes import AttributesInheriter, _PyType_Lookup
from skelda.decorator import managedattribute


class A(object):
    a = 1


class B(AttributesInheriter):
    pass


def test_documented_example():
    a = A()
    b = B(parent=a)
    assert b.a == 1 and b.isinherited("a") is True
    a.a = 2
    assert b.a == 2
    b.a = 3
    assert (b.a, a.a) == (3, 2) and b.isinherited("a") is False
    del b.a
    assert b.a == 2


def test_construction():
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'parent'"):
        B()
    orphan = B(None)
    assert "parent" not in orphan.__dict__ and orphan.parent is None
    assert repr(orphan) == "<B object at 0x%x w/ parent None>" % id(orphan)
    with pytest.raises(TypeError):
        B(A(), 1)


class Parent(object):
    managed = managedattribute(name="managed", type=int)

    def __init__(self):
        self.plain = "parent plain"
        self.managed = 5
        self.own = "parent own"

    def method(self):
        return "parent method"


class Child(AttributesInheriter):
    declared = "class value"
    nothing = None

    @property
    def prop(self):
        return "property"

    def method(self):
        return "child method"


@pytest.fixture
def child():
    c = Child(parent=Parent())
    c.own = "child own"
    return c


@pytest.mark.parametrize("name, value, inherited", [
    ("own", "child own", False),
    ("prop", "property", False),
    ("plain", "parent plain", True),
    ("managed", 5, True),
    ("declared", "class value", False),
    ("nothing", AttributeError, False),
    ("missing", AttributeError, False),
    ("parent", Parent, False),
    ("_private", AttributeError, False),
])
def test_read_sources(child, name, value, inherited):
    if value is AttributeError:
        with pytest.raises(AttributeError, match=r"^'Child' object has no attribute '%s'$" % name):
            getattr(child, name)
    elif isinstance(value, type):
        assert isinstance(getattr(child, name), value)
    else:
        assert getattr(child, name) == value
    assert child.isinherited(name) is inherited
    assert child.__getattribute_inherit__(name, test_inherit=True) is inherited


def test_methods_are_not_inherited_and_class_none_stays_inheritable(child):
    assert child.method() == "child method"
    child.parent.nothing = "from parent"
    assert child.nothing == "from parent" and child.isinherited("nothing")

    class Plain(AttributesInheriter):
        pass

    orphan_method = Plain(parent=Parent())
    with pytest.raises(AttributeError, match="'Plain' object has no attribute 'method'"):
        orphan_method.method
    assert orphan_method.isinherited("method") is False


def test_managed_attribute_rules_follow_the_parent(child):
    parent = child.parent
    child.managed = "7"  # the parent's int rule applies to the child's own value
    assert child.managed == 7 and parent.managed == 5 and child.isinherited("managed") is False
    assert child.__dict__["_managed"] == 7
    with pytest.raises(ValueError):
        child.managed = "x"
    del child.managed
    assert child.managed == 5 and child.isinherited("managed") is True
    parent.managed = 6
    assert child.managed == 6


def test_managed_attribute_reaches_a_grandchild_and_keeps_the_key_read_only():
    class Keyed(object):
        key = managedattribute(name="key", read_only=True)

        def __init__(self):
            self._key = "R1"

    grandchild = B(parent=B(parent=Keyed()))
    assert grandchild.key == "R1" and grandchild.isinherited("key")
    with pytest.raises(AttributeError, match="read-only"):
        grandchild.key = "R2"
    assert "_key" not in grandchild.__dict__


def test_private_names_and_parent_are_stored_plainly(child):
    class Declaring(object):
        _hidden = managedattribute(name="_hidden", type=int)

    c = Child(parent=Declaring())
    c._hidden = "not an int"
    assert c.__dict__["_hidden"] == "not an int"
    c.parent = None
    assert c.__dict__["parent"] is None and c.isinherited("_hidden") is False


def test_writes_through_class_entries(child):
    with pytest.raises(AttributeError):
        child.prop = 1
    assert "prop" not in child.__dict__
    child.declared = "shadow"
    assert child.declared == "shadow" and Child.declared == "class value"
    child.nothing = "own"
    assert child.__dict__["nothing"] == "own"
    with pytest.raises(AttributeError) as raised:
        del child.plain
    assert raised.value.args == ("plain",) and child.parent.plain == "parent plain"


class NoDict(AttributesInheriter):
    declared = "value"

    @property
    def __dict__(self):
        raise AttributeError("no instance dictionary")


def test_objects_without_instance_dictionary():
    long_name = type("N" * 120, (NoDict,), {})
    obj = long_name(None)
    with pytest.raises(AttributeError, match=r"^'%s' object has no attribute 'x'$" % ("N" * 100)):
        obj.x = 1
    with pytest.raises(AttributeError, match=r"^'%s' object attribute 'declared' is read-only$" % ("N" * 50)):
        obj.declared = 1
    with pytest.raises(AttributeError, match=r"^'%s' object has no attribute 'x'$" % ("N" * 50)):
        obj.x


def test_dir_adds_the_parents_public_names(child):
    class Listing(object):
        def __dir__(self):
            return ["public", "_private", "__dunder__", "trailing_"]

    names = dir(Child(parent=Listing()))
    assert "public" in names and "trailing_" in names
    assert "_private" not in names and "__dunder__" not in names
    assert "plain" in dir(child) and "declared" in dir(child)
    assert set(dir(B(None))) == set(object.__dir__(B(None)))

    class Failing(object):
        def __dir__(self):
            return ["early", 5, "late"]

    names = dir(B(parent=Failing()))
    assert "early" in names and "late" not in names


def test_a_subclass_may_replace_the_read_side():
    class Constant(AttributesInheriter):
        def __getattribute_inherit__(self, name, test_inherit):
            return "inherited?" if test_inherit else "value of " + name

    c = Constant(None)
    assert c.anything == "value of anything"
    assert AttributesInheriter.isinherited(c, "x") == "inherited?"
    with pytest.raises(AttributeError):
        c._private_missing


def test_parent_chain_that_loops_ends_in_recursion_error():
    first = B(None)
    second = B(parent=first)
    first.parent = second
    with pytest.raises(RecursionError):
        first.missing
    with pytest.raises(RecursionError):
        first.missing = 1
    with pytest.raises(RecursionError):
        first.isinherited("missing")
    names = dir(first)
    assert "isinherited" in names
    first.parent = None
    assert second.isinherited("missing") is False


def test_type_lookup():
    class Base(object):
        x = "base"
        y = None

    class Derived(Base):
        x = "derived"

    assert _PyType_Lookup(Derived, "x") == "derived"
    assert _PyType_Lookup(Derived, "y") is None and _PyType_Lookup(Derived, "z") is None
    assert _PyType_Lookup(Derived, "__init__") is object.__dict__["__init__"]
    assert isinstance(_PyType_Lookup(Child, "prop"), property)
    assert _PyType_Lookup(5, "x") is None
    assert _PyType_Lookup(type("M", (), {"__mro__": (Base,)})(), "x") == "base"


def test_pickling_and_copying_keep_the_values():
    import copy

    b = B(parent=A())
    b.own = 1
    restored = pickle.loads(pickle.dumps(b))
    assert restored.own == 1 and restored.a == 1 and isinstance(restored.parent, A)
    copied = copy.copy(b)
    assert copied.own == 1 and copied.parent is b.parent


def test_class_changes_show_at_the_next_read():
    class Root(object):
        pass

    class Leaf(AttributesInheriter):
        pass

    leaf = Leaf(parent=Root())
    with pytest.raises(AttributeError):
        leaf.late
    Root.late = "from the parent's class"
    assert leaf.late == "from the parent's class" and leaf.isinherited("late")
    Leaf.late = property(lambda self: "own property")
    assert leaf.late == "own property" and not leaf.isinherited("late")
    Root.managed = managedattribute(name="managed", type=int, default=0)
    leaf.managed = "4"
    assert leaf.managed == 4 and leaf.parent.managed == 0


def test_subclasses_that_skip_the_base_constructor():
    class Bare(AttributesInheriter):
        def __init__(self, **values):
            for name, value in values.items():
                setattr(self, name, value)

    bare = Bare(x=1)
    assert bare.parent is None and bare.x == 1 and bare.isinherited("x") is False
    bare.parent = A()
    assert bare.a == 1 and bare.isinherited("a")

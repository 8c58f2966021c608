"""The configuration Testbed: the factory, construction, finders, collections and active marking."""
import inspect
import sys
import types
import warnings

import pytest

from skelda.conf.base import testbed as testbed_module
from skelda.conf.base.base import Base, ConfigurableBase, FeatureBase
from skelda.conf.base.device import Device
from skelda.conf.base.interface import BaseInterface
from skelda.conf.base.link import Link
from skelda.conf.base.utils import IPv4InterfaceCache, IPv6InterfaceCache, MACCache
from skelda.conf.base.warnings import SkeldaLibsConfNotAvailableWarning
from skelda.conf.base.testbed import Testbed as ConfigTestbed
from trovan.topology.testbed import Testbed as TopologyTestbed

LIBRARY = "skelda.libs.conf.testbed"
NOT_AVAILABLE = ("Community-based Skelda version not available; Extended Testbed functionality will not be "
                 "available: ")


def install_library(monkeypatch, module):
    """Makes `module` the content library's testbed module (None: importing it fails)."""
    monkeypatch.setitem(sys.modules, LIBRARY, module)


def library(**names):
    module = types.ModuleType(LIBRARY)
    module.__dict__.update(names)
    return module


class Recorder(ConfigTestbed):
    """A testbed that records what reaches `_find_objects` and `add_device`."""

    def __init__(self, *args, **kwargs):
        self.added = []
        super().__init__(*args, **kwargs)

    def add_device(self, device):
        self.added.append(device)
        super().add_device(device)

    def _find_objects(self, *rs, **kwargs):
        self.found_with = (rs, kwargs)
        return ["result"]


# ---------------------------------------------------------------------------------------------
# The modules


def test_modules_bind_what_the_testbed_is_made_of():
    assert testbed_module.__doc__ == "Testbed module"
    assert testbed_module.warnings is warnings
    assert testbed_module.SkeldaLibsConfNotAvailableWarning is SkeldaLibsConfNotAvailableWarning
    assert ConfigTestbed.__bases__ == (ConfigurableBase, TopologyTestbed)
    assert type(ConfigTestbed) is type(ConfigurableBase)
    assert [name for name in vars(ConfigTestbed) if not name.startswith("__") or name in ("__new__", "__init__")] == [
        "__new__", "__init__", "object_instances", "testbed", "find_devices", "find_links", "find_interfaces",
        "interfaces", "set_active_interfaces", "features", "find_features"]
    for name in ("TopologyDict", "DuplicateDeviceError", "UnknownDeviceError", "DuplicateLinkError", "gc",
                 "UnknownLinkError", "DeviceFeature", "LinkFeature", "InterfaceFeature", "logger"):
        assert hasattr(testbed_module, name)
    assert testbed_module.logger.name == "skelda.conf.base.testbed"


def test_warning_category():
    from skelda.conf.base import warnings as warnings_module
    assert warnings_module.__doc__ == "Warnings related to base classes"
    assert SkeldaLibsConfNotAvailableWarning.__bases__ == (UserWarning,)
    assert SkeldaLibsConfNotAvailableWarning.__doc__ == "skelda_libs.conf module is not available"


# ---------------------------------------------------------------------------------------------
# The factory


def test_without_the_library_each_construction_warns(monkeypatch):
    install_library(monkeypatch, None)
    with pytest.raises(ImportError) as missing:
        __import__(LIBRARY)
    with pytest.warns(SkeldaLibsConfNotAvailableWarning) as record:
        first = ConfigTestbed("tb")
        second = ConfigTestbed("tb")
    assert type(first) is ConfigTestbed and type(second) is ConfigTestbed
    assert [str(w.message) for w in record] == [NOT_AVAILABLE + str(missing.value)] * 2
    assert record[0].filename == __file__


def test_library_without_testbed_warns_with_the_attribute_error(monkeypatch):
    install_library(monkeypatch, library())
    with pytest.warns(SkeldaLibsConfNotAvailableWarning) as record:
        tb = ConfigTestbed("tb")
    assert type(tb) is ConfigTestbed and tb.name == "tb"
    assert len(record) == 1
    message = str(record[0].message)
    assert message.startswith(NOT_AVAILABLE) and "Testbed" in message[len(NOT_AVAILABLE):]


def test_library_testbed_is_built_instead_without_warning(monkeypatch):
    class LibraryTestbed(ConfigTestbed):
        pass

    install_library(monkeypatch, library(Testbed=LibraryTestbed))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tb = ConfigTestbed("tb", devices=[Device("R1")], extra=1)
    assert type(tb) is LibraryTestbed
    assert tb.name == "tb" and tb.extra == 1 and list(tb.devices) == ["R1"]


def test_library_exposing_the_configuration_testbed_itself(monkeypatch):
    install_library(monkeypatch, library(Testbed=ConfigTestbed))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(ConfigTestbed("tb")) is ConfigTestbed


def test_library_new_receives_the_constructor_arguments(monkeypatch):
    calls = []

    class Other:
        def __new__(cls, *args, **kwargs):
            calls.append((cls, args, kwargs))
            return object.__new__(cls)

    install_library(monkeypatch, library(Testbed=Other))
    built = ConfigTestbed("tb", links=[1], k=2)
    assert type(built) is Other and calls == [(Other, ("tb",), {"links": [1], "k": 2})]
    assert not hasattr(built, "ipv4_cache")  # not a configuration testbed: its __init__ does not run


def test_subclasses_never_look_for_the_library(monkeypatch):
    class Refusing(types.ModuleType):
        def __getattr__(self, name):
            raise AssertionError("the library was consulted")

    install_library(monkeypatch, Refusing(LIBRARY))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(Recorder("tb")) is Recorder


def test_other_errors_of_the_library_propagate(monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("broken library")

    install_library(monkeypatch, Broken(LIBRARY))
    with pytest.raises(RuntimeError, match="broken library"):
        ConfigTestbed("tb")


def test_warning_turned_into_an_error_keeps_the_import_error_as_context(monkeypatch):
    install_library(monkeypatch, None)
    with warnings.catch_warnings():
        warnings.simplefilter("error", SkeldaLibsConfNotAvailableWarning)
        with pytest.raises(SkeldaLibsConfNotAvailableWarning) as info:
            ConfigTestbed("tb")
    assert isinstance(info.value.__context__, ImportError)


def test_a_python_allocator_next_in_line_receives_the_arguments():
    calls = []

    class Allocating:
        def __new__(cls, *args, **kwargs):
            calls.append((cls, args, kwargs))
            return object.__new__(cls)

    class Mixed(ConfigTestbed, Allocating):
        pass

    tb = Mixed("tb", k=1)
    assert calls == [(Mixed, ("tb",), {"k": 1})] and tb.k == 1


# ---------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("devices, added", [
    (None, []),
    ([], []),
    (lambda r1, r2: [r1, r2], ["R1", "R2"]),
    (lambda r1, r2: (d for d in (r2, r1)), ["R2", "R1"]),
])
def test_devices_are_added_in_order(devices, added):
    r1, r2 = Device("R1"), Device("R2")
    given = devices(r1, r2) if callable(devices) else devices
    tb = Recorder("tb", devices=given)
    assert [d.name for d in tb.added] == added
    assert list(tb.devices) == added and all(d.testbed is tb for d in tb.added)


def test_inherited_initialiser_receives_name_and_extra_keywords_only(monkeypatch):
    seen = []
    original = ConfigurableBase.__init__

    def recording(self, *args, **kwargs):
        seen.append((args, list(kwargs.items())))
        original(self, *args, **kwargs)

    links = [Link("l")]
    monkeypatch.setattr(ConfigurableBase, "__init__", recording)
    tb = Recorder("tb", links, None, colour="blue")
    assert seen == [((), [("name", "tb"), ("colour", "blue")])]
    assert tb.links == set() and tb.colour == "blue"


def test_each_testbed_owns_its_caches():
    first, second = Recorder(), Recorder("b")
    assert first.name is None
    for name, cls in (("ipv4_cache", IPv4InterfaceCache), ("ipv6_cache", IPv6InterfaceCache),
                      ("mac_cache", MACCache)):
        assert type(getattr(first, name)) is cls
        assert getattr(first, name) is not getattr(second, name)


def test_caches_exist_before_the_first_device_is_added():
    class Checking(Recorder):
        def add_device(self, device):
            assert self.ipv4_cache is not None and self.mac_cache is not None
            super().add_device(device)

    assert len(Checking(devices=[Device("R1")]).added) == 1


def test_argument_errors():
    with pytest.raises(TypeError, match="takes from 1 to 4 positional arguments but 5 were given"):
        ConfigTestbed.__init__(object.__new__(Recorder), "a", None, None, 4)
    tb = Recorder("tb")
    with pytest.raises(TypeError):
        tb.object_instances(Base, True, 3)


def test_testbed_answers_with_itself():
    tb = Recorder("tb")
    assert tb.testbed is tb


@pytest.mark.parametrize("cls, text", [
    (5, "5 is not a subclass of Base"),
    (int, "<class 'int'> is not a subclass of Base"),
    ("Base", "'Base' is not a subclass of Base"),
])
def test_object_instances_refuses_what_is_no_configuration_class(cls, text):
    with pytest.raises(ValueError) as info:
        Recorder("tb").object_instances(cls)
    assert str(info.value) == text


def test_object_instances_asks_the_class(monkeypatch):
    calls = []

    def recording(cls, **kwargs):
        calls.append((cls, kwargs))
        return ["found"]

    monkeypatch.setattr(Base, "_Base_instances", classmethod(recording))
    tb = Recorder("tb")
    assert tb.object_instances() == ["found"]
    assert tb.object_instances(Device, subclasses=False) == ["found"]
    assert calls == [(Base, {"testbed": tb, "subclasses": True}), (Device, {"testbed": tb, "subclasses": False})]


def test_object_instances_of_a_real_testbed():
    tb = Recorder("tb")
    r1 = Device("R1", testbed=tb)
    eth0 = BaseInterface("eth0", device=r1)
    Device("elsewhere")
    assert set(tb.object_instances()) == {r1, eth0}
    assert tb.object_instances(BaseInterface) == [eth0]


# ---------------------------------------------------------------------------------------------
# Finders


@pytest.fixture
def small():
    tb = Recorder("tb")
    r1, r2 = Device("R1", testbed=tb), Device("R2", testbed=tb)
    eth0, eth1 = BaseInterface("eth0", device=r1), BaseInterface("eth1", device=r2)
    link = Link("l", testbed=tb, interfaces=[eth0, eth1])
    return types.SimpleNamespace(tb=tb, r1=r1, r2=r2, eth0=eth0, eth1=eth1, link=link)


def test_find_devices_defaults(small):
    assert small.tb.find_devices() == ["result"]
    rs, kwargs = small.tb.found_with
    assert rs == () and list(kwargs) == ["iterable", "count", "cls", "obj_state"]
    assert kwargs["iterable"] == {small.r1, small.r2} and type(kwargs["iterable"]) is set
    assert kwargs["count"] is None and kwargs["cls"] is Device and kwargs["obj_state"] == "active"


class Named(dict):
    pass


@pytest.mark.parametrize("finder", ["find_devices", "find_interfaces"])
@pytest.mark.parametrize("given, handed", [
    (lambda s: [s.r2, s.r1], lambda s, given: given),
    (lambda s: [], lambda s, given: given),
    (lambda s: {"a": s.r1, "b": s.r2}, lambda s, given: {s.r1, s.r2}),
    (lambda s: Named(a=s.r1), lambda s, given: {s.r1}),
    (lambda s: types.MappingProxyType({"a": s.r1}), lambda s, given: given),
])
def test_a_given_iterable_is_handed_on(small, finder, given, handed):
    iterable = given(small)
    getattr(small.tb, finder)(iterable=iterable)
    passed = small.tb.found_with[1]["iterable"]
    expected = handed(small, iterable)
    if expected is iterable:
        assert passed is iterable
    else:
        assert passed == expected and type(passed) is set


def test_default_collections_of_the_other_finders(small):
    tb = small.tb
    tb.find_interfaces()
    assert tb.found_with[1]["iterable"] == (small.eth0, small.eth1) and tb.found_with[1]["cls"] is BaseInterface
    tb.find_links()
    assert tb.found_with[1]["iterable"] is tb.links and tb.found_with[1]["cls"] is Link
    tb.find_features()
    assert list(tb.found_with[1]) == ["iterable", "count", "cls"] and tb.found_with[1]["cls"] is FeatureBase
    assert tb.found_with[1]["iterable"] == set()


def test_requirements_and_keywords_reach_the_filter(small):
    first, second = (lambda o: True), (lambda o: False)
    small.tb.find_links(first, second, count=1, cls=object, obj_state=None, name="l", interfaces__len=2)
    rs, kwargs = small.tb.found_with
    assert rs == (first, second)
    assert kwargs == {"iterable": small.tb.links, "count": 1, "cls": object, "obj_state": None, "name": "l",
                      "interfaces__len": 2}
    small.tb.find_features(obj_state="active")
    assert small.tb.found_with[1]["obj_state"] == "active"


def test_finders_are_logged_and_take_keyword_only_options(small, caplog):
    for name in ("find_devices", "find_links", "find_interfaces", "find_features"):
        wrapped = vars(ConfigTestbed)[name]
        assert wrapped.__wrapped__.__name__ == name and wrapped.__name__ == name
        parameters = inspect.signature(wrapped).parameters
        assert parameters["iterable"].kind is inspect.Parameter.KEYWORD_ONLY
        assert ("obj_state" in parameters) == (name != "find_features")
    caplog.set_level("DEBUG", logger="skelda.conf.base.decorator")
    small.tb.find_devices(small.r1)
    assert small.tb.found_with[0] == (small.r1,)
    assert any("find_devices" in message for message in caplog.messages)


def test_finders_filter_through_the_configuration_base():
    class Plain(ConfigTestbed):
        pass

    tb = Plain("tb")
    r1, r2 = Device("R1", testbed=tb, os="zelk"), Device("R2", testbed=tb, os="vexa")
    eth0 = BaseInterface("eth0", device=r1)
    BaseInterface("eth1", device=r2)
    assert tb.find_devices(os="zelk") == [r1]
    assert tb.find_interfaces(device__name="R1") == [eth0]
    assert tb.find_devices(lambda d: d.name == "R3") == []
    assert len(tb.find_devices(count=1)) == 1
    tb.set_active_interfaces({"x": eth0})
    assert tb.find_devices() == [r1]
    assert tb.find_devices(obj_state="inactive") == [r2]


# ---------------------------------------------------------------------------------------------
# Collections


def test_collections_of_an_empty_testbed():
    tb = Recorder("tb")
    assert tb.interfaces == () and tb.features == set()


def test_interfaces_and_features(small):
    shared, own = FeatureBase("shared"), FeatureBase("own")
    small.r1.features.add(shared)
    small.link.features.add(shared)
    small.eth1.features.update({shared, own})
    assert small.tb.interfaces == (small.eth0, small.eth1)
    assert small.tb.interfaces is not small.tb.interfaces
    assert small.tb.features == {shared, own}


# ---------------------------------------------------------------------------------------------
# Active marking: R1 (e0, e1, e2) and R2 (e0, e1); link A joins the e0s, link B the e1s; R1's e2 lies
# outside any link.

A = "active"
I = "inactive"
NAMES = ("R1", "R2", "R1.e0", "R1.e1", "R1.e2", "R2.e0", "R2.e1", "A", "B")


@pytest.fixture
def net():
    tb = Recorder("tb")
    objects = {}
    for device in ("R1", "R2"):
        objects[device] = Device(device, testbed=tb)
    for name in NAMES[2:7]:
        device, interface = name.split(".")
        objects[name] = BaseInterface(interface, device=objects[device])
    objects["A"] = Link("A", testbed=tb, interfaces=[objects["R1.e0"], objects["R2.e0"]])
    objects["B"] = Link("B", testbed=tb, interfaces=[objects["R1.e1"], objects["R2.e1"]])
    for obj in objects.values():
        obj.obj_state = "untouched"
    return tb, objects


@pytest.mark.parametrize("passed, states", [
    ([], [I, I, I, I, I, I, I, I, I]),
    (["R1.e0"], [A, I, A, I, I, I, I, I, I]),
    (["R1.e2"], [A, I, I, I, A, I, I, I, I]),
    (["A"], [A, A, A, I, I, A, I, A, I]),
    (["R1.e1", "R2.e1"], [A, A, I, A, I, I, A, I, A]),
    (["A", "R1.e1", "R2.e1"], [A, A, A, A, I, A, A, A, A]),
    (["R1"], [A, I, I, I, I, I, I, I, I]),
    (["R1", "R1.e2", "B"], [A, A, I, A, A, I, A, I, A]),
])
def test_set_active_interfaces_states(net, passed, states):
    tb, objects = net
    assert tb.set_active_interfaces({i: objects[name] for i, name in enumerate(passed)}) is None
    assert {name: objects[name].obj_state for name in NAMES} == dict(zip(NAMES, states))


def test_a_second_link_between_the_same_interfaces_becomes_active(net):
    tb, objects = net
    twin = Link("twin", testbed=tb, interfaces=[objects["R1.e0"], objects["R2.e0"]])
    tb.set_active_interfaces({"a": objects["A"]})
    assert twin.obj_state == A and objects["B"].obj_state == I


def test_each_call_starts_afresh(net):
    tb, objects = net
    tb.set_active_interfaces({"a": objects["A"]})
    tb.set_active_interfaces({"b": objects["R2.e1"]})
    assert [objects[n].obj_state for n in NAMES] == [I, A, I, I, I, I, A, I, I]


def test_objects_outside_the_testbed_are_marked_too(net):
    tb, objects = net
    stray_device = Device("R9")
    stray = BaseInterface("e0", device=stray_device)
    other = Device("other-kind")
    other.obj_state = "untouched"
    unrelated = Device("R8")
    unrelated.obj_state = "untouched"
    tb.set_active_interfaces({"a": stray, "b": other})
    assert (stray.obj_state, stray_device.obj_state, other.obj_state) == (A, A, A)
    assert unrelated.obj_state == "untouched" and objects["R1"].obj_state == I


def test_a_mapping_is_required_before_anything_is_written(net):
    tb, objects = net
    with pytest.raises(AttributeError):
        tb.set_active_interfaces([objects["R1.e0"]])
    assert {objects[n].obj_state for n in NAMES} == {"untouched"}


def test_devices_changing_during_the_walk():
    class Growing(Device):
        @property
        def interfaces(self):
            self.testbed.devices["late"] = Device("late")
            return {}

        @interfaces.setter
        def interfaces(self, value):
            pass

    tb = Recorder("tb")
    Growing("G", testbed=tb)
    with pytest.raises(RuntimeError, match="changed size"):
        tb.set_active_interfaces({})

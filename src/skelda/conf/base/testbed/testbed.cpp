// The configuration testbed: the framework's topology testbed (devices, links) with the behaviour of
// the configuration objects, three address caches of its own, finders over its devices, links,
// interfaces and features, and the marking of the objects that take part in a test.
//
//   testbed = Testbed("tb", devices=[r1, r2])     # the content library's testbed when it is installed
//   testbed.find_devices(os="zelk", count=1)
//   testbed.set_active_interfaces({"a": r1_eth0, "b": link})
#include "kit/kit.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *CONTENT_LIBRARY_TESTBED = "skelda.libs.conf.testbed";
constexpr const char *NOT_AVAILABLE =
    "Community-based Skelda version not available; Extended Testbed functionality will not be available: {e}";

constexpr const char *FINDER_HELP =
    "Find {what} of the testbed.\n\n"
    "Every positional requirement (a callable given the object) and every extra keyword must hold for an\n"
    "object to be selected. A keyword names an attribute of the object, and attribute names joined by two\n"
    "underscores name an attribute of an attribute, to any depth; its value is either the value to match\n"
    "or a callable testing the attribute.\n\n"
    "Args:\n"
    "    iterable: the objects to search (default: {default}).\n"
    "    count: how many objects are wanted (default: all of them).\n"
    "    cls: the class the objects must have.\n"
    "{state}"
    "Returns:\n"
    "    A list of the objects found, empty when nothing matches.";

constexpr const char *STATE_HELP =
    "    obj_state: the state the objects must be in, a value or a callable (default: \"active\").\n";

// The configuration Testbed, once made: inside its methods `Testbed` means this class.
py::object &configuration_testbed() {
  static auto *cls = new py::object();
  return *cls;
}

py::str active_state() { return py::reinterpret_borrow<py::str>(KIT_NAME("active")); }
py::str inactive_state() { return py::reinterpret_borrow<py::str>(KIT_NAME("inactive")); }

void set_state(py::handle obj, py::handle state) { kit::set_attr(obj, KIT_NAME("obj_state"), state); }

// mapping.values()
py::object values_of(py::handle mapping) { return kit::call_method(mapping, KIT_NAME("values")); }

// ---------------------------------------------------------------------------------------------
// Construction

// The content library's extended testbed class, or `cls` (with a warning, at every call) when the
// library or its class is missing.
py::object factory_class(py::handle cls) {
  py::object module;
  try {
    module = py::module_::import(CONTENT_LIBRARY_TESTBED);
    return module.attr("Testbed");
  } catch (py::error_already_set &e) {
    bool missing = module ? e.matches(PyExc_AttributeError) : e.matches(PyExc_ImportError);
    if (!missing) throw;
    kit::Handling handling(e);
    kit::global("warnings").attr("warn")(kit::format(NOT_AVAILABLE, "e"_a = e.value()),
                                         kit::global("SkeldaLibsConfNotAvailableWarning"));
  }
  return kit::borrow(cls);
}

// The slots of __new__(cls, *args, **kwargs).
enum NewArg { kNewCls, kNewArgs, kNewKwargs, kNewArgCount };

// Building the configuration Testbed itself builds the content library's testbed instead; a subclass
// is built as it is.
py::object testbed___new__(kit::Args &a) {
  py::handle cls = a[kNewCls];
  py::tuple args = a.tuple_at(kNewArgs);
  py::dict kwargs = a.dict_at(kNewKwargs);
  py::object factory_cls = kit::borrow(cls);
  if (cls.is(configuration_testbed())) factory_cls = factory_class(cls);
  if (!factory_cls.is(cls)) return factory_cls.attr("__new__")(factory_cls, *args, **kwargs);

  py::object next_new = kit::borrow(reinterpret_cast<PyObject *>(&PySuper_Type))(configuration_testbed(), cls)
                            .attr("__new__");
  py::object object_new = kit::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__new__");
  // object.__new__ refuses the constructor's arguments; every other allocator receives them.
  if (next_new.is(object_new)) return next_new(factory_cls);
  return next_new(factory_cls, *args, **kwargs);
}

// The slots of __init__(self, name=None, links=None, devices=None, **kwargs).
enum InitArg { kInitSelf, kInitName, kInitLinks, kInitDevices, kInitKwargs, kInitArgCount };

// `links` is accepted and dropped: links are made by the configuration objects themselves.
py::object testbed___init__(kit::Args &a) {
  py::handle self = a[kInitSelf], name = a[kInitName], devices = a[kInitDevices];
  py::dict inherited;
  inherited["name"] = name;
  kit::check(PyDict_Update(inherited.ptr(), a[kInitKwargs].ptr()));
  kit::super_call(configuration_testbed(), self, "__init__", **inherited);
  self.attr("ipv4_cache") = kit::global("IPv4InterfaceCache")();
  self.attr("ipv6_cache") = kit::global("IPv6InterfaceCache")();
  self.attr("mac_cache") = kit::global("MACCache")();
  if (kit::truth(devices))
    for (py::handle device : py::iter(devices)) self.attr("add_device")(device);
  return py::none();
}

// The slots of object_instances(self, cls=Base, subclasses=True).
enum InstancesArg { kInstancesSelf, kInstancesCls, kSubclasses, kInstancesArgCount };

py::object testbed_object_instances(kit::Args &a) {
  py::handle self = a[kInstancesSelf], cls = a[kInstancesCls], subclasses = a[kSubclasses];
  py::object base = kit::global("Base");
  bool derived = kit::truth(kit::global("inspect").attr("isclass")(cls));
  if (derived) derived = kit::check(PyObject_IsSubclass(cls.ptr(), base.ptr())) == 1;
  if (!derived)
    kit::raise_message(PyExc_ValueError, kit::format("{!r} is not a subclass of {}", cls, base.attr("__qualname__")));
  return cls.attr("_Base_instances")("testbed"_a = self, "subclasses"_a = subclasses);
}

// Configuration objects find their testbed by reading `testbed`: the testbed answers with itself.
py::object testbed_testbed(kit::Args &a) { return kit::borrow(a[0]); }

// ---------------------------------------------------------------------------------------------
// Finders

struct Finder {
  const char *collection;  // the testbed attribute searched when no `iterable` is given
  bool dict_values;        // a dictionary is searched through a set of its values
  bool obj_state;          // the finder has an `obj_state` parameter
};

// The slots of a finder, (self, *rs, iterable, count, cls[, obj_state], **kwargs): **kwargs takes
// the obj_state slot in a finder without that parameter.
enum FinderArg { kFinderSelf, kRequirements, kIterable, kCount, kFinderCls, kObjState };

kit::Impl finder(Finder f) {
  return [f](kit::Args &a) -> py::object {
    py::handle self = a[kFinderSelf];
    py::object iterable = kit::borrow(a[kIterable]);
    if (iterable.is_none()) iterable = self.attr(f.collection);
    if (f.dict_values && PyDict_Check(iterable.ptr())) iterable = kit::new_set(values_of(iterable));
    py::dict keywords;
    keywords["iterable"] = iterable;
    keywords["count"] = a[kCount];
    keywords["cls"] = a[kFinderCls];
    if (f.obj_state) keywords["obj_state"] = a[kObjState];
    size_t kwargs_slot = f.obj_state ? kObjState + 1 : kObjState;
    kit::check(PyDict_Update(keywords.ptr(), a[kwargs_slot].ptr()));
    return self.attr("_find_objects")(*a.tuple_at(kRequirements), **keywords);
  };
}

kit::Signature finder_signature(py::object cls, bool obj_state) {
  std::vector<kit::Param> params{"self", kit::varargs("rs"), kit::kwonly("iterable", py::none()),
                                 kit::kwonly("count", py::none()), kit::kwonly("cls", std::move(cls))};
  if (obj_state) params.push_back(kit::kwonly("obj_state", active_state()));
  params.push_back(kit::varkw("kwargs"));
  return kit::Signature(std::move(params));
}

std::string finder_help(const char *what, const char *dflt, bool obj_state) {
  return kit::format(FINDER_HELP, "what"_a = what, "default"_a = dflt, "state"_a = obj_state ? STATE_HELP : "")
      .cast<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Collections and marking

// Every interface of every device, devices and interfaces in their mappings' order.
py::object testbed_interfaces(kit::Args &a) {
  py::list found;
  for (py::handle device : py::iter(values_of(a[0].attr(KIT_NAME("devices"))))) {
    // found += ...: the list itself, extended in place, comes back.
    kit::checked(PySequence_InPlaceConcat(found.ptr(), values_of(device.attr(KIT_NAME("interfaces"))).ptr()));
  }
  return py::tuple(found);
}

void add_features(py::handle found, py::handle holders) {
  for (py::handle holder : py::iter(holders))
    for (py::handle feature : py::iter(holder.attr(KIT_NAME("features")))) kit::add(found, feature);
}

// Every feature of the testbed's devices, links and interfaces, each once.
py::object testbed_features(kit::Args &a) {
  py::handle self = a[0];
  py::object found = kit::new_set(py::tuple());
  add_features(found, values_of(self.attr(KIT_NAME("devices"))));
  add_features(found, self.attr(KIT_NAME("links")));
  add_features(found, self.attr(KIT_NAME("interfaces")));
  return found;
}

// The objects passed take part, with the devices of their interfaces and the interfaces (and their
// devices) of their links. Objects added here are not expanded again.
py::object active_objects(py::handle interfaces) {
  py::object found = kit::new_set(values_of(interfaces));
  py::object interface_cls = kit::global("BaseInterface"), link_cls = kit::global("Link");
  for (py::handle obj : py::list(found)) {
    if (kit::is_instance(obj, interface_cls)) {
      kit::add(found, obj.attr(KIT_NAME("device")));
    } else if (kit::is_instance(obj, link_cls)) {
      for (py::handle interface : py::iter(obj.attr(KIT_NAME("interfaces")))) {
        kit::add(found, interface);
        kit::add(found, interface.attr(KIT_NAME("device")));
      }
    }
  }
  return found;
}

py::object set_difference(py::handle items, py::handle removed) {
  py::object left = kit::new_set(items);
  return kit::checked(PyNumber_InPlaceSubtract(left.ptr(), removed.ptr()));
}

// Marks the objects passed (and what they reach) "active" and every other device, device interface
// and link of the testbed "inactive"; a link not passed is active when two of its interfaces are.
py::object testbed_set_active_interfaces(kit::Args &a) {
  py::handle self = a[0];
  py::object taking_part = active_objects(a[1]);
  for (py::handle obj : py::iter(taking_part)) set_state(obj, active_state());
  for (py::handle device : py::iter(values_of(self.attr(KIT_NAME("devices"))))) {
    if (!kit::contains(taking_part, device)) set_state(device, inactive_state());
    for (py::handle interface : py::iter(set_difference(values_of(device.attr(KIT_NAME("interfaces"))), taking_part)))
      set_state(interface, inactive_state());
  }
  for (py::handle link : py::iter(set_difference(self.attr(KIT_NAME("links")), taking_part))) {
    py::object linked = kit::new_set(link.attr(KIT_NAME("interfaces")));
    py::object shared = kit::checked(PyNumber_And(linked.ptr(), taking_part.ptr()));
    set_state(link, kit::length(shared) >= 2 ? active_state() : inactive_state());
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// The class

void define_testbed(py::module_ &m) {
  kit::Class cls(m, "Testbed", kit::bases(kit::global("ConfigurableBase"), kit::global("Testbed")),
                 "The configuration testbed: the topology testbed's devices and links, with address caches,\n"
                 "finders and the marking of the objects that take part in a test.");
  cls.def_new(kit::slots<kNewArgCount>({"cls", kit::varargs("args"), kit::varkw("kwargs")}), testbed___new__,
              "Builds the content library's testbed when it is available, else this class.");
  cls.def("__init__",
          kit::slots<kInitArgCount>({"self", kit::arg("name", py::none()), kit::arg("links", py::none()),
                                     kit::arg("devices", py::none()), kit::varkw("kwargs")}),
          testbed___init__);
  cls.def("object_instances",
          kit::slots<kInstancesArgCount>(
              {"self", kit::arg("cls", kit::global("Base")), kit::arg("subclasses", py::bool_(true))}),
          testbed_object_instances, "The configuration objects of class `cls` bound to this testbed.");
  cls.def_property("testbed", testbed_testbed, {}, {}, "The testbed itself.");
  // The finders are stored as the module's `log_it` decorator makes them.
  py::object log_it = kit::global("log_it");
  cls.def_decorated("find_devices", log_it, finder_signature(kit::global("Device"), true),
                    finder({"devices", true, true}), finder_help("devices", "the testbed's devices", true).c_str());
  cls.def_decorated("find_links", log_it, finder_signature(kit::global("Link"), true), finder({"links", false, true}),
                    finder_help("links", "the testbed's links", true).c_str());
  cls.def_decorated("find_interfaces", log_it, finder_signature(kit::global("BaseInterface"), true),
                    finder({"interfaces", true, true}),
                    finder_help("interfaces", "every interface of the testbed", true).c_str());
  cls.def_property("interfaces", testbed_interfaces, {}, {}, "Every interface of every device of the testbed.");
  cls.def("set_active_interfaces", {"self", "interfaces"}, testbed_set_active_interfaces,
          "Marks the interfaces and links among the values of `interfaces` (and what they reach) \"active\",\n"
          "every other device, interface and link of the testbed \"inactive\".");
  cls.def_property("features", testbed_features, {}, {},
                   "Every feature of the testbed's devices, links and interfaces.");
  cls.def_decorated("find_features", log_it, finder_signature(kit::global("FeatureBase"), false),
                    finder({"features", false, false}),
                    finder_help("features", "every feature of the testbed", false).c_str());
  configuration_testbed() = cls.finish();
}

// `from <package> import name` for the sibling modules of this package.
py::object import_sibling(const std::string &package, const char *module, const char *name) {
  return kit::import_from((package + "." + module).c_str(), name);
}

}  // namespace

KIT_MODULE(testbed, m) {
  m.doc() = "Testbed module";
  std::string module_name = py::str(m.attr("__name__"));
  std::string package = module_name.substr(0, module_name.rfind('.'));
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("logging") = py::module_::import("logging");
  m.attr("gc") = py::module_::import("gc");
  m.attr("TopologyDict") = kit::import_from("trovan.topology.bases", "TopologyDict");
  m.attr("Testbed") = kit::import_from("trovan.topology.testbed", "Testbed");
  for (const char *name : {"DuplicateDeviceError", "UnknownDeviceError", "DuplicateLinkError"})
    m.attr(name) = kit::import_from("trovan.topology.exceptions", name);
  for (const char *name :
       {"Base", "ConfigurableBase", "FeatureBase", "DeviceFeature", "LinkFeature", "InterfaceFeature"})
    m.attr(name) = import_sibling(package, "base", name);
  m.attr("Link") = import_sibling(package, "link", "Link");
  m.attr("Device") = import_sibling(package, "device", "Device");
  m.attr("BaseInterface") = import_sibling(package, "interface", "BaseInterface");
  m.attr("log_it") = import_sibling(package, "decorator", "log_it");
  m.attr("UnknownLinkError") = import_sibling(package, "exceptions", "UnknownLinkError");
  // Only the category is bound: `warnings` stays the standard module.
  const char *category = "SkeldaLibsConfNotAvailableWarning";
  m.attr(category) = import_sibling(package, "warnings", category);
  for (const char *name : {"IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache"})
    m.attr(name) = kit::import_from("skelda.conf.base.utils", name);
  m.attr("logger") = kit::module_logger();
  define_testbed(m);
}

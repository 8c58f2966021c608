// AttributesInheriter and the sub-attribute classes built on it.
//
// An inheriting object answers a public name from, in order: a data descriptor of its class, its own
// instance dictionary, a managed attribute the parent's class declares (as a fresh descriptor that
// keeps the parent's rules), the parent's value, a non-data descriptor or plain value of its class.
// Names beginning with "_" and `parent` are never inherited. Nothing is cached: every read looks the
// class chain and the parent chain up again.
//
// The hot functions return null with the Python error set for the ordinary failures (a missing
// attribute), so that a miss passes up a parent chain without C++ exceptions.
#include <algorithm>
#include <memory>
#include <sstream>

#include "attributes.hpp"

namespace attrs {
namespace {

using Owned = py::object;

// A new reference taken over as it is: null (with the error set) stays an empty object, which a
// native function may return to raise that error without a C++ exception.
Owned steal(PyObject *p) { return py::reinterpret_steal<py::object>(p); }

// ---------------------------------------------------------------------------------------------
// The next base: what super(AttributesInheriter, self) finds

// The entry `name` of the first class after AttributesInheriter along type(self).__mro__, or empty.
Owned next_base_entry(PyObject *self, PyObject *name) {
  PyObject *mro = kit::cpython::type_mro(Py_TYPE(self));
  PyObject *start = bound().inheriter.ptr();
  Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != start) ++i;
  if (i == n) {
    PyErr_SetString(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    throw py::error_already_set();
  }
  for (++i; i < n; ++i) {
    PyObject *dict = kit::cpython::type_dict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
    PyObject *found = PyDict_GetItemWithError(dict, name);
    if (found) return kit::borrow(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return {};
}

// super(AttributesInheriter, self).<name>, bound to self.
Owned next_base_method(PyObject *self, PyObject *name) {
  Owned entry = next_base_entry(self, name);
  if (!entry) {
    PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
    throw py::error_already_set();
  }
  descrgetfunc bind = Py_TYPE(entry.ptr())->tp_descr_get;
  if (!bind) return entry;
  return kit::checked(bind(entry.ptr(), self, reinterpret_cast<PyObject *>(Py_TYPE(self))));
}

// super(AttributesInheriter, self).__getattribute__(name): new reference, or null with the error set.
PyObject *next_getattr(PyObject *self, PyObject *name) {
  Owned entry = next_base_entry(self, KIT_NAME("__getattribute__").ptr());
  if (entry.ptr() == bound().object_getattribute.ptr()) return PyObject_GenericGetAttr(self, name);
  Owned method = next_base_method(self, KIT_NAME("__getattribute__").ptr());
  return PyObject_CallOneArg(method.ptr(), name);
}

// ---------------------------------------------------------------------------------------------
// How reads on one object resolve

struct Target {
  PyObject *obj;
  PyTypeObject *tp;
  // type(obj).__getattribute__ is ours and the next base's is object's: a reserved name then reads
  // as object.__getattribute__ reads it.
  bool plain;
};

Target target_of(PyObject *obj) {
  Target t{obj, Py_TYPE(obj), false};
  if (!PyType_IsSubtype(t.tp, reinterpret_cast<PyTypeObject *>(bound().inheriter.ptr()))) return t;
  PyObject *hook = kit::cpython::type_lookup(t.tp, KIT_NAME("__getattribute__").ptr());
  if (hook != bound().getattribute.ptr()) return t;
  t.plain = next_base_entry(obj, KIT_NAME("__getattribute__").ptr()).ptr() == bound().object_getattribute.ptr();
  return t;
}

// obj.<name> for a reserved name: new reference, or null with the error set.
PyObject *read_reserved(const Target &t, PyObject *name) {
  return t.plain ? PyObject_GenericGetAttr(t.obj, name) : PyObject_GetAttr(t.obj, name);
}

// getattr(obj, name, None) for a reserved name; AttributeError gives None, other errors raise.
Owned read_reserved_or_none(const Target &t, PyObject *name) {
  PyObject *value = read_reserved(t, name);
  if (value) return steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// True when obj.<name> is our native function `ours` bound to obj, so it can be run directly.
bool reads_own(const Target &t, PyObject *name, py::handle ours) {
  if (!t.plain || kit::cpython::type_lookup(t.tp, name) != ours.ptr()) return false;
  PyObject **dict = kit::cpython::instance_dict_slot(t.obj);
  if (!dict || !*dict) return true;
  PyObject *shadow = PyDict_GetItemWithError(*dict, name);
  if (!shadow && PyErr_Occurred()) throw py::error_already_set();
  return !shadow;
}

// type(obj).__name__ cut to `limit` characters, as the interpreter's AttributeError texts show it.
Owned cut_class_name(const Target &t, Py_ssize_t limit) {
  Owned name = kit::class_name(t.obj);
  return kit::substring(name, 0, std::min(limit, kit::length(name)));
}

// hasattr(descr, "__set__"), any ordinary error counting as absent.
bool has_setter(py::handle descr) {
  try {
    return static_cast<bool>(kit::optional_attr(descr, KIT_NAME("__set__")));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return false;
  }
}

// getattr(cls, name, None).
Owned class_attr_or_none(PyTypeObject *cls, PyObject *name) {
  PyTypeObject *meta = Py_TYPE(cls);
  if (meta->tp_getattro == PyType_Type.tp_getattro && !kit::cpython::type_lookup(meta, name)) {
    // Nothing on the metaclass: the class's own lookup, bound as for the class itself.
    PyObject *entry = kit::cpython::type_lookup(cls, name);
    if (!entry) return py::none();
    Owned held = kit::borrow(entry);
    descrgetfunc bind = Py_TYPE(entry)->tp_descr_get;
    if (!bind) return held;
    PyObject *value = bind(entry, nullptr, reinterpret_cast<PyObject *>(cls));
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  Owned value = kit::optional_attr(reinterpret_cast<PyObject *>(cls), name);
  return value ? value : py::none();
}

// True when getattr(obj, name) is decided by obj's type alone (a plain attribute lookup, a method or
// slot wrapper in the type, nothing of that name on obj itself); `entry` is then the type's entry.
bool decided_by_type(PyObject *obj, PyObject *name, PyObject **entry) {
  PyTypeObject *tp = Py_TYPE(obj);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject *found = kit::cpython::type_lookup(tp, name);
  if (found && Py_TYPE(found) != &PyWrapperDescr_Type && !PyFunction_Check(found)) return false;
  PyObject **dict = kit::cpython::instance_dict_slot(obj);
  if (dict && *dict) {
    PyObject *shadow = PyDict_GetItemWithError(*dict, name);
    if (shadow) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  *entry = found;
  return true;
}

// getattr(descr, "__get__", None) and hasattr(descr, "__set__") of a class entry. When the type
// decides them, its getter slot is called directly: no bound wrappers are made on the common path.
struct Accessors {
  bool has_get = false, has_set = false;
  descrgetfunc slot = nullptr;  // the type's getter, when the type decides
  Owned get;                    // else the bound __get__

  PyObject *call_get(py::handle descr, const Target &t) const {
    if (slot) return slot(descr.ptr(), t.obj, reinterpret_cast<PyObject *>(t.tp));
    return call_get_bound(get, t);
  }
  static PyObject *call_get_bound(py::handle f, const Target &t) {
    PyObject *args[] = {t.obj, reinterpret_cast<PyObject *>(t.tp)};
    return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
  }
};

// `strict`: __get__ is read as a plain attribute (its absence is an error).
Accessors accessors_of(py::handle descr, bool strict = false) {
  Accessors a;
  PyObject *get_entry = nullptr, *set_entry = nullptr;
  descrgetfunc slot = Py_TYPE(descr.ptr())->tp_descr_get;
  if (slot && decided_by_type(descr.ptr(), KIT_NAME("__get__").ptr(), &get_entry) && get_entry &&
      decided_by_type(descr.ptr(), KIT_NAME("__set__").ptr(), &set_entry)) {
    a.has_get = true;
    a.slot = slot;
    a.has_set = set_entry != nullptr;
    return a;
  }
  a.get = strict ? Owned(descr.attr(KIT_NAME("__get__"))) : kit::optional_attr(descr, KIT_NAME("__get__"));
  a.has_get = a.get && !a.get.is_none();
  a.has_set = a.has_get && has_setter(descr);
  return a;
}

PyObject *new_bool(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

// ---------------------------------------------------------------------------------------------
// The read side

Owned inherit_managed(const Target &t, PyObject *name);

// self.__inheritmanagedattribute__(name), run natively when it is ours.
Owned ask_inherit_managed(const Target &t, PyObject *name) {
  if (reads_own(t, KIT_NAME("__inheritmanagedattribute__").ptr(), bound().inherit_managed))
    return inherit_managed(t, name);
  Owned method = kit::checked(read_reserved(t, KIT_NAME("__inheritmanagedattribute__").ptr()));
  return kit::checked(PyObject_CallOneArg(method.ptr(), name));
}

// managed._inherit(obj)
Owned call_inherit(py::handle managed, py::handle obj) { return kit::call_method(managed, KIT_NAME("_inherit"), obj); }

// __inheritmanagedattribute__: a fresh managed attribute for `name` from the parent chain, or None.
Owned inherit_managed(const Target &t, PyObject *name) {
  if (is_reserved(name)) return py::none();
  kit::RecursionGuard guard(" while looking up an inherited managed attribute");
  Owned parent = read_reserved_or_none(t, KIT_NAME("parent").ptr());
  if (parent.is_none()) return py::none();
  Owned candidate;
  Owned declared = class_attr_or_none(Py_TYPE(parent.ptr()), name);
  if (!declared.is_none() && kit::is_instance(declared, kit::global(KIT_NAME("managedattribute")))) {
    candidate = call_inherit(declared, parent);
  } else {
    Target up = target_of(parent.ptr());
    if (reads_own(up, KIT_NAME("__inheritmanagedattribute__").ptr(), bound().inherit_managed)) {
      candidate = inherit_managed(up, name);
    } else {
      Owned ask = kit::optional_attr(parent, KIT_NAME("__inheritmanagedattribute__"));
      if (ask && kit::truth(ask)) candidate = ask(kit::borrow(name));
    }
  }
  if (!candidate || candidate.is_none()) return py::none();
  return call_inherit(candidate, t.obj);
}

// __getattribute_inherit__: the value of `name`, or with `test` whether it comes from the parent.
// New reference, or null with the error set.
PyObject *inherit_read(const Target &t, PyObject *name, bool test) {
  if (is_reserved(name)) return test ? new_bool(false) : next_getattr(t.obj, name);
  kit::RecursionGuard guard(" while reading an inherited attribute");
  Owned descr = class_entry(reinterpret_cast<PyObject *>(t.tp), name);
  if (descr && descr.is_none()) descr = Owned();
  Accessors entry;
  if (descr) {
    entry = accessors_of(descr);
    if (entry.has_get && entry.has_set) return test ? new_bool(false) : entry.call_get(descr, t);
  }
  Owned dict = read_reserved_or_none(t, KIT_NAME("__dict__").ptr());
  if (!dict.is_none()) {
    Owned own = kit::subscript_or_empty(dict, name);
    if (own) return test ? new_bool(false) : own.release().ptr();
  }
  if (!descr) {
    Owned managed = ask_inherit_managed(t, name);
    if (!managed.is_none()) {
      Accessors inherited = accessors_of(managed, true);
      if (!inherited.has_get) return test ? new_bool(false) : managed.release().ptr();
      if (!test) return inherited.call_get(managed, t);
      Owned storage = kit::checked(PyUnicode_Concat(KIT_NAME("_").ptr(), name));
      Owned own_dict = kit::checked(read_reserved(t, KIT_NAME("__dict__").ptr()));
      return new_bool(!kit::contains(own_dict, storage));
    }
    PyObject *parent = read_reserved(t, KIT_NAME("parent").ptr());
    if (!parent) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    } else {
      Owned held = steal(parent);
      PyObject *value = nullptr;
      if (kit::cpython::lookup_attr(parent, name, &value) < 0) return nullptr;
      if (value && !PyMethod_Check(value)) {
        if (!test) return value;
        Py_DECREF(value);
        return new_bool(true);
      }
      Py_XDECREF(value);
    }
  }
  if (entry.has_get) return test ? new_bool(false) : entry.call_get(descr, t);
  if (descr) return test ? new_bool(false) : descr.release().ptr();
  if (test) return new_bool(false);
  Owned cls = cut_class_name(t, 50);
  PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", cls.ptr(), name);
  return nullptr;
}

// self.__getattribute_inherit__(name, test_inherit=test), run natively when it is ours.
Owned dispatch_inherit_read(PyObject *self, PyObject *name, bool test) {
  Target t = target_of(self);
  if (reads_own(t, KIT_NAME("__getattribute_inherit__").ptr(), bound().getattribute_inherit))
    return steal(inherit_read(t, name, test));
  Owned method = kit::checked(read_reserved(t, KIT_NAME("__getattribute_inherit__").ptr()));
  py::dict kw;
  kw["test_inherit"] = py::bool_(test);
  PyObject *result = PyObject_Call(method.ptr(), py::make_tuple(kit::borrow(name)).ptr(), kw.ptr());
  return steal(result);
}

// ---------------------------------------------------------------------------------------------
// AttributesInheriter

// The slots of __init__(self, parent, **kwargs).
enum InitArg { kInitSelf, kInitParent, kInitKwargs, kInitArgCount };

py::object inheriter_init(kit::Args &a) {
  PyObject *self = a[kInitSelf].ptr();
  if (!a[kInitParent].is_none()) kit::set_attr(self, KIT_NAME("parent"), a[kInitParent]);
  Owned init = next_base_method(self, KIT_NAME("__init__").ptr());
  return kit::checked(PyObject_Call(init.ptr(), py::tuple().ptr(), a[kInitKwargs].ptr()));
}

py::object inherit_managed_method(kit::Args &a) { return inherit_managed(target_of(a[0].ptr()), a[1].ptr()); }

py::object getattribute(kit::Args &a) {
  PyObject *self = a[0].ptr(), *name = a[1].ptr();
  if (is_reserved(name)) return steal(next_getattr(self, name));
  return dispatch_inherit_read(self, name, false);
}

// The slots of __getattribute_inherit__(self, name, test_inherit).
enum InheritReadArg { kReadSelf, kReadName, kTestInherit, kInheritReadArgCount };

py::object getattribute_inherit(kit::Args &a) {
  return steal(inherit_read(target_of(a[kReadSelf].ptr()), a[kReadName].ptr(), kit::truth(a[kTestInherit])));
}

py::object isinherited(kit::Args &a) { return dispatch_inherit_read(a[0].ptr(), a[1].ptr(), true); }

// The two AttributeError texts of an object without instance dictionary.
[[noreturn]] void no_instance_dict(const Target &t, PyObject *name, bool class_defined) {
  if (class_defined)
    PyErr_Format(PyExc_AttributeError, "'%U' object attribute '%U' is read-only", cut_class_name(t, 50).ptr(), name);
  else
    PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", cut_class_name(t, 100).ptr(), name);
  throw py::error_already_set();
}

// __setattr__ and __delattr__ share their order: the next base for reserved names, a class
// descriptor's setter or deleter, the inherited managed attribute's, else the instance dictionary.
// `value` is null for a deletion.
py::object store_or_delete(PyObject *self, PyObject *name, PyObject *value) {
  bool deleting = value == nullptr;
  if (is_reserved(name)) {
    PyObject *hook = deleting ? KIT_NAME("__delattr__").ptr() : KIT_NAME("__setattr__").ptr();
    Owned entry = next_base_entry(self, hook);
    if (entry.ptr() == (deleting ? bound().object_delattr : bound().object_setattr).ptr()) {
      kit::check(PyObject_GenericSetAttr(self, name, value));
      return py::none();
    }
    Owned method = next_base_method(self, hook);
    return deleting ? method(kit::borrow(name)) : method(kit::borrow(name), kit::borrow(value));
  }
  Target t = target_of(self);
  PyObject *accessor = deleting ? KIT_NAME("__delete__").ptr() : KIT_NAME("__set__").ptr();
  Owned attr = class_entry(reinterpret_cast<PyObject *>(t.tp), name);
  if (attr && attr.is_none()) attr = Owned();
  if (attr) {
    Owned handler = kit::optional_attr(attr, accessor);
    if (handler && !handler.is_none())
      return deleting ? handler(kit::borrow(self)) : handler(kit::borrow(self), kit::borrow(value));
  } else {
    Owned managed = ask_inherit_managed(t, name);
    if (!managed.is_none()) {
      Owned handler = managed.attr(accessor);
      return deleting ? handler(kit::borrow(self)) : handler(kit::borrow(self), kit::borrow(value));
    }
  }
  Owned dict = read_reserved_or_none(t, KIT_NAME("__dict__").ptr());
  if (dict.is_none()) no_instance_dict(t, name, static_cast<bool>(attr));
  int status = deleting ? PyObject_DelItem(dict.ptr(), name) : PyObject_SetItem(dict.ptr(), name, value);
  if (status < 0) {
    py::error_already_set e;
    if (!e.matches(PyExc_KeyError)) throw e;
    kit::Handling handling(e);
    kit::raise(PyExc_AttributeError, py::make_tuple(kit::borrow(name)));
  }
  return py::none();
}

// The slots of __setattr__(self, name, value) and __delattr__(self, name).
enum StoreArg { kStoreSelf, kStoreName, kStoreValue, kStoreArgCount };

py::object setattr_method(kit::Args &a) {
  return store_or_delete(a[kStoreSelf].ptr(), a[kStoreName].ptr(), a[kStoreValue].ptr());
}
py::object delattr_method(kit::Args &a) { return store_or_delete(a[kStoreSelf].ptr(), a[kStoreName].ptr(), nullptr); }

// name.startswith("_"), failing on a name that is no text as the method lookup would.
bool private_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'startswith'", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
  }
  return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// The parent's public names, added to `names`; a failure keeps what was added before it.
void add_parent_names(PyObject *self, py::set &names) {
  try {
    kit::RecursionGuard guard(" while listing the parent's names");
    Owned parent = kit::get_attr(self, KIT_NAME("parent"));
    Owned listed = parent.attr(KIT_NAME("__dir__"))();
    for (py::handle name : listed)
      if (!private_name(name)) kit::add(names, name);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
}

py::object dir_method(kit::Args &a) {
  PyObject *self = a[0].ptr();
  py::set names(next_base_method(self, KIT_NAME("__dir__").ptr())());
  add_parent_names(self, names);
  return py::list(names);
}

std::string hex_id(py::handle obj) {
  std::ostringstream out;
  out << std::hex << reinterpret_cast<uintptr_t>(obj.ptr());
  return out.str();
}

py::object inheriter_repr(kit::Args &a) {
  Owned cls_name = a[0].attr(KIT_NAME("__class__")).attr(KIT_NAME("__name__"));
  return kit::format("<{} object at 0x{} w/ parent {!r}>", cls_name, py::str(hex_id(a[0])),
                     a[0].attr(KIT_NAME("parent")));
}

// ---------------------------------------------------------------------------------------------
// Sub-attribute classes

py::object testbed(kit::Args &a) { return a[0].attr(KIT_NAME("parent")).attr(KIT_NAME("testbed")); }

// The slots of __init__(self, parent, key) of the keyed classes.
enum KeyedInitArg { kKeyedSelf, kKeyedParent, kKey, kKeyedInitArgCount };

py::object keyed_init(kit::Args &a) {
  py::handle self = a[kKeyedSelf];
  if (!a[kKey].is(kit::global("_marker")))
    kit::raise_message(PyExc_TypeError, kit::format("{cls}.__init__ must consume the \"key\" argument!",
                                                    py::arg("cls") = kit::class_name(self)));
  return kit::super_call(bound().keyed, self, "__init__", py::arg("parent") = a[kKeyedParent]);
}

// The item of `mapping` under `key`; a KeyError becomes "'{cls}' object has no attribute '{what}'".
template <class Read>
py::object keyed_lookup(py::handle self, const char *what, Read read) {
  try {
    return read();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
    kit::Handling handling(e);
    Owned cls_name = self.attr(KIT_NAME("__class__")).attr(KIT_NAME("__name__"));
    kit::raise_message(PyExc_AttributeError, kit::format("{!r} object has no attribute {!r}", cls_name, py::str(what)));
  }
}

py::object device(kit::Args &a) {
  py::handle self = a[0];
  return keyed_lookup(self, "device", [&] {
    Owned devices = self.attr(KIT_NAME("testbed")).attr(KIT_NAME("devices"));
    Owned name = self.attr(KIT_NAME("device_name"));
    return py::object(devices[name]);
  });
}

py::object device_os(kit::Args &a) { return a[0].attr(KIT_NAME("device")).attr(KIT_NAME("os")); }

// The walk over the parent's interfaces: the device and the iterator are read on the first step.
struct DeviceInterfaces {
  Owned self, device, interfaces;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, self, device, interfaces); }
};

// A generator over the parent's interfaces that belong to this device (identity).
py::object device_interfaces(kit::Args &a) {
  auto state = std::make_shared<DeviceInterfaces>(DeviceInterfaces{kit::borrow(a[0]), {}, {}});
  return kit::generator(state, [](DeviceInterfaces &w, py::object &out) {
    if (!w.interfaces) {
      w.device = w.self.attr(KIT_NAME("device"));
      w.interfaces = kit::checked(PyObject_GetIter(w.self.attr(KIT_NAME("parent")).attr(KIT_NAME("interfaces")).ptr()));
    }
    while (Owned item = kit::next_or_empty(w.interfaces)) {
      if (Owned(item.attr(KIT_NAME("device"))).is(w.device)) {
        out = item;
        return true;
      }
    }
    return false;
  });
}

py::object assert_string_key(kit::Args &a) {
  if (!PyUnicode_Check(a[1].ptr())) kit::raise(PyExc_KeyError, "Only string keys allowed");
  return py::none();
}

py::object interface(kit::Args &a) {
  py::handle self = a[0];
  return keyed_lookup(self, "interface", [&] {
    Owned interfaces = self.attr(KIT_NAME("device")).attr(KIT_NAME("interfaces"));
    Owned name = self.attr(KIT_NAME("interface_name"));
    return py::object(interfaces[name]);
  });
}

// The constructor of a keyed class: the key stored under `storage` first, then the base with `parent`.
kit::Impl keyed_class_init(const char *storage, std::shared_ptr<Owned> cls) {
  return [storage, cls](kit::Args &a) {
    py::handle self = a[kKeyedSelf];
    kit::set_attr(self, py::str(storage), a[kKey]);
    return kit::super_call(*cls, self, "__init__", py::arg("parent") = a[kKeyedParent]);
  };
}

kit::Impl keyed_repr(const char *kind, const char *key_attr) {
  return [kind, key_attr](kit::Args &a) {
    py::handle self = a[0];
    Owned cls_name = self.attr(KIT_NAME("__class__")).attr(KIT_NAME("__name__"));
    return kit::format("<{} object at 0x{} for {} {!r} w/ parent {!r}>", cls_name, py::str(hex_id(self)), py::str(kind),
                       self.attr(key_attr), self.attr(KIT_NAME("parent")));
  };
}

py::object managed_key(const char *name, const char *doc) {
  return kit::global("managedattribute")(py::arg("name") = name, py::arg("read_only") = true, py::arg("doc") = doc);
}

void define_device_sub_attributes(py::module_ &m) {
  auto cls = std::make_shared<Owned>();
  kit::Class device_cls(m, "DeviceSubAttributes", kit::bases(bound().keyed),
                        "Sub-attributes keyed by device name.\n\nKeys are device names or device objects (whose "
                        "name is used).");
  device_cls.attr("device_name", managed_key("device_name", "The device name (read-only key)"));
  device_cls.def_property("device", device, {}, {}, "The testbed's device of this name.");
  device_cls.def_property("os", device_os, {}, {}, "The device's os.");
  device_cls.def_property("interfaces", device_interfaces, {}, {}, "The parent's interfaces on this device.");
  device_cls.def_classmethod("_assert_key_allowed", {"cls", "key"}, assert_string_key);
  device_cls.def("__init__", {"self", "parent", "key"}, keyed_class_init("_device_name", cls));
  device_cls.def("__repr__", {"self"}, keyed_repr("device", "device_name"));
  *cls = device_cls.finish();
}

void define_interface_sub_attributes(py::module_ &m) {
  auto cls = std::make_shared<Owned>();
  kit::Class interface_cls(m, "InterfaceSubAttributes", kit::bases(bound().keyed),
                           "Sub-attributes keyed by interface name, preferably under a parent that has a "
                           "`device`.\n\nKeys are interface names or interface objects (whose name is used).");
  interface_cls.attr("interface_name", managed_key("interface_name", "The interface name (read-only key)"));
  interface_cls.def_property("interface", interface, {}, {}, "The device's interface of this name.");
  interface_cls.def_classmethod("_assert_key_allowed", {"cls", "key"}, assert_string_key);
  interface_cls.def("__init__", {"self", "parent", "key"}, keyed_class_init("_interface_name", cls));
  interface_cls.def("__repr__", {"self"}, keyed_repr("interface", "interface_name"));
  *cls = interface_cls.finish();
}

}  // namespace

void define_inheriter(py::module_ &m) {
  kit::Class inheriter(m, "AttributesInheriter", py::tuple(),
                       "Object whose attributes, when not set on itself, are inherited from its `parent`.\n\n"
                       "    >>> a = A()            # A.a == 1\n"
                       "    >>> b = B(parent=a)    # B derives from AttributesInheriter\n"
                       "    >>> b.a                # 1, read from the parent\n");
  inheriter.attr("parent", py::none());
  inheriter.def("__init__", kit::slots<kInitArgCount>({"self", "parent", kit::varkw()}), inheriter_init);
  inheriter.def("__inheritmanagedattribute__", {"self", "name"}, inherit_managed_method);
  inheriter.def("__getattribute__", {"self", "name"}, getattribute);
  inheriter.def("__getattribute_inherit__", kit::slots<kInheritReadArgCount>({"self", "name", "test_inherit"}),
                getattribute_inherit);
  inheriter.def("__setattr__", kit::slots<kStoreArgCount>({"self", "name", "value"}), setattr_method);
  inheriter.def("__delattr__", {"self", "name"}, delattr_method);  // the first two of StoreArg
  inheriter.def("__dir__", {"self"}, dir_method);
  inheriter.def("isinherited", {"self", "name"}, isinherited,
                "True when the value of `name` comes from the parent.");
  inheriter.def("__repr__", {"self"}, inheriter_repr);
  Bound &b = bound();
  b.inheriter = inheriter.finish();
  py::dict ns = b.inheriter.attr(KIT_NAME("__dict__"));
  b.getattribute = ns["__getattribute__"];
  b.getattribute_inherit = ns["__getattribute_inherit__"];
  b.inherit_managed = ns["__inheritmanagedattribute__"];

  kit::Class sub(m, "SubAttributes", kit::bases(b.inheriter, kit::global("ConfigurableBase")),
                 "Configurable subset of a feature; default attribute values are inherited from the parent "
                 "object.");
  sub.def_property("testbed", testbed, {}, {}, "The parent's testbed.");
  py::object sub_cls = sub.finish();

  kit::Class keyed(m, "KeyedSubAttributes", kit::bases(sub_cls),
                   "Sub-attributes stored in a SubAttributesDict under a key.\n\nA subclass must take the "
                   "`key` argument and keep its value.");
  keyed.def("__init__", kit::slots<kKeyedInitArgCount>({"self", "parent", kit::arg("key", b.marker)}), keyed_init);
  b.keyed = keyed.finish();

  define_device_sub_attributes(m);
  define_interface_sub_attributes(m);
}

}  // namespace attrs

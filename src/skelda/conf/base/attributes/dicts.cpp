// SanitizedDict and SubAttributesDict: dictionaries whose keys and items pass hooks before use.
//
// Every hook is looked up on the dictionary object at each call, so a subclass's redefinition, or an
// item class's hook that a SubAttributesDict installs on itself, applies everywhere. The mapping
// operations the base (UserDict and its mixins) builds on these (update, items, ==, popitem, ...)
// call back into them.
#include "attributes.hpp"

namespace attrs {
namespace {

using Owned = py::object;

// Each hook is called as self.<hook>(arg), looked up on the object: an instance attribute wins.
Owned sanitize_key(py::handle self, py::handle key) { return kit::call_method(self, KIT_NAME("_sanitize_key"), key); }

// Read from the object on each call, so replacing `data` takes effect at once. It need not be an
// exact dict, which item lookup allows for.
Owned data_of(py::handle self) { return self.attr(KIT_NAME("data")); }

// ---------------------------------------------------------------------------------------------
// SanitizedDict

py::object sanitized_contains(kit::Args &a) {
  // The stored keys are sanitised ones, so the raw key has to go through the same hook before it
  // can match.
  Owned key = sanitize_key(a[0], a[1]);
  return py::bool_(kit::contains(data_of(a[0]), key));
}

py::object sanitized_delitem(kit::Args &a) {
  Owned key = sanitize_key(a[0], a[1]);
  kit::check(PyObject_DelItem(data_of(a[0]).ptr(), key.ptr()));
  return py::none();
}

// The stored item, else the class's __missing__, else KeyError(key).
py::object sanitized_getitem(kit::Args &a) {
  py::handle self = a[0];
  Owned key = sanitize_key(self, a[1]);
  Owned data = data_of(self);
  // An exact dict has no `__missing__`, so one subscript settles it. Another mapping, such as a
  // defaultdict, could insert an entry when subscripted, so membership is tested first there.
  if (PyDict_CheckExact(data.ptr())) {
    Owned found = kit::subscript_or_empty(data, key);
    if (found) return found;
  } else if (kit::contains(data, key)) {
    return data[key];
  }
  // Taken from the class, `__missing__` is an unbound function, hence the explicit `self`. It
  // receives the key already sanitised.
  Owned cls = self.attr(KIT_NAME("__class__"));
  Owned missing = kit::optional_attr(cls, KIT_NAME("__missing__"));
  if (missing) return missing(self, key);
  // The one-element tuple keeps a tuple key whole: (1, 2) is reported as one key, not spread over
  // two exception arguments.
  kit::raise(PyExc_KeyError, py::make_tuple(key));
}

// The slots of __setitem__(self, key, item), pop(self, key, default) and setdefault(self, key, default).
enum ItemArg { kSelf, kKey, kItem, kDefault = kItem, kItemArgCount };

// The key is settled before the item hooks run, and nothing is stored until all four hooks have
// returned. An exception from any of them therefore leaves the dictionary as it was.
py::object sanitized_setitem(kit::Args &a) {
  py::handle self = a[kSelf];
  Owned key = sanitize_key(self, a[kKey]);
  kit::call_method(self, KIT_NAME("_assert_key_allowed"), key);
  Owned item = kit::call_method(self, KIT_NAME("_sanitize_item"), a[kItem]);
  kit::call_method(self, KIT_NAME("_assert_item_allowed"), item);
  kit::set_item(data_of(self), key, item);
  return py::none();
}

py::object unchanged(kit::Args &a) { return kit::borrow(a[1]); }
// Acceptance is signalled by not raising; callers ignore the returned value.
py::object accept(kit::Args &) { return py::none(); }

// Works on `data` directly, so popping an absent key never reaches `__missing__` and creates
// nothing.
py::object sanitized_pop(kit::Args &a) {
  Owned key = sanitize_key(a[kSelf], a[kKey]);
  Owned data = data_of(a[kSelf]);
  // The marker is compared by identity, which keeps None usable as a default: pop(key) raises
  // KeyError for an absent key, while pop(key, None) returns None.
  if (a[kDefault].is(bound().sanitized_marker)) return data.attr(KIT_NAME("pop"))(key);
  return data.attr(KIT_NAME("pop"))(key, a[kDefault]);
}

// Goes through the dictionary's own operations, so the default is sanitised and checked like any
// assigned item, and the result is the stored item rather than the argument. The key is sanitised
// again in each step, so `_sanitize_key` must leave its own output unchanged.
py::object sanitized_setdefault(kit::Args &a) {
  py::handle self = a[kSelf];
  Owned key = sanitize_key(self, a[kKey]);
  if (!kit::contains(self, key)) kit::set_item(self, key, a[kDefault]);
  return kit::get_item(self, key);
}

// ---------------------------------------------------------------------------------------------
// SubAttributesDict

// The owner key listing, getattr(self._parent, self._parent_keys_attribute); empty when the
// dictionary is not parent-keyed.
Owned owner_keys(py::handle self) {
  Owned attribute = self.attr(KIT_NAME("_parent_keys_attribute"));
  if (attribute.is_none()) return {};
  return kit::get_attr(self.attr(KIT_NAME("_parent")), attribute);
}

// The slots of __init__(self, cls, parent, parent_keys_attribute=None, *args, **kwargs).
enum SubInitArg { kInitSelf, kCls, kParent, kParentKeysAttribute, kInitArgs, kInitKwargs, kSubInitArgCount };

// The three fields are set before the base initialiser because initial content passed to it is
// stored through `__setitem__`, whose key check already reads `_cls`, `_parent` and
// `_parent_keys_attribute`.
py::object sub_init(kit::Args &a) {
  py::handle self = a[kInitSelf], cls = a[kCls];
  self.attr(KIT_NAME("_cls")) = cls;
  self.attr(KIT_NAME("_parent")) = a[kParent];
  self.attr(KIT_NAME("_parent_keys_attribute")) = a[kParentKeysAttribute];
  // These hooks come from the item class and are set on the instance, so they are called with the
  // key alone, without the dictionary. A missing or false one leaves the dictionary's own method
  // in place.
  for (const char *hook : {"_sanitize_key", "_assert_key_allowed", "_sort_key"}) {
    Owned value = kit::optional_attr(cls, py::str(hook));
    if (value && kit::truth(value)) self.attr(hook) = value;
  }
  Owned init = kit::builtin("super")(bound().sub_dict, self).attr(KIT_NAME("__init__"));
  return kit::checked(PyObject_Call(init.ptr(), a[kInitArgs].ptr(), a[kInitKwargs].ptr()));
}

// The iteration over the owner's keys, each sanitised by the dictionary.
struct OwnerKeys {
  Owned self, keys;
  // Reports both references to the garbage collector, so a cycle running through a suspended
  // iteration can be found.
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, self, keys); }
};

// For a parent-keyed dictionary this yields every key the owner lists, whether or not an item is
// stored under it. The listing is fetched here, not at the first step.
py::object sub_iter(kit::Args &a) {
  py::object self = kit::borrow(a[0]);
  Owned keys = owner_keys(self);
  if (!keys) return kit::super_call(bound().sub_dict, self, "__iter__");
  auto state = std::make_shared<OwnerKeys>(OwnerKeys{self, kit::checked(PyObject_GetIter(keys.ptr()))});
  return kit::generator(state, [](OwnerKeys &w, py::object &out) {
    Owned key = kit::next_or_empty(w.keys);
    if (!key) return false;
    out = sanitize_key(w.self, key);
    return true;
  });
}

// Agrees with the iteration: an owner listing three keys gives 3 even when no item has been
// created yet.
py::object sub_len(kit::Args &a) {
  Owned keys = owner_keys(a[0]);
  if (!keys) return kit::super_call(bound().sub_dict, a[0], "__len__");
  // A listing without a length, such as a generator, is counted by copying it into a list.
  if (!kit::is_instance(keys, bound().sized)) keys = py::list(keys);
  return py::int_(kit::length(keys));
}

// The inherited clear repeats popitem until KeyError, and popitem sees only keys the owner lists.
// Emptying `data` afterwards removes entries whose keys are no longer listed.
py::object sub_clear(kit::Args &a) {
  kit::super_call(bound().sub_dict, a[0], "clear");
  data_of(a[0]).attr(KIT_NAME("clear"))();
  return py::none();
}

// The inherited popitem would take the first iterated key and create its item if absent, so
// clearing would never end. Here unstored keys are skipped: with a and b listed and only b stored,
// b is popped and the next call raises KeyError.
py::object sub_popitem(kit::Args &a) {
  py::handle self = a[0];
  Owned keys = owner_keys(self);
  if (!keys) return kit::super_call(bound().sub_dict, self, "popitem");
  for (py::handle listed : keys) {
    Owned key = sanitize_key(self, listed);
    if (kit::contains(self, key)) return py::make_tuple(key, self.attr(KIT_NAME("pop"))(key));
  }
  kit::raise(PyExc_KeyError);
}

py::object sub_sanitize_key(kit::Args &a) {
  py::handle key = a[1];
  if (!kit::is_instance(key, kit::global(KIT_NAME("Base")))) return kit::borrow(key);
  Owned name = kit::optional_attr(key, KIT_NAME("name"));
  return name ? name : kit::borrow(key);
}

// Two separate limits apply, the owner's listing and then the item class's `allowed_keys`. With a
// and b listed but only a in `allowed_keys`, b passes the first and fails the second.
py::object sub_assert_key_allowed(kit::Args &a) {
  py::handle self = a[0], key = a[1];
  Owned cls = self.attr(KIT_NAME("_cls"));
  Owned keys = owner_keys(self);
  if (keys) {
    py::list allowed;
    for (py::handle listed : keys) allowed.append(sanitize_key(self, listed));
    if (!kit::contains(allowed, key))
      kit::raise_message(PyExc_KeyError, kit::format("{cls}'s parent only accepts {allowed_keys}, not {key!r}",
                                                     py::arg("cls") = cls.attr(KIT_NAME("__name__")),
                                                     py::arg("allowed_keys") = allowed, py::arg("key") = key));
  }
  Owned allowed = kit::optional_attr(cls, KIT_NAME("allowed_keys"));
  // An absent or None `allowed_keys` sets no limit, while an empty one refuses every key.
  if (allowed && !allowed.is_none() && !kit::contains(allowed, key))
    kit::raise_message(PyExc_KeyError, kit::format("{cls} only accepts {allowed_keys}, not {key!r}",
                                                   py::arg("cls") = cls.attr(KIT_NAME("__name__")),
                                                   py::arg("allowed_keys") = allowed, py::arg("key") = key));
  return py::none();
}

bool makes_keyed_items(py::handle cls) {
  // issubclass raises TypeError for a non-class, so any other callable serving as `_cls` is
  // answered here and gets only the parent.
  if (!PyType_Check(cls.ptr())) return false;
  return kit::check(PyObject_IsSubclass(cls.ptr(), kit::global("KeyedSubAttributes").ptr())) == 1;
}

// Reached from item lookup when the key is not stored. Checking the key first means a refused key
// never constructs an item.
py::object sub_missing(kit::Args &a) {
  py::handle self = a[0], key = a[1];
  kit::call_method(self, KIT_NAME("_assert_key_allowed"), key);
  Owned cls = self.attr(KIT_NAME("_cls"));
  Owned parent = self.attr(KIT_NAME("_parent"));
  Owned item = makes_keyed_items(cls) ? cls(py::arg("parent") = parent, py::arg("key") = key)
                                      : cls(py::arg("parent") = parent);
  kit::set_item(self, key, item);
  // Read back because `_sanitize_item` may have stored a different object from the one
  // constructed.
  return kit::get_item(self, key);
}

}  // namespace

void define_dicts(py::module_ &m) {
  Bound &b = bound();
  // A fresh plain object is identical to nothing a caller would pass by accident. It must exist
  // before `pop` is defined, which captures it as its default.
  b.sanitized_marker = kit::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  kit::Class sanitized(m, "SanitizedDict", kit::bases(kit::import_from("collections", "UserDict")),
                       "Dictionary that admits only the keys and items its hooks normalise and accept.\n\n"
                       "Subclasses redefine `_sanitize_key`, `_sanitize_item` (convert when possible, never "
                       "raise), `_assert_key_allowed` (KeyError) and `_assert_item_allowed` (ValueError).");
  sanitized.def("__contains__", {"self", "key"}, sanitized_contains);
  sanitized.def("__delitem__", {"self", "key"}, sanitized_delitem);
  sanitized.def("__getitem__", {"self", "key"}, sanitized_getitem);
  sanitized.def("__setitem__", kit::slots<kItemArgCount>({"self", "key", "item"}), sanitized_setitem);
  sanitized.def("_sanitize_key", {"self", "key"}, unchanged);
  sanitized.def("_sanitize_item", {"self", "item"}, unchanged);
  sanitized.def("_assert_key_allowed", {"self", "key"}, accept);
  sanitized.def("_assert_item_allowed", {"self", "item"}, accept);
  // The name is spelled as Python mangles `__marker` inside a class called SanitizedDict.
  sanitized.attr("_SanitizedDict__marker", b.sanitized_marker);
  sanitized.def("pop", kit::slots<kItemArgCount>({"self", "key", kit::arg("default", b.sanitized_marker)}),
                sanitized_pop);
  sanitized.def("setdefault", kit::slots<kItemArgCount>({"self", "key", kit::arg("default", py::none())}),
                sanitized_setdefault);
  py::object sanitized_cls = sanitized.finish();

  kit::Class sub(m, "SubAttributesDict", kit::bases(sanitized_cls),
                 "Dictionary of sub-attribute items that creates a missing item on demand, with the "
                 "dictionary's owner as the item's parent.");
  sub.def("__init__",
          kit::slots<kSubInitArgCount>(
              {"self", "cls", "parent", kit::arg("parent_keys_attribute", py::none()), kit::varargs(), kit::varkw()}),
          sub_init);
  sub.def("__iter__", {"self"}, sub_iter);
  sub.def("__len__", {"self"}, sub_len);
  sub.def("clear", {"self"}, sub_clear);
  sub.def("popitem", {"self"}, sub_popitem);
  sub.def("_sanitize_key", {"self", "key"}, sub_sanitize_key);
  sub.def("_assert_key_allowed", {"self", "key"}, sub_assert_key_allowed);
  sub.def("__missing__", {"self", "key"}, sub_missing);
  b.sub_dict = sub.finish();
}

}  // namespace attrs

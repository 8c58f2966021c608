// AttributesHelper: which attributes of a configuration object take part in its configuration.
//
// A selection is normalised once, at construction, into None (everything allowed) or a dictionary
// from allowed name to the raw selection of the level below; a "*" entry becomes the default of a
// defaultdict that serves the items of sequence and mapping attributes. The generators walk one
// attribute under the selection and hand every sub-object a helper narrowed to its part.
#include <memory>

#include "attributes.hpp"

namespace attrs {
namespace {

using Owned = py::object;

#define GAP "                   "  // the 19 blanks the first debug line of each generator carries

// self.<name>(*args, **kwargs), looked up on the object, for arguments passed on as they came.
Owned apply_method(py::handle self, py::handle name, py::tuple args, py::dict kwargs) {
  Owned method = self.attr(name);
  // The call goes through whatever the object answers for `name`, so a subclass that overrides a
  // generator also changes the methods built on it.
  return kit::checked(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
}

// The module's AttributesHelper(obj=obj, attributes=sub), read at call time.
Owned narrowed(py::handle obj, py::handle sub) {
  // The result is an AttributesHelper even when the walking helper belongs to a subclass. Its
  // constructor normalises `sub`, which is why a level's dictionary can hold the raw selections of
  // the level below.
  return kit::global(KIT_NAME("AttributesHelper"))(py::arg("obj") = obj, py::arg("attributes") = sub);
}

// NoneType called without arguments returns None, so a missing key reads as None, meaning that
// everything below that item is allowed. next_container uses this for helpers without a
// restriction, so that the walks can subscript in both cases.
Owned none_default_dict() {
  return bound().defaultdict(kit::borrow(reinterpret_cast<PyObject *>(Py_TYPE(Py_None))));
}

// isinstance(v, collections.abc.Sequence); a list or tuple is one and a plain dict is not, unasked.
bool is_abc_sequence(py::handle v) {
  if (PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr())) return true;
  if (PyDict_CheckExact(v.ptr())) return false;
  // Text is a Sequence too, so a caller that wants a string treated as a single name has to test
  // for text first.
  return kit::is_instance(v, bound().sequence);
}

// isinstance(v, collections.abc.Mapping); a dict (or subclass) is one, unasked.
bool is_abc_mapping(py::handle v) { return PyDict_Check(v.ptr()) || kit::is_instance(v, bound().mapping); }

// ---------------------------------------------------------------------------------------------
// Construction and normalisation

// The slots of __init__(self, obj, attributes=None).
enum HelperInitArg { kInitSelf, kObj, kAttributes, kHelperInitArgCount };

py::object helper_init(kit::Args &a) {
  py::handle self = a[kInitSelf];
  // `obj` has to be set before the selection is normalised, because the strict check in
  // create_attributes compares it with the object of a helper passed as selection.
  self.attr(KIT_NAME("obj")) = a[kObj];
  // The method is looked up on the instance, and this is how AttributesHelper2 swaps in its own
  // rule without a constructor of its own.
  self.attr(KIT_NAME("attributes")) = kit::call_method(self, KIT_NAME("_create_attributes"), a[kAttributes]);
  return py::none();
}

// A callable that returns `value` each time, as `lambda: value` does.
struct Constant {
  Owned value;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, value); }
};

// defaultdict calls its factory without arguments, hence the empty parameter list. The same object
// is handed out for each missing key, not a copy.
Owned constant_factory(py::handle value) {
  return kit::closure("AttributesHelper._create_attributes.<locals>.<lambda>", {},
                      std::make_shared<Constant>(Constant{kit::borrow(value)}),
                      [](Constant &c, kit::Args &) { return c.value; });
}

// _create_attributes; `strict` refuses a helper of another object.
Owned create_attributes(py::handle self, py::handle selection, bool strict) {
  if (selection.is_none()) return py::none();
  if (kit::is_instance(selection, bound().helper)) {
    Owned other = selection.attr(KIT_NAME("obj"));
    // Objects are compared by identity, so an equal but distinct object is refused. A helper whose
    // `obj` is None fits any object.
    if (strict && !other.is_none() && !other.is(self.attr(KIT_NAME("obj")))) {
      Owned cls_name = self.attr(KIT_NAME("__class__")).attr(KIT_NAME("__name__"));
      kit::raise_message(PyExc_ValueError, kit::format("Instantiating {} for a different object!", cls_name));
    }
    return bound().copy(selection.attr(KIT_NAME("attributes")));
  }
  // This test has to precede the sequence test, since a string would otherwise be taken apart into
  // characters. Only the first "__" splits: "b__b1__c" gives {"b": "b1__c"}, and the rest is split
  // when the helper for b is built. A plain "b" gives {"b": None}.
  if (PyUnicode_Check(selection.ptr())) {
    py::list parts = kit::borrow(selection).attr(KIT_NAME("split"))("__", 1);
    py::dict level;
    level[parts[0]] = parts.size() > 1 ? Owned(parts[1]) : py::none();
    // The one-entry dictionary goes through the method again so that the mapping branch can treat
    // a star: "*__x" becomes {"*": "x"} and then an empty defaultdict whose default is "x".
    return kit::call_method(self, KIT_NAME("_create_attributes"), level);
  }
  if (is_abc_sequence(selection)) {
    // An empty sequence allows nothing, in contrast to None, which allows everything.
    if (!kit::truth(selection)) return py::dict();
    // The first element names the attributes of this level and the remaining ones select below it:
    // ("b", "b1") gives {"b": ("b1",)}. With a single element the rest is None, so everything
    // below is allowed.
    Owned keys = kit::sequence_item(selection, 0);
    Owned rest = kit::length(selection) > 1 ? kit::checked(PySequence_GetSlice(selection.ptr(), 1, PY_SSIZE_T_MAX))
                                            : py::none();
    py::dict level;
    // The first element may itself be a sequence of names sharing one rest: (("a", "b"), "c")
    // gives {"a": ("c",), "b": ("c",)}. Text is excluded so that a name is not read letter by
    // letter.
    if (!PyUnicode_Check(keys.ptr()) && is_abc_sequence(keys)) {
      for (py::handle key : keys) level[key] = rest;
    } else {
      level[keys] = rest;
    }
    return kit::call_method(self, KIT_NAME("_create_attributes"), level);
  }
  if (is_abc_mapping(selection)) {
    py::str star("*");
    // The walks may change a helper's dictionary in place, as start_mapping does when it sanitises
    // keys, so the caller's mapping is not stored itself.
    if (!kit::contains(selection, star)) return bound().copy(selection);
    Owned fallback = kit::get_item(selection, star);
    // The defaultdict is a new dictionary filled from the selection, so removing the star below
    // leaves the caller's mapping as it was. For {"*": "x", "a": None}, subscripting with "a"
    // gives None and with another key gives "x".
    Owned defaulting = bound().defaultdict(constant_factory(fallback), selection);
    kit::check(PyObject_DelItem(defaulting.ptr(), star.ptr()));
    return defaulting;
  }
  // Whatever is neither text, sequence, mapping nor helper is taken as one key, such as an integer
  // item: 5 gives {5: None}. It must be hashable.
  py::dict single;
  single[selection] = py::none();
  return std::move(single);
}

py::object create_attributes_method(kit::Args &a) { return create_attributes(a[0], a[1], true); }
py::object create_attributes_any_object(kit::Args &a) { return create_attributes(a[0], a[1], false); }

// ---------------------------------------------------------------------------------------------
// Value selection

// The value_generator body: the value of `name` when allowed, set and suitably inherited.
bool select_value_body(py::handle self, py::handle name, py::handle force, py::handle dflt, py::handle inherited,
                  Owned &out) {
  debug(KIT_NAME("value_generator(name=%r, force=%r, default=%r," GAP "inherited=%r)"), {name, force, dflt, inherited});
  // `force` lifts only the check against the selection. The attribute must still be set or have a
  // default, and the `inherited` condition still applies.
  if (!kit::truth(force)) {
    Owned attributes = self.attr(KIT_NAME("attributes"));
    // A membership test does not trigger the default of a defaultdict, so a "*" entry does not
    // allow attribute names here. It takes effect only where items are subscripted.
    if (!attributes.is_none() && !kit::contains(attributes, name)) return false;
  }
  Owned value;
  // Both reads use the C API so that a missing attribute is handled without throwing. An
  // AttributeError from either of them, the helper's `obj` or the attribute itself, counts as not
  // set.
  PyObject *obj = PyObject_GetAttr(self.ptr(), KIT_NAME("obj").ptr());
  PyObject *read = obj ? PyObject_GetAttr(obj, name.ptr()) : nullptr;
  Py_XDECREF(obj);
  if (read) {
    value = py::reinterpret_steal<py::object>(read);
    // `isinherited` is asked only when the caller filters on it, so objects without that method
    // work as long as `inherited` is None. The answer is compared by identity, so a filter of 1
    // does not match True.
    if (!inherited.is_none()) {
      Owned answer = self.attr(KIT_NAME("obj")).attr(KIT_NAME("isinherited"))(name);
      if (!answer.is(inherited)) return false;
    }
  } else {
    // Errors other than AttributeError, for example from a property that fails, reach the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    value = py::none();
  }
  // An attribute that holds None is treated like a missing one. The marker tells "no default
  // given", which yields nothing, from default=None, which yields None. A default is yielded
  // without regard to `inherited` when the attribute is missing.
  if (value.is_none()) {
    if (dflt.is(bound().marker)) return false;
    value = kit::borrow(dflt);
  }
  debug(KIT_NAME("  yield: %r"), {value});
  out = value;
  return true;
}

// The arguments of one value_generator or namespace_generator iteration.
struct Selection {
  Owned self, name, force, dflt, inherited;
  Owned values;  // namespace_generator: the value_generator, started on the first step
  bool done = false;
  int traverse(visitproc visit, void *arg) const {
    return kit::visit(visit, arg, self, name, force, dflt, inherited, values);
  }
};

// The slots of value_generator(self, name, force=False, default=_marker, inherited=None).
enum ValueArg { kValueSelf, kValueName, kValueForce, kValueDefault, kValueInherited, kValueArgCount };

py::object value_generator(kit::Args &a) {
  // Only the arguments are captured here. The selection and the object are read when the generator
  // is first advanced, so changes made in between are seen.
  auto state = std::make_shared<Selection>(Selection{kit::borrow(a[kValueSelf]), kit::borrow(a[kValueName]),
                                                     kit::borrow(a[kValueForce]), kit::borrow(a[kValueDefault]),
                                                     kit::borrow(a[kValueInherited])});
  return kit::generator(state, [](Selection &s, py::object &out) {
    if (s.done) return false;
    // The flag is set before the body runs, so the generator ends after one attempt, whether that
    // gave a value, gave none or raised.
    s.done = true;
    return select_value_body(s.self, s.name, s.force, s.dflt, s.inherited, out);
  });
}

// The slots of value(self, *args, **kwargs), mapping_keys and mapping_values.
enum PassedOnArg { kPassingSelf, kPassedArgs, kPassedKwargs, kPassedOnArgCount };

py::object value(kit::Args &a) {
  Owned values = apply_method(a[kPassingSelf], KIT_NAME("value_generator"), a.tuple_at(kPassedArgs),
                              a.dict_at(kPassedKwargs));
  // Only the first value is taken, even if an overriding value_generator yields more. A result of
  // None can mean that nothing was selected or that the default was None.
  Owned first = kit::next_or_empty(kit::checked(PyObject_GetIter(values.ptr())));
  return first ? first : py::none();
}

// iter(self.<generator>(name, force=force, inherited=inherited))
Owned selected(py::handle self, py::handle generator, py::handle name, py::handle force, py::handle inherited) {
  py::dict kw;
  // `force` and `inherited` travel as keywords, so an override of either generator has to accept
  // them under these names.
  kw["force"] = force;
  kw["inherited"] = inherited;
  return kit::checked(PyObject_GetIter(apply_method(self, generator, py::make_tuple(name), kw).ptr()));
}

// The slots of namespace_generator(self, name, force=False, inherited=None) and namespace.
enum NamespaceArg { kNamespaceSelf, kNamespaceName, kNamespaceForce, kNamespaceInherited, kNamespaceArgCount };

py::object namespace_generator(kit::Args &a) {
  // The empty fourth member is the default, which this generator does not have. `selected` passes
  // none on either, so value_generator falls back to its marker and an unset attribute yields no
  // pair.
  auto state = std::make_shared<Selection>(Selection{kit::borrow(a[kNamespaceSelf]), kit::borrow(a[kNamespaceName]),
                                                     kit::borrow(a[kNamespaceForce]), {},
                                                     kit::borrow(a[kNamespaceInherited])});
  return kit::generator(state, [](Selection &s, py::object &out) {
    // An empty `values` marks the first step, so the call is logged and the inner generator
    // started just once.
    if (!s.values) {
      debug(KIT_NAME("namespace_generator(name=%r, force=%r, inherited=%r)"), {s.name, s.force, s.inherited});
      s.values = selected(s.self, KIT_NAME("value_generator"), s.name, s.force, s.inherited);
    }
    Owned value = kit::next_or_empty(s.values);
    if (!value) return false;
    Owned attributes = s.self.attr(KIT_NAME("attributes"));
    // `get` bypasses the default of a defaultdict and gives None for an absent name. A name that
    // came through only by `force` therefore gets a helper that allows everything below it.
    Owned sub = attributes.is_none() ? py::none() : attributes.attr(KIT_NAME("get"))(s.name);
    Owned helper = narrowed(value, sub);
    debug(KIT_NAME("  yield: %r, %r"), {value, helper});
    out = py::make_tuple(value, helper);
    return true;
  });
}

py::object namespace_method(kit::Args &a) {
  py::handle name = a[kNamespaceName], force = a[kNamespaceForce], inherited = a[kNamespaceInherited];
  debug(KIT_NAME("namespace(name=%r, force=%r, inherited=%r)"), {name, force, inherited});
  // Going through the object's namespace_generator keeps overrides in effect. Only its first pair
  // is used.
  Owned pairs = selected(a[kNamespaceSelf], KIT_NAME("namespace_generator"), name, force, inherited);
  Owned first = kit::next_or_empty(pairs);
  if (!first) return bound().none_pair;
  auto [container, helper] = kit::unpack_pair(first);
  return py::make_tuple(container, helper);
}

// ---------------------------------------------------------------------------------------------
// Sequence and mapping walks

// The sub-selection of the first entry (key, sub) of `allowed` for which cmp(probe, key) is
// true; empty when none matches or the walk fails.
Owned matched_by_cmp(py::handle allowed, py::handle cmp, py::handle probe) {
  try {
    for (py::handle entry : allowed.attr(KIT_NAME("items"))()) {
      auto [key, sub] = kit::unpack_pair(entry);
      // The found selection may be None, which is a match that allows everything below. It differs
      // from the empty object returned for no match. The order of arguments is fixed: the probe
      // first, the allowed key second.
      if (kit::truth(cmp(probe, key))) return sub;
    }
  } catch (py::error_already_set &e) {
    // An ordinary error from `cmp` ends the search at that entry, so later entries are not tried
    // and the item counts as unmatched.
    if (!kit::is_ordinary(e)) throw;
  }
  return {};
}

// allowed[key], else the entry `cmp` matches with `probe`; empty when the item is skipped.
Owned sub_selection(py::handle allowed, py::handle key, py::handle cmp, py::handle probe) {
  // An exact key takes precedence over `cmp`. With a defaultdict the lookup succeeds for keys not
  // listed as well, so `cmp` is not consulted, and the key is inserted as a side effect.
  Owned sub = kit::subscript_or_empty(allowed, key);
  if (sub) return sub;
  if (cmp.is_none()) return {};
  return matched_by_cmp(allowed, cmp, probe);
}

// The slots of sequence_values(self, name, values=None, cmp=None, force=False, inherited=None,
// sort=False) and mapping_items (`keys` in place of `values`).
enum WalkArg { kWalkSelf, kWalkName, kWalkFilter, kWalkCmp, kWalkForce, kWalkInherited, kWalkSort };

// The state of one sequence_values or mapping_items iteration.
struct Walk {
  Owned self, name, filter, cmp, force, inherited, sort;
  Owned containers;  // namespace_generator, started on the first step
  Owned allowed;     // the allowed sub-selections of the current container
  Owned mapping;     // the current mapping (mapping_items)
  Owned items;       // the elements or keys still to walk, as a list
  // Index of the next element in `items`. It has to be reset whenever a new list is installed for
  // another container.
  Py_ssize_t next = 0;

  explicit Walk(kit::Args &a)
      : self(kit::borrow(a[kWalkSelf])), name(kit::borrow(a[kWalkName])), filter(kit::borrow(a[kWalkFilter])),
        cmp(kit::borrow(a[kWalkCmp])), force(kit::borrow(a[kWalkForce])), inherited(kit::borrow(a[kWalkInherited])),
        sort(kit::borrow(a[kWalkSort])) {}

  int traverse(visitproc visit, void *arg) const {
    return kit::visit(visit, arg, self, name, filter, cmp, force, inherited, sort, containers, allowed, mapping, items);
  }

  Owned pending() {
    // Empty both before the first container and after the last element, so the walk loops need no
    // separate start case.
    if (!items || next >= PyList_GET_SIZE(items.ptr())) return {};
    return kit::borrow(PyList_GET_ITEM(items.ptr(), next++));
  }
  Owned next_container() {
    if (!containers) containers = selected(self, KIT_NAME("namespace_generator"), name, force, inherited);
    Owned pair = kit::next_or_empty(containers);
    if (!pair) return {};
    auto [container, helper] = kit::unpack_pair(pair);
    Owned attributes = helper.attr(KIT_NAME("attributes"));
    // The helper's own dictionary is used, not a copy, so sanitising keys or filling in defaults
    // during the walk changes that helper's selection.
    allowed = attributes.is_none() ? none_default_dict() : attributes;
    return container;
  }
  void sort_items(py::handle key) {
    Owned ordered = sorted_or_empty(items, key);
    // When no sorted list comes back, the existing order stays.
    if (ordered) items = ordered;
  }
};

void start_sequence(Walk &w, py::handle sequence) {
  if (!kit::is_instance(sequence, bound().iterable))
    kit::raise_message(PyExc_ValueError, kit::format("attribute {} is not iterable: {!r}", w.name, sequence));
  if (w.filter.is_none()) {
    // The elements are copied into a list, so the walk does not depend on the sequence staying
    // unchanged between steps.
    w.items = py::list(kit::borrow(sequence));
  } else {
    // The filter becomes a set, so its values must be hashable. Order and duplicates come from the
    // sequence, not the filter: [3, 1, 3, 2] filtered with [2, 3] keeps [3, 3, 2].
    py::set wanted(w.filter);
    py::list kept;
    for (py::handle item : kit::borrow(sequence))
      if (kit::contains(wanted, item)) kept.append(item);
    w.items = kept;
  }
  w.next = 0;
  debug(KIT_NAME("  values = %r"), {w.items});
  debug(KIT_NAME("  allowed_sub_attributes = %r"), {w.allowed});
  // False and True are recognised by identity. True sorts by natural order, and another value is
  // used as the sort key.
  if (!w.sort.is(py::handle(Py_False))) w.sort_items(w.sort.is(py::handle(Py_True)) ? py::none() : w.sort);
}

py::object sequence_values(kit::Args &a) {
  return kit::generator(std::make_shared<Walk>(a), [](Walk &w, py::object &out) {
    if (!w.containers)
      debug(KIT_NAME("sequence_values(name=%r, values=%r, force=%r," GAP "inherited=%r, sort=%r)"),
            {w.name, w.filter, w.force, w.inherited, w.sort});
    for (;;) {
      // Each step resumes in the current list and asks for the next container only when it is used
      // up. Items without a sub-selection are passed over, and an empty container leads straight
      // on to the next one.
      while (Owned item = w.pending()) {
        // The item serves both as the key to look up and as the probe for `cmp`, whereas
        // mapping_items probes with the value.
        Owned sub = sub_selection(w.allowed, item, w.cmp, item);
        if (!sub) continue;
        Owned helper = narrowed(item, sub);
        debug(KIT_NAME("  yield: %r, %r"), {item, helper});
        out = py::make_tuple(item, helper);
        return true;
      }
      Owned sequence = w.next_container();
      if (!sequence) return false;
      start_sequence(w, sequence);
    }
  });
}

void start_mapping(Walk &w, py::handle mapping) {
  if (!is_abc_mapping(mapping))
    kit::raise_message(PyExc_ValueError, kit::format("attribute {} is not a mapping: {!r}", w.name, mapping));
  w.mapping = kit::borrow(mapping);
  Owned sanitize = kit::optional_attr(mapping, KIT_NAME("_sanitize_key"));
  bool sanitizing = sanitize && kit::truth(sanitize);
  py::set keys;
  if (w.filter.is_none()) {
    // Keys are gathered in a set, so unless they are sorted their order is not that of the
    // mapping.
    keys = py::set(w.mapping.attr(KIT_NAME("keys"))());
  } else {
    keys = py::set(w.filter);
    // Filter keys are converted the same way as the selection's keys below, so both can match the
    // form in which the mapping stores them. The mapping's own keys are taken as they are.
    if (sanitizing) {
      py::set clean;
      for (py::handle key : keys) kit::add(clean, sanitize(key));
      keys = clean;
    }
  }
  debug(KIT_NAME("  keys = %r"), {keys});
  if (sanitizing) {
    // The entries are saved in a list before the dictionary is emptied. Refilling the same
    // dictionary preserves the default of a defaultdict. If two keys sanitise to the same one, the
    // later entry wins.
    py::list entries(w.allowed.attr(KIT_NAME("items"))());
    w.allowed.attr(KIT_NAME("clear"))();
    for (py::handle entry : entries) {
      auto [key, sub] = kit::unpack_pair(entry);
      kit::set_item(w.allowed, sanitize(key), sub);
    }
  }
  debug(KIT_NAME("  allowed_sub_attributes = %r"), {w.allowed});
  w.items = py::list(keys);
  w.next = 0;
  if (w.sort.is(py::handle(Py_False))) return;
  try {
    // The mapping's own `_sort_key` is used only for sort=True, with natural order when it has
    // none. An ordinary error while sorting, such as keys that cannot be compared, leaves the keys
    // unsorted and the walk goes on.
    Owned key = w.sort.is(py::handle(Py_True)) ? kit::optional_attr(mapping, KIT_NAME("_sort_key")) : w.sort;
    w.sort_items(key ? key : py::none());
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
}

py::object mapping_items(kit::Args &a) {
  return kit::generator(std::make_shared<Walk>(a), [](Walk &w, py::object &out) {
    if (!w.containers)
      debug(KIT_NAME("mapping_items(name=%r, keys=%r, force=%r," GAP "inherited=%r, sort=%r)"),
            {w.name, w.filter, w.force, w.inherited, w.sort});
    for (;;) {
      while (Owned key = w.pending()) {
        // A filter may name keys that the mapping lacks, and these are skipped. The value is
        // fetched before the selection is checked because it is the probe for `cmp`.
        Owned value = kit::subscript_or_empty(w.mapping, key);
        if (!value) continue;
        Owned sub = sub_selection(w.allowed, key, w.cmp, value);
        if (!sub) continue;
        Owned helper = narrowed(value, sub);
        debug(KIT_NAME("  yield: %r, %r, %r"), {key, value, helper});
        out = py::make_tuple(key, value, helper);
        return true;
      }
      Owned mapping = w.next_container();
      if (!mapping) return false;
      start_mapping(w, mapping);
    }
  });
}

// One mapping_keys or mapping_values iteration: its call, and the mapping_items it reads.
struct Pairs {
  Owned self;
  py::tuple args;
  py::dict kwargs;
  Owned triples;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, self, args, kwargs, triples); }
};

// mapping_keys and mapping_values: two of the three parts of each mapping_items triple.
kit::Impl mapping_pairs(size_t kept) {
  // `kept` is the position in the (key, value, helper) triple: 0 for mapping_keys, 1 for
  // mapping_values. The helper at position 2 is part of both results.
  return [kept](kit::Args &a) {
    Owned self = kit::borrow(a[kPassingSelf]);
    py::tuple args = a.tuple_at(kPassedArgs);
    py::dict kwargs = a.dict_at(kPassedKwargs);
    auto state = std::make_shared<Pairs>(Pairs{self, args, kwargs, {}});
    return kit::generator(state, [kept](Pairs &p, py::object &out) {
      // mapping_items is called on the first step, so unsuitable arguments raise when the
      // iteration starts and not when mapping_keys or mapping_values is called.
      if (!p.triples) {
        Owned triples = apply_method(p.self, KIT_NAME("mapping_items"), p.args, p.kwargs);
        p.triples = kit::checked(PyObject_GetIter(triples.ptr()));
      }
      Owned triple = kit::next_or_empty(p.triples);
      if (!triple) return false;
      std::vector<Owned> parts = kit::unpack(triple, 3);
      out = py::make_tuple(parts[kept], parts[2]);
      return true;
    });
  };
}

// ---------------------------------------------------------------------------------------------
// Equality, representation

py::object helper_eq(kit::Args &a) {
  py::handle self = a[0], other = a[1];
  // NotImplemented lets Python try the other operand's comparison before it falls back to
  // identity.
  if (!kit::is_instance(other, bound().helper)) return kit::borrow(Py_NotImplemented);
  if (!self.attr(KIT_NAME("obj")).is(other.attr(KIT_NAME("obj")))) return py::bool_(false);
  // The dictionaries are compared one level deep, with lower levels still raw. "b" and ("b",) are
  // equal as {"b": None}, but "b__c" gives {"b": "c"} and ("b", "c") gives {"b": ("c",)}, which
  // differ. The default of a defaultdict takes no part in the comparison.
  return kit::rich_compare(self.attr(KIT_NAME("attributes")), other.attr(KIT_NAME("attributes")), Py_EQ);
}

py::object helper_repr(kit::Args &a) {
  py::handle self = a[0];
  return kit::format("{}(obj={!r}, attributes={!r})", kit::class_name(self), self.attr(KIT_NAME("obj")),
                     self.attr(KIT_NAME("attributes")));
}

// A selection with a "*" entry is a dictionary and so does not count as a wildcard here.
py::object iswildcard(kit::Args &a) { return py::bool_(a[0].attr(KIT_NAME("attributes")).is_none()); }

}  // namespace

bool select_value(py::handle self, py::handle name, py::handle force, py::handle dflt, py::handle inherited,
                  py::object &out) {
  return select_value_body(self, name, force, dflt, inherited, out);
}

// True when reading `value_generator` on the helper would reach the native method, so that
// select_value gives the same result without creating a generator. An override in a subclass, a
// custom attribute lookup or an instance attribute of that name makes it false.
bool runs_own_value_generator(py::handle helper) {
  PyTypeObject *tp = Py_TYPE(helper.ptr());
  if (kit::cpython::type_lookup(tp, KIT_NAME("value_generator").ptr()) != bound().value_generator.ptr()) return false;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject **dict = kit::cpython::instance_dict_slot(helper.ptr());
  if (!dict || !*dict) return true;
  PyObject *shadow = PyDict_GetItemWithError(*dict, KIT_NAME("value_generator").ptr());
  // A null result stands for both "absent" and "lookup failed", and only the error indicator tells
  // them apart.
  if (!shadow && PyErr_Occurred()) throw py::error_already_set();
  return !shadow;
}

void define_helper(py::module_ &m) {
  // The marker has to be in place already, since it becomes the default of value_generator's
  // `default` argument below.
  Bound &b = bound();
  kit::Class helper(m, "AttributesHelper", py::tuple(),
                    "Selects the accessible (allowed) attributes of an object and formats configuration text "
                    "from them.\n\n"
                    "    >>> helper = AttributesHelper(obj, attributes='b__b1')\n"
                    "    >>> helper.value('a1')          # None: a1 is not selected\n"
                    "    >>> helper.namespace('b')       # (obj.b, a helper allowing b1 only)\n");
  helper.def("__init__", kit::slots<kHelperInitArgCount>({"self", "obj", kit::arg("attributes", py::none())}),
             helper_init);
  helper.def("_create_attributes", {"self", "attributes"}, create_attributes_method);
  helper.def("value_generator",
             kit::slots<kValueArgCount>({"self", "name", kit::arg("force", py::bool_(false)),
                                         kit::arg("default", b.marker), kit::arg("inherited", py::none())}),
             value_generator);
  helper.def("value", kit::slots<kPassedOnArgCount>({"self", kit::varargs(), kit::varkw()}), value);
  helper.def("namespace_generator",
             kit::slots<kNamespaceArgCount>(
                 {"self", "name", kit::arg("force", py::bool_(false)), kit::arg("inherited", py::none())}),
             namespace_generator);
  helper.def("namespace",
             kit::slots<kNamespaceArgCount>(
                 {"self", "name", kit::arg("force", py::bool_(false)), kit::arg("inherited", py::none())}),
             namespace_method);
  helper.def("sequence_values",
             {"self", "name", kit::arg("values", py::none()), kit::arg("cmp", py::none()),
              kit::arg("force", py::bool_(false)), kit::arg("inherited", py::none()), kit::arg("sort", py::bool_(false))},
             sequence_values);
  helper.def("mapping_items",
             {"self", "name", kit::arg("keys", py::none()), kit::arg("cmp", py::none()),
              kit::arg("force", py::bool_(false)), kit::arg("inherited", py::none()), kit::arg("sort", py::bool_(false))},
             mapping_items);
  helper.def("mapping_keys", {"self", kit::varargs(), kit::varkw()}, mapping_pairs(0));
  helper.def("mapping_values", {"self", kit::varargs(), kit::varkw()}, mapping_pairs(1));
  helper.def("__eq__", {"self", "other"}, helper_eq, "Equality operation, for unittest purposes");
  helper.def("__repr__", {"self"}, helper_repr);
  helper.def_property("iswildcard", iswildcard, {}, {}, "True when every attribute is allowed.");
  define_format_methods(m, helper);
  // Stored before the subclass is defined, which uses it as its base. The type checks in
  // create_attributes and helper_eq read it too.
  b.helper = helper.finish();
  // Taken from the class dictionary to get the very object a type lookup finds, as
  // runs_own_value_generator compares the two by identity.
  b.value_generator = b.helper.attr("__dict__")["value_generator"];

  kit::Class helper2(m, "AttributesHelper2", kit::bases(b.helper),
                     "AttributesHelper that may also be instantiated from an AttributesHelper of a different "
                     "object.");
  // This is the only method replaced. The helpers handed out for sub-objects are still plain
  // AttributesHelper instances and apply the strict check.
  helper2.def("_create_attributes", {"self", "attributes"}, create_attributes_any_object);
  helper2.finish();
}

}  // namespace attrs

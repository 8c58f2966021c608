// Collection comparison predicates. The constructors flatten their operands once into sets (or, for
// the sequence predicate, lists); a test compares only that stored state, and a report lists items
// in the stored sets' own iteration order.
#include "truthkit.hpp"

#include <vector>

namespace truthkit {
namespace {

constexpr const char *DIFF_HEADER = "@@ -[{}:{}], +[{}:{}] @@\n";

py::object attr(py::handle obj, const char *name) { return py::getattr(obj, name); }
void set_attr(py::handle obj, const char *name, py::handle value) { py::setattr(obj, name, value); }

void require(py::handle value, py::handle abstract_type, const char *message) {
  if (!is_instance(value, abstract_type)) kit::raise(PyExc_ValueError, message);
}

py::object new_set(py::handle iterable) { return checked(PySet_New(iterable.ptr())); }
py::object set_op(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
  return checked(op(a.ptr(), b.ptr()));
}

// The status words of a report, by the recorded outcome.
py::str status(py::handle self, const char *untested, const char *passed, const char *failed) {
  py::object last = attr(self, "last_result");
  if (last.is_none()) return py::str(untested);
  return py::str(kit::truth(last) ? passed : failed);
}

// ---------------------------------------------------------------------------------------------
// IterableEqualPredicate, ListEqualPredicate

// actual_set & expected_set. Equal sets (the usual case when two outputs are compared) give a copy
// of expected_set made table to table, which is what the intersection holds then: the interpreter
// takes the items of the second set when both have the same size.
py::object intersection(py::handle actual_set, py::handle expected_set) {
  if (PyAnySet_CheckExact(actual_set.ptr()) && PyAnySet_CheckExact(expected_set.ptr()) &&
      PySet_GET_SIZE(actual_set.ptr()) == PySet_GET_SIZE(expected_set.ptr()) &&
      kit::truth(compare(actual_set, expected_set, Py_EQ)))
    return new_set(expected_set);
  return set_op(PyNumber_And, actual_set, expected_set);
}

// actual_set, then expected_set, then their intersection.
template <class MakeSet>
void store_sets(py::handle self, py::handle actual, py::handle expected, MakeSet make_set) {
  py::object actual_set = make_set(actual);
  set_attr(self, "actual_set", actual_set);
  py::object expected_set = make_set(expected);
  set_attr(self, "expected_set", expected_set);
  set_attr(self, "intersect", intersection(actual_set, expected_set));
}

py::object iterable_init(kit::Args &a) {
  py::handle self = a[0];
  set_attr(self, "actual_iterable", a[1]);
  set_attr(self, "expected_iterable", a[2]);
  require(a[1], bound().iterable, "actual_iterable is not an iterable");
  require(a[2], bound().iterable, "expected_iterable is not an iterable");
  store_sets(self, a[1], a[2], flattened_set);
  return py::none();
}

py::object only_in_actual(kit::Args &a) {
  return set_op(PyNumber_Subtract, attr(a[0], "actual_set"), attr(a[0], "intersect"));
}
py::object only_in_expected(kit::Args &a) {
  return set_op(PyNumber_Subtract, attr(a[0], "expected_set"), attr(a[0], "intersect"));
}
py::object in_both(kit::Args &a) { return attr(a[0], "intersect"); }

py::object iterable_test(kit::Args &a) {
  return py::bool_(kit::truth(compare(attr(a[0], "actual_set"), attr(a[0], "expected_set"), Py_EQ)));
}

py::object no_additional_data(kit::Args &) { return py::none(); }

py::object iterable_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list pieces(0);
  pieces.append(text(class_name(self)) + py::str(" (\n"));
  pieces.append(py::str("(test if actual ") + text(list_of(attr(self, "actual_set"))) + py::str(" \n== expected ") +
                text(list_of(attr(self, "expected_set"))) + py::str(")"));
  py::object last = attr(self, "last_result");
  if (last.is_none()) {
    pieces.append(py::str(", \nNotTestedYet"));
  } else if (kit::truth(last)) {
    pieces.append(py::str(", \nAreEqual"));
  } else {
    py::list only_actual = list_of(attr(self, "items_only_in_actual_set"));
    py::list only_expected = list_of(attr(self, "items_only_in_expected_set"));
    pieces.append(py::str(", \nAreNotEqual : (\n"));
    if (!only_actual.empty()) {
      pieces.append(py::str("ItemsInActualButNotInExpected : ") + text(only_actual));
      if (!only_expected.empty()) pieces.append(py::str(", \n"));
    }
    if (!only_expected.empty()) pieces.append(py::str("ItemsInExpectedButNotInActual : ") + text(only_expected));
    py::object print_comma = only_actual.empty() ? only_expected : only_actual;
    self.attr("dump_additional_data_on_test_failure")(pieces, print_comma);
    pieces.append(py::str(")"));
  }
  pieces.append(py::str(")"));
  return join(py::str(""), pieces);
}

py::object list_init(kit::Args &a) {
  kit::super_call(bound().list_equal, a[0], "__init__", a[1], a[2]);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// DictEqualPredicate. Its key sets hold the mappings' own keys: a key that is itself a collection
// (a tuple, say) stays one key, so it is looked up, listed and compared whole.

py::object dict_init(kit::Args &a) {
  py::handle self = a[0];
  require(a[1], bound().mapping, "actual_dict is not a dictionary");
  require(a[2], bound().mapping, "expected_dict is not a dictionary");
  set_attr(self, "actual_iterable", a[1]);
  set_attr(self, "expected_iterable", a[2]);
  store_sets(self, a[1], a[2], new_set);
  set_attr(self, "changedKeys", self.attr("keys_with_changed_values")());
  return py::none();
}

// mapping[key]; a dictionary answers directly, and a missing key raises as the subscript does.
py::object value_of(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

uint64_t version_of(py::handle dict) { return reinterpret_cast<PyDictObject *>(dict.ptr())->ma_version_tag; }

bool is_text_or_integer(PyObject *obj) { return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj); }

// True when every item of the set is an exact str or int: equal items of these kinds cannot be told
// apart (the same text, the same value), so the dictionary's key may stand for the set's item.
bool only_texts_and_integers(py::handle set) {
  Py_ssize_t pos = 0;
  PyObject *item;
  Py_hash_t hash;
  while (_PySet_NextEntry(set.ptr(), &pos, &item, &hash))
    if (!is_text_or_integer(item)) return false;
  return true;
}

// The keys to compare with their actual values, in the order of the actual dictionary when both
// mappings are dictionaries and the keys texts or integers: its entries lie in memory in that
// order, so the lookups that follow walk the tables instead of jumping about as the set's own
// order would make them. Every key of `keys` comes once, whatever the order (a set's order is
// arbitrary anyway); an empty result means "walk `keys` itself".
std::vector<std::pair<py::object, py::object>> entries_in_dict_order(py::handle actual, py::handle expected,
                                                                     py::handle keys) {
  std::vector<std::pair<py::object, py::object>> entries;
  if (!PyDict_CheckExact(actual.ptr()) || !PyDict_CheckExact(expected.ptr()) || !PyAnySet_CheckExact(keys.ptr()) ||
      !only_texts_and_integers(keys))
    return entries;
  const Py_ssize_t wanted = PySet_GET_SIZE(keys.ptr());
  entries.reserve(wanted);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(actual.ptr(), &pos, &key, &value)) {
    if (!is_text_or_integer(key)) return {};  // its equal in the set may print otherwise (1.0 and 1)
    int found = PySet_Contains(keys.ptr(), key);  // texts and integers compare without Python code
    if (found < 0) throw py::error_already_set();
    if (found) entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
  if (static_cast<Py_ssize_t>(entries.size()) != wanted) return {};  // keys the dictionary lacks
  return entries;
}

py::object keys_with_changed_values(kit::Args &a) {
  py::handle self = a[0];
  py::object changed = checked(PySet_New(nullptr));
  py::object actual = py::getattr(self, KIT_NAME("actual_iterable"));
  py::object expected = py::getattr(self, KIT_NAME("expected_iterable"));
  py::object keys = py::getattr(self, KIT_NAME("items_in_both_sets"));
  auto check = [&](py::handle key, py::handle actual_value) {
    py::object expected_value = value_of(expected, key);
    // The values' own != (no identity shortcut: a NaN differs from itself).
    if (kit::truth(compare(actual_value, expected_value, Py_NE)) && PySet_Add(changed.ptr(), key.ptr()) < 0)
      throw py::error_already_set();
  };
  auto entries = entries_in_dict_order(actual, expected, keys);
  if (!entries.empty()) {
    // A value read in the walk is the one a lookup would give while the dictionary is unchanged.
    const uint64_t walked = version_of(actual);
    for (const auto &entry : entries)
      check(entry.first, version_of(actual) == walked ? entry.second : value_of(actual, entry.first));
    return changed;
  }
  py::object iterator = checked(PyObject_GetIter(keys.ptr()));
  while (PyObject *item = PyIter_Next(iterator.ptr())) {
    py::object key = py::reinterpret_steal<py::object>(item);
    check(key, value_of(actual, key));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return changed;
}

py::object dict_test(kit::Args &a) {
  py::object same_keys = iterable_test(a);
  if (!kit::truth(same_keys)) return same_keys;
  return py::bool_(!kit::truth(attr(a[0], "changedKeys")));
}

// ", \nUnexpectedValue (Item k has value v (expected w), \n...)" with the values as they are now.
py::object dict_additional_data(kit::Args &a) {
  py::handle self = a[0];
  py::object changed = attr(self, "changedKeys");
  if (!kit::truth(changed)) return py::none();
  py::object append = a[1].attr("append");
  if (kit::truth(a[2])) append(py::str(", \n"));
  append(py::str("UnexpectedValue ("));
  const char *delimiter = "";
  for (py::handle key : changed) {
    py::object actual = attr(self, "actual_iterable")[key];
    py::object expected = attr(self, "expected_iterable")[key];
    append(py::str(delimiter) + py::str("Item ") + text(key) + py::str(" has value ") + text(actual) +
           py::str(" (expected ") + text(expected) + py::str(")"));
    delimiter = ", \n";
  }
  append(py::str(")"));
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// IsSubsetPredicate, IsSupersetPredicate

py::object subset_init(kit::Args &a, const char *other_name, const char *other_message) {
  require(a[1], bound().iterable, "first_iterable is not an iterable");
  require(a[2], bound().iterable, other_message);
  set_attr(a[0], "first_set", flattened_set(a[1]));
  set_attr(a[0], other_name, flattened_set(a[2]));
  return py::none();
}

py::object is_subset_init(kit::Args &a) {
  return subset_init(a, "is_subset_of_set", "is_subset_of_iterable is not an iterable");
}
py::object is_superset_init(kit::Args &a) {
  return subset_init(a, "is_superset_of_set", "is_superset_of_iterable is not an iterable");
}

py::object is_subset_test(kit::Args &a) {
  return py::bool_(kit::truth(compare(attr(a[0], "first_set"), attr(a[0], "is_subset_of_set"), Py_LE)));
}
py::object is_superset_test(kit::Args &a) {
  return py::bool_(kit::truth(compare(attr(a[0], "first_set"), attr(a[0], "is_superset_of_set"), Py_GE)));
}

py::object containment_dump(py::handle self, const char *other_name, const char *relation, const char *passed,
                            const char *failed) {
  return text(class_name(self)) + py::str(" ((test if ") + text(list_of(attr(self, "first_set"))) +
         py::str(relation) + text(list_of(attr(self, other_name))) + py::str(")") +
         status(self, ", \nNotTestedYet", passed, failed) + py::str(")");
}

py::object is_subset_dump(kit::Args &a) {
  return containment_dump(a[0], "is_subset_of_set", " is a subset of ", ", \nIsSubset", ", \nIsNotSubset");
}
py::object is_superset_dump(kit::Args &a) {
  return containment_dump(a[0], "is_superset_of_set", " is a superset of ", ", \nIsSuperset", ", \nIsNotSuperset");
}

// ---------------------------------------------------------------------------------------------
// IsSequenceEqualDiffPredicate

py::object sequence_init(kit::Args &a) {
  py::handle self = a[0];
  require(a[1], bound().sequence, "actual_sequence is not a sequence");
  require(a[2], bound().sequence, "expected_sequence is not a sequence");
  set_attr(self, "actual_sequence", flattened_list(a[1]));
  set_attr(self, "expected_sequence", flattened_list(a[2]));
  set_attr(self, "context_lines", a[3]);
  py::dict diff_char;
  diff_char["insert"] = py::str("+");
  diff_char["equal"] = py::str(" ");
  diff_char["delete"] = py::str("-");
  set_attr(self, "diff_char", diff_char);
  return py::none();
}

py::object sequence_test(kit::Args &a) {
  return compare(attr(a[0], "actual_sequence"), attr(a[0], "expected_sequence"), Py_EQ);
}

py::object slice_of(py::handle self, const char *sequence, py::handle start, py::handle stop) {
  py::object bounds = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  return checked(PyObject_GetItem(attr(self, sequence).ptr(), bounds.ptr()));
}

// "{marker}{slice}\n": the marker diff_char gives for `tag`, then the items of the slice.
py::str diff_line(py::handle self, py::handle tag, const char *sequence, py::handle start, py::handle stop) {
  py::object marker = attr(self, "diff_char")[tag];
  return text(marker) + text(slice_of(self, sequence, start, stop)) + py::str("\n");
}

bool tag_is(py::handle tag, const char *name) { return kit::truth(compare(tag, py::str(name), Py_EQ)); }

// The items of an "equal" operation are taken from the expected side, as those of an "insert".
py::object format_diff_line(kit::Args &a) {
  py::handle self = a[0], tag = a[1], i1 = a[2], i2 = a[3], j1 = a[4], j2 = a[5];
  if (tag_is(tag, "insert") || tag_is(tag, "equal")) return diff_line(self, tag, "expected_sequence", j1, j2);
  if (tag_is(tag, "delete")) return diff_line(self, tag, "actual_sequence", i1, i2);
  if (tag_is(tag, "replace"))
    return diff_line(self, py::str("delete"), "actual_sequence", i1, i2) +
           diff_line(self, py::str("insert"), "expected_sequence", j1, j2);
  kit::raise(PyExc_ValueError, py::make_tuple(py::str("unknown diff operation {!r}").format(tag)));
}

// The matcher's operations: grouped with `context` items around each change when it is true, else
// the full list, each group as a list of (tag, i1, i2, j1, j2).
py::list diff_groups(py::handle actual, py::handle expected, py::handle context) {
  py::dict options;
  options["autojunk"] = py::bool_(false);
  py::object matcher = kit::global("SequenceMatcher")(py::none(), actual, expected, **options);
  py::list groups(0);
  if (kit::truth(context)) {
    for (py::handle group : matcher.attr("get_grouped_opcodes")(context)) groups.append(list_of(group));
  } else {
    groups.append(list_of(matcher.attr("get_opcodes")()));
  }
  return groups;
}

// Items the matcher cannot hash are matched by their repr texts; the lines still print the items.
py::list diff_groups_of(py::handle self, py::handle context) {
  py::object actual = attr(self, "actual_sequence"), expected = attr(self, "expected_sequence");
  try {
    return diff_groups(actual, expected, context);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  auto reprs = [](py::handle items) {
    py::list out(0);
    for (py::handle item : items) out.append(py::repr(item));
    return out;
  };
  return diff_groups(reprs(actual), reprs(expected), context);
}

py::object sequence_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list pieces(0);
  pieces.append(text(class_name(self)) + py::str(" (\n"));
  pieces.append(py::str("(test if actual ") + text(attr(self, "actual_sequence")) + py::str(" \n== expected ") +
                text(attr(self, "expected_sequence")) + py::str(")"));
  py::object last = attr(self, "last_result");
  if (last.is_none()) {
    pieces.append(py::str(", \nNotTestedYet"));
  } else if (kit::truth(last)) {
    pieces.append(py::str(", \nAreEqual"));
  } else {
    pieces.append(py::str(", \nAreNotEqual : (\n"));
    py::object context = attr(self, "context_lines");
    const bool headed = kit::truth(context);
    py::object format_line = attr(self, "format_diff_line");
    for (py::handle group : diff_groups_of(self, context)) {
      if (headed) {
        py::object first = group[py::int_(0)];
        pieces.append(py::str(DIFF_HEADER).format(first[py::int_(1)], first[py::int_(2)], first[py::int_(3)],
                                                  first[py::int_(4)]));
      }
      for (py::handle opcode : group) pieces.append(format_line(*opcode));
    }
    pieces.append(py::str(")"));
  }
  pieces.append(py::str(")"));
  return join(py::str(""), pieces);
}

}  // namespace

void define_comparisons(py::module_ &m) {
  py::object Predicate = bound().predicate;

  kit::Class iterable(m, "IterableEqualPredicate", kit::bases(Predicate),
                      "IterableEqualPredicate Class\n\n"
                      "True when the two iterables hold the same items once flattened, whatever their\n"
                      "order and repetitions.");
  iterable.def("__init__", {"self", "actual_iterable", "expected_iterable"}, iterable_init);
  iterable.def_property("items_only_in_actual_set", only_in_actual);
  iterable.def_property("items_only_in_expected_set", only_in_expected);
  iterable.def_property("items_in_both_sets", in_both);
  iterable.def("test", {"self"}, iterable_test);
  iterable.def("dump_additional_data_on_test_failure", {"self", "dumpList", "printComma"}, no_additional_data,
               "Adds a subclass's failure details to the report's pieces; the base adds none.");
  iterable.def("dump", {"self"}, iterable_dump);
  bound().iterable_equal = iterable.finish();

  kit::Class list_cls(m, "ListEqualPredicate", kit::bases(bound().iterable_equal),
                      "ListEqualPredicate Class\n\n"
                      "True when the two lists hold the same items once flattened, whatever their order\n"
                      "and repetitions.");
  list_cls.def("__init__", {"self", "actual_list", "expected_list"}, list_init);
  bound().list_equal = list_cls.finish();

  kit::Class dict_cls(m, "DictEqualPredicate", kit::bases(bound().iterable_equal),
                      "DictEqualPredicate Class\n\n"
                      "True when the two mappings have the same keys and equal values under each.");
  dict_cls.def("__init__", {"self", "actual_dict", "expected_dict"}, dict_init);
  dict_cls.def("keys_with_changed_values", {"self"}, keys_with_changed_values,
               "The keys of both mappings whose values now differ.");
  dict_cls.def("test", {"self"}, dict_test);
  dict_cls.def("dump_additional_data_on_test_failure", {"self", "dumpList", "printComma"}, dict_additional_data);
  dict_cls.finish();

  kit::Class subset(m, "IsSubsetPredicate", kit::bases(Predicate),
                    "IsSubsetPredicate Class\n\n"
                    "True when every flattened item of first_iterable is in is_subset_of_iterable.");
  subset.def("__init__", {"self", "first_iterable", "is_subset_of_iterable"}, is_subset_init);
  subset.def("test", {"self"}, is_subset_test);
  subset.def("dump", {"self"}, is_subset_dump);
  subset.finish();

  kit::Class superset(m, "IsSupersetPredicate", kit::bases(Predicate),
                      "IsSupersetPredicate Class\n\n"
                      "True when every flattened item of is_superset_of_iterable is in first_iterable.");
  superset.def("__init__", {"self", "first_iterable", "is_superset_of_iterable"}, is_superset_init);
  superset.def("test", {"self"}, is_superset_test);
  superset.def("dump", {"self"}, is_superset_dump);
  superset.finish();

  kit::Class sequence(m, "IsSequenceEqualDiffPredicate", kit::bases(Predicate),
                      "IsSequenceEqualDiffPredicate Class\n\n"
                      "True when the two sequences hold equal items in the same order once flattened; the\n"
                      "report of a difference is a listing in the manner of a unified diff.");
  sequence.def("__init__", {"self", "actual_sequence", "expected_sequence", kit::arg("context_lines", py::int_(1))},
               sequence_init);
  sequence.def("test", {"self"}, sequence_test);
  sequence.def("format_diff_line", {"self", "tag", "i1", "i2", "j1", "j2"}, format_diff_line,
               "The text of one operation of the difference: a marker and the items, per line.");
  sequence.def("dump", {"self"}, sequence_dump);
  sequence.finish();
}

}  // namespace truthkit

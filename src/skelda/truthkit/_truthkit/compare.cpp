// Collection comparison predicates. The constructors flatten their operands once into sets (or, for
// the sequence predicate, lists); a test compares only that stored state, and a report lists items
// in the stored sets' own iteration order.
#include "truthkit.hpp"

#include <vector>

namespace truthkit {
namespace {

constexpr const char *DIFF_HEADER = "@@ -[{}:{}], +[{}:{}] @@\n";

void require(py::handle value, py::handle abstract_type, const char *message) {
  if (!kit::is_instance(value, abstract_type)) kit::raise(PyExc_ValueError, message);
}

py::object set_op(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
  return kit::checked(op(a.ptr(), b.ptr()));
}

// The status words of a report, by the recorded outcome.
py::str status(py::handle self, const char *untested, const char *passed, const char *failed) {
  py::object last = kit::get_attr(self, KIT_NAME("last_result"));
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
      kit::equal(actual_set, expected_set))
    return kit::new_set(expected_set);
  return set_op(PyNumber_And, actual_set, expected_set);
}

// actual_set, then expected_set, then their intersection.
template <class MakeSet>
void store_sets(py::handle self, py::handle actual, py::handle expected, MakeSet make_set) {
  py::object actual_set = make_set(actual);
  kit::set_attr(self, KIT_NAME("actual_set"), actual_set);
  py::object expected_set = make_set(expected);
  kit::set_attr(self, KIT_NAME("expected_set"), expected_set);
  kit::set_attr(self, KIT_NAME("intersect"), intersection(actual_set, expected_set));
}

py::object iterable_init(kit::Args &a) {
  py::handle self = a[0];
  kit::set_attr(self, KIT_NAME("actual_iterable"), a[1]);
  kit::set_attr(self, KIT_NAME("expected_iterable"), a[2]);
  require(a[1], bound().iterable, "actual_iterable is not an iterable");
  require(a[2], bound().iterable, "expected_iterable is not an iterable");
  store_sets(self, a[1], a[2], flattened_set);
  return py::none();
}

py::object only_in_actual(kit::Args &a) {
  return set_op(PyNumber_Subtract, kit::get_attr(a[0], KIT_NAME("actual_set")),
                kit::get_attr(a[0], KIT_NAME("intersect")));
}
py::object only_in_expected(kit::Args &a) {
  return set_op(PyNumber_Subtract, kit::get_attr(a[0], KIT_NAME("expected_set")),
                kit::get_attr(a[0], KIT_NAME("intersect")));
}
py::object in_both(kit::Args &a) { return kit::get_attr(a[0], KIT_NAME("intersect")); }

py::object iterable_test(kit::Args &a) {
  return py::bool_(
      kit::equal(kit::get_attr(a[0], KIT_NAME("actual_set")), kit::get_attr(a[0], KIT_NAME("expected_set"))));
}

py::object no_additional_data(kit::Args &) { return py::none(); }

py::object iterable_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list pieces(0);
  pieces.append(kit::format_value(kit::class_name(self)) + py::str(" (\n"));
  pieces.append(py::str("(test if actual ") +
                kit::format_value(kit::new_list(kit::get_attr(self, KIT_NAME("actual_set")))) +
                py::str(" \n== expected ") +
                kit::format_value(kit::new_list(kit::get_attr(self, KIT_NAME("expected_set")))) + py::str(")"));
  py::object last = kit::get_attr(self, KIT_NAME("last_result"));
  if (last.is_none()) {
    pieces.append(py::str(", \nNotTestedYet"));
  } else if (kit::truth(last)) {
    pieces.append(py::str(", \nAreEqual"));
  } else {
    py::list only_actual = kit::new_list(kit::get_attr(self, KIT_NAME("items_only_in_actual_set")));
    py::list only_expected = kit::new_list(kit::get_attr(self, KIT_NAME("items_only_in_expected_set")));
    pieces.append(py::str(", \nAreNotEqual : (\n"));
    if (!only_actual.empty()) {
      pieces.append(py::str("ItemsInActualButNotInExpected : ") + kit::format_value(only_actual));
      if (!only_expected.empty()) pieces.append(py::str(", \n"));
    }
    if (!only_expected.empty())
      pieces.append(py::str("ItemsInExpectedButNotInActual : ") + kit::format_value(only_expected));
    py::object print_comma = only_actual.empty() ? only_expected : only_actual;
    self.attr("dump_additional_data_on_test_failure")(pieces, print_comma);
    pieces.append(py::str(")"));
  }
  pieces.append(py::str(")"));
  return kit::join(py::str(""), pieces);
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
  kit::set_attr(self, KIT_NAME("actual_iterable"), a[1]);
  kit::set_attr(self, KIT_NAME("expected_iterable"), a[2]);
  store_sets(self, a[1], a[2], kit::new_set);
  kit::set_attr(self, KIT_NAME("changedKeys"), self.attr("keys_with_changed_values")());
  return py::none();
}

// mapping[key]; a dictionary answers directly, and a missing key raises as the subscript does.
py::object value_of(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return kit::get_item(mapping, key);
}

bool is_text_or_integer(PyObject *obj) { return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj); }

// True when every item of the set is an exact str or int: equal items of these kinds cannot be told
// apart (the same text, the same value), so the dictionary's key may stand for the set's item.
bool only_texts_and_integers(py::handle set) {
  Py_ssize_t pos = 0;
  PyObject *item;
  Py_hash_t hash;
  while (kit::cpython::set_next_entry(set.ptr(), &pos, &item, &hash))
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
    // Texts and integers compare without Python code.
    if (kit::check(PySet_Contains(keys.ptr(), key)))
      entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
  if (static_cast<Py_ssize_t>(entries.size()) != wanted) return {};  // keys the dictionary lacks
  return entries;
}

py::object keys_with_changed_values(kit::Args &a) {
  py::handle self = a[0];
  py::object changed = kit::checked(PySet_New(nullptr));
  py::object actual = kit::get_attr(self, KIT_NAME("actual_iterable"));
  py::object expected = kit::get_attr(self, KIT_NAME("expected_iterable"));
  py::object keys = kit::get_attr(self, KIT_NAME("items_in_both_sets"));
  auto check = [&](py::handle key, py::handle actual_value) {
    py::object expected_value = value_of(expected, key);
    // The values' own != (no identity shortcut: a NaN differs from itself).
    if (kit::truth(kit::rich_compare(actual_value, expected_value, Py_NE))) kit::add(changed, key);
  };
  auto entries = entries_in_dict_order(actual, expected, keys);
  if (!entries.empty()) {
    // A value read in the walk is the one a lookup would give while the dictionary is unchanged.
    const uint64_t walked = kit::cpython::dict_version(actual.ptr());
    for (const auto &entry : entries) {
      const bool unchanged = kit::cpython::dict_version(actual.ptr()) == walked;
      check(entry.first, unchanged ? entry.second : value_of(actual, entry.first));
    }
    return changed;
  }
  py::object iterator = kit::checked(PyObject_GetIter(keys.ptr()));
  while (py::object key = kit::next_or_empty(iterator)) check(key, value_of(actual, key));
  return changed;
}

py::object dict_test(kit::Args &a) {
  py::object same_keys = iterable_test(a);
  if (!kit::truth(same_keys)) return same_keys;
  return py::bool_(!kit::truth(kit::get_attr(a[0], KIT_NAME("changedKeys"))));
}

// ", \nUnexpectedValue (Item k has value v (expected w), \n...)" with the values as they are now.
py::object dict_additional_data(kit::Args &a) {
  py::handle self = a[0];
  py::object changed = kit::get_attr(self, KIT_NAME("changedKeys"));
  if (!kit::truth(changed)) return py::none();
  py::object append = a[1].attr("append");
  if (kit::truth(a[2])) append(py::str(", \n"));
  append(py::str("UnexpectedValue ("));
  const char *delimiter = "";
  for (py::handle key : changed) {
    py::object actual = kit::get_attr(self, KIT_NAME("actual_iterable"))[key];
    py::object expected = kit::get_attr(self, KIT_NAME("expected_iterable"))[key];
    append(py::str(delimiter) + py::str("Item ") + kit::format_value(key) + py::str(" has value ") +
           kit::format_value(actual) + py::str(" (expected ") + kit::format_value(expected) + py::str(")"));
    delimiter = ", \n";
  }
  append(py::str(")"));
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// IsSubsetPredicate, IsSupersetPredicate

py::object subset_init(kit::Args &a, py::handle other_name, const char *other_message) {
  require(a[1], bound().iterable, "first_iterable is not an iterable");
  require(a[2], bound().iterable, other_message);
  kit::set_attr(a[0], KIT_NAME("first_set"), flattened_set(a[1]));
  kit::set_attr(a[0], other_name, flattened_set(a[2]));
  return py::none();
}

py::object is_subset_init(kit::Args &a) {
  return subset_init(a, KIT_NAME("is_subset_of_set"), "is_subset_of_iterable is not an iterable");
}
py::object is_superset_init(kit::Args &a) {
  return subset_init(a, KIT_NAME("is_superset_of_set"), "is_superset_of_iterable is not an iterable");
}

py::object is_subset_test(kit::Args &a) {
  return py::bool_(kit::truth(kit::rich_compare(kit::get_attr(a[0], KIT_NAME("first_set")),
                                                kit::get_attr(a[0], KIT_NAME("is_subset_of_set")), Py_LE)));
}
py::object is_superset_test(kit::Args &a) {
  return py::bool_(kit::truth(kit::rich_compare(kit::get_attr(a[0], KIT_NAME("first_set")),
                                                kit::get_attr(a[0], KIT_NAME("is_superset_of_set")), Py_GE)));
}

py::object containment_dump(py::handle self, py::handle other_name, const char *relation, const char *passed,
                            const char *failed) {
  return kit::format_value(kit::class_name(self)) + py::str(" ((test if ") +
         kit::format_value(kit::new_list(kit::get_attr(self, KIT_NAME("first_set")))) + py::str(relation) +
         kit::format_value(kit::new_list(kit::get_attr(self, other_name))) + py::str(")") +
         status(self, ", \nNotTestedYet", passed, failed) + py::str(")");
}

py::object is_subset_dump(kit::Args &a) {
  return containment_dump(a[0], KIT_NAME("is_subset_of_set"), " is a subset of ", ", \nIsSubset", ", \nIsNotSubset");
}
py::object is_superset_dump(kit::Args &a) {
  return containment_dump(a[0], KIT_NAME("is_superset_of_set"), " is a superset of ", ", \nIsSuperset",
                          ", \nIsNotSuperset");
}

// ---------------------------------------------------------------------------------------------
// IsSequenceEqualDiffPredicate

py::object sequence_init(kit::Args &a) {
  py::handle self = a[0];
  require(a[1], bound().sequence, "actual_sequence is not a sequence");
  require(a[2], bound().sequence, "expected_sequence is not a sequence");
  kit::set_attr(self, KIT_NAME("actual_sequence"), flattened_list(a[1]));
  kit::set_attr(self, KIT_NAME("expected_sequence"), flattened_list(a[2]));
  kit::set_attr(self, KIT_NAME("context_lines"), a[3]);
  py::dict diff_char;
  diff_char["insert"] = py::str("+");
  diff_char["equal"] = py::str(" ");
  diff_char["delete"] = py::str("-");
  kit::set_attr(self, KIT_NAME("diff_char"), diff_char);
  return py::none();
}

py::object sequence_test(kit::Args &a) {
  return kit::rich_compare(kit::get_attr(a[0], KIT_NAME("actual_sequence")),
                           kit::get_attr(a[0], KIT_NAME("expected_sequence")), Py_EQ);
}

py::object slice_of(py::handle self, py::handle sequence, py::handle start, py::handle stop) {
  py::object bounds = kit::checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  return kit::get_item(kit::get_attr(self, sequence), bounds);
}

// "{marker}{slice}\n": the marker diff_char gives for `tag`, then the items of the slice.
py::str diff_line(py::handle self, py::handle tag, py::handle sequence, py::handle start, py::handle stop) {
  py::object marker = kit::get_attr(self, KIT_NAME("diff_char"))[tag];
  return kit::format_value(marker) + kit::format_value(slice_of(self, sequence, start, stop)) + py::str("\n");
}

bool tag_is(py::handle tag, const char *name) { return kit::equal(tag, py::str(name)); }

// The items of an "equal" operation are taken from the expected side, as those of an "insert".
py::object format_diff_line(kit::Args &a) {
  py::handle self = a[0], tag = a[1], i1 = a[2], i2 = a[3], j1 = a[4], j2 = a[5];
  if (tag_is(tag, "insert") || tag_is(tag, "equal")) return diff_line(self, tag, KIT_NAME("expected_sequence"), j1, j2);
  if (tag_is(tag, "delete")) return diff_line(self, tag, KIT_NAME("actual_sequence"), i1, i2);
  if (tag_is(tag, "replace"))
    return diff_line(self, py::str("delete"), KIT_NAME("actual_sequence"), i1, i2) +
           diff_line(self, py::str("insert"), KIT_NAME("expected_sequence"), j1, j2);
  kit::raise_message(PyExc_ValueError, kit::format("unknown diff operation {!r}", tag));
}

// The matcher's operations: grouped with `context` items around each change when it is true, else
// the full list, each group as a list of (tag, i1, i2, j1, j2).
py::list diff_groups(py::handle actual, py::handle expected, py::handle context) {
  py::dict options;
  options["autojunk"] = py::bool_(false);
  py::object matcher = kit::global("SequenceMatcher")(py::none(), actual, expected, **options);
  py::list groups(0);
  if (kit::truth(context)) {
    for (py::handle group : matcher.attr("get_grouped_opcodes")(context)) groups.append(kit::new_list(group));
  } else {
    groups.append(kit::new_list(matcher.attr("get_opcodes")()));
  }
  return groups;
}

// Items the matcher cannot hash are matched by their repr texts; the lines still print the items.
py::list diff_groups_of(py::handle self, py::handle context) {
  py::object actual = kit::get_attr(self, KIT_NAME("actual_sequence")),
             expected = kit::get_attr(self, KIT_NAME("expected_sequence"));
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
  pieces.append(kit::format_value(kit::class_name(self)) + py::str(" (\n"));
  pieces.append(py::str("(test if actual ") + kit::format_value(kit::get_attr(self, KIT_NAME("actual_sequence"))) +
                py::str(" \n== expected ") + kit::format_value(kit::get_attr(self, KIT_NAME("expected_sequence"))) +
                py::str(")"));
  py::object last = kit::get_attr(self, KIT_NAME("last_result"));
  if (last.is_none()) {
    pieces.append(py::str(", \nNotTestedYet"));
  } else if (kit::truth(last)) {
    pieces.append(py::str(", \nAreEqual"));
  } else {
    pieces.append(py::str(", \nAreNotEqual : (\n"));
    py::object context = kit::get_attr(self, KIT_NAME("context_lines"));
    const bool headed = kit::truth(context);
    py::object format_line = kit::get_attr(self, KIT_NAME("format_diff_line"));
    for (py::handle group : diff_groups_of(self, context)) {
      if (headed) {
        py::object first = group[py::int_(0)];
        pieces.append(
            kit::format(DIFF_HEADER, first[py::int_(1)], first[py::int_(2)], first[py::int_(3)], first[py::int_(4)]));
      }
      for (py::handle opcode : group) pieces.append(format_line(*opcode));
    }
    pieces.append(py::str(")"));
  }
  pieces.append(py::str(")"));
  return kit::join(py::str(""), pieces);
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

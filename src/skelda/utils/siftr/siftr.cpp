// skelda.utils.siftr: a query object over a nested dictionary kept as a flat, ordered list of
// leaves. Filters return new query objects holding a subset of the same leaf objects, so calls
// chain; terminal queries return a count, values, one raw value or the rebuilt dictionary; the
// textual form runs such a chain given as text.
//
//   Siftr(output).contains('Ethernet1', level=2).get_values('status')
//   Siftr.str_to_siftr_query(output, "contains('up').count()")
//
// Every query is one or two passes over the leaves, with work per leaf bounded by its depth: the
// nested structure is rebuilt at most once per call, and whole-branch widening is a lookup of each
// leaf's path elements in an index of the widening keys.
#include "kit/kit.hpp"
#include "match.hpp"
#include "table.hpp"

#include <algorithm>
#include <numeric>

namespace py = pybind11;
using siftr::FullPath;
using siftr::Leaf;
using siftr::Positions;

namespace {

constexpr const char *GET_VALUES_DOC =
    "Returns a list of all the values corresponding to the given key.\n\n"
    "Args:\n"
    "    key: The key to search for.\n"
    "    index: Optional index or range of indices to return values from.\n"
    "    conditions_key_value: Optional dictionary of conditions to filter the values.\n\n"
    "Returns:\n"
    "    A list of values matching the given key and conditions.";
constexpr const char *NOT_A_STRING = "Special characters cannot be skipped when the input is not a string. {}";
constexpr const char *NOT_IN_DICTIONARY = "'{k} does not exists in the dictionary";
constexpr const char *CONDITIONS_NOT_DICT = "conditions_key_value must be a dictionary";
constexpr const char *NOT_IMPLEMENTED_ARG = "Argument '{}' is not implemented.";
constexpr const char *NOT_FLOAT = "{} must be of type float";
constexpr const char *NOT_FLOAT_DEBUG = "{} is not of type float";
constexpr const char *UNSUPPORTED_OPERATOR = "Operator {} is not supported";
constexpr const char *SUM_DEBUG = "sum_value_of_{}: {}";
constexpr const char *BAD_OUTPUT = "Issue creating filtering object, as the output is not as expected, {}";
constexpr const char *CHAIN_BROKEN =
    "The output of the previous function does not provide the appropriate input for the next function ==> {}";
constexpr const char *STEP_NOT_A_CALL =
    "Siftr query {query!r}: step {step!r} is not a call; expected a method name and its arguments in parentheses, "
    "such as contains('up'), the steps cut at every ';' and at every '.' between ')' and a letter";
constexpr const char *STEP_PATTERN = "(?P<function>\\w+)\\((?P<arguments>[\\S\\s]+)?\\)";

using kit::truth;

py::tuple as_tuple(py::handle sequence) { return kit::checked<py::tuple>(PySequence_Tuple(sequence.ptr())); }

py::object &siftr_class() {
  static auto *cls = new py::object();
  return *cls;
}

py::object escape_special_chars(py::object user_input, py::handle special_char_list);
py::object new_result();
py::object build_result(const siftr::Leaves &leaves, const std::vector<size_t> &kept);
bool leaf_holds(py::handle query, const Leaf &leaf, py::handle value, bool regex, bool ignore_case);
std::vector<size_t> widen(const siftr::Leaves &leaves, const std::vector<size_t> &hits, py::handle level,
                          bool regex, bool sense);
std::vector<size_t> others(size_t count, const std::vector<size_t> &positions);
bool first_keys_indexed(const siftr::Leaves &leaves, siftr::WideningIndex &index, const std::vector<PyObject *> &keys,
                        std::vector<size_t> &first);
const siftr::LeafIndex *tree_index(const siftr::Leaves &leaves);
std::vector<size_t> widen_by_tree(const siftr::LeafIndex &index, const std::vector<size_t> &hits, py::handle level,
                                  bool sense);
py::object find_item_value(const Leaf &leaf, py::handle key, bool &found);
py::list item_matched_full_path(py::handle value, const py::tuple &full_path, bool regex, bool ignore_case);
py::list index_collector(py::handle value, const py::tuple &full_path);
py::object negated(const char *method, kit::Args &a);
double to_float(py::handle value);
double found_float(py::handle found);
int operator_code(py::handle op);
bool compare_numbers(double left, double right, int code, py::handle op);
py::list splitted_query_list(py::object query);
Py_ssize_t slice_bound(py::handle level);
py::object step_pattern();
py::object call_step(py::handle current, py::handle match);

// Calls `visit` with the position of each leaf, in order, that may hold `element` in its full
// path: by the index where the leaves have one, otherwise every leaf.
template <class Visit>
void for_leaves_holding(const siftr::Leaves &leaves, py::handle element, Visit visit) {
  siftr::Positions32 candidates;
  if (leaves.candidates(element.ptr(), candidates)) {
    leaves.visit_at(candidates, visit);
  } else {
    for (size_t i = 0; i < leaves.size(); ++i) visit(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Siftr: construction and the object protocol

py::object init(kit::Args &a) {
  py::object var = a.get(1);
  if (!truth(var)) var = py::dict();
  a[0].attr("var") = var;
  a[0].attr("paths") = kit::global("ListDict")(var);
  return py::none();
}

// The iteration over the paths: the Siftr and the paths' iterator once started.
struct PathsWalk {
  py::object self, iterator;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, self, iterator); }
};

py::object iter(kit::Args &a) {
  return kit::generator(std::make_shared<PathsWalk>(PathsWalk{a.get(0), {}}), [](PathsWalk &w, py::object &out) {
    if (!w.iterator) w.iterator = py::iter(w.self.attr("paths"));
    out = kit::next_or_empty(w.iterator);
    return static_cast<bool>(out);
  });
}

py::object repr(kit::Args &a) { return kit::format("Siftr(paths={})", a[0].attr("paths")); }

py::object getitem(kit::Args &a) { return a[0].attr("paths")[a[1]]; }

py::object len(kit::Args &a) { return py::int_(kit::length(a[0].attr("paths"))); }

py::object eq(kit::Args &a) {
  py::object mine = a[0].attr("paths"), theirs = a[1].attr("paths");
  return kit::rich_compare(mine, theirs, Py_EQ);
}

// ---------------------------------------------------------------------------------------------
// Path-membership filters

// Keeps the leaves whose full path holds `value` (or, negated, does not). With `level`, each
// matching leaf widens to every leaf holding its key at that depth; the negated form keeps exactly
// the leaves that the widened positive form leaves out, in their order.
struct ContainsArg {
  enum { kSelf, kValue, kRegex, kContains, kLevel, kEscapeSpecialChars, kIgnoreCase, kCount };
};

py::object contains_filter(kit::Args &a) {
  py::object self = a.get(ContainsArg::kSelf), value = a.get(ContainsArg::kValue);
  py::handle level = a[ContainsArg::kLevel], escaped = a[ContainsArg::kEscapeSpecialChars];
  const bool regex = truth(a[ContainsArg::kRegex]), sense = truth(a[ContainsArg::kContains]),
             ignore_case = truth(a[ContainsArg::kIgnoreCase]);
  if (truth(escaped)) value = escape_special_chars(value, escaped);
  siftr::Leaves leaves(self);
  const bool list_value = siftr::is_list_or_tuple(value.ptr());
  std::vector<size_t> hits;  // positions of the leaves holding the value, in order
  const siftr::LeafIndex *by_tree = !regex && siftr::indexable(value.ptr()) ? tree_index(leaves) : nullptr;
  if (by_tree) {
    for (uint32_t i : by_tree->equal(value.ptr())) hits.push_back(i);
  } else {
    // One test object for the whole pass: the pattern is compiled once, lists rebuilt once.
    siftr::ElementTest test(value, regex, ignore_case, false);
    siftr::ListRule list_rule(self, value);
    auto test_leaf = [&](size_t i) {
      FullPath full_path(leaves[i]);
      bool hit = false;
      if (list_value) {
        hit = !regex && list_rule.matches(leaves[i], full_path, {});
      } else {
        // Under a pattern, list positions never match (the test passes them over).
        for (Py_ssize_t k = 0; k < full_path.size() && !hit; ++k) hit = test.matches(full_path[k]);
      }
      if (hit) hits.push_back(i);
    };
    // Only the leaves that may hold the value are read, when the leaves are indexed.
    if (!regex && !list_value) {
      for_leaves_holding(leaves, value, test_leaf);
    } else {
      for (size_t i = 0; i < leaves.size(); ++i) test_leaf(i);
    }
  }
  if (!truth(level)) return build_result(leaves, sense ? hits : others(leaves.size(), hits));
  if (by_tree) return build_result(leaves, widen_by_tree(*by_tree, hits, level, sense));
  return build_result(leaves, widen(leaves, hits, level, regex, sense));
}

py::object not_contains(kit::Args &a) { return negated("contains", a); }

struct ContainsLeafArg {
  enum { kSelf, kValue, kItem, kContains, kRegex, kIgnoreCase, kCount };
};

py::object contains_leaf(kit::Args &a) {
  siftr::Leaves held;
  Leaf leaf = held.add(a[ContainsLeafArg::kItem]);
  const bool holds = leaf_holds(a[ContainsLeafArg::kSelf], leaf, a[ContainsLeafArg::kValue],
                                truth(a[ContainsLeafArg::kRegex]), truth(a[ContainsLeafArg::kIgnoreCase]));
  return py::bool_(holds == truth(a[ContainsLeafArg::kContains]));
}

struct FullPathRegexArg {
  enum { kSelf, kValue, kFullPath, kContains, kIgnoreCase, kCount };
};

py::object item_in_full_path_regex(kit::Args &a) {
  siftr::ElementTest test(a.get(FullPathRegexArg::kValue), true, truth(a[FullPathRegexArg::kIgnoreCase]), false);
  bool hit = false;
  for (py::handle element : a[FullPathRegexArg::kFullPath]) {
    if (siftr::is_marker(element.ptr())) continue;
    if ((hit = test.matches(element.ptr()))) break;
  }
  return py::bool_(hit == truth(a[FullPathRegexArg::kContains]));
}

// ---------------------------------------------------------------------------------------------
// Key-value filters

// Keeps the leaves in whose full path `key` is directly followed by `value` (or, for a list or
// tuple value, that lie in an equal list hanging under `key`); the negated form keeps the rest.
struct KeyValueArg {
  enum { kSelf, kKey, kValue, kKeyRegex, kValueRegex, kContains, kEscapeKey, kEscapeValue, kIgnoreCaseKey,
         kIgnoreCaseValue, kCount };
};

// The key-value test read from the tree of paths, where the leaves have one and the key and the
// value are elements it stands in for, matched by equality: equal elements share an id, so the
// value follows the key where the id of the value follows the id of the key.
class KeyValueIds {
 public:
  KeyValueIds(const siftr::Leaves &leaves, py::handle key, py::handle value, bool pattern)
      : path_(!pattern && siftr::indexable(key.ptr()) && siftr::indexable(value.ptr()) ? leaves.shapes()
                                                                                         : siftr::Shapes(nullptr, nullptr)) {
    if (!path_) return;
    key_id_ = path_.shapes().tree().id_of(key.ptr());
    value_id_ = path_.shapes().tree().id_of(value.ptr());
  }
  explicit operator bool() const { return static_cast<bool>(path_); }
  // Whether the full path of leaf i holds the value right after the key.
  bool follows(size_t i) {
    if (key_id_ == siftr::LeafIndex::NO_ID || value_id_ == siftr::LeafIndex::NO_ID) return false;
    path_.read(i);
    return follows_in_path();
  }
  // The leaves at `positions` (ascending) whose full path holds the value right after the key, read
  // from the tree alone.
  std::vector<size_t> following(const siftr::Positions32 &positions) {
    std::vector<size_t> hits;
    if (key_id_ == siftr::LeafIndex::NO_ID || value_id_ == siftr::LeafIndex::NO_ID) return hits;
    path_.read_each(positions, [&](size_t i) {
      if (follows_in_path()) hits.push_back(i);
    });
    return hits;
  }

 private:
  bool follows_in_path() const {
    const Py_ssize_t depth = path_.depth();
    for (Py_ssize_t k = 0; k < depth; ++k)
      if (path_.element(k) == key_id_ && (k + 1 < depth ? path_.element(k + 1) : path_.value()) == value_id_)
        return true;
    return false;
  }
  siftr::PathReader path_;
  uint32_t key_id_ = siftr::LeafIndex::NO_ID, value_id_ = siftr::LeafIndex::NO_ID;
};

py::object contains_key_value(kit::Args &a) {
  py::object self = a.get(KeyValueArg::kSelf), key = a.get(KeyValueArg::kKey), value = a.get(KeyValueArg::kValue);
  const bool key_regex = truth(a[KeyValueArg::kKeyRegex]), value_regex = truth(a[KeyValueArg::kValueRegex]),
             sense = truth(a[KeyValueArg::kContains]);
  if (truth(a[KeyValueArg::kEscapeKey])) key = escape_special_chars(key, a[KeyValueArg::kEscapeKey]);
  if (truth(a[KeyValueArg::kEscapeValue])) value = escape_special_chars(value, a[KeyValueArg::kEscapeValue]);
  siftr::Leaves leaves(self);
  siftr::ElementTest key_test(key, key_regex, truth(a[KeyValueArg::kIgnoreCaseKey]), true);
  siftr::ElementTest value_test(value, value_regex, truth(a[KeyValueArg::kIgnoreCaseValue]), true);
  siftr::ListRule list_rule(self, value);
  const bool list_value = siftr::is_list_or_tuple(value.ptr());
  std::vector<size_t> hits;  // positions of the leaves where the value follows the key, in order
  Positions key_positions, value_positions;
  KeyValueIds ids(leaves, key, value, key_regex || value_regex);
  auto test_leaf = [&](size_t i) {
    if (ids) {
      if (ids.follows(i)) hits.push_back(i);
      return;
    }
    FullPath full_path(leaves[i]);
    const bool any_key = siftr::matched_positions(key_test, full_path, key_positions);
    bool hit = false;
    if (any_key && list_value && !value_regex) {
      auto under_key = [&](Py_ssize_t at) { return at >= 0 && key_positions[at]; };
      hit = list_rule.matches(leaves[i], full_path, under_key);
    }
    if (any_key && !hit) {
      if (siftr::matched_positions(value_test, full_path, value_positions))
        for (size_t k = 0; k + 1 < key_positions.size() && !hit; ++k) hit = key_positions[k] && value_positions[k + 1];
    }
    if (hit) hits.push_back(i);
  };
  // A leaf can keep only when it holds both the key and the value: where the leaves are indexed,
  // only those holding the rarer of the two are read. A key pattern is tested on the first leaf, as
  // a bad one fails there, so the leaves are then all read.
  siftr::Positions32 by_key, by_value, *candidates = nullptr;
  if (!key_regex && leaves.candidates(key.ptr(), by_key)) {
    candidates = &by_key;
    if (!value_regex && !list_value && leaves.candidates(value.ptr(), by_value) && by_value.size() < by_key.size())
      candidates = &by_value;
  }
  if (candidates && ids) {
    hits = ids.following(*candidates);  // the leaves' objects are not read
  } else if (candidates) {
    leaves.visit_at(*candidates, test_leaf);
  } else {
    for (size_t i = 0; i < leaves.size(); ++i) test_leaf(i);
  }
  return build_result(leaves, sense ? hits : others(leaves.size(), hits));
}

struct ValueIsListArg {
  enum { kSelf, kValue, kItem, kFullPath, kRegex, kContains, kKeyIndices, kCount };
};

py::object contains_value_is_list(kit::Args &a) {
  const bool sense = truth(a[ValueIsListArg::kContains]);
  // A list value is compared as a whole list, never as a pattern: under a pattern nothing matches.
  if (truth(a[ValueIsListArg::kRegex])) return py::bool_(!sense);
  siftr::Leaves held;
  Leaf leaf = held.add(a[ValueIsListArg::kItem]);
  py::tuple full_path = as_tuple(a[ValueIsListArg::kFullPath]);
  py::object key_indices = a.get(ValueIsListArg::kKeyIndices);
  siftr::Accept accept;
  if (truth(key_indices))
    accept = [&](Py_ssize_t at) { return kit::contains(key_indices, py::int_(at)); };
  siftr::ListRule rule(a[ValueIsListArg::kSelf], a.get(ValueIsListArg::kValue));
  return py::bool_(rule.matches(leaf, FullPath(full_path), accept) == sense);
}

py::object not_contains_key_value(kit::Args &a) { return negated("contains_key_value", a); }

struct MatchedFullPathArg {
  enum { kSelf, kValue, kFullPath, kRegex, kIgnoreCaseKey, kIgnoreCaseValue, kCount };
};

py::object item_matched_full_path_method(kit::Args &a) {
  const bool ignore_case =
      truth(a[MatchedFullPathArg::kIgnoreCaseKey]) || truth(a[MatchedFullPathArg::kIgnoreCaseValue]);
  return item_matched_full_path(a[MatchedFullPathArg::kValue], as_tuple(a[MatchedFullPathArg::kFullPath]),
                                truth(a[MatchedFullPathArg::kRegex]), ignore_case);
}

struct IndexCollectorArg {
  enum { kSelf, kValue, kFullPath, kCount };
};

py::object index_collector_method(kit::Args &a) {
  return index_collector(a[IndexCollectorArg::kValue], as_tuple(a[IndexCollectorArg::kFullPath]));
}

struct KeyValueRuleArg {
  enum { kSelf, kValue, kFullPath, kKeyIndices, kValueRegex, kContains, kIgnoreCaseValue, kCount };
};

py::object contains_key_value_rule(kit::Args &a) {
  py::list value_indices =
      item_matched_full_path(a[KeyValueRuleArg::kValue], as_tuple(a[KeyValueRuleArg::kFullPath]),
                             truth(a[KeyValueRuleArg::kValueRegex]), truth(a[KeyValueRuleArg::kIgnoreCaseValue]));
  const bool sense = truth(a[KeyValueRuleArg::kContains]);
  for (py::handle position : a[KeyValueRuleArg::kKeyIndices]) {
    py::object next = position + py::int_(1);
    if (kit::contains(value_indices, next)) return py::bool_(sense);
  }
  return py::bool_(!sense);
}

// ---------------------------------------------------------------------------------------------
// Value comparisons

// find_item_value of the leaves of one call, read from their tree of paths where they have one
// and the key is an element the tree stands in for: the key found among element ids, without
// reading the path's objects.
class ItemValues {
 public:
  ItemValues(const siftr::Leaves &leaves, py::handle key)
      : leaves_(leaves), key_(key), path_(siftr::indexable(key.ptr()) ? leaves.shapes() : siftr::Shapes(nullptr, nullptr)) {
    if (path_) key_id_ = path_.shapes().tree().id_of(key.ptr());
  }
  // Calls `visit(i, number)` with each leaf i, in order, whose path holds the key, and `float()`
  // of what lies under the key there; one that is not a number fails the query. Over a tree of
  // paths equal elements share an id, and `float()` gives them one number: it is kept by id (for
  // the first ids met), so a leaf whose number is known is not read at all.
  template <class Visit>
  void each_number(Visit visit) {
    if (!path_) {
      for_leaves_holding(leaves_, key_, [&](size_t i) {
        bool found = false;
        py::object value = find_item_value(leaves_[i], key_, found);
        if (found) visit(i, found_float(value));
      });
      return;
    }
    if (key_id_ == siftr::LeafIndex::NO_ID) return;  // no leaf holds it
    siftr::Positions32 positions;
    if (!leaves_.candidates(key_.ptr(), positions)) positions = path_.shapes().holding_any({key_id_}, leaves_.size());
    NumberMemo numbers(positions.size());
    path_.read_each(positions, [&](size_t i) {
      const Py_ssize_t at = path_.first_of(key_id_);
      if (at < 0) return;
      const double *known = numbers.find(path_.id_under(at));
      if (known) {
        visit(i, *known);
        return;
      }
      uint32_t id;
      const double number = found_float(path_.under(leaves_.at(i), at, id));
      numbers.add(id, number);
      visit(i, number);
    });
  }

 private:
  // Numbers by element id, open-addressed, sized for the leaves of the pass (up to a bound); once
  // half full, no more are kept.
  class NumberMemo {
   public:
    explicit NumberMemo(size_t leaves) : ids_(slots_for(leaves), siftr::LeafIndex::NO_ID), numbers_(ids_.size()) {}
    const double *find(uint32_t id) const {
      for (size_t i = slot(id);; i = (i + 1) & mask()) {
        if (ids_[i] == id) return &numbers_[i];
        if (ids_[i] == siftr::LeafIndex::NO_ID) return nullptr;
      }
    }
    void add(uint32_t id, double number) {
      if (2 * (used_ + 1) > ids_.size()) return;
      size_t i = slot(id);
      while (ids_[i] != siftr::LeafIndex::NO_ID) i = (i + 1) & mask();
      ids_[i] = id;
      numbers_[i] = number;
      ++used_;
    }

   private:
    static size_t slots_for(size_t leaves) {
      size_t slots = 16;
      while (slots < 4096 && slots < 2 * leaves) slots *= 2;
      return slots;
    }
    size_t mask() const { return ids_.size() - 1; }
    size_t slot(uint32_t id) const { return siftr::spread(id) & mask(); }
    std::vector<uint32_t> ids_;
    std::vector<double> numbers_;
    size_t used_ = 0;
  };

  const siftr::Leaves &leaves_;
  py::handle key_;
  siftr::PathReader path_;
  uint32_t key_id_ = siftr::LeafIndex::NO_ID;
};

// value_operator and sum_value_operator.
struct OperatorArg {
  enum { kSelf, kKey, kOperator, kValue, kCount };
};

py::object value_operator(kit::Args &a) {
  py::handle key = a[OperatorArg::kKey], op = a[OperatorArg::kOperator];
  const double value = to_float(a[OperatorArg::kValue]);
  const int code = operator_code(op);
  siftr::Leaves leaves(a[OperatorArg::kSelf]);
  std::vector<size_t> kept;
  ItemValues(leaves, key).each_number([&](size_t i, double found) {
    if (compare_numbers(found, value, code, op)) kept.push_back(i);
  });
  return build_result(leaves, kept);
}

py::object sum_value_operator(kit::Args &a) {
  py::handle key = a[OperatorArg::kKey], op = a[OperatorArg::kOperator];
  const double value = to_float(a[OperatorArg::kValue]);
  const int code = operator_code(op);
  double sum = 0;
  bool found_any = false;
  siftr::Leaves leaves(a[OperatorArg::kSelf]);
  ItemValues(leaves, key).each_number([&](size_t, double found) {
    sum += found;
    found_any = true;
  });
  py::object result = new_result();
  if (compare_numbers(sum, value, code, op) && found_any) {
    py::float_ total(sum);
    kit::global("log").attr("debug")(kit::format(SUM_DEBUG, key, total));
    result.attr("paths").attr("append")(py::make_tuple(py::make_tuple(key), total));
  }
  return result;
}

struct EvaluateOperatorArg {
  enum { kSelf, kLeft, kRight, kOperator };
};

py::object evaluate_operator(kit::Args &a) {
  py::handle op = a[EvaluateOperatorArg::kOperator];
  const int code = operator_code(op);
  if (code < 0) kit::raise_message(PyExc_Exception, kit::format(UNSUPPORTED_OPERATOR, op));
  return kit::rich_compare(a[EvaluateOperatorArg::kLeft], a[EvaluateOperatorArg::kRight], code);
}

// ---------------------------------------------------------------------------------------------
// Value extraction

// Collects what lies under one key, leaf by leaf: the leaf values where the key ends a path, the
// keys one level down where it names a dictionary (each once), the whole object where the lookup
// of one leaf cannot tell (a list). Conditions are read from the dictionary holding each leaf.
// Dictionaries are named by path prefixes, looked up by hash without building the prefixes.
class ValueCollector {
 public:
  ValueCollector(py::handle query, py::handle key, py::dict conditions, py::handle condition_level)
      : query_(query), key_(key), conditions_(std::move(conditions)),
        condition_level_(kit::borrow(condition_level)) {
    // Without conditions every dictionary holding a leaf qualifies; at the default level that is
    // every leaf's own, so no record is needed.
    all_met_ = conditions_.empty() && is_zero(condition_level);
    positional_ = positional_form(key);
    few_conditions_ = conditions_.size() <= FEW_CONDITIONS;
    if (few_conditions_)
      for (auto item : conditions_)
        few_.emplace_back(kit::borrow(item.first), kit::borrow(item.second));
  }

  // One pass: conditions are recorded as the leaves go by, and each value found waits with the
  // dictionary whose record decides it; the records are complete once the pass is over.
  py::list collect(const siftr::Leaves &leaves) {
    if (siftr::Shapes shapes = shaped_form(leaves)) return collect_shaped(leaves, shapes);
    auto visit = [&](size_t i) {
      const Leaf &leaf = leaves[i];
      hashed_ = nullptr;
      if (!all_met_) record_condition(leaf);
      if (excluded(leaf)) return;
      bool found = false;
      py::object value = value_of(leaf, found);
      if (!found) return;
      if (siftr::same_or_equal_item(leaf.value, value.ptr()) && siftr::find_first(leaf.path, value.ptr()) < 0)
        take_leaf_value(leaf, value);
      else
        take_substructure(leaf, value);
    };
    siftr::Positions32 candidates;
    if (leaves_that_count(leaves, candidates)) {
      leaves.visit_at(candidates, visit);
    } else {
      for (size_t i = 0; i < leaves.size(); ++i) visit(i);
    }
    return values_met([&](const Found &found) {
      hashed_ = nullptr;
      return met(found.leaf, found.record);
    });
  }

 private:
  // The values found whose dictionary meets the conditions, in the order found.
  template <class Met>
  py::list values_met(Met met_by) {
    for (size_t k = 0; k < found_.size(); ++k) {
      if (k + 8 < found_.size()) __builtin_prefetch(found_[k + 8].leaf.path);
      const Found &found = found_[k];
      if (!met_by(found)) continue;
      if (found.spread) {
        for (py::handle element : found.value) values_.append(element);
      } else {
        values_.append(found.value);
      }
    }
    return values_;
  }

  // -------------------------------------------------------------------------------------------
  // The same pass over the tree of paths: path elements are ids and dictionaries are nodes, so
  // a leaf's path is read as numbers and its objects are touched only for what it yields. Taken
  // where every leaf has a node (no list positions), and the key and the condition keys are
  // elements the tree stands in for; with many conditions, only where they are a plain dict and
  // comparing a leaf's value with a required one runs no Python code (the conditions are then
  // looked up in the dictionary given at every leaf, which a subclass or that code could change).

  siftr::Shapes shaped_form(const siftr::Leaves &leaves) {
    if (positional_ || !siftr::indexable(key_.ptr())) return siftr::Shapes(nullptr, nullptr);
    if (!few_conditions_ && !PyDict_CheckExact(conditions_.ptr())) return siftr::Shapes(nullptr, nullptr);
    for (auto item : conditions_) {
      if (!siftr::indexable(item.first.ptr())) return siftr::Shapes(nullptr, nullptr);
      if (!few_conditions_ && !siftr::indexable(item.second.ptr())) return siftr::Shapes(nullptr, nullptr);
    }
    siftr::Shapes shapes = leaves.shapes();
    if (!shapes) return shapes;
    key_id_ = shapes.tree().id_of(key_.ptr());
    node_records_ = std::make_unique<siftr::NodeFlags>(shapes.tree().nodes());
    exclude_nodes_ = std::make_unique<siftr::NodeFlags>(shapes.tree().nodes());
    for (auto item : conditions_) {
      const uint32_t id = shapes.tree().id_of(item.first.ptr());
      if (id != siftr::LeafIndex::NO_ID) condition_ids_.push_back(ConditionId{id, kit::borrow(item.second), {}});
    }
    return shapes;
  }

  py::list collect_shaped(const siftr::Leaves &leaves, const siftr::Shapes &shapes) {
    siftr::PathReader path(shapes);
    auto visit = [&](size_t i) { visit_shaped(leaves, path, i); };
    siftr::Positions32 candidates;
    if (!leaves_that_count(leaves, candidates)) {
      if (counted_by_ids()) {
        // The leaves' own index is not built yet (a filter's result asked once): the tree they
        // were cut from tells which of them hold the key or a condition key.
        std::vector<uint32_t> ids;
        if (key_id_ != siftr::LeafIndex::NO_ID) ids.push_back(key_id_);
        for (const ConditionId &c : condition_ids_) ids.push_back(c.key);
        candidates = shapes.holding_any(ids, leaves.size());
      } else {
        candidates.resize(leaves.size());
        std::iota(candidates.begin(), candidates.end(), 0);
      }
    }
    // Each value found is under the key, so no more are found than leaves hold it.
    if (key_id_ != siftr::LeafIndex::NO_ID)
      placed_.reserve(std::min(shapes.tree().run_of(key_id_).size(), candidates.size()));
    path.read_each(candidates, visit);
    return placed_met(leaves);
  }

  // The values placed whose dictionary meets the conditions, in the order found: only their
  // leaves are read, and only their objects touched.
  py::list placed_met(const siftr::Leaves &leaves) {
    constexpr size_t AHEAD = 8;
    for (size_t k = 0; k < placed_.size(); ++k) {
      if (k + AHEAD < placed_.size() && met_shaped(placed_[k + AHEAD].record))
        __builtin_prefetch(&leaves.at(placed_[k + AHEAD].leaf));
      const Placed &placed = placed_[k];
      if (!met_shaped(placed.record)) continue;
      const Leaf &leaf = leaves.at(placed.leaf);
      values_.append(placed.at < 0 ? leaf.value : leaf.at(placed.at));
    }
    return values_;
  }

  bool met_shaped(uint32_t record) const { return all_met_ || node_records_->is_set(record); }

  // One leaf of the pass, its path read.
  void visit_shaped(const siftr::Leaves &leaves, siftr::PathReader &path, size_t i) {
    const Py_ssize_t depth = path.depth();
    if (!all_met_) record_condition_shaped(leaves, i, path);
    for (Py_ssize_t length : exclude_lengths_)
      if (length <= depth && exclude_nodes_->known(path.node(length))) return;
    const Py_ssize_t at = key_id_ == siftr::LeafIndex::NO_ID ? -1 : path.first_of(key_id_);
    if (at < 0) return;
    // What lies under the key: the next key, or the leaf's value where the key ends the path.
    const bool next_key = at + 1 < depth;
    const uint32_t value_id = next_key ? path.element(at + 1) : path.value();
    const auto place = static_cast<int32_t>(next_key ? at + 1 : -1);
    const Py_ssize_t seen = path.first_of(value_id);
    if (value_id == path.value() && seen < 0) {
      const Py_ssize_t record = siftr::slice_length(depth, level_stop());
      placed_.push_back(Placed{static_cast<uint32_t>(i), place, path.node(record)});
      return;
    }
    // The dictionary under the value's first place in the path (there is one: the value is the
    // next key, or the leaf's value that the path holds too) is passed over from here on.
    if (std::find(exclude_lengths_.begin(), exclude_lengths_.end(), seen + 1) == exclude_lengths_.end())
      exclude_lengths_.push_back(seen + 1);
    exclude_nodes_->set(path.node(seen + 1), true);
    placed_.push_back(Placed{static_cast<uint32_t>(i), place, path.node(depth - 1)});
  }

  void record_condition_shaped(const siftr::Leaves &leaves, size_t i, const siftr::PathReader &path) {
    const uint32_t parent = path.node(path.depth() - 1);
    if (no_conditions()) {
      node_records_->set(parent, true);
      return;
    }
    ConditionId *condition = nullptr;
    for (ConditionId &c : condition_ids_)
      if (c.key == path.element(path.depth() - 1)) {
        condition = &c;
        break;
      }
    if (!condition) return;
    const bool differs = condition->differs(path.value(), [&] { return leaves.at(i).value; });
    if (!node_records_->known(parent) || node_records_->is_set(parent))  // a False stays
      node_records_->set(parent, !differs);
  }

  // A condition of the pass over the tree of paths: the id of its key, the value required.
  struct ConditionId {
    uint32_t key;
    py::object required;
    // Whether the value (of id `value_id`, given by `value`) != the required value, by the value's
    // own `!=`: no identity shortcut, so a value unequal to itself (NaN) differs. Where the
    // required value is one the tree stands in for, equal values compare alike with it: the
    // answer is kept per id, and the value is then mostly not read at all.
    template <class Value>
    bool differs(uint32_t value_id, Value value) {
      const bool memo = siftr::indexable(required.ptr());
      if (memo)
        for (auto &[id, known] : answers)
          if (id == value_id) return known;
      const bool answer = truth(kit::rich_compare(value(), required, Py_NE));
      if (memo && answers.size() < MEMO) answers.emplace_back(value_id, answer);
      return answer;
    }
    static constexpr size_t MEMO = 16;  // values met most, at the head of the pass
    std::vector<std::pair<uint32_t, bool>> answers;
  };

  // The leaves that can record a condition or hold the key, where the leaves are indexed: a leaf
  // whose path holds neither does nothing in the pass. False when every leaf must be read (a
  // positional key; every dictionary recorded, at a level other than the leaf's own; conditions
  // that may hold more keys than they list).
  bool leaves_that_count(const siftr::Leaves &leaves, siftr::Positions32 &out) const {
    if (positional_ || (no_conditions() && !all_met_)) return false;
    // Many conditions are looked up at every leaf: a dict's subclass may answer for keys it does
    // not list, so only a plain dict tells which leaves can record one.
    if (!few_conditions_ && !PyDict_CheckExact(conditions_.ptr())) return false;
    if (!leaves.candidates(key_.ptr(), out)) return false;
    for (auto item : conditions_) {
      siftr::Positions32 holding;
      if (!leaves.candidates(item.first.ptr(), holding)) return false;
      out = siftr::joined(out, holding);
    }
    return true;
  }

  // Whether, in the pass over the tree of paths, only the leaves holding the key or a condition
  // key count: as for an index, unless every dictionary is recorded at a level other than the
  // leaf's own (the key and the conditions are then ones the tree stands in for).
  bool counted_by_ids() const { return !(no_conditions() && !all_met_); }

  static bool is_zero(py::handle level) {
    int overflow = 0;
    return PyLong_CheckExact(level.ptr()) && PyLong_AsLongAndOverflow(level.ptr(), &overflow) == 0 && !overflow;
  }

  static bool positional_form(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::str text = py::reinterpret_borrow<py::str>(key);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n < 2 || PyUnicode_READ_CHAR(text.ptr(), 0) != '[' || PyUnicode_READ_CHAR(text.ptr(), n - 1) != ']') return false;
    return truth(text[py::slice(1, n - 1, 1)].attr("isdigit")());
  }

  // Whether the conditions hold in each dictionary that directly holds a condition key.
  void record_condition(const Leaf &leaf) {
    const Py_ssize_t parent = siftr::slice_length(leaf.depth(), -1);
    if (no_conditions()) {
      records_.insert(leaf, parent, hashes(leaf), true);
      return;
    }
    if (leaf.depth() == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    py::object required = condition_for(leaf.at(leaf.depth() - 1));
    if (!required) return;
    // The value's own `!=`: no identity shortcut, so a value unequal to itself (NaN) differs.
    const bool differs = truth(kit::rich_compare(leaf.value, required, Py_NE));
    bool *known = records_.find(leaf, parent, hashes(leaf));
    if (known) *known = *known && !differs;  // a False stays
    else records_.insert_new(leaf, parent, hashes(leaf), !differs);
  }

  // The required value of a condition key, or none. A few keys are compared one by one, which
  // for texts is quicker than hashing into the dictionary. Held, since the comparison that
  // follows runs the value's own code, which may change the conditions.
  py::object condition_for(PyObject *key) {
    if (few_conditions_) {
      for (auto &[name, required] : few_)
        if (siftr::same_or_equal_item(key, name.ptr())) return required;
      return py::object();
    }
    return kit::subscript_or_empty(conditions_, key);
  }

  // The prefix hashes of the leaf being read, computed on first need.
  const siftr::PrefixHashes &hashes(const Leaf &leaf) {
    if (hashed_ != leaf.object) {
      hashes_.compute(leaf);
      hashed_ = leaf.object;
    }
    return hashes_;
  }

  // Whether the conditions hold in the dictionary `leaf.path[:length]`.
  bool met(const Leaf &leaf, Py_ssize_t length) {
    if (all_met_) return true;
    bool *record = records_.find(leaf, length, hashes(leaf));
    return record && *record;  // a dictionary without record does not qualify
  }

  bool excluded(const Leaf &leaf) {
    for (Py_ssize_t length : exclude_lengths_)
      if (length <= leaf.depth() && exclude_.find(leaf, length, hashes(leaf))) return true;
    return false;
  }

  void exclude(const Leaf &leaf, Py_ssize_t length) {
    if (std::find(exclude_lengths_.begin(), exclude_lengths_.end(), length) == exclude_lengths_.end())
      exclude_lengths_.push_back(length);
    exclude_.insert(leaf, length, hashes(leaf), true);
  }

  py::object value_of(const Leaf &leaf, bool &found) {
    if (!positional_) return find_item_value(leaf, key_, found);
    if (depth_ < 0) {
      py::str text = py::reinterpret_borrow<py::str>(key_);
      py::int_ depth(text[py::slice(1, PyUnicode_GET_LENGTH(key_.ptr()) - 1, 1)]);
      depth_ = PyNumber_AsSsize_t(depth.ptr(), nullptr);  // beyond any path when huge
    }
    found = depth_ < leaf.depth();
    return found ? kit::borrow(leaf.at(depth_)) : py::object();
  }

  void take_leaf_value(const Leaf &leaf, const py::object &value) {
    found_.push_back(Found{value, leaf, siftr::slice_length(leaf.depth(), level_stop()), false});
  }

  void take_substructure(const Leaf &leaf, py::object value) {
    Py_ssize_t exclude_length = siftr::find_first(leaf.path, value.ptr()) + 1;
    if (exclude_length == 0) {
      // The key holds something that one leaf cannot show (a list): take the whole object under
      // the key, and pass over the rest of it. Only what lies under the key is passed over, so
      // the same key met again elsewhere in the same dictionary still counts.
      Py_ssize_t at = siftr::index_in_path(leaf.path, key_.ptr());
      value = siftr::walk(rebuilt(), leaf.path, at + 1);
      exclude_length = at + 1;
    }
    exclude(leaf, exclude_length);
    const bool spread = siftr::is_list_or_tuple(value.ptr());
    found_.push_back(Found{std::move(value), leaf, siftr::slice_length(leaf.depth(), -1), spread});
  }

  // Read live at each leaf (the comparisons may run code that changes the conditions), so read
  // in place.
  bool no_conditions() const { return PyDict_GET_SIZE(conditions_.ptr()) == 0; }

  // Asked at each value found: worked out once, on first need.
  Py_ssize_t level_stop() { return stop_known_ ? stop_ : first_level_stop(); }
  Py_ssize_t first_level_stop() {
    stop_ = slice_bound(condition_level_ - py::int_(1));
    stop_known_ = true;
    return stop_;
  }

  const py::object &rebuilt() {
    if (!rebuilt_) rebuilt_ = query_.attr("reconstruct")();
    return rebuilt_;
  }

  py::handle query_, key_;
  static constexpr size_t FEW_CONDITIONS = 4;
  py::dict conditions_;
  std::vector<std::pair<py::object, py::object>> few_;  // the conditions, when there are few
  py::object condition_level_;
  bool all_met_, positional_, few_conditions_;
  Py_ssize_t depth_ = -1, stop_ = 0;
  bool stop_known_ = false;
  siftr::PrefixHashes hashes_;  // of the leaf `hashed_`
  PyObject *hashed_ = nullptr;
  siftr::PrefixMap<bool> records_, exclude_;
  std::vector<Py_ssize_t> exclude_lengths_;
  py::object rebuilt_;
  // A value found, waiting for the record of the dictionary `leaf.path[:record]` (in the pass
  // over the tree of paths, its node).
  struct Found {
    py::object value;
    Leaf leaf;
    Py_ssize_t record;
    bool spread;  // a list or tuple: its elements are the values
  };
  std::vector<Found> found_;
  // A value found in the pass over the tree of paths, by its place: the leaf at `leaf`, its path
  // element `at` (-1: its value), waiting for the record of the node `record`. The leaves are held
  // for the call, so the value is read from its leaf once the pass is over.
  struct Placed {
    uint32_t leaf;
    int32_t at;
    uint32_t record;
  };
  std::vector<Placed> placed_;
  py::list values_;
  // The pass over the tree of paths: ids of the key and the condition keys, records by node.
  uint32_t key_id_ = siftr::LeafIndex::NO_ID;
  std::vector<ConditionId> condition_ids_;
  std::unique_ptr<siftr::NodeFlags> node_records_, exclude_nodes_;
};

py::object pick(const py::list &values, py::handle index) {
  if (index.is_none()) return values;
  py::list parts = py::str(index).attr("strip")("[]").attr("split")(":");
  if (parts.size() == 1) {
    PyObject *found = PyObject_GetItem(values.ptr(), py::int_(parts[0]).ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
    PyErr_Clear();
    return py::list();
  }
  if (parts.size() > 3)
    kit::raise(PyExc_TypeError, "slice expected at most 3 arguments, got " + std::to_string(parts.size()));
  py::object bounds[3] = {py::none(), py::none(), py::none()};
  for (size_t i = 0; i < parts.size(); ++i)
    if (py::len(parts[i])) bounds[i] = py::int_(parts[i]);
  return values[kit::checked(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), bounds[2].ptr()))];
}

struct GetValuesArg {
  enum { kSelf, kKey, kIndex, kConditions, kConditionLevel, kKwargs, kCount };
};

py::object get_values(kit::Args &a) {
  for (auto item : a.dict_at(GetValuesArg::kKwargs))
    kit::global("log").attr("warning")(kit::format(NOT_IMPLEMENTED_ARG, item.first));
  py::object conditions = a.get(GetValuesArg::kConditions);
  if (conditions.is_none()) conditions = py::dict();
  if (!PyDict_Check(conditions.ptr())) kit::raise(PyExc_TypeError, CONDITIONS_NOT_DICT);
  py::handle self = a[GetValuesArg::kSelf];
  ValueCollector collector(self, a[GetValuesArg::kKey], py::reinterpret_borrow<py::dict>(conditions),
                           a[GetValuesArg::kConditionLevel]);
  siftr::Leaves leaves(self);
  return pick(collector.collect(leaves), a[GetValuesArg::kIndex]);
}

struct SubdictArg {
  enum { kSelf, kItem, kExcludeLength, kCount };
};

py::object subdict(kit::Args &a) {
  siftr::Leaves held;
  Leaf leaf = held.add(a[SubdictArg::kItem]);
  py::object rebuilt = a[SubdictArg::kSelf].attr("reconstruct")();
  // `path[:exclude_length + 1]`: any integer, a huge one clipped as slicing clips it.
  return siftr::walk(rebuilt, leaf.path, slice_bound(a.get(SubdictArg::kExcludeLength) + py::int_(1)));
}

// ---------------------------------------------------------------------------------------------
// Terminal queries

py::object count(kit::Args &a) { return py::int_(kit::length(a[0])); }

// The object at a key path such as "[interfaces][Ethernet 1/1][status]" of the rebuilt structure.
// Each key is tried as text first, then as an integer (an integer key or a list position).
py::object raw(kit::Args &a) {
  py::object keys = kit::global("str_to_list")(a[1]);
  py::object current = a[0].attr("reconstruct")();
  for (py::handle key : keys) {
    py::str text(key);
    PyObject *found = PyObject_GetItem(current.ptr(), text.ptr());
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw py::error_already_set();
      PyErr_Clear();
      try {
        found = PyObject_GetItem(current.ptr(), py::int_(kit::borrow(key)).ptr());
        if (!found) throw py::error_already_set();
      } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
        kit::Handling handling(e);
        kit::raise_message(PyExc_KeyError, kit::format(NOT_IN_DICTIONARY, py::arg("k") = text));
      }
    }
    current = py::reinterpret_steal<py::object>(found);
  }
  return current;
}

py::object reconstruct(kit::Args &a) { return a[0].attr("paths").attr("reconstruct")(); }

struct FindItemValueArg {
  enum { kSelf, kItem, kKey, kCount };
};

py::object find_item_value_method(kit::Args &a) {
  siftr::Leaves held;
  Leaf leaf = held.add(a[FindItemValueArg::kItem]);
  py::handle key = a[FindItemValueArg::kKey];
  siftr::index_in_path(leaf.path, key.ptr());  // the key must be on the leaf's path
  bool found = false;
  return find_item_value(leaf, key, found);
}

// ---------------------------------------------------------------------------------------------
// Textual query: steps run by name with literal arguments only

py::object query_validator(kit::Args &a) {
  py::list steps = splitted_query_list(a.get(0));
  if (steps.empty()) return py::bool_(false);
  py::object pattern = step_pattern();
  for (py::handle step : steps) {
    py::object match = pattern.attr("match")(step);
    if (match.is_none()) return py::bool_(false);
    PyObject *attribute = PyObject_GetAttr(siftr_class().ptr(), py::object(match.attr("group")("function")).ptr());
    if (!attribute) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      return py::bool_(false);
    }
    Py_DECREF(attribute);
  }
  return py::bool_(true);
}

struct QueryTextArg {
  enum { kOutput, kQuery, kCount };
};

py::object str_to_siftr_query(kit::Args &a) {
  py::list steps = splitted_query_list(a.get(QueryTextArg::kQuery));
  py::object pattern = step_pattern();
  py::object current;
  try {
    current = siftr_class()(a[QueryTextArg::kOutput]);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_Exception, kit::format(BAD_OUTPUT, kit::text(e.value())));
  }
  py::object previous;
  for (py::handle step : steps) {
    if (!kit::is_instance(current, siftr_class()))
      kit::raise_message(PyExc_Exception, kit::format(CHAIN_BROKEN, previous));
    py::object match = pattern.attr("match")(step);
    if (match.is_none())
      kit::raise_message(PyExc_AttributeError,
                         kit::format(STEP_NOT_A_CALL, py::arg("query") = a[QueryTextArg::kQuery], py::arg("step") = step));
    current = call_step(current, match);
    previous = kit::borrow(step);
  }
  if (kit::is_instance(current, siftr_class())) return current.attr("reconstruct")();
  return current;
}

py::object splitted_query_list_method(kit::Args &a) { return splitted_query_list(a.get(0)); }

struct EscapeArg {
  enum { kSelf, kUserInput, kSpecialCharList, kCount };
};

py::object escape_special_chars_method(kit::Args &a) {
  return escape_special_chars(a.get(EscapeArg::kUserInput), a[EscapeArg::kSpecialCharList]);
}

// ---------------------------------------------------------------------------------------------
// Helpers

py::object escape_special_chars(py::object user_input, py::handle special_char_list) {
  py::iterator characters = py::iter(special_char_list);
  try {
    for (py::handle character : characters)
      user_input = user_input.attr("replace")(character, kit::format("\\{}", character));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_AttributeError, kit::format(NOT_A_STRING, kit::text(e.value())));
  }
  return user_input;
}

// The positions below `count` that are not among `positions` (ascending), in order.
std::vector<size_t> others(size_t count, const std::vector<size_t> &positions) {
  std::vector<size_t> rest;
  rest.reserve(count - positions.size());
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
      continue;
    }
    rest.push_back(i);
  }
  return rest;
}

// A filter's result: a new, empty query object.
py::object new_result() { return siftr_class()(); }

// The kept leaves, the same objects, in the order given.
py::object build_result(const siftr::Leaves &leaves, const std::vector<size_t> &kept) {
  py::object result = new_result();
  py::object paths = result.attr("paths");
  const bool plain_list = PyList_Check(paths.ptr());
  constexpr size_t AHEAD = 8;
  for (size_t k = 0; k < kept.size(); ++k) {
    // Only the leaf object is read (its count of references), not its path or value: its entry
    // is asked for two steps ahead, the object itself one.
    if (k + 2 * AHEAD < kept.size()) __builtin_prefetch(&leaves.at(kept[k + 2 * AHEAD]));
    if (k + AHEAD < kept.size()) __builtin_prefetch(leaves.at(kept[k + AHEAD]).object);
    PyObject *leaf = leaves.at(kept[k]).object;
    if (plain_list) {
      kit::check(PyList_Append(paths.ptr(), leaf));
    } else {
      paths.attr("append")(py::handle(leaf));
    }
  }
  // The next query of a chain reads the result's leaves from here, not from its `paths`.
  if (plain_list) leaves.keep_subset(paths.ptr(), kept);
  return result;
}

// Whether one leaf's full path holds `value` (the positive sense of the membership filter).
bool leaf_holds(py::handle query, const Leaf &leaf, py::handle value, bool regex, bool ignore_case) {
  FullPath full_path(leaf);
  if (siftr::is_list_or_tuple(value.ptr())) {
    if (regex) return false;
    siftr::ListRule rule(query, kit::borrow(value));
    return rule.matches(leaf, full_path, {});
  }
  siftr::ElementTest test(kit::borrow(value), regex, ignore_case, false);
  for (Py_ssize_t k = 0; k < full_path.size(); ++k)
    if (test.matches(full_path[k])) return true;
  return false;
}

// not_contains and not_contains_key_value: the positive method called with `_contains=False`.
struct NegatedArg {
  enum { kSelf, kArgs, kKwargs };
};

py::object negated(const char *method, kit::Args &a) {
  py::dict kwargs = a.dict_at(NegatedArg::kKwargs);
  if (kwargs.contains("_contains"))
    kit::raise(PyExc_TypeError,
               std::string("Siftr.") + method + "() got multiple values for keyword argument '_contains'");
  py::dict call_kwargs;
  call_kwargs["_contains"] = py::bool_(false);
  for (auto item : kwargs) call_kwargs[item.first] = item.second;
  return a[NegatedArg::kSelf].attr(method)(*a.tuple_at(NegatedArg::kArgs), **call_kwargs);
}


// ---------------------------------------------------------------------------------------------
// Widening

// `level` as a slice bound, as `path[:level]` reads it.
Py_ssize_t slice_bound(py::handle level) {
  if (!PyIndex_Check(level.ptr()))
    kit::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
  Py_ssize_t bound = PyNumber_AsSsize_t(level.ptr(), nullptr);
  if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
  return bound;
}

// The last element of `path[:stop]`, or the deepest key when that slice is empty.
PyObject *widening_key(PyObject *path, Py_ssize_t stop) {
  const Py_ssize_t n = PyTuple_GET_SIZE(path);
  Py_ssize_t length = stop >= 0 ? std::min(stop, n) : std::max<Py_ssize_t>(stop + n, 0);
  if (length > 0) return PyTuple_GET_ITEM(path, length - 1);
  if (n == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
  return PyTuple_GET_ITEM(path, n - 1);
}

bool same_leaf(const Leaf &a, const Leaf &b) {
  if (a.depth() != b.depth()) return false;
  for (Py_ssize_t i = 0; i < a.depth(); ++i)
    if (!siftr::same_or_equal_item(a.at(i), b.at(i))) return false;
  return siftr::same_or_equal_item(a.value, b.value);
}

constexpr size_t NONE = siftr::WideningIndex::NONE;

// Leaf positions grouped by widening key, keys in the order first named, each group in leaf order.
std::vector<size_t> group_by_key(const std::vector<size_t> &first, size_t keys) {
  std::vector<size_t> start(keys + 1, 0);
  for (size_t key : first)
    if (key != NONE) ++start[key + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<size_t> order(start[keys]);
  for (size_t i = 0; i < first.size(); ++i)
    if (first[i] != NONE) order[start[first[i]]++] = i;
  return order;
}

// The entries of `order` (leaf positions) whose leaf equals the leaf of no earlier entry. Equal
// leaves have equal path hashes (`path_hash`, one per entry), so only leaves of one hash are compared.
std::vector<size_t> distinct_leaves(const siftr::Leaves &leaves, const std::vector<size_t> &order,
                                    const std::vector<size_t> &path_hash) {
  size_t size = 16;
  while (size < 2 * order.size()) size *= 2;
  std::vector<size_t> slots(size, NONE);  // entries taken, by path hash
  const size_t mask = size - 1;
  std::vector<size_t> kept;
  kept.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t h = path_hash[k];
    size_t slot = siftr::spread(h) & mask;
    while (slots[slot] != NONE &&
           !(path_hash[slots[slot]] == h && same_leaf(leaves[order[slots[slot]]], leaves[order[k]])))
      slot = (slot + 1) & mask;
    if (slots[slot] != NONE) continue;  // an equal leaf is taken already
    slots[slot] = k;
    kept.push_back(order[k]);
  }
  return kept;
}

// Each matching leaf names a widening key: its path element at `level` (counted from 1; a negative
// level counts from the end), or its deepest key when the path is shorter. The positive form
// returns, key by key in the order first named, the leaves that hold that key and no earlier one,
// each equal leaf once; the negative form returns, in order, the leaves that hold none of them.
std::vector<size_t> widen(const siftr::Leaves &leaves, const std::vector<size_t> &hits, py::handle level,
                          bool regex, bool sense) {
  siftr::WideningIndex index(regex);
  std::vector<PyObject *> keys;  // in the order named, repeats included
  Py_ssize_t stop = hits.empty() ? 0 : slice_bound(level);
  for (size_t i : hits) {
    keys.push_back(widening_key(leaves[i].path, stop));
    index.add(keys.back());
  }
  // Which key each leaf holds first, by the index where the leaves have one.
  std::vector<size_t> first;
  if (index.empty() || regex || !first_keys_indexed(leaves, index, keys, first)) {
    first.assign(leaves.size(), NONE);
    if (!index.empty())
      for (size_t i = 0; i < leaves.size(); ++i) first[i] = index.first_match(FullPath(leaves[i]));
  }
  if (!sense) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < leaves.size(); ++i)
      if (first[i] == NONE) kept.push_back(i);
    return kept;
  }
  std::vector<size_t> order = group_by_key(first, index.size()), path_hash;
  path_hash.reserve(order.size());
  siftr::PrefixHashes hashes;
  for (size_t i : order) {
    hashes.compute(leaves[i]);
    path_hash.push_back(hashes[leaves[i].depth()]);
  }
  return distinct_leaves(leaves, order, path_hash);
}

// The leaves' own index where it has their tree of paths and no two leaves are equal: the
// leaves holding an element are then exactly those it lists, and widening reads keys as ids.
const siftr::LeafIndex *tree_index(const siftr::Leaves &leaves) {
  const siftr::LeafIndex *index = leaves.index();
  return index && index->shaped() && index->distinct() ? index : nullptr;
}

// `widen` by the tree of paths: each matching leaf's widening key read as an id, and each key's
// leaves taken from the index, keys in the order first named, a leaf by the first key naming it.
std::vector<size_t> widen_by_tree(const siftr::LeafIndex &index, const std::vector<size_t> &hits, py::handle level,
                                  bool sense) {
  const Py_ssize_t stop = hits.empty() ? 0 : slice_bound(level);
  const size_t count = index.leaves();
  std::vector<uint64_t> taken((count + 63) / 64, 0), named((index.elements() + 63) / 64, 0);
  auto first_time = [](std::vector<uint64_t> &bits, size_t i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (bits[i / 64] & bit) return false;
    bits[i / 64] |= bit;
    return true;
  };
  std::vector<size_t> kept;
  siftr::PathReader path(siftr::Shapes(&index, nullptr));
  path.read_each(hits, [&](size_t) {
    const Py_ssize_t depth = path.depth();
    // The last element of `path[:level]`, or the deepest key when that slice is empty.
    const Py_ssize_t length = stop >= 0 ? std::min(stop, depth) : std::max<Py_ssize_t>(stop + depth, 0);
    const uint32_t key = path.element(length > 0 ? length - 1 : depth - 1);
    if (!first_time(named, key)) return;
    for (uint32_t j : index.run_of(key))
      if (first_time(taken, j) && sense) kept.push_back(j);
  });
  if (!sense)
    for (size_t j = 0; j < count; ++j)
      if (!(taken[j / 64] >> (j % 64) & 1)) kept.push_back(j);
  return kept;
}

// `first` as the index gives it: each key's leaves looked up (keys in the order first named, so a
// leaf's first lookup finds its first key), the leaves that the index cannot answer for read. False
// when the leaves are not indexed or a key is not indexable.
bool first_keys_indexed(const siftr::Leaves &leaves, siftr::WideningIndex &index, const std::vector<PyObject *> &keys,
                        std::vector<size_t> &first) {
  const siftr::LeafIndex *leaf_index = leaves.index();
  if (!leaf_index) return false;
  for (PyObject *key : keys)
    if (!siftr::indexable(key) && !siftr::is_list_or_tuple(key)) return false;
  first.assign(leaves.size(), NONE);
  size_t named = 0;  // keys given a position so far
  for (PyObject *key : keys) {
    if (siftr::is_list_or_tuple(key)) continue;  // the index holds none of those
    const size_t position = index.position_of(key);
    if (position < named) continue;  // named before
    named = position + 1;
    for (uint32_t i : leaf_index->equal(key))
      if (first[i] == NONE) first[i] = position;
  }
  for (uint32_t i : leaf_index->loose()) first[i] = index.first_match(FullPath(leaves[i]));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Per-leaf lookups

// What lies under `key` in a dictionary rebuilt from this leaf alone: the next key where the key
// names a dictionary, the leaf's value where it ends the path; a one-element list, where the key
// names a list, shows only an empty list (or the list itself when its element is an empty list).
py::object find_item_value(const Leaf &leaf, py::handle key, bool &found) {
  const Py_ssize_t at = siftr::find_first(leaf.path, key.ptr());
  found = at >= 0;
  if (!found) return py::object();
  const Py_ssize_t n = PyTuple_GET_SIZE(leaf.path);
  if (at + 1 < n) {
    PyObject *next = PyTuple_GET_ITEM(leaf.path, at + 1);
    if (!siftr::is_marker(next)) return kit::borrow(next);
    if (at + 2 == n && siftr::same_or_equal_item(leaf.value, py::list().ptr())) {
      py::list shown;
      shown.append(py::handle(leaf.value));
      return std::move(shown);
    }
    return py::list();
  }
  PyObject *value = leaf.value;
  if (PyDict_Check(value)) {
    // An empty dictionary has no first key: it is the value itself (the rebuild copies it).
    if (PyDict_GET_SIZE(value) == 0) return py::dict();
    return kit::borrow(*py::iter(py::handle(leaf.value)));
  }
  if (PyList_Check(value)) {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    // Held while its __eq__ runs: that may empty the list.
    py::object first = size == 1 ? kit::borrow(PyList_GET_ITEM(value, 0)) : py::object();
    if (first && siftr::same_or_equal_item(first.ptr(), py::list().ptr())) return kit::borrow(value);
    if (size > 1) return kit::borrow(PyList_GET_ITEM(value, 0));
    return py::list();
  }
  return kit::borrow(value);
}

py::list index_collector(py::handle value, const py::tuple &full_path) {
  py::set positions;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(full_path.ptr()); ++i)
    if (siftr::same_or_equal_item(PyTuple_GET_ITEM(full_path.ptr(), i), value.ptr())) kit::add(positions, py::int_(i));
  return py::list(positions);
}

py::list item_matched_full_path(py::handle value, const py::tuple &full_path, bool regex, bool ignore_case) {
  siftr::ElementTest test(kit::borrow(value), regex, ignore_case, true);
  py::list positions;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(full_path.ptr()); ++i) {
    PyObject *element = PyTuple_GET_ITEM(full_path.ptr(), i);
    if (!test.matches(element)) continue;
    for (py::handle position : index_collector(element, full_path)) positions.append(position);
  }
  return positions;
}

// ---------------------------------------------------------------------------------------------
// Numbers and operators

[[noreturn]] void raise_not_float(py::handle value) {
  py::error_already_set error;
  kit::Handling handling(error);
  kit::raise_message(PyExc_Exception, kit::format(NOT_FLOAT, value));
}

// `float(value)` into `out`; false when the interpreter rejects it with ValueError (left pending).
bool read_float(py::handle value, double &out) {
  // An exact float or int is read in place, as float() reads it, without making a float.
  if (PyFloat_CheckExact(value.ptr())) {
    out = PyFloat_AS_DOUBLE(value.ptr());
    return true;
  }
  if (PyLong_CheckExact(value.ptr())) {
    out = PyLong_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return true;
  }
  PyObject *number = PyNumber_Float(value.ptr());
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    return false;
  }
  out = PyFloat_AS_DOUBLE(number);
  Py_DECREF(number);
  return true;
}

double to_float(py::handle value) {
  double result = 0;
  if (!read_float(value, result)) raise_not_float(value);
  return result;
}

// A value found under the key; one that is not a number fails the whole query.
double found_float(py::handle found) {
  double result = 0;
  if (read_float(found, result)) return result;
  py::error_already_set error;
  {
    kit::Handling handling(error);
    kit::global("log").attr("debug")(kit::format(NOT_FLOAT_DEBUG, found));
  }
  error.restore();
  raise_not_float(found);
}

// The comparison an operator text names, or -1.
int operator_code(py::handle op) {
  static const std::pair<const char *, int> OPERATORS[] = {{">", Py_GT}, {"<", Py_LT}, {">=", Py_GE},
                                                           {"<=", Py_LE}, {"==", Py_EQ}, {"!=", Py_NE}};
  for (auto &[text, code] : OPERATORS)
    if (siftr::same_or_equal_item(op.ptr(), py::str(text).ptr())) return code;
  return -1;
}

// `left <op> right` for the comparison code of an operator text.
bool compare_numbers(double left, double right, int code, py::handle op) {
  switch (code) {
    case Py_GT: return left > right;
    case Py_LT: return left < right;
    case Py_GE: return left >= right;
    case Py_LE: return left <= right;
    case Py_EQ: return left == right;
    case Py_NE: return left != right;
    default: kit::raise_message(PyExc_Exception, kit::format(UNSUPPORTED_OPERATOR, op));
  }
}

// ---------------------------------------------------------------------------------------------
// Query text

// Steps are cut at ";" and at each "." standing between ")" and a letter.
py::list splitted_query_list(py::object query) {
  if (!kit::is_instance(query, kit::global("Iterable"))) query = kit::text(query);
  if (PyUnicode_Check(query.ptr())) {
    std::u32string text = kit::code_points(query);
    const size_t n = text.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      char32_t before = text[i == 0 ? n - 1 : i - 1];
      if (text[i] == U'.' && before == U')' && Py_UNICODE_ISALPHA(text[i + 1])) text[i] = U';';
    }
    py::object cut =
        kit::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(n)));
    return cut.attr("split")(";");
  }
  // Any other iterable is read by position as a text would be; one without `split` has no steps.
  const Py_ssize_t n = kit::length(query);
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    if (!siftr::same_or_equal_item(py::object(query[py::int_(i)]).ptr(), py::str(".").ptr())) continue;
    if (!siftr::same_or_equal_item(py::object(query[py::int_(i - 1)]).ptr(), py::str(")").ptr())) continue;
    if (!truth(query[py::int_(i + 1)].attr("isalpha")())) continue;
    py::object head = query[py::slice(py::int_(0), py::int_(i), py::none())];
    py::object tail = query[py::slice(py::int_(i + 1), py::none(), py::none())];
    query = head + py::str(";") + tail;
  }
  py::object split = kit::optional_attr(query, KIT_NAME("split"));
  if (!split) return py::list();
  return split(";");
}

py::object step_pattern() {
  static auto *pattern = new py::object(py::module_::import("re").attr("compile")(STEP_PATTERN));
  return *pattern;
}

// Calls the named attribute of the query object. Arguments are read as a call's argument list and
// each is taken only as a literal, so no part of the text is ever run as code.
py::object call_step(py::handle current, py::handle match) {
  py::object method = current.attr(match.attr("group")("function"));
  py::object arguments = match.attr("group")("arguments");
  if (arguments.is_none() || !truth(arguments)) return method();
  py::object ast = kit::global("ast");
  py::object call = ast.attr("parse")(kit::format("f({})", arguments)).attr("body")[py::int_(0)].attr("value");
  py::object literal = ast.attr("literal_eval");
  py::list positional;
  for (py::handle argument : call.attr("args")) positional.append(literal(argument));
  py::object keyword_nodes = call.attr("keywords");
  py::dict keywords;
  for (py::handle keyword : keyword_nodes) keywords[keyword.attr("arg")] = literal(keyword.attr("value"));
  return method(*positional, **keywords);
}

}  // namespace

KIT_MODULE(siftr, m) {
  m.attr("re") = py::module_::import("re");
  m.attr("ast") = py::module_::import("ast");
  m.attr("logging") = py::module_::import("logging");
  m.attr("Iterable") = py::module_::import("typing").attr("Iterable");
  m.attr("str_to_list") = kit::import_from("skelda.utils.pathpull", "str_to_list");
  m.attr("ListDict") = kit::import_from("trovan.datastructures.listdict", "ListDict");
  m.attr("IndexMarker") = kit::import_from("trovan.datastructures.listdict", "IndexMarker");
  siftr::marker_type() = reinterpret_cast<PyTypeObject *>(py::object(m.attr("IndexMarker")).release().ptr());
  m.attr("log") = kit::module_logger();

  kit::Class siftr(m, "Siftr", py::tuple(),
                   "Query object over a nested dictionary kept as a flat, ordered list of leaves.\n\n"
                   "Filters return new query objects holding a subset of the same leaves, so calls chain;\n"
                   "count, get_values, raw and reconstruct end a chain.");
  py::object none = py::none(), no = py::bool_(false), yes = py::bool_(true);
  siftr.def("__init__", {"self", kit::arg("var", none)}, init);
  siftr.def("__iter__", {"self"}, iter);
  siftr.def("__repr__", {"self"}, repr);
  siftr.def("__getitem__", {"self", "key"}, getitem);
  siftr.def("__len__", {"self"}, len);
  siftr.def("__eq__", {"self", "other"}, eq);
  siftr.def("contains",
            kit::slots<ContainsArg>({"self", "value", kit::arg("regex", no), kit::arg("_contains", yes),
                                     kit::arg("level", none), kit::arg("escape_special_chars", none),
                                     kit::arg("ignore_case", no)}),
            contains_filter);
  siftr.def("not_contains", {"self", kit::varargs(), kit::varkw()}, not_contains);
  siftr.def("_contains",
            kit::slots<ContainsLeafArg>({"self", "value", "item", kit::arg("_contains", no), kit::arg("regex", no),
                                         kit::arg("ignore_case", no)}),
            contains_leaf);
  siftr.def("_item_in_full_path_regex",
            kit::slots<FullPathRegexArg>({"self", "value", "full_path", "_contains", kit::arg("ignore_case", no)}),
            item_in_full_path_regex);
  siftr.def("contains_key_value",
            kit::slots<KeyValueArg>({"self", "key", "value", kit::arg("key_regex", no), kit::arg("value_regex", no),
                                     kit::arg("_contains", yes), kit::arg("escape_special_chars_key", none),
                                     kit::arg("escape_special_chars_value", none), kit::arg("ignore_case_key", no),
                                     kit::arg("ignore_case_value", no)}),
            contains_key_value);
  siftr.def("_contains_value_is_list",
            kit::slots<ValueIsListArg>(
                {"self", "value", "item", "full_path", "regex", "_contains", kit::arg("key_indices", none)}),
            contains_value_is_list);
  siftr.def("not_contains_key_value", {"self", kit::varargs(), kit::varkw()}, not_contains_key_value);
  siftr.def("_item_matched_full_path",
            kit::slots<MatchedFullPathArg>({"self", "value", "full_path", "_regex", kit::arg("ignore_case_key", no),
                                            kit::arg("ignore_case_value", no)}),
            item_matched_full_path_method);
  siftr.def("_index_collector", kit::slots<IndexCollectorArg>({"self", "value", "full_path"}), index_collector_method);
  siftr.def("_contains_key_value",
            kit::slots<KeyValueRuleArg>({"self", "value", "full_path", "key_indices", "value_regex", "_contains",
                                         kit::arg("ignore_case_value", no)}),
            contains_key_value_rule);
  siftr.def("value_operator", kit::slots<OperatorArg>({"self", "key", "operator", "value"}), value_operator);
  siftr.def("sum_value_operator", kit::slots<OperatorArg>({"self", "key", "operator", "value"}), sum_value_operator);
  siftr.def("_evaluate_operator", {"self", "value_left", "value_right", "operator"}, evaluate_operator);
  siftr.def("get_values",
            kit::slots<GetValuesArg>({"self", "key", kit::arg("index", none), kit::arg("conditions_key_value", none),
                                      kit::arg("condition_level", py::int_(0)), kit::varkw()}),
            get_values, GET_VALUES_DOC);
  siftr.def("_subdict", kit::slots<SubdictArg>({"self", "item", "exclude_length"}), subdict);
  siftr.def("count", {"self"}, count);
  siftr.def("raw", {"self", "key"}, raw);
  siftr.def("reconstruct", {"self"}, reconstruct);
  siftr.def("_find_item_value", kit::slots<FindItemValueArg>({"self", "item", "key"}), find_item_value_method);
  siftr.def_staticmethod("query_validator", {"query"}, query_validator);
  siftr.def_staticmethod("str_to_siftr_query", kit::slots<QueryTextArg>({"output", "query"}), str_to_siftr_query);
  siftr.def_staticmethod("_splitted_query_list", {"query"}, splitted_query_list_method);
  siftr.def("_escape_special_chars", kit::slots<EscapeArg>({"self", "user_input", "special_char_list"}),
            escape_special_chars_method);
  siftr_class() = siftr.finish();
}

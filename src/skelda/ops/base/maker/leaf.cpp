// `Leaf`: one declared mapping from a path of a command's parsed output (`src`) to a path of an ops
// object's attribute (`dest`), with the source walk and destination building it runs once its output
// is known; and the branch records `AttributesOptions` / `AttributeOption` the walk produces.
//
// Path segments are told apart by their first characters: "(" starts a regular expression (fanning
// out over the keys it accepts), "{" a format segment naming an attribute of the ops object, and
// anything else a plain key.
#include "maker.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace maker {
namespace {

using Segments = std::vector<py::object>;

Segments segments_of(py::handle path) {
  Segments out;
  Py_ssize_t n = PyObject_Size(path.ptr());
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // no length: iteration alone tells
  } else {
    out.reserve(static_cast<size_t>(n));
  }
  for (auto s : path) out.push_back(kit::borrow(s));
  return out;
}

py::object compile_or_raise(py::handle pattern, py::handle error_type, const std::string &message) {
  try {
    return bound().re_compile(pattern);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_from(error_type, message, e.value());
  }
}

std::string invalid_regex(py::handle item) { return "'" + utf8_str(item) + "' is not a valid regex expression"; }

// ---------------------------------------------------------------------------------------------
// Constructor and argument key

const char *const kLeafDoc = "Object mentioning where to take the information and where to store it";

// "{'af':'ipv4','vrf':'default'}": the extra keywords by ascending name.
py::str argument_key(const py::dict &kwargs) {
  if (kwargs.empty()) return py::str("");
  py::list names(kwargs.attr("keys")());
  names.attr("sort")();
  std::string key = "{";
  bool first = true;
  for (auto name : names) {
    py::str text = kit::format_value(kwargs[name]);
    key += std::string(first ? "" : ",") + "'" + utf8_str(name) + "':'" + utf8_str(text) + "'";
    first = false;
  }
  return kit::decoded(key + "}");
}

void assert_text(py::handle value, const char *name) {
  if (!kit::assertions_enabled() || Py_TYPE(value.ptr()) == &PyUnicode_Type) return;
  std::string type_text = utf8_str(py::type::handle_of(value));
  kit::raise(PyExc_AssertionError, "'Leaf' '" + std::string(name) + "' needs to be a 'str'. " + utf8_str(value) +
                                       " is of type '" + type_text + "'");
}

enum LeafArg { kSelf, kParent, kCmd, kDevice, kSrc, kDest, kAttributes, kOutputs, kKeys, kCallables, kAction,
               kCommand, kRevision, kExtra, kCount };

py::object leaf_init(kit::Args &a) {
  py::handle self = a[kSelf];
  py::dict extra = a.dict_at(kExtra);
  self.attr("pcall_kwargs") = py::dict();
  self.attr("cmd") = a[kCmd];
  self.attr("command") = a[kCommand];
  self.attr("device") = a[kDevice];
  self.attr("revision") = a[kRevision];
  self.attr("kwargs") = extra;
  self.attr("_str_kwargs") = argument_key(extra);
  self.attr("outputs") = a[kOutputs];
  self.attr("_keys") = a[kKeys];
  assert_text(a[kSrc], "src");
  self.attr("dest") = a[kDest];
  self.attr("src") = a[kSrc];
  self.attr("parent") = a[kParent];
  self.attr("_made") = py::bool_(false);
  self.attr("callables") = kit::truth(a[kCallables]) ? a.get(kCallables) : py::object(py::dict());
  assert_text(a[kDest], "dest");
  self.attr("attributes") = a[kAttributes];
  self.attr("action") = a[kAction].is_none() ? bound().identity() : a.get(kAction);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// _str_to_list: path text -> deque of segments

// text.replace(from, to)
py::str replace(py::handle text, const py::str &from, const py::str &to) {
  return kit::checked<py::str>(PyUnicode_Replace(text.ptr(), from.ptr(), to.ptr(), -1));
}

// `text` with `piece` written over it at `pos` (same length).
py::str overwrite(const py::str &text, Py_ssize_t pos, const py::str &piece) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(piece.ptr());
  Py_ssize_t end = PyUnicode_GET_LENGTH(text.ptr());
  return py::str(kit::substring(text, 0, pos) + piece + kit::substring(text, pos + n, end));
}

py::object split_leaf_path(py::handle string) {
  static auto *parens = new py::object(bound().re_compile(R"(\(.*?\))"));
  static auto *spaced = new py::object(bound().re_compile(R"([\w]+\s+[\w]+.*?])"));
  // 1. Parenthesised stretches are blanked so brackets and words inside them stay untouched.
  py::list stretches = parens->attr("findall")(string);
  py::str text = py::reinterpret_borrow<py::str>(string);
  std::vector<std::pair<Py_ssize_t, py::str>> hidden;
  for (auto s : stretches) {
    py::str stretch = py::reinterpret_borrow<py::str>(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(stretch.ptr());
    Py_ssize_t pos = PyUnicode_Find(text.ptr(), stretch.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (pos < 0) continue;
    hidden.emplace_back(pos, stretch);
    text = overwrite(text, pos, py::str(std::string(static_cast<size_t>(n), ' ')));
  }
  // 2. Bracketed segments holding blanks are joined with "~" so the split keeps them whole.
  py::dict joined_to_spaced;
  for (auto match : spaced->attr("findall")(text)) {
    py::str spaced_form = replace(match, py::str("]"), py::str(""));
    py::str joined = replace(spaced_form, py::str(" "), py::str("~"));
    joined_to_spaced[joined] = spaced_form;
    text = replace(text, spaced_form, joined);
  }
  // 3. Brackets separate segments; 4. the stretches go back in place.
  text = replace(replace(text, py::str("["), py::str(" ")), py::str("]"), py::str(" "));
  for (auto &h : hidden) text = overwrite(text, h.first, h.second);
  // 5, 6. Split at white space; joined pieces get their blanks back.
  py::list out;
  for (auto piece : kit::checked<py::list>(PyUnicode_Split(text.ptr(), nullptr, -1))) {
    PyObject *spaced_form = PyDict_GetItemWithError(joined_to_spaced.ptr(), piece.ptr());
    if (!spaced_form && PyErr_Occurred()) throw py::error_already_set();
    out.append(spaced_form ? py::handle(spaced_form) : piece);
  }
  return bound().deque(out);
}

py::object leaf_str_to_list(kit::Args &a) { return split_leaf_path(a[1]); }

py::object leaf_normalize(kit::Args &a) {
  py::handle self = a[0], callables = a[1];
  self.attr("_made") = py::bool_(true);
  self.attr("src") = self.attr("_str_to_list")(self.attr("src"));
  self.attr("dest") = self.attr("_str_to_list")(self.attr("dest"));
  if (kit::truth(callables)) {
    callables.attr("update")(self.attr("callables"));
    self.attr("callables") = callables;
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// _validate: the requested-attributes filter

struct PathCheck {
  bool passed = false;
  std::vector<std::pair<size_t, py::object>> dest_edits, src_edits;  // narrowing, applied when it passes
};

// segments.index(value) as a queue finds it, or the size when no segment is equal.
size_t position_of(const Segments &segments, py::handle value) {
  for (size_t i = 0; i < segments.size(); ++i)
    if (kit::same_or_equal(segments[i], value)) return i;
  return segments.size();
}

// The text of the error a queue's index() gives for a missing segment.
std::string not_in_queue(py::handle segment) { return utf8_str(py::repr(segment)) + " is not in deque"; }

// Narrows a named-group destination segment D to the requested key R, in working copies. D may be
// a reference segment's expansion, which the destination itself does not hold.
void narrow(py::handle leaf, Segments &dest, Segments &src, PathCheck &check, py::handle d, py::handle r) {
  size_t di = position_of(dest, d);
  if (di == dest.size()) kit::raise(PyExc_ValueError, not_in_queue(d));
  dest[di] = kit::borrow(r);
  check.dest_edits.emplace_back(di, kit::borrow(r));
  size_t si = position_of(src, d);
  if (si == src.size()) {
    py::object lookup = py::handle(PyExc_ValueError)(not_in_queue(d));
    // The source as this path has narrowed it so far, in the form of the leaf's own queue.
    py::list narrowed;
    for (auto &segment : src) narrowed.append(segment);
    py::object shown = py::type::handle_of(leaf.attr("src"))(narrowed);
    kit::raise_from(PyExc_ValueError, "'" + utf8_str(d) + "' does not exists in 'src' " + utf8_str(shown), lookup);
  }
  src[si] = kit::borrow(r);
  check.src_edits.emplace_back(si, kit::borrow(r));
}

// One pair (requested segment R, destination segment D): true when the pair passes.
bool pair_passes(py::handle leaf, Segments &dest, Segments &src, PathCheck &check, py::list &structure,
                 py::handle r, py::object d) {
  if (kit::starts_with(d, "{")) d = format_self(d, leaf.attr("parent"));
  if (kit::same_or_equal(r, d)) {
    structure.append(py::str("[") + py::reinterpret_borrow<py::str>(py::str(r)) + py::str("]"));
    return true;
  }
  if (kit::starts_with(r, "(")) {
    py::object pattern = compile_or_raise(r, PyExc_ValueError, invalid_regex(r));
    if (kit::starts_with(d, "(")) return kit::same_or_equal(r, py::str("(.*)"));
    return !pattern.attr("match")(d).is_none();
  }
  if (!kit::starts_with(d, "(?P")) return false;
  py::object pattern = compile_or_raise(d, PyExc_ValueError, invalid_regex(d));
  if (!pattern.attr("match")(r).is_none()) {
    narrow(leaf, dest, src, check, d, r);
    return true;
  }
  py::list names = placeholders(d);
  return names.size() == 1 && kit::contains(leaf.attr("callables"), names[0]);
}

PathCheck check_path(py::handle leaf, py::handle path, py::list &structure) {
  PathCheck check;
  Segments requested = segments_of(leaf.attr("_str_to_list")(path));
  Segments dest = segments_of(leaf.attr("dest")), src = segments_of(leaf.attr("src"));
  size_t n = std::min(requested.size(), dest.size());
  for (size_t i = 0; i < n; ++i)
    if (!pair_passes(leaf, dest, src, check, structure, requested[i], dest[i])) return check;
  check.passed = requested.size() <= dest.size();
  return check;
}

void apply_edits(py::handle queue, const std::vector<std::pair<size_t, py::object>> &edits) {
  for (auto &e : edits) queue[py::int_(e.first)] = e.second;
}

py::object leaf_validate(kit::Args &a) {
  py::handle self = a[0];
  py::list structure;
  py::object attributes = self.attr("attributes");
  if (!kit::truth(attributes)) return py::bool_(true);
  for (auto path : attributes) {
    PathCheck check = check_path(self, path, structure);
    if (!check.passed) continue;
    // Only the passing path narrows the leaf, and passing keeps it even with nothing collected.
    apply_edits(self.attr("dest"), check.dest_edits);
    apply_edits(self.attr("src"), check.src_edits);
    py::str text = kit::join(py::str(""), structure);
    return py::len(text) ? py::object(text) : py::object(py::bool_(true));
  }
  return py::none();
}

py::object leaf_get_regex_groups(kit::Args &a) {
  py::set groups;
  for (auto item : a[1]) {
    if (!kit::starts_with(item, "(?P")) continue;
    py::object pattern = compile_or_raise(item, PyExc_ValueError, invalid_regex(item));
    kit::add(groups, first_group(pattern));
  }
  return std::move(groups);
}

// ---------------------------------------------------------------------------------------------
// Source walk

struct Branch;

struct Walk {
  py::handle leaf;
  // The groups and keys of the enclosing regular-expression levels of this walk, outermost first:
  // a branch is made with all of them at once.
  std::vector<py::object> variables, keys;
  // Where the levels of the walk put their branches, in order: those of its outermost level.
  std::vector<Branch> *branches = nullptr;
  // Whether the walk has run nothing but the interpreter and its library: no callable, no format of
  // the ops object, no lookup or listing a level class or key defines, no key made text by its own code.
  bool quiet = true;
  // Whether the branches' key tuples are pairwise unequal: each level's keys are those of one dictionary,
  // read from its storage and kept as they are, under group names none of which is used twice.
  bool distinct = true;
  py::object parent, callables;  // read on first use
  py::handle get_parent() {
    if (!parent) parent = leaf.attr("parent");
    return parent;
  }
  py::handle get_callables() {
    if (!callables) callables = leaf.attr("callables");
    return callables;
  }
};

// The branches one level of a walk makes share their groups.
using Groups = std::shared_ptr<const Segments>;

// One branch of a branch set: the groups named and the keys selected along the source, outermost
// first, and the value found below them; while a destination is built, also the key path it gives
// the branch. A branch the walk makes itself lives here only; one read from an AttributeOption keeps
// that object, whose fields a build reads when it starts.

struct Branch {
  py::object option;  // the AttributeOption, or null for a branch the walk made
  py::object value;
  Groups variables;
  Segments keys;
  std::vector<py::object> path;  // keys from the top down
};

Branch branch_of(py::handle option) {
  return {kit::borrow(option), option.attr(KIT_NAME("output")),
          std::make_shared<const Segments>(segments_of(option.attr(KIT_NAME("variables")))),
          segments_of(option.attr(KIT_NAME("key"))), {}};
}

// What a source walk found: the value its path names, or, from its first regular-expression segment
// on, the branches (an AttributesOptions once handed to Python).
struct Found {
  py::object value;
  bool branched = false;
  std::vector<Branch> branches;
};

// level[key] into `out`; false, with the error left pending for the caller to report, when the
// lookup fails with an ordinary exception.
bool try_subscript(py::handle level, py::handle key, py::object &out) {
  PyObject *v = PyObject_GetItem(level.ptr(), key.ptr());
  if (v) {
    out = py::reinterpret_steal<py::object>(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  return false;
}

Found walk_multi(Walk &w, py::handle item, py::handle output, const Segments &src, size_t begin);

// Walks `output` along src[begin:]. A `quiet` walk (below an accepted key) reports a missing key by
// returning false instead of raising, since its caller drops that key anyway.
bool walk_single(Walk &w, py::handle output, const Segments &src, size_t begin, bool quiet, Found &out) {
  py::object level = kit::borrow(output);
  for (size_t i = begin; i < src.size(); ++i) {
    const py::object &item = src[i];
    if (kit::starts_with(item, "(")) {
      out = walk_multi(w, item, level, src, i + 1);
      return true;
    }
    py::object key = item;
    bool format = kit::starts_with(item, "{");
    if (format) {
      if (PyUnicode_Contains(item.ptr(), KIT_NAME("self.").ptr()) != 1) {
        if (quiet) return false;
        kit::raise(PyExc_TypeError, "Attribute substitution is only possible for 'self' object, not for '" +
                                        utf8_str(item) + "' object");
      }
      key = format_self(item, w.get_parent());
      w.quiet = false;
    }
    if (!kit::detail::subscript_is_plain(level.ptr()) || !plain_key(key.ptr())) w.quiet = false;
    py::object next;
    if (try_subscript(level, key, next)) {
      level = std::move(next);
      continue;
    }
    py::error_already_set failure;
    if (quiet) return false;
    kit::Handling handling(failure);
    if (format) kit::raise(PyExc_KeyError, utf8_str(key) + " is not a valid key for " + utf8_str(level));
    kit::raise(PyExc_NameError, "Cannot find '" + utf8_str(item) + "' in '" + utf8_str(level) + "'");
  }
  out.value = level;
  return true;
}


// Whether a pattern matches the start of a key's text form: the key itself when it is text, or with
// `str_form` always str(key). A named group of ".*" alone matches every text; branches under one outer
// key share that key object, so the answer for the last text key is kept.
class KeyMatch {
 public:
  KeyMatch(py::handle segment, const py::object &pattern, bool str_form, bool &quiet)
      : match_(pattern.attr("match")), any_text_(matches_any_text(segment)), str_form_(str_form), quiet_(quiet) {}
  bool operator()(py::handle key) {
    if (!PyUnicode_CheckExact(key.ptr())) {
      // Its text may run its class's code, or warn (bytes made text under -b).
      if (!plain_key(key.ptr()) || PyBytes_Check(key.ptr())) quiet_ = false;
      bool as_is = PyUnicode_Check(key.ptr()) && !str_form_;
      py::object text = as_is ? kit::borrow(key) : py::object(py::str(key));
      return any_text_ || !kit::call_one(match_, text).is_none();
    }
    if (any_text_) return true;
    if (key.ptr() != last_key_.ptr()) {
      last_result_ = !kit::call_one(match_, key).is_none();
      last_key_ = kit::borrow(key);
    }
    return last_result_;
  }

 private:
  // "(?P<name>.*)", which matches at the start of any text.
  static bool matches_any_text(py::handle segment) {
    std::string text = utf8_str(segment);
    const std::string head = "(?P<", tail = ">.*)";
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    return text.find('>', head.size()) == text.size() - tail.size();
  }

  py::object match_, last_key_;
  bool any_text_, str_form_;
  bool &quiet_;
  bool last_result_ = false;
};
// The groups of the enclosing levels, then this level's.
Groups groups_of(const Walk &w, py::handle var) {
  Segments groups;
  groups.reserve(w.variables.size() + 1);
  groups.insert(groups.end(), w.variables.begin(), w.variables.end());
  groups.push_back(kit::borrow(var));
  return std::make_shared<const Segments>(std::move(groups));
}

// A new branch with its value: the keys of the enclosing levels, then this level's.
Branch made_branch(const Walk &w, Groups groups, py::handle key, py::handle value) {
  Branch b{py::object(), kit::borrow(value), std::move(groups), {}, {}};
  b.keys.reserve(w.keys.size() + 1);
  b.keys.insert(b.keys.end(), w.keys.begin(), w.keys.end());
  b.keys.push_back(kit::borrow(key));
  return b;
}

// deque(items)
py::object deque_of(const Segments &items) {
  py::tuple t(items.size());
  for (size_t i = 0; i < items.size(); ++i) t[i] = items[i];
  return kit::call_one(bound().deque, t);
}

// The AttributeOption of a branch the walk made, as AttributeOption(var, key) with the enclosing
// levels in front and its output set.
py::object option_of(const Branch &b) {
  static auto *no_args = new py::tuple();
  auto *cls = reinterpret_cast<PyTypeObject *>(bound().attribute_option.ptr());
  py::object option = kit::checked(cls->tp_new(cls, no_args->ptr(), nullptr));
  option.attr(KIT_NAME("variables")) = deque_of(*b.variables);
  option.attr(KIT_NAME("key")) = deque_of(b.keys);
  option.attr(KIT_NAME("output")) = b.value;
  return option;
}

// What a walk found, as Python sees it: the value, or an AttributesOptions of the branches.
py::object found_object(const Found &found) {
  if (!found.branched) return found.value;
  py::object options = bound().attributes_options();
  py::list items = options.attr("items");
  for (auto &b : found.branches) items.append(b.option ? b.option : option_of(b));
  return options;
}

// The outermost level of a walk lends its branch list to the deeper ones for as long as it walks.
class SharedBranches {
 public:
  SharedBranches(Walk &w, std::vector<Branch> &own) : w_(w), outermost_(!w.branches) {
    if (outermost_) w_.branches = &own;
  }
  ~SharedBranches() {
    if (outermost_) w_.branches = nullptr;
  }
  SharedBranches(const SharedBranches &) = delete;
  SharedBranches &operator=(const SharedBranches &) = delete;

 private:
  Walk &w_;
  bool outermost_;
};

// A level's group and accepted key on the walk's stack for the walk below that key.
class Enclosing {
 public:
  Enclosing(Walk &w, py::handle var, py::handle key) : w_(w) {
    w_.variables.push_back(kit::borrow(var));
    w_.keys.push_back(kit::borrow(key));
  }
  ~Enclosing() {
    w_.variables.pop_back();
    w_.keys.pop_back();
  }
  Enclosing(const Enclosing &) = delete;
  Enclosing &operator=(const Enclosing &) = delete;

 private:
  Walk &w_;
};

// The key a regular-expression level accepts, or None.
py::object select(Walk &w, KeyMatch &matches, const py::list &names, py::handle key) {
  if (names.size() == 1) {
    w.quiet = w.distinct = false;
    py::handle callables = w.get_callables();
    if (!kit::contains(callables, names[0]))
      kit::raise(PyExc_ValueError, "'" + utf8_str(names[0]) + "' is not defined in 'callables' dictionary");
    return kit::call_one(callables[names[0]], key);
  }
  return matches(key) ? kit::borrow(key) : py::object(py::none());
}

// Walks below one accepted key; false when that key is to be dropped.
bool walk_below(Walk &w, py::handle value, const Segments &src, size_t begin, Found &out) {
  try {
    return walk_single(w, value, src, begin, true, out);
  } catch (py::error_already_set &e) {
    if (e.matches(PyExc_ValueError) || !kit::is_ordinary(e)) throw;
    return false;
  }
}

// A level that is not a dictionary: the rest of the path, walked over the level itself (a walk of its
// own), becomes the key of the level's one branch.
Found branch_over_value(Walk &w, py::handle var, py::handle output, const Segments &src, size_t begin) {
  w.quiet = w.distinct = false;
  Found result, found;
  Walk rest{w.leaf};
  walk_single(rest, output, src, begin, false, result);
  found.branched = true;
  Branch b = made_branch(w, groups_of(w, var), found_object(result), py::str("__remove__"));
  (w.branches ? *w.branches : found.branches).push_back(std::move(b));
  return found;
}

// A group the destination leaves out may give one value only.
void check_monitored(const Walk &w, py::handle var, Py_ssize_t plain, size_t branches) {
  if (!kit::contains(w.leaf.attr("monitor_groups"), var) || plain <= 1 || branches <= 1) return;
  std::string v = utf8_str(var), n = std::to_string(branches);
  kit::raise(kit::global("InvalidDest"),
             "'" + v + "' was not provided in 'dest' but was provided in 'src'. This is only valid if '" + v +
                 "' only returned one branch of value, but it has " + n + " branches");
}

Found walk_multi(Walk &w, py::handle item, py::handle output, const Segments &src, size_t begin) {
  kit::RecursionGuard guard(" while walking a source path");
  py::object pattern = compile_or_raise(item, PyExc_Exception, utf8_str(item) + " is not a valid regex expression");
  py::object var = first_group(pattern);
  // Only listing the items tells a level that is no dictionary; reading them fails as it fails.
  py::object listed;
  if (!lists_items_natively(output)) {
    w.quiet = w.distinct = false;
    try {
      listed = output.attr("items")();
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      return branch_over_value(w, var, output, src, begin);
    }
  }
  Items entries = listed ? pairs_of(listed) : item_pairs(output);
  py::list names = placeholders(item);
  // A group named twice, or by a segment the leaf does not count among its groups (see Leaf._get_regex_groups)
  if (position_of(w.variables, var) < w.variables.size() || !kit::starts_with(item, "(?P")) w.distinct = false;
  Found found;
  found.branched = true;
  // Deeper levels add their branches, made with this level in front, to those of the outermost.
  SharedBranches shared(w, found.branches);
  std::vector<Branch> &branches = *w.branches;
  const size_t first = branches.size();
  KeyMatch matches(item, pattern, false, w.quiet);
  Groups groups;
  Py_ssize_t plain = 0;
  for (auto &kv : entries) {
    py::object selected = select(w, matches, names, kv.first);
    if (selected.is_none()) continue;
    Found below;
    const size_t before = branches.size();
    {
      Enclosing enclosing(w, var, selected);
      if (!walk_below(w, kv.second, src, begin, below)) {
        branches.resize(before);  // what a dropped key's levels made goes with it
        continue;
      }
    }
    if (below.branched) continue;
    if (!runs_no_class_code(below.value.ptr())) w.quiet = false;
    if (kit::is_instance(below.value, bound().attributes_options)) {
      // a branch set found in the output itself: its branches as they stand
      w.distinct = false;
      for (auto option : below.value.attr("items")) branches.push_back({kit::borrow(option), {}, {}, {}, {}});
    } else {
      if (!groups) groups = groups_of(w, var);
      branches.push_back(made_branch(w, groups, selected, below.value));
      ++plain;
    }
  }
  check_monitored(w, var, plain, branches.size() - first);
  return found;
}

// The arguments of Leaf._parse_single_src, in the order of its signature.
struct ParseSingleSrcArg {
  enum { kSelf, kOutput, kSrc, kOption, kCount };
};

py::object leaf_parse_single_src(kit::Args &a) {
  Walk w{a[ParseSingleSrcArg::kSelf]};
  py::handle output = a[ParseSingleSrcArg::kOutput], src = a[ParseSingleSrcArg::kSrc];
  if (!kit::truth(src)) return kit::borrow(output);
  Found out;
  walk_single(w, output, segments_of(src), 0, false, out);
  return found_object(out);
}

// The arguments of Leaf._parse_multi_src, in the order of its signature.
struct ParseMultiSrcArg {
  enum { kSelf, kItem, kOutput, kSrc, kOption, kCount };
};

py::object leaf_parse_multi_src(kit::Args &a) {
  Walk w{a[ParseMultiSrcArg::kSelf]};
  py::handle item = a[ParseMultiSrcArg::kItem], output = a[ParseMultiSrcArg::kOutput];
  return found_object(walk_multi(w, item, output, segments_of(a[ParseMultiSrcArg::kSrc]), 0));
}

// ---------------------------------------------------------------------------------------------
// Destination building

// Where the group of one destination segment stands among the groups of the branches last looked
// at: the branches of one walked level share their groups, so it is looked for once a level.
struct GroupPosition {
  const Segments *groups = nullptr;
  size_t index = 0;
};

// The key a branch selected for the group `var` (its first occurrence in the branch's variables).
py::object branch_key(const Branch &b, py::handle var, GroupPosition &known) {
  const Segments &variables = *b.variables;
  if (known.groups == &variables) {
    if (known.index >= b.keys.size()) kit::raise(PyExc_IndexError, "deque index out of range");
    return b.keys[known.index];
  }
  for (size_t i = 0; i < variables.size(); ++i) {
    if (!kit::same_or_equal(variables[i], var)) continue;
    known = {&variables, i};
    if (i >= b.keys.size()) kit::raise(PyExc_IndexError, "deque index out of range");
    return b.keys[i];
  }
  py::object shown = b.option ? py::object(b.option.attr(KIT_NAME("variables"))) : deque_of(variables);
  kit::raise(PyExc_ValueError, "'" + utf8_str(var) + "' is not in the possible group of choice: '" +
                                   utf8_str(shown) + "'");
}


// Drops the branches whose key does not fit a regular-expression destination segment, from the build
// and from the walk's branch list `items` alike, when the build was handed one (also those dropped
// before an error).
void filter_branches(py::handle leaf, const py::list *items, std::vector<Branch> &branches, py::handle segment,
                     bool &quiet) {
  py::object pattern = compile_or_raise(segment, PyExc_ValueError, invalid_regex(segment));
  py::object var = first_group(pattern);
  py::list names = placeholders(segment);
  if (names.size() == 1) quiet = false;
  KeyMatch matches(segment, pattern, true, quiet);
  // The branches kept move to the front: branches[0:kept] kept, branches[examined:] still to examine.
  size_t kept = 0, examined = 0;
  GroupPosition position;
  auto write_back = [&] {
    if (!items) return;
    py::list left;
    for (size_t i = 0; i < kept; ++i) left.append(branches[i].option);
    for (size_t i = examined; i < branches.size(); ++i) left.append(branches[i].option);
    (*items)[py::slice(0, static_cast<Py_ssize_t>(py::len(*items)), 1)] = left;
  };
  try {
    for (; examined < branches.size(); ++examined) {
      Branch &b = branches[examined];
      py::object key = branch_key(b, var, position);
      bool keep;
      if (names.size() == 1) {
        if (!kit::contains(leaf.attr("callables"), names[0]))
          kit::raise(PyExc_ValueError, "'" + utf8_str(names[0]) + "' is not defined in 'callables' dictionary");
        keep = !key.is_none();
      } else {
        keep = matches(key);
      }
      if (!keep) continue;
      if (kept != examined) branches[kept] = std::move(b);
      ++kept;
    }
  } catch (...) {
    write_back();
    throw;
  }
  write_back();
  branches.resize(kept);
}

// The leaf's action applied to a value; the default identity is not called.
py::object apply(py::handle action, py::handle value) {
  if (Py_TYPE(action.ptr()) == reinterpret_cast<PyTypeObject *>(bound().identity.ptr()))
    return kit::borrow(value);
  return kit::call_one(action, value);
}

// The value of one branch as placed: a deep copy, so the ops object shares nothing with the parser
// output (the value itself when it cannot be copied), whose dictionaries become tagged levels.
py::object placed_value(py::handle value, py::handle cmd) {
  if (is_atomic(value)) return kit::borrow(value);
  if (py::object copy = tagged_tree_copy(value, cmd)) return copy;
  try {
    return tagged_copy(value, cmd, py::dict());
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
  return PyDict_Check(value.ptr()) ? keep_going(value, cmd) : kit::borrow(value);
}

void override_value(py::handle level, py::handle key, py::handle old_value, py::handle new_value, py::handle tag,
                    bool log) {
  if (log && debug_enabled())
    kit::global("log").attr("debug")(kit::decoded("Maker overriding " + utf8_str(key) + " value " +
                                                  utf8_str(old_value) + " with " + utf8_str(new_value)));
  level[key] = new_value;
  py::object tags = kit::attr_or(level, KIT_NAME("leaf_dict"), py::none());
  if (tags.is_none()) return;
  if (!tag.is_none())
    tags[key] = tag;
  else if (kit::contains(tags, key))
    tags.attr("pop")(key);
}

// level[key], or null when the level has no such key. The levels of a destination are CmdDict
// objects the build made itself, read directly.
py::object entry_of(py::handle level, py::handle key) {
  if (Py_TYPE(level.ptr()) == reinterpret_cast<PyTypeObject *>(bound().cmd_dict.ptr())) return kit::subscript_or_empty(level, key);
  return kit::contains(level, key) ? py::object(level[key]) : py::object();
}

// The branches' values filed under their key paths, as merging them one by one gives: each branch in
// turn takes the result so far over its own path, so the earlier value wins where two differ and the
// later branch's keys come first at a shared level. Filing from the last branch backwards gives that
// order in one pass. Where a value and a dictionary meet under one key, the earliest branch decides
// which stands, and dictionaries of later branches still merge under an earlier dictionary; so the
// kind not standing is kept aside for a still earlier branch to take up again.
class DestTree {
 public:
  explicit DestTree(py::handle cmd) : cmd_(cmd) {}

  void add(std::vector<py::object> path, py::object value) { paths_.emplace_back(std::move(path), std::move(value)); }

  py::object result() {
    if (paths_.empty()) return py::dict();
    py::object root = new_cmd_dict();
    file_into(root);
    return root;
  }

  // Places every value now, the last branch first as filing does, when the command is atomic, every
  // key hashes and compares natively and every value is atomic or a tree of the maker's own
  // containers (copied natively): the tree then runs no Python code however late it is built, and its
  // values are copies no one else holds. False when any is not so; the values from that one on stay as
  // they came, for filing to place in turn.
  bool place_natively() {
    if (!is_atomic(cmd_) || !plain_keys()) return false;
    for (; placed_ < paths_.size(); ++placed_) {
      py::object &value = paths_[paths_.size() - 1 - placed_].second;
      if (is_atomic(value)) continue;
      if (!copies_natively(value)) return false;
      bool shares;
      value = copied_tree(value, cmd_, shares);
      copies_shared_ = copies_shared_ || shares;
    }
    return true;
  }

  // Whether a filing leaves the attribute held alone if it was: every value placed natively is a copy
  // holding no object in two places, and no two paths meet (files_directly()).
  bool leaves_held_alone() const { return !copies_shared_ && files_directly(); }

  // Whether filing the values straight into the levels of an attribute gives what merging the result
  // into it gives, with no Python code run: every value placed natively, and every path as long as
  // the others and none twice, so no two branches meet and the filing meets only what the attribute
  // held, as the merge does.
  bool files_directly() const {
    if (paths_.empty() || paths_[0].first.empty() || placed_ < paths_.size()) return false;
    return distinct_by_walk_ ? same_length_paths() : distinct_paths();
  }

  // The branches' key tuples are pairwise unequal (Walk::distinct) and each group of the source names
  // a segment of the destination: every two paths then differ where that segment puts a key they
  // differ in, unless one is cut short.
  void distinct_by_walk() { distinct_by_walk_ = true; }

  // Files the values into `root`, the last branch first; `log` as merge_dict takes it.
  void file_into(py::handle root, bool log = true) {
    log_overrides_ = log;
    for (size_t i = paths_.size(); i-- > 0;)
      file(root, paths_[i].first, paths_[i].second, i >= paths_.size() - placed_);
  }

 private:
  bool plain_keys() const {
    std::vector<PyObject *> last;  // the previous path's keys: mostly the same objects
    for (auto &[path, value] : paths_) {
      last.resize(path.size(), nullptr);
      for (size_t i = 0; i < path.size(); ++i) {
        if (path[i].ptr() == last[i]) continue;
        if (!plain_key(path[i].ptr())) return false;
        last[i] = path[i].ptr();
      }
    }
    return true;
  }

  // Whether the paths, all of one length and of plain keys, are pairwise unequal as dictionary keys
  // compare: sorted by a hash of their keys, and those of one hash compared key by key. Paths next to
  // each other mostly hold the same key objects, whose part of the hash is taken over.
  bool distinct_paths() const {
    const size_t length = paths_[0].first.size();
    std::vector<std::pair<Py_hash_t, size_t>> hashed;
    hashed.reserve(paths_.size());
    std::vector<PyObject *> keys(length, nullptr);
    std::vector<Py_uhash_t> partial(length + 1, 0);  // partial[i]: the hash of keys[0:i]
    for (size_t p = 0; p < paths_.size(); ++p) {
      const std::vector<py::object> &path = paths_[p].first;
      if (path.size() != length) return false;
      size_t i = 0;
      while (i < length && path[i].ptr() == keys[i]) ++i;
      for (; i < length; ++i) {
        Py_hash_t k = PyObject_Hash(path[i].ptr());  // a plain key's: it cannot fail
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        keys[i] = path[i].ptr();
        partial[i + 1] = partial[i] * 1000003 ^ static_cast<Py_uhash_t>(k);
      }
      hashed.emplace_back(static_cast<Py_hash_t>(partial[length]), p);
    }
    std::sort(hashed.begin(), hashed.end());
    for (size_t run = 0; run < hashed.size();) {
      size_t end = run + 1;
      while (end < hashed.size() && hashed[end].first == hashed[run].first) ++end;
      for (size_t i = run; i < end; ++i)
        for (size_t j = i + 1; j < end; ++j)
          if (equal_paths(paths_[hashed[i].second].first, paths_[hashed[j].second].first)) return false;
      run = end;
    }
    return true;
  }

  bool same_length_paths() const {
    for (auto &[path, value] : paths_)
      if (path.size() != paths_[0].first.size()) return false;
    return true;
  }

  static bool equal_paths(const std::vector<py::object> &a, const std::vector<py::object> &b) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!kit::same_or_equal(a[i], b[i])) return false;
    return true;
  }

  void file(py::handle root, const std::vector<py::object> &path, py::handle raw, bool placed) {
    if (path.empty()) return;
    py::object value = placed ? kit::borrow(raw) : placed_value(raw, cmd_);
    // Branches next to each other share most of their path (the same key objects): the levels the
    // previous one went through serve again, as long as no override has replaced one of them.
    size_t depth = path.size() - 1, shared = 0;
    if (!chain_valid_) chain_keys_.clear(), chain_levels_.clear();
    while (shared < depth && shared < chain_keys_.size() && chain_keys_[shared].ptr() == path[shared].ptr()) ++shared;
    chain_keys_.resize(shared);
    chain_levels_.resize(shared);
    chain_valid_ = true;
    py::object level = shared ? chain_levels_[shared - 1] : kit::borrow(root);
    for (size_t i = shared; i < depth; ++i) {
      level = level_at(level, path[i]);
      if (!chain_valid_) continue;  // an override meanwhile: nothing of this path is kept
      chain_keys_.push_back(path[i]);
      chain_levels_.push_back(level);
    }
    place(level, path.back(), value);
  }

  // The dictionary level under `key`, made when missing.
  py::object level_at(py::handle level, py::handle key) {
    py::object current = entry_of(level, key);
    if (current && PyDict_Check(current.ptr())) return current;
    py::object next = current ? take_aside(level, key) : py::object();
    if (!next) next = new_cmd_dict();
    if (current) {
      put_aside(level, key, current);
      replace_entry(level, key, current, next, py::none());
    } else {
      level[key] = next;
    }
    return next;
  }

  // An earlier branch's value under `key`.
  void place(py::handle level, py::handle key, py::handle value) {
    kit::RecursionGuard guard;
    py::object current = entry_of(level, key);
    bool value_is_dict = PyDict_Check(value.ptr());
    if (!current) {
      level[key] = value;
      if (!value_is_dict) tag(level, key);
      return;
    }
    bool current_is_dict = PyDict_Check(current.ptr());
    if (current_is_dict && value_is_dict) {
      for (auto &kv : item_pairs(value)) place(current, kv.first, kv.second);
    } else if (current_is_dict) {
      put_aside(level, key, current);
      replace_entry(level, key, current, value, cmd_);
    } else if (value_is_dict) {
      py::object aside = take_aside(level, key);
      put_aside(level, key, current);
      replace_entry(level, key, current, aside ? aside : kit::borrow(value), py::none());
      if (aside)
        for (auto &kv : item_pairs(value)) place(aside, kv.first, kv.second);
    } else if (!kit::same_or_equal(current, value)) {
      replace_entry(level, key, current, value, cmd_);
    }
  }

  // An entry replaced: the levels kept from the last path may no longer be in the tree.
  void replace_entry(py::handle level, py::handle key, py::handle old_value, py::handle new_value, py::handle tag) {
    chain_valid_ = false;
    override_value(level, key, old_value, new_value, tag, log_overrides_);
  }

  void tag(py::handle level, py::handle key) {
    py::object tags = kit::attr_or(level, KIT_NAME("leaf_dict"), py::none());
    if (!tags.is_none()) tags[key] = cmd_;
  }

  void put_aside(py::handle level, py::handle key, py::handle value) {
    auto &entry = aside_[level.ptr()];
    if (!entry.first) entry.first = kit::borrow(level);  // keeps the level's address its own
    entry.second[key] = value;
  }

  py::object take_aside(py::handle level, py::handle key) {
    auto found = aside_.find(level.ptr());
    if (found == aside_.end() || !kit::contains(found->second.second, key)) return py::object();
    return found->second.second.attr("pop")(key);
  }

  py::handle cmd_;
  std::vector<std::pair<std::vector<py::object>, py::object>> paths_;
  std::unordered_map<PyObject *, std::pair<py::object, py::dict>> aside_;  // level -> key -> value kept aside
  std::vector<py::object> chain_keys_, chain_levels_;  // the last path's keys and the levels under them
  bool chain_valid_ = false;
  size_t placed_ = 0;  // the last paths whose values place_natively() placed
  bool copies_shared_ = false;  // a value placed natively holds one object in two places
  bool distinct_by_walk_ = false;
  bool log_overrides_ = true;
};

[[noreturn]] void no_matching_output(py::handle dest) {
  kit::raise(PyExc_Exception, "No matching output for '" + utf8_str(dest) + "'");
}

// The branches of a build: the walk's branches, filtered by the destination's regex segments.
std::vector<Branch> branches_of(py::handle leaf, const Segments &segments, py::handle dest, py::handle output,
                                bool &branch_set) {
  std::vector<Branch> branches;
  branch_set = kit::is_instance(output, bound().attributes_options);
  if (!branch_set) {
    branches.push_back({py::object(), kit::borrow(output), {}, {}, {}});
    return branches;
  }
  py::list items = output.attr("items");
  if (kit::same_or_equal(items, py::list())) no_matching_output(dest);
  branches.reserve(py::len(items));
  for (py::handle option : kit::list_items(items)) branches.push_back(branch_of(option));
  bool quiet_unused = true;  // the leaf's quietness is asked of walked branches only
  for (auto &s : segments)
    if (kit::starts_with(s, "(?")) filter_branches(leaf, &items, branches, s, quiet_unused);
  return branches;
}

// The branches a walk found, filtered the same way; those read from an AttributeOption are read now.
std::vector<Branch> walked_branches(py::handle leaf, const Segments &segments, py::handle dest,
                                    std::vector<Branch> branches, bool &quiet) {
  if (branches.empty()) no_matching_output(dest);
  for (auto &b : branches)
    if (b.option) b = branch_of(b.option);
  for (auto &s : segments)
    if (kit::starts_with(s, "(?")) filter_branches(leaf, nullptr, branches, s, quiet);
  return branches;
}

// A regular-expression segment: each branch's key is the one its source group of that name selected.
// At the last segment a branch marked "__remove__" files that key itself as the value.
void by_group(std::vector<Branch> &branches, bool branch_set, py::handle segment, bool last, py::handle action,
              DestTree &tree) {
  py::object pattern = compile_or_raise(segment, PyExc_Exception, invalid_regex(segment));
  py::object var = first_group(pattern);
  GroupPosition position;
  for (auto &b : branches) {
    if (!branch_set)
      kit::raise(PyExc_Exception, "'" + utf8_str(segment) + "' has no group of the source to take its key from");
    py::object key = branch_key(b, var, position);
    if (last && kit::same_or_equal(b.value, py::str("__remove__"))) {
      tree.add(std::move(b.path), apply(action, key));
      continue;
    }
    b.path.push_back(std::move(key));
    if (last) tree.add(std::move(b.path), apply(action, b.value));
  }
}

// A format or plain segment: the same key for every branch.
void by_key(std::vector<Branch> &branches, py::handle key, bool last, py::handle action, DestTree &tree) {
  for (auto &b : branches) {
    b.path.push_back(kit::borrow(key));
    if (last) tree.add(std::move(b.path), apply(action, b.value));
  }
}

// What a build makes: the value itself, or, with destination segments, the paths it files into a new
// tagged tree, which a leaf may file into its attribute instead.
struct Built {
  py::object value;
  std::optional<DestTree> tree;
  // Whether the walk and the build ran nothing but the interpreter and its library (see Walk::quiet).
  bool quiet = false;
  py::object result() { return tree ? tree->result() : value; }
};

// The value the branches build along the destination's segments.
Built build_from(py::handle leaf, const Segments &segments, py::handle action, py::handle cmd,
                 std::vector<Branch> branches, bool branch_set) {
  Built built;
  if (segments.empty()) {
    if (branches.size() > 1)  // only a branch set has more than one
      kit::raise(kit::global("InvalidDest"), "The output contains more than 1 branch, but no regex was provided in the dest");
    built.value = apply(action, branches[0].value);
    return built;
  }
  DestTree &tree = built.tree.emplace(cmd);
  for (auto &b : branches) b.path.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const py::object &segment = segments[i];
    bool last = i + 1 == segments.size();
    if (kit::starts_with(segment, "(?"))
      by_group(branches, branch_set, segment, last, action, tree);
    else
      by_key(branches, kit::starts_with(segment, "{") ? py::object(format_self(segment, leaf.attr("parent"))) : segment,
             last, action, tree);
  }
  return built;
}

Built build_dest(py::handle leaf, py::handle dest, py::handle output) {
  Segments segments = segments_of(dest);
  py::object action = leaf.attr("action"), cmd = leaf.attr("cmd");
  bool branch_set;
  std::vector<Branch> branches = branches_of(leaf, segments, dest, output, branch_set);
  return build_from(leaf, segments, action, cmd, std::move(branches), branch_set);
}

// A build's own steps that run more than the interpreter: an action other than the default identity, a
// destination segment formatted with the ops object.
bool builds_quietly(const Segments &segments, py::handle action) {
  if (Py_TYPE(action.ptr()) != reinterpret_cast<PyTypeObject *>(bound().identity.ptr())) return false;
  for (auto &s : segments)
    if (kit::starts_with(s, "{")) return false;
  return true;
}

// _build_dest(dest, output) for what a walk found, without making its branches Python objects first.
// `quiet` is what the walk ran; `distinct` whether its branches' paths are known pairwise unequal.
Built build_found(py::handle leaf, py::handle dest, Found found, bool quiet, bool distinct) {
  if (!found.branched) return build_dest(leaf, dest, found.value);
  Segments segments = segments_of(dest);
  py::object action = leaf.attr("action"), cmd = leaf.attr("cmd");
  std::vector<Branch> branches = walked_branches(leaf, segments, dest, std::move(found.branches), quiet);
  Built built = build_from(leaf, segments, action, cmd, std::move(branches), true);
  built.quiet = quiet && builds_quietly(segments, action);
  if (distinct && built.tree) built.tree->distinct_by_walk();
  return built;
}

// The arguments of Leaf._build_dest, in the order of its signature.
struct BuildDestArg {
  enum { kSelf, kDest, kOutput, kCount };
};

py::object leaf_build_dest(kit::Args &a) {
  return build_dest(a[BuildDestArg::kSelf], a[BuildDestArg::kDest], a[BuildDestArg::kOutput]).result();
}

// ---------------------------------------------------------------------------------------------
// Leaf.make: copy the selected output into the ops object

// Whether `current`, just read as `parent.<name>`, is that attribute's entry in the parent's own
// __dict__, read and set as an instance attribute plainly is, and held by that entry and `current`
// alone. The copy a merge would make of it then replaces an object no one else can see, and merging
// into the object itself cannot be told apart: the debug lines an override logs are the one way Python
// code could look at it meanwhile, so these must be off.
bool stored_alone(py::handle parent, py::handle name, py::handle current) {
  PyTypeObject *t = Py_TYPE(parent.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr ||
      !PyUnicode_CheckExact(name.ptr()) || kit::cpython::type_lookup(t, name.ptr()))
    return false;
  PyObject **slot = kit::cpython::instance_dict_slot(parent.ptr());
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return false;
  PyObject *entry = PyDict_GetItemWithError(*slot, name.ptr());
  if (!entry && PyErr_Occurred()) throw py::error_already_set();
  return entry == current.ptr();
}

// A merge into the attribute `name` failed: ValueError, from the error.
[[noreturn]] void cannot_set(py::error_already_set &e, py::handle name) {
  if (!kit::is_ordinary(e)) throw;
  kit::Handling handling(e);
  kit::raise_from(PyExc_ValueError, "Cannot set " + utf8_str(name) + " to the object", e.value());
}

// Places what a leaf built under the attribute `name`: a value, or paths to file straight into the
// attribute's own levels when nothing else can see them, else into a new tree merged in as a value is.
// `known` is what the previous leaf of the run left held alone, if anything; `held` what this one does.
void store(py::handle leaf, py::handle parent, py::handle name, Built built, const HeldAlone &known,
           HeldAlone &held) {
  bool direct = built.tree.has_value();
  py::object value = built.value;
  py::object current;
  try {
    current = parent.attr(name);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    parent.attr(name) = value ? value : built.result();
    leaf.attr("_keys").attr("append")(name);
    return;
  }
  // Only a built value that is no dictionary can be text: a filing builds one.
  if (value && PyUnicode_Check(value.ptr()) && PyUnicode_Check(current.ptr())) {
    parent.attr(name) = value;
    return;
  }
  auto not_mergeable = [](py::handle v) {
    return "'" + utf8_str(v) + "' cannot be merged as it is not a dictionary but of type '" +
           utf8_str(py::type::handle_of(v)) + "'.";
  };
  if (!PyDict_Check(current.ptr())) kit::raise(PyExc_ValueError, not_mergeable(current));
  if (value && !PyDict_Check(value.ptr())) kit::raise(PyExc_ValueError, not_mergeable(value));
  // Changing the attribute itself cannot be told from changing a copy that replaces it when no one
  // else holds any part of it; nor can a collection then run a finalizer that would look at it half
  // changed.
  bool alone = false;
  py::object merged;
  try {
    alone = !debug_enabled() && stored_alone(parent, name, current);
    if (direct && alone) {
      kit::CollectorPaused paused;  // from the checks to the end of the filing: no finalizer runs
      bool vouched = built.quiet && known.vouches(parent, name, current);
      if (built.tree->files_directly() && (vouched || held_alone(current, 2))) {
        merged = current;
        built.tree->file_into(merged, false);  // debug lines were just found off
        if (built.tree->leaves_held_alone() && PyList_CheckExact(leaf.attr("_keys").ptr()))
          held.hold(parent, name, merged);
      }
    }
  } catch (py::error_already_set &e) {
    cannot_set(e, name);
  }
  if (!merged && !value) value = built.result();  // fails as the build it is
  try {
    if (!merged && alone) {
      kit::CollectorPaused paused;  // from the check to the end of the merge
      if (merges_in_place(current, 2, value)) merged = merge_dict(current, value, false);
    }
    if (!merged) merged = merge_dict(deep_copy_tree(current), value);
    current = py::object();
    parent.attr(name) = merged;
    leaf.attr("_keys").attr("append")(name);
  } catch (py::error_already_set &e) {
    cannot_set(e, name);
  }
}

// True when `leaf.<name>` is the method `stock` of Leaf itself: no subclass or instance attribute of
// that name stands in for it.
bool runs_stock(py::handle leaf, py::handle name, py::handle stock) {
  PyTypeObject *t = Py_TYPE(leaf.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr || kit::cpython::type_lookup(t, name.ptr()) != stock.ptr())
    return false;
  PyObject **slot = kit::cpython::instance_dict_slot(leaf.ptr());
  if (!slot || !*slot) return true;
  PyObject *own = PyDict_GetItemWithError(*slot, name.ptr());
  if (!own && PyErr_Occurred()) throw py::error_already_set();
  return !own;
}

// Whether the leaf reads its paths and groups as Leaf itself does: an instance of Leaf, not of a
// subclass, whose `_get_regex_groups` is the class's own, with paths of texts in queues.
bool reads_quietly(py::handle leaf, py::handle src, py::handle dest) {
  if (Py_TYPE(leaf.ptr()) != reinterpret_cast<PyTypeObject *>(bound().leaf.ptr()) ||
      !runs_stock(leaf, KIT_NAME("_get_regex_groups"), bound().leaf_get_regex_groups))
    return false;
  for (py::handle path : {src, dest}) {
    if (Py_TYPE(path.ptr()) != reinterpret_cast<PyTypeObject *>(bound().deque.ptr())) return false;
    for (auto segment : path)
      if (!PyUnicode_CheckExact(segment.ptr())) return false;
  }
  return true;
}

}  // namespace

bool makes_natively(py::handle leaf) { return runs_stock(leaf, KIT_NAME("make"), bound().leaf_make); }

void make_leaf(py::handle self, HeldAlone &held) {
  HeldAlone known = std::move(held);  // good for this leaf only, and only if it runs nothing else
  held.clear();
  py::object src = self.attr("src"), dest = self.attr("dest");
  bool quiet = reads_quietly(self, src, dest);
  py::object src_groups = self.attr("_get_regex_groups")(src);
  py::object dest_groups = self.attr("_get_regex_groups")(dest);
  py::object monitored = src_groups.attr("difference")(dest_groups);
  self.attr("monitor_groups") = monitored;
  // Every group of the source names a destination segment, as Leaf itself reads the groups.
  bool groups_kept = PyAnySet_CheckExact(monitored.ptr()) && PySet_GET_SIZE(monitored.ptr()) == 0 &&
                     runs_stock(self, KIT_NAME("_get_regex_groups"), bound().leaf_get_regex_groups);
  bool distinct = false;
  // With the stock walk and build, the walk's branches go to the build as they are.
  bool stock = runs_stock(self, KIT_NAME("_parse_single_src"), bound().leaf_parse_single_src) &&
               runs_stock(self, KIT_NAME("_build_dest"), bound().leaf_build_dest);
  Found found;
  if (!stock) {
    found.value = self.attr("_parse_single_src")(self.attr("output"), py::arg("src") = src);
  } else if (py::object output = self.attr("output"); !kit::truth(src)) {
    found.value = output;
  } else {
    Walk w{self};
    walk_single(w, output, segments_of(src), 0, false, found);
    quiet = quiet && w.quiet;
    distinct = groups_kept && w.distinct;
  }
  py::object rest = bound().deque(dest);
  py::object name = rest.attr("popleft")();
  Built built;
  if (stock)
    built = build_found(self, rest, std::move(found), quiet, distinct);
  else
    built.value = self.attr("_build_dest")(py::arg("dest") = rest, py::arg("output") = found.value);
  // A build that runs no Python code may wait until the attribute has been read, to be filed straight
  // into it; any other is made now, before the attribute is looked at.
  if (built.tree && !built.tree->place_natively()) {
    built.value = built.tree->result();
    built.tree.reset();
  }
  store(self, self.attr("parent"), name, std::move(built), known, held);
}

namespace {

py::object leaf_make(kit::Args &a) {
  HeldAlone unused;  // called on its own, the leaf has no run to share what it leaves held alone with
  make_leaf(a[0], unused);
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Branch records

py::object options_init(kit::Args &a) {
  a[0].attr("items") = py::list();
  return py::none();
}

// The arguments of AttributesOptions.create_branch and of AttributeOption.__init__, in the order of
// their signatures.
struct BranchArg {
  enum { kSelf, kVar, kKey, kCount };
};

py::object options_create_branch(kit::Args &a) {
  py::handle self = a[BranchArg::kSelf], var = a[BranchArg::kVar], key = a[BranchArg::kKey];
  self.attr("items").attr("append")(bound().attribute_option(var, key));
  return py::none();
}

py::object option_init(kit::Args &a) {
  py::handle self = a[BranchArg::kSelf];
  self.attr("variables") = bound().deque(py::make_tuple(a[BranchArg::kVar]));
  self.attr("key") = bound().deque(py::make_tuple(a[BranchArg::kKey]));
  self.attr("output") = py::none();
  return py::none();
}

}  // namespace

void define_leaf(py::module_ &m) {
  // The action of a leaf declared without one: each leaf gets its own, and it pickles with the leaf.
  kit::Class identity(m, "_Identity");
  identity.def("__call__", {"self", "x"}, [](kit::Args &a) { return a.get(1); });
  bound().identity = identity.finish();

  kit::Class cls(m, "Leaf", py::tuple(), kLeafDoc);
  cls.def("__init__",
          kit::slots<LeafArg>({"self", kit::kwonly("parent"), kit::kwonly("cmd"), kit::kwonly("device"),
                               kit::kwonly("src"), kit::kwonly("dest"), kit::kwonly("attributes"),
                               kit::kwonly("outputs"), kit::kwonly("keys", py::none()),
                               kit::kwonly("callables", py::none()), kit::kwonly("action", py::none()),
                               kit::kwonly("command", py::str("")), kit::kwonly("revision", py::none()),
                               kit::varkw()}),
          leaf_init);
  cls.def("_str_to_list", {"self", "string"}, leaf_str_to_list);
  cls.def("_validate", {"self"}, leaf_validate);
  cls.def("_normalize", {"self", "callables"}, leaf_normalize);
  cls.def("_get_regex_groups", {"self", "items"}, leaf_get_regex_groups, "Get the regex groups for src/dest");
  cls.def("make", {"self"}, leaf_make);
  cls.def("_build_dest", kit::slots<BuildDestArg>({"self", "dest", "output"}), leaf_build_dest);
  cls.def("_parse_single_src", kit::slots<ParseSingleSrcArg>({"self", "output", "src", kit::arg("option", py::none())}),
          leaf_parse_single_src);
  cls.def("_parse_multi_src", kit::slots<ParseMultiSrcArg>({"self", "item", "output", "src", "option"}),
          leaf_parse_multi_src);
  py::object leaf_cls = cls.finish();
  bound().leaf = leaf_cls;
  auto *type = reinterpret_cast<PyTypeObject *>(leaf_cls.ptr());
  bound().leaf_make = kit::borrow(kit::cpython::type_lookup(type, KIT_NAME("make").ptr()));
  bound().leaf_get_regex_groups = kit::borrow(kit::cpython::type_lookup(type, KIT_NAME("_get_regex_groups").ptr()));
  bound().leaf_parse_single_src = kit::borrow(kit::cpython::type_lookup(type, KIT_NAME("_parse_single_src").ptr()));
  bound().leaf_build_dest = kit::borrow(kit::cpython::type_lookup(type, KIT_NAME("_build_dest").ptr()));
}

void define_options(py::module_ &m) {
  kit::Class options(m, "AttributesOptions");
  options.def("__init__", {"self"}, options_init);
  options.def("create_branch", kit::slots<BranchArg>({"self", "var", "key"}), options_create_branch);
  bound().attributes_options = options.finish();

  kit::Class option(m, "AttributeOption");
  option.def("__init__", kit::slots<BranchArg>({"self", "var", "key"}), option_init);
  bound().attribute_option = option.finish();
}

}  // namespace maker

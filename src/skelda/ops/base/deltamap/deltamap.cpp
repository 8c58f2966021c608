// skelda.ops.base.deltamap: the differences between two nested dictionaries, listed as added,
// removed and modified entries with bracketed key paths, printed like the lines of a line diff.
//
// Python form of the module:
//
//   class DiffList(list)                    text form: the entries' texts, one per line
//   class DeltaMap(object)                  d1 (before), d2 (after), findDiff() -> diffs
//   @total_ordering class DictDiffItem      item, _path, value; ordered by path
//   class DictDiffAddItem(DictDiffItem)     " +path: value"
//   class DictDiffRemoveItem(DictDiffItem)  " -path: value"
//   class DictDiffDiffItem(DictDiffItem)    " +path: new_value\n -path: old_value"
//
// The comparison walks common plain dictionaries with an explicit stack of levels instead of native
// recursion, so deep or self-referencing data ends in the interpreter's RecursionError (each level
// counts as one call against the recursion limit) and never in a stack overflow.
#include <vector>

#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

// Helpers, defined below the classes' methods.
py::object entries_of(py::handle self, const char *kind);
py::object found_diffs(py::handle self);
void init_base(py::handle cls, py::handle self, const py::tuple &args, const py::dict &kwargs);
void set_display_path(py::handle self);
py::object signed_line(py::handle self, py::handle sign);
py::object &native_find_diff();
void find_diff_into(py::handle self, py::object result, py::handle newer, py::handle older, py::handle path);

// ---------------------------------------------------------------------------------------------
// DiffList

py::object difflist_str(kit::Args &a) {
  py::list texts;
  for (auto entry : a[0]) texts.append(kit::text(entry));
  return kit::join(KIT_NAME("\n"), texts);
}

// ---------------------------------------------------------------------------------------------
// DeltaMap

py::object deltamap_init(kit::Args &a) {
  a[0].attr("d1") = a[1];
  a[0].attr("d2") = a[2];
  return py::none();
}

py::object findDiff(kit::Args &a) {
  py::handle self = a[0];
  py::object after = self.attr("d2"), before = self.attr("d1");
  self.attr("diffs") = self.attr("_findDiff")(after, before, py::arg("path") = a[1]);
  return py::none();
}

// d1 is the newer side, d2 the older one.
struct FindDiffArg {
  enum { kSelf, kD1, kD2, kPath, kCount };
};

py::object _findDiff(kit::Args &a) {
  py::object result = kit::global("DiffList")();
  find_diff_into(a[FindDiffArg::kSelf], result, a[FindDiffArg::kD1], a[FindDiffArg::kD2], a[FindDiffArg::kPath]);
  return result;
}

py::object added(kit::Args &a) { return entries_of(a[0], "DictDiffAddItem"); }
py::object removed(kit::Args &a) { return entries_of(a[0], "DictDiffRemoveItem"); }
py::object modified(kit::Args &a) { return entries_of(a[0], "DictDiffDiffItem"); }

py::object deltamap_str(kit::Args &a) { return kit::text(found_diffs(a[0])); }

// ---------------------------------------------------------------------------------------------
// DictDiffItem and its kinds

struct ItemInitArg {
  enum { kSelf, kValue, kPath, kItem, kCount };
};

py::object item_init(kit::Args &a) {
  py::handle self = a[ItemInitArg::kSelf];
  self.attr("item") = a[ItemInitArg::kItem];
  self.attr("_path") = a[ItemInitArg::kPath];
  self.attr("value") = a[ItemInitArg::kValue];
  return py::none();
}

py::object item_lt(kit::Args &a) {
  py::object mine = a[0].attr("path"), theirs = a[1].attr("path");
  return kit::rich_compare(mine, theirs, Py_LT);
}

struct DiffDiffInitArg {
  enum { kSelf, kOldValue, kArgs, kKwargs };
};

py::object diffdiff_init(py::handle cls, kit::Args &a) {
  py::handle self = a[DiffDiffInitArg::kSelf];
  init_base(cls, self, a.tuple_at(DiffDiffInitArg::kArgs), a.dict_at(DiffDiffInitArg::kKwargs));
  self.attr("new_value") = self.attr("value");
  py::delattr(self, "value");
  self.attr("old_value") = a[DiffDiffInitArg::kOldValue];
  self.attr("path") = self.attr("_path");
  return py::none();
}

py::object diffdiff_str(kit::Args &a) {
  py::handle self = a[0];
  py::str path = kit::format_value(self.attr("path"));
  py::str new_value = kit::format_value(self.attr("new_value"));
  py::str old_value = kit::format_value(self.attr("old_value"));
  return kit::join(KIT_NAME(""), py::make_tuple(KIT_NAME(" +"), path, KIT_NAME(": "), new_value, KIT_NAME("\n -"), path,
                                              KIT_NAME(": "), old_value));
}

// DictDiffAddItem and DictDiffRemoveItem: alike but for the sign of their line.
py::object define_signed_item(py::module_ &m, const char *name, py::handle base, const char *sign) {
  auto cls = std::make_shared<py::object>();
  kit::Class kind(m, name, kit::bases(base));
  kind.def("__init__", {"self", kit::varargs(), kit::varkw()}, [cls](kit::Args &a) {
    init_base(*cls, a[0], a.tuple_at(1), a.dict_at(2));
    set_display_path(a[0]);
    return py::none();
  });
  py::object sign_text = py::str(sign);
  kind.def("__str__", {"self"}, [sign_text](kit::Args &a) { return signed_line(a[0], sign_text); });
  *cls = kind.finish();
  return *cls;
}

// ---------------------------------------------------------------------------------------------
// Helpers

// self.diffs, which findDiff() sets. Before it, the AttributeError for the missing field also says what
// to call; one raised for another reason (a subclass's own `diffs` property) goes on as it was.
py::object found_diffs(py::handle self) {
  try {
    return self.attr("diffs");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    py::object error = e.value();
    bool field_missing = kit::text_equals(py::getattr(error, "name", py::none()), "diffs") &&
                         py::getattr(error, "obj", py::none()).is(self) && !py::hasattr(py::type::of(self), "diffs");
    if (!field_missing) throw;
    py::dict where;
    where["name"] = py::str("diffs");
    where["obj"] = self;
    py::str message = kit::format("{!r} object has no attribute 'diffs': call findDiff() first",
                                  py::type::of(self).attr("__name__"));
    py::object missing = kit::checked(PyObject_Call(PyExc_AttributeError, py::make_tuple(message).ptr(), where.ptr()));
    kit::set_cause(missing, py::none());
    kit::raise_instance(missing);
  }
}

// The entries of `diffs` of one kind (or a kind derived from it), sorted by path.
py::object entries_of(py::handle self, const char *kind) {
  py::object cls = kit::global(kind);
  py::list kept;
  for (auto entry : found_diffs(self))
    if (kit::is_instance(entry, cls)) kept.append(entry);
  kit::check(PyList_Sort(kept.ptr()));
  return kit::global("DiffList")(kept);
}

// super(cls, self).__init__(*args, **kwargs)
void init_base(py::handle cls, py::handle self, const py::tuple &args, const py::dict &kwargs) {
  static auto *super_type = new py::object(kit::builtin("super"));
  py::object base_init = (*super_type)(cls, self).attr("__init__");
  kit::checked(PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr()));
}

// The display path of an added or removed key: parent['key'] below the top level, the key itself at it.
void set_display_path(py::handle self) {
  py::object parent = self.attr("_path"), item = self.attr("item");
  if (!kit::truth(parent)) {
    self.attr("path") = item;
    return;
  }
  py::str parent_text = kit::format_value(parent);
  py::str item_text = kit::format_value(item);
  self.attr("path") = kit::join(KIT_NAME(""), py::make_tuple(parent_text, KIT_NAME("['"), item_text, KIT_NAME("']")));
}

py::object signed_line(py::handle self, py::handle sign) {
  py::str path = kit::format_value(self.attr("path"));
  py::str value = kit::format_value(self.attr("value"));
  return kit::join(KIT_NAME(""), py::make_tuple(KIT_NAME(" "), sign, path, KIT_NAME(": "), value));
}

// The native `DeltaMap._findDiff`, so the walk can tell whether a subclass replaced it.
py::object &native_find_diff() {
  static auto *fn = new py::object();
  return *fn;
}

// Child path of a key below `parent`: the key itself at the top level, else parent['key']. Plain
// concatenation, so a key that is not text fails with the interpreter's own TypeError.
py::object child_path(py::handle parent, py::handle key) {
  if (kit::same_or_equal(parent, KIT_NAME(""))) return kit::borrow(key);
  py::object path = kit::checked(PyNumber_Add(parent.ptr(), KIT_NAME("['").ptr()));
  path = kit::checked(PyNumber_Add(path.ptr(), key.ptr()));
  return kit::checked(PyNumber_Add(path.ptr(), KIT_NAME("']").ptr()));
}

// ---------------------------------------------------------------------------------------------
// One side of a comparison level: its keys in their own order, each once, with set-like membership.
// A plain dict is its own index and its items are taken up front (owned), so code run later by
// comparisons cannot pull them away. Any other mapping goes through keys() and a set of the keys.

class Side {
 public:
  explicit Side(py::handle mapping) : mapping_(kit::borrow(mapping)) {
    plain_ = PyDict_CheckExact(mapping.ptr());
    if (plain_) take_items();
    else take_keys();
  }

  size_t size() const { return keys_.size(); }
  const py::object &key(size_t i) const { return keys_[i]; }

  // mapping[key i]
  py::object value(size_t i) const {
    if (plain_) return values_[i];
    return kit::get_item(mapping_, keys_[i]);
  }

  bool has(py::handle key) const {
    return kit::check(plain_ ? PyDict_Contains(mapping_.ptr(), key.ptr()) : PySet_Contains(index_.ptr(), key.ptr()));
  }

  // mapping[key] when this side has the key, else an empty object.
  py::object find(py::handle key) const {
    if (!plain_) return has(key) ? kit::get_item(mapping_, key) : py::object();
    return kit::subscript_or_empty(mapping_, key);
  }

 private:
  void take_items() {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    keys_.reserve(PyDict_GET_SIZE(mapping_.ptr()));
    values_.reserve(PyDict_GET_SIZE(mapping_.ptr()));
    while (PyDict_Next(mapping_.ptr(), &pos, &k, &v)) {
      keys_.push_back(kit::borrow(k));
      values_.push_back(kit::borrow(v));
    }
  }

  void take_keys() {
    index_ = kit::checked(PySet_New(nullptr));
    py::object keys = mapping_.attr("keys")();
    for (auto key : keys) {
      if (kit::check(PySet_Contains(index_.ptr(), key.ptr()))) continue;
      kit::add(index_, key);
      keys_.push_back(kit::borrow(key));
    }
  }

  py::object mapping_, index_;
  bool plain_ = false;
  std::vector<py::object> keys_, values_;
};

// ---------------------------------------------------------------------------------------------
// The comparison behind `_findDiff`. Each level lists its added and removed entries when entered
// and keeps its common keys; common plain dictionaries open a new level on top, so nested entries
// land right where the key's turn comes, exactly as the recursive form splices them in.

class Walk {
 public:
  Walk(py::handle self, py::object result) : result_(std::move(result)) {
    add_item_ = kit::global("DictDiffAddItem");
    remove_item_ = kit::global("DictDiffRemoveItem");
    diff_item_ = kit::global("DictDiffDiffItem");
    find_diff_ = self.attr("_findDiff");
    native_ = PyMethod_Check(find_diff_.ptr()) && PyMethod_GET_FUNCTION(find_diff_.ptr()) == native_find_diff().ptr() &&
              PyMethod_GET_SELF(find_diff_.ptr()) == self.ptr();
  }
  ~Walk() {
    for (size_t i = 0; i < levels_.size(); ++i) Py_LeaveRecursiveCall();
  }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  void run(py::handle newer, py::handle older, py::handle path) {
    enter(newer, older, path);
    while (!levels_.empty()) {
      Level &level = levels_.back();
      if (level.next == level.common.size()) {
        levels_.pop_back();
        Py_LeaveRecursiveCall();
        continue;
      }
      Common common = std::move(level.common[level.next++]);
      py::object parent = level.path;  // `level` is invalid once a new level is pushed
      compare(common, parent);
    }
  }

 private:
  struct Common {
    py::object key, newer, older;
  };
  struct Level {
    py::object path;
    std::vector<Common> common;
    size_t next = 0;
  };

  void enter(py::handle newer_map, py::handle older_map, py::handle path) {
    levels_.emplace_back();  // each level stands for one call against the recursion limit
    if (Py_EnterRecursiveCall("")) {
      levels_.pop_back();
      throw py::error_already_set();
    }
    levels_.back().path = kit::borrow(path);
    Side newer(newer_map), older(older_map);
    std::vector<Common> common;
    std::vector<size_t> added;
    for (size_t i = 0; i < newer.size(); ++i) {
      py::object old_value = older.find(newer.key(i));
      if (old_value) common.push_back({newer.key(i), newer.value(i), std::move(old_value)});
      else added.push_back(i);
    }
    for (size_t i : added) add_entry(add_item_, newer.value(i), path, newer.key(i));
    for (size_t i = 0; i < older.size(); ++i)
      if (!newer.has(older.key(i))) add_entry(remove_item_, older.value(i), path, older.key(i));
    levels_.back().common = std::move(common);
  }

  void compare(const Common &c, py::handle parent) {
    if (PyDict_CheckExact(c.newer.ptr()) && PyDict_CheckExact(c.older.ptr())) {
      py::object path = child_path(parent, c.key);
      if (native_) {
        enter(c.newer, c.older, path);
      } else {
        py::object nested = find_diff_(c.newer, c.older, py::arg("path") = path);
        result_.attr("extend")(nested);
      }
      return;
    }
    if (!kit::truth(kit::rich_compare(c.newer, c.older, Py_NE))) return;
    static auto *names = new py::object(py::make_tuple("value", "old_value", "path"));
    kit::append(result_, kit::vectorcall(diff_item_, {c.newer, c.older, child_path(parent, c.key)}, *names));
  }

  void add_entry(py::handle cls, py::handle value, py::handle path, py::handle key) {
    static auto *names = new py::object(py::make_tuple("value", "path", "item"));
    kit::append(result_, kit::vectorcall(cls, {value, path, key}, *names));
  }

  py::object result_, add_item_, remove_item_, diff_item_, find_diff_;
  bool native_ = false;
  std::vector<Level> levels_;
};

void find_diff_into(py::handle self, py::object result, py::handle newer, py::handle older, py::handle path) {
  Walk(self, std::move(result)).run(newer, older, path);
}

}  // namespace

KIT_MODULE(deltamap, m) {
  py::object list_type = kit::borrow(reinterpret_cast<PyObject *>(&PyList_Type));
  kit::Class diff_list(m, "DiffList", kit::bases(list_type));
  diff_list.def("__str__", {"self"}, difflist_str);
  diff_list.finish();

  kit::Class deltamap(m, "DeltaMap", py::tuple(),
                      "Take two dictionary, and create a diff\n\nOutput is very similar to Linux diff");
  deltamap.def("__init__", {"self", "d1", "d2"}, deltamap_init, "Accepts two dictionary");
  deltamap.def("findDiff", {"self", kit::arg("path", py::str("")), kit::varkw()}, findDiff, "Figure out the difference");
  deltamap.def("_findDiff", kit::slots<FindDiffArg>({"self", "d1", "d2", kit::arg("path", py::str(""))}), _findDiff);
  deltamap.def("__str__", {"self"}, deltamap_str);
  deltamap.def("added", {"self"}, added);
  deltamap.def("removed", {"self"}, removed);
  deltamap.def("modified", {"self"}, modified);
  py::object DeltaMap = deltamap.finish();
  native_find_diff() = DeltaMap.attr("__dict__")["_findDiff"];

  kit::Class item(m, "DictDiffItem");
  item.def("__init__", kit::slots<ItemInitArg>({"self", "value", "path", kit::arg("item", py::none())}), item_init);
  item.def("__lt__", {"self", "other"}, item_lt);
  py::object DictDiffItem = py::module_::import("functools").attr("total_ordering")(item.finish());
  m.attr("DictDiffItem") = DictDiffItem;

  define_signed_item(m, "DictDiffAddItem", DictDiffItem, "+");
  define_signed_item(m, "DictDiffRemoveItem", DictDiffItem, "-");

  auto diff_cls = std::make_shared<py::object>();
  kit::Class diff(m, "DictDiffDiffItem", kit::bases(DictDiffItem));
  diff.def("__init__", {"self", "old_value", kit::varargs(), kit::varkw()},
           [diff_cls](kit::Args &a) { return diffdiff_init(*diff_cls, a); });
  diff.def("__str__", {"self"}, diffdiff_str);
  *diff_cls = diff.finish();
}

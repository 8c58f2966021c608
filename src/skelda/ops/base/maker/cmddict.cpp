// Keyword combinations and command-tagged dictionaries: `_product_dict`, `_merge_dict`, `CmdDict`,
// `keep_going` and `_list_to_dict`.
//
// Every value the maker places on an ops object lives in a `CmdDict`, whose `leaf_dict` remembers the
// command that produced each leaf key. Merges keep those tags in step with the values they describe.
#include "maker.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

namespace maker {
namespace {

py::object leaf_dict_of(py::handle d) {
  // A plain dictionary has no tag table: it counts as an empty one.
  return kit::attr_or(d, KIT_NAME("leaf_dict"), py::none());
}

// On an override the value's tag goes with it: the new value's tag, or none when it has none.
void retag(py::handle a_tags, py::handle b_tags, py::handle key) {
  if (a_tags.is_none()) return;
  if (!b_tags.is_none() && kit::contains(b_tags, key)) {
    kit::set_item(a_tags, key, kit::get_item(b_tags, key));
  } else if (kit::contains(a_tags, key)) {
    kit::check(PyObject_DelItem(a_tags.ptr(), key.ptr()));
  }
}

void log_override(py::handle key, py::handle old_value, py::handle new_value) {
  if (!debug_enabled()) return;
  kit::global("log").attr("debug")(kit::decoded("Maker overriding " + utf8_str(key) + " value " +
                                               utf8_str(old_value) + " with " + utf8_str(new_value)));
}

// ---------------------------------------------------------------------------------------------
// _product_dict

// The values a keyword takes across the combinations.
py::list candidates(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    if (PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::list(py::make_tuple(py::str("")));
    return kit::checked<py::list>(PyUnicode_Split(value.ptr(), py::str(",").ptr(), -1));
  }
  if (PyLong_Check(value.ptr())) return py::list(py::make_tuple(value));
  if (value.is_none()) return py::list(py::make_tuple(py::str("")));
  return kit::new_list(value);
}

struct Product {
  py::object dicts;
  std::vector<py::object> keys;
  std::vector<py::list> lists;
  std::vector<size_t> index;  // the next combination; empty before the first advance
  bool started = false, done = false;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, dicts, keys, lists); }
};

bool product_step(Product &p, py::object &out) {
  if (!p.started) {
    p.started = true;
    py::object copy = p.dicts.attr("copy")();
    for (auto &kv : item_pairs(copy)) {
      p.keys.push_back(kv.first);
      p.lists.push_back(candidates(kv.second));
      if (p.lists.back().empty()) p.done = true;
    }
    p.index.assign(p.keys.size(), 0);
  }
  if (p.done) return false;
  py::dict combination;
  for (size_t i = 0; i < p.keys.size(); ++i) combination[p.keys[i]] = p.lists[i][p.index[i]];
  out = combination;
  // The last key varies fastest.
  size_t i = p.keys.size();
  while (i > 0) {
    --i;
    if (++p.index[i] < p.lists[i].size()) return true;
    p.index[i] = 0;
  }
  p.done = true;
  return true;
}

py::object product_dict(kit::Args &a) {
  auto state = std::make_shared<Product>();
  state->dicts = a.get(0);
  return kit::generator(state, product_step);
}

// ---------------------------------------------------------------------------------------------
// CmdDict

// The arguments of CmdDict.__init__, in the order of its signature.
struct CmdDictInitArg {
  enum { kSelf, kArgs, kKwargs, kCount };
};

py::object cmd_dict_init(kit::Args &a) {
  py::handle self = a[CmdDictInitArg::kSelf];
  py::object init = kit::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)).attr("__init__");
  kit::checked(PyObject_Call(init.ptr(), (py::make_tuple(self) + a.tuple_at(CmdDictInitArg::kArgs)).ptr(),
                             a.dict_at(CmdDictInitArg::kKwargs).ptr()));
  self.attr("leaf_dict") = py::dict();
  return py::none();
}

py::object cmd_dict_deepcopy(kit::Args &a) {
  py::object memo = a.get(1);
  if (memo.is_none()) memo = py::dict();
  return deep_copy(a[0], memo);
}

// A new instance of `cls` (a CmdDict class) made without its constructor, as a copy is.
py::object bare_instance(py::handle cls) {
  static auto *empty = new py::tuple();
  return kit::checked(PyDict_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls.ptr()), empty->ptr(), nullptr));
}

}  // namespace

// What copy.deepcopy returns unchanged.
bool is_atomic(py::handle obj) {
  PyTypeObject *t = Py_TYPE(obj.ptr());
  return obj.is_none() || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
         t == &PyBytes_Type || PyType_Check(obj.ptr()) || t == &PyFunction_Type || t == &PyCFunction_Type;
}

namespace {

// The pairs a dictionary holds, read directly.
Items stored_items(py::handle d) {
  Items out;
  out.reserve(PyDict_GET_SIZE(d.ptr()));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.ptr(), &pos, &key, &value)) out.emplace_back(kit::borrow(key), kit::borrow(value));
  return out;
}


// The items of a dictionary level as CmdDict(level) reads them (a subclass with its own iteration is
// read through its keys and items).
Items level_items(py::handle level) {
  if (Py_TYPE(level.ptr())->tp_iter == PyDict_Type.tp_iter) return stored_items(level);
  py::dict copy;
  kit::check(PyDict_Merge(copy.ptr(), level.ptr(), 1));
  return stored_items(copy);
}

// Keeps `original` alive in the memo's own list (under the memo's id), as copy.deepcopy does: a memo
// entry is keyed by address, and an original freed during the copy would hand its copy to whatever
// object is made next at that address.
void keep_alive(py::handle memo, py::handle original) {
  py::object own_id = kit::checked(PyLong_FromVoidPtr(memo.ptr()));
  py::object kept = kit::subscript_or_empty(memo, own_id);
  if (!kept) {
    kept = py::list();
    kit::set_item(memo, own_id, kept);
  }
  kit::append(kept, original);
}

// Records the copy of `original` in the memo before its contents are copied (they may refer back).
void remember(py::handle memo, py::handle id, py::handle original, py::handle copy) {
  kit::set_item(memo, id, copy);
  keep_alive(memo, original);
}

// The items of `original` deep-copied into `copy`. A dictionary that lists its items as the built-in
// one does is read in place, as copy.deepcopy reads it (a change of size meanwhile raises as there).
py::object copy_into(py::object copy, py::handle original, py::handle memo) {
  if (!lists_items_natively(original)) {
    for (auto &kv : item_pairs(original)) kit::set_item(copy, deep_copy(kv.first, memo), deep_copy(kv.second, memo));
    return copy;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(original.ptr());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(original.ptr(), &pos, &key, &value)) {
    py::object k = kit::borrow(key), v = kit::borrow(value);
    kit::set_item(copy, deep_copy(k, memo), deep_copy(v, memo));
    if (PyDict_GET_SIZE(original.ptr()) != size)
      kit::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the leaves

// The (key, value) pairs of a dictionary (its `items()`), taken before anything is changed.
Items item_pairs(py::handle d) {
  if (lists_items_natively(d)) return stored_items(d);
  return pairs_of(kit::borrow(d).attr("items")());
}

// True when `d` lists its items as the built-in dictionary does (a subclass may record or filter
// what is read, as the parser base's key-usage map does; its own `items` is called then).
bool lists_items_natively(py::handle d) {
  if (PyDict_CheckExact(d.ptr())) return true;
  if (!PyDict_Check(d.ptr())) return false;
  static PyObject *builtin = kit::cpython::type_lookup(&PyDict_Type, KIT_NAME("items").ptr());
  return kit::cpython::type_lookup(Py_TYPE(d.ptr()), KIT_NAME("items").ptr()) == builtin;
}

// `for key, value in listed`: each entry unpacked as a pair, as the statement unpacks it.
Items pairs_of(py::handle listed) {
  Items out;
  for (auto entry : listed) out.push_back(kit::unpack_pair(entry));
  return out;
}

py::object new_cmd_dict(const py::dict &tags) {
  py::object d = bare_instance(bound().cmd_dict);
  d.attr(KIT_NAME("leaf_dict")) = tags;
  return d;
}

py::object new_cmd_dict() { return new_cmd_dict(py::dict()); }

// copy.deepcopy with the maker's own containers copied natively: tagged dictionaries, plain
// dictionaries and lists; anything else goes to copy.deepcopy with the same memo.
py::object deep_copy(py::handle obj, py::handle memo) {
  if (is_atomic(obj)) return kit::borrow(obj);
  kit::RecursionGuard guard(" while copying");
  PyTypeObject *t = Py_TYPE(obj.ptr());
  // Copies go by the object's own type, as copy.deepcopy dispatches.
  bool tagged = kit::has_type(obj, bound().cmd_dict);
  if (!tagged && t != &PyDict_Type && t != &PyList_Type) return bound().deepcopy(obj, memo);
  py::object id = kit::checked(PyLong_FromVoidPtr(obj.ptr()));
  if (py::object seen = kit::subscript_or_empty(memo, id)) return seen;
  if (t == &PyList_Type) {
    py::list copy;
    remember(memo, id, obj, copy);
    // Read by index at the list's current size: copying an item runs Python code that may change it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
      py::object item = kit::borrow(PyList_GET_ITEM(obj.ptr(), i));
      copy.append(deep_copy(item, memo));
    }
    return std::move(copy);
  }
  if (t == &PyDict_Type) {
    py::dict copy;
    remember(memo, id, obj, copy);
    return copy_into(copy, obj, memo);
  }
  py::object copy = bare_instance(reinterpret_cast<PyObject *>(t));
  remember(memo, id, obj, copy);
  // Instance state (leaf_dict and anything a subclass adds), then the items.
  py::object state = kit::attr_or(obj, KIT_NAME("__dict__"), py::none());
  if (!state.is_none())
    for (auto &kv : item_pairs(state)) copy.attr(kv.first) = deep_copy(kv.second, memo);
  return copy_into(copy, obj, memo);
}

// ---------------------------------------------------------------------------------------------
// Copies of trees made of the maker's own containers only

// A dictionary key copy.deepcopy gives back as it is and that hashes and compares without Python code.
bool plain_key(PyObject *key) {
  PyTypeObject *t = Py_TYPE(key);
  return key == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
         t == &PyBytes_Type;
}

namespace {

// The instance attributes of a tagged level (its __dict__, made from the inline values if need be).
PyObject *attributes_of(PyObject *level) {
  PyObject **slot = kit::cpython::instance_dict_slot(level);
  return slot ? *slot : nullptr;
}

// copy.deepcopy(value) for a value made only of exact dictionaries and lists, stock CmdDict levels and
// atomic values, built directly: no Python code can run while such a tree is copied, so the copy is the
// one copy.deepcopy makes, and only an object referenced more than once can be met twice and needs
// remembering. `copies` says whether a value qualifies before anything is built.
class TreeCopy {
 public:
  // The frames copy.deepcopy and the __deepcopy__ call add above the levels, counted the same way, so
  // a tree deep enough to exhaust the recursion limit there is left to it.
  static constexpr int kCallerFrames = 2;

  static bool copies(PyObject *value) {
    int entered = 0;
    for (; entered < kCallerFrames; ++entered)
      if (!enter()) break;
    bool ok = entered == kCallerFrames && qualifies(value);
    while (entered-- > 0) Py_LeaveRecursiveCall();
    return ok;
  }

  py::object copy(PyObject *value) {
    if (is_atomic(value)) return kit::borrow(value);
    bool shared = Py_REFCNT(value) > 1 || within_shared_ > 0;
    if (shared) {
      auto seen = memo_.find(value);
      if (seen != memo_.end()) {
        shares_ = true;
        return seen->second;
      }
    }
    py::object made = build(value);
    if (shared) memo_.emplace(value, made);
    return made;
  }

  // What copy.deepcopy makes of keep_going(value, cmd) for an atomic `cmd`: every dictionary level a
  // new tagged level, each time it is reached, every other value a copy. Below a level reached more
  // than once, keep_going's levels share its values, which then have one copy each.
  py::object tagged(PyObject *value, PyObject *cmd, bool top = true) {
    if (!PyDict_Check(value)) return copy(value);
    bool shared = !top && Py_REFCNT(value) > 1;  // the value itself is reached once, whoever holds it
    within_shared_ += shared;
    bool plain = plain_tags();  // before the level is made: setting its tags may run Python code otherwise
    py::dict fresh;
    py::object level = new_cmd_dict(fresh);
    py::object tags = plain ? fresh : py::object(level.attr(KIT_NAME("leaf_dict")));
    PyObject *key, *inner;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &inner)) {
      bool nested = PyDict_Check(inner);
      kit::check(PyDict_SetItem(level.ptr(), key, (nested ? tagged(inner, cmd, false) : copy(inner)).ptr()));
      if (!nested) kit::check(PyDict_SetItem(tags.ptr(), key, cmd));
    }
    within_shared_ -= shared;
    return level;
  }

  // Whether a new level's tags are the table just set on it: the level class sets and reads
  // `leaf_dict` as a plain instance attribute. Looked at once a copy, as no Python code runs meanwhile.
  bool plain_tags() {
    if (plain_tags_ < 0) {
      auto *t = reinterpret_cast<PyTypeObject *>(bound().cmd_dict.ptr());
      plain_tags_ = t->tp_setattro == PyObject_GenericSetAttr && t->tp_getattro == PyObject_GenericGetAttr &&
                    !kit::cpython::type_lookup(t, KIT_NAME("leaf_dict").ptr());
    }
    return plain_tags_ > 0;
  }

  // A CmdDict level of the class as the module defines it, copied, set and freed as a dictionary is.
  static bool is_stock_level(PyObject *value) {
    PyTypeObject *t = Py_TYPE(value);
    return reinterpret_cast<PyObject *>(t) == bound().cmd_dict.ptr() && t->tp_setattro == PyObject_GenericSetAttr &&
           !t->tp_finalize && !t->tp_del &&
           kit::cpython::type_lookup(Py_TYPE(value), KIT_NAME("__deepcopy__").ptr()) == bound().cmd_dict_deepcopy.ptr();
  }

 private:
  static bool enter() {
    if (!Py_EnterRecursiveCall("")) return true;
    PyErr_Clear();  // too deep or circular: copy.deepcopy raises its own error for it
    return false;
  }

 public:
  // Whether a value is a tree of the maker's own containers: exact dictionaries and lists, stock
  // levels, atomic values and keys that hash natively. With `holders`, also whether it is held by
  // nothing but its own places: the value by that many references, every container within it by the
  // one holding it, no weak reference to a level and no level's __dict__ held elsewhere. No one else
  // can then reach any part of it, so changing it in place cannot be told from changing a copy of it
  // that replaces it.
  static bool qualifies(PyObject *value, Py_ssize_t holders = 0) { return TreeCheck().qualifies(value, holders); }

 private:
  // One walk of qualifies(). No Python code runs while it walks, so a level class found stock once, and
  // an attribute name that class was found not to define, stay so for the rest of the walk: each is
  // looked up once a walk rather than once a level.
  class TreeCheck {
   public:
    bool qualifies(PyObject *value, Py_ssize_t holders) {
      if (is_atomic(value)) return true;
      if (holders && Py_REFCNT(value) != holders) return false;
      PyTypeObject *t = Py_TYPE(value);
      bool level = t == &PyDict_Type || stock(value);
      if (!level && t != &PyList_Type) return false;
      if (!enter()) return false;
      Py_ssize_t inner = holders ? 1 : 0;
      bool ok = level ? level_qualifies(value, inner) : list_qualifies(value, inner);
      Py_LeaveRecursiveCall();
      return ok;
    }

   private:
    bool stock(PyObject *value) {
      if (Py_TYPE(value) == stock_type_) return true;
      if (!is_stock_level(value)) return false;
      stock_type_ = Py_TYPE(value);
      return true;
    }

    // Whether the stock level class defines `name` (an exact text).
    bool class_defines(PyTypeObject *t, PyObject *name) {
      if (name == undefined_name_) return false;
      if (kit::cpython::type_lookup(t, name)) return true;
      undefined_name_ = name;
      return false;
    }

    bool list_qualifies(PyObject *list, Py_ssize_t holders) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!qualifies(PyList_GET_ITEM(list, i), holders)) return false;
      return true;
    }

    bool level_qualifies(PyObject *level, Py_ssize_t holders) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(level, &pos, &key, &value))
        if (!plain_key(key) || !qualifies(value, holders)) return false;
      if (PyDict_CheckExact(level)) return true;
      PyTypeObject *t = Py_TYPE(level);  // the stock level class
      if (holders && t->tp_weaklistoffset > 0 &&
          *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(level) + t->tp_weaklistoffset))
        return false;
      PyObject *state = attributes_of(level);
      if (!state) return true;
      if (!PyDict_CheckExact(state) || (holders && Py_REFCNT(state) != 1)) return false;
      pos = 0;
      while (PyDict_Next(state, &pos, &key, &value)) {
        // An attribute the class also defines could be a descriptor whose setter runs Python code.
        if (!PyUnicode_CheckExact(key) || class_defines(t, key) || !qualifies(value, holders)) return false;
        // A change in place writes the tags natively only into a table that is a plain dictionary.
        if (holders && !tag_table(key, value)) return false;
      }
      return true;
    }

    // Whether an attribute is no tag table, or one that is a plain dictionary or None.
    static bool tag_table(PyObject *name, PyObject *value) {
      if (value == Py_None || PyDict_CheckExact(value)) return true;
      return PyUnicode_Compare(name, KIT_NAME("leaf_dict").ptr()) != 0;
    }

    PyTypeObject *stock_type_ = nullptr;
    PyObject *undefined_name_ = nullptr;  // an attribute name the stock level class does not define
  };

  static bool only_atomic_values(PyObject *level) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(level, &pos, &key, &value))
      if (!is_atomic(value)) return false;
    return true;
  }

  py::object build(PyObject *value) {
    if (PyList_CheckExact(value)) {
      const Py_ssize_t n = PyList_GET_SIZE(value);
      py::object copy = kit::checked(PyList_New(n));
      for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(copy.ptr(), i, this->copy(PyList_GET_ITEM(value, i)).release().ptr());
      return copy;
    }
    if (PyDict_CheckExact(value)) {
      if (only_atomic_values(value)) return kit::checked(PyDict_Copy(value));
      py::object copy = kit::checked(kit::cpython::new_presized_dict(PyDict_GET_SIZE(value)));
      fill(copy.ptr(), value);
      return copy;
    }
    // A tagged level: its attributes (leaf_dict) first, then its items, as copying it otherwise does.
    py::object copy = bare_instance(reinterpret_cast<PyObject *>(Py_TYPE(value)));
    if (PyObject *state = attributes_of(value)) {
      PyObject *name, *attribute;
      Py_ssize_t pos = 0;
      while (PyDict_Next(state, &pos, &name, &attribute))
        kit::check(PyObject_SetAttr(copy.ptr(), name, this->copy(attribute).ptr()));
    }
    if (only_atomic_values(value))
      kit::check(PyDict_Merge(copy.ptr(), value, 1));
    else
      fill(copy.ptr(), value);
    return copy;
  }

  void fill(PyObject *copy, PyObject *level) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(level, &pos, &key, &value)) kit::check(PyDict_SetItem(copy, key, this->copy(value).ptr()));
  }

  std::unordered_map<PyObject *, py::object> memo_;
  bool shares_ = false;  // a copy made once went into two places

 public:
  bool shares() const { return shares_; }

 private:
  int plain_tags_ = -1;  // plain_tags(), once known
  int within_shared_ = 0;  // levels reached more than once that enclose the value being copied
};

}  // namespace

py::object tagged_tree_copy(py::handle value, py::handle cmd) {
  if (!is_atomic(cmd) || !copies_natively(value)) return py::object();
  bool shares;
  return copied_tree(value, cmd, shares);
}

py::object copied_tree(py::handle value, py::handle cmd, bool &shares) {
  TreeCopy copier;
  py::object copy = copier.tagged(value.ptr(), cmd.ptr());
  shares = copier.shares();
  return copy;
}

bool runs_no_class_code(PyObject *value) {
  if (PyType_Check(value)) return Py_IS_TYPE(value, &PyType_Type);
  if (is_atomic(value)) return true;
  PyTypeObject *t = Py_TYPE(value);
  return t == &PyDict_Type || t == &PyList_Type || TreeCopy::is_stock_level(value);
}

// Whether merging `b` into `a` (a tree of the maker's own containers) runs no Python code: it reads
// what the merge reads of `b` (each level's items and tags, and the values it compares with those of
// `a`), and goes down where the merge goes down. Values `b` alone has are taken as they are, unread.
class NativeMerge {
 public:
  // The merge counts its levels against the recursion limit: a value deep enough to reach it is left
  // to the merge into a copy, which fails before anything is changed.
  static bool runs_natively(PyObject *a, PyObject *b) {
    int entered = 0;
    for (; entered < TreeCopy::kCallerFrames; ++entered)
      if (Py_EnterRecursiveCall("")) break;
    bool ok = entered == TreeCopy::kCallerFrames && level_merges_natively(a, b);
    if (entered < TreeCopy::kCallerFrames) PyErr_Clear();
    while (entered-- > 0) Py_LeaveRecursiveCall();
    return ok;
  }

 private:
  static bool level_merges_natively(PyObject *a, PyObject *b) {
    if (!readable(b)) return false;
    if (Py_EnterRecursiveCall("")) {
      PyErr_Clear();
      return false;
    }
    bool ok = entries_merge_natively(a, b);
    Py_LeaveRecursiveCall();
    return ok;
  }

  static bool entries_merge_natively(PyObject *a, PyObject *b) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(b, &pos, &key, &value)) {
      if (!plain_key(key)) return false;
      PyObject *mine = PyDict_GetItemWithError(a, key);  // a's keys are plain: no error can come
      if (!mine) continue;
      bool both_levels = PyDict_Check(mine) && PyDict_Check(value);
      if (both_levels ? !level_merges_natively(mine, value) : !TreeCopy::qualifies(value)) return false;
    }
    return true;
  }

  // A level whose items and tags the merge reads without Python code: an exact dictionary, or a stock
  // level whose leaf_dict is a plain dictionary, None or absent.
  static bool readable(PyObject *b) {
    if (PyDict_CheckExact(b)) return true;
    if (!TreeCopy::is_stock_level(b) || Py_TYPE(b)->tp_getattro != PyObject_GenericGetAttr ||
        kit::cpython::type_lookup(Py_TYPE(b), KIT_NAME("leaf_dict").ptr()))
      return false;
    PyObject *tags = nullptr;
    if (kit::cpython::lookup_attr(b, KIT_NAME("leaf_dict").ptr(), &tags) < 0) {
      PyErr_Clear();
      return false;
    }
    bool ok = !tags || tags == Py_None || PyDict_CheckExact(tags);
    Py_XDECREF(tags);
    return ok;
  }
};

bool copies_natively(py::handle value) { return TreeCopy::copies(value.ptr()); }

bool held_alone(py::handle value, Py_ssize_t holders) { return TreeCopy::qualifies(value.ptr(), holders); }

bool merges_in_place(py::handle current, Py_ssize_t holders, py::handle built) {
  return TreeCopy::qualifies(current.ptr(), holders) && NativeMerge::runs_natively(current.ptr(), built.ptr());
}

// copy.deepcopy(value), built natively when the value is a tree of the maker's own containers.
py::object deep_copy_tree(py::handle value) {
  if (!TreeCopy::copies(value.ptr())) return bound().deepcopy(value);
  return TreeCopy().copy(value.ptr());
}

py::object keep_going(py::handle output, py::handle cmd) {
  kit::RecursionGuard guard;
  py::object tagged = new_cmd_dict();
  if (PyDict_Check(output.ptr())) {
    kit::check(PyDict_Merge(tagged.ptr(), output.ptr(), 1));
  } else {
    tagged = bound().cmd_dict(output);
  }
  py::object tags = tagged.attr(KIT_NAME("leaf_dict"));
  for (auto &kv : item_pairs(tagged)) {
    if (PyDict_Check(kv.second.ptr()))
      kit::set_item(tagged, kv.first, keep_going(kv.second, cmd));
    else
      kit::set_item(tags, kv.first, cmd);
  }
  return tagged;
}

// What copy.deepcopy makes of keep_going(value, cmd), in one pass: every dictionary level becomes a
// new tagged level, every other value a deep copy (one memo for the whole value).
py::object tagged_copy(py::handle value, py::handle cmd, py::handle memo) {
  if (!PyDict_Check(value.ptr())) return deep_copy(value, memo);
  kit::RecursionGuard guard(" while copying");
  py::object tag = deep_copy(cmd, memo);
  py::object copy = new_cmd_dict();
  py::object copy_tags = copy.attr(KIT_NAME("leaf_dict"));
  for (auto &kv : level_items(value)) {
    py::object key = deep_copy(kv.first, memo);
    if (PyDict_Check(kv.second.ptr())) {
      kit::set_item(copy, key, tagged_copy(kv.second, cmd, memo));
    } else {
      kit::set_item(copy, key, deep_copy(kv.second, memo));
      kit::set_item(copy_tags, key, tag);
    }
  }
  return copy;
}

py::object list_to_dict(py::handle path, py::handle output, py::handle cmd) {
  py::object result = new_cmd_dict();
  for (auto keys : path) {
    py::object level = result;
    const Py_ssize_t last = py::len(keys) - 1;
    Py_ssize_t position = 0;
    for (auto key : keys) {
      if (position == last) {
        if (PyDict_Check(output.ptr())) {
          kit::set_item(level, key, keep_going(output, cmd));
        } else {
          kit::set_item(level, key, output);
          kit::set_item(level.attr(KIT_NAME("leaf_dict")), key, cmd);
        }
        continue;
      }
      if (!kit::contains(level, key)) kit::set_item(level, key, new_cmd_dict());
      level = kit::get_item(level, key);
      ++position;
    }
  }
  return result;
}

// Merges b into a, level by level; b's value wins where the two differ. Overrides are logged when
// `log` is set and debug lines are on.
py::object merge_dict(py::handle a, py::handle b, bool log) {
  kit::RecursionGuard guard;
  py::object a_tags = leaf_dict_of(a), b_tags = leaf_dict_of(b);
  for (auto &kv : item_pairs(b)) {
    const py::object &key = kv.first, &b_value = kv.second;
    if (!kit::contains(a, key)) {
      kit::set_item(a, key, b_value);
      if (!a_tags.is_none() && !b_tags.is_none() && kit::contains(b_tags, key))
        kit::set_item(a_tags, key, kit::get_item(b_tags, key));
      continue;
    }
    py::object a_value = kit::get_item(a, key);
    if (PyDict_Check(a_value.ptr()) && PyDict_Check(b_value.ptr())) {
      merge_dict(a_value, b_value, log);
      continue;
    }
    if (kit::same_or_equal(a_value, b_value)) continue;
    if (log) log_override(key, a_value, b_value);
    kit::set_item(a, key, b_value);
    retag(a_tags, b_tags, key);
  }
  return kit::borrow(a);
}

void define_module_functions(py::module_ &m) {
  kit::def(m, "_product_dict", {"dicts"}, product_dict);
  kit::def(m, "_merge_dict", {"a", "b", kit::arg("path", py::none())},
           [](kit::Args &a) { return merge_dict(a[0], a[1]); }, "merges b into a for as many level as there is");
}

void define_cmd_dict(py::module_ &m) {
  py::object dict_type = kit::borrow(reinterpret_cast<PyObject *>(&PyDict_Type));
  kit::Class cls(m, "CmdDict", kit::bases(dict_type));
  cls.def("__init__", kit::slots<CmdDictInitArg>({"self", kit::varargs(), kit::varkw()}), cmd_dict_init);
  cls.def("__deepcopy__", {"self", kit::arg("memo", py::none())}, cmd_dict_deepcopy);
  bound().cmd_dict = cls.finish();
  bound().cmd_dict_deepcopy = kit::borrow(
      kit::cpython::type_lookup(reinterpret_cast<PyTypeObject *>(bound().cmd_dict.ptr()), KIT_NAME("__deepcopy__").ptr()));

  kit::def(m, "keep_going", {"output", "cmd"}, [](kit::Args &a) { return keep_going(a[0], a[1]); },
           "Recursively loop over the dict until we reach the deepest level\n"
           "then we assing the cmd to the dictionary keys.");
  kit::def(m, "_list_to_dict", {"path", "output", "cmd"}, [](kit::Args &a) { return list_to_dict(a[0], a[1], a[2]); },
           "From a list create a dictionary structure\n\nLast value of the list is the value of the dictionary");
}

}  // namespace maker

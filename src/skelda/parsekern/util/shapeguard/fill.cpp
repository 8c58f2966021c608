// Defaults and fallbacks: collected from the plain dictionaries of a schema, then added to the data
// where the data lacks them, with wildcard levels of the schema expanded over the data's own keys.
//
// A key counts as present when the data holds it, whatever its value, so nothing the data holds is
// ever overwritten; schema keys are compared with data keys literally (an Optional or Required key
// by its text), and only `Any` stands for every key. A wildcard level is filled only with the keys
// that the data has at that very place, so no entry is invented under a parent that lacks it, and
// without the keys that another schema key of that level names (validation gives them to it); a
// key that names no single data key (a type, a converter) leads to no place at all. A fallback's
// source is a leaf of the data (a nested dictionary is none), placed as the data holds it.
#include <algorithm>
#include <unordered_set>

#include "engine.hpp"

namespace shapeguard {
namespace {

using Keys = std::vector<py::object>;

struct Leaf {
  Keys path;
  py::object value;
};

// The leaves of a nested dictionary (non-empty dictionaries are walked, everything else is a leaf)
// that are instances of `kind`, or all of them when `kind` is null.
void collect_leaves(py::handle node, PyObject *kind, Keys &prefix, std::vector<Leaf> &out) {
  kit::RecursionGuard guard(" while flattening a dictionary");
  for (auto &[key, value] : kit::dict_items(node)) {  // an isinstance test may run a value's own code
    bool branch = PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0;
    if (!branch && kind && !kit::has_type(value, kind)) continue;
    prefix.push_back(key);
    if (branch)
      collect_leaves(value, kind, prefix, out);
    else
      out.push_back({prefix, value});
    prefix.pop_back();
  }
}

std::vector<Leaf> leaves_of(py::handle tree, PyObject *kind = nullptr) {
  std::vector<Leaf> out;
  Keys prefix;
  collect_leaves(tree, kind, prefix, out);
  return out;
}

py::tuple tuple_of(const Keys &keys) {
  py::tuple out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out[i] = keys[i];
  return out;
}

// Stores `value` at `path` of a nested dictionary, making the dictionaries on the way.
void put(py::dict &root, const Keys &path, py::handle value) {
  py::object node = root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    PyObject *child = PyDict_GetItemWithError(node.ptr(), path[i].ptr());
    if (!child && PyErr_Occurred()) throw py::error_already_set();
    if (!child || !PyDict_Check(child)) {
      py::dict fresh;
      node[path[i]] = fresh;
      node = fresh;
    } else {
      node = kit::borrow(child);
    }
  }
  node[path.back()] = value;
}


// The leaf at a key path of the data, or none when the data holds no leaf there (a nested
// dictionary is no leaf, as in the flattened form of the data).
py::object leaf_at(py::handle data, py::handle path) {
  py::object node = kit::borrow(data);
  py::list key_list = kit::new_list(path);
  if (key_list.empty()) return py::object();
  for (py::handle key : key_list) {
    if (!PyDict_Check(node.ptr())) return py::object();
    PyObject *child = PyDict_GetItemWithError(node.ptr(), key.ptr());
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    node = kit::borrow(child);
  }
  if (PyDict_Check(node.ptr()) && PyDict_GET_SIZE(node.ptr()) > 0) return py::object();
  return node;
}

// A schema key standing for every data key: Any, also when wrapped in an Optional.
bool is_wildcard(py::handle key) { return is_any(key) || is_any(unwrap_key(key)); }

// A schema key (unwrapped) that names one data key; a type, a converter or another schema object
// stands for many keys and names none, so nothing can be placed below it.
bool names_a_key(py::handle key) {
  return is_plain_key(key) || (!PyCallable_Check(key.ptr()) && !kit::has_type(key, names().Schema));
}

// The data keys that the schema keys of one level name, wildcards left out.
py::set named_keys(py::handle level) {
  py::set named;
  for (auto &[key, value] : kit::dict_items(level)) {  // the tests below run Python code that may change the level
    py::object data_key = unwrap_key(key);
    if (!is_wildcard(key) && names_a_key(data_key)) kit::add(named, data_key);
  }
  return named;
}

// Adds values to a copy of the data. Only dictionaries of the copy are written to: with `fresh` the
// copy holds new dictionaries throughout; otherwise a dictionary of the data is copied when a key is
// first added below it, and the rest is shared with the data.
class Filler {
 public:
  // `schema`: the dictionary schema whose keys the paths follow (none when there is none).
  Filler(py::handle schema, py::handle data, bool fresh)
      : schema_(kit::borrow(schema)), data_(kit::borrow(data)), all_owned_(fresh) {
    root_ = fresh ? copy_tree(data) : kit::borrow(data);
  }
  py::object result() const { return root_; }

  // Adds the value for every concrete path that `path` stands for and the data lacks. `make` gives
  // the value for one place, or none when there is nothing to add.
  template <class Make>
  void place(const Keys &path, Make &make) {
    size_t wildcards_end = 0;
    for (size_t i = 0; i < path.size(); ++i)
      if (is_wildcard(path[i])) wildcards_end = i + 1;
    Keys concrete;
    claimed_ = claimed_keys(path);
    expand(data_, path, 0, wildcards_end, concrete, make);
  }

 private:
  // For each wildcard level of `path`, the data keys that another schema key of that level names:
  // validation gives such a key to that schema key, never to the wildcard, so nothing of the
  // wildcard's belongs below it.
  std::vector<py::object> claimed_keys(const Keys &path) const {
    std::vector<py::object> claimed(path.size());
    py::object level = schema_;
    for (size_t i = 0; i < path.size() && level && PyDict_Check(level.ptr()); ++i) {
      if (is_wildcard(path[i])) claimed[i] = named_keys(level);
      level = kit::subscript_or_empty(level, path[i]);
    }
    return claimed;
  }

  // Walks the original data along `path`, taking at each wildcard level every key the data has there.
  template <class Make>
  void expand(py::handle node, const Keys &path, size_t i, size_t wildcards_end, Keys &concrete, Make &make) {
    if (i >= wildcards_end) {
      size_t mark = concrete.size();
      for (size_t j = i; j < path.size(); ++j) concrete.push_back(unwrap_key(path[j]));
      bool named = std::all_of(concrete.begin() + mark, concrete.end(), [](auto &key) { return names_a_key(key); });
      if (named) insert(concrete, make);
      concrete.resize(mark);
      return;
    }
    if (!PyDict_Check(node.ptr())) return;
    if (is_wildcard(path[i])) {
      // Each entry held before its key is hashed: its own hash or equality may change the data.
      for (auto &[key, child] : kit::dict_items(node)) {
        if (claimed_[i] && kit::contains(claimed_[i], key)) continue;
        concrete.push_back(key);
        expand(child, path, i + 1, wildcards_end, concrete, make);
        concrete.pop_back();
      }
      return;
    }
    py::object key = unwrap_key(path[i]);
    if (!names_a_key(key)) return;
    PyObject *child = PyDict_GetItemWithError(node.ptr(), key.ptr());
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    py::object held = kit::borrow(child);
    concrete.push_back(key);
    expand(held, path, i + 1, wildcards_end, concrete, make);
    concrete.pop_back();
  }

  // Adds the value at `keys` unless the key is present or a value that is no dictionary holds a
  // place on the way.
  template <class Make>
  void insert(const Keys &keys, Make &make) {
    if (keys.empty()) return;
    size_t depth = 0;
    py::object node = root_;  // held: a key's equality, run by the lookup below, may drop the entry
    for (; depth < keys.size(); ++depth) {
      if (!PyDict_Check(node.ptr())) return;
      PyObject *child = PyDict_GetItemWithError(node.ptr(), keys[depth].ptr());
      if (!child) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      node = kit::borrow(child);
    }
    if (depth == keys.size()) return;
    py::object value = make();
    if (!value) return;
    py::object current = own_root();
    for (size_t i = 0; i < depth; ++i) current = own_child(current, keys[i]);
    for (size_t i = depth; i + 1 < keys.size(); ++i) {
      py::dict fresh;
      owned_.insert(fresh.ptr());
      current[keys[i]] = fresh;
      current = fresh;
    }
    current[keys.back()] = value;
  }

  bool owned(py::handle dict) const { return all_owned_ || owned_.count(dict.ptr()) > 0; }

  py::object own_root() {
    if (!owned(root_)) {
      root_ = kit::checked(PyDict_Copy(root_.ptr()));
      owned_.insert(root_.ptr());
    }
    return root_;
  }

  py::object own_child(py::handle parent, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(parent.ptr(), key.ptr());
    if (!found || !PyDict_Check(found)) {  // the walk just found it: only a key that changed its hash
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    py::object child = kit::borrow(found);
    if (owned(child)) return child;
    py::object copy = kit::checked(PyDict_Copy(child.ptr()));
    owned_.insert(copy.ptr());
    kit::check(PyDict_SetItem(parent.ptr(), key.ptr(), copy.ptr()));
    return copy;
  }

  py::object schema_, data_, root_;
  std::vector<py::object> claimed_;
  bool all_owned_;
  std::unordered_set<PyObject *> owned_;
};

// Resolves chains of fallbacks in place: each marker ends up with the source of the last marker of
// its chain. A marker that comes to fall back to its own source's source is a loop.
void resolve_chains(const std::vector<std::pair<py::tuple, py::object>> &pairs) {
  const py::handle fallback = KIT_NAME("fallback");
  for (;;) {
    py::list paths, objs;
    py::set sources;
    for (auto &[path, marker] : pairs) {
      paths.append(path);
      objs.append(marker);
      kit::add(sources, kit::get_attr(marker, fallback));
    }
    py::set known(paths);
    if (!kit::truth(known & sources)) return;
    for (py::handle marker : objs) {
      py::object source = kit::get_attr(marker, fallback);
      Py_ssize_t at = PySequence_Index(paths.ptr(), source.ptr());
      if (at < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        continue;
      }
      py::object next = kit::get_attr(objs[at], fallback);
      if (kit::equal(source, next)) {
        Py_ssize_t own = PySequence_Index(objs.ptr(), marker.ptr());
        if (own < 0) throw py::error_already_set();
        kit::raise(names().SchemaFallbackLoopError, py::make_tuple(source, paths[own]));
      }
      kit::set_attr(marker, fallback, next);
    }
  }
}

// The override of `name` on the owner's class, or none when the class keeps the module's own.
py::object replaced_method(py::handle owner, py::handle name, PyObject *ours) {
  if (!owner) return py::object();
  py::object method = kit::get_attr(type_of(owner), name);
  if (method.ptr() == ours) return py::object();
  return kit::get_attr(owner, name);
}

py::object collected_defaults(py::handle owner, py::handle schema, py::handle schema_type) {
  if (py::object method = replaced_method(owner, KIT_NAME("collect_defaults"), names().collect_defaults))
    return method();
  return collect_defaults(schema, schema_type);
}

py::object collected_fallbacks(py::handle owner, py::handle schema, py::handle schema_type) {
  if (py::object method = replaced_method(owner, KIT_NAME("collect_fallbacks"), names().collect_fallbacks))
    return method();
  return collect_fallbacks(schema, schema_type);
}

}  // namespace

py::object copy_tree(py::handle node) {
  kit::RecursionGuard guard(" while copying a dictionary");
  py::dict out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(node.ptr(), &pos, &key, &value)) {
    // Hashing a key runs its own code, which may empty this dictionary or the one holding it: the
    // key and the nested dictionary being copied are held for the whole step.
    py::object held_key = kit::borrow(key), held_value = kit::borrow(value);
    py::object copy = PyDict_Check(value) ? copy_tree(held_value) : held_value;
    kit::check(PyDict_SetItem(out.ptr(), held_key.ptr(), copy.ptr()));
  }
  return std::move(out);
}

py::object placed_copy(py::handle value) {
  PyObject *v = value.ptr();
  if (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0) return py::list();
  if (PyDict_CheckExact(v) && PyDict_GET_SIZE(v) == 0) return py::dict();
  if (PyList_Check(v) || PyDict_Check(v) || PySet_Check(v)) return kit::borrow(names().deepcopy)(value);
  return kit::borrow(value);
}

py::object default_of(py::handle marker) {
  py::object method = kit::get_attr(type_of(marker), KIT_NAME("validate"));
  if (method.ptr() == names().default_validate) return placed_copy(kit::get_attr(marker, KIT_NAME("default")));
  return kit::get_attr(marker, KIT_NAME("validate"))(py::none());
}

py::object collect_defaults(py::handle schema, py::handle schema_type) {
  if (subclass_of(schema_type, reinterpret_cast<PyObject *>(&PyDict_Type))) {
    py::dict defaults;
    for (const Leaf &leaf : leaves_of(schema, names().Default)) put(defaults, leaf.path, default_of(leaf.value));
    return std::move(defaults);
  }
  if (subclass_of(schema_type, names().Default)) return default_of(schema);
  return py::none();
}

py::object collect_fallbacks(py::handle schema, py::handle schema_type) {
  if (subclass_of(schema_type, reinterpret_cast<PyObject *>(&PyDict_Type))) {
    std::vector<std::pair<py::tuple, py::object>> pairs;
    for (const Leaf &leaf : leaves_of(schema, names().Fallback)) {
      py::tuple path = tuple_of(leaf.path);
      py::object source = kit::get_attr(leaf.value, KIT_NAME("fallback"));
      if (kit::equal(source, path)) kit::raise(names().SchemaFallbackLoopError, py::make_tuple(source, path));
      pairs.emplace_back(path, leaf.value);
    }
    resolve_chains(pairs);
    py::dict fallbacks;
    for (auto &[path, marker] : pairs) {
      Keys keys;
      for (py::handle key : path) keys.push_back(kit::borrow(key));
      put(fallbacks, keys, marker);
    }
    return std::move(fallbacks);
  }
  if (subclass_of(schema_type, names().Fallback)) return kit::borrow(schema);
  return py::none();
}

py::object add_defaults(py::handle schema, py::handle defaults, py::handle data, bool fresh) {
  if (!PyDict_Check(data.ptr())) return kit::borrow(data);
  Filler filler(schema, data, fresh);
  for (const Leaf &leaf : leaves_of(defaults)) {
    auto make = [&leaf] { return placed_copy(leaf.value); };
    filler.place(leaf.path, make);
  }
  return filler.result();
}

py::object add_fallbacks(py::handle schema, py::handle fallbacks, py::handle data, bool fresh) {
  if (!PyDict_Check(data.ptr())) return kit::borrow(data);
  Filler filler(schema, data, fresh);
  for (const Leaf &leaf : leaves_of(fallbacks)) {
    // The source is looked up once, when the first place needs it; without it nothing is added.
    // Its value object itself goes to every place, as the data holds it.
    bool looked = false;
    py::object source;
    auto make = [&]() -> py::object {
      if (!looked) {
        source = leaf_at(data, kit::get_attr(leaf.value, KIT_NAME("fallback")));
        looked = true;
      }
      return source;
    };
    filler.place(leaf.path, make);
  }
  return filler.result();
}

py::object defaults_applied(py::handle owner, py::handle schema, py::handle schema_type, py::handle data,
                            bool fresh, bool *kept) {
  py::object defaults = collected_defaults(owner, schema, schema_type);
  if (data.is_none()) return defaults;
  if (!PyDict_Check(defaults.ptr())) return kit::borrow(data);
  // A dictionary schema's validation builds new dictionaries level by level, so only the dictionaries
  // that receive a default need copying for it; any other schema gets the data rebuilt throughout.
  if (!subclass_of(schema_type, reinterpret_cast<PyObject *>(&PyDict_Type))) fresh = true;
  if (kept) *kept = !fresh;
  if (!fresh && PyDict_GET_SIZE(defaults.ptr()) == 0) return kit::borrow(data);
  return add_defaults(schema, defaults, data, fresh);
}

py::object fallbacks_applied(py::handle owner, py::handle schema, py::handle schema_type, py::handle data,
                             bool fresh) {
  py::object fallbacks = collected_fallbacks(owner, schema, schema_type);
  if (!kit::truth(fallbacks) || !PyDict_Check(fallbacks.ptr())) return kit::borrow(data);
  return add_fallbacks(schema, fallbacks, data, fresh);
}

py::object apply_defaults(py::handle owner, py::handle schema, py::handle schema_type, py::handle data, bool fresh,
                          bool *kept) {
  if (py::object method = replaced_method(owner, KIT_NAME("apply_defaults"), names().apply_defaults))
    return method(data);
  return defaults_applied(owner, schema, schema_type, data, fresh, kept);
}

py::object apply_fallback(py::handle owner, py::handle schema, py::handle schema_type, py::handle data, bool fresh) {
  if (py::object method = replaced_method(owner, KIT_NAME("apply_fallback"), names().apply_fallback))
    return method(data);
  return fallbacks_applied(owner, schema, schema_type, data, fresh);
}

}  // namespace shapeguard

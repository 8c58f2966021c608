// `_get_node_ids`: the node ids that a loaded revisions record lists for a top key and feature,
// memoised for the life of the process as `functools.lru_cache(maxsize=128)` memoises a function:
// the same keys, the same least-recently-used order and eviction, the same `cache_info()`,
// `cache_clear()`, `cache_parameters()` and `__wrapped__`. The memo is native so that a lookup,
// which asks it once per walk, calls no Python-level wrapper: the walk asks `memoised_node_ids`
// directly while the module's `_get_node_ids` is this memo.
#include <cstdint>
#include <vector>

#include "package.hpp"

namespace package {
namespace {

constexpr Py_ssize_t kMaxSize = 128;

// The uncached function: "features", then the feature, then "commands", then the top key.
py::object read_node_ids(py::handle top, py::handle feature);

// The memo: keys to slots in a dict (as lru_cache keys its own dict), the slots a ring in use
// order, least recently used first.
class NodeIdsMemo {
 public:
  py::object call(py::handle key, py::handle top, py::handle feature, kit::Args *general);
  py::object info() const;
  void clear();

 private:
  struct Slot {
    py::object key, result;
    Py_hash_t hash = 0;  // the key's, taken when it was stored
    size_t newer = 0, older = 0;
    bool linked = false;  // in the ring (a slot being reused is out of it)
  };
  bool find(py::handle key, Py_hash_t hash, size_t &slot);
  void store(py::handle key, Py_hash_t hash, const py::object &result);
  void use(size_t slot);
  void unlink(size_t slot);
  void link_newest(size_t slot);
  size_t take_slot();

  py::dict cache_;      // key -> slot number
  std::vector<Slot> slots_;
  size_t oldest_ = 0, newest_ = 0, linked_ = 0;  // the ring's ends and length
  Py_ssize_t hits_ = 0, misses_ = 0;
  uint64_t generation_ = 0;  // counts the clears
};

NodeIdsMemo &memo() {
  static auto *held = new NodeIdsMemo();
  return *held;
}

// The object that `_get_node_ids` names while the module keeps its own memo.
py::object &stock_memo() {
  static auto *held = new py::object();
  return *held;
}

// The function the memo calls on a miss (`__wrapped__`).
py::object &uncached_function() {
  static auto *held = new py::object();
  return *held;
}

// lru_cache's key for a call: the arguments' tuple; with keywords, followed by a mark and the
// keywords' names and values in turn; a single text or int argument is its own key.
py::object make_key(py::tuple args, py::dict kwargs) {
  static auto *kwd_mark = new py::object(kit::builtin("object")());
  if (PyDict_GET_SIZE(kwargs.ptr()) == 0) {
    if (PyTuple_GET_SIZE(args.ptr()) == 1) {
      PyObject *only = PyTuple_GET_ITEM(args.ptr(), 0);
      if (PyUnicode_CheckExact(only) || PyLong_CheckExact(only)) return kit::borrow(only);
    }
    return std::move(args);
  }
  py::list parts = kit::new_list(args);
  kit::append(parts, *kwd_mark);
  for (auto item : kwargs) {
    kit::append(parts, item.first);
    kit::append(parts, item.second);
  }
  return kit::checked(PySequence_Tuple(parts.ptr()));
}

// The key is hashed once per call, as lru_cache hashes it; an old key's hash is the one kept with it.
py::object NodeIdsMemo::call(py::handle key, py::handle top, py::handle feature, kit::Args *general) {
  const Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw py::error_already_set();
  size_t slot;
  if (find(key, hash, slot)) {
    ++hits_;
    py::object result = slots_[slot].result;
    use(slot);
    return result;
  }
  ++misses_;
  py::object result = general ? uncached_function()(*general->tuple_at(0), **general->dict_at(1)) : read_node_ids(top, feature);
  // The call may have run Python code that filled the same key meanwhile: that entry stays.
  if (!find(key, hash, slot)) store(key, hash, result);
  return result;
}

// Whether the memo holds `key`, in `slot`. A key's own comparison may run Python code that clears
// the memo: the dict is held for the lookup, and what it found then belongs to no slot in use.
bool NodeIdsMemo::find(py::handle key, Py_hash_t hash, size_t &slot) {
  py::dict cache = cache_;
  uint64_t generation = generation_;
  PyObject *found = kit::cpython::dict_get_known_hash(cache.ptr(), key.ptr(), hash);
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  slot = PyLong_AsSize_t(found);
  return generation == generation_ && slot < slots_.size() && slots_[slot].linked;
}

// Keeps the result as the most recently used; taking out an old key or putting in the new one may
// compare keys, so a memo cleared meanwhile is not written with a slot of before.
void NodeIdsMemo::store(py::handle key, Py_hash_t hash, const py::object &result) {
  for (;;) {
    uint64_t generation = generation_;
    size_t slot = take_slot();
    if (generation != generation_) continue;
    slots_[slot].key = py::reinterpret_borrow<py::object>(key);
    slots_[slot].result = result;
    slots_[slot].hash = hash;
    py::dict cache = cache_;
    kit::check(kit::cpython::dict_set_known_hash(cache.ptr(), key.ptr(), py::int_(slot).ptr(), hash));
    if (generation == generation_) link_newest(slot);
    return;
  }
}

// A new slot while there is room, else the least recently used one, its key taken out of the dict.
size_t NodeIdsMemo::take_slot() {
  if (static_cast<Py_ssize_t>(slots_.size()) < kMaxSize || linked_ == 0) {
    slots_.emplace_back();
    return slots_.size() - 1;
  }
  size_t slot = oldest_;
  unlink(slot);
  py::object key = std::move(slots_[slot].key), result = std::move(slots_[slot].result);
  py::dict cache = cache_;
  kit::check(kit::cpython::dict_del_known_hash(cache.ptr(), key.ptr(), slots_[slot].hash));
  return slot;
}

// A slot found again becomes the most recently used.
void NodeIdsMemo::use(size_t slot) {
  if (!slots_[slot].linked || slot == newest_) return;
  unlink(slot);
  link_newest(slot);
}

void NodeIdsMemo::unlink(size_t slot) {
  Slot &s = slots_[slot];
  if (!s.linked) return;
  s.linked = false;
  --linked_;
  if (slot == oldest_) oldest_ = s.newer;
  else slots_[s.older].newer = s.newer;
  if (slot == newest_) newest_ = s.older;
  else slots_[s.newer].older = s.older;
}

void NodeIdsMemo::link_newest(size_t slot) {
  Slot &s = slots_[slot];
  s.linked = true;
  if (linked_++ == 0) {
    oldest_ = newest_ = slot;
    return;
  }
  s.older = newest_;
  slots_[newest_].newer = slot;
  newest_ = slot;
}

py::object NodeIdsMemo::info() const {
  static auto *cache_info = new py::object(kit::import_from("functools", "_CacheInfo"));
  return (*cache_info)(hits_, misses_, kMaxSize, PyDict_GET_SIZE(cache_.ptr()));
}

// Everything held is let go after the memo no longer points to it.
void NodeIdsMemo::clear() {
  std::vector<Slot> dropped = std::move(slots_);
  py::dict old = std::move(cache_);
  slots_.clear();
  cache_ = py::dict();
  linked_ = 0;
  hits_ = misses_ = 0;
  ++generation_;
}

// mapping.get(key, <a new container>); a plain dict that holds the key makes none.
template <class Make>
py::object get_or_new(py::handle mapping, py::handle key, Make make) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return kit::borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return make();
  }
  return kit::call_method(mapping, KIT_NAME("get"), key, make());
}

py::object read_node_ids(py::handle top, py::handle feature) {
  py::object features = kit::get_item(loaded_packages(), KIT_NAME("features"));
  if (features.is_none()) return py::list();
  auto new_dict = [] { return py::object(py::dict()); };
  py::object entry = get_or_new(features, feature, new_dict);
  py::object commands = get_or_new(entry, KIT_NAME("commands"), new_dict);
  return get_or_new(commands, top, [] { return py::object(py::list()); });
}

}  // namespace

py::object memoised_node_ids(py::handle get_node_ids, py::handle top, py::handle feature) {
  if (!get_node_ids.is(stock_memo())) return py::object();
  py::tuple key = py::make_tuple(top, feature);
  return memo().call(key, top, feature, nullptr);
}

void define_node_ids(py::module_ &m) {
  uncached_function() = kit::function("_get_node_ids", {"top", "feature"},
                                     [](kit::Args &a) { return read_node_ids(a[0], a[1]); }, nullptr, m.attr("__name__"));
  py::object fn = kit::function("_get_node_ids", {kit::varargs(), kit::varkw()}, [](kit::Args &a) -> py::object {
    py::object key = make_key(a.tuple_at(0), a.dict_at(1));
    return memo().call(key, py::handle(), py::handle(), &a);
  }, nullptr, m.attr("__name__"));
  fn.attr("__wrapped__") = uncached_function();
  fn.attr("cache_info") = kit::function("_get_node_ids.cache_info", {}, [](kit::Args &) { return memo().info(); },
                                        nullptr, m.attr("__name__"));
  fn.attr("cache_clear") = kit::function("_get_node_ids.cache_clear", {}, [](kit::Args &) -> py::object {
    memo().clear();
    return py::none();
  }, nullptr, m.attr("__name__"));
  fn.attr("cache_parameters") = kit::function("_get_node_ids.cache_parameters", {}, [](kit::Args &) -> py::object {
    py::dict parameters;
    parameters["maxsize"] = kMaxSize;
    parameters["typed"] = false;
    return std::move(parameters);
  }, nullptr, m.attr("__name__"));
  stock_memo() = fn;
  m.attr("_get_node_ids") = fn;
}

}  // namespace package

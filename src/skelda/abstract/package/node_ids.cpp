// `_get_node_ids`: the node ids that a loaded revisions record lists for a top key and feature,
// memoised for the life of the process as `functools.lru_cache(maxsize=128)` memoises a function:
// the same keys, the same least-recently-used order and eviction, the same `cache_info()`,
// `cache_clear()`, `cache_parameters()` and `__wrapped__`. The memo is native so that a lookup,
// which asks it once per walk, calls no Python-level wrapper: the walk asks `memoised_node_ids`
// directly while the module's `_get_node_ids` is this memo, with the pair (top, feature) as it is,
// neither building the key's tuple nor going through a dict.
#include <cstdint>
#include <vector>

#include "package.hpp"

namespace package {
namespace {

constexpr Py_ssize_t kMaxSize = 128;

// The uncached function: "features", then the feature, then "commands", then the top key.
py::object read_node_ids(py::handle top, py::handle feature);

// A key as lru_cache compares it: one text or int (a single such argument is its own key), or the
// items of a tuple (the arguments, then with keywords a mark and the keywords' names and values).
// The walk's pair (top, feature) is the items of a tuple that is never built.
struct KeyView {
  PyObject *single = nullptr;
  PyObject *const *items = nullptr;
  Py_ssize_t count = 0;

  static KeyView of_key(PyObject *key) {
    KeyView view;
    if (PyTuple_CheckExact(key)) {
      view.items = &PyTuple_GET_ITEM(key, 0);
      view.count = PyTuple_GET_SIZE(key);
    } else {
      view.single = key;
    }
    return view;
  }
  // The pair (items[0], items[1]), as the tuple of the two would be seen.
  static KeyView of_pair(PyObject *const *items) {
    KeyView view;
    view.items = items;
    view.count = 2;
    return view;
  }
};

// stored == probe as a dict compares two such keys: a text or an int never equals a tuple (neither
// side answers, and they are not one object), tuples equal item by item, stored item first, then
// by length. Either side's __eq__ may run Python code; -1 with an error set.
int keys_equal(const KeyView &stored, const KeyView &probe) {
  if (stored.single || probe.single) {
    if (!stored.single || !probe.single) return 0;
    return PyObject_RichCompareBool(stored.single, probe.single, Py_EQ);
  }
  const Py_ssize_t common = stored.count < probe.count ? stored.count : probe.count;
  for (Py_ssize_t i = 0; i < common; ++i) {
    int equal = PyObject_RichCompareBool(stored.items[i], probe.items[i], Py_EQ);
    if (equal <= 0) return equal;
  }
  return stored.count == probe.count;
}

// The memo: slots chained by hash in a table of buckets, and a ring in use order, least recently
// used first. A key's comparison may run Python code that changes the memo (clears it, or calls it
// again): a lookup then starts over, as a dict's does. Nothing else that changes the memo runs
// Python code: what an evicted slot held is let go only once the memo is whole again.
class NodeIdsMemo {
 public:
  // The walk's call, keyed by the pair.
  py::object call_pair(py::handle top, py::handle feature);
  // A call through `_get_node_ids(...)`, keyed as lru_cache keys it.
  py::object call_general(py::handle key, kit::Args &general);
  py::object info() const;
  void clear();

 private:
  struct Slot {
    py::object key;           // null for the walk's pair, kept as `top` and `feature`
    py::object top, feature;
    py::object result;
    Py_hash_t hash = 0;       // the key's, taken when it was stored
    int32_t chain = -1;       // the next slot of the same bucket
    int32_t newer = -1, older = -1;
  };
  // What an evicted slot held, let go once the memo is whole again.
  struct Released {
    py::object key, top, feature, result;
  };
  static constexpr size_t kBuckets = 256;
  static size_t bucket(Py_hash_t hash) { return (static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 56; }

  template <class Miss>
  py::object call(const KeyView &probe, Py_hash_t hash, Miss miss, py::handle key, py::handle top, py::handle feature);
  int32_t find(const KeyView &probe, Py_hash_t hash);
  void store(py::handle key, py::handle top, py::handle feature, Py_hash_t hash, const py::object &result,
             Released &released);
  int32_t take_slot(Released &released);
  void use(int32_t slot);
  void unlink(int32_t slot);
  void link_newest(int32_t slot);
  void unchain(int32_t slot);

  std::vector<Slot> slots_;
  std::vector<int32_t> buckets_ = std::vector<int32_t>(kBuckets, -1);
  int32_t oldest_ = -1, newest_ = -1;
  Py_ssize_t size_ = 0, hits_ = 0, misses_ = 0;
  uint64_t changes_ = 0;  // counts every change of the entries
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

// hash((top, feature)), each item hashed once, as lru_cache hashes the key.
Py_hash_t pair_hash(py::handle top, py::handle feature) {
  Py_hash_t lanes[2];
  if ((lanes[0] = PyObject_Hash(top.ptr())) == -1 || (lanes[1] = PyObject_Hash(feature.ptr())) == -1)
    throw py::error_already_set();
  return kit::cpython::tuple_hash(lanes, 2);
}

py::object NodeIdsMemo::call_pair(py::handle top, py::handle feature) {
  const Py_hash_t hash = pair_hash(top, feature);
  PyObject *const items[] = {top.ptr(), feature.ptr()};
  return call(KeyView::of_pair(items), hash, [&] { return read_node_ids(top, feature); }, py::handle(), top, feature);
}

py::object NodeIdsMemo::call_general(py::handle key, kit::Args &general) {
  const Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw py::error_already_set();
  return call(KeyView::of_key(key.ptr()), hash,
              [&] { return uncached_function()(*general.tuple_at(0), **general.dict_at(1)); }, key, py::handle(),
              py::handle());
}

// The key is hashed once per call, as lru_cache hashes it; an old key's hash is the one kept with it.
template <class Miss>
py::object NodeIdsMemo::call(const KeyView &probe, Py_hash_t hash, Miss miss, py::handle key, py::handle top,
                             py::handle feature) {
  int32_t slot = find(probe, hash);
  if (slot >= 0) {
    ++hits_;
    py::object result = slots_[slot].result;
    use(slot);
    return result;
  }
  ++misses_;
  py::object result = miss();
  // The call may have run Python code that filled the same key meanwhile: that entry stays.
  if (find(probe, hash) < 0) {
    Released released;
    store(key, top, feature, hash, result, released);
  }
  return result;
}

// The slot holding the key, or -1. A slot's key is compared from objects held here: the comparison
// may clear the memo or fill it, moving its slots.
int32_t NodeIdsMemo::find(const KeyView &probe, Py_hash_t hash) {
  for (;;) {
    const uint64_t changes = changes_;
    bool changed = false;
    for (int32_t slot = buckets_[bucket(hash)]; slot >= 0; slot = slots_[slot].chain) {
      if (slots_[slot].hash != hash) continue;
      const Slot &s = slots_[slot];
      py::object key = s.key, top = s.top, feature = s.feature;
      PyObject *const pair[] = {top.ptr(), feature.ptr()};
      int equal = keys_equal(key ? KeyView::of_key(key.ptr()) : KeyView::of_pair(pair), probe);
      if (equal < 0) throw py::error_already_set();
      if (changes != changes_) {
        changed = true;
        break;
      }
      if (equal) return slot;
    }
    if (!changed) return -1;
  }
}

// Keeps the result as the most recently used, in a new slot while the memo is not full, else in
// the least recently used one.
void NodeIdsMemo::store(py::handle key, py::handle top, py::handle feature, Py_hash_t hash,
                        const py::object &result, Released &released) {
  const int32_t slot = take_slot(released);
  Slot &s = slots_[slot];
  s.key = py::reinterpret_borrow<py::object>(key);
  s.top = py::reinterpret_borrow<py::object>(top);
  s.feature = py::reinterpret_borrow<py::object>(feature);
  s.result = result;
  s.hash = hash;
  const size_t b = bucket(hash);
  s.chain = buckets_[b];
  buckets_[b] = slot;
  ++size_;
  ++changes_;
  link_newest(slot);
}

// A new slot while the memo is not full, else the least recently used entry's, taken out with what it
// held moved to `released`.
int32_t NodeIdsMemo::take_slot(Released &released) {
  if (size_ < kMaxSize) {
    slots_.emplace_back();
    return static_cast<int32_t>(slots_.size() - 1);
  }
  const int32_t slot = oldest_;
  unlink(slot);
  unchain(slot);
  Slot &s = slots_[slot];
  released = {std::move(s.key), std::move(s.top), std::move(s.feature), std::move(s.result)};
  --size_;
  ++changes_;
  return slot;
}

// A slot found again becomes the most recently used.
void NodeIdsMemo::use(int32_t slot) {
  if (slot == newest_) return;
  unlink(slot);
  link_newest(slot);
}

void NodeIdsMemo::unlink(int32_t slot) {
  Slot &s = slots_[slot];
  if (slot == oldest_) oldest_ = s.newer;
  else slots_[s.older].newer = s.newer;
  if (slot == newest_) newest_ = s.older;
  else slots_[s.newer].older = s.older;
  s.newer = s.older = -1;
}

void NodeIdsMemo::link_newest(int32_t slot) {
  Slot &s = slots_[slot];
  s.older = newest_;
  s.newer = -1;
  if (newest_ >= 0) slots_[newest_].newer = slot;
  else oldest_ = slot;
  newest_ = slot;
}

// Takes the slot out of its bucket's chain.
void NodeIdsMemo::unchain(int32_t slot) {
  int32_t *link = &buckets_[bucket(slots_[slot].hash)];
  while (*link != slot) link = &slots_[*link].chain;
  *link = slots_[slot].chain;
  slots_[slot].chain = -1;
}

py::object NodeIdsMemo::info() const {
  static auto *cache_info = new py::object(kit::import_from("functools", "_CacheInfo"));
  return (*cache_info)(hits_, misses_, kMaxSize, size_);
}

// Everything held is let go after the memo no longer points to it.
void NodeIdsMemo::clear() {
  std::vector<Slot> dropped = std::move(slots_);
  slots_.clear();
  buckets_.assign(kBuckets, -1);
  oldest_ = newest_ = -1;
  size_ = hits_ = misses_ = 0;
  ++changes_;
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
  return memo().call_pair(top, feature);
}

void define_node_ids(py::module_ &m) {
  uncached_function() = kit::function("_get_node_ids", {"top", "feature"},
                                     [](kit::Args &a) { return read_node_ids(a[0], a[1]); }, nullptr, m.attr("__name__"));
  py::object fn = kit::function("_get_node_ids", {kit::varargs(), kit::varkw()}, [](kit::Args &a) -> py::object {
    py::object key = make_key(a.tuple_at(0), a.dict_at(1));
    return memo().call_general(key, a);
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

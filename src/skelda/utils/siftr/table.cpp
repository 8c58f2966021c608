#include "table.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <unordered_map>

namespace siftr {

namespace {

// Below this many leaves a pass over them costs less than looking them up.
constexpr size_t MIN_INDEXED = 64;

// A table kept for a `paths` object, and the weak reference whose callback forgets it.
struct Kept {
  py::object ref;
  std::shared_ptr<Table> table;
};

std::unordered_map<PyObject *, Kept> &kept_tables() {
  static auto *tables = new std::unordered_map<PyObject *, Kept>();
  return *tables;
}

std::unordered_map<PyObject *, PyObject *> &paths_of_ref() {
  static auto *paths = new std::unordered_map<PyObject *, PyObject *>();
  return *paths;
}

// Called as a `paths` object dies: its table goes with it.
py::object forget(kit::Args &a) {
  auto found = paths_of_ref().find(a[0].ptr());
  if (found == paths_of_ref().end()) return py::none();
  PyObject *paths = found->second;
  paths_of_ref().erase(found);
  auto entry = kept_tables().find(paths);
  if (entry == kept_tables().end()) return py::none();
  Kept gone = std::move(entry->second);  // released once out of the map
  kept_tables().erase(entry);
  return py::none();
}

py::object &forget_callback() {
  static auto *callback = new py::object(kit::function("Siftr.paths.<forget>", {"ref"}, forget));
  return *callback;
}

// A filter's result shares what the table it was cut from holds (its leaves, their tree) when it
// is at least this fraction of that table: a small result keeps no large table alive.
constexpr size_t SHARED_FRACTION = 8;
bool shares(size_t part, size_t whole) { return part * SHARED_FRACTION >= whole; }

// Objects of a tuple type without an instance dictionary: their items are all they hold.
bool plain_tuple(PyObject *o) { return PyTuple_Check(o) && Py_TYPE(o)->tp_dictoffset == 0; }

// An element that holds no reference to anything a program made: a list position, or an
// indexable element.
bool inert(PyObject *o) { return indexable(o) || Py_TYPE(o) == marker_type(); }

}  // namespace

bool keepable_leaf(PyObject *leaf, PyObject *previous_path) {
  if (!plain_tuple(leaf) || PyTuple_GET_SIZE(leaf) != 2) return false;
  PyObject *path = PyTuple_GET_ITEM(leaf, 0), *value = PyTuple_GET_ITEM(leaf, 1);
  if (!plain_tuple(path) || !inert(value)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(path);
  // Leaves one after another mostly share their leading keys, the same objects, seen already.
  Py_ssize_t i = 0;
  if (previous_path) {
    const Py_ssize_t shared = std::min(n, PyTuple_GET_SIZE(previous_path));
    while (i < shared && PyTuple_GET_ITEM(path, i) == PyTuple_GET_ITEM(previous_path, i)) ++i;
  }
  for (; i < n; ++i)
    if (!inert(PyTuple_GET_ITEM(path, i))) return false;
  return true;
}

std::shared_ptr<Table> kept_table(PyObject *paths) {
  auto found = kept_tables().find(paths);
  if (found == kept_tables().end()) return nullptr;
  const std::shared_ptr<Table> &table = found->second.table;
  if (!table) return nullptr;
  const auto n = static_cast<size_t>(PyList_GET_SIZE(paths));
  if (n != table->items.size()) return nullptr;
  if (n && std::memcmp(PySequence_Fast_ITEMS(paths), table->items.data(), n * sizeof(PyObject *)) != 0) return nullptr;
  return table;
}

void keep_table(PyObject *paths, std::shared_ptr<Table> table) {
  auto found = kept_tables().find(paths);
  if (found != kept_tables().end()) {
    std::swap(found->second.table, table);  // the old table is released on return
    return;
  }
  if (!table) return;
  PyObject *ref = PyWeakref_NewRef(paths, forget_callback().ptr());
  if (!ref) {
    // A `paths` that takes no weak reference is read at every call.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  paths_of_ref()[ref] = paths;
  kept_tables()[paths] = Kept{py::reinterpret_steal<py::object>(ref), std::move(table)};
}

// ---------------------------------------------------------------------------------------------
// Leaves

Leaves::Leaves(py::handle query) {
  py::object paths = query.attr("paths");
  const bool plain_list = PyList_Check(paths.ptr()) && Py_TYPE(paths.ptr())->tp_iter == PyList_Type.tp_iter;
  if (plain_list) {
    if ((table_ = kept_table(paths.ptr()))) {
      if (table_->uses < 2) ++table_->uses;  // only the first two uses are told apart
      return;
    }
  }
  table_ = std::make_shared<Table>();
  table_->uses = 1;
  if (!plain_list) {
    table_->keepable = false;
    read_list(kit::new_list(paths).ptr());
    return;
  }
  read_list(paths.ptr());
  // A table kept for what `paths` held before is let go when what it holds now cannot be kept.
  keep_table(paths.ptr(), table_->keepable ? table_ : nullptr);
}

// Each leaf is held for the call (and with it its path and value), so a change to the list made
// meanwhile leaves the leaves read intact.
void Leaves::read_list(PyObject *list) {
  const auto ahead = static_cast<Py_ssize_t>(AHEAD);
  Table &table = *table_;
  table.leaves.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  table.items.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  PyObject *previous_path = nullptr;  // of the leaf before, when it is one a table may keep
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // Three steps ahead: the leaf; once it has arrived, its path and value; once the path has
    // arrived, its deepest key (the keys before it are mostly those of the leaf before).
    if (i + 3 * ahead < n) __builtin_prefetch(PyList_GET_ITEM(list, i + 3 * ahead));
    if (i + 2 * ahead < n) {
      PyObject *coming = PyList_GET_ITEM(list, i + 2 * ahead);
      if (PyTuple_CheckExact(coming) || Py_TYPE(coming)->tp_base == &PyTuple_Type)
        if (PyTuple_GET_SIZE(coming) == 2) {
          __builtin_prefetch(PyTuple_GET_ITEM(coming, 0));
          __builtin_prefetch(PyTuple_GET_ITEM(coming, 1));
        }
    }
    if (i + ahead < n) {
      PyObject *coming = PyList_GET_ITEM(list, i + ahead);
      if (plain_tuple(coming) && PyTuple_GET_SIZE(coming) == 2) {
        PyObject *path = PyTuple_GET_ITEM(coming, 0);
        if (plain_tuple(path) && PyTuple_GET_SIZE(path) > 0)
          __builtin_prefetch(PyTuple_GET_ITEM(path, PyTuple_GET_SIZE(path) - 1));
      }
    }
    PyObject *item = PyList_GET_ITEM(list, i);
    if (table.keepable) {
      table.keepable = keepable_leaf(item, previous_path);
      previous_path = table.keepable ? PyTuple_GET_ITEM(item, 0) : nullptr;
    }
    table.hold(item);
    add(item);
  }
}

Leaf Leaves::add(py::handle leaf) {
  Leaf out{leaf.ptr(), nullptr, nullptr};
  if (PyTuple_Check(leaf.ptr()) && PyTuple_GET_SIZE(leaf.ptr()) == 2) {
    out.path = PyTuple_GET_ITEM(leaf.ptr(), 0);
    out.value = PyTuple_GET_ITEM(leaf.ptr(), 1);
  } else {
    owned_.push_back(kit::borrow(leaf));
    owned_.push_back(leaf.attr("path"));
    out.path = owned_.back().ptr();
    owned_.push_back(leaf.attr("value"));
    out.value = owned_.back().ptr();
  }
  if (!PyTuple_Check(out.path)) {
    owned_.push_back(kit::checked(PySequence_Tuple(out.path)));
    out.path = owned_.back().ptr();
  }
  table_->leaves.push_back(out);
  return out;
}

const LeafIndex *Leaves::index() const {
  Table &table = *table_;
  if (!table.keepable || table.uses < 2 || table.leaves.size() < MIN_INDEXED || table.leaves.size() > UINT32_MAX)
    return nullptr;
  // Built while no Python code can run (indexable elements hash and compare natively), so no
  // other call sees it half made.
  if (!table.index) table.index = std::make_shared<const LeafIndex>(table.leaves);
  return table.index.get();
}

Shapes Leaves::shapes() const {
  const Table &table = *table_;
  if (table.tree) return Shapes(table.tree.get(), &table.origin);
  if (const LeafIndex *own = index()) return Shapes(own->shaped() ? own : nullptr, nullptr);
  if ((cut_ = table.cut_from.lock())) return Shapes(cut_->tree_read().get(), &table.origin);
  return Shapes(nullptr, nullptr);
}

std::shared_ptr<const Table> Leaves::tree_keeper(bool &by_origin) const {
  const Table &table = *table_;
  by_origin = true;
  if (table.tree) return table_;
  if (table.index) {
    by_origin = false;
    return table.index->shaped() ? table_ : nullptr;
  }
  return table.cut_from.lock();
}

bool Leaves::candidates(PyObject *element, Positions32 &out) const {
  const LeafIndex *leaf_index = indexable(element) ? index() : nullptr;
  if (!leaf_index) return false;
  out = leaf_index->holding(element);
  return true;
}

void Leaves::keep_subset(PyObject *paths, const std::vector<size_t> &positions) const {
  if (!table_->keepable || !PyList_Check(paths)) return;
  auto subset = std::make_shared<Table>();
  subset->leaves.reserve(positions.size());
  subset->items.reserve(positions.size());
  // The leaves are held by the table they were cut from, which the subset keeps, unless that
  // table is much the larger.
  std::shared_ptr<const Table> holder = table_->holder ? table_->holder : table_;
  const bool shared = shares(positions.size(), holder->items.size());
  if (shared) subset->holder = std::move(holder);
  for (size_t i : positions) {
    const Leaf &leaf = table_->leaves[i];
    subset->leaves.push_back(leaf);
    if (subset->holder) subset->items.push_back(leaf.object);
    else subset->hold(leaf.object);
  }
  // The subset reads its leaves' paths from the tree they were cut from. It shares the tree only
  // with the leaves that name the tree's elements (this table's, or those it shares).
  bool by_origin = false;
  if (std::shared_ptr<const Table> keeper = tree_keeper(by_origin)) {
    subset->origin.reserve(positions.size());
    for (size_t i : positions) subset->origin.push_back(by_origin ? table_->origin[i] : static_cast<uint32_t>(i));
    const std::shared_ptr<const LeafIndex> &tree = keeper->tree_read();
    if (shared && keeper == table_ && shares(positions.size(), tree->leaves())) subset->tree = tree;
    else subset->cut_from = keeper;
  }
  keep_table(paths, std::move(subset));
}

// ---------------------------------------------------------------------------------------------
// Index

LeafIndex::LeafIndex(const std::vector<Leaf> &leaves) {
  slots_.assign(1024, Slot{});
  std::vector<uint32_t> ids;     // each indexed leaf's distinct elements, leaf after leaf
  std::vector<uint32_t> ends;    // where each leaf's run of `ids` ends (none for loose leaves)
  std::vector<uint32_t> counts;  // leaves per element
  std::vector<uint32_t> last;    // the last leaf (+1) counted for each element
  std::vector<uint32_t> previous_ids;
  std::vector<uint32_t> previous_nodes;  // the previous leaf's node at each depth (shaping)
  std::vector<char> ends_path;           // node -> some leaf's path ends there (shaping)
  PyObject *previous_path = nullptr;
  ends.reserve(leaves.size());
  bool shaping = true;  // until a loose leaf is met
  nodes_.push_back(Node{0, NO_ID, 0});
  first_child_.push_back(NO_ID);
  next_sibling_.push_back(NO_ID);
  child_count_.push_back(0);
  ends_path.push_back(0);
  leaf_ids_.reserve(leaves.size());
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (i + AHEAD < leaves.size()) {
      // The value and deepest key of a leaf some places ahead: mostly the elements not seen yet.
      const Leaf &coming = leaves[i + AHEAD];
      __builtin_prefetch(coming.value);
      if (coming.depth() > 0) __builtin_prefetch(coming.at(coming.depth() - 1));
    }
    const Leaf &leaf = leaves[i];
    const Py_ssize_t depth = leaf.depth();
    bool loose = depth == 0 || !indexable(leaf.value);
    for (Py_ssize_t j = 0; j < depth && !loose; ++j) loose = !indexable(leaf.at(j));
    if (loose) {
      loose_.push_back(static_cast<uint32_t>(i));
      previous_path = nullptr;
      shaping = false;
      continue;
    }
    // Leaves one after another mostly share their leading keys, the same objects: their
    // elements are known without a lookup.
    const Py_ssize_t shared = previous_path ? std::min(depth, PyTuple_GET_SIZE(previous_path)) : 0;
    previous_ids.resize(static_cast<size_t>(depth));
    if (shaping) previous_nodes.resize(static_cast<size_t>(depth));
    uint32_t node = 0;
    bool follows = true;  // the path so far is the previous leaf's, node for node
    for (Py_ssize_t j = 0; j <= depth; ++j) {
      PyObject *element = j < depth ? leaf.at(j) : leaf.value;
      uint32_t id;
      if (j < shared && PyTuple_GET_ITEM(previous_path, j) == element) {
        id = previous_ids[j];
      } else {
        id = intern(element, counts.size());
        if (id == counts.size()) counts.push_back(0), last.push_back(0);
      }
      if (shaping && j < depth) {
        follows = follows && j < shared && previous_ids[j] == id;
        node = follows ? previous_nodes[j] : child(node, id);
        previous_nodes[j] = node;
      } else if (shaping) {
        if (ends_path.size() < nodes_.size()) ends_path.resize(nodes_.size(), 0);
        if (ends_path[node]) distinct_ = false;
        ends_path[node] = 1;
        leaf_ids_.push_back(LeafIds{node, id});
      }
      if (j < depth) previous_ids[j] = id;
      if (last[id] == i + 1) continue;  // an element held twice counts once
      last[id] = static_cast<uint32_t>(i + 1);
      ++counts[id];
      ids.push_back(id);
    }
    ends.push_back(static_cast<uint32_t>(ids.size()));
    previous_path = leaf.path;
  }
  recent_ = {};  // needed while building only
  children_ = {};
  first_child_ = {};
  next_sibling_ = {};
  child_count_ = {};
  if (!shaping) {
    nodes_ = {};
    leaf_ids_ = {};
  }
  starts_.assign(counts.size() + 1, 0);
  for (size_t id = 0; id < counts.size(); ++id) starts_[id + 1] = starts_[id] + counts[id];
  postings_.resize(ids.size());
  std::vector<uint32_t> cursor(starts_.begin(), starts_.end() - 1);
  size_t run = 0, begin = 0;
  for (size_t i = 0, loose = 0; i < leaves.size(); ++i) {
    if (loose < loose_.size() && loose_[loose] == i) {
      ++loose;
      continue;
    }
    for (size_t k = begin; k < ends[run]; ++k) postings_[cursor[ids[k]]++] = static_cast<uint32_t>(i);
    begin = ends[run++];
  }
}

// The node of `path[:k] + (element,)`, `parent` being the node of `path[:k]`; made when new.
uint32_t LeafIndex::child(uint32_t parent, uint32_t element) {
  if (child_count_[parent] > LISTED_CHILDREN) return mapped_child(parent, element, NO_ID);
  for (uint32_t c = first_child_[parent]; c != NO_ID; c = next_sibling_[c])
    if (nodes_[c].element == element) return c;
  const uint32_t made = make_node(parent, element);
  next_sibling_[made] = first_child_[parent];
  first_child_[parent] = made;
  if (++child_count_[parent] > LISTED_CHILDREN)  // from now on in the table: all its children
    for (uint32_t c = first_child_[parent]; c != NO_ID; c = next_sibling_[c]) mapped_child(parent, nodes_[c].element, c);
  return made;
}

// The table's node of (parent, element); when there is none, `made` (or a node made now).
uint32_t LeafIndex::mapped_child(uint32_t parent, uint32_t element, uint32_t made) {
  constexpr uint64_t FREE = UINT64_MAX;
  auto place = [this](uint64_t key) -> Child & {
    const size_t mask = children_.size() - 1;
    size_t i = spread(key) & mask;
    while (children_[i].key != FREE && children_[i].key != key) i = (i + 1) & mask;
    return children_[i];
  };
  if ((mapped_ + 1) * 2 > children_.size()) {
    std::vector<Child> old = std::move(children_);
    children_.assign(std::max<size_t>(1024, old.size() * 2), Child{FREE, 0});
    for (const Child &c : old)
      if (c.key != FREE) place(c.key) = c;
  }
  const uint64_t key = static_cast<uint64_t>(parent) << 32 | element;
  Child &slot = place(key);
  if (slot.key == key) return slot.node;
  if (made == NO_ID) {
    made = make_node(parent, element);
    ++child_count_[parent];
  }
  ++mapped_;
  slot = Child{key, made};
  return made;
}

uint32_t LeafIndex::make_node(uint32_t parent, uint32_t element) {
  const auto made = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{parent, element, nodes_[parent].depth + 1});
  first_child_.push_back(NO_ID);
  next_sibling_.push_back(NO_ID);
  child_count_.push_back(0);
  return made;
}

uint32_t LeafIndex::id_of(PyObject *element) const {
  const Py_hash_t hash = hash_of(element);
  const size_t mask = slots_.size() - 1;
  for (size_t i = spread(static_cast<size_t>(hash)) & mask; slots_[i].element; i = (i + 1) & mask) {
    const Slot &slot = slots_[i];
    if (slot.hash == hash && same_or_equal_item(slot.element, element)) return slot.id;
  }
  return NO_ID;
}

uint32_t LeafIndex::intern(PyObject *element, size_t next_id) {
  // The same objects come again and again (keys, shared values): known by their address, they
  // need no hash and no comparison.
  Recent &recent = recent_[(reinterpret_cast<uintptr_t>(element) >> 4) % recent_.size()];
  if (recent.element == element) return recent.id;
  const uint32_t id = intern_equal(element, next_id);
  recent = Recent{element, id};
  return id;
}

uint32_t LeafIndex::intern_equal(PyObject *element, size_t next_id) {
  const Py_hash_t hash = hash_of(element);
  size_t mask = slots_.size() - 1;
  size_t i = spread(static_cast<size_t>(hash)) & mask;
  for (; slots_[i].element; i = (i + 1) & mask) {
    const Slot &slot = slots_[i];
    if (slot.hash == hash && same_or_equal_item(slot.element, element)) return slot.id;
  }
  if ((next_id + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask = slots_.size() - 1;
    for (const Slot &slot : old)
      if (slot.element) place(slot);
    return place(Slot{element, hash, static_cast<uint32_t>(next_id)});
  }
  slots_[i] = Slot{element, hash, static_cast<uint32_t>(next_id)};
  return static_cast<uint32_t>(next_id);
}

uint32_t LeafIndex::place(const Slot &slot) {
  const size_t mask = slots_.size() - 1;
  size_t i = spread(static_cast<size_t>(slot.hash)) & mask;
  while (slots_[i].element) i = (i + 1) & mask;
  slots_[i] = slot;
  return slot.id;
}

LeafIndex::Run LeafIndex::equal(PyObject *element) const {
  const uint32_t id = id_of(element);
  return id == NO_ID ? Run{nullptr, nullptr} : run_of(id);
}

Positions32 LeafIndex::holding(PyObject *element) const {
  Run run = equal(element);
  Positions32 out;
  out.reserve(run.size() + loose_.size());
  std::set_union(run.begin(), run.end(), loose_.begin(), loose_.end(), std::back_inserter(out));
  return out;
}

Positions32 Shapes::holding_any(const std::vector<uint32_t> &ids, size_t count) const {
  size_t holding = 0;
  for (uint32_t id : ids) holding += tree_->run_of(id).size();
  if (holding >= count) {
    Positions32 all(count);
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  std::vector<uint64_t> holds((tree_->leaves() + 63) / 64, 0);  // by leaf of the tree
  for (uint32_t id : ids)
    for (uint32_t j : tree_->run_of(id)) holds[j / 64] |= uint64_t{1} << (j % 64);
  Positions32 out;
  for (size_t i = 0; i < count; ++i) {
    const size_t j = at(i);
    if (holds[j / 64] >> (j % 64) & 1) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

Positions32 joined(const Positions32 &a, const Positions32 &b) {
  Positions32 out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace siftr

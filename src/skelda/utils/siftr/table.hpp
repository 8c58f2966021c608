// The leaves of a query object kept between calls, and an index of them by path element, so a
// query reads only the leaves that can match it.
//
// A query object's `paths` is read into native leaves once and kept beside it (by a weak reference
// to the `paths` object), together with the list of leaf objects it was read from. Each call checks
// that `paths` still holds exactly those objects, in that order, before it uses them; a `paths`
// changed from Python (appended to, sorted, replaced) is read again. Only leaves that can hold no
// reference to anything (exact texts, numbers, booleans, None and list positions, in a 2-tuple of
// path tuple and value) are kept: what a kept table holds can never lead back to the query object,
// so keeping it can never keep the query object alive.
//
// The index is built on a table's second use, so a query object queried once pays nothing for it.
#pragma once

#include "match.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace siftr {

// Elements whose equality the index stands in for: exact texts, integers, floats, booleans and None.
// Among them equality is transitive and agrees with their hash, so equal elements share an entry.
inline bool indexable(PyObject *o) { return PyUnicode_CheckExact(o) || kit::is_plain_scalar(o); }

using Positions32 = std::vector<uint32_t>;

// Element -> the (ascending) positions of the leaves whose full path holds an equal element.
// Leaves holding an element the index cannot stand in for (a list position), or no path at all,
// are "loose": they are candidates of every lookup and are tested as they are.
class LeafIndex {
 public:
  explicit LeafIndex(const std::vector<Leaf> &leaves);
  // The leaves whose full path may hold an element equal to `element` (an indexable one).
  Positions32 holding(PyObject *element) const;
  // The leaves, not loose, whose full path holds an element equal to `element`.
  struct Run {
    const uint32_t *first, *last;
    const uint32_t *begin() const { return first; }
    const uint32_t *end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
  };
  Run equal(PyObject *element) const;
  const Positions32 &loose() const { return loose_; }

  // The leaves' paths as a tree of their leading parts, built when no leaf is loose: each distinct
  // `path[:k]` (a dictionary of the nested structure, or a leaf's own path) is one node, so a query
  // names the dictionary holding a leaf, or any dictionary above it, by a number, and reads a
  // path's elements as numbers, without touching the leaf's objects. Node 0 is the empty prefix.
  static constexpr uint32_t NO_ID = UINT32_MAX;
  struct Node {
    uint32_t parent;   // the node of `path[:k - 1]`
    uint32_t element;  // the id of `path[k - 1]`: equal elements, and only they, share an id
    uint32_t depth;    // k
  };
  bool shaped() const { return !nodes_.empty(); }
  size_t nodes() const { return nodes_.size(); }
  const Node &node(uint32_t n) const { return nodes_[n]; }
  uint32_t leaf_node(size_t i) const { return leaf_ids_[i].node; }  // the node of leaf i's path
  uint32_t value_id(size_t i) const { return leaf_ids_[i].value; }   // the id of leaf i's value
  const void *leaf_ids_address(size_t i) const { return &leaf_ids_[i]; }
  // No two leaves have equal paths (so none are equal leaves).
  bool distinct() const { return distinct_; }
  // The id of the elements equal to `element` (an indexable one), NO_ID when no leaf holds one.
  uint32_t id_of(PyObject *element) const;
  // The leaves, not loose, whose full path holds an element of id `id`.
  Run run_of(uint32_t id) const { return Run{postings_.data() + starts_[id], postings_.data() + starts_[id + 1]}; }
  size_t elements() const { return starts_.size() - 1; }  // element ids: 0 ... elements() - 1
  size_t leaves() const { return leaf_ids_.size(); }      // of a tree of paths

 private:
  struct Slot {
    PyObject *element = nullptr;  // borrowed from a leaf of the table; null: a free slot
    Py_hash_t hash = 0;
    uint32_t id = 0;
  };
  uint32_t intern(PyObject *element, size_t next_id);
  uint32_t intern_equal(PyObject *element, size_t next_id);
  struct Recent {
    PyObject *element = nullptr;
    uint32_t id = 0;
  };
  std::vector<Recent> recent_ = std::vector<Recent>(4096);  // while building: elements met lately
  uint32_t place(const Slot &slot);
  std::vector<Slot> slots_;      // open-addressed, at most half full
  std::vector<uint32_t> starts_;  // element id -> its run of `postings_`
  Positions32 postings_;
  Positions32 loose_;
  uint32_t child(uint32_t parent, uint32_t element);
  uint32_t mapped_child(uint32_t parent, uint32_t element, uint32_t made);
  uint32_t make_node(uint32_t parent, uint32_t element);
  std::vector<Node> nodes_;
  struct LeafIds {
    uint32_t node, value;  // read together: side by side
  };
  std::vector<LeafIds> leaf_ids_;
  // While building. A node's first few children are found on a list of them (made lately, near
  // each other in memory); those of a node with more, in a table of all such children.
  static constexpr uint32_t LISTED_CHILDREN = 8;
  std::vector<uint32_t> first_child_, next_sibling_, child_count_;
  struct Child {
    uint64_t key;  // (parent << 32 | element), or FREE
    uint32_t node;
  };
  std::vector<Child> children_;  // (parent, element) -> node, open-addressed
  size_t mapped_ = 0;             // children in the table
  bool distinct_ = true;
};

struct Table {
  Table() = default;
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
  ~Table() {
    if (!holder)
      for (PyObject *item : items) Py_DECREF(item);
  }
  void hold(PyObject *item) {
    Py_INCREF(item);
    items.push_back(item);
  }
  std::vector<Leaf> leaves;
  std::vector<PyObject *> items;  // the leaf objects `paths` held when read, each held here
  // Or, for a filter's result, the table that holds them all (a table whose items are held).
  std::shared_ptr<const Table> holder;
  bool keepable = true;           // every leaf of the kind a table may keep
  int uses = 0;  // calls that read the leaves, counted up to 2: the index is built on the second
  std::shared_ptr<const LeafIndex> index;
  // A filter's result reads its paths from the tree of paths of the leaves it was cut from, where
  // `origin` gives each leaf's position. A result that shares those leaves (`holder`), which name
  // the tree's elements, shares the tree too when it is large enough (`tree`); any other reads it
  // while the table whose tree it is lives (`cut_from`), so a small result keeps no large tree.
  std::shared_ptr<const LeafIndex> tree;
  std::weak_ptr<const Table> cut_from;
  std::vector<uint32_t> origin;
  // The tree of paths a table reads its own leaves from, if any: shared, or its own.
  const std::shared_ptr<const LeafIndex> &tree_read() const { return tree ? tree : index; }
};

// The tree of paths of a table's leaves, leaf by leaf (positions in the table).
class Shapes {
 public:
  Shapes(const LeafIndex *tree, const std::vector<uint32_t> *origin) : tree_(tree), origin_(origin) {}
  explicit operator bool() const { return tree_ != nullptr; }
  const LeafIndex &tree() const { return *tree_; }
  uint32_t node_of(size_t i) const { return tree_->leaf_node(at(i)); }
  // Asks the memory for what reading leaf i's path needs first: `far` ahead of time its node's
  // number (and its value's), once that has come its node.
  void fetch_number(size_t i) const { __builtin_prefetch(tree_->leaf_ids_address(at(i))); }
  void fetch_node(size_t i) const { __builtin_prefetch(&tree_->node(node_of(i))); }
  uint32_t value_of(size_t i) const { return tree_->value_id(at(i)); }
  // The positions, ascending, of the first `count` leaves whose full path may hold an element of
  // one of the ids `ids`: those that do, or all of them where the tree's leaves holding the ids
  // outnumber them (reading each then costs less than finding those).
  Positions32 holding_any(const std::vector<uint32_t> &ids, size_t count) const;
  // Of the path ending at `node`: the nodes of `path[:k]` for k = 0 ... depth, and the ids of its
  // elements. `nodes` and `elements` hold those of the path read before (or nothing): the part
  // the two paths share, mostly all but the last keys, is kept, not read again.
  void read_path(uint32_t node, std::vector<uint32_t> &nodes, std::vector<uint32_t> &elements) const {
    const uint32_t depth = tree_->node(node).depth;
    const size_t known = nodes.size();
    nodes.resize(depth + 1);
    elements.resize(depth);
    nodes[0] = 0;
    for (uint32_t n = node, k = depth; k > 0; --k) {
      if (k < known && nodes[k] == n) break;  // a node of the path before: so are those above it
      const LeafIndex::Node &at = tree_->node(n);
      nodes[k] = n;
      elements[k - 1] = at.element;
      n = at.parent;
    }
  }

 private:
  size_t at(size_t i) const { return origin_ ? (*origin_)[i] : i; }
  const LeafIndex *tree_;
  const std::vector<uint32_t> *origin_;  // null: the table's own index
};

// The kept table of `paths` if `paths` still holds what it was read from; else null.
std::shared_ptr<Table> kept_table(PyObject *paths);
// Keeps `table` for `paths` (when `paths` takes weak references; otherwise nothing is kept); a null
// `table` lets go of the one kept.
void keep_table(PyObject *paths, std::shared_ptr<Table> table);
// Whether a leaf is one a table may keep; `previous_path`, when given, is the path of the leaf
// before it, one a table may keep.
bool keepable_leaf(PyObject *leaf, PyObject *previous_path);

// The leaves of a query object (`query.paths`), or single leaves, held for the length of a call:
// a kept table shared, or the leaves read for this call. Reading a leaf asks the memory for the one
// some places ahead: a pass over many leaves is then not held up by fetching each leaf's path.
class Leaves {
 public:
  Leaves() : table_(std::make_shared<Table>()) {}
  explicit Leaves(py::handle query);
  Leaf add(py::handle leaf);  // reads one more leaf
  size_t size() const { return leaves().size(); }
  // The leaf at `i`, its objects not asked for ahead (a pass that reads few of them).
  const Leaf &at(size_t i) const { return leaves()[i]; }
  const Leaf &operator[](size_t i) const {
    const std::vector<Leaf> &all = leaves();
    if (i + AHEAD < all.size()) {
      __builtin_prefetch(all[i + AHEAD].path);
      __builtin_prefetch(reinterpret_cast<const char *>(all[i + AHEAD].path) + 64);
      __builtin_prefetch(all[i + AHEAD].value);
    }
    return all[i];
  }
  // Calls `visit` with each of `positions` in turn, the leaves some places ahead fetched meanwhile.
  template <class Visit>
  void visit_at(const Positions32 &positions, Visit visit) const {
    const std::vector<Leaf> &all = leaves();
    // Two steps ahead: the leaf's entry, then (once it has come) its path and value.
    for (size_t k = 0; k < positions.size(); ++k) {
      if (k + 2 * AHEAD < positions.size()) __builtin_prefetch(&all[positions[k + 2 * AHEAD]]);
      if (k + AHEAD < positions.size()) {
        const Leaf &coming = all[positions[k + AHEAD]];
        __builtin_prefetch(coming.path);
        __builtin_prefetch(reinterpret_cast<const char *>(coming.path) + 64);
        __builtin_prefetch(coming.value);
      }
      visit(static_cast<size_t>(positions[k]));
    }
  }
  // The positions, ascending, of the leaves whose full path may hold an element equal to
  // `element`; false when the leaves are not indexed or the element is not indexable, and every
  // leaf must be read.
  bool candidates(PyObject *element, Positions32 &out) const;
  // The index of the leaves, built on first need; null when they are not indexed.
  const LeafIndex *index() const;
  // The tree of paths of the leaves, built with the index; none (false) when a leaf is loose or
  // the leaves are not indexed.
  Shapes shapes() const;
  // Keeps the leaves at `positions` as the table of `paths`, a filter's result holding them.
  void keep_subset(PyObject *paths, const std::vector<size_t> &positions) const;

  class Iterator {
   public:
    Iterator(const Leaves *leaves, size_t i) : leaves_(leaves), i_(i) {}
    const Leaf &operator*() const { return (*leaves_)[i_]; }
    Iterator &operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator &other) const { return i_ != other.i_; }

   private:
    const Leaves *leaves_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  const std::vector<Leaf> &leaves() const { return table_->leaves; }
  void read_list(PyObject *list);
  // The table whose tree of paths the leaves are read from, if any; `by_origin`: through the
  // table's `origin`.
  std::shared_ptr<const Table> tree_keeper(bool &by_origin) const;
  static constexpr size_t AHEAD = 16;
  std::shared_ptr<Table> table_;
  mutable std::shared_ptr<const Table> cut_;  // the table cut from, held for the call
  std::vector<py::object> owned_;  // what reading leaves other than 2-tuples made
};

// Reads the paths of a table's leaves from their tree, one leaf after another: the path last read,
// as element ids and nodes by depth.
class PathReader {
 public:
  explicit PathReader(Shapes shapes) : shapes_(shapes) {}
  explicit operator bool() const { return static_cast<bool>(shapes_); }
  const Shapes &shapes() const { return shapes_; }
  // Reads the paths of the leaves at `positions`, in turn, calling `visit` with each position
  // once its path is read; the memory is asked for the leaves' nodes some places ahead.
  template <class Positions, class Visit>
  void read_each(const Positions &positions, Visit visit) {
    constexpr size_t AHEAD = 16;
    const size_t n = positions.size();
    for (size_t k = 0; k < n; ++k) {
      if (k + AHEAD < n) shapes_.fetch_number(positions[k + AHEAD]);
      if (k + AHEAD / 2 < n) shapes_.fetch_node(positions[k + AHEAD / 2]);
      read(positions[k]);
      visit(static_cast<size_t>(positions[k]));
    }
  }
  void read(size_t i) {
    shapes_.read_path(shapes_.node_of(i), nodes_, elements_);
    value_ = shapes_.value_of(i);
  }
  Py_ssize_t depth() const { return static_cast<Py_ssize_t>(elements_.size()); }
  uint32_t element(Py_ssize_t k) const { return elements_[k]; }  // the id of path[k]
  uint32_t node(Py_ssize_t k) const { return nodes_[k]; }        // the node of path[:k]
  uint32_t value() const { return value_; }                      // the id of the value
  // Position of the first element of the path of id `id`, or -1.
  Py_ssize_t first_of(uint32_t id) const {
    for (Py_ssize_t k = 0; k < depth(); ++k)
      if (elements_[k] == id) return k;
    return -1;
  }
  // What lies under the key at `at` of `leaf`, the leaf read last: the next key, or the leaf's
  // value where the key ends the path (a value that holds nothing, in a tree of paths), and its id.
  py::object under(const Leaf &leaf, Py_ssize_t at, uint32_t &id) const {
    id = id_under(at);
    return kit::borrow(at + 1 < depth() ? PyTuple_GET_ITEM(leaf.path, at + 1) : leaf.value);
  }
  uint32_t id_under(Py_ssize_t at) const { return at + 1 < depth() ? elements_[at + 1] : value_; }

 private:
  Shapes shapes_;
  std::vector<uint32_t> nodes_, elements_;
  uint32_t value_ = 0;
};

// A flag per node of a tree of paths, unset until set. Kept in zeroed memory taken from the
// system as it is first touched, so a pass pays for the part of the tree it records, not for all.
class NodeFlags {
 public:
  explicit NodeFlags(size_t nodes) : states_(static_cast<uint8_t *>(std::calloc(std::max<size_t>(nodes, 1), 1))) {
    if (!states_) throw std::bad_alloc();
  }
  bool known(uint32_t node) const { return states_.get()[node] != UNSET; }
  bool is_set(uint32_t node) const { return states_.get()[node] == SET; }  // set, and true
  void set(uint32_t node, bool flag) { states_.get()[node] = flag ? SET : CLEARED; }

 private:
  enum : uint8_t { UNSET, SET, CLEARED };
  struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> states_;
};

// Sorted position lists joined, each position once.
Positions32 joined(const Positions32 &a, const Positions32 &b);

}  // namespace siftr

// The lookup walk over a token tree: recorded nodes first, then exact and version-range matches, then
// default children, each node after everything below it; the user's revision choice and configured
// default token values applied on the way; pointer loading with the record of which node served
// which feature and command.
//
// Every lookup reads several module globals (at call time, so a job or a test may replace them). It
// reads them by their interned names: kit::global would first find the name's text in its table,
// which costs more than the read itself on this path.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "package.hpp"

namespace package {
namespace {

void listify_revision(py::handle tokens);
py::object values_for(py::handle tokens, py::handle key, bool &single);
py::object abstract_section();

// What the user asked of a tree's token values: the revision choice and the configured default values.
// A walk reads it once, when it starts, and applies it at every node it enters, so that one walk
// sees one choice throughout. Values already present are not added again, so that a walk going
// through the very list that receives them still comes to an end.
class UserTokens {
 public:
  explicit UserTokens(py::handle tree);
  // What UserTokens(tree) reads, taken from the last walk's while nothing it was read from changed:
  // in `own`, or, when the user asks for nothing, left empty for `none()` to stand for it.
  static void of_tree(py::handle tree, std::optional<UserTokens> &own);
  // The user's tokens that ask for nothing, shared by the walks that read them.
  static const UserTokens &none() {
    static const auto *held = new UserTokens();
    return *held;
  }
  void apply(py::handle tokens) const;
  // No revision choice and no configured values: applying it stores nothing.
  bool keeps_tokens() const { return rule_ == Rule::Keep && defaults_.empty(); }
  int traverse(visitproc visit, void *arg) const {
    for (const auto &entry : defaults_)
      if (int r = kit::visit(visit, arg, entry.first, entry.second)) return r;
    return kit::visit(visit, arg, asked_);
  }

 private:
  enum class Rule { Keep, Earliest, Asked };
  UserTokens() = default;
  bool asks_nothing() const { return keeps_tokens() && !asked_; }
  void read_revision_rule(py::handle tree, py::handle section);
  void read_configured_defaults(py::handle tree, py::handle section);
  py::object revision_choice(py::handle tokens) const;

  Rule rule_ = Rule::Keep;
  py::object asked_;
  std::vector<std::pair<py::object, std::vector<py::object>>> defaults_;
};
py::object token_list(py::handle tokens, py::handle key);
bool holds_option(py::handle args, py::handle name);

// The job runner's arguments as the module found them at import: an argparse.Namespace, whose `in`
// asks the instance's own dict.
struct StockNamespace {
  py::object type, contains;
};
StockNamespace &stock_namespace() {
  static auto *held = new StockNamespace();
  return *held;
}
bool already_held(py::handle tokens, py::handle key, py::handle value);
py::object load_target(py::handle text);
py::object feature_text(py::handle ptr);

// Where the walks read last time, to fetch ahead what the next walk will read. A job looks the
// same commands up in the same order again and again (each test runs its parsers again), and a
// lookup spends most of its time waiting on memory: each node, its fields and its child containers
// are blocks of their own, each read only once the one before it names it. So a walk of a top key
// notes the places it reads, and which walk came after it the last time; a walk starting fetches
// the places of the walk that came after it, all at once, so that walk finds them in cache. The
// places are addresses only, never read through: a node freed or moved since, or a walk that does
// not come, costs only the fetches. Each trail starts a cache line, so fetching its lines fetches
// all of it.
class alignas(64) Trail {
 public:
  // The trail of the walk of `top` from `start` that begins now, emptied for this walk's places;
  // the places of the walk that followed it last time are fetched, and the trail of the one after that.
  static Trail &begin(PyObject *start, PyObject *top);
  void note(const void *place) {
    if (count_ < room_) places_[count_++] = place;
  }
  // A node entered by the stock steps: its block, its field values, its child dict and range list.
  void note_level(PyObject *node, PyObject *const *values, PyObject *nodes, PyObject *ranges) {
    if (count_ + 7 > room_) return;
    const void **at = places_ + count_;
    at[0] = kit::cpython::managed_block_start(node);
    at[1] = node;
    at[2] = values;
    at[3] = nodes;
    at[4] = kit::cpython::dict_keys_block(nodes);
    at[5] = ranges;
    count_ += 6;
    if (PyList_GET_SIZE(ranges) > 0) places_[count_++] = &PyList_GET_ITEM(ranges, 0);
  }

 private:
  static constexpr int kSlotBits = 12;
  static constexpr uint32_t kTrails = 1u << kSlotBits, kNone = UINT32_MAX;
  static constexpr uint32_t kProbes = 4;   // the slots a walk's trail may be kept in, from its first
  static constexpr uint32_t kPlaces = 36;  // a walk over the usual four levels; the trail five cache lines

  // The top bits of multiplicative hashes, which spread addresses taken at even strides (texts made
  // one after another) evenly where the low bits would not.
  static uint32_t first_slot(const void *start, const void *top) {
    const uint64_t t = (reinterpret_cast<uintptr_t>(top) >> 4) * 0x9E3779B97F4A7C15ull,
                   s = (reinterpret_cast<uintptr_t>(start) >> 4) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>((t ^ s) >> (64 - kSlotBits));
  }
  static uint32_t slot_for(Trail *trails, const void *start, const void *top, bool &seen);
  void fetch() const {
    for (uint32_t i = 0; i < count_; ++i) __builtin_prefetch(places_[i]);
  }
  void fetch_own_lines() const {
    const char *at = reinterpret_cast<const char *>(this);
    for (size_t line = 0; line < sizeof(Trail); line += 64) __builtin_prefetch(at + line);
  }

  const void *start_ = nullptr, *top_ = nullptr;  // the walk the slot holds the trail of
  uint32_t next_ = kNone;                         // the slot of the walk that came after it
  uint32_t used_ = 0;                             // when that walk last began (0: never)
  uint32_t count_ = 0;
  uint32_t room_ = 0;  // the places this walk may note: none the first time it is seen
  const void *places_[kPlaces];
};
static_assert(sizeof(Trail) == 320, "a trail fills five cache lines");

// The slot holding the walk's trail, else the one of its probes whose walk began the longest ago,
// taken for it. A walk seen for the first time notes nothing: a job's lookups mostly come again, and
// those that do not would only pay for their notes.
uint32_t Trail::slot_for(Trail *trails, const void *start, const void *top, bool &seen) {
  seen = true;
  const uint32_t first = first_slot(start, top);
  uint32_t oldest = first;
  for (uint32_t i = 0; i < kProbes; ++i) {
    const uint32_t slot = (first + i) & (kTrails - 1);
    const Trail &held = trails[slot];
    if (held.start_ == start && held.top_ == top) return slot;
    if (held.used_ < trails[oldest].used_) oldest = slot;
  }
  seen = false;
  Trail &fresh = trails[oldest];
  fresh.start_ = start;
  fresh.top_ = top;
  fresh.next_ = kNone;
  return oldest;
}

Trail &Trail::begin(PyObject *start, PyObject *top) {
  static Trail *const trails = new Trail[kTrails];
  static uint32_t last = kNone, clock = 0;  // the slot of the walk that began last, and the count of walks
  bool seen;
  const uint32_t slot = slot_for(trails, start, top, seen);
  if (last != kNone) trails[last].next_ = slot;
  last = slot;
  Trail &own = trails[slot];
  own.used_ = ++clock;
  if (own.next_ != kNone) {
    const Trail &coming = trails[own.next_];
    coming.fetch();
    // The trail that walk will fetch from, so that its places are not read from memory one by one.
    if (coming.next_ != kNone) trails[coming.next_].fetch_own_lines();
  }
  own.count_ = 0;
  own.room_ = seen ? kPlaces : 0;
  return own;
}

// One level of the walk: a node, its child containers, the caller's values for the level below
// it, and where the two passes over those values stand.
struct Level {
  enum Stage { Recorded, Matching, Default, Self, Done, Own };
  enum Ids { Unknown, ByDepth, General };
  py::object node, nodes, ranges;
  py::object values;    // a list, or with `single` the one value; null: no value
  bool single = false;
  py::object own_walk;  // with Own: the sequence of a node whose class walks in its own way
  bool plain = false;   // a node of the base class, whose depth is read below
  Py_ssize_t depth = -1;
  Ids ids = Unknown;    // how the ids of its children are made
  std::vector<py::object> id_fields;  // with ByDepth: the node's own id fields
  // The range tests of the recorded pass, answered again for the matching pass without asking the
  // range a second time.
  struct RangeTest {
    py::object key, value;
    bool holds;
  };
  std::vector<RangeTest> range_tests;
  Py_ssize_t value_index = 0;
  Py_ssize_t range_index = -1;  // -1: the exact child of the current value comes next
  Stage stage = Recorded;

  void restart() {
    value_index = 0;
    range_index = -1;
  }
  // Lets go of what the level holds and makes it as new, keeping its vectors' storage.
  void release() {
    node = nodes = ranges = values = own_walk = py::object();
    id_fields.clear();
    range_tests.clear();
    single = plain = false;
    depth = -1;
    ids = Unknown;
    restart();
    stage = Recorded;
  }
  int traverse(visitproc visit, void *arg) const {
    for (const auto &test : range_tests)
      if (int r = kit::visit(visit, arg, test.key, test.value)) return r;
    return kit::visit(visit, arg, node, nodes, ranges, values, own_walk, id_fields);
  }
};

// The levels of a walk, innermost last. A level taken off stays built, only emptied, so that its
// place and its vectors serve the next level entered; and the storage of a walk that ends serves
// the next walk to start (walks start and end with the interpreter's lock held): a lookup then
// allocates nothing for its levels.
class LevelStack {
 public:
  LevelStack() = default;
  LevelStack(LevelStack &&other) noexcept : levels_(std::move(other.levels_)), size_(other.size_) { other.size_ = 0; }
  ~LevelStack() {
    for (size_t i = size_; i > 0; --i) levels_[i - 1].release();  // may run Python code, other walks too
    size_ = 0;
    std::vector<Level> &spare = spare_storage();
    if (spare.capacity() < levels_.capacity()) spare.swap(levels_);
  }
  // Takes the storage the last walk left, or one block for the usual depth of a tree (the top key
  // and three token levels).
  void take_spare() {
    std::vector<Level> &spare = spare_storage();
    if (spare.capacity() > 0) levels_.swap(spare);
    else levels_.reserve(1024 / sizeof(Level));
  }
  // A new innermost level, as a default-built one.
  Level &push() {
    if (size_ == levels_.size()) levels_.emplace_back();
    return levels_[size_++];
  }
  void pop() { levels_[--size_].release(); }
  Level &back() { return levels_[size_ - 1]; }
  Level &front() { return levels_[0]; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  int traverse(visitproc visit, void *arg) const {
    for (size_t i = 0; i < size_; ++i)
      if (int r = levels_[i].traverse(visit, arg)) return r;
    return 0;
  }

 private:
  static std::vector<Level> &spare_storage() {
    static auto *held = new std::vector<Level>();
    return *held;
  }
  std::vector<Level> levels_;
  size_t size_ = 0;
};

// The whole walk, as one lazy sequence: a stack of levels stands for the nested walks of the
// children, so a consumer that stops early leaves the rest of the tree unvisited.
class Walk {
 public:
  Walk(py::handle start, py::handle tokens, py::handle top, py::handle loaded_ids)
      : start_(py::reinterpret_borrow<py::object>(start)),
        tokens_(py::reinterpret_borrow<py::object>(tokens)),
        top_(py::reinterpret_borrow<py::object>(top)),
        ids_(py::reinterpret_borrow<py::object>(loaded_ids)) {}

  // What the walk holds, for the cycle collector.
  int traverse(visitproc visit, void *arg) const {
    if (int r = levels_.traverse(visit, arg)) return r;
    if (own_user_)
      if (int r = own_user_->traverse(visit, arg)) return r;
    return kit::visit(visit, arg, start_, tokens_, top_, ids_, version_range_, tree_, order_);
  }

  bool next(py::object &out) {
    if (!started_) begin();
    if (stock_ && next_stock(out)) return true;
    while (!levels_.empty()) {
      Level &level = levels_.back();
      switch (level.stage) {
        case Level::Recorded:
          if (recorded(level, out)) return true;
          break;
        case Level::Matching: matching(level); break;
        case Level::Default: {
          level.stage = Level::Self;
          py::object child = kit::subscript_or_empty(level.nodes, py::none());
          if (child) enter(child);
          break;
        }
        case Level::Self:
          level.stage = Level::Done;
          if (kit::truth(node_ptr(level.node))) {
            out = level.node;
            return true;
          }
          break;
        case Level::Done: levels_.pop(); break;
        case Level::Own:
          if (own_candidate(level, out)) return true;
          break;
      }
    }
    return false;
  }

 private:
  // Steps taken at the first advance on the node the walk was asked of: the recorded ids, the
  // revision list, the user's tokens, and the top key's child.
  void begin() {
    started_ = true;
    levels_.take_spare();
    version_range_ = kit::global(KIT_NAME("VersionRange"));
    tree_ = abstract_tree_of(start_);
    if (ids_.is_none()) ids_ = recorded_ids();
    UserTokens::of_tree(tree_, own_user_);
    if (!kit::truth(top_)) {
      enter(start_, false);
      return;
    }
    prepare_tokens();
    py::object child = kit::subscript_or_empty(node_fields().nodes.of(start_), top_);
    if (!child) kit::raise(PyExc_KeyError, py::make_tuple(top_));
    if (PyList_CheckExact(ids_.ptr()) && node_fields().walk_layout(child.ptr(), layout_)) {
      stock_ = true;
      trail_ = &Trail::begin(start_.ptr(), top_.ptr());
      stock_enter(std::move(child));
    } else {
      enter(child);
    }
  }

  // --- the stock case ------------------------------------------------------------------------------
  // Most walks meet nothing but nodes of the base class with their fields in place and their
  // children in a plain dict and list, tokens that need no preparing, and the recorded ids in a list.
  // Such levels are walked by the loop below: it takes the general steps in the same order, reads
  // the same objects and runs the same Python code (the range tests, the truth of a pointer), with
  // none of the other cases left to ask about. The moment anything else turns up it leaves the
  // levels as they stand, and the general steps go on from there for the rest of the walk.

  bool tokens_unchanged() const {
    return tokens_settled_ && kit::cpython::dict_version(tokens_.ptr()) == tokens_version_;
  }

  bool next_stock(py::object &out) {
    while (stock_ && !levels_.empty()) {
      Level &level = levels_.back();
      switch (level.stage) {
        case Level::Recorded:
          if (stock_recorded(level, out)) return true;
          break;
        case Level::Matching: stock_matching(level); break;
        case Level::Default: {
          level.stage = Level::Self;
          if (PyObject *child = PyDict_GetItemWithError(level.nodes.ptr(), Py_None)) stock_enter(kit::borrow(child));
          else if (PyErr_Occurred()) throw py::error_already_set();
          break;
        }
        case Level::Self:
          if (stock_offers(level)) {
            out = level.node;
            return true;
          }
          break;
        case Level::Done: levels_.pop(); break;
        default: stock_ = false; break;
      }
    }
    return false;
  }

  // next_match, with the level's children in a plain dict and a list of plain pairs: null at the
  // end of the level's values, or where a child must be read by the general steps (stock_ false).
  py::object stock_next_match(Level &level) {
    PyObject *nodes = level.nodes.ptr(), *ranges = level.ranges.ptr();
    while (level.value_index < value_count(level)) {
      py::object value = current_value(level);  // held: a range test may change the list
      if (value.is_none()) {
        ++level.value_index;
        continue;
      }
      if (level.range_index == -1) {
        level.range_index = 0;
        if (PyObject *child = PyDict_GetItemWithError(nodes, value.ptr())) return kit::borrow(child);
        if (PyErr_Occurred()) throw py::error_already_set();
      }
      while (level.range_index < PyList_GET_SIZE(ranges)) {
        PyObject *pair = PyList_GET_ITEM(ranges, level.range_index);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
          stock_ = false;  // read through its own indexing by the general steps
          return {};
        }
        ++level.range_index;
        py::object held = kit::borrow(pair);  // the test may change the list
        if (range_matches(level, PyTuple_GET_ITEM(pair, 0), value)) return kit::borrow(PyTuple_GET_ITEM(pair, 1));
      }
      ++level.value_index;
      level.range_index = -1;
    }
    return {};
  }

  // The recorded pass (recorded, past its first step, which stock_enter took).
  bool stock_recorded(Level &level, py::object &out) {
    while (py::object child = stock_next_match(level))
      if (was_recorded(level, child)) {
        out = std::move(child);
        return true;
      }
    if (!stock_) return false;
    level.stage = Level::Matching;
    level.restart();
    return false;
  }

  // The matching pass's next child entered (matching).
  void stock_matching(Level &level) {
    if (py::object child = stock_next_match(level)) return stock_enter(std::move(child));
    if (stock_) level.stage = Level::Default;
  }

  // enter, for a child that keeps the walk in the stock case; any other child is entered by the
  // general steps, and the walk leaves the stock case.
  void stock_enter(py::object child) {
    PyObject *const *values = layout_.values_of(child.ptr());
    PyObject *nodes = values ? values[layout_.nodes] : nullptr, *ranges = values ? values[layout_.ranges] : nullptr,
             *depth = values ? values[layout_.depth] : nullptr;
    if (!nodes || !ranges || !depth || !PyDict_CheckExact(nodes) || !PyList_CheckExact(ranges) ||
        !PyLong_CheckExact(depth) || !tokens_unchanged() || levels_.size() >= static_cast<size_t>(Py_GetRecursionLimit())) {
      stock_ = false;
      return enter(child);
    }
    trail_->note_level(child.ptr(), values, nodes, ranges);
    Level &level = levels_.push();
    level.node = std::move(child);
    level.nodes = kit::borrow(nodes);
    level.ranges = kit::borrow(ranges);
    level.plain = true;
    // The recorded pass's first step: with no id recorded it has nothing to offer.
    level.stage = PyList_GET_SIZE(ids_.ptr()) == 0 ? Level::Matching : Level::Recorded;
    level.depth = PyLong_AsSsize_t(depth);
    if (level.depth == -1 && PyErr_Occurred()) throw py::error_already_set();
    PyObject *key = stock_key_below(level.depth);
    if (!key) return (void)(level.values = values_for(tokens_, level_key_below(level), level.single));
    PyObject *values_held = PyDict_GetItemWithError(tokens_.ptr(), key);
    if (!values_held && PyErr_Occurred()) throw py::error_already_set();
    level.values = kit::borrow(values_held);
    level.single = values_held && !PyList_Check(values_held);
  }

  // The token key below a node at `depth` inside the walk's order, a plain list (null: outside it,
  // for level_key_below to answer).
  PyObject *stock_key_below(Py_ssize_t depth) const {
    if (!order_ || !PyList_CheckExact(order_.ptr()) || depth < 0 || depth >= PyList_GET_SIZE(order_.ptr()) ||
        depth == order_size_)
      return nullptr;
    return PyList_GET_ITEM(order_.ptr(), depth);
  }

  // The Self step: whether the node holds an implementation to offer, its pointer read in place.
  bool stock_offers(Level &level) {
    PyObject *const *values = layout_.values_of(level.node.ptr());
    PyObject *ptr = values ? values[layout_.ptr] : nullptr;
    if (!ptr) {
      stock_ = false;  // read by the general steps
      return false;
    }
    level.stage = Level::Done;
    if (ptr == Py_None) return false;
    trail_->note(ptr);
    return kit::truth(kit::borrow(ptr));  // held: its __bool__ may drop it
  }

  // The walk reaches a node: its tokens are prepared and its level's values taken. The node's
  // child containers are read here, once for the level.
  void enter(py::handle node, bool child = true) {
    check_depth();
    if (child && walks_its_own_way(node)) return enter_own(node);
    prepare_tokens();
    Level &level = levels_.push();
    level.node = py::reinterpret_borrow<py::object>(node);
    read_level_fields(level);
    level.values = values_for(tokens_, level_key_below(level), level.single);
  }

  // The node's child containers, and for a node of the base class its depth.
  static void read_level_fields(Level &level) {
    NodeFields &fields = node_fields();
    PyObject *nodes, *ranges, *depth;
    py::object depth_held;
    if (fields.level_in_place(level.node.ptr(), nodes, ranges, depth)) {
      level.nodes = kit::borrow(nodes);
      level.ranges = kit::borrow(ranges);
      level.plain = true;
    } else {
      level.nodes = fields.nodes.of(level.node);
      level.ranges = fields.ranges.of(level.node);
      level.plain = kit::is_exactly(level.node, classes().node);
      if (!level.plain) return;
      depth_held = fields.depth.of(level.node);
      depth = depth_held.ptr();
    }
    level.depth = PyLong_AsSsize_t(depth);
    if (level.depth == -1 && PyErr_Occurred()) throw py::error_already_set();
  }

  // The caller's tokens made ready for the node being entered: the revision as a list, the user's
  // choice applied. Once that leaves a plain dict with its revision absent or a plain list and
  // there is no choice to apply, doing it again changes nothing and runs no Python code, until the
  // dict itself changes (its version tells). Tokens that come settled are left as they are for the
  // same reason.
  void prepare_tokens() {
    if (tokens_settled_ && kit::cpython::dict_version(tokens_.ptr()) == tokens_version_) return;
    tokens_settled_ = user().keeps_tokens() && revision_settled(tokens_);
    if (!tokens_settled_) {
      listify_revision(tokens_);
      user().apply(tokens_);
      tokens_settled_ = user().keeps_tokens() && revision_settled(tokens_);
      if (!tokens_settled_) return;
    }
    tokens_version_ = kit::cpython::dict_version(tokens_.ptr());
  }

  static bool revision_settled(py::handle tokens) {
    if (!PyDict_CheckExact(tokens.ptr())) return false;
    PyObject *revision = PyDict_GetItemWithError(tokens.ptr(), KIT_NAME("revision").ptr());
    if (!revision && PyErr_Occurred()) throw py::error_already_set();
    return !revision || PyList_CheckExact(revision);
  }

  // The stack of levels stands for nested walks, so it is held to the recursion limit as they
  // would be: children that loop back to an ancestor end in RecursionError, not in endless growth.
  void check_depth() const {
    if (levels_.size() >= static_cast<size_t>(Py_GetRecursionLimit()))
      kit::raise(PyExc_RecursionError, "maximum recursion depth exceeded while looking up a tree");
  }

  // A child of a class with a walk of its own is walked by it, with the same tokens and recorded ids.
  static bool walks_its_own_way(py::handle node) {
    if (kit::is_exactly(node, classes().node)) return false;
    auto *base = reinterpret_cast<PyTypeObject *>(classes().node.ptr());
    return kit::cpython::type_lookup(Py_TYPE(node.ptr()), KIT_NAME("iter_lookup").ptr()) !=
           kit::cpython::type_lookup(base, KIT_NAME("iter_lookup").ptr());
  }

  void enter_own(py::handle node) {
    py::object walk = kit::get_attr(node, KIT_NAME("iter_lookup"))(tokens_, py::arg("_loaded_ids") = ids_);
    py::object own_walk = kit::checked(PyObject_GetIter(walk.ptr()));
    Level &level = levels_.push();
    level.node = py::reinterpret_borrow<py::object>(node);
    level.own_walk = std::move(own_walk);
    level.stage = Level::Own;
  }

  static bool own_candidate(Level &level, py::object &out) {
    if ((out = kit::next_or_empty(level.own_walk))) return true;
    level.stage = Level::Done;
    return false;
  }

  // Offers, for each value, the exact child and the matching range children whose ids an earlier
  // job recorded; only nodes that hold an implementation are offered.
  bool recorded(Level &level, py::object &out) {
    if (level.value_index == 0 && level.range_index == -1 && no_recorded_ids()) {
      level.stage = Level::Matching;
      return false;
    }
    py::object child;
    while (next_match(level, child))
      if (was_recorded(level, child)) {
        out = child;
        return true;
      }
    level.stage = Level::Matching;
    level.restart();
    return false;
  }

  // Walks, for each value, the exact child and then every range child that the value falls in.
  void matching(Level &level) {
    py::object child;
    if (next_match(level, child)) return enter(child);
    level.stage = Level::Default;
  }

  // The next child that matches one of the level's values, the exact child of a value before the
  // range children it falls in; null values are passed over. The position is kept in the level,
  // so that a pass may stop at a child and resume after it.
  bool next_match(Level &level, py::object &child) {
    while (level.value_index < value_count(level)) {
      py::object value = current_value(level);
      if (value.is_none()) {
        ++level.value_index;
        continue;
      }
      if (level.range_index == -1) {
        level.range_index = 0;
        if ((child = kit::subscript_or_empty(level.nodes, value))) return true;
      }
      while (level.range_index < range_child_count(level.ranges)) {
        py::object pair = range_pair(level.ranges, level.range_index++);
        if (range_matches(level, pair_item(pair, 0), value)) {
          child = pair_item(pair, 1);
          return true;
        }
      }
      ++level.value_index;
      level.range_index = -1;
    }
    return false;
  }

  static Py_ssize_t range_child_count(py::handle ranges) {
    return PyList_CheckExact(ranges.ptr()) ? PyList_GET_SIZE(ranges.ptr()) : kit::length(ranges);
  }

  // ranges[i] and pair[i]: a plain list and a plain pair read in place, anything else through its own
  // indexing. Read afresh at each step, as a range test may change the list.
  static py::object range_pair(py::handle ranges, Py_ssize_t i) {
    if (PyList_CheckExact(ranges.ptr()) && i < PyList_GET_SIZE(ranges.ptr()))
      return kit::borrow(PyList_GET_ITEM(ranges.ptr(), i));
    return kit::get_item(ranges, py::int_(i));
  }

  static py::object pair_item(py::handle pair, Py_ssize_t i) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) return kit::borrow(PyTuple_GET_ITEM(pair.ptr(), i));
    return kit::get_item(pair, py::int_(i));
  }

  // The ids an earlier job recorded for the top key and the tree's feature.
  py::object recorded_ids() {
    py::object feature = tree_field(tree_, KIT_NAME("feature"));
    PyObject *args[] = {top_.ptr(), feature.ptr()};
    py::object get_node_ids = kit::global(KIT_NAME("_get_node_ids"));
    if (py::object ids = memoised_node_ids(get_node_ids, top_, feature)) return ids;
    return kit::checked(PyObject_Vectorcall(get_node_ids.ptr(), args, 2, nullptr));
  }

  // The token key of the level below a node, from the order read once for the walk (all its
  // nodes belong to one tree).
  py::object level_key_below(const Level &level) {
    if (!level.plain) return child_token_key(level.node);
    if (!order_) {
      order_ = tree_field(tree_, KIT_NAME("order"));
      order_size_ = kit::length(order_);
    }
    const Py_ssize_t depth = level.depth, n = order_size_;
    if (depth == n) return py::reinterpret_borrow<py::object>(KIT_NAME("ORDER_END"));
    if (n == 0) return py::none();
    if (depth == -1) return py::reinterpret_borrow<py::object>(KIT_NAME("ORDER_START"));
    if (PyList_CheckExact(order_.ptr()) && depth >= 0 && depth < PyList_GET_SIZE(order_.ptr()))
      return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(order_.ptr(), depth));
    return kit::get_item(order_, py::int_(depth));
  }

  // A list of values is read at its size of the moment: values added meanwhile are walked too.
  static Py_ssize_t value_count(const Level &level) {
    if (level.single) return 1;
    return level.values ? PyList_GET_SIZE(level.values.ptr()) : 0;
  }

  static py::object current_value(const Level &level) {
    if (level.single) return level.values;
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(level.values.ptr(), level.value_index));
  }

  // A version range holds the value when the value lies in it; any other key must equal it.
  bool range_matches(Level &level, py::handle key, py::handle value) {
    for (const auto &test : level.range_tests)
      if (test.key.is(key) && test.value.is(value)) return test.holds;
    bool holds = kit::is_instance(key, version_range_) ? kit::contains(key, value) : kit::equal(value, key);
    if (level.stage == Level::Recorded)
      level.range_tests.push_back({py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value), holds});
    return holds;
  }

  bool no_recorded_ids() {
    if (PyList_CheckExact(ids_.ptr())) return PyList_GET_SIZE(ids_.ptr()) == 0;
    Py_ssize_t n = PyObject_Length(ids_.ptr());
    if (n < 0) {  // a record without a length lists nothing to compare with; its own errors propagate
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    return n == 0;
  }

  bool was_recorded(Level &level, py::handle child) {
    if (!kit::truth(node_ptr(child))) return false;
    if (!id_fields_known(level)) return kit::contains(ids_, node_id(child));
    py::object parent = node_fields().parent.of(child);
    if (!parent.is(level.node)) return kit::contains(ids_, node_id(child));
    return recorded_below(level, token_val_below(child, parent));
  }

  // Whether the record holds the id of a child of the level's node stored under `own` (None for a
  // range child): the fields of the node's id, with `own` at the node's depth. A child stored below
  // another parent, or a path that is not one of plain nodes, takes the general form of the id.
  bool recorded_below(const Level &level, py::handle own) {
    const size_t slot = static_cast<size_t>(level.depth);
    if (std::optional<bool> held = ids_hold_joined(ids_, level.id_fields, slot, own)) return *held;
    return kit::contains(ids_, join_id_with(level.id_fields, slot, own));
  }

  // Whether the level's node has its id fields by depth, worked out at the first ask.
  bool id_fields_known(Level &level) {
    if (level.ids == Level::Unknown) level.ids = own_id_fields(level) ? Level::ByDepth : Level::General;
    return level.ids == Level::ByDepth;
  }

  // A node's fields are those of its parent with its own token value at the parent's depth: taken
  // from the level above when that level is the node's parent and knows its fields, so the path is
  // read up to the root once per walk rather than once per level.
  bool own_id_fields(Level &level) {
    if (!level.plain || level.depth < 0) return false;
    Level *above = &level == &levels_.front() ? nullptr : &level - 1;
    if (above && above->plain && above->depth >= 0 && id_fields_known(*above) &&
        node_fields().parent.of(level.node).is(above->node)) {
      if (level.depth >= static_cast<Py_ssize_t>(above->id_fields.size())) return false;
      level.id_fields = above->id_fields;
      level.id_fields[static_cast<size_t>(above->depth)] = token_val_below(level.node, above->node);
      return true;
    }
    // The walk's order, read when the level was entered (all its nodes belong to one tree).
    level.id_fields.assign(static_cast<size_t>(order_size_), py::none());
    return level.depth < static_cast<Py_ssize_t>(level.id_fields.size()) && id_fields_by_depth(level.node, level.id_fields);
  }

  py::object start_, tokens_, top_, ids_, version_range_, tree_, order_;
  Py_ssize_t order_size_ = 0;
  bool tokens_settled_ = false;
  bool stock_ = false;  // the walk is in the stock case: next_stock takes its steps
  Trail *trail_ = nullptr;  // with stock_: where the walk notes the places it reads
  NodeLayout layout_;   // with stock_: where its nodes keep their fields
  uint64_t tokens_version_ = 0;
  std::optional<UserTokens> own_user_;  // empty: the user asks for nothing
  const UserTokens &user() const { return own_user_ ? *own_user_ : UserTokens::none(); }
  bool started_ = false;
  LevelStack levels_;
};

}  // namespace

// --- members of AbstractTreeNode -------------------------------------------------------------------

py::object AbstractTreeNode_set_user_tokens(kit::Args &a) {
  set_user_tokens(a[0], a[1]);
  return py::none();
}

py::object AbstractTreeNode_iter_lookup(kit::Args &a) { return iter_lookup(a[0], a[1], a[2], a[3]); }

py::object AbstractTreeNode_lookup(kit::Args &a) { return iter_lookup(a[0], a[1], a[2], a[3]); }

py::object AbstractTreeNode_load_ptr(kit::Args &a) { return load_ptr(a[0]); }

py::object iter_lookup(py::handle node, py::handle tokens, py::handle top, py::handle loaded_ids) {
  return kit::generator_in_place<Walk>(node, tokens, top, loaded_ids);
}

// Applies the user's revision choice (the loaded record, else the job's option, else the
// configuration) and the configured default token values to the caller's tokens, in place.
void set_user_tokens(py::handle node, py::handle tokens) { UserTokens(abstract_tree_of(node)).apply(tokens); }

// Loads the implementation that the node points to (importing a dotted path once) and, while a job
// records, notes which feature, command and node it served.
py::object load_ptr(py::handle node) {
  py::object ptr = node_ptr(node);
  if (PyUnicode_Check(ptr.ptr()) && kit::equal(ptr, kit::get_attr(node, KIT_NAME("ptr_path")))) {
    py::object target = load_target(ptr);
    if (kit::is_exactly(node, classes().node))
      set_ptr(node, target);
    else
      kit::set_attr(node, KIT_NAME("ptr"), target);
    ptr = node_ptr(node);
  }
  py::object features = kit::get_item(loaded_packages(), KIT_NAME("features"));
  if (features.is_none()) return ptr;
  py::object feature = feature_of(node);
  if (!kit::truth(feature)) feature = feature_text(ptr);
  py::tuple key = py::make_tuple(feature, node_command(node), node_id(node));
  if (PyDict_CheckExact(features.ptr())) {
    if (!PyDict_SetDefault(features.ptr(), key.ptr(), Py_None)) throw py::error_already_set();
  } else {
    kit::get_attr(features, KIT_NAME("setdefault"))(key, py::none());
  }
  return ptr;
}

// What the revision choice compares the job's arguments with, read once at import.
void define_stock_namespace() {
  StockNamespace &stock = stock_namespace();
  stock.type = kit::import_from("argparse", "Namespace");
  stock.contains = stock.type.attr("__dict__")["__contains__"];
}

namespace {

void listify_revision(py::handle tokens) {
  py::object revision = kit::subscript_or_empty(tokens, KIT_NAME("revision"));
  if (revision && !PyList_Check(revision.ptr()))
    kit::set_item(tokens, KIT_NAME("revision"), py::list(py::make_tuple(revision)));
}

// The caller's values for a token key: the list itself when it is one (so values added while the
// walk goes on are seen), else the single value (`single` set), or a null object when absent.
py::object values_for(py::handle tokens, py::handle key, bool &single) {
  py::object value = kit::subscript_or_empty(tokens, key);
  single = value && !PyList_Check(value.ptr());
  return value;
}

// The configuration's `abstract` section, or a null object without one.
py::object abstract_section() {
  py::object configuration = kit::global(KIT_NAME("configuration"));
  if (!kit::contains(configuration, KIT_NAME("abstract"))) return py::object();
  return kit::get_item(configuration, KIT_NAME("abstract"));
}

UserTokens::UserTokens(py::handle tree) {
  py::object section = abstract_section();
  read_revision_rule(tree, section);
  if (section) read_configured_defaults(tree, section);
}

// What a revision choice is read from, by the versions of the dictionaries that hold it: the
// module's globals (`configuration`, `runtime`), the record, the run-time object's and its
// arguments' own dicts, the configuration and its `abstract` section. Each change of a dictionary
// gives it a version no dictionary had before, so equal versions mean an equal reading. Only
// sources of the stock kinds, read here without running Python code, are known this way; a section
// with configured default values is not (they are read against the tree's order, which has no
// version).
struct ChoiceSources {
  uint64_t globals = 0, record = 0, runtime = 0, args = 0, configuration = 0, section = 0;
  bool operator==(const ChoiceSources &o) const {
    return globals == o.globals && record == o.record && runtime == o.runtime && args == o.args &&
           configuration == o.configuration && section == o.section;
  }
  // Where the reading found them, for the next walk to see them unchanged without looking them up:
  // an object that a dict of the same version holds is still that object (borrowed here, it is alive
  // while that dict is unchanged), and a class of the same version tag still answers as it did.
  PyObject *configuration_object = nullptr, *section_object = nullptr, *record_object = nullptr,
           *runtime_object = nullptr, *args_object = nullptr;
  unsigned configuration_type = 0, tree_type = 0, runtime_type = 0, args_type = 0;
  uint64_t tree_dict = 0;  // the version of the tree's own dict that was seen holding no record (0: none)
};

// A plain dict's version, or false for anything else.
bool version_of(PyObject *dict, uint64_t &version) {
  if (!dict || !PyDict_CheckExact(dict)) return false;
  version = kit::cpython::dict_version(dict);
  return true;
}

// obj.name read from the instance's own dict, when the generic lookup would find it there and
// nothing else; null otherwise.
PyObject *own_field(PyObject *obj, PyObject *dict, PyObject *name) {
  if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr || kit::cpython::type_lookup(Py_TYPE(obj), name))
    return nullptr;
  return PyDict_GetItemWithError(dict, name);
}

// Whether a dict (of a subclass too) answers `name` with the dict's own method.
bool dict_method(PyObject *dict, py::handle name) {
  return kit::cpython::type_lookup(Py_TYPE(dict), name.ptr()) == kit::cpython::type_lookup(&PyDict_Type, name.ptr());
}

// `configuration`: a dict whose `in` and `[]` are the dict's own; its section a plain dict whose keys
// name no default values.
bool read_configuration(ChoiceSources &out) {
  PyObject *globals = PyModule_GetDict(kit::this_module().ptr());
  PyObject *configuration = PyDict_GetItemWithError(globals, KIT_NAME("configuration").ptr());
  if (!configuration || !PyDict_Check(configuration) || !dict_method(configuration, KIT_NAME("__contains__")) ||
      !dict_method(configuration, KIT_NAME("__getitem__")))
    return false;
  out.configuration = kit::cpython::dict_version(configuration);
  out.configuration_object = configuration;
  out.configuration_type = kit::cpython::type_version(Py_TYPE(configuration));
  PyObject *section = PyDict_GetItemWithError(configuration, KIT_NAME("abstract").ptr());
  if (!section) return !PyErr_Occurred();
  if (!version_of(section, out.section)) return false;
  out.section_object = section;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(section, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    if (kit::text_equals(key, "default_revision")) {
      if (!PyUnicode_CheckExact(value)) return false;
    } else if (kit::starts_with(key, "default_")) {
      return false;
    }
  }
  return true;
}

bool tree_holds_no_record(py::handle tree, uint64_t &seen);

// The record as the tree's class holds it (a plain dict, no descriptor), the run-time object's
// arguments a stock Namespace in its own dict.
bool read_choice_sources(py::handle tree, ChoiceSources &out) {
  PyObject *globals = PyModule_GetDict(kit::this_module().ptr());
  out.globals = kit::cpython::dict_version(globals);
  if (!read_configuration(out)) return false;
  if (!kit::is_exactly(tree, classes().tree)) return false;
  if (!tree_holds_no_record(tree, out.tree_dict)) return false;
  PyObject *record = kit::cpython::type_lookup(Py_TYPE(tree.ptr()), KIT_NAME("loaded_packages").ptr());
  if (!version_of(record, out.record)) return false;
  out.record_object = record;
  out.tree_type = kit::cpython::type_version(Py_TYPE(tree.ptr()));
  PyObject *runtime = PyDict_GetItemWithError(globals, KIT_NAME("runtime").ptr());
  if (!runtime) return false;
  PyObject **runtime_dict = kit::cpython::instance_dict_slot(runtime);
  if (!runtime_dict || !version_of(*runtime_dict, out.runtime)) return false;
  PyObject *args = own_field(runtime, *runtime_dict, KIT_NAME("args").ptr());
  const StockNamespace &stock = stock_namespace();
  if (!args || !kit::is_exactly(args, stock.type) ||
      kit::cpython::type_lookup(Py_TYPE(args), KIT_NAME("__contains__").ptr()) != stock.contains.ptr() ||
      kit::cpython::type_lookup(Py_TYPE(args), KIT_NAME("abstract_revision").ptr()))
    return false;
  PyObject **args_dict = kit::cpython::instance_dict_slot(args);
  if (!args_dict || !version_of(*args_dict, out.args)) return false;
  out.runtime_object = runtime;
  out.runtime_type = kit::cpython::type_version(Py_TYPE(runtime));
  out.args_object = args;
  out.args_type = kit::cpython::type_version(Py_TYPE(args));
  return true;
}

// Whether the tree's own dict holds no record of its own; `seen` the version of a dict found so
// before (0: none), updated.
bool tree_holds_no_record(py::handle tree, uint64_t &seen) {
  PyObject **tree_dict = kit::cpython::instance_dict_slot(tree.ptr());
  if (!tree_dict || !*tree_dict) return true;
  const uint64_t version = kit::cpython::dict_version(*tree_dict);
  if (seen && version == seen) return true;
  if (PyDict_GetItemWithError(*tree_dict, KIT_NAME("loaded_packages").ptr()) || PyErr_Occurred()) return false;
  seen = version;
  return true;
}

// Whether every source is as `was` found it, from the objects it found: the checks of the reading
// whose answers can only change with a version or a version tag, without looking anything up.
bool same_choice_sources(py::handle tree, ChoiceSources &was) {
  using kit::cpython::dict_version;
  using kit::cpython::type_version;
  PyObject *globals = PyModule_GetDict(kit::this_module().ptr());
  if (dict_version(globals) != was.globals || !was.configuration_type || !was.tree_type || !was.runtime_type ||
      !was.args_type)
    return false;
  if (type_version(Py_TYPE(was.configuration_object)) != was.configuration_type ||
      dict_version(was.configuration_object) != was.configuration)
    return false;
  if (was.section_object && dict_version(was.section_object) != was.section) return false;
  if (Py_TYPE(tree.ptr()) != reinterpret_cast<PyTypeObject *>(classes().tree.ptr()) ||
      type_version(Py_TYPE(tree.ptr())) != was.tree_type || dict_version(was.record_object) != was.record ||
      !tree_holds_no_record(tree, was.tree_dict))
    return false;
  if (type_version(Py_TYPE(was.runtime_object)) != was.runtime_type) return false;
  PyObject **runtime_dict = kit::cpython::instance_dict_slot(was.runtime_object);
  if (!runtime_dict || !*runtime_dict || dict_version(*runtime_dict) != was.runtime) return false;
  if (type_version(Py_TYPE(was.args_object)) != was.args_type) return false;
  PyObject **args_dict = kit::cpython::instance_dict_slot(was.args_object);
  return args_dict && *args_dict && dict_version(*args_dict) == was.args;
}

void UserTokens::of_tree(py::handle tree, std::optional<UserTokens> &own) {
  struct Kept {
    ChoiceSources sources;
    std::optional<UserTokens> tokens;
  };
  static auto *kept = new Kept();
  if (kept->tokens && same_choice_sources(tree, kept->sources)) {
    if (!kept->tokens->asks_nothing()) own.emplace(*kept->tokens);
    return;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  ChoiceSources sources;
  bool known = read_choice_sources(tree, sources);
  if (PyErr_Occurred()) PyErr_Clear();  // a failed read only means the choice is read afresh
  if (!(known && kept->tokens && kept->sources == sources)) {
    UserTokens fresh(tree);
    if (!known) {
      if (!fresh.asks_nothing()) own.emplace(std::move(fresh));
      return;
    }
    kept->tokens = std::move(fresh);
  }
  kept->sources = sources;  // where they were found this time, as the next walk checks them
  if (!kept->tokens->asks_nothing()) own.emplace(*kept->tokens);
}

void UserTokens::apply(py::handle tokens) const {
  py::object choice = revision_choice(tokens);
  if (kit::truth(choice) && !already_held(tokens, KIT_NAME("revision"), choice))
    kit::set_item(tokens, KIT_NAME("revision"), choice);
  for (const auto &setting : defaults_) {
    py::object target = token_list(tokens, setting.first);
    for (const auto &value : setting.second)
      if (!kit::contains(target, value)) kit::get_attr(target, KIT_NAME("append"))(value);
  }
}

// The first source that applies decides: a loaded revisions record, the job's option, the
// configuration.
void UserTokens::read_revision_rule(py::handle tree, py::handle section) {
  py::object record = kit::get_attr(tree, KIT_NAME("loaded_packages"));
  py::object recorded = kit::get_item(record, KIT_NAME("default_revision"));
  if (!recorded.is_none()) {
    rule_ = kit::text_equals(recorded, "earliest") ? Rule::Earliest : Rule::Keep;
    return;
  }
  py::object args = kit::get_attr(kit::global(KIT_NAME("runtime")), KIT_NAME("args"));
  if (holds_option(args, KIT_NAME("abstract_revision"))) {
    rule_ = Rule::Asked;
    asked_ = kit::get_attr(args, KIT_NAME("abstract_revision"));
    return;
  }
  if (section) {
    py::object configured = kit::get_attr(section, KIT_NAME("get"))(KIT_NAME("default_revision"), "latest");
    if (kit::equal(configured, py::str("earliest"))) rule_ = Rule::Earliest;
  }
}

// The revision list that the user's choice gives, or the caller's own value when nothing applies.
// The job's option picks one of the caller's revisions, or the default revision with "earliest".
py::object UserTokens::revision_choice(py::handle tokens) const {
  py::object choice = kit::get_or(tokens, KIT_NAME("revision"));
  if (rule_ == Rule::Earliest) return py::list(py::make_tuple(py::none()));
  if (rule_ != Rule::Asked || !kit::contains(tokens, KIT_NAME("revision"))) return choice;
  if (kit::equal(asked_, py::str("earliest"))) return py::list(py::make_tuple(py::none()));
  if (kit::contains(kit::get_item(tokens, KIT_NAME("revision")), asked_)) return py::list(py::make_tuple(asked_));
  return choice;
}

// The values of the section's "default_<token key>" settings for the token keys of the tree's
// order, each stripped of white space.
void UserTokens::read_configured_defaults(py::handle tree, py::handle section) {
  static const char PREFIX[] = "default_";
  py::object order = kit::get_attr(tree, KIT_NAME("order"));
  py::object items = kit::new_list(kit::get_attr(section, KIT_NAME("items"))());
  for (py::handle item : items) {
    py::object key = kit::get_item(item, py::int_(0));
    if (kit::text_equals(key, "default_revision")) continue;
    if (!kit::truth(kit::get_attr(key, KIT_NAME("startswith"))(PREFIX))) continue;
    py::object token_key = kit::get_item(key, py::slice(sizeof(PREFIX) - 1, PY_SSIZE_T_MAX, 1));
    if (!kit::contains(order, token_key)) continue;
    std::vector<py::object> values;
    for (py::handle setting : kit::get_attr(kit::get_item(item, py::int_(1)), KIT_NAME("split"))(","))
      values.push_back(kit::get_attr(setting, KIT_NAME("strip"))());
    defaults_.emplace_back(std::move(token_key), std::move(values));
  }
}

// `name in args`: the dict of a Namespace asked directly while the class keeps its own __contains__.
bool holds_option(py::handle args, py::handle name) {
  const StockNamespace &stock = stock_namespace();
  if (!kit::is_exactly(args, stock.type) ||
      kit::cpython::type_lookup(Py_TYPE(args.ptr()), KIT_NAME("__contains__").ptr()) != stock.contains.ptr())
    return kit::contains(args, name);
  py::object dict = kit::checked(PyObject_GenericGetDict(args.ptr(), nullptr));
  return kit::contains(dict, name);
}

// Whether storing `value` under `key` would change nothing: a plain dictionary that holds that very
// object there already. Any other mapping is told of every store.
bool already_held(py::handle tokens, py::handle key, py::handle value) {
  if (!PyDict_CheckExact(tokens.ptr())) return false;
  PyObject *held = PyDict_GetItemWithError(tokens.ptr(), key.ptr());
  if (!held && PyErr_Occurred()) throw py::error_already_set();
  return held == value.ptr();
}

// tokens[key] as a list held by the mapping: created empty when absent, a single value wrapped.
py::object token_list(py::handle tokens, py::handle key) {
  py::object value = kit::subscript_or_empty(tokens, key);
  if (value && PyList_Check(value.ptr())) return value;
  py::list list;
  if (value) list.append(value);
  kit::set_item(tokens, key, list);
  return std::move(list);
}

// Imports the dotted path as a module; when no module of that very name exists, imports the path's
// module part and takes its member. An import error raised inside an existing module is the
// caller's to see, not a reason to try a shorter path.
py::object load_target(py::handle text) {
  try {
    return kit::import_module(text);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = kit::attr_or(e.value(), KIT_NAME("name"), py::none());
    if (!kit::equal(missing, text)) throw;
    kit::Handling handling(e);
    auto [module_name, member] = kit::unpack_pair(kit::get_attr(text, KIT_NAME("rsplit"))(".", 1));
    return kit::get_attr(kit::import_module(module_name), member);
  }
}

// The feature of a pointer that the tree does not name: the third part of its module's name, or
// the second part of a module's own name; "unknown" when neither form applies.
py::object feature_text(py::handle ptr) {
  py::object parts;
  Py_ssize_t index = 2;
  try {
    py::object module = kit::attr_or(ptr, KIT_NAME("__module__"), py::object());
    if (!module) {
      module = kit::get_attr(ptr, KIT_NAME("__name__"));
      index = 1;
    }
    parts = kit::get_attr(module, KIT_NAME("split"))(".");
    if (kit::length(parts) > index) return kit::get_item(parts, py::int_(index));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
  return py::str("unknown");
}

}  // namespace
}  // namespace package

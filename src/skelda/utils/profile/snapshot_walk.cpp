// What a snapshot stream builds, measured whole once its STOP is read, before anything is built:
// - written out without sharing (each shared container and scalar counted every time it is reached),
//   it stays within ten times the objects the stream spells out plus 100,000, and within ten times the
//   stream's bytes plus 4 MiB of characters, bytes and digits, so nothing hashes, prints, compares or
//   copies a structure that doubles through the memo at each level, or one long text thousands of times;
// - nothing nests deeper than the recursion limit, so no hash, comparison or freeing of what loads
//   recurses natively past it (the stock loader itself builds without recursing).
// Keys of one hash are snapshot_keys.cpp's.
#include <algorithm>

#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {

namespace {

constexpr uint64_t kObjectFloor = 100000;
constexpr uint64_t kPayloadFloor = 4 << 20;

}  // namespace

// One node of the sharing graph as the walk finds it.
struct WalkNode {
  uint64_t objects = 0, payload = 0;  // what it expands to
  uint32_t first = 0;                 // its first edge in `held`
  uint32_t order = 0, lowest = 0;     // walk order; the lowest order it leads back to
  uint32_t depth = 1;
  uint8_t state = 0;  // kUnseen, kOnPath, kInOpenComponent, kDone
};
constexpr uint8_t kUnseen = 0, kOnPath = 1, kInOpenComponent = 2, kDone = 3;

// The state of the walk over the sharing graph: each node's edges as one array (`held`, from each
// node's `first` to the next node's), the path walked (node, next edge) and the nodes of components
// not yet closed (`open`, Tarjan's stack).
struct ExpansionWalk {
  std::vector<WalkNode> nodes;
  std::vector<uint32_t> held;
  std::vector<uint32_t> open;
  std::vector<std::pair<uint32_t, uint32_t>> path;
  uint32_t entered = 0;
  uint64_t object_limit = 0, payload_limit = 0;
};

// --- the expanded size and depth ---------------------------------------------------------------------

// What each container expands to, with every shared one counted each time it is held, and its depth:
// Tarjan's strongly-connected-components walk over the sharing graph (holder to held), without
// recursion. A component is a loop of containers holding one another: each of its members expands to
// what the node it was entered at does (a node that holds itself counts once, where it closes the
// loop), and is done once the component closes.
// A stream that never reaches a container again holds each once: it expands to what it spells out,
// and the depth found as it was filled stands unless a container grew deeper once held.
void StreamCheck::check_expansion() const {
  ExpansionWalk walk;
  walk.object_limit = std::min(kit::expansion_limit(built_, kObjectFloor), UINT64_MAX - 1);
  walk.payload_limit = std::min(stream_limit(kPayloadFloor), UINT64_MAX - 1);
  if (held_payload_ > walk.payload_limit) refuse_payload(walk.payload_limit);
  if (!shared_ && !deepened_late_) return;
  index_edges(walk);
  for (uint32_t root = 0; root < nodes_.size(); ++root) {
    if (walk.nodes[root].state != kUnseen) continue;
    enter(walk, root);
    while (!walk.path.empty()) step(walk);
  }
}

// The edges grouped by holder, in one array.
void StreamCheck::index_edges(ExpansionWalk &walk) const {
  size_t count = nodes_.size();
  walk.nodes.resize(count + 1);
  walk.held.resize(edges_.size());
  for (const auto &edge : edges_) ++walk.nodes[edge.first + 1].first;
  for (size_t i = 0; i < count; ++i) walk.nodes[i + 1].first += walk.nodes[i].first;
  std::vector<uint32_t> cursor(count);
  for (size_t i = 0; i < count; ++i) cursor[i] = walk.nodes[i].first;
  for (const auto &edge : edges_) walk.held[cursor[edge.first]++] = edge.second;
}

void StreamCheck::enter(ExpansionWalk &walk, uint32_t node) const {
  WalkNode &w = walk.nodes[node];
  w.state = kOnPath;
  w.order = w.lowest = walk.entered++;
  walk.open.push_back(node);
  walk.path.emplace_back(node, w.first);
  if (walk.path.size() > most_depth_) refuse_depth();
}

// The node at the end of the path takes its next held node: entered when unseen, else counted in (one
// object for a node on the path, which closes a loop); or, with none left, it is done.
void StreamCheck::step(ExpansionWalk &walk) const {
  auto &[node, edge] = walk.path.back();
  WalkNode &w = walk.nodes[node];
  if (edge == walk.nodes[node + 1].first) return leave(walk);
  uint32_t child = walk.held[edge++];
  WalkNode &c = walk.nodes[child];
  if (c.state == kUnseen) return enter(walk, child);
  if (c.state != kDone) w.lowest = std::min(w.lowest, c.order);
  w.objects = saturating_add(w.objects, c.state == kOnPath ? 1 : c.objects, walk.object_limit + 1);
  w.payload = saturating_add(w.payload, c.state == kOnPath ? 0 : c.payload, walk.payload_limit + 1);
  if (c.state != kOnPath) w.depth = std::max(w.depth, c.depth + 1);
}

// The node at the end of the path has taken all it holds: its own objects are added, its bounds
// checked, its component closed when it was entered there, and its size given to its holder.
void StreamCheck::leave(ExpansionWalk &walk) const {
  uint32_t done = walk.path.back().first;
  walk.path.pop_back();
  WalkNode &w = walk.nodes[done];
  w.objects = saturating_add(w.objects, nodes_[done].own, walk.object_limit + 1);
  w.payload = saturating_add(w.payload, nodes_[done].own_payload, walk.payload_limit + 1);
  w.state = kInOpenComponent;
  if (w.objects > walk.object_limit) refuse_objects(walk.object_limit);
  if (w.payload > walk.payload_limit) refuse_payload(walk.payload_limit);
  if (w.depth > most_depth_) refuse_depth();
  if (w.lowest == w.order) close_component(walk, done);
  if (walk.path.empty()) return;
  WalkNode &holder = walk.nodes[walk.path.back().first];
  holder.objects = saturating_add(holder.objects, w.objects, walk.object_limit + 1);
  holder.payload = saturating_add(holder.payload, w.payload, walk.payload_limit + 1);
  holder.lowest = std::min(holder.lowest, w.lowest);
  holder.depth = std::max(holder.depth, w.depth + 1);
}

// The component entered at `root` closes: each member leads on to all its root does.
void StreamCheck::close_component(ExpansionWalk &walk, uint32_t root) const {
  const WalkNode &w = walk.nodes[root];
  uint32_t member;
  do {
    member = walk.open.back();
    walk.open.pop_back();
    WalkNode &m = walk.nodes[member];
    m.objects = w.objects;
    m.payload = w.payload;
    m.depth = w.depth;
    m.state = kDone;
  } while (member != root);
}

void StreamCheck::refuse_objects(uint64_t limit) const {
  refuse("expands to more than " + std::to_string(limit) + " objects through its shared parts (it builds " +
         std::to_string(built_) + "); refusing to load it");
}

void StreamCheck::refuse_payload(uint64_t limit) const {
  refuse("expands to more than " + std::to_string(limit) + " bytes of texts, bytes and digits through its shared "
         "parts (it holds " + std::to_string(in_.extent()) + " bytes); refusing to load it");
}

void StreamCheck::refuse_depth() const {
  refuse("nests its objects more than " + std::to_string(most_depth_) + " deep (the recursion limit); refusing to "
         "load it");
}

void StreamCheck::refuse_too_many() const { refuse("builds more objects than a snapshot can hold"); }

}  // namespace snapshot
}  // namespace profile

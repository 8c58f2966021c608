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

// One node of the sharing graph as the walk finds it.
struct WalkNode {
  uint64_t objects = 0, payload = 0;  // what it expands to
  uint32_t first = 0;                 // its first edge in `held`
  uint32_t order = 0, lowest = 0;     // walk order; the lowest order it leads back to
  uint32_t depth = 1;
  uint8_t state = 0;  // 0 unseen, 1 being walked, 2 walked in a loop still open, 3 done
};

}  // namespace

// --- the expanded size and depth ---------------------------------------------------------------------

// Each node's size with every shared node counted each time it is held, and its depth, walked without
// recursion; a node that holds itself counts once where it closes the loop. A loop entered at one node
// shows the nodes after it less than they lead on to (back to where it was entered, and on from
// there), so each node of a loop is given the size of the node it was entered at (the loops are found
// as the walk goes, by the lowest walk order each node leads back to).
// A stream that never reaches a container again holds each once: it expands to what it spells out,
// and the depth found as it was filled stands unless a container grew deeper once held.
void StreamCheck::check_expansion() const {
  uint64_t object_limit = std::min(kit::expansion_limit(built_, kObjectFloor), UINT64_MAX - 1);
  uint64_t payload_limit = std::min(stream_limit(kPayloadFloor), UINT64_MAX - 1);
  auto refuse_objects = [&] {
    refuse("expands to more than " + std::to_string(object_limit) + " objects through its shared parts (it builds " +
           std::to_string(built_) + "); refusing to load it");
  };
  auto refuse_payload = [&] {
    refuse("expands to more than " + std::to_string(payload_limit) + " bytes of texts, bytes and digits through its "
           "shared parts (it holds " + std::to_string(in_.extent()) + " bytes); refusing to load it");
  };
  if (held_payload_ > payload_limit) refuse_payload();
  if (!shared_ && !deepened_late_) return;
  size_t count = nodes_.size();
  std::vector<WalkNode> walked(count + 1);
  std::vector<uint32_t> held(edges_.size());
  for (const auto &edge : edges_) ++walked[edge.first + 1].first;
  for (size_t i = 0; i < count; ++i) walked[i + 1].first += walked[i].first;
  {
    std::vector<uint32_t> cursor(count);
    for (size_t i = 0; i < count; ++i) cursor[i] = walked[i].first;
    for (const auto &edge : edges_) held[cursor[edge.first]++] = edge.second;
  }
  std::vector<uint32_t> open;
  std::vector<std::pair<uint32_t, uint32_t>> walk;  // (node, next edge)
  uint32_t entered = 0;
  auto enter = [&](uint32_t node) {
    WalkNode &w = walked[node];
    w.state = 1;
    w.order = w.lowest = entered++;
    open.push_back(node);
    walk.emplace_back(node, w.first);
    if (walk.size() > most_depth_)
      refuse("nests its objects more than " + std::to_string(most_depth_) + " deep (the recursion limit); refusing "
             "to load it");
  };
  for (uint32_t root = 0; root < count; ++root) {
    if (walked[root].state) continue;
    enter(root);
    while (!walk.empty()) {
      auto &[node, edge] = walk.back();
      WalkNode &w = walked[node];
      if (edge < walked[node + 1].first) {
        uint32_t child = held[edge++];
        WalkNode &c = walked[child];
        if (c.state == 0) {
          enter(child);
          continue;
        }
        if (c.state != 3) w.lowest = std::min(w.lowest, c.order);
        w.objects = saturating_add(w.objects, c.state == 1 ? 1 : c.objects, object_limit + 1);
        w.payload = saturating_add(w.payload, c.state == 1 ? 0 : c.payload, payload_limit + 1);
        if (c.state != 1) w.depth = std::max(w.depth, c.depth + 1);
        continue;
      }
      uint32_t done = node;
      w.objects = saturating_add(w.objects, nodes_[done].own, object_limit + 1);
      w.payload = saturating_add(w.payload, nodes_[done].own_payload, payload_limit + 1);
      w.state = 2;
      walk.pop_back();
      if (w.objects > object_limit) refuse_objects();
      if (w.payload > payload_limit) refuse_payload();
      if (w.depth > most_depth_)
        refuse("nests its objects more than " + std::to_string(most_depth_) + " deep (the recursion limit); "
               "refusing to load it");
      if (w.lowest == w.order) {  // the loop entered here closes: each member leads on to all it does
        uint32_t member;
        do {
          member = open.back();
          open.pop_back();
          walked[member].objects = w.objects;
          walked[member].payload = w.payload;
          walked[member].depth = w.depth;
          walked[member].state = 3;
        } while (member != done);
      }
      if (walk.empty()) continue;
      WalkNode &holder = walked[walk.back().first];
      holder.objects = saturating_add(holder.objects, w.objects, object_limit + 1);
      holder.payload = saturating_add(holder.payload, w.payload, payload_limit + 1);
      holder.lowest = std::min(holder.lowest, w.lowest);
      holder.depth = std::max(holder.depth, w.depth + 1);
    }
  }
}

}  // namespace snapshot
}  // namespace profile

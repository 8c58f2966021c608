// What the check of a snapshot stream knows of the objects a stream builds: the kinds of objects on its
// stack and in its memo, and the tuples, containers and keys it follows, each in a few bytes, as a
// snapshot holds millions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/hash_limits.hpp"
#include "kit/tables.hpp"
#include "profile.hpp"

namespace profile {
namespace snapshot {
namespace py = pybind11;

// What an object on the stack or in the memo is, as far as the rules care.
enum class Kind : uint8_t {
  kNone, kBool, kInt, kFloat, kText, kOldText, kBytes, kByteArray,  // scalars
  kTuple, kList, kDict, kSet, kFrozenset,                            // containers the stream built
  kInstance,                                                         // built by calling a global
  kGlobal,                                                           // handed out by find_class
  kEarlier                                                           // in the memo from an earlier stream
};
inline bool is_scalar(Kind kind) { return kind <= Kind::kByteArray; }

// The type names refusals give: of a kind, and of an instance a data type made.
const char *kind_name(Kind kind);
const char *instance_name(Handed type);

// One argument of a call, enough to tell which pickled form of a data type it is, and where it lies
// (its scalar's position, its container's node) for the calls that read it.
struct Arg {
  Kind kind = Kind::kNone;
  Handed type = Handed::kTrustedClass;
  uint32_t node = UINT32_MAX;
  uint64_t at = 0;
};

constexpr uint32_t kNoNode = UINT32_MAX;
constexpr uint32_t kNoKey = UINT32_MAX;
// A dict's key is kept as its text's position in the written stream (40 bits) and, when its value is a
// global, that global's index in `globals_` plus one (24 bits; all ones for an object an earlier stream
// left in the memo).
constexpr int kPositionBits = 40;
constexpr uint64_t kNotText = (uint64_t{1} << kPositionBits) - 1;  // the position of a key that is no text
constexpr uint64_t kEarlierValue = (uint64_t{1} << (64 - kPositionBits)) - 1;
constexpr uint64_t kMostGlobals = kEarlierValue - 1;
// The longest stream a snapshot may be: past it (a pipe that never ends) the stream is refused, having
// been read no further. Memo numbers, written in 4 bytes, stay below it.
constexpr uint64_t kMostStreamBytes = uint64_t{4} << 30;
constexpr uint8_t kKeptArguments = 3;
// The bound on what calls copy of the scalars they are given, and on the keys of state dicts read, in
// bytes and keys: the kit's ten times the stream read so far, plus 4 MiB so a small file may still
// build a few large values from one it holds.
constexpr uint64_t kCopyFloor = 4 << 20;

inline uint64_t saturating_add(uint64_t a, uint64_t b, uint64_t cap) { return a >= cap || b >= cap - a ? cap : a + b; }
// Distinct keys of one hash a dict or set may take, the hash of an int from its bytes and the ten-times
// bound are the kit's (kit/hash_limits.hpp), as every reader of outside files counts them.
using kit::kKeysPerHash;

// An object on the stack or in the memo, in 16 bytes: a snapshot's memo holds millions.
struct Item {
  Kind kind = Kind::kNone;
  Handed type = Handed::kTrustedClass;  // what a global is, or the global an instance was built by
  uint32_t node = kNoNode;              // the container's node in the sharing graph; none for scalars
  uint64_t at : 40;  // a scalar's opcode position in the written stream; a global's index in `globals_`
                     // (an instance's: its maker's); a tuple's index in `tuples_`
  uint64_t payload : 24;  // what a scalar spells (kLongPayload: more, read from where it lies)
  Item() : at(0), payload(0) {}
  // A scalar written at `position`, spelling `spelled` (capped at kLongPayload).
  Item(Kind scalar, uint64_t position, uint64_t spelled) : kind(scalar), at(position), payload(spelled) {}
};
constexpr uint64_t kLongPayload = (1 << 24) - 1;
static_assert(sizeof(Item) == 16, "an object is followed in 16 bytes");

// What a tuple holds, as far as calls, state and keys care.
struct Tuple {
  uint8_t arity = 0;          // its length, kKeptArguments + 1 for any longer one
  bool hashed = false;        // its items' hashes are known: `hash` is its hash
  Arg args[kKeptArguments];   // its first items
  uint32_t first_node = kNoNode;  // its first item's node (the list `set(list)` is made of)
  uint64_t first_at = 0;      // its first item's `at` (dill's type loader is given a text: where it lies)
  uint64_t payload = 0;       // what its scalars spell: bytes, characters, digits
  uint32_t first_dict = kNoNode, second_dict = kNoNode;  // a pair (dict or None, dict): the dicts' nodes,
                                                           // the form of state with slots
  Py_hash_t hash = 0;
};

// Nesting is refused past the recursion limit, and past this whatever the limit: no thread's stack
// holds that many native frames anyway. A node's depth fits in 24 bits.
constexpr uint32_t kMostDepth = (1 << 24) - 2;

// A container or instance in the sharing graph, in 24 bytes: a snapshot holds millions.
struct Node {
  uint64_t own_payload = 0;  // what the scalars it holds spell, each counted every time it is held
  uint32_t own = 1;          // itself and the scalars it holds (each takes a byte of the stream at least)
  uint32_t keys = kNoKey;    // a dict's last fill in `fills_` (its fills run back from there)
  uint32_t numbers = kNoKey;  // its last counted key in `keys_`
  uint32_t depth : 24;       // the deepest nesting below it found so far
  uint32_t flags : 8;
  Node() : depth(1), flags(0) {}
};
static_assert(sizeof(Node) == 24, "a container is followed in 24 bytes");
constexpr uint8_t kStated = 1;        // an instance that took its state
constexpr uint8_t kGivenAsState = 2;  // a dict given as an object's state
constexpr uint8_t kHeld = 4;          // held by another container
constexpr uint8_t kSequence = 8;      // a list: its number items are kept for the set made of it, not hashed

// One key of a dict, kept so that a dict given as state can be checked against the object's class.
struct Key {
  uint64_t text_and_global;  // the key text's position, and its value's global plus one above it
  uint64_t text() const { return text_and_global & kNotText; }
  uint64_t global() const { return text_and_global >> kPositionBits; }  // 0: the value is none
  bool operator==(const Key &other) const { return text_and_global == other.text_and_global; }
};

// Every dict's keys, kept as runs: the keys one fill (SETITEMS, SETITEM, DICT) gives a dict. A
// snapshot's dicts of one kind take the same memoized key texts, so a run mostly repeats a recent one,
// which is then not kept again: the last run of each of a few hundred hashes is compared with the new
// one. A run matching none of them is kept anew, so a lookup costs one comparison whatever the stream.
class KeyRuns {
 public:
  // A run is added key by key, then kept: its number is that of a recent equal run, which it is
  // then dropped for, or its own.
  void add(Key key) { keys_.push_back(key); }
  uint32_t keep(size_t first);
  const Key *keys(uint32_t run) const { return keys_.data() + runs_[run].first; }
  uint32_t count(uint32_t run) const { return runs_[run].count; }
  size_t kept() const { return keys_.size(); }

 private:
  struct Run {
    uint32_t first, count;
  };
  static constexpr size_t kRecent = 512;
  kit::LargeTable<Key> keys_;
  std::vector<Run> runs_;
  uint32_t recent_[kRecent] = {};  // by hash of its ends and length: the last run kept, plus one
};

// A key put into a dict or set whose hash a stream can aim (a number, a tuple, a frozenset...), with
// that hash. A container's keys run back from its last; a set made of a list starts from the list's.
struct CountedKey {
  Py_hash_t hash;
  Item key;
  uint32_t earlier;  // the container's counted key before this one
  uint32_t length;   // the keys from here back
};

}  // namespace snapshot
}  // namespace profile

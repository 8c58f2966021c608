// The check of a snapshot stream: the one reader of its bytes.
//
// A snapshot file's bytes are read once, here, and never by anything else: the check reads one stream
// from the file object, opcode by opcode, up to its STOP and no further, and writes as it goes the
// stream the stock loader is given, in one form: protocol 4, frames of its own around whole opcodes,
// every scalar in its binary form (text numbers, quoted and escaped texts read here as the stock loader
// reads them), memo numbers given explicitly, each global as the object the check resolved (a
// persistent id, so nothing is looked up twice), and only the opcodes the rules below model. Whatever
// two readers could read apart (frames, text opcodes, buffers, what is left between loads) is
// therefore never read twice.
//
// The rules, each checked before anything is built:
// - state (BUILD) and items (SETITEM(S), APPEND(S), ADDITEMS) go only into objects the stream built, as
//   data its class does not define otherwise (snapshot_state.cpp);
// - only handed-out globals are called, each data type only from its own pickled form, and what the
//   calls copy of the values they are given stays within ten times the stream plus a floor
//   (snapshot_calls.cpp);
// - what the stream builds, written out without sharing (each shared container and scalar counted
//   every time it is reached), stays within ten times what it spells out plus a floor, in objects and
//   in characters, bytes and digits; nothing nests deeper than the recursion limit; no dict or set
//   takes more than 100 keys of one hash (snapshot_walk.cpp, snapshot_keys.cpp);
// - no int is longer than the interpreter prints, no length runs past the stream's end, and a stream
//   that never ends is refused at the longest a snapshot can be (snapshot_read.cpp).
// The pass itself, the stack and the memo are snapshot_stream.cpp's.
//
// The opcodes are snapshot_opcodes.hpp's, what the check knows of a stream's objects snapshot_model.hpp's,
// the two streams snapshot_io.hpp's, and what nearly every opcode does, inline, snapshot_hot_path.hpp's.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "snapshot_io.hpp"
#include "snapshot_model.hpp"
#include "snapshot_opcodes.hpp"

namespace profile {
namespace snapshot {
namespace py = pybind11;

struct ExpansionWalk;  // snapshot_walk.cpp

class StreamCheck {
 public:
  // The stock loader keeps its memo from one load to the next and numbers on after its entries:
  // `earlier` entries are there, of kinds this pass cannot know, so it neither fills nor calls them.
  StreamCheck(py::handle unpickler, StreamInput &input, const EarlierMemo &earlier);
  // Reads and checks one stream; gives the stream written for the stock loader and the globals it names
  // by persistent id.
  void run(CheckedStream &checked);
  // Lets go of all but what tells what the memo entries it stored hold, until the next load asks.
  void keep_for_next_load();
  // The entries it stored, as the next load knows them: added to `memo`, or in place of earlier ones.
  void settle(EarlierMemo &memo) const;

 private:
  struct Global {
    py::object found;
    py::object name;  // "module.name", for messages
  };

  py::handle unpickler_;
  StreamInput &in_;
  WrittenStream out_;
  py::list found_;            // what find_class gave for each global, in stream order
  uint64_t at_ = 0;           // the current opcode's position in the file's stream
  std::vector<Item> stack_;
  // The memo: `earlier_` entries of earlier loads (known by `earlier_memo_`, or stored again by this
  // stream in `restored_`), then this stream's own in `memo_`.
  const EarlierMemo &earlier_memo_;
  uint64_t earlier_ = 0;
  std::unordered_map<uint64_t, Item> restored_;
  kit::LargeTable<Item> memo_;
  std::vector<size_t> marks_;
  std::vector<Global> globals_;
  // The tables that grow with the stream, in huge pages where the system has them.
  kit::LargeTable<Node> nodes_;
  kit::LargeTable<std::pair<uint32_t, uint32_t>> edges_;  // (holder, held) for every container held
  KeyRuns key_runs_;                                      // every dict's keys
  // Each fill of a dict: its run of keys, and the dict's fill before it.
  kit::LargeTable<std::pair<uint32_t, uint32_t>> fills_;
  kit::LargeTable<CountedKey> keys_;  // counted keys of dicts and sets, and items of lists
  // Hashes computed once: of long ints and texts by position, of frozensets, complex numbers and
  // Decimals by node (the hashable ones only).
  mutable std::unordered_map<uint64_t, Py_hash_t> scalar_hashes_;
  std::unordered_map<uint32_t, Py_hash_t> node_hashes_;
  std::vector<Tuple> tuples_;
  // By class: the state keys (text position * 2, plus one for slot state) already found to name its
  // data attributes, and the state dicts (node * 2, plus one for slot state) already found to hold only
  // such keys and no global. A dict given as state takes nothing more, so its verdict holds.
  std::unordered_map<PyObject *, std::unordered_set<uint64_t>> checked_keys_, checked_states_;
  uint64_t keys_checked_ = 0;  // keys read from state dicts, each time a dict is checked for a class
  uint64_t built_ = 0;         // objects the file spells out: each new one, and each scalar reached again
  uint64_t held_payload_ = 0;  // what the scalars spell, counted each time a container holds one
  uint32_t deepest_ = 1;       // the deepest nesting found as containers were filled
  bool shared_ = false;        // a container was reached again (through the memo or DUP)
  bool deepened_late_ = false;  // a container held by another took more depth afterwards
  uint64_t copied_ = 0;        // what calls copied of the scalars they were given
  bool oversized_decimal_ = false;  // a Decimal of more integer digits than a snapshot holds
  int most_int_digits_ = 0;               // sys.get_int_max_str_digits(); 0 sets none
  uint64_t most_int_bytes_ = UINT64_MAX;  // the longest int, in binary, whose digits stay within it
  py::object least_past_digits_;          // 10 ** sys.get_int_max_str_digits()
  uint32_t most_depth_ = 1000;
  int protocol_ = -1;

  // snapshot_stream.cpp: the pass, the stack, the memo
  void reserve(uint64_t size);
  [[gnu::always_inline]] inline bool step(int code);
  bool protocol(unsigned char number);
  void frame();
  [[noreturn]] void unsupported(const char *name) const;
  [[noreturn]] void refuse(const std::string &why) const;
  [[noreturn]] void malformed(const char *what) const;
  std::string describe(const Item &item) const;
  std::string named(const Item &item) const;
  uint64_t stream_limit(uint64_t floor) const;
  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  Item pop();
  Item &top();
  size_t marker();
  void push(Item item);
  // What `at` spells (its bytes, characters or digits) is `payload`, known where it was read.
  void push_scalar(Kind kind, uint64_t at, uint64_t payload);
  void again(Item item);
  uint32_t new_node();
  Item container(Kind kind);
  void hold(const Item &holder, const Item &held);
  void hold_container(uint32_t holder, uint32_t held);
  Item tuple_of(size_t first);
  void push_tuple_of_last(size_t count);
  void push_container_of_marked(Kind kind, bool pairs);
  // What the scalars among a container's new items add to it, summed before the container is touched.
  struct Tally {
    uint64_t own = 0, payload = 0;
  };
  void hold_item(uint32_t holder, const Item &item, Tally &tally);
  void add_held(uint32_t holder, const Tally &tally);
  void put_items(const Item &into, size_t first, size_t step, bool numbers);
  void keep_keys(uint32_t node, const Item *pair, const Item *end);
  uint64_t memo_number(const unsigned char *raw, int width);
  uint64_t line_number();
  uint64_t memo_size() const;
  Item earlier_item(uint64_t number) const;
  void store(uint64_t number);
  void fetch(uint64_t number);
  [[noreturn]] void refuse_store(uint64_t number) const;
  [[noreturn]] void refuse_fetch(uint64_t number) const;
  [[noreturn]] void refuse_underflow() const;
  void write_memo(unsigned char short_code, unsigned char long_code, uint64_t number);

  // snapshot_read.cpp: each opcode's argument read and its scalar written
  // The next `count` bytes, which lie wholly inside the file's current frame or wholly after it.
  const unsigned char *take(uint64_t count) {
    if (in_.can_take(count)) return in_.take_now(count);
    const unsigned char *start = in_.take_slowly(count);
    if (!start) cannot_take(count);
    return start;
  }
  [[noreturn]] void cannot_take(uint64_t count) const;
  uint64_t little_endian(int bytes) { return read_little_endian(take(bytes), bytes); }
  std::pair<const unsigned char *, size_t> line();
  void copy_fixed(unsigned char code, int width, Kind kind);
  void copy_counted(unsigned char code, int width, Kind kind, bool is_signed = false);
  void long_int(unsigned char code, int width);
  void check_int_bytes(uint64_t length);
  void check_int_digits(py::handle value, uint64_t length);
  [[noreturn]] void refuse_int_digits(const char *spelled) const;
  void int_from_text(unsigned char code);
  void write_int(py::handle value);
  void float_from_text();
  void old_text_from_text();
  void text_from_text();
  void write_counted(unsigned char short_code, unsigned char code, unsigned char long_code, const char *data,
                     uint64_t length, Kind kind);
  py::object text_at(uint64_t position) const;
  uint64_t payload_at(uint64_t position) const;
  uint64_t payload_of(const Item &item) const { return item.payload == kLongPayload ? payload_at(item.at) : item.payload; }
  py::object number_at(const Item &item) const;

  // snapshot_calls.cpp: globals, calls and copies
  void push_global(py::object found, py::object name);
  void write_global(uint64_t index);
  void find_global(py::handle module, py::handle name);
  void global_by_lines();
  void global_from_stack();
  py::object name_text(const Item &item);
  void reduce(unsigned char code);
  void new_object_with_keywords();
  bool call(const Item &callable, const Item &arguments);
  void copy(uint64_t payload);
  void check_copies() const;

  // snapshot_state.cpp: fills, state and what a class has
  void check_target(const Item &target, Kind container_kind, const char *opcode);
  void check_fill(const Item &target, Kind container_kind, const char *opcode);
  void fill_one(Kind container_kind, const char *opcode, int items);
  void fill_marked(Kind container_kind, const char *opcode, bool pairs);
  void build();
  void check_state(const Item &target, const Item &state);
  void check_state_dict(const Item &target, py::handle cls, uint32_t node, bool slots);
  void check_state_key(const Item &target, py::handle cls, Key key, bool slots);
  py::handle class_of(const Item &instance) const;

  // snapshot_walk.cpp: shared parts, depth and keys of one hash
  // snapshot_keys.cpp: what each key hashes to, and keys of one hash
  bool hash_of(const Item &item, Py_hash_t &hash) const;
  Py_hash_t scalar_hash(const Item &item) const;
  bool hash_of_items(const Item *first, const Item *end, bool as_set, Py_hash_t &hash) const;
  void hash_call(const Item &made, const Tuple &args);
  void note_key(uint32_t node, const Item &key, bool sequence);
  void take_keys(uint32_t from, uint32_t into);
  void check_keys_of_one_hash() const;
  size_t distinct_keys(const std::pair<Py_hash_t, uint32_t> *first, const std::pair<Py_hash_t, uint32_t> *end) const;
  std::string value_of_key(const Item &key) const;
  EarlierEntry entry_of(const Item &item) const;
  void check_expansion() const;
  void index_edges(ExpansionWalk &walk) const;
  void enter(ExpansionWalk &walk, uint32_t node) const;
  void step(ExpansionWalk &walk) const;
  void leave(ExpansionWalk &walk) const;
  void close_component(ExpansionWalk &walk, uint32_t root) const;
  [[noreturn]] void refuse_objects(uint64_t limit) const;
  [[noreturn]] void refuse_payload(uint64_t limit) const;
  [[noreturn]] void refuse_depth() const;
  [[noreturn]] void refuse_too_many() const;
};

}  // namespace snapshot
}  // namespace profile

#include "snapshot_hot_path.hpp"  // what nearly every opcode does, inline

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
//   takes more than 100 number keys of one hash (snapshot_walk.cpp);
// - no int is longer than the interpreter prints, no length runs past the stream's end, and a stream
//   that never ends is refused at the longest a snapshot can be (snapshot_read.cpp).
// The pass itself, the stack and the memo are snapshot_stream.cpp's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/hash_limits.hpp"
#include "kit/tables.hpp"
#include "profile.hpp"

namespace profile {
namespace snapshot {
namespace py = pybind11;

// Opcodes, as the stock loader reads them.
namespace op {
constexpr unsigned char MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I',
                        BININT = 'J', BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P',
                        BINPERSID = 'Q', REDUCE = 'R', STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U',
                        UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
                        EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i', LONG_BINGET = 'j',
                        LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
                        SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
                        PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
                        TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
                        BINBYTES = 'B', SHORT_BINBYTES = 'C', SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d,
                        BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92,
                        STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97,
                        READONLY_BUFFER = 0x98;
}  // namespace op

// What an object on the stack or in the memo is, as far as the rules care.
enum class Kind : uint8_t {
  kNone, kBool, kInt, kFloat, kText, kOldText, kBytes, kByteArray,  // scalars
  kTuple, kList, kDict, kSet, kFrozenset,                            // containers the stream built
  kInstance,                                                         // built by calling a global
  kGlobal,                                                           // handed out by find_class
  kEarlier                                                           // in the memo from an earlier stream
};
inline bool is_scalar(Kind kind) { return kind <= Kind::kByteArray; }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "numbers are read and written in the host's order");
// The number in the `width` (1, 2, 4 or 8) little-endian bytes at `raw`.
inline uint64_t read_little_endian(const unsigned char *raw, int width) {
  switch (width) {
    case 1: return raw[0];
    case 2: { uint16_t value; std::memcpy(&value, raw, 2); return value; }
    case 4: { uint32_t value; std::memcpy(&value, raw, 4); return value; }
    default: { uint64_t value; std::memcpy(&value, raw, 8); return value; }
  }
}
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

// ---------------------------------------------------------------------------------------------
// Reading (snapshot_read.cpp)

// The file object read on as the check needs bytes, never past the stream's STOP: a file that can
// seek is read in growing chunks and left just past the STOP; one that can peek is read only as far
// as was used; any other keeps what was read past the STOP for the unpickler's next load.
// It also keeps the end of the file's current frame: an opcode that begins inside a frame takes no
// argument past its end. The bytes up to `fast_end_` lie in the buffer and, while inside a frame,
// inside it, so most takes need one comparison; any other goes the slow way, which checks both.
class StreamInput {
 public:
  StreamInput(py::handle file, py::bytes rest);
  StreamInput(const StreamInput &) = delete;
  StreamInput &operator=(const StreamInput &) = delete;
  ~StreamInput();

  // The next opcode byte, or -1 at the end of the file.
  int next_byte() {
    if (pos_ < fast_end_) return data_[pos_++];
    return next_byte_slowly();
  }
  // The next `count` bytes (valid until the next read): when `can_take`, by `take_now` with no other
  // check; else by `take_slowly`, which gives nullptr when the file ends first or they would run past
  // the end of the frame they begin in (`crosses_frame` tells which).
  bool can_take(uint64_t count) const { return fast_end_ - pos_ >= count; }
  const unsigned char *take_now(uint64_t count) {
    const unsigned char *start = data_ + pos_;
    pos_ += count;
    return start;
  }
  const unsigned char *take_slowly(uint64_t count);
  // The bytes up to the next newline, without it; false when the file ends first.
  bool line(const unsigned char *&start, size_t &length);
  // `count` more bytes are there to be read (read ahead, not taken).
  bool available(uint64_t count);
  // Bytes of this stream taken so far: the position of what comes next.
  uint64_t position() const { return base_ + pos_; }
  // The file's current frame ends at `end` (a stream position); 0 before the first.
  void frame_ends_at(uint64_t end);
  uint64_t frame_end() const { return frame_end_; }
  // `count` bytes from here on would begin inside the current frame and end past it.
  bool crosses_frame(uint64_t count) const {
    uint64_t next = position();
    return next < frame_end_ && count > frame_end_ - next;
  }
  // What the stream may hold, for the bounds measured against its size: the file from the stream's
  // start to its end when it can seek, else what was taken so far.
  uint64_t extent() const { return std::max(position(), known_); }
  // Leaves the file just past what was taken; returns what was read past it and could not be given back.
  py::bytes finish();

 private:
  enum class Mode { kSeek, kPeek, kKeep };
  int next_byte_slowly();
  void refresh_fast_end();
  bool more(uint64_t wanted);
  py::object peek_once();
  bool read_into(uint64_t count);
  void reserve(size_t length);
  void append(const char *data, size_t length);
  void compact();

  py::object file_, read_, readinto_, peek_;
  Mode mode_ = Mode::kKeep;
  unsigned char *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0, pos_ = 0;
  size_t fast_end_ = 0;      // pos_ <= fast_end_ <= size_, and inside a frame not past its end
  uint64_t frame_end_ = 0;
  uint64_t base_ = 0;        // stream bytes dropped from the front of the buffer
  uint64_t from_file_ = 0;   // bytes read from the file by this load (the rest of earlier loads aside)
  uint64_t peeked_ = 0;      // peek mode: bytes of the buffer's end not yet read from the file
  uint64_t chunk_ = 64 << 10;  // grows to kMostChunk
  uint64_t known_ = 0;       // the bytes from the stream's start to the end of a file that can seek
  bool ended_ = false;
};

// The stream the stock loader is given, written as the check reads: protocol 4, then frames of whole
// opcodes, the STOP last in the last frame, so the stock loader's buffer is empty after it. It is
// written straight into a bytes object (filled before anyone sees it) with room to spare, which the
// stock loader reads only up to the STOP: nothing is copied at the end.
// A frame is always open: the next begins as one ends, between opcodes. The writers keep the position
// in a local, as a byte stored through the buffer could otherwise be any of this object's fields to the
// compiler, which would read them all again after each byte.
class WrittenStream {
 public:
  explicit WrittenStream(uint64_t expected);
  // Starts an opcode and returns its position.
  [[gnu::always_inline]] uint64_t opcode(unsigned char code) { return opcode(code, 0, 0); }
  // Starts an opcode with a `width`-byte (at most 8) little-endian argument; returns its position.
  [[gnu::always_inline]] uint64_t opcode(unsigned char code, uint64_t argument, int width) {
    if (capacity_ - size_ < 9) grow(9);
    size_t at = size_;
    char *out = data_;
    // The code and the argument in the host's order, in one store; bytes past `width` are written
    // over next. Only an 8-byte argument needs a ninth byte.
    uint64_t word = code | argument << 8;
    std::memcpy(out + at, &word, 8);
    if (width == 8) out[at + 8] = static_cast<char>(argument >> 56);
    size_ = at + 1 + width;
    return at;
  }
  void bytes(const void *data, size_t length) {
    if (capacity_ - size_ < length) grow(length);
    size_t at = size_;
    std::memcpy(data_ + at, data, length);
    size_ = at + length;
  }
  // Between opcodes: the frame ends once it holds enough, and the next begins.
  void end_opcode() {
    if (size_ >= frame_full_) next_frame();
  }
  const unsigned char *at(uint64_t position) const { return reinterpret_cast<const unsigned char *>(data_) + position; }
  // The stream written, closed; `at` still reads it.
  py::bytes finish();

 private:
  static constexpr size_t kFrameBytes = 64 << 10;
  void grow(size_t length);
  void open_frame();
  void close_frame();
  void next_frame() {
    close_frame();
    open_frame();
  }
  py::object buffer_;  // a bytes object, `capacity_` long
  char *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  size_t frame_ = 0;       // where the open frame's length lies
  size_t frame_full_ = 0;  // the size at which the open frame holds enough
};

// ---------------------------------------------------------------------------------------------
// The pass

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
};

// --- the hot path: what nearly every opcode does, inline ----------------------------------------------

inline void StreamCheck::push(Item item) {
  ++built_;
  stack_.push_back(item);
}

inline void StreamCheck::push_scalar(Kind kind, uint64_t at, uint64_t payload) {
  push(Item(kind, at, std::min(payload, kLongPayload)));
}

// The same object once more (through the memo or DUP). A scalar costs its reference in the file, as
// a new one would; a container is counted again, whole, by the expanded size.
inline void StreamCheck::again(Item item) {
  if (item.node == kNoNode)
    ++built_;
  else
    shared_ = true;
  stack_.push_back(item);
}

// `holder` holds `held` from now on: a scalar adds itself and what it spells to the holder, a
// container an edge of the sharing graph and its nesting below the holder's.
inline void StreamCheck::hold(const Item &holder, const Item &held) {
  Tally tally;
  hold_item(holder.node, held, tally);
  add_held(holder.node, tally);
}

inline void StreamCheck::hold_item(uint32_t holder, const Item &item, Tally &tally) {
  if (item.node != kNoNode) return hold_container(holder, item.node);
  ++tally.own;
  if (is_scalar(item.kind)) tally.payload += payload_of(item);
}

inline void StreamCheck::add_held(uint32_t holder, const Tally &tally) {
  Node &node = nodes_[holder];
  node.own = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{node.own} + tally.own, UINT32_MAX));
  node.own_payload += tally.payload;
  held_payload_ += tally.payload;
}

inline Item StreamCheck::pop() {
  if (stack_.size() <= fence()) refuse_underflow();
  Item item = stack_.back();
  stack_.pop_back();
  return item;
}

inline Item &StreamCheck::top() {
  if (stack_.size() <= fence()) refuse_underflow();
  return stack_.back();
}

inline void StreamCheck::write_memo(unsigned char short_code, unsigned char long_code, uint64_t number) {
  if (number < 256)
    out_.opcode(short_code, number, 1);
  else
    out_.opcode(long_code, number, 4);
}

inline uint64_t StreamCheck::memo_size() const { return earlier_ + memo_.size(); }

inline void StreamCheck::store(uint64_t number) {
  const Item &value = top();
  if (number >= memo_size()) {
    if (number > memo_size() || number > UINT32_MAX) refuse_store(number);
    memo_.push_back(value);
  } else if (number >= earlier_) {
    memo_[number - earlier_] = value;
  } else {
    restored_[number] = value;
  }
  write_memo(op::BINPUT, op::LONG_BINPUT, number);
}

inline void StreamCheck::fetch(uint64_t number) {
  if (number >= memo_size()) refuse_fetch(number);
  if (number >= earlier_)
    again(memo_[number - earlier_]);
  else
    again(earlier_item(number));
  write_memo(op::BINGET, op::LONG_BINGET, number);
}

// An opcode with a fixed-width argument, written as it is.
inline void StreamCheck::copy_fixed(unsigned char code, int width, Kind kind) {
  uint64_t value = read_little_endian(take(width), width);
  uint64_t at = out_.opcode(code, value, width);
  push_scalar(kind, at, width);
}

// A counted argument: its length in `width` bytes (a signed one when `is_signed`), then the data,
// written as it is.
inline void StreamCheck::copy_counted(unsigned char code, int width, Kind kind, bool is_signed) {
  uint64_t length = little_endian(width);
  if (is_signed && (length & 0x80000000u)) malformed("a length is negative");
  if (length >= kMostStreamBytes) malformed("it ends inside an opcode's argument");
  const unsigned char *raw = take(length);
  uint64_t at = out_.opcode(code, length, width);
  out_.bytes(raw, length);
  push_scalar(kind, at, length);
}

}  // namespace snapshot
}  // namespace profile

// The check of a snapshot stream before the stock loader builds anything from it: one pass over the
// opcodes that follows what each one leaves on the stack and in the memo as a kind of object (a
// scalar, a container or instance the stream built, a global `find_class` handed out), so that
// - state (BUILD) and items (SETITEM(S), APPEND(S), ADDITEMS) go only into objects the stream built,
//   never into a class, a function or a maker it was handed;
// - what the stock loader, and code reading the loaded objects later, looks up on an object is its
//   class's: state is data, given once and last (after the object's items), as picklers write it. Its
//   keys are texts naming neither a special attribute (`__setstate__`, `__class__`) nor one the class
//   has as a method, a descriptor or a class (`items`, a property), and its values are no globals the
//   stream was handed; a dict given as state takes nothing more; APPEND(S) and ADDITEMS go only into
//   objects whose class has the method the loader calls (`extend` or `append`, `add`);
// - only handed-out globals are called, and each data type only with the arguments its own pickled
//   form carries (`str` and the other scalar types never);
// - a memo number is at most the count of entries stored so far, so the stock loader's memo table
//   stays as large as the file;
// - the objects built, each shared one counted every time it is reached, stay within ten times the
//   objects the stream builds plus a floor (the rule YAML documents follow), so nothing hashes, prints
//   or compares a structure that doubles through the memo at each level;
// - what the calls copy of the scalars they are given (`bytearray(data)`, `Decimal(text)`: bytes,
//   characters, digits), each time they are given, stays within ten times the file plus a floor, so a
//   shared value copied over and over is refused before the first copy is made;
// - every length a stream claims lies within the file, so nothing is allocated for bytes that are not
//   there, and no int is longer than the interpreter prints (each hash of it reads it all again);
// - the stock loader reads the opcodes this pass reads, in the same order: it reads a frame into a
//   buffer and, for an opcode that runs past the buffer's end, reads that opcode from the file after
//   the frame (leaving the frame's last bytes unread), so a frame inside another, or an opcode running
//   past its frame, would make it run opcodes this pass never saw where it saw them.
// A stream that ends early, or with an opcode no pickle has, is handed on as it is: the stock loader
// stops there with its own error, having built only what this pass checked.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "profile.hpp"

namespace py = pybind11;
using profile::Handed;
using profile::unpickling_error;

namespace {

// What an object on the stack or in the memo is, as far as the rules care.
enum class Kind : uint8_t {
  kNone, kBool, kInt, kFloat, kText, kOldText, kBytes, kByteArray,  // scalars
  kTuple, kList, kDict, kSet, kFrozenset,                            // containers the stream built
  kInstance,                                                         // built by calling a global
  kGlobal,                                                           // handed out by find_class
  kEarlier                                                           // in the memo from an earlier stream
};

// One argument of a call, enough to tell which pickled form of a data type it is.
struct Arg {
  Kind kind = Kind::kNone;
  Handed type = Handed::kTrustedClass;
};

constexpr uint32_t kNoNode = UINT32_MAX;
constexpr uint32_t kNoKey = UINT32_MAX;
// A dict's key is kept as its text's opcode position (40 bits: a file below 1 TiB) and, when its value
// is a global, that global's index in `globals_` plus one (24 bits; all ones for an object an earlier
// stream left in the memo).
constexpr int kPositionBits = 40;
constexpr uint64_t kNotText = (uint64_t{1} << kPositionBits) - 1;  // the position of a key that is no text
constexpr uint64_t kEarlierValue = (uint64_t{1} << (64 - kPositionBits)) - 1;
constexpr uint64_t kMostGlobals = kEarlierValue - 1;

// The bound on the objects a stream builds, each shared one counted every time it is reached: ten
// times the objects the file spells out, so a snapshot may share parts of itself many times over,
// plus 100,000 so a small file may reuse one part hundreds of times (the bound documents from
// outside are held to). A few hundred bytes doubling through the memo ask for billions.
constexpr uint64_t kExpansionFactor = 10;
constexpr uint64_t kExpansionFloor = 100000;
// The bound on what calls copy of the scalars they are given, in bytes: ten times the file, plus 4 MiB
// so a small file may still build a few large values from one it holds.
constexpr uint64_t kCopyFactor = 10;
constexpr uint64_t kCopyFloor = 4 << 20;
// The longest int a stream may spell in binary (LONG4): 1785 bytes hold at most 4300 digits, as many as
// the interpreter turns into text by default (an int read from text is held to the same by the stock
// loader). A longer one could not be printed or written to a readable copy, and each time it is hashed
// (a dictionary key, a set's item) every byte is read again, however often the stream shares it.
constexpr uint64_t kMostIntBytes = 1785;
constexpr uint8_t kKeptArguments = 3;
constexpr unsigned char kHighestProtocol = 5;  // no data type's pickled form passes more

// An object on the stack or in the memo, in 16 bytes: a snapshot's memo holds millions.
struct Item {
  Kind kind = Kind::kNone;
  Handed type = Handed::kTrustedClass;  // what a global is, or the global an instance was built by
  uint32_t node = kNoNode;              // the container's node in the sharing graph; none for scalars
  uint64_t at = 0;  // a scalar's opcode position; a global's index in `globals_` (an instance's: its
                    // maker's); a tuple's index in `tuples_`
};
static_assert(sizeof(Item) == 16, "an object is followed in 16 bytes");

// What a tuple holds, as far as calls and state care.
struct Tuple {
  uint8_t arity = 0;          // its length, kKeptArguments + 1 for any longer one
  Arg args[kKeptArguments];   // its first items
  uint64_t first_at = 0;      // its first item's `at` (dill's type loader is given a text: where it lies)
  uint64_t payload = 0;       // what its scalars spell: bytes, characters, digits
  uint32_t first_dict = kNoNode, second_dict = kNoNode;  // a pair (dict or None, dict): the dicts' nodes,
                                                           // the form of state with slots
};

// A container or instance in the sharing graph.
struct Node {
  uint64_t own = 1;       // itself and the scalars it holds
  uint32_t keys = kNoKey;  // a dict's last key in `keys_` (its keys run back from there)
  uint8_t flags = 0;
};
constexpr uint8_t kStated = 1;        // an instance that took its state
constexpr uint8_t kGivenAsState = 2;  // a dict given as an object's state

// One key of a dict, kept so that a dict given as state can be checked against the object's class:
// every dict's keys are kept, so the record is packed into 12 bytes.
#pragma pack(push, 4)
struct Key {
  uint64_t text_and_global;   // the key text's position, and its value's global plus one above it
  uint32_t earlier = kNoKey;  // the dict's key before this one
  uint64_t text() const { return text_and_global & kNotText; }
  uint64_t global() const { return text_and_global >> kPositionBits; }  // 0: the value is none
};
#pragma pack(pop)
static_assert(sizeof(Key) == 12, "a dict's key is kept in 12 bytes");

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

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kText:
    case Kind::kOldText: return "str";
    case Kind::kBytes: return "bytes";
    case Kind::kByteArray: return "bytearray";
    case Kind::kTuple: return "tuple";
    case Kind::kList: return "list";
    case Kind::kDict: return "dict";
    case Kind::kSet: return "set";
    case Kind::kFrozenset: return "frozenset";
    case Kind::kInstance: return "object";
    case Kind::kGlobal: return "type";
    case Kind::kEarlier: return "object of an earlier stream";
  }
  return "object";
}

const char *instance_name(Handed type) {
  switch (type) {
    case Handed::kTimedelta: return "timedelta";
    case Handed::kTimezone: return "timezone";
    case Handed::kDecimal: return "Decimal";
    default: return "object";
  }
}

const char *arg_name(const Arg &arg) {
  return arg.kind == Kind::kInstance ? instance_name(arg.type) : kind_name(arg.kind);
}

// ", "-joined type names of a call's arguments (never their values, which can be large).
std::string argument_kind_names(const Tuple &args) {
  std::string names;
  for (uint8_t i = 0; i < args.arity && i < kKeptArguments; ++i) {
    if (i) names += ", ";
    names += arg_name(args.args[i]);
  }
  if (args.arity > kKeptArguments) names += ", ...";
  return names;
}

bool is(const Arg &arg, Kind kind) { return arg.kind == kind; }
bool is_number(const Arg &arg) { return is(arg, Kind::kInt) || is(arg, Kind::kFloat); }
bool is_int_or_none(const Arg &arg) { return is(arg, Kind::kInt) || is(arg, Kind::kNone); }
bool is_instance_of(const Arg &arg, Handed type) { return is(arg, Kind::kInstance) && arg.type == type; }
bool is_sequence(const Arg &arg) { return is(arg, Kind::kList) || is(arg, Kind::kTuple); }

// What a data type is built from, when `args` is not its pickled form: nullptr when it is, "" for a
// type no snapshot calls.
const char *call_refusal(Handed type, const Tuple &args) {
  const Arg *a = args.args;
  switch (type) {
    case Handed::kTrustedClass: return nullptr;
    case Handed::kNoneType:
    case Handed::kBool:
    case Handed::kInt:
    case Handed::kFloat:
    case Handed::kStr:
    case Handed::kDict:
    case Handed::kList:
    case Handed::kTuple: return "";
    case Handed::kComplex: return args.arity == 2 && is_number(a[0]) && is_number(a[1]) ? nullptr : "two numbers";
    case Handed::kSet:
    case Handed::kFrozenset: return args.arity == 1 && is(a[0], Kind::kList) ? nullptr : "a list";
    case Handed::kSlice:
      return args.arity == 3 && is_int_or_none(a[0]) && is_int_or_none(a[1]) && is_int_or_none(a[2])
                 ? nullptr
                 : "its start, stop and step";
    case Handed::kBytearray: return args.arity == 1 && is(a[0], Kind::kBytes) ? nullptr : "its bytes";
    case Handed::kDecimal: return args.arity == 1 && is(a[0], Kind::kText) ? nullptr : "its text";
    case Handed::kLoadType: return args.arity == 1 && is(a[0], Kind::kText) ? nullptr : "a type's name";
    case Handed::kCounter: return args.arity == 0 || (args.arity == 1 && is(a[0], Kind::kDict)) ? nullptr : "a dict";
    case Handed::kOrderedDict: return args.arity == 0 ? nullptr : "no arguments";
    case Handed::kDefaultdict:
      return args.arity == 0 || (args.arity == 1 && (is(a[0], Kind::kGlobal) || is(a[0], Kind::kNone)))
                 ? nullptr
                 : "its factory";
    case Handed::kDeque:
      return args.arity == 0 || (args.arity == 1 && is_sequence(a[0])) ||
                     (args.arity == 2 && is_sequence(a[0]) && is_int_or_none(a[1]))
                 ? nullptr
                 : "a list and its bound";
    case Handed::kDate:
    case Handed::kDatetime:
    case Handed::kTime:
      return (args.arity == 1 || args.arity == 2) && is(a[0], Kind::kBytes) &&
                     (args.arity == 1 || is(a[1], Kind::kInstance) || is(a[1], Kind::kNone))
                 ? nullptr
                 : "its packed bytes and time zone";
    case Handed::kTimedelta:
      return args.arity == 3 && is(a[0], Kind::kInt) && is(a[1], Kind::kInt) && is(a[2], Kind::kInt)
                 ? nullptr
                 : "days, seconds and microseconds";
    case Handed::kTimezone:
      return (args.arity == 1 || args.arity == 2) && is_instance_of(a[0], Handed::kTimedelta) &&
                     (args.arity == 1 || is(a[1], Kind::kText))
                 ? nullptr
                 : "its offset and name";
  }
  return "";
}

uint64_t saturating_add(uint64_t a, uint64_t b, uint64_t cap) { return a >= cap || b >= cap - a ? cap : a + b; }

class StreamCheck {
 public:
  // The stock loader keeps its memo from one load to the next and numbers on after its entries:
  // `earlier` entries are there, of kinds this pass cannot know, so it neither fills nor calls them.
  StreamCheck(py::handle unpickler, const unsigned char *data, size_t size, size_t earlier, py::list resolved)
      : unpickler_(unpickler), data_(data), size_(size), resolved_(std::move(resolved)) {
    Item unknown;
    unknown.kind = Kind::kEarlier;
    memo_.assign(earlier, unknown);
    copy_limit_ = size <= (UINT64_MAX - kCopyFloor) / kCopyFactor ? kCopyFactor * size + kCopyFloor : UINT64_MAX;
  }

  size_t run() {
    if (size_ >= kNotText) refuse("is larger than a snapshot can be");
    reserve();
    profile::set_stream_protocol(unpickler_, 0);
    while (next_ < size_) {
      at_ = next_++;
      if (!step(data_[at_])) break;
    }
    check_expansion();
    return next_;
  }

 private:
  struct Global {
    py::object found;
    py::object name;  // "module.name", for messages
  };

  py::handle unpickler_;
  const unsigned char *data_;
  size_t size_;
  py::list resolved_;  // (module, name, found) for each global find_class found, in stream order
  size_t at_ = 0, next_ = 0;  // the current opcode, and what follows it
  size_t frame_end_ = 0;      // where the current frame ends (0 before the first)
  std::vector<Item> stack_, memo_;
  std::vector<size_t> marks_;
  std::vector<Global> globals_;
  std::vector<Node> nodes_;
  std::vector<std::pair<uint32_t, uint32_t>> edges_;  // (holder, held) for every container held
  std::vector<Key> keys_;                             // every dict's keys
  std::vector<Tuple> tuples_;
  // By class: the state keys (text position * 2, plus one for slot state) already found to name its
  // data attributes, and the state dicts (node * 2, plus one for slot state) already found to hold only
  // such keys and no global. A dict given as state takes nothing more, so its verdict holds.
  std::unordered_map<PyObject *, std::unordered_set<uint64_t>> checked_keys_, checked_states_;
  uint64_t keys_checked_ = 0;  // keys read from state dicts, each time a dict is checked for a class
  uint64_t built_ = 0;  // objects the file spells out: each new one, and each scalar reached again
  bool shared_ = false;  // a container was reached again (through the memo or DUP)
  uint64_t copied_ = 0, copy_limit_ = 0;  // what calls copied of the scalars they were given, and the bound
  int protocol_ = -1;

  // Room for what a snapshot of this size typically holds (its memo entries, containers and keys), so
  // the tables seldom grow by copying; only what is used is ever touched, and a table that needs more
  // still grows.
  void reserve() {
    size_t expected = std::min<size_t>(size_ / 16, size_t{1} << 26);
    try {
      memo_.reserve(expected);
      nodes_.reserve(expected / 2);
      edges_.reserve(expected / 2);
      keys_.reserve(expected * 2);
    } catch (const std::bad_alloc &) {
    }
  }

  // --- refusals ---------------------------------------------------------------------------------

  [[noreturn]] void refuse(const std::string &why) const {
    kit::raise(unpickling_error(), "snapshot file " + why);
  }

  [[noreturn]] void malformed(const char *what) const {
    refuse("is malformed at byte " + std::to_string(at_) + ": " + what);
  }

  std::string describe(const Item &item) const {
    if (item.kind == Kind::kGlobal) return "'" + kit::surrogate_text(globals_[item.at].name.ptr()) + "'";
    std::string name = item.kind == Kind::kInstance ? instance_name(item.type) : kind_name(item.kind);
    return (std::strchr("aeiou", name[0]) ? "an " : "a ") + name;
  }

  // --- reading -------------------------------------------------------------------------------------

  const unsigned char *take(uint64_t count) {
    if (count > size_ - next_) malformed("it ends inside an opcode's argument");
    within_frame(count);
    const unsigned char *start = data_ + next_;
    next_ += count;
    return start;
  }

  uint64_t little_endian(int bytes) {
    const unsigned char *raw = take(bytes);
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | raw[i];
    return value;
  }

  // A counted argument: its length in `bytes` bytes (a signed one when `is_signed`), then the data.
  void skip_counted(int bytes, bool is_signed = false) {
    uint64_t length = little_endian(bytes);
    if (is_signed && (length & 0x80000000u)) malformed("a length is negative");
    take(length);
  }

  // A newline-ended argument, without its newline.
  std::pair<const unsigned char *, size_t> line() {
    const void *end = std::memchr(data_ + next_, '\n', size_ - next_);
    if (!end) malformed("it ends inside an opcode's argument");
    const unsigned char *start = data_ + next_;
    size_t length = static_cast<const unsigned char *>(end) - start;
    within_frame(length + 1);
    next_ += length + 1;
    return {start, length};
  }

  // The `count` bytes from `next_` on lie wholly inside the current frame or wholly after it.
  void within_frame(uint64_t count) const {
    if (next_ < frame_end_ && count > frame_end_ - next_) malformed("an opcode runs past the end of its frame");
  }

  // --- the stack -------------------------------------------------------------------------------------

  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  Item pop() {
    if (stack_.size() <= fence()) malformed("it takes more objects than the stack holds");
    Item item = stack_.back();
    stack_.pop_back();
    return item;
  }

  Item &top() {
    if (stack_.size() <= fence()) malformed("it takes more objects than the stack holds");
    return stack_.back();
  }

  // Pops the last mark; the objects pushed since lie from the returned position on.
  size_t marker() {
    if (marks_.empty()) malformed("it takes a mark it never set");
    size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
  }

  void push(Item item) {
    ++built_;
    stack_.push_back(item);
  }

  void push_scalar(Kind kind) {
    Item item;
    item.kind = kind;
    item.at = at_;
    push(item);
  }

  // What the scalar pushed by the opcode at `position` spells: its bytes, characters or digits.
  uint64_t payload_at(uint64_t position) const {
    const unsigned char *start = data_ + position + 1;
    auto counted = [&](int bytes) {
      uint64_t length = 0;
      for (int i = bytes - 1; i >= 0; --i) length = length << 8 | start[i];
      return length;
    };
    switch (data_[position]) {
      case op::FLOAT:
      case op::INT:
      case op::LONG:
      case op::STRING:
      case op::UNICODE:
        return static_cast<const unsigned char *>(std::memchr(start, '\n', size_ - position - 1)) - start;
      case op::BININT: return 4;
      case op::BININT1: return 1;
      case op::BININT2: return 2;
      case op::BINFLOAT: return 8;
      case op::LONG1:
      case op::SHORT_BINSTRING:
      case op::SHORT_BINUNICODE:
      case op::SHORT_BINBYTES: return counted(1);
      case op::LONG4:
      case op::BINSTRING:
      case op::BINUNICODE:
      case op::BINBYTES: return counted(4);
      case op::BINUNICODE8:
      case op::BINBYTES8:
      case op::BYTEARRAY8: return counted(8);
      default: return 0;  // None, True, False
    }
  }

  static bool is_scalar(Kind kind) { return kind <= Kind::kByteArray; }

  uint32_t new_node() {
    if (nodes_.size() >= kNoNode) refuse("builds more objects than a snapshot can hold");
    nodes_.emplace_back();
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  Item container(Kind kind) {
    Item item;
    item.kind = kind;
    item.node = new_node();
    return item;
  }

  void hold(const Item &holder, const Item &held) {
    if (edges_.size() >= kNoNode) refuse("builds more objects than a snapshot can hold");
    if (held.node == kNoNode)
      ++nodes_[holder.node].own;
    else
      edges_.emplace_back(holder.node, held.node);
  }

  void hold_from(const Item &holder, size_t first) {
    for (size_t i = first; i < stack_.size(); ++i) hold(holder, stack_[i]);
  }

  Item tuple_of(size_t first) {
    Item item = container(Kind::kTuple);
    Tuple tuple;
    size_t count = stack_.size() - first;
    tuple.arity = static_cast<uint8_t>(count > kKeptArguments ? kKeptArguments + 1 : count);
    for (size_t i = 0; i < count && i < kKeptArguments; ++i)
      tuple.args[i] = Arg{stack_[first + i].kind, stack_[first + i].type};
    if (count) tuple.first_at = stack_[first].at;
    for (size_t i = first; i < stack_.size(); ++i)
      if (is_scalar(stack_[i].kind)) tuple.payload = saturating_add(tuple.payload, payload_at(stack_[i].at), UINT64_MAX);
    if (count == 2 && is_state_part(stack_[first]) && stack_[first + 1].kind == Kind::kDict) {
      tuple.first_dict = stack_[first].node;
      tuple.second_dict = stack_[first + 1].node;
    }
    item.at = tuples_.size();
    tuples_.push_back(tuple);
    hold_from(item, first);
    stack_.resize(first);
    return item;
  }

  void push_tuple_of_last(size_t count) {
    if (stack_.size() < fence() + count) malformed("it takes more objects than the stack holds");
    push(tuple_of(stack_.size() - count));
  }

  void push_container_of_marked(Kind kind, bool pairs) {
    size_t first = marker();
    if (pairs && (stack_.size() - first) % 2) malformed("a dictionary is given an odd number of items");
    Item made = kind == Kind::kTuple ? tuple_of(first) : container(kind);
    if (kind != Kind::kTuple) {
      if (pairs) keep_keys(made, first);
      hold_from(made, first);
      stack_.resize(first);
    }
    push(made);
  }

  static bool is_state_part(const Item &item) { return item.kind == Kind::kDict || item.kind == Kind::kNone; }

  // The keys (and whether each value is a global) of the pairs from `first` on, set in `dict`.
  void keep_keys(const Item &dict, size_t first) {
    if (keys_.size() + (stack_.size() - first) / 2 >= kNoKey) refuse("builds more objects than a snapshot can hold");
    Node &node = nodes_[dict.node];
    for (size_t i = first; i + 1 < stack_.size(); i += 2) {
      const Item &key = stack_[i], &value = stack_[i + 1];
      Key kept;
      uint64_t global = value.kind == Kind::kGlobal ? value.at + 1 : value.kind == Kind::kEarlier ? kEarlierValue : 0;
      kept.text_and_global = (key.kind == Kind::kText ? key.at : kNotText) | global << kPositionBits;
      kept.earlier = node.keys;
      node.keys = static_cast<uint32_t>(keys_.size());
      keys_.push_back(kept);
    }
  }

  // --- filling -----------------------------------------------------------------------------------------

  // `opcode` puts items or state into `target`: only into what the stream built for holding them.
  void check_target(const Item &target, Kind container_kind, const char *opcode) {
    if (target.kind == container_kind || target.kind == Kind::kInstance) return;
    refuse("applies " + std::string(opcode) + " to " + describe(target) +
           "; a snapshot fills only the objects its stream builds");
  }

  // Items go in before state, as picklers write them, and into an instance only through the method
  // its class has for them: the stock loader looks `extend`, `append` or `add` up on the object.
  void check_fill(const Item &target, Kind container_kind, const char *opcode) {
    check_target(target, container_kind, opcode);
    uint8_t flags = nodes_[target.node].flags;
    if (flags & kStated)
      refuse("applies " + std::string(opcode) + " to " + named(target) + " after its state; an object takes its "
             "state last");
    if (flags & kGivenAsState)
      refuse("applies " + std::string(opcode) + " to a dict after giving it as state; an object takes its state last");
    if (target.kind != Kind::kInstance) return;
    py::handle cls = class_of(target);
    if (container_kind == Kind::kList && !class_has(cls, KIT_NAME("extend")) && !class_has(cls, KIT_NAME("append")))
      refuse("applies " + std::string(opcode) + " to " + named(target) + ", whose class has neither extend nor append");
    if (container_kind == Kind::kSet && !PyType_IsSubtype(as_type(cls), &PySet_Type) && !class_has(cls, KIT_NAME("add")))
      refuse("applies " + std::string(opcode) + " to " + named(target) + ", whose class has no add");
  }

  void fill_one(Kind container_kind, const char *opcode, int items) {
    if (stack_.size() < fence() + items + 1) malformed("it takes more objects than the stack holds");
    const Item &target = stack_[stack_.size() - items - 1];
    check_fill(target, container_kind, opcode);
    if (target.kind == Kind::kDict) keep_keys(target, stack_.size() - items);
    hold_from(target, stack_.size() - items);
    stack_.resize(stack_.size() - items);
  }

  void fill_marked(Kind container_kind, const char *opcode, bool pairs) {
    size_t first = marker();
    if (first <= fence()) malformed("it takes more objects than the stack holds");
    if (pairs && (stack_.size() - first) % 2) malformed("a dictionary is given an odd number of items");
    const Item &target = stack_[first - 1];
    check_fill(target, container_kind, opcode);
    if (target.kind == Kind::kDict) keep_keys(target, first);
    hold_from(target, first);
    stack_.resize(first);
  }

  // --- state ---------------------------------------------------------------------------------------------

  // BUILD: the object on the stack below takes the state on top, once, after its items.
  void build() {
    if (stack_.size() < fence() + 2) malformed("it takes more objects than the stack holds");
    const Item target = stack_[stack_.size() - 2], state = stack_.back();
    check_target(target, Kind::kInstance, "BUILD");
    if (nodes_[target.node].flags & kStated)
      refuse("gives state twice to " + named(target) + "; an object takes its state once, last");
    check_state(target, state);
    nodes_[target.node].flags |= kStated;
    hold(target, state);
    stack_.pop_back();
  }

  // Without a __setstate__ of its class, the stock loader sets a dict state's pairs in the object's
  // __dict__ and a slot dict's through setattr; with one, it hands the state to it. Either way a dict
  // in the state is checked, and a class of its own takes other data the stream built as well.
  void check_state(const Item &target, const Item &state) {
    py::handle cls = class_of(target);
    if (state.kind == Kind::kNone) return;
    if (state.kind == Kind::kDict) return check_state_dict(target, cls, state.node, false);
    if (state.kind == Kind::kTuple && tuples_[state.at].second_dict != kNoNode) {
      const Tuple pair = tuples_[state.at];
      if (pair.first_dict != kNoNode) check_state_dict(target, cls, pair.first_dict, false);
      return check_state_dict(target, cls, pair.second_dict, true);
    }
    bool opaque = state.kind == Kind::kInstance || state.kind == Kind::kGlobal || state.kind == Kind::kEarlier;
    if (!opaque && class_has(cls, KIT_NAME("__setstate__"))) return;
    refuse("gives " + named(target) + " " + describe(state) + " as state; its class takes a dict or a pair of dicts");
  }

  // Each key of the dict at `node` names a data attribute of `cls` (a slot, for slot state), and no
  // value is a global; the dict takes nothing more afterwards.
  // A dict shared as the state of many objects is read once for each class; what the reads cost in all
  // is bounded as the copies are, so a large dict given to objects of many classes is no quadratic
  // walk.
  void check_state_dict(const Item &target, py::handle cls, uint32_t node, bool slots) {
    nodes_[node].flags |= kGivenAsState;
    std::unordered_set<uint64_t> &checked = checked_states_[cls.ptr()];
    if (checked.count(uint64_t{node} * 2 + slots)) return;
    std::vector<uint32_t> keys;
    for (uint32_t key = nodes_[node].keys; key != kNoKey; key = keys_[key].earlier) keys.push_back(key);
    keys_checked_ = saturating_add(keys_checked_, keys.size(), UINT64_MAX);
    if (keys_checked_ > copy_limit_)
      refuse("gives objects state of more than " + std::to_string(copy_limit_) + " keys in all (it holds " +
             std::to_string(size_) + " bytes); refusing to load it");
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) check_state_key(target, cls, *key, slots);
    checked.insert(uint64_t{node} * 2 + slots);
  }

  void check_state_key(const Item &target, py::handle cls, uint32_t index, bool slots) {
    uint64_t text = keys_[index].text(), global = keys_[index].global();
    if (text == kNotText) refuse("gives " + named(target) + " state with a key that is not a text");
    std::unordered_set<uint64_t> &checked = checked_keys_[cls.ptr()];
    bool known = checked.count(text * 2 + slots);
    if (known && !global) return;
    py::object name = text_at(text);
    const char *what = known ? nullptr : attribute_refusal(cls, name, slots);
    if (what && !*what)
      refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + "; an object's state names no "
             "special attribute");
    if (what)
      refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + ", which its class has as " +
             std::string(what) + "; state sets only data attributes");
    if (global == kEarlierValue)
      refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + " to an object of an earlier "
             "stream; state holds only data its stream builds");
    if (global)
      refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + " to '" +
             kit::surrogate_text(globals_[global - 1].name.ptr()) + "', a global it was handed; state holds only "
             "data");
    checked.insert(text * 2 + slots);
  }

  // --- what a class has ------------------------------------------------------------------------------------

  // "a 'module.name' object", for an instance.
  std::string named(const Item &item) const {
    if (item.kind != Kind::kInstance) return describe(item);
    return "a '" + kit::surrogate_text(globals_[item.at].name.ptr()) + "' object";
  }

  py::handle class_of(const Item &instance) const {
    const Global &maker = globals_[instance.at];
    py::handle cls = profile::made_class(maker.found, instance.type);
    if (!PyType_Check(cls.ptr())) refuse("builds an object by calling '" + kit::surrogate_text(maker.name.ptr()) + "'");
    return cls;
  }

  static PyTypeObject *as_type(py::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

  static bool class_has(py::handle cls, py::handle name) {
    return kit::cpython::type_lookup(as_type(cls), name.ptr()) != nullptr;
  }

  static bool names_special_attribute(py::handle name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(name.ptr(), i); };
    return length >= 4 && at(0) == '_' && at(1) == '_' && at(length - 2) == '_' && at(length - 1) == '_';
  }

  // Why `name` may not be set on an object of `cls` from its state: "" for a special name, else what
  // its class has under it when that is no plain data (a slot is set from slot state); nullptr when it
  // may be set.
  static const char *attribute_refusal(py::handle cls, py::handle name, bool slots) {
    if (names_special_attribute(name)) return "";
    py::handle found = kit::cpython::type_lookup(as_type(cls), name.ptr());
    if (!found) return nullptr;
    if (slots && Py_IS_TYPE(found.ptr(), &PyMemberDescr_Type)) return nullptr;
    if (PyType_Check(found.ptr())) return "a class";
    if (PyCallable_Check(found.ptr())) return "a method";
    if (Py_TYPE(found.ptr())->tp_descr_get) return "a descriptor";
    return nullptr;
  }

  // --- the memo ----------------------------------------------------------------------------------------

  uint64_t line_number() {
    auto [start, length] = line();
    std::string text(reinterpret_cast<const char *>(start), length);
    py::object number = kit::checked(PyLong_FromString(text.c_str(), nullptr, 10));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return UINT64_MAX;
    if (overflow < 0 || value < 0) malformed("a memo number is negative");
    return static_cast<uint64_t>(value);
  }

  void store(uint64_t number) {
    const Item &value = top();
    if (number > memo_.size())
      refuse("stores memo entry " + std::to_string(number) + " while it holds " + std::to_string(memo_.size()) +
             "; a stream numbers its entries in order");
    if (number == memo_.size())
      memo_.push_back(value);
    else
      memo_[number] = value;
  }

  void fetch(uint64_t number) {
    if (number >= memo_.size()) refuse("reads memo entry " + std::to_string(number) + ", which it never stored");
    again(memo_[number]);
  }

  // The same object once more (through the memo or DUP). A scalar costs its reference in the file, as
  // a new one would; a container is counted again, whole, by the expanded size.
  void again(Item item) {
    if (item.node == kNoNode)
      ++built_;
    else
      shared_ = true;
    stack_.push_back(item);
  }

  // --- globals and calls -------------------------------------------------------------------------------

  void push_global(py::object found, py::object name) {
    if (globals_.size() >= kMostGlobals) refuse("names more globals than a snapshot can hold");
    Item item;
    item.kind = Kind::kGlobal;
    item.type = profile::handed_kind(found);
    item.at = globals_.size();
    globals_.push_back({std::move(found), std::move(name)});
    push(item);
  }

  void find_global(py::handle module, py::handle name) {
    py::object found = kit::call_method(unpickler_, KIT_NAME("find_class"), module, name);
    resolved_.append(py::make_tuple(module, name, found));
    push_global(std::move(found), kit::format("{m}.{n}", py::arg("m") = module, py::arg("n") = name));
  }

  // The text a text opcode at `position` pushed, as the stock loader decodes it.
  py::object text_at(uint64_t position) const {
    const unsigned char *start = data_ + position + 1;
    auto decoded = [](const unsigned char *raw, uint64_t length) {
      return kit::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(raw), static_cast<Py_ssize_t>(length),
                                               "surrogatepass"));
    };
    auto length_at = [&](int bytes) {
      uint64_t length = 0;
      for (int i = bytes - 1; i >= 0; --i) length = length << 8 | start[i];
      return length;
    };
    switch (data_[position]) {
      case op::SHORT_BINUNICODE: return decoded(start + 1, length_at(1));
      case op::BINUNICODE: return decoded(start + 4, length_at(4));
      case op::BINUNICODE8: return decoded(start + 8, length_at(8));
      default: {  // UNICODE: raw-unicode-escape up to the newline
        const void *end = std::memchr(start, '\n', size_ - position - 1);
        return kit::checked(PyUnicode_DecodeRawUnicodeEscape(
            reinterpret_cast<const char *>(start), static_cast<const unsigned char *>(end) - start, nullptr));
      }
    }
  }

  py::object name_text(const Item &item) {
    if (item.kind != Kind::kText) refuse("names a global with " + describe(item) + ", not a text");
    return text_at(item.at);
  }

  // `callable(*args)` through REDUCE or NEWOBJ: a handed-out global, and a data type only from its
  // pickled form. A type's name given to dill's type loader is looked up now, as the loader would.
  void call(const Item &callable, const Item &arguments) {
    if (callable.kind != Kind::kGlobal)
      refuse("calls " + describe(callable) + " it built; a snapshot calls only data types and trusted classes");
    if (arguments.kind != Kind::kTuple) malformed("a call's arguments are not a tuple");
    const Tuple args = tuples_[arguments.at];
    const Global &global = globals_[callable.at];
    if (const char *how = call_refusal(callable.type, args)) {
      std::string called =
          "calls '" + kit::surrogate_text(global.name.ptr()) + "' with (" + argument_kind_names(args) + "); ";
      refuse(called + (*how ? "a snapshot builds it from " + std::string(how) : "a snapshot never calls it"));
    }
    copy(args.payload);
    if (callable.type == Handed::kLoadType) {
      py::object type_name = text_at(args.first_at);
      py::object type = global.found(type_name);
      push_global(std::move(type), kit::format("builtins.{n}", py::arg("n") = type_name));
      return;
    }
    Item made;
    made.kind = Kind::kInstance;
    made.type = callable.type;
    made.at = callable.at;
    made.node = new_node();
    hold(made, arguments);
    push(made);
  }

  // A call copies the scalars it is given (bytes into a bytearray, a text into a Decimal), each time.
  void copy(uint64_t payload) {
    copied_ = saturating_add(copied_, payload, UINT64_MAX);
    if (copied_ > copy_limit_)
      refuse("copies more than " + std::to_string(copy_limit_) + " bytes of its values through the calls it makes "
             "(it holds " + std::to_string(size_) + " bytes); refusing to load it");
  }

  // --- the expanded size ---------------------------------------------------------------------------------

  // Each node's size with every shared node counted each time it is held, walked without recursion;
  // a node that holds itself counts once where it closes the loop. A loop entered at one node shows
  // the nodes after it less than they lead on to (back to where it was entered, and on from there), so
  // each node of a loop is given the size of the node it was entered at (the loops are found as the
  // walk goes, by the lowest walk order each node leads back to).
  // A stream that never reaches a container again holds each once: it expands to what it builds.
  void check_expansion() const {
    if (!shared_) return;
    uint64_t limit = built_ <= (UINT64_MAX - kExpansionFloor - 1) / kExpansionFactor
                         ? kExpansionFactor * built_ + kExpansionFloor
                         : UINT64_MAX - 1;
    uint64_t cap = limit + 1;
    size_t nodes = nodes_.size();
    std::vector<uint32_t> first(nodes + 1, 0), held(edges_.size());
    for (const auto &edge : edges_) ++first[edge.first + 1];
    for (size_t i = 0; i < nodes; ++i) first[i + 1] += first[i];
    std::vector<uint32_t> cursor(first.begin(), first.end() - 1);
    for (const auto &edge : edges_) held[cursor[edge.first]++] = edge.second;
    std::vector<uint64_t> size(nodes, 0);
    std::vector<uint8_t> state(nodes, 0);  // 0 unseen, 1 being counted, 2 counted in a loop still open, 3 done
    std::vector<uint32_t> order(nodes, 0), lowest(nodes, 0), open;  // walk order; lowest reached; open loop
    uint32_t entered = 0;
    std::vector<std::pair<uint32_t, uint32_t>> walk;  // (node, next edge)
    auto enter = [&](uint32_t node) {
      state[node] = 1;
      order[node] = lowest[node] = entered++;
      open.push_back(node);
      walk.emplace_back(node, first[node]);
    };
    for (uint32_t root = 0; root < nodes; ++root) {
      if (state[root]) continue;
      enter(root);
      while (!walk.empty()) {
        auto &[node, edge] = walk.back();
        if (edge < first[node + 1]) {
          uint32_t child = held[edge++];
          if (state[child] == 0) {
            enter(child);
            continue;
          }
          if (state[child] != 3) lowest[node] = std::min(lowest[node], order[child]);
          size[node] = saturating_add(size[node], state[child] == 1 ? 1 : size[child], cap);
          continue;
        }
        uint32_t done = node;
        size[done] = saturating_add(size[done], nodes_[done].own, cap);
        state[done] = 2;
        walk.pop_back();
        if (size[done] > limit)
          refuse("expands to more than " + std::to_string(limit) + " objects through its shared parts (it builds " +
                 std::to_string(built_) + "); refusing to load it");
        if (lowest[done] == order[done]) close_loop(done, open, size, state);
        if (walk.empty()) continue;
        uint32_t holder = walk.back().first;
        size[holder] = saturating_add(size[holder], size[done], cap);
        lowest[holder] = std::min(lowest[holder], lowest[done]);
      }
    }
  }

  // The nodes of the loop entered at `entry` (all of `open` from it on) each lead on to all it does.
  static void close_loop(uint32_t entry, std::vector<uint32_t> &open, std::vector<uint64_t> &size,
                         std::vector<uint8_t> &state) {
    uint32_t member;
    do {
      member = open.back();
      open.pop_back();
      size[member] = size[entry];
      state[member] = 3;
    } while (member != entry);
  }

  // --- one opcode --------------------------------------------------------------------------------------

  [[noreturn]] void unsupported(const char *name) const {
    refuse("uses the " + std::string(name) + " opcode, which no snapshot is written with");
  }

  // Checks one opcode; false after STOP, or at a byte no pickle opcode has (the stock loader then
  // stops with its own error).
  bool step(unsigned char code) {
    switch (code) {
      case op::MARK: marks_.push_back(stack_.size()); return true;
      case op::STOP: return false;
      case op::POP:
        if (!marks_.empty() && marks_.back() == stack_.size())
          marks_.pop_back();
        else
          pop();
        return true;
      case op::POP_MARK: stack_.resize(marker()); return true;
      case op::DUP: again(top()); return true;
      case op::FLOAT:
      case op::INT:
      case op::LONG: line(); push_scalar(code == op::FLOAT ? Kind::kFloat : Kind::kInt); return true;
      case op::BININT: take(4); push_scalar(Kind::kInt); return true;
      case op::BININT1: take(1); push_scalar(Kind::kInt); return true;
      case op::BININT2: take(2); push_scalar(Kind::kInt); return true;
      case op::LONG1: skip_counted(1); push_scalar(Kind::kInt); return true;
      case op::LONG4: long_int(); return true;
      case op::BINFLOAT: take(8); push_scalar(Kind::kFloat); return true;
      case op::NONE: push_scalar(Kind::kNone); return true;
      case op::NEWTRUE:
      case op::NEWFALSE: push_scalar(Kind::kBool); return true;
      case op::STRING: line(); push_scalar(Kind::kOldText); return true;
      case op::BINSTRING: skip_counted(4, true); push_scalar(Kind::kOldText); return true;
      case op::SHORT_BINSTRING: skip_counted(1); push_scalar(Kind::kOldText); return true;
      case op::UNICODE: line(); push_scalar(Kind::kText); return true;
      case op::SHORT_BINUNICODE: skip_counted(1); push_scalar(Kind::kText); return true;
      case op::BINUNICODE: skip_counted(4); push_scalar(Kind::kText); return true;
      case op::BINUNICODE8: skip_counted(8); push_scalar(Kind::kText); return true;
      case op::BINBYTES: skip_counted(4); push_scalar(Kind::kBytes); return true;
      case op::SHORT_BINBYTES: skip_counted(1); push_scalar(Kind::kBytes); return true;
      case op::BINBYTES8: skip_counted(8); push_scalar(Kind::kBytes); return true;
      case op::BYTEARRAY8: skip_counted(8); push_scalar(Kind::kByteArray); return true;
      case op::EMPTY_TUPLE: push_tuple_of_last(0); return true;
      case op::TUPLE1: push_tuple_of_last(1); return true;
      case op::TUPLE2: push_tuple_of_last(2); return true;
      case op::TUPLE3: push_tuple_of_last(3); return true;
      case op::TUPLE: push_container_of_marked(Kind::kTuple, false); return true;
      case op::LIST: push_container_of_marked(Kind::kList, false); return true;
      case op::DICT: push_container_of_marked(Kind::kDict, true); return true;
      case op::FROZENSET: push_container_of_marked(Kind::kFrozenset, false); return true;
      case op::EMPTY_LIST: push(container(Kind::kList)); return true;
      case op::EMPTY_DICT: push(container(Kind::kDict)); return true;
      case op::EMPTY_SET: push(container(Kind::kSet)); return true;
      case op::APPEND: fill_one(Kind::kList, "APPEND", 1); return true;
      case op::APPENDS: fill_marked(Kind::kList, "APPENDS", false); return true;
      case op::SETITEM: fill_one(Kind::kDict, "SETITEM", 2); return true;
      case op::SETITEMS: fill_marked(Kind::kDict, "SETITEMS", true); return true;
      case op::ADDITEMS: fill_marked(Kind::kSet, "ADDITEMS", false); return true;
      case op::BUILD: build(); return true;
      case op::GET: fetch(line_number()); return true;
      case op::BINGET: fetch(little_endian(1)); return true;
      case op::LONG_BINGET: fetch(little_endian(4)); return true;
      case op::PUT: store(line_number()); return true;
      case op::BINPUT: store(little_endian(1)); return true;
      case op::LONG_BINPUT: store(little_endian(4)); return true;
      case op::MEMOIZE: store(memo_.size()); return true;
      case op::GLOBAL: global_by_lines(); return true;
      case op::STACK_GLOBAL: global_from_stack(); return true;
      case op::REDUCE:
      case op::NEWOBJ: reduce(); return true;
      case op::NEWOBJ_EX: new_object_with_keywords(); return true;
      case op::PROTO: return protocol(*take(1));
      case op::FRAME: frame(); return true;
      case op::READONLY_BUFFER: top(); return true;
      case op::PERSID: unsupported("PERSID");
      case op::BINPERSID: unsupported("BINPERSID");
      case op::EXT1:
      case op::EXT2:
      case op::EXT4: unsupported("EXT");
      case op::INST: unsupported("INST");
      case op::OBJ: unsupported("OBJ");
      case op::NEXT_BUFFER: unsupported("NEXT_BUFFER");
      default: return false;
    }
  }

  // find_class answers by the stream's protocol; one the stock loader does not know stops it here.
  // A pickle states it once, at its start.
  bool protocol(unsigned char number) {
    if (number > kHighestProtocol) return false;
    if (number == protocol_) return true;
    if (protocol_ >= 0) refuse("changes its protocol at byte " + std::to_string(at_) + "; a pickle states it once");
    protocol_ = number;
    profile::set_stream_protocol(unpickler_, number);
    return true;
  }

  void long_int() {
    uint64_t length = little_endian(4);
    if (length & 0x80000000u) malformed("a length is negative");
    if (length > kMostIntBytes)
      refuse("holds an int of " + std::to_string(length) + " bytes; a snapshot's ints are at most " +
             std::to_string(kMostIntBytes) + " bytes long (4300 digits)");
    take(length);
    push_scalar(Kind::kInt);
  }

  void frame() {
    if (at_ < frame_end_) malformed("a frame begins inside another");
    uint64_t length = little_endian(8);
    if (length > size_ - next_) malformed("a frame claims more bytes than the file holds");
    frame_end_ = next_ + length;
  }

  void global_by_lines() {
    auto [module_start, module_length] = line();
    auto [name_start, name_length] = line();
    auto utf8 = [](const unsigned char *raw, size_t length) {
      return kit::checked(
          PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(raw), static_cast<Py_ssize_t>(length), "strict"));
    };
    find_global(utf8(module_start, module_length), utf8(name_start, name_length));
  }

  void global_from_stack() {
    Item name = pop(), module = pop();
    py::object module_text = name_text(module), name_text_ = name_text(name);
    find_global(module_text, name_text_);
  }

  void reduce() {
    Item args = pop(), callable = pop();
    call(callable, args);
  }

  void new_object_with_keywords() {
    Item keywords = pop(), args = pop(), cls = pop();
    if (keywords.kind != Kind::kDict) malformed("NEWOBJ_EX's keywords are not a dict");
    if (cls.kind == Kind::kGlobal && cls.type != Handed::kTrustedClass)
      refuse("calls '" + kit::surrogate_text(globals_[cls.at].name.ptr()) + "' with keywords; a snapshot never does");
    call(cls, args);
    hold(stack_.back(), keywords);
  }
};

}  // namespace

namespace profile {

size_t check_snapshot_stream(py::handle unpickler, const unsigned char *data, size_t size, size_t earlier,
                             py::list resolved) {
  return StreamCheck(unpickler, data, size, earlier, std::move(resolved)).run();
}

}  // namespace profile

// The pass over a snapshot stream: one opcode at a time, read from the file (snapshot_read.cpp),
// followed on a model of the stock loader's stack and memo as kinds of objects (a scalar, a container
// or instance the stream built, a global `find_class` handed out), checked against the rules
// (snapshot_state.cpp, snapshot_calls.cpp) and written for the stock loader; at the STOP, what the
// stream built is measured whole (snapshot_walk.cpp). The one-reader rule is snapshot_check.hpp's.
//
// A memo number is at most the count of entries stored so far, so the stock loader's memo table stays
// as large as the stream; every memo number is written out explicitly, so the loader files each
// object where this pass does.
#include <algorithm>
#include <new>

#include "snapshot_check.hpp"

namespace py = pybind11;

namespace profile {
namespace snapshot {

namespace {

constexpr unsigned char kHighestProtocol = 5;  // no data type's pickled form passes more
// What a pass reserves up front for the stream it writes and its tables, at most: a file's size tells
// what a stream may hold, not what it holds (a small stream can begin a file of gigabytes, or be one
// of thousands in it). After its first load, an unpickler reserves for twice its last stream.
constexpr uint64_t kMostReserved = 64 << 20;
constexpr uint64_t kLeastReserved = 64 << 10;

uint64_t expected_size(const StreamInput &input, const EarlierMemo &earlier) {
  uint64_t expected = std::min(input.extent(), kMostReserved);
  if (earlier.last_stream_bytes != UINT64_MAX)
    expected = std::min(expected, std::max(2 * earlier.last_stream_bytes, kLeastReserved));
  return expected;
}

// The interpreter's digit limit (sys.get_int_max_str_digits(), 0 setting none), and the longest int in
// binary that stays within it: 1785 bytes for the default 4300 digits.
int most_int_digits() {
  static auto *get_digits = new py::object(py::module_::import("sys").attr("get_int_max_str_digits"));
  return (*get_digits)().cast<int>();
}

// The longest int of at most `digits` digits, 10 ** digits - 1, in two's complement bytes (1786 for the
// default 4300 digits), and 10 ** digits itself, the least int past them; computed once for each limit.
struct DigitBound {
  int digits = -1;
  uint64_t bytes = UINT64_MAX;
  py::object power;
};

const DigitBound &digit_bound(int digits) {
  static auto *bound = new DigitBound();
  if (bound->digits == digits) return *bound;
  bound->digits = digits;
  bound->bytes = UINT64_MAX;
  bound->power = py::object();
  if (digits > 0) {
    bound->power = kit::checked(PyNumber_Power(py::int_(10).ptr(), py::int_(digits).ptr(), Py_None));
    py::object most = kit::checked(PyNumber_Subtract(bound->power.ptr(), py::int_(1).ptr()));
    bound->bytes = (kit::call_method(most, KIT_NAME("bit_length")).cast<uint64_t>() >> 3) + 1;
  }
  return *bound;
}

}  // namespace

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

StreamCheck::StreamCheck(py::handle unpickler, StreamInput &input, const EarlierMemo &earlier)
    : unpickler_(unpickler),
      in_(input),
      out_(expected_size(input, earlier)),
      earlier_memo_(earlier),
      earlier_(earlier.entries.size()) {
  reserve(expected_size(input, earlier));
  most_int_digits_ = most_int_digits();
  const DigitBound &bound = digit_bound(most_int_digits_);
  most_int_bytes_ = bound.bytes;
  least_past_digits_ = bound.power;
  most_depth_ = static_cast<uint32_t>(std::min<int>(Py_GetRecursionLimit(), kMostDepth));
}

// Room for what a snapshot of this size typically holds (its memo entries, containers and keys), so
// the tables seldom grow by copying; only what is used is ever touched, and a table that needs more
// still grows.
void StreamCheck::reserve(uint64_t size) {
  size_t expected = static_cast<size_t>(std::min<uint64_t>(size / 16, uint64_t{1} << 26));
  try {
    memo_.reserve(expected);
    nodes_.reserve(expected / 2);
    edges_.reserve(expected / 2);
    fills_.reserve(expected / 2);
  } catch (const std::bad_alloc &) {
  }
}

void StreamCheck::run(CheckedStream &checked) {
  profile::set_stream_protocol(unpickler_, 0);
  int code = in_.next_byte();
  if (code < 0) kit::raise(PyExc_EOFError, "Ran out of input");
  for (;;) {
    at_ = in_.position() - 1;
    if (!step(code)) break;  // the STOP stays in the last frame
    out_.end_opcode();
    code = in_.next_byte();
    if (code < 0) kit::raise(PyExc_EOFError, "Ran out of input");
  }
  check_copies();
  check_keys_of_one_hash();
  check_expansion();
  if (oversized_decimal_) profile::refuse_decimal_digits();
  checked.globals = found_;
  checked.stream = out_.finish();
}

// --- refusals ---------------------------------------------------------------------------------

void StreamCheck::refuse(const std::string &why) const { kit::raise(unpickling_error(), "snapshot file " + why); }

void StreamCheck::malformed(const char *what) const {
  refuse("is malformed at byte " + std::to_string(at_) + ": " + what);
}

void StreamCheck::unsupported(const char *name) const {
  refuse("uses the " + std::string(name) + " opcode, which no snapshot is written with");
}

std::string StreamCheck::describe(const Item &item) const {
  if (item.kind == Kind::kGlobal) return "'" + kit::surrogate_text(globals_[item.at].name.ptr()) + "'";
  std::string name = item.kind == Kind::kInstance ? instance_name(item.type) : kind_name(item.kind);
  return (std::strchr("aeiou", name[0]) ? "an " : "a ") + name;
}

// "a 'module.name' object", for an instance.
std::string StreamCheck::named(const Item &item) const {
  if (item.kind != Kind::kInstance) return describe(item);
  return "a '" + kit::surrogate_text(globals_[item.at].name.ptr()) + "' object";
}

// Ten times the stream read so far, plus `floor`.
uint64_t StreamCheck::stream_limit(uint64_t floor) const { return kit::expansion_limit(in_.extent(), floor); }

// --- one opcode --------------------------------------------------------------------------------------

// Checks one opcode and writes it for the stock loader; false after STOP.
inline bool StreamCheck::step(int code) {
  switch (code) {
    case op::MARK: out_.opcode(op::MARK); marks_.push_back(stack_.size()); return true;
    case op::STOP: top(); out_.opcode(op::STOP); return false;
    case op::POP:
      out_.opcode(op::POP);
      if (!marks_.empty() && marks_.back() == stack_.size())
        marks_.pop_back();
      else
        pop();
      return true;
    case op::POP_MARK: out_.opcode(op::POP_MARK); stack_.resize(marker()); return true;
    case op::DUP: out_.opcode(op::DUP); again(top()); return true;
    case op::FLOAT: float_from_text(); return true;
    case op::INT:
    case op::LONG: int_from_text(static_cast<unsigned char>(code)); return true;
    case op::BININT: copy_fixed(op::BININT, 4, Kind::kInt); return true;
    case op::BININT1: copy_fixed(op::BININT1, 1, Kind::kInt); return true;
    case op::BININT2: copy_fixed(op::BININT2, 2, Kind::kInt); return true;
    case op::LONG1: long_int(op::LONG1, 1); return true;
    case op::LONG4: long_int(op::LONG4, 4); return true;
    case op::BINFLOAT: copy_fixed(op::BINFLOAT, 8, Kind::kFloat); return true;
    case op::NONE: push_scalar(Kind::kNone, out_.opcode(op::NONE), 0); return true;
    case op::NEWTRUE:
    case op::NEWFALSE: push_scalar(Kind::kBool, out_.opcode(static_cast<unsigned char>(code)), 0); return true;
    case op::STRING: old_text_from_text(); return true;
    case op::BINSTRING: copy_counted(op::BINSTRING, 4, Kind::kOldText, true); return true;
    case op::SHORT_BINSTRING: copy_counted(op::SHORT_BINSTRING, 1, Kind::kOldText); return true;
    case op::UNICODE: text_from_text(); return true;
    case op::SHORT_BINUNICODE: copy_counted(op::SHORT_BINUNICODE, 1, Kind::kText); return true;
    case op::BINUNICODE: copy_counted(op::BINUNICODE, 4, Kind::kText); return true;
    case op::BINUNICODE8: copy_counted(op::BINUNICODE8, 8, Kind::kText); return true;
    case op::BINBYTES: copy_counted(op::BINBYTES, 4, Kind::kBytes); return true;
    case op::SHORT_BINBYTES: copy_counted(op::SHORT_BINBYTES, 1, Kind::kBytes); return true;
    case op::BINBYTES8: copy_counted(op::BINBYTES8, 8, Kind::kBytes); return true;
    case op::BYTEARRAY8: copy_counted(op::BYTEARRAY8, 8, Kind::kByteArray); return true;
    case op::EMPTY_TUPLE: out_.opcode(op::EMPTY_TUPLE); push_tuple_of_last(0); return true;
    case op::TUPLE1: out_.opcode(op::TUPLE1); push_tuple_of_last(1); return true;
    case op::TUPLE2: out_.opcode(op::TUPLE2); push_tuple_of_last(2); return true;
    case op::TUPLE3: out_.opcode(op::TUPLE3); push_tuple_of_last(3); return true;
    case op::TUPLE: out_.opcode(op::TUPLE); push_container_of_marked(Kind::kTuple, false); return true;
    case op::LIST: out_.opcode(op::LIST); push_container_of_marked(Kind::kList, false); return true;
    case op::DICT: out_.opcode(op::DICT); push_container_of_marked(Kind::kDict, true); return true;
    case op::FROZENSET: out_.opcode(op::FROZENSET); push_container_of_marked(Kind::kFrozenset, false); return true;
    case op::EMPTY_LIST: out_.opcode(op::EMPTY_LIST); push(container(Kind::kList)); return true;
    case op::EMPTY_DICT: out_.opcode(op::EMPTY_DICT); push(container(Kind::kDict)); return true;
    case op::EMPTY_SET: out_.opcode(op::EMPTY_SET); push(container(Kind::kSet)); return true;
    case op::APPEND: out_.opcode(op::APPEND); fill_one(Kind::kList, "APPEND", 1); return true;
    case op::APPENDS: out_.opcode(op::APPENDS); fill_marked(Kind::kList, "APPENDS", false); return true;
    case op::SETITEM: out_.opcode(op::SETITEM); fill_one(Kind::kDict, "SETITEM", 2); return true;
    case op::SETITEMS: out_.opcode(op::SETITEMS); fill_marked(Kind::kDict, "SETITEMS", true); return true;
    case op::ADDITEMS: out_.opcode(op::ADDITEMS); fill_marked(Kind::kSet, "ADDITEMS", false); return true;
    case op::BUILD: out_.opcode(op::BUILD); build(); return true;
    case op::GET: fetch(line_number()); return true;
    case op::BINGET: fetch(little_endian(1)); return true;
    case op::LONG_BINGET: fetch(little_endian(4)); return true;
    case op::PUT: store(line_number()); return true;
    case op::BINPUT: store(little_endian(1)); return true;
    case op::LONG_BINPUT: store(little_endian(4)); return true;
    case op::MEMOIZE: store(memo_size()); return true;
    case op::GLOBAL: global_by_lines(); return true;
    case op::STACK_GLOBAL: global_from_stack(); return true;
    case op::REDUCE:
    case op::NEWOBJ: reduce(static_cast<unsigned char>(code)); return true;
    case op::NEWOBJ_EX: new_object_with_keywords(); return true;
    case op::PROTO: return protocol(*take(1));
    case op::FRAME: frame(); return true;
    case op::READONLY_BUFFER: unsupported("READONLY_BUFFER");
    case op::PERSID: unsupported("PERSID");
    case op::BINPERSID: unsupported("BINPERSID");
    case op::EXT1:
    case op::EXT2:
    case op::EXT4: unsupported("EXT");
    case op::INST: unsupported("INST");
    case op::OBJ: unsupported("OBJ");
    case op::NEXT_BUFFER: unsupported("NEXT_BUFFER");
    default: kit::raise(unpickling_error(), "invalid load key, '\\x" + [&] {
      const char *digits = "0123456789abcdef";
      return std::string{digits[code >> 4], digits[code & 15]};
    }() + "'.");
  }
}

// find_class answers by the stream's protocol. A pickle states it once, at its start.
bool StreamCheck::protocol(unsigned char number) {
  if (number > kHighestProtocol) kit::raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(number));
  if (number == protocol_) return true;
  if (protocol_ >= 0) refuse("changes its protocol at byte " + std::to_string(at_) + "; a pickle states it once");
  protocol_ = number;
  profile::set_stream_protocol(unpickler_, number);
  return true;
}

// A frame of the file only groups its opcodes: the written stream has frames of its own. Frames the
// stock pickler never writes (one inside another, an opcode running past one's end) are refused.
void StreamCheck::frame() {
  if (at_ < in_.frame_end()) malformed("a frame begins inside another");
  uint64_t length = little_endian(8);
  if (length >= kMostStreamBytes || !in_.available(length)) malformed("a frame claims more bytes than the file holds");
  in_.frame_ends_at(in_.position() + length);
}

// --- the stack -------------------------------------------------------------------------------------

// Pops the last mark; the objects pushed since lie from the returned position on.
size_t StreamCheck::marker() {
  if (marks_.empty()) malformed("it takes a mark it never set");
  size_t mark = marks_.back();
  marks_.pop_back();
  return mark;
}

uint32_t StreamCheck::new_node() {
  if (nodes_.size() >= kNoNode - 1) refuse_too_many();
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

Item StreamCheck::container(Kind kind) {
  Item item;
  item.kind = kind;
  item.node = new_node();
  if (kind == Kind::kList) nodes_[item.node].flags |= kSequence;
  return item;
}

// A container held by another: an edge of the sharing graph, and its nesting below the holder's.
void StreamCheck::hold_container(uint32_t holder, uint32_t held) {
  if (edges_.size() >= kNoNode) refuse_too_many();
  edges_.emplace_back(holder, held);
  Node &node = nodes_[holder], &inner = nodes_[held];
  inner.flags |= kHeld;
  if (inner.depth + 1 <= node.depth) return;
  node.depth = inner.depth + 1;
  if (node.flags & kHeld) deepened_late_ = true;
  deepest_ = std::max(deepest_, node.depth);
  if (deepest_ > most_depth_) refuse_depth();
}

// The objects from `first` on (pairs for a dict or a dict's subclass) go into `into` and leave the
// stack: a dict keeps its keys, `into` notes its number keys unless `numbers` is false (a list only
// those a set made of it would hash) and holds them all, what its scalars add summed first.
void StreamCheck::put_items(const Item &into, size_t first, size_t step, bool numbers) {
  const Item *item = stack_.data() + first, *end = stack_.data() + stack_.size();
  const uint32_t node = into.node;
  Tally tally;
  if (step == 2) {
    if (into.kind == Kind::kDict) keep_keys(node, item, end);
    for (; item != end; item += 2) {
      if (numbers) note_key(node, *item, false);
      hold_item(node, item[0], tally);
      hold_item(node, item[1], tally);
    }
  } else {
    const bool sequence = into.kind == Kind::kList;
    for (; item != end; ++item) {
      if (numbers) note_key(node, *item, sequence);
      hold_item(node, *item, tally);
    }
  }
  add_held(node, tally);
  stack_.resize(first);
}

Item StreamCheck::tuple_of(size_t first) {
  Item item = container(Kind::kTuple);
  Tuple tuple;
  size_t count = stack_.size() - first;
  tuple.arity = static_cast<uint8_t>(count > kKeptArguments ? kKeptArguments + 1 : count);
  for (size_t i = 0; i < count && i < kKeptArguments; ++i) {
    const Item &arg = stack_[first + i];
    tuple.args[i] = Arg{arg.kind, arg.type, arg.node, arg.at};
  }
  if (count) {
    tuple.first_at = stack_[first].at;
    tuple.first_node = stack_[first].node;
  }
  for (size_t i = first; i < stack_.size(); ++i)
    if (is_scalar(stack_[i].kind)) tuple.payload += payload_of(stack_[i]);
  tuple.hashed = hash_of_items(stack_.data() + first, stack_.data() + stack_.size(), false, tuple.hash);
  if (count == 2 && (stack_[first].kind == Kind::kDict || stack_[first].kind == Kind::kNone) &&
      stack_[first + 1].kind == Kind::kDict) {
    tuple.first_dict = stack_[first].node;
    tuple.second_dict = stack_[first + 1].node;
  }
  item.at = tuples_.size();
  tuples_.push_back(tuple);
  put_items(item, first, 1, false);
  return item;
}

void StreamCheck::push_tuple_of_last(size_t count) {
  if (stack_.size() < fence() + count) malformed("it takes more objects than the stack holds");
  push(tuple_of(stack_.size() - count));
}

void StreamCheck::push_container_of_marked(Kind kind, bool pairs) {
  size_t first = marker();
  if (pairs && (stack_.size() - first) % 2) malformed("a dictionary is given an odd number of items");
  Item made = kind == Kind::kTuple ? tuple_of(first) : container(kind);
  Py_hash_t hash = 0;
  if (kind == Kind::kFrozenset && hash_of_items(stack_.data() + first, stack_.data() + stack_.size(), true, hash))
    node_hashes_[made.node] = hash;
  if (kind != Kind::kTuple) put_items(made, first, pairs ? 2 : 1, true);
  push(made);
}

// The keys of the pairs from `pair` on, each with whether its value is a global: one more fill of
// the dict, after its last. A fill without keys is not kept: a dict's fills are no more than its
// keys, so reading them for each class it is given to stays within the bound on keys read.
void StreamCheck::keep_keys(uint32_t node, const Item *pair, const Item *end) {
  if (pair == end) return;
  size_t first = key_runs_.kept();
  if (fills_.size() >= kNoKey - 1 || first + static_cast<size_t>(end - pair) / 2 >= kNoKey)
    refuse_too_many();
  for (; pair != end; pair += 2) {
    const Item &key = pair[0], &value = pair[1];
    uint64_t global = value.kind == Kind::kGlobal ? value.at + 1 : value.kind == Kind::kEarlier ? kEarlierValue : 0;
    key_runs_.add(Key{(key.kind == Kind::kText ? key.at : kNotText) | global << kPositionBits});
  }
  fills_.emplace_back(key_runs_.keep(first), nodes_[node].keys);
  nodes_[node].keys = static_cast<uint32_t>(fills_.size() - 1);
}

// --- the memo ----------------------------------------------------------------------------------------

uint64_t StreamCheck::line_number() {
  auto [start, length] = line();
  std::string text(reinterpret_cast<const char *>(start), length);
  PyObject *parsed = PyLong_FromString(text.c_str(), nullptr, 10);
  if (!parsed) {
    PyErr_Clear();
    malformed("a memo number is no number");
  }
  py::object number = py::reinterpret_steal<py::object>(parsed);
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return UINT64_MAX;
  if (overflow < 0 || value < 0) malformed("a memo number is negative");
  return static_cast<uint64_t>(value);
}

void StreamCheck::refuse_store(uint64_t number) const {
  if (number > memo_size())
    refuse("stores memo entry " + std::to_string(number) + " while it holds " + std::to_string(memo_size()) +
           "; a stream numbers its entries in order");
  refuse("stores more memo entries than a snapshot can hold");
}

// An entry an earlier load stored: known to this stream only by what its keys care about.
Item StreamCheck::earlier_item(uint64_t number) const {
  auto restored = restored_.find(number);
  if (restored != restored_.end()) return restored->second;
  Item item;
  item.kind = Kind::kEarlier;
  item.at = number;
  return item;
}

void StreamCheck::refuse_fetch(uint64_t number) const {
  refuse("reads memo entry " + std::to_string(number) + ", which it never stored");
}

void StreamCheck::refuse_underflow() const { malformed("it takes more objects than the stack holds"); }

}  // namespace snapshot

void LastPassDeleter::operator()(snapshot::StreamCheck *pass) const { delete pass; }

CheckedStream check_snapshot_stream(py::handle unpickler, py::handle file, py::bytes rest, EarlierMemo &earlier) {
  if (earlier.last) {
    LastPass last = std::move(earlier.last);
    last->settle(earlier);
  }
  snapshot::StreamInput input(file, std::move(rest));
  CheckedStream checked;
  try {
    LastPass check(new snapshot::StreamCheck(unpickler, input, earlier));
    check->run(checked);
    earlier.last_stream_bytes = input.position();
    check->keep_for_next_load();
    checked.pass = std::move(check);
  } catch (...) {
    // A refused stream is left read as far as the check read it, as an accepted one is up to its STOP.
    try {
      kit::set_attr(unpickler, KIT_NAME("_snapshot_rest"), input.finish());
    } catch (py::error_already_set &) {
    }
    throw;
  }
  kit::set_attr(unpickler, KIT_NAME("_snapshot_rest"), input.finish());
  return checked;
}

}  // namespace profile

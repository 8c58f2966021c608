// What nearly every opcode of a snapshot stream does, inline: pushing, holding, the memo, the copied
// scalars. Included at the end of snapshot_check.hpp, whose class these are members of.
#pragma once

#include <algorithm>

#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {
namespace py = pybind11;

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

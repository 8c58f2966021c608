// Keys of one hash: no dict or set a snapshot stream builds takes more than 100 distinct keys of one
// hash, counted by the hash the interpreter gives them, whatever their type. Each key that a stream
// can aim at a hash (ints, floats, complex numbers, Decimals, tuples and frozensets holding anything
// hashable, earlier loads' entries) is noted with its hash as its container takes it; a set made of a
// list, or a Counter of a dict, starts from the keys of what it was made of. At the STOP, each
// container's keys are grouped by hash, and a group past the bound counts its distinct keys.
//
// Each hash is computed once: a long int's or a text's the first time it is reached (then kept by its
// position), a tuple's, a frozenset's, a complex number's or a Decimal's when it is built. Texts and
// bytes hash by a key of the interpreter's no stream knows: they are never counted as keys, and a
// tuple or frozenset holding one is given a stand-in for its hash that is equal exactly where theirs is.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {

namespace {

// The hash every key this pass cannot know shares (an entry the program set in the memo, a frozenset
// made of a list): all of them count as keys of one hash.
constexpr Py_hash_t kUnknownHash = 0x5eed5eed;
// Texts and ints longer than this keep their hash once computed; shorter ones cost no more to hash again.
constexpr uint64_t kKeptHashBytes = 16;

// A stand-in for the hash of a text or bytes: equal for equal contents, as theirs is.
Py_hash_t content_hash(const unsigned char *raw, uint64_t length) {
  uint64_t hash = 0x243f6a8885a308d3u ^ length;
  uint64_t word = 0;
  for (; length >= 8; raw += 8, length -= 8) {
    std::memcpy(&word, raw, 8);
    hash = (hash ^ word) * 0x9e3779b97f4a7c15u;
    hash ^= hash >> 29;
  }
  word = 0;
  std::memcpy(&word, raw, length);
  hash = (hash ^ word) * 0xbf58476d1ce4e5b9u;
  hash ^= hash >> 31;
  return static_cast<Py_hash_t>(hash == UINT64_MAX ? hash - 1 : hash);
}

// A stand-in for a hash by identity (a NaN's): one object's, never another's.
Py_hash_t identity_hash(uint64_t identity, uint64_t kind) {
  uint64_t hash = (identity * 4 + kind + 1) * 0xd6e8feb86659fd93u;
  return static_cast<Py_hash_t>(hash ^ hash >> 32);
}

Py_hash_t hash_or_error(PyObject *value) {
  Py_hash_t hash = PyObject_Hash(value);
  if (hash == -1) throw py::error_already_set();
  return hash;
}

// The interpreter's hash of a frozenset whose items hash to `lanes`, all distinct.
Py_hash_t frozenset_hash(const std::vector<Py_hash_t> &lanes) {
  auto shuffled = [](Py_uhash_t h) -> Py_uhash_t { return ((h ^ 89869747UL) ^ (h << 16)) * 3644798167UL; };
  Py_uhash_t hash = 0;
  for (Py_hash_t lane : lanes) hash ^= shuffled(static_cast<Py_uhash_t>(lane));
  hash ^= (static_cast<Py_uhash_t>(lanes.size()) + 1) * 1927868237UL;
  hash ^= (hash >> 11) ^ (hash >> 25);
  hash = hash * 69069U + 907133923UL;
  return hash == static_cast<Py_uhash_t>(-1) ? 590923713 : static_cast<Py_hash_t>(hash);
}

// A key that can be one of many distinct keys of one hash: not a text or bytes (hashed by a key no
// stream knows), None, a bool, or anything hashed by identity. In a list, an int of fewer than 8 bytes
// neither: it hashes to itself.
bool can_share_a_hash(const Item &key, bool sequence) {
  switch (key.kind) {
    case Kind::kInt: return !sequence || key.payload >= 8;
    case Kind::kFloat:
    case Kind::kTuple:
    case Kind::kFrozenset:
    case Kind::kInstance:
    case Kind::kEarlier: return true;
    default: return false;
  }
}

// The value of an int or float key, the same text for equal numbers: "i", its sign and its magnitude's
// bytes (little-endian, without high zeros); a float that is no integer "f" and its bits.
std::string int_value(bool negative, std::string magnitude) {
  while (!magnitude.empty() && magnitude.back() == '\0') magnitude.pop_back();
  return std::string("i") + (negative && !magnitude.empty() ? '-' : '+') + magnitude;
}

std::string float_value(double value) {
  if (!std::isfinite(value) || value != std::floor(value)) {
    std::string bits("f", 1);
    bits.append(reinterpret_cast<const char *>(&value), sizeof value);
    return bits;
  }
  int exponent = 0;
  double fraction = std::frexp(std::fabs(value), &exponent);  // |value| = fraction * 2 ** exponent
  auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  if (shift < 0) mantissa >>= -shift, shift = 0;
  std::string magnitude(static_cast<size_t>(shift / 8 + 9), '\0');
  unsigned __int128 wide = static_cast<unsigned __int128>(mantissa) << (shift % 8);
  for (size_t i = 0; i < 9; ++i) magnitude[shift / 8 + i] = static_cast<char>(wide >> (8 * i) & 0xff);
  return int_value(value < 0, magnitude);
}

}  // namespace

// --- what each key hashes to -------------------------------------------------------------------------

// The hash of a scalar as the stock loader builds it (a stand-in for texts, bytes and NaNs).
Py_hash_t StreamCheck::scalar_hash(const Item &item) const {
  const unsigned char *start = out_.at(item.at) + 1;
  unsigned char code = start[-1];
  switch (code) {
    case op::NONE: {
      static const Py_hash_t none = hash_or_error(Py_None);
      return none;
    }
    case op::NEWTRUE: return 1;
    case op::NEWFALSE: return 0;
    case op::BININT1: return start[0];
    case op::BININT2: return static_cast<Py_hash_t>(read_little_endian(start, 2));
    case op::BININT: {
      auto value = static_cast<int32_t>(static_cast<uint32_t>(read_little_endian(start, 4)));
      return value == -1 ? -2 : value;
    }
    case op::BINFLOAT: {
      double value = PyFloat_Unpack8(reinterpret_cast<const char *>(start), 0);
      if (std::isnan(value)) return identity_hash(item.at, 0);
      py::object number = kit::checked(PyFloat_FromDouble(value));
      return hash_or_error(number.ptr());
    }
    default: break;
  }
  int width = code == op::LONG1 || code == op::SHORT_BINSTRING || code == op::SHORT_BINUNICODE ||
                      code == op::SHORT_BINBYTES
                  ? 1
                  : code == op::BINUNICODE8 || code == op::BINBYTES8 || code == op::BYTEARRAY8 ? 8 : 4;
  uint64_t length = read_little_endian(start, width);
  bool is_int = code == op::LONG1 || code == op::LONG4;
  auto compute = [&] { return is_int ? kit::int_hash(start + width, length) : content_hash(start + width, length); };
  if (length <= kKeptHashBytes) return compute();
  auto [kept, fresh] = scalar_hashes_.try_emplace(item.at, 0);
  if (fresh) kept->second = compute();
  return kept->second;
}

// The hash `item` has once built (a stand-in where the interpreter's own is keyed or by identity);
// false for what is not hashable, or whose hash this pass does not know (a trusted class's object).
bool StreamCheck::hash_of(const Item &item, Py_hash_t &hash) const {
  switch (item.kind) {
    case Kind::kNone:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kText:
    case Kind::kOldText:
    case Kind::kBytes: hash = scalar_hash(item); return true;
    case Kind::kTuple: hash = tuples_[item.at].hash; return tuples_[item.at].hashed;
    case Kind::kFrozenset:
    case Kind::kInstance: {
      auto found = node_hashes_.find(item.node);
      if (found == node_hashes_.end()) return false;
      hash = found->second;
      return true;
    }
    case Kind::kGlobal: hash = hash_or_error(PyList_GET_ITEM(found_.ptr(), item.at)); return true;
    case Kind::kEarlier: {
      const EarlierEntry &entry = earlier_memo_.entries[item.at];
      hash = entry.state == EarlierEntry::kUnknown ? kUnknownHash : entry.hash;
      return entry.state != EarlierEntry::kUnhashable;
    }
    default: return false;  // bytearray, list, dict, set
  }
}

// The hash of a tuple (or, `as_set`, a frozenset) of the items from `first` to `end`; false when one
// is not hashable. A frozenset of items of repeated hashes may hold fewer than it is given: it is
// given the unknown hash.
bool StreamCheck::hash_of_items(const Item *first, const Item *end, bool as_set, Py_hash_t &hash) const {
  std::vector<Py_hash_t> lanes;
  lanes.reserve(static_cast<size_t>(end - first));
  for (const Item *item = first; item != end; ++item) {
    Py_hash_t lane = 0;
    if (!hash_of(*item, lane)) return false;
    lanes.push_back(lane);
  }
  if (!as_set) {
    hash = kit::cpython::tuple_hash(lanes.data(), lanes.size());
    return true;
  }
  std::vector<Py_hash_t> sorted = lanes;
  std::sort(sorted.begin(), sorted.end());
  hash = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() ? frozenset_hash(lanes) : kUnknownHash;
  return true;
}

// What a call of a hashable data type makes hashes to, computed as it is made: a complex number's and
// a Decimal's by the interpreter (a NaN by identity), a frozenset made of a list the unknown hash.
void StreamCheck::hash_call(const Item &made, const Tuple &args) {
  py::object value;
  if (made.type == Handed::kComplex) {
    double parts[2];
    for (int i = 0; i < 2; ++i) {
      Item part(args.args[i].kind, args.args[i].at, 0);
      py::object number = number_at(part);
      parts[i] = PyFloat_AsDouble(number.ptr());
      if (parts[i] == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // too large for a float: the load fails as it calls complex
        return;
      }
    }
    value = kit::checked(PyComplex_FromDoubles(parts[0], parts[1]));
    if (std::isnan(parts[0]) || std::isnan(parts[1])) value = py::object();
  } else if (made.type == Handed::kDecimal) {
    // Made here as the stock loader makes it; a text it fails on fails the load there, once the
    // stream is read whole, as does one of too many digits.
    PyObject *made_here = PyObject_CallOneArg(profile::decimal_class().ptr(), text_at(args.first_at).ptr());
    if (!made_here) return PyErr_Clear();
    value = py::reinterpret_steal<py::object>(made_here);
    if (profile::has_too_many_digits(value)) {
      oversized_decimal_ = true;  // refused once the stream is read: its hash is never needed
      return;
    }
    if (kit::truth(kit::call_method(value, KIT_NAME("is_nan")))) value = py::object();
  } else if (made.type == Handed::kFrozenset) {
    node_hashes_[made.node] = kUnknownHash;
    return;
  } else {
    return;
  }
  node_hashes_[made.node] = value ? hash_or_error(value.ptr()) : identity_hash(made.node, 1);
}

// --- keys of one hash ------------------------------------------------------------------------------

// A key goes into `node` (an item into a list, for a set made of it later), noted with its hash when
// it can share one with others.
void StreamCheck::note_key(uint32_t node, const Item &key, bool sequence) {
  if (!can_share_a_hash(key, sequence)) return;
  if (key.kind == Kind::kEarlier && earlier_memo_.entries[key.at].state < EarlierEntry::kCounted &&
      earlier_memo_.entries[key.at].state != EarlierEntry::kUnknown)
    return;
  Py_hash_t hash = 0;
  if (!hash_of(key, hash)) return;
  if (keys_.size() >= kNoKey) refuse_too_many();
  uint32_t earlier = nodes_[node].numbers;
  keys_.push_back({hash, key, earlier, earlier == kNoKey ? 1 : keys_[earlier].length + 1});
  nodes_[node].numbers = static_cast<uint32_t>(keys_.size() - 1);
}

// set(list), frozenset(list), Counter(dict): the new object takes the keys of what it is made of, as
// they are now. Its keys run on into theirs, which are counted again for it, within the copy bound.
void StreamCheck::take_keys(uint32_t from, uint32_t into) {
  if (from == kNoNode) return;
  uint32_t head = nodes_[from].numbers;
  if (head == kNoKey) return;
  nodes_[into].numbers = head;
  copy(keys_[head].length);
  check_copies();
}

void StreamCheck::check_keys_of_one_hash() const {
  std::vector<std::pair<Py_hash_t, uint32_t>> keys;
  for (const Node &node : nodes_) {
    if (node.numbers == kNoKey || (node.flags & kSequence) || keys_[node.numbers].length <= kKeysPerHash) continue;
    keys.clear();
    for (uint32_t at = node.numbers; at != kNoKey; at = keys_[at].earlier) keys.emplace_back(keys_[at].hash, at);
    std::sort(keys.begin(), keys.end());
    for (size_t begin = 0, end = 0; begin < keys.size(); begin = end) {
      while (end < keys.size() && keys[end].first == keys[begin].first) ++end;
      if (end - begin <= kKeysPerHash) continue;
      size_t distinct = distinct_keys(keys.data() + begin, keys.data() + end);
      if (distinct > kKeysPerHash)
        refuse("puts " + std::to_string(distinct) + " distinct number keys of one hash into a dict or set, more than " +
               std::to_string(kKeysPerHash) + "; refusing to load it");
    }
  }
}

// The distinct keys among keys of one hash: one object reached again (through the memo) counts once,
// and so do equal numbers; other objects (tuples, frozensets, Decimals...) are counted as distinct.
size_t StreamCheck::distinct_keys(const std::pair<Py_hash_t, uint32_t> *first,
                                  const std::pair<Py_hash_t, uint32_t> *end) const {
  std::vector<std::pair<uint64_t, uint32_t>> objects;  // (identity, key)
  for (const auto *key = first; key != end; ++key) {
    const Item &item = keys_[key->second].key;
    uint64_t identity = item.node != kNoNode ? uint64_t{item.node} << 2 | 1
                        : item.kind == Kind::kEarlier ? item.at << 2 | 2
                                                      : item.at << 2;
    objects.emplace_back(identity, key->second);
  }
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end(),
                            [](const auto &a, const auto &b) { return a.first == b.first; }),
                objects.end());
  if (objects.size() <= kKeysPerHash) return objects.size();
  std::vector<kit::HashedKey<std::string>> values;
  for (const auto &object : objects) values.push_back({first->first, value_of_key(keys_[object.second].key)});
  return kit::keys_of_one_hash(values, std::less<std::string>());
}

// A key's value as a text, equal for keys a dict holds as one: numbers by value, anything else by identity.
std::string StreamCheck::value_of_key(const Item &key) const {
  if (key.kind == Kind::kFloat) {
    double value = PyFloat_Unpack8(reinterpret_cast<const char *>(out_.at(key.at) + 1), 0);
    if (!std::isnan(value)) return float_value(value);
  }
  if (key.kind == Kind::kInt || key.kind == Kind::kBool) {
    const unsigned char *start = out_.at(key.at) + 1;
    int width = start[-1] == op::LONG1 ? 1 : start[-1] == op::LONG4 ? 4 : 0;
    uint64_t length = width ? read_little_endian(start, width) : 0;
    std::string raw;
    if (width) {
      raw.assign(reinterpret_cast<const char *>(start + width), length);
    } else {
      int64_t small = static_cast<int64_t>(key.kind == Kind::kBool ? start[-1] == op::NEWTRUE : 0);
      if (start[-1] == op::BININT1) small = start[0];
      if (start[-1] == op::BININT2) small = static_cast<int64_t>(read_little_endian(start, 2));
      if (start[-1] == op::BININT) small = static_cast<int32_t>(static_cast<uint32_t>(read_little_endian(start, 4)));
      raw.assign(reinterpret_cast<const char *>(&small), 8);
    }
    bool negative = !raw.empty() && (raw.back() & 0x80);
    if (negative) {  // the magnitude: the bytes inverted, plus one
      unsigned carry = 1;
      for (char &byte : raw) {
        unsigned value = static_cast<unsigned char>(~byte) + carry;
        byte = static_cast<char>(value);
        carry = value >> 8;
      }
    }
    return int_value(negative, raw);
  }
  uint64_t identity = key.node != kNoNode ? key.node : key.at;
  std::string text("o");
  text.push_back(static_cast<char>(key.kind));
  text.append(reinterpret_cast<const char *>(&identity), sizeof identity);
  return text;
}

// --- the memo for the loads after this one ---------------------------------------------------------

EarlierEntry StreamCheck::entry_of(const Item &item) const {
  if (item.kind == Kind::kEarlier) return earlier_memo_.entries[item.at];
  EarlierEntry entry;
  if (!hash_of(item, entry.hash))
    entry.state = EarlierEntry::kUnhashable;
  else
    entry.state = can_share_a_hash(item, false) ? EarlierEntry::kCounted : EarlierEntry::kHashed;
  return entry;
}

void StreamCheck::settle(EarlierMemo &memo) const {
  std::vector<EarlierEntry> added;
  added.reserve(memo_.size());
  for (const Item &item : memo_) added.push_back(entry_of(item));
  std::vector<std::pair<uint64_t, EarlierEntry>> restored;
  for (const auto &[number, item] : restored_) restored.emplace_back(number, entry_of(item));
  for (const auto &[number, entry] : restored) memo.entries[number] = entry;
  memo.entries.insert(memo.entries.end(), added.begin(), added.end());
}

template <typename Table>
void let_go(Table &table) {
  Table().swap(table);
}

void StreamCheck::keep_for_next_load() {
  let_go(stack_);
  let_go(marks_);
  let_go(nodes_);
  let_go(edges_);
  let_go(fills_);
  let_go(keys_);
  key_runs_ = KeyRuns();
  let_go(checked_keys_);
  let_go(checked_states_);
}

}  // namespace snapshot
}  // namespace profile

// What a reader of outside files lets one file build, by the interpreter's own measure.
//
// - Keys of one hash: a dict or set compares a new key with every earlier key of its hash, so n keys of
//   one hash cost n * n / 2 comparisons. Numbers collide by design (an int hashes to itself modulo
//   2 ** 61 - 1, a float or a Decimal to the int it equals, a complex mixes its two parts), so a reader
//   counts, per container it builds, the distinct keys of each hash, and refuses more than
//   `kKeysPerHash` of one. Text, bytes and times hash with the interpreter's random seed: no file can
//   make them collide.
// - The expanded size: what a file builds through its shared parts, counted as if written out without
//   sharing, stays within `kExpansionFactor` times what the file holds itself, plus a floor.
//
//   kit::kKeysPerHash, kit::keys_of_one_hash(keys, less)   the count and its limit
//   kit::int_hash(bytes, length)                           hash() of an int from its bytes
//   kit::number_hash(value, hash)                          hash() of a number key, for the kinds that collide
//   kit::number_less(a, b)                                 an order in which equal numbers are equivalent
//   kit::kExpansionFactor, kit::expansion_limit(own, floor)  the ten-times bound
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/capi.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace py = pybind11;

// --- keys of one hash ---------------------------------------------------------------------------------

// Distinct keys of one hash a dict or set may take: a hundred keep a key's cost within a hundred
// comparisons.
constexpr size_t kKeysPerHash = 100;

// A key of a container being measured, with the hash the container sees.
template <class Key>
struct HashedKey {
  Py_hash_t hash;
  Key key;
};

// The most distinct keys among `keys` that share one hash, when some hash has more than kKeysPerHash
// distinct ones; 0 when every hash is within the limit. `less(a, b)` is a strict weak order in which
// keys the container finds equal are equivalent (kit::number_less for numbers). Sorts `keys` by hash
// first, so only a group past the limit is ever compared: the cost is n log n in the keys.
template <class Key, class Less>
size_t keys_of_one_hash(std::vector<HashedKey<Key>> &keys, Less less) {
  if (keys.size() <= kKeysPerHash) return 0;
  std::sort(keys.begin(), keys.end(), [](const HashedKey<Key> &a, const HashedKey<Key> &b) { return a.hash < b.hash; });
  auto key_less = [&](const HashedKey<Key> &a, const HashedKey<Key> &b) { return less(a.key, b.key); };
  size_t most = 0;
  for (auto begin = keys.begin(); begin != keys.end();) {
    auto end = std::find_if(begin, keys.end(), [&](const HashedKey<Key> &k) { return k.hash != begin->hash; });
    if (static_cast<size_t>(end - begin) > kKeysPerHash) {
      std::sort(begin, end, key_less);
      size_t distinct = 1;
      for (auto it = begin + 1; it != end; ++it) distinct += key_less(*(it - 1), *it);
      if (distinct > kKeysPerHash) most = std::max(most, distinct);
    }
    begin = end;
  }
  return most;
}

// --- the interpreter's hash of numbers -----------------------------------------------------------------

// hash() of the int written in `length` little-endian two's complement bytes (as a pickle's LONG1 and
// LONG4 write it): its magnitude modulo 2 ** 61 - 1, with its sign, -1 made -2 (the documented hash of
// numbers). Linear in the bytes.
inline Py_hash_t int_hash(const unsigned char *raw, size_t length) {
  constexpr unsigned __int128 kModulus = (static_cast<unsigned __int128>(1) << 61) - 1;
  bool negative = length && (raw[length - 1] & 0x80);
  // The magnitude of a negative number is its bytes inverted plus one, carried from the lowest byte up;
  // the carry into byte i is set while every byte below it was 0xFF, so it is read without a copy.
  bool carry = negative;
  std::vector<unsigned char> magnitude(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned value = negative ? static_cast<unsigned char>(~raw[i]) + unsigned{carry} : raw[i];
    magnitude[i] = static_cast<unsigned char>(value);
    carry = value >> 8;
  }
  unsigned __int128 acc = 0;
  for (size_t i = length; i-- > 0;) acc = (acc * 256 + magnitude[i]) % kModulus;
  auto hash = static_cast<Py_hash_t>(acc);
  if (negative) hash = -hash;
  return hash == -1 ? -2 : hash;
}

namespace detail {
inline PyTypeObject *decimal_type() {
  static auto *type = new py::object(py::module_::import("decimal").attr("Decimal"));
  return reinterpret_cast<PyTypeObject *>(type->ptr());
}
inline bool is_nan_number(PyObject *value) {
  if (PyFloat_CheckExact(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
  if (PyComplex_CheckExact(value))
    return std::isnan(PyComplex_RealAsDouble(value)) || std::isnan(PyComplex_ImagAsDouble(value));
  return truth(py::reinterpret_borrow<py::object>(value).attr("is_nan")());  // a Decimal
}
}  // namespace detail

// hash(value) into `hash` for a number whose hash a file can make collide: an exact int, bool, float,
// complex or decimal.Decimal (their hashes run no Python code). False for anything else, and for a NaN,
// which hashes by identity, so no two collide.
inline bool number_hash(py::handle value, Py_hash_t &hash) {
  PyObject *v = value.ptr();
  bool number = PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v) || PyComplex_CheckExact(v) ||
                Py_TYPE(v) == detail::decimal_type();
  if (!number || (!PyLong_Check(v) && detail::is_nan_number(v))) return false;
  hash = PyObject_Hash(v);
  if (hash == -1) throw py::error_already_set();
  return true;
}

// A strict weak order of numbers (kit::number_hash's kinds, NaN apart) in which numbers equal to the
// interpreter are equivalent: the interpreter's `<` on reals, and a complex as (its real part, its
// imaginary part) beside a real x as (x, 0).
inline bool number_less(py::handle a, py::handle b) {
  auto less = [](PyObject *x, PyObject *y) { return check(PyObject_RichCompareBool(x, y, Py_LT)) == 1; };
  if (!PyComplex_CheckExact(a.ptr()) && !PyComplex_CheckExact(b.ptr())) return less(a.ptr(), b.ptr());
  auto parts = [](py::handle x) {
    if (!PyComplex_CheckExact(x.ptr())) return std::make_pair(py::reinterpret_borrow<py::object>(x), py::object(py::int_(0)));
    return std::make_pair(py::object(py::float_(PyComplex_RealAsDouble(x.ptr()))),
                          py::object(py::float_(PyComplex_ImagAsDouble(x.ptr()))));
  };
  auto [a_real, a_imag] = parts(a);
  auto [b_real, b_imag] = parts(b);
  if (less(a_real.ptr(), b_real.ptr())) return true;
  if (less(b_real.ptr(), a_real.ptr())) return false;
  return less(a_imag.ptr(), b_imag.ptr());
}

// --- the expanded size ---------------------------------------------------------------------------------

// What a file may build through its shared parts: ten times what it holds itself, plus a floor, so an
// ordinary file may reuse its shared parts many times over and a small one still build a few large values.
constexpr uint64_t kExpansionFactor = 10;

// kExpansionFactor * own + floor, UINT64_MAX where that would overflow.
constexpr uint64_t expansion_limit(uint64_t own, uint64_t floor) {
  return own <= (UINT64_MAX - floor) / kExpansionFactor ? kExpansionFactor * own + floor : UINT64_MAX;
}

}  // namespace kit

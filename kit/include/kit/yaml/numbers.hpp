// The number rules of the YAML check: the bounds on a document's copy, the tags the check reads, and
// what a number costs the safe constructor beside its text (kit/yaml.hpp says why each bound is where
// it is).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/capi.hpp"
#include "kit/hash_limits.hpp"

namespace kit {
namespace py = pybind11;

// The floors of the bound (kit::expansion_limit): 100,000 nodes or a million characters is about a
// megabyte of JSON, written in milliseconds.
constexpr Py_ssize_t kYamlNodeFloor = 100000;
constexpr Py_ssize_t kYamlCharacterFloor = 1000000;
// Merge keys one mapping may hold: each costs the constructor a step over the others, so a hundred
// keep the cost within a hundred steps a pair (number keys of one hash: kit::kKeysPerHash).
constexpr Py_ssize_t kYamlMergeKeysPerMapping = 100;
// The places of a base-60 float whose place values all convert to floats.
constexpr Py_ssize_t kYamlFloatPlaces = 174;

struct YamlSize {
  Py_ssize_t nodes = 0;
  Py_ssize_t characters = 0;
};

namespace detail {

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping };

// What a node's tag means to the check: a merge key, a number, a value key ("=", whose value a
// number-tagged mapping is read from), or anything else.
enum class YamlTag : uint8_t { kOther, kMerge, kInt, kFloat, kValue };

inline YamlTag yaml_tag(py::handle tag) {
  if (!PyUnicode_Check(tag.ptr())) return YamlTag::kOther;
  if (text_equals(tag, "tag:yaml.org,2002:int")) return YamlTag::kInt;
  if (text_equals(tag, "tag:yaml.org,2002:float")) return YamlTag::kFloat;
  if (text_equals(tag, "tag:yaml.org,2002:merge")) return YamlTag::kMerge;
  if (text_equals(tag, "tag:yaml.org,2002:value")) return YamlTag::kValue;
  return YamlTag::kOther;
}

// --- numbers that cost more than their text -----------------------------------------------------------

enum class YamlNumberFault : uint8_t { kNone, kDigits, kIntPlaces, kFloatPlaces };

struct YamlNumberProblem {
  YamlNumberFault fault = YamlNumberFault::kNone;
  Py_ssize_t count = 0;  // the digits or places found
};

// No shorter text breaks a number rule: the shortest that does, a base-60 float of 175 places, takes
// 349 characters, and the interpreter's digit limit is 0 (none) or at least 640.
constexpr Py_ssize_t kYamlNumberTextFloor = 300;

// The places a base-60 integer may have: its largest place value, 60 ** (places - 1), stays below
// 10 ** digit_limit.
inline Py_ssize_t yaml_int_places(Py_ssize_t digit_limit) {
  return static_cast<Py_ssize_t>(static_cast<double>(digit_limit) / std::log10(60.0)) + 1;
}

inline bool all_ascii_digits(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

// The safe constructor's int path (construct_yaml_int): "_" dropped, one sign, then 0, 0b, 0x and a
// leading 0 (octal) are linear in their text; a text with ":" is base 60, any other decimal. A text
// of other characters than digits is left to int(), which refuses it as quickly.
inline YamlNumberProblem yaml_int_problem(std::u32string_view text, Py_ssize_t digit_limit) {
  std::u32string value;
  for (char32_t c : text)
    if (c != U'_') value.push_back(c);
  std::u32string_view rest(value);
  if (!rest.empty() && (rest[0] == U'+' || rest[0] == U'-')) rest.remove_prefix(1);
  if (digit_limit == 0 || rest.empty() || rest[0] == U'0') return {};
  auto too_long = [&](std::u32string_view digits) {
    return all_ascii_digits(digits) && static_cast<Py_ssize_t>(digits.size()) > digit_limit;
  };
  auto places = static_cast<Py_ssize_t>(std::count(rest.begin(), rest.end(), U':')) + 1;
  if (places > yaml_int_places(digit_limit)) return {YamlNumberFault::kIntPlaces, places};
  for (size_t begin = 0;;) {
    size_t end = std::min(rest.find(U':', begin), rest.size());
    std::u32string_view place = rest.substr(begin, end - begin);
    if (too_long(place)) return {YamlNumberFault::kDigits, static_cast<Py_ssize_t>(place.size())};
    if (end == rest.size()) return {};
    begin = end + 1;
  }
}

// The safe constructor's float path (construct_yaml_float): a text with ":" is base 60, each place
// value 60 ** i made a float; every other float text is linear.
inline YamlNumberProblem yaml_float_problem(std::u32string_view text) {
  auto places = static_cast<Py_ssize_t>(std::count(text.begin(), text.end(), U':')) + 1;
  if (places > 1 && places > kYamlFloatPlaces) return {YamlNumberFault::kFloatPlaces, places};
  return {};
}

inline YamlNumberProblem yaml_number_problem(py::handle text, YamlTag tag, Py_ssize_t digit_limit) {
  if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < kYamlNumberTextFloor) return {};
  std::u32string points = code_points(text);
  return tag == YamlTag::kInt ? yaml_int_problem(points, digit_limit) : yaml_float_problem(points);
}
}  // namespace detail
}  // namespace kit

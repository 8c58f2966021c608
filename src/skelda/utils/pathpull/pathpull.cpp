// Dotted-path loading of content-library objects, and key-path strings split into key lists.
//
//   load_attribute("skelda.libs.ops", "bgp.bgp.Bgp", device)   -> the class chosen for the device
//   str_to_list("[vrf][(.*)][neighbors][0]")                     -> deque(['vrf', '(.*)', 'neighbors', 0])
//
// Key paths are read with the regular-expression rules of the interpreter's `re` (Unicode word and
// whitespace classes); positions are code points, as Python's str indexes them.
#include "kit/kit.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The text a lookup error carries when the abstraction lookup has no implementation for a device.
constexpr const char *ABSTRACTION_MARKER = "abstraction package";
constexpr const char *NOT_FOUND_FOR_DEVICE = "Could not find {}.{} for device {}";
constexpr const char *NOT_FOUND_IN_MODULE = "Couldn't find '{name}' in '{mod}'";
constexpr const char *INVALID_REGEX = "'{}' is not a valid regex expression";
// The pattern whose search gives a non-text key path the interpreter's own TypeError.
constexpr const char *PARENTHESISED_PATTERN = R"(\(.*?\))";
constexpr const char *ANY_KEY = "(.*)";

// ---------------------------------------------------------------------------------------------
// load_attribute

py::object walk_attributes(py::object current, const py::list &names, py::handle pkg, py::handle attr_name,
                           py::handle device);
py::object device_label(py::handle device);
bool mentions(py::handle error, const char *marker);

// Package branch: walks `attr_name` below the package module, or below the abstraction lookup's
// choice for the device when the package is an abstraction package.
py::object load_from_package(py::handle pkg, py::handle attr_name, py::handle device) {
  py::list pkg_parts = pkg.attr("split")(".");
  py::object pkg_name = pkg_parts[py::len(pkg_parts) - 1];
  py::object module = kit::global("importlib").attr("import_module")(py::arg("name") = pkg);
  py::object abstract_pkg = kit::attr_or(module, KIT_NAME("__abstract_pkg"));
  if (kit::truth(abstract_pkg)) {
    py::dict packages;
    packages[pkg_name] = module;
    py::object lookup = kit::global("Lookup").attr("from_device")(device, py::arg("packages") = packages);
    py::list names = attr_name.attr("split")(".");
    names.insert(0, pkg_name);
    return walk_attributes(lookup, names, pkg, attr_name, device);
  }
  return walk_attributes(module, attr_name.attr("split")("."), pkg, attr_name, device);
}

// Reads each name in turn. A name that cannot be read is skipped and the next one is read on the
// same object, so a path may name levels that a package leaves out; only the lookup's own "no
// implementation for this device" is an error.
py::object walk_attributes(py::object current, const py::list &names, py::handle pkg, py::handle attr_name,
                           py::handle device) {
  for (py::handle name : kit::list_items(names)) {
    PyObject *next = PyObject_GetAttr(current.ptr(), name.ptr());
    if (next) {
      current = py::reinterpret_steal<py::object>(next);
      continue;
    }
    py::error_already_set error;
    if (!kit::is_ordinary(error)) throw error;
    if (!error.matches(PyExc_LookupError)) continue;
    if (!mentions(error.value(), ABSTRACTION_MARKER)) continue;
    kit::Handling handling(error);
    kit::raise_message(PyExc_LookupError, kit::format(NOT_FOUND_FOR_DEVICE, pkg, attr_name, device_label(device)));
  }
  return current;
}

// The device as the failure message names it: its name, or the value itself when it has none (no
// device given, a device given by name), so the miss is reported rather than hidden by a new error.
py::object device_label(py::handle device) {
  return kit::attr_or(device, KIT_NAME("name"), kit::borrow(device));
}

// True when the text of `error` contains `marker`.
bool mentions(py::handle error, const char *marker) { return kit::contains(kit::text(error), py::str(marker)); }

// Plain branch: `attr_name` is "<module path>.<attribute>".
py::object load_from_module(py::handle attr_name) {
  std::vector<py::object> parts = kit::unpack(attr_name.attr("rsplit")(".", 1), 2);
  py::object name = parts[1];
  py::object module = kit::global("importlib").attr("import_module")(parts[0]);
  PyObject *found = PyObject_GetAttr(module.ptr(), name.ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  py::error_already_set error;
  if (!error.matches(PyExc_AttributeError)) throw error;
  kit::Handling handling(error);
  py::str message = kit::format(NOT_FOUND_IN_MODULE, py::arg("name") = name, py::arg("mod") = module);
  kit::raise_from(PyExc_AttributeError, py::make_tuple(message), error.value());
}

py::object load_attribute(kit::Args &a) {
  if (kit::truth(a[0])) return load_from_package(a[0], a[1], a[2]);
  return load_from_module(a[1]);
}

// ---------------------------------------------------------------------------------------------
// str_to_list

using CodePoints = std::u32string;

// A parenthesised item hidden while the rest of the path is read, and where to put it back.
struct MaskedItem {
  size_t position;
  CodePoints text;
};

// The key list's type, `collections.deque`, bound once at import.
py::object &deque_type() {
  static auto *type = new py::object();
  return *type;
}

py::object split_key_path(py::handle string);
std::vector<MaskedItem> mask_parenthesised_items(CodePoints &path);
void tilde_spaced_items(CodePoints &path);
std::vector<CodePoints> find_spaced_items(const CodePoints &path);
void blank_brackets(CodePoints &path);
void restore_masked_items(CodePoints &path, const std::vector<MaskedItem> &masked);
py::list split_into_keys(const CodePoints &path, py::handle original);
py::str blanked_key(const CodePoints &path, size_t begin, size_t end);

// Splits a key path into its keys. A parenthesised item is a regular expression and is kept whole
// (brackets and dots inside it included); a bracketed key with blanks is one key; whole-number keys
// become integers. Every replacement keeps the length, so recorded positions stay valid.
py::object str_to_list(kit::Args &a) { return split_key_path(a[0]); }

// Checks that the regular-expression items of a key path compile, up to the first one that is not
// the catch-all "(.*)".
py::object structure_verifier(kit::Args &a) {
  py::object keys = split_key_path(a[0]);
  for (py::handle key : keys) {
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_ReadChar(key.ptr(), 0) != '(') continue;  // keys are never empty
    try {
      kit::global("re").attr("compile")(key);
    } catch (py::error_already_set &error) {
      if (!kit::is_ordinary(error)) throw;
      kit::Handling handling(error);
      kit::raise_from(PyExc_ValueError, py::make_tuple(kit::format(INVALID_REGEX, key)), error.value());
    }
    if (!kit::text_equals(key, ANY_KEY)) break;
  }
  return py::none();
}

py::object split_key_path(py::handle string) {
  if (!PyUnicode_Check(string.ptr())) {
    kit::global("re").attr("findall")(PARENTHESISED_PATTERN, string);  // raises the interpreter's TypeError
    kit::raise(PyExc_TypeError, "expected string or bytes-like object");
  }
  CodePoints path = kit::code_points(string);
  std::vector<MaskedItem> masked = mask_parenthesised_items(path);
  tilde_spaced_items(path);
  blank_brackets(path);
  restore_masked_items(path, masked);
  return deque_type()(split_into_keys(path, string));
}

// The character classes of the interpreter's `re` for str patterns: \w, \s and the line break that
// "." does not cross. ASCII, by far the common case, is read from a table.
enum AsciiClass : unsigned char { WORD = 1, SPACE = 2, PARENTHESIS = 4 };

struct AsciiClasses {
  unsigned char of[128] = {};
  AsciiClasses() {
    for (char32_t c = 0; c < 128; ++c) {
      if (Py_UNICODE_ISALNUM(c) || c == U'_') of[c] |= WORD;
      if (Py_UNICODE_ISSPACE(c)) of[c] |= SPACE;
    }
    of[static_cast<unsigned char>('(')] |= PARENTHESIS;
    of[static_cast<unsigned char>(')')] |= PARENTHESIS;
  }
};
const AsciiClasses ASCII;

bool is_space(char32_t c) { return c < 128 ? (ASCII.of[c] & SPACE) != 0 : Py_UNICODE_ISSPACE(c); }
bool is_item_char(char32_t c) {
  return c < 128 ? (ASCII.of[c] & (WORD | PARENTHESIS)) != 0 : (Py_UNICODE_ISALNUM(c) != 0);
}

// Finds the parenthesised items "\(.*?\)" left to right (an opening parenthesis, then the nearest
// closing one on the same line) and blanks them, so the later steps never look inside them.
std::vector<MaskedItem> mask_parenthesised_items(CodePoints &path) {
  std::vector<MaskedItem> masked;
  const size_t n = path.size();
  size_t i = 0;
  while (i < n) {
    if (path[i] != U'(') {
      ++i;
      continue;
    }
    size_t close = i + 1;
    while (close < n && path[close] != U')' && path[close] != U'\n') ++close;
    if (close == n) break;  // no closing parenthesis on this line, nor for any later opening one
    if (path[close] == U'\n') {
      i = close;  // every opening parenthesis before the line break fails the same way
      continue;
    }
    masked.push_back({i, path.substr(i, close - i + 1)});
    std::fill(path.begin() + i, path.begin() + close + 1, U' ');
    i = close + 1;
  }
  return masked;
}

// Items that contain blanks, "[\(\w\)]+\s+[\(\w)\)]+.*?]", each without its "]", get "~" for their
// blanks wherever they occur, so the split keeps them whole. All items are found first, then
// replaced one after another in the changing path.
void tilde_spaced_items(CodePoints &path) {
  for (const CodePoints &item : find_spaced_items(path)) {
    CodePoints tilde = item;
    std::replace(tilde.begin(), tilde.end(), U' ', U'~');
    if (tilde == item) continue;
    for (size_t at = path.find(item); at != CodePoints::npos; at = path.find(item, at + item.size()))
      std::copy(tilde.begin(), tilde.end(), path.begin() + at);
  }
}

// The matches, left to right, of: a run of word characters or parentheses, whitespace, another such
// run, then everything up to the next "]" on the line (the "]" itself left out).
//
// The two runs are separated by whitespace, which neither contains, so the greedy runs never give
// characters back: a start fails exactly when the structure after its run fails, and every start
// inside the same run fails with it.
std::vector<CodePoints> find_spaced_items(const CodePoints &path) {
  const size_t n = path.size();
  std::vector<CodePoints> items;
  size_t start = 0;
  while (start < n) {
    if (!is_item_char(path[start])) {
      ++start;
      continue;
    }
    size_t run_end = start;
    while (run_end < n && is_item_char(path[run_end])) ++run_end;
    size_t second = run_end;
    while (second < n && is_space(path[second])) ++second;
    size_t second_end = second;
    while (second_end < n && is_item_char(path[second_end])) ++second_end;
    size_t bracket = second_end;
    while (bracket < n && path[bracket] != U']' && path[bracket] != U'\n') ++bracket;
    if (second == run_end || second_end == second || bracket == n || path[bracket] != U']') {
      start = run_end;
      continue;
    }
    items.push_back(path.substr(start, bracket - start));
    start = bracket + 1;
  }
  return items;
}

void blank_brackets(CodePoints &path) {
  for (char32_t &c : path)
    if (c == U'[' || c == U']') c = U' ';
}

void restore_masked_items(CodePoints &path, const std::vector<MaskedItem> &masked) {
  for (const MaskedItem &item : masked) std::copy(item.text.begin(), item.text.end(), path.begin() + item.position);
}

// False when int() cannot read the key: it takes blanks, a sign, decimal digits of any script with
// single underscores between them, blanks. Only keys that pass are handed to int().
bool may_be_integer(const CodePoints &path, size_t begin, size_t end) {
  auto blank = [&](size_t k) { return path[k] == U'~' || is_space(path[k]); };
  auto digit = [&](size_t k) {
    return path[k] < 128 ? path[k] >= U'0' && path[k] <= U'9' : Py_UNICODE_TODECIMAL(path[k]) >= 0;
  };
  size_t i = begin;
  while (i < end && blank(i)) ++i;
  if (i < end && (path[i] == U'+' || path[i] == U'-')) ++i;
  if (i == end || !digit(i)) return false;
  while (i < end && (digit(i) || (path[i] == U'_' && i + 1 < end && digit(i + 1)))) ++i;
  while (i < end && blank(i)) ++i;
  return i == end;
}

// A whole-number key ("0", "-1", "+5", "007", "1_000", any script's decimal digits) as an integer,
// read by int() itself; anything else stays text.
py::object key_value(py::str key, bool may_be_number) {
  if (!may_be_number) return std::move(key);
  PyObject *number = PyLong_FromUnicodeObject(key.ptr(), 10);
  if (number) return py::reinterpret_steal<py::object>(number);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return std::move(key);
}

// Splits at runs of whitespace (as str.split() does) and turns every "~" back into a blank. The
// blank form of a tilde-joined item is exactly that, so no table of items is needed. Outside "~",
// every character of a key is the original's at the same position, so most keys are taken from the
// original text directly.
py::list split_into_keys(const CodePoints &path, py::handle original) {
  py::list keys;
  const size_t n = path.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && is_space(path[i])) ++i;
    if (i == n) break;
    size_t end = i;
    bool has_tilde = false;
    for (; end < n && !is_space(path[end]); ++end) has_tilde |= path[end] == U'~';
    py::str key = has_tilde ? blanked_key(path, i, end)
                            : kit::substring(original, static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(end));
    keys.append(key_value(std::move(key), may_be_integer(path, i, end)));
    i = end;
  }
  return keys;
}

py::str blanked_key(const CodePoints &path, size_t begin, size_t end) {
  CodePoints key = path.substr(begin, end - begin);
  std::replace(key.begin(), key.end(), U'~', U' ');
  return kit::checked<py::str>(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, key.data(), static_cast<Py_ssize_t>(key.size())));
}

}  // namespace

KIT_MODULE(pathpull, m) {
  m.attr("re") = py::module_::import("re");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("deque") = deque_type() = py::module_::import("collections").attr("deque");
  m.attr("Lookup") = kit::import_from("skelda.abstract", "Lookup");

  kit::def(m, "load_attribute", {"pkg", "attr_name", kit::arg("device", py::none())}, load_attribute);
  kit::def(m, "str_to_list", {"string"}, str_to_list);
  kit::def(m, "structure_verifier", {"string", "data"}, structure_verifier);
}

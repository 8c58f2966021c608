// `json.dumps(data, indent=indent, sort_keys=True)` written natively: the same bytes, made without the
// interpreter's pure-Python encoder, which `json` runs whenever an indent is asked for.
//
//   std::string text = kit::sorted_indented_json(data, 2);
//
// The text is what `json` gives with its defaults (ensure_ascii, allow_nan, check_circular): every
// character past "~" (and DEL and the controls) escaped as \uXXXX in lowercase hex, astral ones as a
// surrogate pair; floats as float.__repr__ writes them (PyOS_double_to_string, 'r'), NaN and the
// infinities as "NaN", "Infinity", "-Infinity"; ints as int.__repr__ (so a number past the interpreter's
// digit limit raises its ValueError); tuples as lists; dict items in the order of sorted(d.items()),
// their keys then written as json writes them (floats by repr, True, False and None as "true",
// "false", "null", ints by repr). The writer takes the exact types str, int, float, bool, None,
// list, tuple and dict only: data holding anything else (a subclass, whose own methods json would
// call, another type, json's TypeError), a key of another type, or nesting deeper than 200 (a cycle
// included, which json refuses) is handed to json.dumps whole, so text and errors are json's own.
// Since nothing but these types' own C code runs during the walk, what it borrows stays alive.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "kit/capi.hpp"

namespace kit {
namespace py = pybind11;

namespace detail {

class SortedIndentedJson {
 public:
  explicit SortedIndentedJson(int indent) : indent_(std::max(indent, 0)) {}  // as " " * indent

  // False when `value` holds something this writer leaves to json.
  bool write(PyObject *value, int depth) {
    if (value == Py_None) return append("null");
    if (value == Py_True) return append("true");
    if (value == Py_False) return append("false");
    if (PyUnicode_CheckExact(value)) return write_text(value);
    if (PyLong_CheckExact(value)) return write_int(value);
    if (PyFloat_CheckExact(value)) return write_float(PyFloat_AS_DOUBLE(value));
    if (depth >= kDeepest) return false;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return write_list(value, depth + 1);
    if (PyDict_CheckExact(value)) return write_dict(value, depth + 1);
    return false;
  }

  std::string text;

 private:
  static constexpr int kDeepest = 200;

  bool append(const char *literal) {
    text += literal;
    return true;
  }

  void new_line(int depth) {
    text += '\n';
    text.append(static_cast<size_t>(indent_) * depth, ' ');
  }

  bool write_list(PyObject *list, int depth) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(list);
    if (size == 0) return append("[]");
    PyObject **items = PySequence_Fast_ITEMS(list);
    text += '[';
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i) text += ',';
      new_line(depth);
      if (!write(items[i], depth)) return false;
    }
    new_line(depth - 1);
    text += ']';
    return true;
  }

  bool write_dict(PyObject *dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) return append("{}");
    std::vector<std::pair<PyObject *, PyObject *>> items;
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
    bool text_keys = true;
    PyObject *key, *value;
    for (Py_ssize_t place = 0; PyDict_Next(dict, &place, &key, &value);) {
      if (!PyUnicode_CheckExact(key)) {
        if (!is_number_or_constant(key)) return false;
        text_keys = false;
      }
      items.emplace_back(key, value);
    }
    if (text_keys) {
      // Distinct texts: sorted(d.items()) orders them by their keys alone, by code point.
      std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        return PyUnicode_Compare(a.first, b.first) < 0;
      });
      text += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += ',';
        new_line(depth);
        write_text(items[i].first);
        text += ": ";
        if (!write(items[i].second, depth)) return false;
      }
    } else {
      py::list sorted = checked<py::list>(PyDict_Items(dict));
      check(PyList_Sort(sorted.ptr()));  // sorted(d.items()): its TypeError for keys of mixed kinds
      text += '{';
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(sorted.ptr(), i);
        if (i) text += ',';
        new_line(depth);
        write_key(PyTuple_GET_ITEM(pair, 0));
        text += ": ";
        if (!write(PyTuple_GET_ITEM(pair, 1), depth)) return false;
      }
    }
    new_line(depth - 1);
    text += '}';
    return true;
  }

  static bool is_number_or_constant(PyObject *key) {
    return key == Py_None || key == Py_True || key == Py_False || PyLong_CheckExact(key) || PyFloat_CheckExact(key);
  }

  // A key as json writes it: text as text, anything else as the text of its JSON value.
  void write_key(PyObject *key) {
    if (PyUnicode_CheckExact(key)) {
      write_text(key);
      return;
    }
    text += '"';
    write(key, 0);
    text += '"';
  }

  bool write_int(PyObject *value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) {
      char digits[24];
      text.append(digits, std::to_chars(digits, digits + sizeof digits, small).ptr);
      return true;
    }
    py::object repr = checked(PyObject_Repr(value));  // int.__repr__: its digit limit raises here
    Py_ssize_t size;
    const char *ascii = PyUnicode_AsUTF8AndSize(repr.ptr(), &size);
    if (!ascii) throw py::error_already_set();
    text.append(ascii, static_cast<size_t>(size));
    return true;
  }

  bool write_float(double value) {
    if (std::isnan(value)) return append("NaN");
    if (std::isinf(value)) return append(value > 0 ? "Infinity" : "-Infinity");
    char *repr = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) throw py::error_already_set();
    text += repr;
    PyMem_Free(repr);
    return true;
  }

  // A text as json's encode_basestring_ascii writes it.
  bool write_text(PyObject *value) {
    const int kind = PyUnicode_KIND(value);
    const void *data = PyUnicode_DATA(value);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    text += '"';
    for (Py_ssize_t i = 0; i < length; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
        text += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '\b': text += "\\b"; break;
        case '\f': text += "\\f"; break;
        default:
          if (c >= 0x10000) {
            c -= 0x10000;
            write_escape(0xD800 | (c >> 10));
            write_escape(0xDC00 | (c & 0x3FF));
          } else {
            write_escape(c);
          }
      }
    }
    text += '"';
    return true;
  }

  void write_escape(Py_UCS4 unit) {
    static const char kHex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                      kHex[unit & 15]};
    text.append(escape, sizeof escape);
  }

  int indent_;
};

}  // namespace detail

// `json.dumps(data, indent=indent, sort_keys=True)` as its bytes (ASCII; see the top).
inline std::string sorted_indented_json(py::handle data, int indent) {
  detail::SortedIndentedJson writer(indent);
  if (writer.write(data.ptr(), 0)) return std::move(writer.text);
  static auto *dumps = new py::object(py::module_::import("json").attr("dumps"));
  py::object text = (*dumps)(data, py::arg("indent") = indent, py::arg("sort_keys") = true);
  Py_ssize_t size;
  const char *ascii = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!ascii) throw py::error_already_set();
  return std::string(ascii, static_cast<size_t>(size));
}

}  // namespace kit

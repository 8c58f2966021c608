// Text handed to the framework's Tcl bridge. Whatever the bridge evaluates is Tcl code, so a value
// from outside (a directory, a connection handle) goes in as exactly one word: its brackets, dollars,
// braces, quotes, semicolons, blanks and a leading "#" are escaped, and it can neither run a command
// nor end the one it stands in.
#pragma once

#include <pybind11/pybind11.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "kit/errors.hpp"
#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;

// UTF-8 text as one Tcl word: letters, digits, a few harmless marks and every non-ASCII byte stay as
// they are, control characters become \uXXXX, anything else gets a backslash. Empty text is "{}".
inline std::string tcl_word(const std::string &text) {
  static const std::string plain = "/._-:+,=@%~";
  std::string word;
  for (unsigned char c : text) {
    if (std::isalnum(c) || plain.find(static_cast<char>(c)) != std::string::npos || c >= 0x80) {
      word += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      word += code;
    } else {
      word += '\\';
      word += static_cast<char>(c);
    }
  }
  return word.empty() ? "{}" : word;
}

// Python text (or str() of any object) as one Tcl word, itself Python text: a lone surrogate is
// kept, for the bridge to take or refuse as it takes any text.
inline py::str tcl_word(py::handle value) { return decoded(tcl_word(surrogate_text(py::str(value).ptr()))); }

}  // namespace kit

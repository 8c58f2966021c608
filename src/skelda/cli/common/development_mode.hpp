// What the develop command and the retrack command (its subclass, in a module of its own) share: the
// installation mode, membership of the content-library family, and one shell word per value that a
// command line inserts. Module globals (`log`, `working_set`) are the running module's, read at call
// time; methods are reached through `self`, so a subclass's override is honoured.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "kit/kit.hpp"

namespace skelda {
namespace cli {
namespace py = pybind11;

// `self.is_pkg_part_of_skeldalibs(pkg)`: whether the package belongs to the content-library family.
inline bool in_family(py::handle self, py::handle pkg) {
  return kit::truth(self.attr("is_pkg_part_of_skeldalibs")(pkg));
}

// The installation mode, logged: internal unless --external is given or `self` finds no internal
// distribution among the project names of the installed distributions.
inline bool decide_installation_mode(py::handle self, py::handle args) {
  bool internal = false;
  if (!kit::truth(args.attr("external"))) {
    py::list names;
    for (auto distribution : kit::global("working_set")) names.append(distribution.attr("project_name"));
    internal = kit::truth(self.attr("is_internal_installation")(names));
  }
  kit::global("log").attr("info")(internal ? "Installation mode: Internal" : "Installation mode: External");
  return internal;
}

namespace detail {

// The characters a shell never reads specially: a word made of them alone needs no quotes.
inline bool is_shell_safe(Py_UCS4 c) {
  if (c == 0 || c >= 128) return false;
  return std::isalnum(static_cast<int>(c)) || std::strchr("@%+=:,./-_", static_cast<int>(c)) != nullptr;
}

}  // namespace detail

// `value` as text, one word of a shell command line: quoted when it holds anything but plain name
// characters, so a folder or an address from outside can never add words or commands.
inline py::str shell_word(py::handle value) {
  py::str text(value);
  const std::u32string points = kit::code_points(text);
  if (points.empty()) return py::str("''");
  if (std::all_of(points.begin(), points.end(), [](char32_t c) { return detail::is_shell_safe(c); })) return text;
  // Inside single quotes nothing is special but the quote itself, which is closed, escaped, reopened.
  std::u32string quoted = U"'";
  for (char32_t c : points) {
    if (c == U'\'') {
      quoted += U"'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += U'\'';
  return kit::checked<py::str>(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, quoted.data(), static_cast<Py_ssize_t>(quoted.size())));
}

}  // namespace cli
}  // namespace skelda

// What the project-template commands share: the two template subcommands of `create` (trigger,
// parser) take the allowed character set, `string_in`, the prompt loop for missing values and the one
// call of the template library from here, and `create` itself the import of that library.
#pragma once

#include <initializer_list>
#include <utility>

#include "kit/kit.hpp"

namespace skelda {
namespace cli {
namespace project_template {
namespace py = pybind11;

// One value the template needs: the option's attribute on the parsed arguments, its prompt, the error
// line of a refused answer, and whether a prompted answer is lower-cased.
struct Value {
  const char *attr;
  const char *prompt;
  const char *refusal;
  bool lower = false;
};

// One entry of the template context: the template's variable and the attribute holding its value.
struct ContextEntry {
  const char *key;
  const char *attr;
};

constexpr const char *kAllowedCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";

inline py::set allowed_charset() {
  py::set charset;
  for (const char *c = kAllowedCharacters; *c; ++c) {
    kit::add(charset, py::str(c, 1));
  }
  return charset;
}

// string_in(s, charset): every character of `s` is in `charset`; stops at the first one that is not.
inline py::object string_in(kit::Args &a) {
  py::handle charset = a[1];
  for (auto c : py::iter(a[0])) {
    if (!kit::contains(charset, c)) return py::bool_(false);
  }
  return py::bool_(true);
}

// A value given as a non-empty option is taken as it stands; otherwise the user is asked until the
// answer is non-empty and made of allowed characters.
inline void obtain(py::handle args, const Value &value) {
  if (kit::truth(py::getattr(args, value.attr))) return;
  py::object input = kit::builtin("input");
  for (;;) {
    py::object answer = input(value.prompt).attr("strip")();
    if (value.lower) answer = answer.attr("lower")();
    if (kit::truth(answer) && kit::truth(kit::global("string_in")(answer, kit::global("ALLOWED_CHARSET")))) {
      py::setattr(args, value.attr, answer);
      return;
    }
    kit::global("logger").attr("error")(value.refusal);
  }
}

// A subcommand's run: the library check, the missing values, then the project generated without
// questions.
inline py::object generate_project(py::handle args, std::initializer_list<Value> values,
                                   std::initializer_list<ContextEntry> context) {
  kit::global("checkCookiecutterStatus")();
  for (const Value &value : values) obtain(args, value);
  kit::global("logger").attr("info")("Generating your project...");
  py::dict extra_context;
  for (const ContextEntry &entry : context) extra_context[entry.key] = py::getattr(args, entry.attr);
  kit::global("cookiecutter")(kit::global("DEFAULT_COOKIE"), py::arg("no_input") = true,
                              py::arg("extra_context") = extra_context);
  return py::none();
}

// `from cookiecutter.main import cookiecutter`, or None when it cannot be imported; any other error
// while the library loads is the importing module's own import error.
inline py::object optional_cookiecutter() {
  try {
    return kit::import_from("cookiecutter.main", "cookiecutter");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

// The module's names in the order a template subcommand binds them, up to its own class.
inline void bind_module_names(py::module_ &m, const char *default_cookie) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("Subcommand") = kit::import_from("trovan.cli.base", "Subcommand");
  m.attr("CustomHelpFormatter") = kit::import_from("trovan.cli.base", "CustomHelpFormatter");
  m.attr("ERROR") = kit::import_from("trovan.cli.base", "ERROR");
  m.attr("cookiecutter") = optional_cookiecutter();
  m.attr("checkCookiecutterStatus") = kit::import_from("skelda.cli.commands.create", "checkCookiecutterStatus");
  m.attr("logger") = kit::module_logger();
  m.attr("DEFAULT_COOKIE") = py::str(default_cookie);
  m.attr("ALLOWED_CHARSET") = allowed_charset();
  kit::def(m, "string_in", {"s", "charset"}, string_in);
}

// Adds each option (text, no default) to the parser the base constructor made.
inline void add_text_options(py::handle self, std::initializer_list<std::pair<const char *, const char *>> options) {
  py::object add = self.attr("parser").attr("add_argument");
  py::object text = kit::builtin("str");
  for (const auto &option : options) add(option.first, py::arg("type") = text, py::arg("help") = option.second);
}

// The class description: where the template lives, as the module's setting says at import.
inline py::str description(const char *what) {
  return py::str("\n    create a Skelda {} from cookiecutter template, located at:\n    {}\n    ")
      .format(what, kit::global("DEFAULT_COOKIE"));
}

}  // namespace project_template
}  // namespace cli
}  // namespace skelda

// skelda.rexo: regular-expression coverage of the show-command parsers.
//
// Importing this module puts a tracker in place of `re` in the interpreter's module table and reloads
// the content library's parser modules, so that every pattern they compile records the device output
// its `match` calls saw. colour_output() and percentage() report what the patterns' groups captured.
#include <algorithm>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

const char *const MODULE_DOC =
    "Records what the parsers' regular expressions matched in device output.\n\n"
    "Importing this module replaces the interpreter's `re` module for the whole process.";

const char *const PARSER_MODULES = "skelda.libs.parser.";

// ---------------------------------------------------------------------------------------------
// bcolours

void define_bcolours(py::module_ &m) {
  kit::Class cls(m, "bcolours", py::tuple(), "Terminal colour sequences of the coverage report.");
  cls.attr("HEADER", py::str("\033[95m"));
  cls.attr("BLUE", py::str("\033[94m"));
  cls.attr("GREEN", py::str("\033[92m"));
  cls.attr("ORANGE", py::str("\033[93m"));
  cls.attr("RED", py::str("\033[91m"));
  cls.attr("ENDC", py::str("\033[0m"));
  cls.attr("BOLD", py::str("\033[1m"));
  cls.attr("UNDERLINE", py::str("\033[4m"));
  cls.finish();
}

py::object colour(const char *name) { return kit::global("bcolours").attr(name); }

// ---------------------------------------------------------------------------------------------
// rexo: the tracker

py::object rexo_init(kit::Args &a) {
  a[0].attr(KIT_NAME("lines")) = py::list();
  a[0].attr(KIT_NAME("_current_line")) = py::none();
  return py::none();
}

py::object rexo_reset(kit::Args &a) { return rexo_init(a); }

py::object rexo_compile(kit::Args &a) {
  return kit::global("rexo_pattern")(a[0], *a.tuple_at(1), **a.dict_at(2));
}

py::object rexo_getattr(kit::Args &a) { return kit::global("re").attr(a[1]); }

// A recorded entry is a bare text when no pattern matched it, else the match object.
bool is_unmatched_text(py::handle entry) { return PyUnicode_Check(entry.ptr()); }

// The report line of a text that no pattern matched.
py::str unmatched_line(py::handle text) {
  using py::literals::operator""_a;
  if (py::len(text) == 0) return py::str("{r}{l}{ec}").format("r"_a = colour("RED"), "l"_a = text, "ec"_a = colour("ENDC"));
  return py::str("{r}{l} {b}<<<<{ec}")
      .format("r"_a = colour("RED"), "l"_a = text, "b"_a = colour("BLUE"), "ec"_a = colour("ENDC"));
}

// Marks the characters that `group` of the match took, when it captured any text.
void mark_capture(std::vector<bool> &taken, py::handle match, py::handle group, py::handle capture) {
  if (capture.is_none() || !kit::truth(capture)) return;
  py::tuple span = match.attr("span")(group);
  Py_ssize_t start = span[0].cast<Py_ssize_t>(), end = span[1].cast<Py_ssize_t>();
  // Only positions inside the text are rendered or counted; a span reaching outside it is cut.
  for (Py_ssize_t i = std::max<Py_ssize_t>(start, 0); i < end && i < static_cast<Py_ssize_t>(taken.size()); ++i)
    taken[static_cast<size_t>(i)] = true;
}

// Which characters of the matched text the capturing groups took.
std::vector<bool> captured_positions(py::handle match, Py_ssize_t length) {
  std::vector<bool> captured(static_cast<size_t>(length), false);
  py::tuple groups = match.attr("groups")();
  for (size_t n = 1; n <= groups.size(); ++n) mark_capture(captured, match, py::int_(n), groups[n - 1]);
  return captured;
}

// The report line of a match: captured runs in green, the rest in red, starting with red.
py::str matched_line(py::handle match) {
  py::object text = match.attr("string");
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("the coverage report needs matches of text, not " + std::string(Py_TYPE(text.ptr())->tp_name));
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  std::vector<bool> captured = captured_positions(match, length);
  py::object red = colour("RED"), green = colour("GREEN");
  py::list pieces;
  pieces.append(red);
  bool current_green = false;
  Py_ssize_t run_start = 0;
  for (Py_ssize_t i = 0; i <= length; ++i) {
    if (i < length && captured[static_cast<size_t>(i)] == current_green) continue;
    if (i > run_start) pieces.append(kit::substring(text, run_start, i));
    if (i == length) break;
    current_green = captured[static_cast<size_t>(i)];
    pieces.append(current_green ? green : red);
    run_start = i;
  }
  return kit::join(py::str(""), pieces);
}

py::object rexo_colour_output(kit::Args &a) {
  py::list report;
  for (auto entry : a[0].attr("lines"))
    report.append(is_unmatched_text(entry) ? unmatched_line(entry) : matched_line(entry));
  report.append(colour("ENDC"));
  return kit::join(py::str("\n"), report);
}

// Characters of the matched text taken by named groups, each position counted once even when
// named groups nest or overlap.
Py_ssize_t named_capture_length(py::handle match, Py_ssize_t length) {
  std::vector<bool> covered(static_cast<size_t>(length), false);
  py::dict named = match.attr("groupdict")();
  for (auto item : named) mark_capture(covered, match, item.first, item.second);
  Py_ssize_t count = 0;
  for (bool c : covered) count += c;
  return count;
}

py::object rexo_percentage(kit::Args &a) {
  Py_ssize_t all = 0, found = 0;
  for (auto entry : a[0].attr("lines")) {
    if (is_unmatched_text(entry)) {
      all += py::len(entry);
      continue;
    }
    Py_ssize_t length = py::len(entry.attr("string"));
    all += length;
    found += named_capture_length(entry, length);
  }
  if (all == 0) return py::float_(0.0);
  return py::float_(static_cast<double>(found) / static_cast<double>(all));
}

void define_rexo(py::module_ &m) {
  kit::Class cls(m, "rexo", py::tuple(),
                 "Stands in for the `re` module and records the match calls of the patterns it compiles.");
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, rexo_init);
  cls.def("reset", {"self"}, rexo_reset, "Starts an empty record.");
  cls.def("compile", {"self", kit::varargs(), kit::varkw()}, rexo_compile,
          "Compiles a pattern with the real `re` into a recording wrapper.");
  cls.def("__getattr__", {"self", "attr"}, rexo_getattr);
  cls.def("colour_output", {"self"}, rexo_colour_output,
          "The record as text: captured characters in green, the rest in red, unmatched texts marked.");
  cls.def("percentage", {"self"}, rexo_percentage,
          "The share of all recorded characters that named groups captured (0.0 to 1.0).");
  cls.finish();
}

// ---------------------------------------------------------------------------------------------
// rexo_pattern: the pattern wrapper

py::object pattern_init(kit::Args &a) {
  a[0].attr(KIT_NAME("parent")) = a[1];
  a[0].attr(KIT_NAME("compiled")) = kit::global("re").attr("compile")(*a.tuple_at(2), **a.dict_at(3));
  return py::none();
}

// The text a match call searches: the first positional argument, or the keyword `string`.
py::object searched_text(const py::tuple &args, const py::dict &kwargs) {
  if (args.size() > 0) return args[0];
  if (kwargs.contains("string")) return kwargs["string"];
  kit::raise(PyExc_IndexError, "tuple index out of range");
}

// One recorded match call. A text several patterns try in a row stays pending until one of them
// matches it (recorded as that match) or a call with another text comes (recorded as the bare text).
void record_match(py::handle parent, py::handle pending, py::handle text, py::handle result) {
  py::object lines = parent.attr(KIT_NAME("lines"));
  if (!pending.is_none() && kit::differs(pending, text)) lines.attr("append")(pending);
  if (!result.is_none()) {
    lines.attr("append")(result);
    parent.attr(KIT_NAME("_current_line")) = py::none();
  } else {
    parent.attr(KIT_NAME("_current_line")) = text;
  }
}

// The wrapper's own attribute, read from its dict: a lookup through the object would come back
// here for a wrapper that was never initialised.
py::object own(py::handle self, const char *name) {
  py::dict attrs = self.attr("__dict__");
  if (!attrs.contains(name)) kit::raise(PyExc_AttributeError, py::make_tuple(py::str(name)));
  return attrs[name];
}

// The pattern wrapper and the name of the pattern method a wrapper_match calls.
struct PatternMethod {
  py::object wrapper, attr;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, wrapper, attr); }
};

py::object make_wrapper_match(py::handle self, py::object attr) {
  auto state = std::make_shared<PatternMethod>(PatternMethod{py::reinterpret_borrow<py::object>(self), std::move(attr)});
  return kit::closure(
      "rexo_pattern.__getattr__.<locals>.wrapper_match", {kit::varargs(), kit::varkw()}, state,
      [](PatternMethod &m, kit::Args &a) {
        py::tuple args = a.tuple_at(0);
        py::dict kwargs = a.dict_at(1);
        py::object result = own(m.wrapper, "compiled").attr(m.attr)(*args, **kwargs);
        py::object parent = own(m.wrapper, "parent");
        py::object pending = parent.attr(KIT_NAME("_current_line"));
        // The text is only needed when it may be recorded or compared.
        py::object text = result.is_none() || !pending.is_none() ? searched_text(args, kwargs) : py::object(py::none());
        record_match(parent, pending, text, result);
        return result;
      });
}

py::object pattern_getattr(kit::Args &a) {
  py::str attr = py::reinterpret_borrow<py::str>(a[1]);
  if (attr.equal(py::str("match"))) return make_wrapper_match(a[0], attr);
  return own(a[0], "compiled").attr(attr);
}

void define_rexo_pattern(py::module_ &m) {
  kit::Class cls(m, "rexo_pattern", py::tuple(), "A compiled pattern whose match calls are recorded by its tracker.");
  cls.def("__init__", {"self", "parent", kit::varargs(), kit::varkw()}, pattern_init);
  cls.def("__getattr__", {"self", "attr"}, pattern_getattr);
  cls.finish();
}

// ---------------------------------------------------------------------------------------------
// Install

// Reloads the content library's parser modules already loaded, so their `re` becomes the tracker.
void reload_parser_modules() {
  py::dict modules = py::module_::import("sys").attr("modules");
  py::list names(modules);
  py::object reload = kit::global("reload");
  for (auto name : names) {
    if (!py::str(name).attr("startswith")(PARSER_MODULES).cast<bool>()) continue;
    try {
      reload(modules[name]);
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
    }
  }
}

}  // namespace

KIT_MODULE(rexo, m) {
  m.doc() = MODULE_DOC;
  py::module_ sys = py::module_::import("sys");
  m.attr("re") = sys.attr("modules")["re"];
  m.attr("sys") = sys;
  m.attr("reload") = py::module_::import("importlib").attr("reload");
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
  define_bcolours(m);
  define_rexo(m);
  define_rexo_pattern(m);
  sys.attr("modules")["re"] = kit::global("rexo")();
  reload_parser_modules();
}

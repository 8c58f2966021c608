// oper_check, a predicate over show output: each truth test fetches the output (given text, the
// cache or a fresh run), has the engine compare the attributes and, when they differ, records a
// diagnosis whose text marks the offending output lines. oper_fill runs the engine in fill mode.
#include <map>
#include <vector>

#include "rowforge.hpp"

namespace rowforge {
namespace {

constexpr const char *CHECK_DOC =
    "Checks attribute values in the output of a show command.\n\n"
    "Built with a device (or its output text), a show command and an ordered list of\n"
    "(attribute, value) pairs, where an attribute is a regex tag the engine knows for the device's\n"
    "OS and a tuple value lists alternatives. Every truth test (if, bool(), a call) parses afresh;\n"
    "str() and dump() give the diagnosis of the last test.";

constexpr const char *FILL_DOC =
    "Fills attribute values from the output of a show command.\n\n"
    "Pairs whose value is None are filled by the engine into ext_dictio[device name] when the test\n"
    "passes; pairs with a value are compared and select the entry the others are read from.\n"
    "regex_tag_fill_pattern adds every regex tag of the OS that it matches as a pair to fill.";

// pair[0], pair[1]: an (attribute, value) pair is read by subscript, whatever its type.
py::object first_of(py::handle pair) { return kit::get_item(pair, py::int_(0)); }
py::object second_of(py::handle pair) { return kit::get_item(pair, py::int_(1)); }

// Construction steps shared by oper_check and oper_fill: refuse missing pairs, keep the arguments
// and choose the device.
struct Construction {
  py::handle self, device, show_command, pairs, refresh_cache, conn_alias, output, device_os;
};

void begin(const Construction &c) {
  if (c.pairs.is_none())
    raise_formatted(PyExc_TypeError, "'%s' missing 1 required positional argument: 'attrvalpairs'",
                    kit::class_name(c.self));
  kit::set_attr(c.self, KIT_NAME("raw_cli"), c.output);
  kit::set_attr(c.self, KIT_NAME("_errors"), py::list());
  kit::set_attr(c.self, KIT_NAME("_show_command"), c.show_command);
  kit::set_attr(c.self, KIT_NAME("_refresh_cache"), c.refresh_cache);
  kit::set_attr(c.self, KIT_NAME("_refresh_cache_init"), c.refresh_cache);
  if (!choose_device(c.self, c.device, c.conn_alias, c.output, c.device_os))
    raise_formatted(PyExc_AttributeError, "Neither 'device' nor 'device_output' has been passed when calling '%s'",
                    kit::class_name(c.self));
}

py::object check_init(kit::Args &a) {
  // The slots of oper_check.__init__'s signature (define_check).
  enum { kSelf, kDevice, kShowCommand, kPairs, kRefreshCache, kNegate, kConnAlias, kOutput, kDeviceOs };
  py::handle self = a[kSelf];
  begin({self, a[kDevice], a[kShowCommand], a[kPairs], a[kRefreshCache], a[kConnAlias], a[kOutput], a[kDeviceOs]});
  kit::set_attr(self, KIT_NAME("_fill"), py::bool_(false));
  kit::set_attr(self, KIT_NAME("_skip"), py::bool_(false));
  kit::set_attr(self, KIT_NAME("_negate"), a[kNegate]);
  kit::get_attr(self, KIT_NAME("process_attrvalpairs"))(a[kPairs], kit::get_attr(self, KIT_NAME("_device_os")));
  return py::none();
}

// The pairs in the OS's tag order, or an empty object when that order does not hold every given
// pair exactly once (a tag missing from the table, or listed twice), so the input order stays.
py::object reordered_by_tags(py::handle tags, py::handle pairs) {
  py::list tag_list = kit::new_list(tags), pair_list = kit::new_list(pairs), reordered;
  if (tag_list.empty()) return pair_list.empty() ? py::object(reordered) : py::object();
  std::vector<py::object> attributes;
  for (py::handle pair : pair_list) attributes.push_back(first_of(pair));
  std::vector<int> uses(attributes.size(), 0);
  for (py::handle tag : tag_list) {
    for (size_t i = 0; i < attributes.size(); ++i) {
      if (!kit::same_or_equal(tag, attributes[i])) continue;
      reordered.append(pair_list[i]);
      ++uses[i];
    }
  }
  for (int used : uses)
    if (used != 1) return {};
  return std::move(reordered);
}

// _attributes, _values and _values_debug (the same list as _values) from the pairs; pairs whose
// first element is not exactly a tuple are refused with a diagnosis entry instead.
void split_pairs(py::handle self, py::handle pairs) {
  bool usable = kit::truth(pairs) && Py_TYPE(first_of(pairs).ptr()) == &PyTuple_Type;
  if (!usable) {
    kit::get_attr(self, KIT_NAME("error"))(py::str("attrvalpairs is invalid {}").format(pairs));
    return;
  }
  py::list attributes, values;
  for (py::handle pair : kit::new_list(pairs)) {
    attributes.append(first_of(pair));
    values.append(second_of(pair));
  }
  kit::set_attr(self, KIT_NAME("_attributes"), attributes);
  kit::set_attr(self, KIT_NAME("_values"), values);
  kit::set_attr(self, KIT_NAME("_values_debug"), values);
}

py::object process_attrvalpairs(kit::Args &a) {
  py::handle self = a[0], os = a[2], reorder = a[3];
  py::object pairs = py::reinterpret_borrow<py::object>(a[1]);
  py::object tag_table = kit::global("_glb_regex_tags");
  if (kit::truth(reorder) && kit::truth(tag_table)) {
    if (py::object reordered = reordered_by_tags(kit::get_item(tag_table, os), pairs)) pairs = reordered;
  }
  split_pairs(self, pairs);
  return py::none();
}

py::object result(kit::Args &a) {
  if (kit::truth(kit::get_attr(a[0], KIT_NAME("_negate")))) return py::bool_(!kit::truth(a[1]));
  return py::reinterpret_borrow<py::object>(a[1]);
}

// ---------------------------------------------------------------------------------------------
// parse

// One diagnosis entry per attribute the engine did not find or found with another value.
void record_attribute_errors(py::handle self, py::handle attributes, py::handle values, py::handle found) {
  py::object error = kit::get_attr(self, KIT_NAME("error"));
  py::list attribute_list = kit::new_list(attributes);
  for (size_t i = 0; i < attribute_list.size(); ++i) {
    py::object attribute = attribute_list[i];
    py::object entry = kit::subscript_or_empty(found, attribute);
    if (!entry) {
      error(py::str("Attribute {} not found in the show command (or rowforge stopped before at an error)")
                .format(kit::text(attribute)));
      continue;
    }
    if (!kit::differs(entry, Py_True)) continue;
    py::object message = py::str("Attribute {} has value '{}' (expected '{}')")
                             .format(kit::text(attribute), kit::text(kit::get_item(entry, KIT_NAME("value"))),
                                     kit::text(kit::sequence_item(values, static_cast<Py_ssize_t>(i))));
    error(message, kit::get_item(entry, KIT_NAME("line")));
  }
}

py::object parse(kit::Args &a) {
  py::handle self = a[0];
  py::object attributes = kit::attr_or(self, KIT_NAME("_attributes"), py::object());
  py::object values = kit::attr_or(self, KIT_NAME("_values"), py::object());
  // Refused pairs: nothing to check; the refusal entry stays the diagnosis.
  if (!attributes || !values) return py::bool_(false);
  kit::set_attr(self, KIT_NAME("_errors"), py::list());

  py::object os = kit::get_attr(self, KIT_NAME("_device_os"));
  py::object get_regex = engine(KIT_NAME("_get_regex"));
  for (py::handle attribute : kit::new_list(attributes)) {
    if (kit::truth(get_regex(os, attribute))) continue;
    kit::global("logger").attr("warning")("No regular expression defined for attribute %s", attribute);
    return py::bool_(false);
  }

  py::object name = kit::get_attr(kit::get_attr(self, KIT_NAME("_device")), KIT_NAME("name"));
  py::object raw_cli = kit::get_attr(self, KIT_NAME("raw_cli"));
  if (kit::truth(raw_cli))
    kit::set_item(engine(KIT_NAME("text_to_parse")), name, raw_cli);
  else
    fetch_output(self, name, engine(KIT_NAME("text_to_parse")));

  py::object forge = engine(KIT_NAME("_row_forge_t"))(os, attributes, values, kit::get_attr(self, KIT_NAME("_fill")),
                                                      name, kit::get_attr(self, KIT_NAME("_skip")));
  // passed, found, message = forge._parser_validate()
  std::vector<py::object> verdict = kit::unpack(kit::call_method(forge, KIT_NAME("_parser_validate")), 3);
  const py::object &passed = verdict[0], &found = verdict[1], &message = verdict[2];
  py::object to_result = kit::get_attr(self, KIT_NAME("result"));
  if (kit::truth(passed)) return to_result(true);

  py::object error = kit::get_attr(self, KIT_NAME("error"));
  error(message);
  error(py::str("Node: ") + kit::text(name) + py::str(", Show command: ") +
        kit::text(kit::get_attr(self, KIT_NAME("_show_command"))));
  kit::set_attr(self, KIT_NAME("_refresh_cache"), py::bool_(true));
  record_attribute_errors(self, attributes, values, found);
  return to_result(false);
}

py::object error(kit::Args &a) {
  py::handle self = a[0], message = a[1], line = a[2];
  py::object errors = kit::get_attr(self, KIT_NAME("_errors"));
  py::list entry;
  entry.append(line);
  entry.append(message);
  kit::append(errors, entry);
  static auto *by_line = new py::object(py::module_::import("operator").attr("itemgetter")(0));
  errors.attr("sort")(py::arg("key") = *by_line);
  return py::none();
}

py::object test(kit::Args &a) { return kit::call_method(a[0], KIT_NAME("parse")); }

py::object dump(kit::Args &a) { return kit::text(a[0]); }

// ---------------------------------------------------------------------------------------------
// The diagnosis text

// The 0-based output line an entry's line names, when it names one.
bool line_index(py::handle line, Py_ssize_t &index) {
  if (PyLong_Check(line.ptr())) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || value < 0 || value > PY_SSIZE_T_MAX) return false;
    index = static_cast<Py_ssize_t>(value);
    return true;
  }
  if (PyFloat_Check(line.ptr())) {
    double value = PyFloat_AS_DOUBLE(line.ptr());
    if (!(value >= 0 && value < 9e15) || value != static_cast<double>(static_cast<long long>(value))) return false;
    index = static_cast<Py_ssize_t>(value);
    return true;
  }
  return false;
}

// Output line -> the message of the first entry, in sorted order, that carries that line.
std::map<Py_ssize_t, py::object> line_marks(const py::list &errors) {
  std::map<Py_ssize_t, py::object> marks;
  for (py::handle entry : errors) {
    Py_ssize_t index;
    if (line_index(kit::sequence_item(entry, 0), index)) marks.emplace(index, kit::sequence_item(entry, 1));
  }
  return marks;
}

// Where the next "\n" from `start` is, or -1.
Py_ssize_t next_newline(py::handle text, Py_ssize_t start, Py_ssize_t length) {
  Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', start, length, 1);
  if (found == -2) throw py::error_already_set();
  return found;
}

// The output, every line followed by "\n"; a marked line is widened to 80 characters and followed by
// "<=== " and its message. Unmarked stretches are copied whole, in one walk over the text.
void append_marked_output(py::list &parts, py::handle output, const std::map<Py_ssize_t, py::object> &marks) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(output.ptr()), line_start = 0, line_no = 0, copied = 0;
  for (const auto &[line, message] : marks) {
    while (line_no < line) {
      Py_ssize_t newline = next_newline(output, line_start, length);
      if (newline < 0) break;
      line_start = newline + 1;
      ++line_no;
    }
    if (line_no < line) break;  // past the last line: this mark and the later ones mark nothing
    Py_ssize_t line_end = next_newline(output, line_start, length);
    if (line_end < 0) line_end = length;
    parts.append(kit::substring(output, copied, line_end));
    Py_ssize_t width = line_end - line_start;
    parts.append(py::str(std::string(width < 80 ? 80 - width : 0, ' ') + "<=== ") + kit::text(message));
    copied = line_end;
  }
  parts.append(kit::substring(output, copied, length));
  parts.append(py::str("\n"));
}

// Output held as something other than text: its "\n"-split lines as text, joined again.
py::object as_text(py::handle output) {
  if (PyUnicode_Check(output.ptr())) return py::reinterpret_borrow<py::object>(output);
  py::list lines;
  for (py::handle line : kit::new_list(output.attr("split")("\n"))) lines.append(kit::text(line));
  return kit::join(py::str("\n"), lines);
}

// The output shown under the diagnosis, when there is one to show: after a failed parse.
py::object shown_output(py::handle self) {
  py::object refresh = kit::attr_or(self, KIT_NAME("_refresh_cache"), py::object());
  if (!refresh || !kit::equal(refresh, Py_True)) return {};
  py::object device = kit::attr_or(self, KIT_NAME("_device"), py::object());
  if (!device) return {};
  py::object output = kit::subscript_or_empty(engine(KIT_NAME("text_to_parse")), kit::get_attr(device, KIT_NAME("name")));
  if (!output || output.is_none()) return {};
  return as_text(output);
}

py::object check_str(kit::Args &a) {
  py::handle self = a[0];
  py::list parts;
  parts.append(py::str("Rowforge attributes : "));
  py::object attributes = kit::attr_or(self, KIT_NAME("_attributes"), py::object());
  py::object values = kit::attr_or(self, KIT_NAME("_values_debug"), py::object());
  if (attributes && values) {
    py::list attribute_list = kit::new_list(attributes);
    for (size_t i = 0; i < attribute_list.size(); ++i)
      parts.append(kit::text(attribute_list[i]) + py::str(" : ") + kit::text(kit::sequence_item(values, static_cast<Py_ssize_t>(i))) +
                   py::str(" - "));
  }
  py::list errors = kit::new_list(kit::attr_or(self, KIT_NAME("_errors"), py::list()));
  if (!errors.empty()) {
    parts.append(py::str("\n\n: Diagnosis : \n"));
    py::list messages;
    for (py::handle entry : errors) messages.append(kit::text(kit::sequence_item(entry, 1)));
    parts.append(kit::join(py::str("\n"), messages));
    if (py::object output = shown_output(self)) {
      parts.append(py::str("\n"));
      append_marked_output(parts, output, line_marks(errors));
    }
  }
  return kit::join(py::str(""), parts);
}

// ---------------------------------------------------------------------------------------------
// oper_fill

// The (tag, None) pairs of the OS's tags that the pattern matches anywhere, in table order.
py::list tags_to_fill(py::handle os, py::handle pattern) {
  py::object tags = kit::get_item(kit::global("_glb_regex_tags"), os);
  py::object matcher =
      kit::global("re").attr("compile")(kit::checked(PyNumber_Add(py::str(".*").ptr(), pattern.ptr())));
  py::list added;
  for (py::handle tag : kit::new_list(tags))
    if (kit::truth(matcher.attr("match")(tag))) added.append(py::make_tuple(tag, py::none()));
  return added;
}

py::object fill_init(kit::Args &a) {
  // The slots of oper_fill.__init__'s signature (define_check).
  enum { kSelf, kDevice, kShowCommand, kPairs, kRefreshCache, kPattern, kSkip, kConnAlias, kOutput, kDeviceOs };
  py::handle self = a[kSelf], pairs = a[kPairs], pattern = a[kPattern];
  begin({self, a[kDevice], a[kShowCommand], pairs, a[kRefreshCache], a[kConnAlias], a[kOutput], a[kDeviceOs]});
  kit::set_attr(self, KIT_NAME("_fill"), py::bool_(true));
  kit::set_attr(self, KIT_NAME("_skip"), a[kSkip]);
  kit::set_attr(self, KIT_NAME("_negate"), py::bool_(false));
  py::object os = kit::get_attr(self, KIT_NAME("_device_os"));
  py::object process = kit::get_attr(self, KIT_NAME("process_attrvalpairs"));
  if (!kit::truth(pattern)) {
    process(pairs, os, py::arg("reorder") = true);
    return py::none();
  }
  py::list given;
  for (py::handle pair : kit::new_list(pairs)) given.append(first_of(pair));
  py::list added = tags_to_fill(os, pattern);
  for (py::handle pair : added)  // the caller's list grows by the pairs it does not name yet
    if (!kit::contains(given, first_of(pair))) kit::append(pairs, pair);
  process(pairs, os, py::arg("reorder") = false);
  return py::none();
}

}  // namespace

void define_check(py::module_ &m, py::object predicate) {
  py::object no_line = py::module_::import("sys").attr("maxsize");
  kit::Class check(m, "oper_check", kit::bases(predicate), CHECK_DOC);
  check.def("__init__",
            {"self", kit::arg("device", py::none()), kit::arg("show_command", py::none()),
             kit::arg("attrvalpairs", py::none()), kit::arg("refresh_cache", py::bool_(false)),
             kit::arg("negate", py::bool_(false)), kit::arg("device_conn_alias", py::none()),
             kit::arg("device_output", py::none()), kit::arg("device_os", py::none())},
            check_init);
  check.def("process_attrvalpairs", {"self", "attrvalpairs", "os", kit::arg("reorder", py::bool_(true))},
            process_attrvalpairs,
            "Orders the pairs as the OS's regex tags are declared (when that order holds each pair once)\n"
            "and splits them into _attributes and _values.");
  check.def("result", {"self", "result"}, result, "The outcome, inverted when the check is negated.");
  check.def("parse", {"self"}, parse,
            "Fetches the output, has the engine compare the attributes and records the diagnosis of a\n"
            "failure; returns the outcome.");
  check.def("error", {"self", "msg", kit::arg("line", no_line)}, error,
            "Records a diagnosis entry; entries are kept sorted by output line.");
  check.def("__str__", {"self"}, check_str, "The diagnosis text.");
  check.def("test", {"self"}, test, "Parses afresh.");
  check.def("dump", {"self"}, dump, "The diagnosis text.");
  py::object oper_check = check.finish();

  kit::Class fill(m, "oper_fill", kit::bases(oper_check), FILL_DOC);
  fill.def("__init__",
           {"self", kit::arg("device", py::none()), kit::arg("show_command", py::none()),
            kit::arg("attrvalpairs", py::none()), kit::arg("refresh_cache", py::bool_(false)),
            kit::arg("regex_tag_fill_pattern", py::str("")), kit::arg("skip", py::bool_(false)),
            kit::arg("device_conn_alias", py::none()), kit::arg("device_output", py::none()),
            kit::arg("device_os", py::none())},
           fill_init);
  fill.finish();
}

}  // namespace rowforge

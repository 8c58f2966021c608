// MakeParsers: the parser catalogue, one entry per command of every parser class the content library's
// parser package defines, with the parser's output schema rendered as indented text.
#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// This must match the name add_parsers is registered under in define_parsers.
const WalkKind kParserWalk{"_add_parsers", false, false};

// --- construction ----------------------------------------------------------------------------------

py::object parsers_init(kit::Args &a) {
  py::handle self = a[0];
  take_datafile(self, a[1]);
  kit::set_attr(self, KIT_NAME("output"), empty_catalogue());
  kit::set_attr(self, KIT_NAME("package_location"),
                kit::get_item(kit::global("PACKAGE_LOCATIONS"), py::str("parsers")));
  return py::none();
}

// --- schema text -----------------------------------------------------------------------------------

// An attribute whose lookup fails in any ordinary way counts as absent.
py::object attribute_if_any(py::handle obj, py::handle name) {
  PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate instead
  // of passing for a missing attribute.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  // The pending error has to be cleared, or later Python calls would run with an exception already
  // set.
  PyErr_Clear();
  return py::object();
}

// Python's string repetition gives an empty text for a zero or negative count, so an indent below
// zero does no harm.
py::object spaces(py::handle count) { return kit::checked(PyNumber_Multiply(py::str(" ").ptr(), count.ptr())); }

// A marker key shows its class and its own schema, any other key its text, both in quotes.
py::object key_text(py::handle key) {
  // The test asks whether the attribute was found, not whether it is true, so a key whose schema
  // is None or empty still takes this form. A key of class Optional with schema "vrf" becomes
  // Optional('vrf').
  if (py::object schema = attribute_if_any(key, KIT_NAME("schema")))
    return kit::format("{}('{}')", kit::get_attr(py::type::handle_of(key), KIT_NAME("__name__")), py::str(schema));
  return kit::format("'{}'", py::str(key));
}

// Declared ahead because value_text and format_schema call each other for nested dicts.
py::object format_schema(py::handle self, py::handle d, py::handle tab);

py::object value_text(py::handle self, py::handle value, py::handle tab) {
  // A nested dict is rendered one TAB_WIDTH deeper than the keys around it, for example at 8 when
  // they stand at 4.
  if (PyDict_Check(value.ptr())) {
    py::object width = kit::get_attr(self, KIT_NAME("TAB_WIDTH"));
    return format_schema(self, value, kit::checked(PyNumber_Add(tab.ptr(), width.ptr())));
  }
  // A type such as int shows as its bare name; a value without __name__ shows as its repr, so a
  // string keeps its quotes.
  if (py::object name = attribute_if_any(value, KIT_NAME("__name__"))) return name;
  return py::repr(value);
}

// One level: "{", a line per key (indented by `tab`, closed by a comma), and "}" at the key's indent.
py::object format_schema(py::handle self, py::handle d, py::handle tab) {
  // A parser whose schema is None keeps None in its entry instead of a text.
  if (d.is_none()) return py::none();
  // Nesting recurses through value_text, so a dict that contains itself has to be stopped by the
  // depth guard.
  kit::RecursionGuard guard(" while rendering a schema");
  py::list pieces;
  pieces.append(py::str("{\n"));
  for (auto &[key, value] : kit::items_of(d)) {
    py::object line = spaces(tab) + py::str(key_text(key)) + py::str(": ") + py::str(value_text(self, value, tab)) +
                      py::str(",\n");
    pieces.append(line);
  }
  // With tab and width 4, {"a": {"b": int}} puts 'a' at 4 and 'b' at 8. The inner brace closes at
  // 8 - 4 = 4 and the outer one at 0. An empty dict gives just the two braces on separate lines.
  py::object width = kit::get_attr(self, KIT_NAME("TAB_WIDTH"));
  pieces.append(spaces(kit::checked(PyNumber_Subtract(tab.ptr(), width.ptr()))) + py::str("}"));
  return py::str("").attr("join")(pieces);
}

// Nested levels recurse in C++ without looking the method up again, so a subclass override of
// _format_schema is used only for the call add_parser makes.
py::object format_schema_method(kit::Args &a) { return format_schema(a[0], a[1], a[2]); }

// --- discovery and entries ------------------------------------------------------------------------

bool is_parser_class(py::handle cls, py::handle file) {
  // This test comes first because PyObject_IsSubclass raises a TypeError when its first argument
  // is not a class.
  if (!kit::is_instance(cls, reinterpret_cast<PyObject *>(&PyType_Type))) return false;
  if (!from_source_file(cls, file)) return false;
  int sub = PyObject_IsSubclass(cls.ptr(), kit::global("ParseKern").ptr());
  if (sub < 0) throw py::error_already_set();
  // Having cli_command is enough, whatever its value; a class without it, such as a shared base,
  // is left out.
  return sub == 1 && kit::optional_attr(cls, KIT_NAME("cli_command"));
}

py::object find_parsers(kit::Args &a) {
  py::handle mod = a[0];
  py::object file = kit::get_attr(mod, KIT_NAME("__file__"));
  py::list found;
  for (auto &[name, value] : members_of(mod))
    if (!kit::starts_with(name, "_") && is_parser_class(value, file)) found.append(value);
  return std::move(found);
}

// "show bgp {vrf|all}" becomes "show_bgp_vrf_all". Different commands can share a uid: "show a|b"
// and "show a b" both give "show_a_b".
py::object command_uid(py::handle cli) {
  py::object uid = replaced(cli, py::str(" "), py::str("_"));
  uid = replaced(uid, py::str("{"), py::str(""));
  uid = replaced(uid, py::str("}"), py::str(""));
  return replaced(uid, py::str("|"), py::str("_"));
}

py::object add_parser(kit::Args &a) {
  py::handle self = a[0], parser = a[1], cli = a[2], tokens = a[3], mod = a[4];
  py::object catalogue = catalogue_of(self);
  // The command text is the entry's key, so a parser with several commands gets a node for each,
  // differing in key and uid.
  py::object node = place_entry(catalogue, cli, tokens, kit::get_attr(mod, KIT_NAME("__name__")));
  py::object package = kit::get_attr(self, KIT_NAME("package"));
  py::object class_name = kit::get_attr(parser, KIT_NAME("__name__"));
  kit::set_item(node, KIT_NAME("class"), class_name);
  kit::set_item(node, KIT_NAME("module_name"), module_name_below(mod, package));
  kit::set_item(node, KIT_NAME("package"), package);
  kit::set_item(node, KIT_NAME("doc"), kit::get_attr(parser, KIT_NAME("__doc__")));
  // No tab is passed, so the top level starts at the default indent of 4 set in define_parsers.
  kit::set_item(node, KIT_NAME("schema"),
                kit::get_attr(self, KIT_NAME("_format_schema"))(kit::get_attr(parser, KIT_NAME("schema"))));
  kit::set_item(node, KIT_NAME("uid"), command_uid(cli));
  kit::set_item(node, KIT_NAME("url"), source_link(self, mod, parser, "src/"));
  // The summary line is written only when the catalogue already has an "extend_info" list; none is
  // created here.
  if (kit::contains(catalogue, KIT_NAME("extend_info")))
    kit::get_item(catalogue, KIT_NAME("extend_info"))
        .attr("append")(kit::format("cli: '{}', tokens {}, class: {}", cli, tokens, class_name));
  return py::none();
}

// Any ordinary error of the import is reported as the module that could not be imported.
py::object import_parser_module(py::handle self, py::handle item) {
  py::object name;
  try {
    return import_file_module(self, py::str(item), name);
  } catch (py::error_already_set &e) {
    // An empty `name` means the failure came before the module's name was known, so there is
    // nothing to report it under and the error passes unchanged.
    if (!name || !kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_Exception, kit::format("Cannot import parser in {} with error: {}", name, e.value()));
  }
}

py::object add_parsers(kit::Args &a) {
  py::handle self = a[0], item = a[1], tokens = a[2];
  py::object mod = import_parser_module(self, item);
  py::object add = kit::get_attr(self, KIT_NAME("_add_parser"));
  // Both helpers are looked up on self, so overrides in a subclass take part.
  for (py::handle parser : kit::get_attr(self, KIT_NAME("_find_parsers"))(mod)) {
    py::object cli = kit::get_attr(parser, KIT_NAME("cli_command"));
    // Only a list is spread into one entry per command; any other value is handed on whole as a
    // single command.
    if (!PyList_Check(cli.ptr())) {
      add(parser, cli, tokens, mod);
      continue;
    }
    // The loop runs over a separate list, so an _add_parser override that changes cli_command
    // cannot disturb it.
    py::list commands = kit::new_list(cli);
    for (py::handle command : commands) add(parser, command, tokens, mod);
  }
  return py::none();
}

py::object parsers_recursive_find(kit::Args &a) { return recursive_find(a[0], a[1], a[2], kParserWalk); }

py::object parsers_make(kit::Args &a) { return make_scan(a[0], false); }

}  // namespace

void define_parsers(py::module_ &m) {
  kit::Class cls(m, "MakeParsers");
  cls.attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}));
  cls.attr("IGNORE_FILE", texts({"__init__.py", "base.py", "utils.py"}));
  // format_schema reads this at each level while the default tab stays 4. Rebinding it to 2 leaves
  // top-level keys at 4 but closes their brace at 2.
  cls.attr("TAB_WIDTH", py::int_(4));
  cls.def("__init__", {"self", "datafile"}, parsers_init);
  def_output_property(cls);
  // The default indent is the width the class is created with, whatever TAB_WIDTH is rebound to later.
  cls.def("_format_schema", {"self", "d", kit::arg("tab", py::int_(4))}, format_schema_method);
  // Being static, it receives the module as a[0], with no self before it.
  cls.def_staticmethod("_find_parsers", {"mod"}, find_parsers);
  cls.def("_add_parser", {"self", "parser", "cli", "tokens", "mod"}, add_parser);
  cls.def("_add_parsers", {"self", "item", "tokens"}, add_parsers);
  cls.def("_recursive_find", {"self", "item", kit::arg("tokens", py::none())}, parsers_recursive_find);
  cls.def("make", {"self"}, parsers_make);
  cls.finish();
}

}  // namespace catbuilder

// The catalogue tree the scanners share: the `output` property that hands out the stored catalogue
// with its value lists in order, the placing of an entry under its token folders, the fields every
// entry carries (module name, source-browser link) and the members of a scanned module.
#include <algorithm>

#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// The catalogue's own top-level keys; an entry of the same name would be merged into their values.
const char *const kReservedKeys[] = {"tokens", "token_order", "extend_info"};

py::list sorted_list(py::handle values) {
  py::list copy = kit::new_list(values);
  if (PyList_Sort(copy.ptr()) < 0) throw py::error_already_set();
  return copy;
}

// Every read puts each token value list in ascending order and "extend_info" in descending order,
// each as a new list, and hands out the stored catalogue itself.
py::object output_get(kit::Args &a) {
  py::object stored = kit::get_attr(a[0], KIT_NAME("_output"));
  sort_token_values(kit::get_or(stored, KIT_NAME("tokens"), py::dict()));
  if (kit::contains(stored, KIT_NAME("extend_info"))) {
    py::list lines = sorted_list(kit::get_item(stored, KIT_NAME("extend_info")));
    if (PyList_Reverse(lines.ptr()) < 0) throw py::error_already_set();
    kit::set_item(stored, KIT_NAME("extend_info"), lines);
  }
  return stored;
}

py::object output_set(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("_output"), a[1]);
  return py::none();
}

void refuse_reserved_name(py::handle name, py::handle module) {
  for (const char *key : kReservedKeys)
    if (kit::text_equals(name, key))
      kit::raise_message(PyExc_ValueError,
                         kit::format("Cannot catalogue {!r} of module {}: the name is one of the catalogue's own "
                                     "top-level keys",
                                     name, module));
}

// node[key], made an empty dictionary first when the node has no such key.
py::object child(py::handle node, py::handle key) {
  if (!kit::contains(node, key)) kit::set_item(node, key, py::dict());
  return kit::get_item(node, key);
}

// One token level: the folder of its directory, its token pairs on that folder, and each value once in
// the catalogue's index of token values.
py::object descend(py::handle catalogue, py::handle node, py::handle level) {
  py::object folder = child(child(node, KIT_NAME("folders")), kit::get_item(level, KIT_NAME("dir")));
  for (auto &[key, value] : kit::items_of(kit::get_item(level, KIT_NAME("tokens")))) {
    kit::set_item(child(folder, KIT_NAME("tokens")), key, value);
    py::object index = kit::get_item(catalogue, KIT_NAME("tokens"));
    if (!kit::contains(index, key)) kit::set_item(index, key, py::list());
    py::object values = kit::get_item(index, key);
    if (!kit::contains(values, value)) kit::append(values, value);
  }
  return folder;
}

}  // namespace

void sort_token_values(py::handle tokens) {
  py::list keys = kit::new_list(tokens);
  for (py::handle key : keys) kit::set_item(tokens, key, sorted_list(kit::get_item(tokens, key)));
}

// The `output` properties of the makers of this module.
std::vector<PyObject *> &own_properties() {
  static auto *held = new std::vector<PyObject *>();
  return *held;
}

// A maker whose `output` is one of this module's properties hands out its stored catalogue: the
// scanners place every entry through it, and putting the value lists in order at each placement would
// make a scan quadratic in the number of token values. Every read from outside still orders them, and
// `make` orders them when the scan ends. A subclass with a property of its own is read through it.
py::object catalogue_of(py::handle self) {
  PyObject *found = kit::cpython::type_lookup(Py_TYPE(self.ptr()), KIT_NAME("output").ptr());
  for (PyObject *own : own_properties())
    if (found == own) return kit::get_attr(self, KIT_NAME("_output"));
  return kit::get_attr(self, KIT_NAME("output"));
}

void def_output_property(kit::Class &cls) {
  py::object property = py::module_::import("builtins")
                            .attr("property")(cls.function("output", {"self"}, output_get),
                                              cls.function("output", {"self", "value"}, output_set));
  own_properties().push_back(property.inc_ref().ptr());  // kept for the life of the process, as the class
  cls.attr("output", property);
}

py::object place_entry(py::handle catalogue, py::handle name, py::handle levels, py::handle module) {
  refuse_reserved_name(name, module);
  if (!kit::contains(catalogue, name)) {
    py::dict node;
    node["folders"] = py::dict();
    kit::set_item(catalogue, name, node);
  }
  py::object node = kit::get_item(catalogue, name);
  py::list path = kit::new_list(levels);
  for (py::handle level : path) {
    kit::RecursionGuard guard(" while placing a catalogue entry");
    node = descend(catalogue, node, level);
  }
  return node;
}

py::object source_link(py::handle self, py::handle mod, py::handle item, const char *github_infix) {
  py::object url = kit::get_item(kit::get_attr(self, KIT_NAME("root")), KIT_NAME("url"));
  py::object style = kit::get_item(url, KIT_NAME("style"));
  py::object line = first_line(item);
  py::object location = kit::get_attr(self, KIT_NAME("package_location"));
  py::object relative = replaced(kit::get_attr(mod, KIT_NAME("__file__")),
                                 kit::checked(PyNumber_Add(location.ptr(), py::str("/").ptr())), py::str(""));
  if (kit::same_or_equal(style, py::str("bitbucket")))
    return kit::format("{}{}#{}", kit::get_item(url, KIT_NAME("link")), relative, line);
  if (kit::same_or_equal(style, py::str("github"))) {
    py::object format = kit::get_attr(kit::get_item(url, KIT_NAME("link")), KIT_NAME("format"));
    py::object link = format(py::arg("branch") = kit::get_item(url, KIT_NAME("branch")));
    return kit::format("{}{}{}#L{}", link, github_infix, relative, line);
  }
  py::object root = kit::get_item(kit::get_attr(self, KIT_NAME("root")), KIT_NAME("root"));
  kit::raise_message(PyExc_ValueError, kit::format("Unsupported url style {!r} of root {!r}: expected 'bitbucket' "
                                                   "or 'github'",
                                                   style, root));
}

py::object module_name_below(py::handle mod, py::handle package) {
  py::object prefix = kit::checked(PyNumber_Add(package.ptr(), py::str(".").ptr()));
  return replaced(kit::get_attr(mod, KIT_NAME("__name__")), prefix, py::str(""), 1);
}

bool defined_in(py::handle member, py::handle module_name) {
  return kit::same_or_equal(kit::get_attr(member, KIT_NAME("__module__")), module_name);
}

// inspect.getmembers(module): every name dir() lists whose attribute can be read, once, by name.
std::vector<std::pair<py::object, py::object>> members_of(py::handle mod) {
  py::list names = kit::checked<py::list>(PyObject_Dir(mod.ptr()));
  std::vector<std::pair<py::object, py::object>> members;
  members.reserve(names.size());
  for (py::handle name : names) {
    if (!members.empty() && kit::same_or_equal(members.back().first, name)) continue;
    PyObject *value = PyObject_GetAttr(mod.ptr(), name.ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    members.emplace_back(py::reinterpret_borrow<py::object>(name), py::reinterpret_steal<py::object>(value));
  }
  std::stable_sort(members.begin(), members.end(), [](const auto &x, const auto &y) {
    int r = PyObject_RichCompareBool(x.first.ptr(), y.first.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  });
  return members;
}

py::object without_src(py::handle location, int dropped_pieces) {
  py::object tail = kit::get_item(location, py::slice(-3, PY_SSIZE_T_MAX, 1));
  if (!kit::same_or_equal(tail, py::str("src"))) return py::reinterpret_borrow<py::object>(location);
  py::list pieces = py::reinterpret_borrow<py::object>(location).attr("split")("/");
  return py::str("/").attr("join")(kit::get_item(pieces, py::slice(0, -dropped_pieces, 1)));
}

// A path is loaded, a mapping taken as it is; anything else leaves `datafile` unset.
void take_datafile(py::handle self, py::handle datafile) {
  if (PyUnicode_Check(datafile.ptr()))
    kit::set_attr(self, KIT_NAME("datafile"), kit::load_yaml_file(datafile));
  else if (PyDict_Check(datafile.ptr()))
    kit::set_attr(self, KIT_NAME("datafile"), datafile);
}

py::dict empty_catalogue() {
  py::dict catalogue;
  catalogue["tokens"] = py::dict();
  return catalogue;
}

py::list texts(std::initializer_list<const char *> items) {
  py::list out;
  for (const char *item : items) out.append(py::str(item));
  return out;
}

}  // namespace catbuilder

// MakeApis and MakeClean: the API catalogue (public functions of the API package) and the clean-stage
// catalogue (public classes of the clean package's stage modules), entered one entry per member name.
#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// The text is the name under which define_apis registers add_functions, so a rename has to be made
// in both places.
const WalkKind kApiWalk{"_add_functions", true, false};

// Holds the finished MakeClean class for the super() call in clean_init; define_apis fills it. The
// object is never deleted, so no Python reference is released at process exit, when the
// interpreter may already be gone.
py::object &clean_class() {
  static auto *cls = new py::object();
  return *cls;
}

py::object apis_init(kit::Args &a) {
  py::handle self = a[0];
  take_datafile(self, a[1]);
  kit::set_attr(self, KIT_NAME("output"), empty_catalogue());
  kit::set_attr(self, KIT_NAME("package_location"),
                without_src(kit::get_item(kit::global("PACKAGE_LOCATIONS"), py::str("apis")), 3));
  return py::none();
}

// Runs the MakeApis constructor with the arguments unchanged, then replaces the location it chose.
py::object clean_init(kit::Args &a) {
  py::handle self = a[0];
  py::object super = kit::builtin("super")(clean_class(), self);
  kit::get_attr(super, KIT_NAME("__init__"))(*a.tuple_at(1), **a.dict_at(2));
  // Must follow the base constructor, which sets package_location to the "apis" entry; in the
  // reverse order the clean catalogue would scan the API package.
  kit::set_attr(self, KIT_NAME("package_location"),
                without_src(kit::get_item(kit::global("PACKAGE_LOCATIONS"), py::str("clean")), 3));
  return py::none();
}

// The entry of one member: placed under its name along the token levels, with the fields every API
// and clean-stage entry carries.
py::object enter_member(py::handle self, py::handle catalogue, py::handle mod, py::handle name, py::handle value,
                        py::handle tokens, py::handle module_name) {
  // place_entry hands back the node it placed, and the lines below fill in that same node.
  py::object node = place_entry(catalogue, name, tokens, kit::get_attr(mod, KIT_NAME("__name__")));
  kit::set_item(node, KIT_NAME("module_name"), module_name);
  kit::set_item(node, KIT_NAME("package"), kit::get_attr(self, KIT_NAME("package")));
  // Python gives None as the __doc__ of a member without a docstring, and that value is stored as
  // it is.
  kit::set_item(node, KIT_NAME("doc"), kit::get_attr(value, KIT_NAME("__doc__")));
  kit::set_item(node, KIT_NAME("uid"), name);
  kit::set_item(node, KIT_NAME("url"), source_link(self, mod, value));
  return node;
}

// inspect.isfunction(value): a function written in Python.
bool is_python_function(py::handle value) {
  // Looked up once and kept for the life of the process. FunctionType covers functions made by def
  // or lambda; builtins, classes and callable instances do not match.
  static auto *function_type = new py::object(py::module_::import("types").attr("FunctionType"));
  return kit::is_instance(value, *function_type);
}

// Public functions defined in the module itself.
py::object apis_find_functions(kit::Args &a) {
  py::handle self = a[0], mod = a[1], tokens = a[2];
  py::object mod_name = kit::get_attr(mod, KIT_NAME("__name__"));
  py::object catalogue = catalogue_of(self);
  for (auto &[name, value] : members_of(mod)) {
    // The defined_in test drops functions that the module merely imported, which would otherwise
    // be entered again under each module that imports them.
    if (kit::starts_with(name, "_") || !is_python_function(value) || !defined_in(value, mod_name)) continue;
    py::object module_name = module_name_below(mod, kit::get_attr(self, KIT_NAME("package")));
    py::object node = enter_member(self, catalogue, mod, name, value, tokens, module_name);
    // The entry is already complete here; what follows just adds a readable line for catalogues
    // that have an extend_info list.
    if (!kit::contains(catalogue, KIT_NAME("extend_info"))) continue;
    // The choice made with this value below tests for a null handle, not for Python truth: a node
    // without tokens is printed with {}, and one with an empty list keeps that list.
    py::object node_tokens = kit::subscript_or_empty(node, KIT_NAME("tokens"));
    kit::get_item(catalogue, KIT_NAME("extend_info"))
        .attr("append")(kit::format("api name: '{}', tokens {}, module name: {}", name,
                                    node_tokens ? node_tokens : py::object(py::dict()), module_name));
  }
  return py::none();
}

// Public classes defined in a stage module: one whose name below the root, token levels left out, is
// "stages.stages".
py::object clean_find_functions(kit::Args &a) {
  py::handle self = a[0], mod = a[1], tokens = a[2];
  py::object stage_name =
      kit::global("get_mod_name")(mod, kit::get_item(kit::get_attr(self, KIT_NAME("root")), KIT_NAME("root")));
  py::object module_name = module_name_below(mod, kit::get_attr(self, KIT_NAME("package")));
  // Modules with any other stage name are left without an entry and without an error.
  if (!kit::same_or_equal(stage_name, py::str("stages.stages"))) return py::none();
  py::object mod_name = kit::get_attr(mod, KIT_NAME("__name__"));
  py::object catalogue = catalogue_of(self);
  for (auto &[name, value] : members_of(mod)) {
    // Classes are instances of type, including those with a metaclass of their own, so this test
    // keeps classes and drops functions and constants.
    if (kit::starts_with(name, "_") || !kit::is_instance(value, reinterpret_cast<PyObject *>(&PyType_Type)) ||
        !defined_in(value, mod_name))
      continue;
    enter_member(self, catalogue, mod, name, value, tokens, module_name);
  }
  return py::none();
}

// Any ordinary error of a module file's import becomes ApiImportError, with that error as its context.
py::object add_functions(kit::Args &a) {
  // Turns the item into a dotted module name, imports it and hands the module to the
  // _find_functions of the object's own class.
  py::handle self = a[0], item = a[1], tokens = a[2];
  py::object name = module_path(self, item), mod;
  try {
    mod = kit::import_module(name);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise(kit::global("ApiImportError"));
  }
  // Called through the attribute so that MakeClean's version is used for its instances. It is
  // outside the try block, so an error while entering members keeps its own type and does not
  // become ApiImportError.
  kit::get_attr(self, KIT_NAME("_find_functions"))(mod, tokens);
  return py::none();
}

// Imports the directory as a package and reports whether it defines __abstract_token. An error
// from the import itself is not caught here.
py::object is_abstract_dir(kit::Args &a) {
  py::handle self = a[0], dir = a[1];
  // Turns the path into a relative module name. With module_loc "/w/pkg", the directory
  // "/w/pkg/x/y" becomes "/x/y" and then ".x.y", whose leading dot makes the import relative to
  // the package given as the second argument.
  py::object relative = replaced(py::str(dir), kit::get_attr(self, KIT_NAME("module_loc")), py::str(""));
  relative = replaced(relative, py::str("/"), py::str("."));
  py::object mod = kit::import_module(relative, kit::get_item(kit::get_attr(self, KIT_NAME("root")), KIT_NAME("root")));
  PyObject *token = PyObject_GetAttr(mod.ptr(), KIT_NAME("__abstract_token").ptr());
  // Presence alone decides, so a token set to None or False still marks the directory as abstract.
  // The new reference is not needed and is released at once.
  if (token) {
    Py_DECREF(token);
    return py::bool_(true);
  }
  // Any subclass of Exception raised by the lookup counts as no token, not just AttributeError;
  // others, such as KeyboardInterrupt, are thrown on.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::bool_(false);
}

py::object apis_recursive_find(kit::Args &a) { return recursive_find(a[0], a[1], a[2], kApiWalk); }

py::object apis_make(kit::Args &a) { return make_scan(a[0], true); }

}  // namespace

// Replaces the marker with the environment path: if that path is "/env", "$env(VIRTUAL_ENV)/lib"
// becomes "/env/lib". A name without the marker is returned as the same object, and the path is
// then not looked up.
py::object expand(kit::Args &a) {
  py::handle name = a[1];
  py::str marker("$env(VIRTUAL_ENV)");
  if (!kit::contains(name, marker)) return py::reinterpret_borrow<py::object>(name);
  return replaced(name, marker, kit::global("get_environment_path")());
}

// MakeApis has to be finished first because MakeClean takes the finished class as its base.
void define_apis(py::module_ &m) {
  kit::Class apis(m, "MakeApis");
  apis.attr("IGNORE_DIR", texts({".git", "__pycache__", "tests"}));
  apis.attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}));
  apis.def("__init__", {"self", "datafile"}, apis_init);
  def_output_property(apis);
  apis.def("_expand", {"self", "name"}, expand);
  apis.def("_find_functions", {"self", "mod", "tokens"}, apis_find_functions);
  apis.def("_is_abstract_dir", {"self", "dir"}, is_abstract_dir);
  apis.def("_add_functions", {"self", "item", "tokens"}, add_functions);
  // tokens defaults to None, so the outermost call can leave it out.
  apis.def("_recursive_find", {"self", "item", kit::arg("tokens", py::none())}, apis_recursive_find);
  apis.def("make", {"self"}, apis_make);
  py::object MakeApis = apis.finish();

  kit::Class clean(m, "MakeClean", kit::bases(MakeApis));
  clean.def("__init__", {"self", kit::varargs(), kit::varkw()}, clean_init);
  // Besides the constructor, this is the one method that MakeClean replaces; the walk, the import
  // and make come from MakeApis.
  clean.def("_find_functions", {"self", "mod", "tokens"}, clean_find_functions);
  // Has to be stored before a MakeClean object is created, since clean_init passes this class to
  // super().
  clean_class() = clean.finish();
}

}  // namespace catbuilder

// MakeOps: the ops catalogue, one entry per feature (the last part of an ops module's name), described
// by the ops classes its modules define.
#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// The text is the name define_ops registers add_ops under, so the two must be renamed together.
const WalkKind kOpsWalk{"_add_ops", true, true};

py::object ops_init(kit::Args &a) {
  py::handle self = a[0];
  // The datafile is loaded first, so when loading raises, none of the other attributes has been
  // set.
  kit::set_attr(self, KIT_NAME("datafile"), kit::load_yaml_file(a[1]));
  kit::set_attr(self, KIT_NAME("output"), empty_catalogue());
  // A location ending in "src" is cut back by three pieces, unlike in parsers_init, which keeps
  // its location as it is.
  kit::set_attr(self, KIT_NAME("package_location"),
                without_src(kit::get_item(kit::global("PACKAGE_LOCATIONS"), py::str("ops")), 3));
  kit::set_attr(self, KIT_NAME("package"), py::str("skelda.libs.ops"));
  return py::none();
}

// Every public class defined in the module writes the fields of the module's one node, so the class
// last in name order describes the feature.
py::object find_ops(kit::Args &a) {
  py::handle self = a[0], mod = a[1], tokens = a[2];
  py::object mod_name = kit::get_attr(mod, KIT_NAME("__name__"));
  py::list parts = mod_name.attr("split")(".");
  // For a module named "a.b.ping" the feature is "ping"; a name without dots is its own feature.
  py::object feature = kit::get_item(parts, py::int_(-1));
  py::object catalogue = catalogue_of(self);
  for (auto &[name, value] : members_of(mod)) {
    // Classes the module merely imports are skipped, since they would otherwise overwrite the
    // fields of its own class.
    if (kit::starts_with(name, "_") || !kit::is_instance(value, reinterpret_cast<PyObject *>(&PyType_Type)) ||
        !defined_in(value, mod_name))
      continue;
    // The node is requested inside the loop, so a module with no public class of its own adds no
    // entry.
    py::object node = place_entry(catalogue, feature, tokens, mod_name);
    py::object package = kit::get_attr(self, KIT_NAME("package"));
    kit::set_item(node, KIT_NAME("module_name"), module_name_below(mod, package));
    kit::set_item(node, KIT_NAME("class"), name);
    kit::set_item(node, KIT_NAME("package"), package);
    kit::set_item(node, KIT_NAME("doc"), kit::get_attr(value, KIT_NAME("__doc__")));
    // The uid comes from the class, not from the feature: class "PingOps" gives "pingops" whatever
    // its module is called.
    kit::set_item(node, KIT_NAME("uid"), name.attr("lower")());
    kit::set_item(node, KIT_NAME("url"), source_link(self, mod, value));
  }
  return py::none();
}

py::object add_ops(kit::Args &a) {
  py::handle self = a[0], item = a[1], tokens = a[2];
  py::object name;
  py::object mod = import_file_module(self, item, name);
  // The lookup goes through the instance, so a subclass that overrides _find_ops is respected. The
  // `name` filled by the import is not needed here, because find_ops reads the module's own
  // __name__.
  kit::get_attr(self, KIT_NAME("_find_ops"))(mod, tokens);
  return py::none();
}

py::object ops_recursive_find(kit::Args &a) { return recursive_find(a[0], a[1], a[2], kOpsWalk); }

py::object ops_make(kit::Args &a) { return make_scan(a[0], true); }

}  // namespace

void define_ops(py::module_ &m) {
  kit::Class cls(m, "MakeOps");
  cls.attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests", "utils"}));
  cls.attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}));
  cls.def("__init__", {"self", "datafile"}, ops_init);
  def_output_property(cls);
  cls.def("_expand", {"self", "name"}, expand);
  cls.def("_find_ops", {"self", "mod", "tokens"}, find_ops);
  cls.def("_add_ops", {"self", "item", "tokens"}, add_ops);
  cls.def("_recursive_find", {"self", "item", kit::arg("tokens", py::none())}, ops_recursive_find);
  cls.def("make", {"self"}, ops_make);
  cls.finish();
}

}  // namespace catbuilder

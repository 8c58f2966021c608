// AbstractTree: a token tree's order, feature, root node and owning package; the process-wide
// record of loaded packages; and trees built from a catalogue's decoded contents.
#include "package.hpp"

namespace package {
namespace {

const char *const TREE_DOC =
    "AbstractTree\n\nHolds one token tree: its token order, the feature it serves, its root node and the "
    "package\nthat owns it. Members it lacks are answered by the root node, then by the package.";

py::object tree_init(kit::Args &a);
py::object tree_getattr(kit::Args &a);
py::object tree_iter(kit::Args &a);
py::object tree_bool(kit::Args &a);
py::object tree_getitem(kit::Args &a);
py::object tree_from_json(kit::Args &a);
py::object tree_get_create(kit::Args &a);
py::object tree_iter_lookup(kit::Args &a);

py::object generic_getattr(py::handle obj, py::handle name) {
  return kit::checked(PyObject_GenericGetAttr(obj.ptr(), name.ptr()));
}
void share_features_with_job();

}  // namespace

void define_tree(py::module_ &m) {
  py::dict record;
  record["version"] = m.attr("LOADED_PACKAGE_VERSION");
  record["default_revision"] = py::none();
  record["features"] = py::none();
  kit::Class cls(m, "AbstractTree", py::tuple(), TREE_DOC);
  cls.attr("loaded_packages", record);
  cls.def("__init__",
          {"self", kit::arg("order", py::none()), kit::arg("feature", py::none()), kit::arg("pkg", py::none())},
          tree_init);
  cls.def("__getattr__", {"self", "name"}, tree_getattr);
  cls.def("__iter__", {"self"}, tree_iter);
  cls.def("__bool__", {"self"}, tree_bool);
  cls.def("__getitem__", {"self", "key"}, tree_getitem);
  // The root node's operations that lookups and registration use, forwarded without the fall-back.
  cls.def("get_create", {"self", "key", kit::arg("ptr", py::none())}, tree_get_create);
  cls.def("iter_lookup", {"self", "tokens", kit::arg("top", py::none()), kit::arg("_loaded_ids", py::none())},
          tree_iter_lookup);
  cls.def("lookup", {"self", "tokens", kit::arg("top", py::none()), kit::arg("_loaded_ids", py::none())},
          tree_iter_lookup);
  cls.def_classmethod("from_json",
                      {"cls", "contents", kit::arg("package", py::none()), kit::arg("feature", py::none())},
                      tree_from_json);
  classes().tree = cls.finish();
}

py::object loaded_packages() { return kit::class_attr(classes().tree, KIT_NAME("loaded_packages")); }

py::object root_of(py::handle tree) { return tree_field(tree, KIT_NAME("tree")); }

// Whether tree.<name> is what the tree's own dict holds: a tree of the stock class, whose class
// answers the name with nothing of its own and looks attributes up the generic way before its
// __getattr__. Known per name for the class's version tag of the last check (any change of the class
// or of a base gives it a new one), as a lookup reads a few names at every call.
bool tree_dict_answers(PyTypeObject *type, PyObject *name) {
  struct Known {
    unsigned version = 0;
    PyObject *name = nullptr;
    bool answers = false;
  };
  static Known known[4];
  static size_t next_slot = 0;
  if (type != reinterpret_cast<PyTypeObject *>(classes().tree.ptr())) return false;
  const unsigned version = kit::cpython::type_version(type);
  for (const Known &k : known)
    if (version && k.version == version && k.name == name) return k.answers;
  static PyObject *generic = kit::cpython::type_lookup(&PyBaseObject_Type, KIT_NAME("__getattribute__").ptr());
  Known fresh;
  fresh.answers = !kit::cpython::type_lookup(type, name) &&
                  kit::cpython::type_lookup(type, KIT_NAME("__getattribute__").ptr()) == generic;
  fresh.version = kit::cpython::type_version(type);  // the lookups give the class a tag where they can
  fresh.name = name;
  known[next_slot++ % 4] = fresh;
  return fresh.answers;
}

// tree.<name>: the value in the tree's own dict while the class answers the name in no other way.
py::object tree_field(py::handle tree, py::handle name) {
  if (tree_dict_answers(Py_TYPE(tree.ptr()), name.ptr())) {
    PyObject **dict = kit::cpython::instance_dict_slot(tree.ptr());
    if (dict && *dict && PyDict_CheckExact(*dict))
      if (PyObject *value = PyDict_GetItemWithError(*dict, name.ptr())) return kit::borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return kit::get_attr(tree, name);
}

namespace {

// AbstractTree(order=None, feature=None, pkg=None)
struct InitArg {
  enum : size_t { kSelf, kOrder, kFeature, kPkg };
};

py::object tree_init(kit::Args &a) {
  py::handle self = a[InitArg::kSelf];
  share_features_with_job();
  py::object order =
      kit::truth(a[InitArg::kOrder]) ? a.get(InitArg::kOrder) : kit::global(KIT_NAME("DEFAULT_ABSTRACT_ORDER"));
  kit::set_attr(self, KIT_NAME("order"), order);
  kit::set_attr(self, KIT_NAME("feature"), a[InitArg::kFeature]);
  kit::set_attr(self, KIT_NAME("tree"), classes().node(self));
  kit::set_attr(self, KIT_NAME("pkg"), a[InitArg::kPkg]);
  return py::none();
}

// Called only for members the tree itself lacks: the root node's, else the package's.
py::object tree_getattr(kit::Args &a) {
  try {
    return kit::get_attr(generic_getattr(a[0], KIT_NAME("tree")), a[1]);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  return kit::get_attr(generic_getattr(a[0], KIT_NAME("pkg")), a[1]);
}

py::object tree_iter(kit::Args &a) { return kit::checked(PyObject_GetIter(root_of(a[0]).ptr())); }

py::object tree_bool(kit::Args &a) { return py::bool_(kit::truth(root_of(a[0]))); }

py::object tree_getitem(kit::Args &a) { return kit::get_item(root_of(a[0]), a[1]); }

py::object tree_get_create(kit::Args &a) {
  py::object root = root_of(a[0]);
  if (kit::is_exactly(root, classes().node)) return get_create(root, a[1], a[2]);
  return kit::get_attr(root, KIT_NAME("get_create"))(a[1], a[2]);
}

py::object tree_iter_lookup(kit::Args &a) {
  py::object root = root_of(a[0]);
  if (kit::is_exactly(root, classes().node)) return iter_lookup(root, a[1], a[2], a[3]);
  return kit::get_attr(root, KIT_NAME("iter_lookup"))(a[1], a[2], a[3]);
}

// from_json(cls, contents, package=None, feature=None)
struct FromJsonArg {
  enum : size_t { kCls, kContents, kPackage, kFeature };
};

// Builds a tree from a decoded catalogue: one root child per entry, filled level by level from the
// entry's tokens and folders. The catalogue's own top-level keys are taken out of `contents`.
py::object tree_from_json(kit::Args &a) {
  py::handle contents = a[FromJsonArg::kContents], package = a[FromJsonArg::kPackage];
  py::object tokens = kit::call_method(contents, KIT_NAME("pop"), KIT_NAME("tokens"), py::dict());
  py::object order = kit::call_method(contents, KIT_NAME("pop"), KIT_NAME("token_order"),
                                       kit::global(KIT_NAME("DEFAULT_ABSTRACT_ORDER")));
  kit::call_method(contents, KIT_NAME("pop"), KIT_NAME("schema_version"), py::none());
  kit::call_method(contents, KIT_NAME("pop"), KIT_NAME("extend_info"), py::none());
  py::object tree = a[FromJsonArg::kCls](py::arg("order") = order, py::arg("feature") = a.get(FromJsonArg::kFeature));
  py::object root = root_of(tree);
  py::object entries = kit::new_list(kit::get_attr(contents, KIT_NAME("items"))());
  {
    // Building a tree makes many objects and no garbage: the cyclic collector's passes over the
    // growing heap meanwhile would only cost time, so it waits until the tree is built.
    kit::CollectorPaused pause;
    TokenOrder levels(order_of(root));
    for (py::handle entry : entries) {
      py::object name = kit::get_item(entry, py::int_(0));
      fill_from_json(get_create(root, name, py::none()), kit::get_item(entry, py::int_(1)), name, levels, 0);
    }
  }
  if (!kit::truth(package)) return tree;
  py::object module = kit::import_module(package);
  py::object pkg = kit::attr_or(module, KIT_NAME("__abstract_pkg"), py::none());
  if (kit::truth(pkg)) kit::get_attr(pkg, KIT_NAME("set_defaults"))(tokens);
  return tree;
}

// The first tree made while a job's process manager exists turns the record's "features" into a
// dictionary of that manager, shared by every process of the job. A dictionary made by a thread
// that lost the race is dropped, so one shared dictionary is ever in use.
void share_features_with_job() {
  py::object record = loaded_packages();
  if (!kit::get_item(record, KIT_NAME("features")).is_none()) return;
  py::object synchro = kit::get_attr(kit::global(KIT_NAME("runtime")), KIT_NAME("synchro"));
  if (synchro.is_none()) return;
  py::object shared = kit::get_attr(synchro, KIT_NAME("dict"))();
  if (kit::get_item(record, KIT_NAME("features")).is_none()) kit::set_item(record, KIT_NAME("features"), shared);
}

}  // namespace
}  // namespace package

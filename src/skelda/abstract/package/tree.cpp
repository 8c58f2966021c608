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
  return steal_or_throw(PyObject_GenericGetAttr(obj.ptr(), name.ptr()));
}
py::object pop(py::handle mapping, py::handle key, py::handle fallback) {
  return get_attr(mapping, KIT_NAME("pop"))(key, fallback);
}
void share_features_with_job();

// Building a tree makes many objects and no garbage: the cyclic collector's passes over the growing
// heap meanwhile would only cost time, so it waits until the tree is built.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;

 private:
  int was_enabled_;
};

}  // namespace

void define_tree(py::module_ &m) {
  py::dict record;
  record["version"] = m.attr("LOADED_PACKAGE_VERSION");
  record["default_revision"] = none();
  record["features"] = none();
  kit::Class cls(m, "AbstractTree", py::tuple(), TREE_DOC);
  cls.attr("loaded_packages", record);
  cls.def("__init__", {"self", kit::arg("order", none()), kit::arg("feature", none()), kit::arg("pkg", none())},
          tree_init);
  cls.def("__getattr__", {"self", "name"}, tree_getattr);
  cls.def("__iter__", {"self"}, tree_iter);
  cls.def("__bool__", {"self"}, tree_bool);
  cls.def("__getitem__", {"self", "key"}, tree_getitem);
  // The root node's operations that lookups and registration use, forwarded without the fall-back.
  cls.def("get_create", {"self", "key", kit::arg("ptr", none())}, tree_get_create);
  cls.def("iter_lookup", {"self", "tokens", kit::arg("top", none()), kit::arg("_loaded_ids", none())},
          tree_iter_lookup);
  cls.def("lookup", {"self", "tokens", kit::arg("top", none()), kit::arg("_loaded_ids", none())}, tree_iter_lookup);
  cls.def_classmethod("from_json", {"cls", "contents", kit::arg("package", none()), kit::arg("feature", none())},
                      tree_from_json);
  classes().tree = cls.finish();
}

py::object loaded_packages() { return get_attr(classes().tree, KIT_NAME("loaded_packages")); }

py::object root_of(py::handle tree) { return get_attr(tree, KIT_NAME("tree")); }

namespace {

py::object tree_init(kit::Args &a) {
  share_features_with_job();
  set_attr(a[0], KIT_NAME("order"), truth(a[1]) ? a.get(1) : module_global(KIT_NAME("DEFAULT_ABSTRACT_ORDER")));
  set_attr(a[0], KIT_NAME("feature"), a[2]);
  set_attr(a[0], KIT_NAME("tree"), classes().node(a[0]));
  set_attr(a[0], KIT_NAME("pkg"), a[3]);
  return none();
}

// Called only for members the tree itself lacks: the root node's, else the package's.
py::object tree_getattr(kit::Args &a) {
  try {
    return get_attr(generic_getattr(a[0], KIT_NAME("tree")), a[1]);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  return get_attr(generic_getattr(a[0], KIT_NAME("pkg")), a[1]);
}

py::object tree_iter(kit::Args &a) { return steal_or_throw(PyObject_GetIter(root_of(a[0]).ptr())); }

py::object tree_bool(kit::Args &a) { return py::bool_(truth(root_of(a[0]))); }

py::object tree_getitem(kit::Args &a) { return get_item(root_of(a[0]), a[1]); }

py::object tree_get_create(kit::Args &a) {
  py::object root = root_of(a[0]);
  if (is_exactly(root, classes().node)) return get_create(root, a[1], a[2]);
  return get_attr(root, KIT_NAME("get_create"))(a[1], a[2]);
}

py::object tree_iter_lookup(kit::Args &a) {
  py::object root = root_of(a[0]);
  if (is_exactly(root, classes().node)) return iter_lookup(root, a[1], a[2], a[3]);
  return get_attr(root, KIT_NAME("iter_lookup"))(a[1], a[2], a[3]);
}

// Builds a tree from a decoded catalogue: one root child per entry, filled level by level from the
// entry's tokens and folders. The catalogue's own top-level keys are taken out of `contents`.
py::object tree_from_json(kit::Args &a) {
  py::handle contents = a[1];
  py::object tokens = pop(contents, KIT_NAME("tokens"), py::dict());
  py::object order = pop(contents, KIT_NAME("token_order"), module_global(KIT_NAME("DEFAULT_ABSTRACT_ORDER")));
  pop(contents, KIT_NAME("schema_version"), none());
  pop(contents, KIT_NAME("extend_info"), none());
  py::object tree = a[0](py::arg("order") = order, py::arg("feature") = a.get(3));
  py::object root = root_of(tree);
  py::object entries = steal_or_throw(PySequence_List(get_attr(contents, KIT_NAME("items"))().ptr()));
  {
    GcPause pause;
    TokenOrder levels(order_of(root));
    for (py::handle entry : entries) {
      py::object name = get_item(entry, py::int_(0));
      fill_from_json(get_create(root, name, none()), get_item(entry, py::int_(1)), name, levels, 0);
    }
  }
  if (!truth(a[2])) return tree;
  py::object module = py::module_::import("importlib").attr("import_module")(a[2]);
  py::object pkg = kit::attr_or(module, KIT_NAME("__abstract_pkg"), none());
  if (truth(pkg)) get_attr(pkg, KIT_NAME("set_defaults"))(tokens);
  return tree;
}

// The first tree made while a job's process manager exists turns the record's "features" into a
// dictionary of that manager, shared by every process of the job. A dictionary made by a thread
// that lost the race is dropped, so one shared dictionary is ever in use.
void share_features_with_job() {
  py::object record = loaded_packages();
  if (!get_item(record, KIT_NAME("features")).is_none()) return;
  py::object synchro = get_attr(module_global(KIT_NAME("runtime")), KIT_NAME("synchro"));
  if (synchro.is_none()) return;
  py::object shared = get_attr(synchro, KIT_NAME("dict"))();
  if (get_item(record, KIT_NAME("features")).is_none()) set_item(record, KIT_NAME("features"), shared);
}

}  // namespace
}  // namespace package

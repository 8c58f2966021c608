// AbstractTreeNode: one level of a token tree. Children live under plain keys (texts, None for the
// default child) in `nodes`, and under version ranges, which have no hash, in `no_hash_nodes`,
// greatest first. A node knows its path's tokens and id, iterates, merges another tree into itself
// and fills itself from a catalogue entry.
#include <algorithm>
#include <cstring>
#include <memory>

#include "package.hpp"

namespace package {
namespace {

const char *const NODE_DOC =
    "AbstractTreeNode\n\nOne level of an abstraction token tree: children keyed by token values (None for "
    "the\ndefault child, version ranges kept apart), and an optional implementation pointer.";

py::object node_init(kit::Args &a);
py::object node_from_json(kit::Args &a);
py::object node_eq(kit::Args &a);
py::object node_bool(kit::Args &a);
py::object node_len(kit::Args &a);
py::object node_setitem(kit::Args &a);
py::object node_getitem(kit::Args &a);
py::object node_iter(kit::Args &a);
py::object node_contains(kit::Args &a);
py::object node_token_tree(kit::Args &a);
py::object node_get(kit::Args &a);
py::object node_get_create(kit::Args &a);
py::object node_get_exact(kit::Args &a);
py::object node_items(kit::Args &a);
py::object node_keys(kit::Args &a);
py::object node_values(kit::Args &a);
py::object node_iter_import_paths(kit::Args &a);
py::object node_child_token_key(kit::Args &a);
py::object node_token_key(kit::Args &a);
py::object node_update(kit::Args &a);
py::object node_id_property(kit::Args &a);
py::object node_tokens_property(kit::Args &a);
py::object node_abstract_tree(kit::Args &a);
py::object node_root(kit::Args &a);
py::object node_order(kit::Args &a);
py::object node_ptr_get(kit::Args &a);
py::object node_ptr_set(kit::Args &a);
py::object node_command_property(kit::Args &a);
py::object node_token_val(kit::Args &a);
py::object node_feature(kit::Args &a);

// Private helpers, below.
py::object nodes_of(py::handle node) { return node_fields().nodes.of(node); }
py::object ranges_of(py::handle node) { return node_fields().ranges.of(node); }
Py_ssize_t depth_of(py::handle node);
void init_fields(py::handle node, py::handle parent, py::handle ptr, py::handle depth);
void store_child(py::handle node, py::handle key, py::handle child);
py::object fetch(py::handle node, py::handle key);
py::object node_tokens(py::handle node);
py::object token_tree(py::handle node);
py::list iter_import_paths(py::handle node, py::handle path);
void update(py::handle node, py::handle other);
void merge_into(py::handle child, py::handle other);
void fill_child(py::handle child, py::handle data, py::handle feature_name, const TokenOrder &order,
                Py_ssize_t depth);
void check_order_subset(py::handle node, py::handle other);
py::object kept_on_path(py::handle node, NodeField &field);
enum class View { Keys, Values, Items };
py::object children(py::handle node, View view);
py::object token_for_level(py::handle tokens, py::handle level_key);

}  // namespace

// --- module function ---------------------------------------------------------------------------

// The key under which `node` is stored among its parent's plain-key children, or None.
py::object token_val(py::handle node) { return token_val_below(node, kit::get_attr(node, KIT_NAME("parent"))); }

// The same, with the node's parent already read.
py::object token_val_below(py::handle node, py::handle parent) {
  py::object nodes = nodes_of(parent);
  if (!PyDict_Check(nodes.ptr())) nodes = py::dict(nodes);
  // Children of the base class compare by identity alone, which runs no Python code: a plain dict
  // of them is read in place.
  if (PyDict_CheckExact(nodes.ptr())) {
    PyObject *key, *child;
    Py_ssize_t pos = 0;
    bool by_identity = true;
    while (by_identity && PyDict_Next(nodes.ptr(), &pos, &key, &child)) {
      if (child == node.ptr()) return kit::borrow(key);
      by_identity = kit::is_exactly(child, classes().node);
    }
    if (by_identity) return py::none();
  }
  // A subclass's own equality may change the dictionary: walked as `nodes.items()` walks it.
  for (auto &[key, child] : kit::dict_items(nodes)) {
    if (child.ptr() == node.ptr()) return key;
    if (kit::is_exactly(child, classes().node)) continue;
    if (kit::equal(child, node)) return key;
  }
  return py::none();
}

void define_get_token_by_node(py::module_ &m) {
  kit::def(m, "_get_token_by_node", {"node"}, [](kit::Args &a) { return token_val(a[0]); });
}

// --- the class ------------------------------------------------------------------------------------

void define_tree_node(py::module_ &m) {
  kit::Class cls(m, "AbstractTreeNode", py::tuple(), NODE_DOC);
  cls.def("__init__", {"self", "parent", kit::arg("ptr", py::none()), kit::arg("depth", py::int_(-1))}, node_init);
  cls.def("_from_json", {"self", "data", "feature_name"}, node_from_json);
  cls.def("__eq__", {"self", "obj"}, node_eq);
  cls.def("__bool__", {"self"}, node_bool);
  cls.def("__len__", {"self"}, node_len);
  cls.def("__setitem__", {"self", "key", "value"}, node_setitem);
  cls.def("__getitem__", {"self", "key"}, node_getitem);
  cls.def("__iter__", {"self"}, node_iter);
  cls.def("__contains__", {"self", "o"}, node_contains);
  cls.def_property("token_tree", node_token_tree);
  cls.def("get", {"self", "key", kit::arg("default", py::none())}, node_get);
  cls.def("get_create", {"self", "key", kit::arg("ptr", py::none())}, node_get_create);
  cls.def("get_exact", {"self", "key", kit::arg("default", py::none())}, node_get_exact);
  cls.def("items", {"self"}, node_items);
  cls.def("keys", {"self"}, node_keys);
  cls.def("values", {"self"}, node_values);
  cls.def("iter_import_paths", {"self", kit::arg("path", py::str(""))}, node_iter_import_paths);
  cls.def("_set_user_tokens", {"self", "tokens"}, AbstractTreeNode_set_user_tokens);
  cls.def("iter_lookup", {"self", "tokens", kit::arg("top", py::none()), kit::arg("_loaded_ids", py::none())},
          AbstractTreeNode_iter_lookup);
  cls.def("lookup", {"self", "tokens", kit::arg("top", py::none()), kit::arg("_loaded_ids", py::none())},
          AbstractTreeNode_lookup);
  cls.def_property("child_token_key", node_child_token_key);
  cls.def_property("token_key", node_token_key);
  cls.def("update", {"self", "other"}, node_update);
  cls.def_property("id", node_id_property);
  cls.def_property("tokens", node_tokens_property);
  cls.def_property("abstract_tree", node_abstract_tree);
  cls.def_property("root", node_root);
  cls.def_property("order", node_order);
  cls.def_property("ptr", node_ptr_get, node_ptr_set);
  cls.def("load_ptr", {"self"}, AbstractTreeNode_load_ptr);
  cls.def_property("command", node_command_property);
  cls.def_property("token_val", node_token_val);
  cls.def_property("feature", node_feature);
  classes().node = cls.finish();
}

// --- functions the other files use ------------------------------------------------------------------

PyObject *NodeField::in_place(PyObject *node) {
  return known(node) && !by_class_ ? kit::cpython::own_attribute(node, keys_, slot_, name_) : nullptr;
}

PyObject *NodeField::kept(PyObject *node) {
  return known(node) ? kit::cpython::own_attribute(node, keys_, slot_, name_) : nullptr;
}

// Whether the node is of the base class and its keys' slot for the name is known.
bool NodeField::known(PyObject *node) {
  auto *type = Py_TYPE(node);
  if (type != reinterpret_cast<PyTypeObject *>(classes().node.ptr())) return false;
  if (version_ == 0 || kit::cpython::type_version(type) != version_ || kit::cpython::shared_keys(type) != keys_)
    learn(type);
  return slot_ >= 0;
}

bool NodeFields::walk_layout(PyObject *node, NodeLayout &out) {
  static NodeLayout known;  // as found for the class at its last version tag
  if (known.version && known.values_of(node)) {
    out = known;
    return true;
  }
  for (NodeField *field : {&nodes, &ranges, &depth, &ptr})
    if (!field->in_place(node)) return false;  // each field learns its slot for the class as it stands
  auto *type = Py_TYPE(node);
  const unsigned version = kit::cpython::type_version(type);
  const void *keys = kit::cpython::shared_keys(type);
  if (!nodes.fits(version, keys) || !ranges.fits(version, keys) || !depth.fits(version, keys) || !ptr.fits(version, keys))
    return false;
  known = {version, keys, nodes.slot(), ranges.slot(), depth.slot(), ptr.slot()};
  out = known;
  return out.values_of(node) != nullptr;
}

// Where the class's nodes keep the field and whether the class answers the name itself, as long
// as the class stays as it is now (its version tag tells). A name the nodes' keys do not hold yet
// is looked for again at the next read.
void NodeField::learn(PyTypeObject *type) {
  PyObject *own = kit::cpython::type_lookup(type, name_);  // gives the class a version tag
  version_ = kit::cpython::type_version(type);
  keys_ = kit::cpython::shared_keys(type);
  by_class_ = own || type->tp_getattro != PyObject_GenericGetAttr;
  slot_ = kit::cpython::shared_key_slot(keys_, name_);
  if (slot_ < 0) version_ = 0;
}

// Made by object.__new__, as a call of the class makes it (a __new__ given to the class later is not
// asked, as it never was): the interpreter then keeps the node's attributes in place beside it
// rather than in a dict of their own, so each field a walk reads costs one load fewer.
py::object make_node(py::handle parent, py::handle ptr, py::handle depth) {
  static auto *no_args = new py::tuple();
  auto *type = reinterpret_cast<PyTypeObject *>(classes().node.ptr());
  py::object node = kit::checked(PyBaseObject_Type.tp_new(type, no_args->ptr(), nullptr));
  init_fields(node, parent, ptr, depth);
  return node;
}

py::object node_ptr(py::handle node) {
  if (PyObject *kept = node_fields().ptr.in_place(node.ptr())) return kit::borrow(kept);
  py::object ptr = kit::optional_attr(node, KIT_NAME("_ptr"));
  return ptr ? ptr : py::none();
}

// Stores the pointer, then derives its dotted path: a text as it is, a class or function as
// "module.name", an instance as its module, a module as its own name.
void set_ptr(py::handle node, py::handle value) {
  kit::set_attr(node, KIT_NAME("_ptr"), value);
  py::object path;
  if (value.is_none()) {
    path = py::none();
  } else if (PyUnicode_Check(value.ptr())) {
    path = py::reinterpret_borrow<py::object>(value);
  } else {
    py::object module = kit::optional_attr(value, KIT_NAME("__module__"));
    if (module) {
      py::object name = kit::optional_attr(value, KIT_NAME("__name__"));
      path = name ? py::object(py::str(module) + py::str(".") + py::str(name)) : py::object(py::str(module));
    } else {
      path = kit::get_attr(value, KIT_NAME("__name__"));
    }
  }
  kit::set_attr(node, KIT_NAME("ptr_path"), path);
}

py::object abstract_tree_of(py::handle node) { return kept_on_path(node, node_fields().tree); }
py::object order_of(py::handle node) { return kit::get_attr(abstract_tree_of(node), KIT_NAME("order")); }
py::object feature_of(py::handle node) { return kit::get_attr(abstract_tree_of(node), KIT_NAME("feature")); }

// The token key of the level below the node, or a sentinel for the level of the top keys and the
// level below the last token.
py::object child_token_key(py::handle node) {
  Py_ssize_t depth = depth_of(node);
  py::object order = order_of(node);
  Py_ssize_t n = kit::length(order);
  if (depth == n) return py::str("ORDER_END");
  if (n == 0) return py::none();
  if (depth == -1) return py::str("ORDER_START");
  return kit::get_item(order, py::int_(depth));
}

// The values of `tokens` joined with "|", a false value giving an empty field.
py::object node_id(py::handle node) {
  std::vector<py::object> fields(static_cast<size_t>(kit::length(order_of(node))), py::none());
  if (!id_fields_by_depth(node, fields)) {
    py::object tokens = node_tokens(node);
    fields.clear();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tokens.ptr(), &pos, &key, &value)) fields.push_back(py::reinterpret_borrow<py::object>(value));
  }
  return join_id(fields);
}

py::object join_id(const std::vector<py::object> &fields) { return join_id_with(fields, fields.size(), py::handle()); }

// A field's text in an id: a true value's text, else empty. A text is its own text.
py::object id_field_text(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return kit::borrow(value);
  if (value.is_none() || !kit::truth(value)) return kit::borrow(KIT_NAME(""));
  return kit::text(value);
}

py::object join_id_with(const std::vector<py::object> &fields, size_t slot, py::handle value) {
  std::vector<py::object> texts;
  texts.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) texts.push_back(id_field_text(i == slot ? value : py::handle(fields[i])));
  static_assert(sizeof(py::object) == sizeof(PyObject *), "py::object holds one pointer");
  return kit::checked(kit::cpython::join_array(KIT_NAME("|").ptr(), reinterpret_cast<PyObject *const *>(texts.data()),
                                               static_cast<Py_ssize_t>(texts.size())));
}

namespace {

// A field's text as a plain ASCII text, when it is one without running any code: a plain text, or
// None for the empty field. Null for anything else.
PyObject *ascii_field(PyObject *value) {
  if (value == Py_None) return KIT_NAME("").ptr();
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value) && PyUnicode_IS_ASCII(value)) return value;
  return nullptr;
}

// Whether an ASCII text reads as the fields joined with "|", compared in place.
bool reads_as_joined(PyObject *text, PyObject *const *pieces, size_t count, Py_ssize_t joined_length) {
  if (PyUnicode_GET_LENGTH(text) != joined_length) return false;
  const char *at = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text));
  for (size_t i = 0; i < count; ++i) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(pieces[i]);
    if (n && std::memcmp(at, PyUnicode_1BYTE_DATA(pieces[i]), static_cast<size_t>(n)) != 0) return false;
    at += n;
    if (i + 1 < count && *at++ != '|') return false;
  }
  return true;
}

}  // namespace

// `join_id_with(fields, slot, value) in ids` without making the id, for a plain list of plain ASCII
// texts and fields that are plain ASCII texts or None: comparing such texts runs no code, so the
// list cannot change meanwhile and the answer is the `in` test's. Empty for any other kind.
std::optional<bool> ids_hold_joined(py::handle ids, const std::vector<py::object> &fields, size_t slot,
                                    py::handle value) {
  constexpr size_t MOST_FIELDS = 16;
  if (!PyList_CheckExact(ids.ptr()) || fields.size() > MOST_FIELDS || fields.empty()) return std::nullopt;
  PyObject *pieces[MOST_FIELDS];
  Py_ssize_t joined_length = static_cast<Py_ssize_t>(fields.size()) - 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    pieces[i] = ascii_field(i == slot ? value.ptr() : fields[i].ptr());
    if (!pieces[i]) return std::nullopt;
    joined_length += PyUnicode_GET_LENGTH(pieces[i]);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
    PyObject *text = PyList_GET_ITEM(ids.ptr(), i);
    if (!ascii_field(text) || text == Py_None) return std::nullopt;
    if (reads_as_joined(text, pieces, fields.size(), joined_length)) return true;
  }
  return false;
}

// The id's fields by order position, read from the parents' depths. Only for a path of plain
// nodes within the token levels; false leaves the general form of `tokens` to decide.
bool id_fields_by_depth(py::handle node, std::vector<py::object> &fields) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(fields.size());
  py::object current = py::reinterpret_borrow<py::object>(node);
  for (;;) {
    py::object parent = node_fields().parent.of(current);
    if (!kit::is_exactly(parent, classes().node)) return false;
    Py_ssize_t depth = depth_of(parent);
    if (depth == -1 && n > 0) return true;  // the level of the top keys
    if (depth < 0 || depth >= n) return false;
    fields[depth] = token_val_below(current, parent);
    current = parent;
  }
}

py::object node_command(py::handle node) {
  py::object result = py::none();
  py::object current = py::reinterpret_borrow<py::object>(node);
  for (;;) {
    py::object parent = kit::get_attr(current, KIT_NAME("parent"));
    if (!is_node(parent)) return result;
    result = token_val(current);
    current = parent;
  }
}

// The child under exactly this key: a plain value never reaches a range key here.
py::object get_exact(py::handle node, py::handle key, py::handle fallback) {
  PyObject *child = nullptr;
  py::object nodes = nodes_of(node);
  if (PyDict_Check(nodes.ptr())) {
    child = PyDict_GetItemWithError(nodes.ptr(), key.ptr());
    if (child) return py::reinterpret_borrow<py::object>(child);
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
  } else {
    try {
      return kit::get_item(nodes, key);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  py::object ranges = ranges_of(node);
  for (Py_ssize_t i = 0; i < kit::length(ranges); ++i) {
    py::object pair = kit::get_item(ranges, py::int_(i));
    py::object stored = kit::get_item(pair, py::int_(0));
    bool same_kind = kit::is_instance(key, reinterpret_cast<PyObject *>(Py_TYPE(stored.ptr())));
    if (same_kind && kit::equal(key, stored)) return kit::get_item(pair, py::int_(1));
  }
  return py::reinterpret_borrow<py::object>(fallback);
}

// Finds the child under exactly `key`, creating it one level deeper when missing; a non-empty
// `ptr` replaces the found child's pointer.
py::object get_create(py::handle node, py::handle key, py::handle ptr) {
  py::object child = get_exact(node, key, py::none());
  if (child.is_none()) {
    child = make_node(node, ptr, py::int_(depth_of(node) + 1));
    if (kit::is_exactly(node, classes().node))
      store_child(node, key, child);
    else
      kit::set_item(node, key, child);
    return child;
  }
  if (kit::truth(ptr)) kit::set_attr(child, KIT_NAME("ptr"), ptr);
  return child;
}

// Fills the subtree below the node from one catalogue entry.
void from_json(py::handle node, py::handle data, py::handle feature_name) {
  fill_from_json(node, data, feature_name, TokenOrder(order_of(node)), depth_of(node));
}

TokenOrder::TokenOrder(py::object order) : list(std::move(order)) {
  for (py::handle key : list) keys.push_back(py::reinterpret_borrow<py::object>(key));
}

// The key at a position, with the list's own indexing (negative positions count from the end).
const py::object &TokenOrder::at(Py_ssize_t position) const {
  Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
  if (position < 0) position += n;
  if (position < 0 || position >= n) kit::raise(PyExc_IndexError, "list index out of range");
  return keys[position];
}

// While the entry's tokens name a key at or below this level, the data goes down one level (the
// default child where this level's key is not named); then the node takes its pointer and folders.
void fill_from_json(py::handle node, py::handle data, py::handle feature_name, const TokenOrder &order,
                    Py_ssize_t depth) {
  kit::RecursionGuard guard(" while loading a catalogue");
  py::object tokens = kit::subscript_or_empty(data, KIT_NAME("tokens"));
  if (!tokens) tokens = py::dict();
  Py_ssize_t n = static_cast<Py_ssize_t>(order.keys.size());
  for (Py_ssize_t i = depth < 0 ? std::max<Py_ssize_t>(n + depth, 0) : depth; i < n; ++i) {
    if (!kit::contains(tokens, order.keys[i])) continue;
    py::object value = token_for_level(tokens, order.at(depth));
    fill_child(get_create(node, value, py::none()), data, feature_name, order, depth + 1);
    return;
  }
  py::object own = py::reinterpret_borrow<py::object>(data);
  if (py::object com = kit::subscript_or_empty(own, KIT_NAME("com"))) own = com;
  if (kit::contains(own, KIT_NAME("package")) && kit::contains(own, KIT_NAME("module_name"))) {
    py::object cls = kit::subscript_or_empty(own, KIT_NAME("class"));
    if (!cls) cls = py::reinterpret_borrow<py::object>(feature_name);
    py::str dot(".");
    set_ptr(node, py::str(kit::get_item(own, KIT_NAME("package"))) + dot +
                      py::str(kit::get_item(own, KIT_NAME("module_name"))) + dot + py::str(cls));
  }
  py::object folders = kit::subscript_or_empty(own, KIT_NAME("folders"));
  if (!folders) return;
  py::object items = kit::new_list(kit::get_attr(folders, KIT_NAME("items"))());
  for (py::handle pair : items) {
    py::object folder = kit::get_item(pair, py::int_(1));
    py::object folder_tokens = kit::subscript_or_empty(folder, KIT_NAME("tokens"));
    const py::object &level_key = order.at(depth);
    py::object value =
        folder_tokens && !folder_tokens.is_none() ? token_for_level(folder_tokens, level_key) : py::none();
    fill_child(get_create(node, value, py::none()), folder, feature_name, order, depth + 1);
  }
}

namespace {

// --- structure and child access -------------------------------------------------------------------

// AbstractTreeNode(parent, ptr=None, depth=-1)
struct InitArg {
  enum : size_t { kSelf, kParent, kPtr, kDepth };
};

py::object node_init(kit::Args &a) {
  py::handle self = a[InitArg::kSelf];
  kit::set_attr(self, KIT_NAME("ptr"), a[InitArg::kPtr]);
  kit::set_attr(self, KIT_NAME("parent"), a[InitArg::kParent]);
  kit::set_attr(self, KIT_NAME("depth"), a[InitArg::kDepth]);
  kit::set_attr(self, KIT_NAME("nodes"), py::dict());
  kit::set_attr(self, KIT_NAME("no_hash_nodes"), py::list());
  return py::none();
}

py::object node_from_json(kit::Args &a) {
  from_json(a[0], a[1], a[2]);
  return py::none();
}

// A node equals a text that is its pointer's dotted path, and another node only when it is that node.
py::object node_eq(kit::Args &a) {
  if (PyUnicode_Check(a[1].ptr()))
    return kit::rich_compare(kit::get_attr(a[0], KIT_NAME("ptr_path")), a[1], Py_EQ);
  if (is_node(a[1])) return py::bool_(a[0].ptr() == a[1].ptr());
  return py::bool_(false);
}

py::object node_bool(kit::Args &a) { return py::bool_(kit::truth(nodes_of(a[0])) || kit::truth(ranges_of(a[0]))); }

py::object node_len(kit::Args &a) { return py::int_(kit::length(nodes_of(a[0])) + kit::length(ranges_of(a[0]))); }

py::object node_setitem(kit::Args &a) {
  store_child(a[0], a[1], a[2]);
  return py::none();
}

py::object node_getitem(kit::Args &a) { return fetch(a[0], a[1]); }

py::object node_iter(kit::Args &a) { return children(a[0], View::Keys); }

py::object node_contains(kit::Args &a) {
  try {
    fetch(a[0], a[1]);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
    return py::bool_(false);
  }
  return py::bool_(true);
}

py::object node_token_tree(kit::Args &a) { return token_tree(a[0]); }

py::object node_get(kit::Args &a) {
  try {
    return fetch(a[0], a[1]);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
    return a.get(2);
  }
}

py::object node_get_create(kit::Args &a) { return get_create(a[0], a[1], a[2]); }

py::object node_get_exact(kit::Args &a) { return get_exact(a[0], a[1], a[2]); }

py::object node_items(kit::Args &a) { return children(a[0], View::Items); }

py::object node_keys(kit::Args &a) { return children(a[0], View::Keys); }

py::object node_values(kit::Args &a) { return children(a[0], View::Values); }

py::object node_iter_import_paths(kit::Args &a) { return iter_import_paths(a[0], a[1]); }

py::object node_child_token_key(kit::Args &a) { return child_token_key(a[0]); }

py::object node_token_key(kit::Args &a) {
  Py_ssize_t depth = depth_of(a[0]);
  if (depth - 1 < 0) return py::none();
  return kit::get_item(order_of(a[0]), py::int_(depth - 1));
}

py::object node_update(kit::Args &a) {
  update(a[0], a[1]);
  return py::none();
}

py::object node_id_property(kit::Args &a) { return node_id(a[0]); }

py::object node_tokens_property(kit::Args &a) { return node_tokens(a[0]); }

py::object node_abstract_tree(kit::Args &a) { return abstract_tree_of(a[0]); }

py::object node_root(kit::Args &a) { return kept_on_path(a[0], node_fields().root); }

py::object node_order(kit::Args &a) { return order_of(a[0]); }

py::object node_ptr_get(kit::Args &a) { return node_ptr(a[0]); }

py::object node_ptr_set(kit::Args &a) {
  set_ptr(a[0], a[1]);
  return py::none();
}

py::object node_command_property(kit::Args &a) { return node_command(a[0]); }

py::object node_token_val(kit::Args &a) { return token_val(a[0]); }

py::object node_feature(kit::Args &a) { return feature_of(a[0]); }

// --- private helpers ---------------------------------------------------------------------------------

Py_ssize_t depth_of(py::handle node) {
  Py_ssize_t depth = PyLong_AsSsize_t(node_fields().depth.of(node).ptr());
  if (depth == -1 && PyErr_Occurred()) throw py::error_already_set();
  return depth;
}

void init_fields(py::handle node, py::handle parent, py::handle ptr, py::handle depth) {
  set_ptr(node, ptr);
  kit::set_attr(node, KIT_NAME("parent"), parent);
  kit::set_attr(node, KIT_NAME("depth"), depth);
  kit::set_attr(node, KIT_NAME("nodes"), py::dict());
  kit::set_attr(node, KIT_NAME("no_hash_nodes"), py::list());
}

// Sorts range pairs greatest key first; list.sort is stable, also in reverse.
void sort_ranges(py::handle ranges) {
  static auto *by_key = new py::object(py::module_::import("operator").attr("itemgetter")(0));
  kit::get_attr(ranges, KIT_NAME("sort"))(py::arg("key") = *by_key, py::arg("reverse") = true);
}

// node[key] = child: a hashable key goes into `nodes`; one the dictionary refuses as unhashable is a
// range key, which replaces an equal stored range or joins the list, kept greatest first.
void store_child(py::handle node, py::handle key, py::handle child) {
  py::object nodes = nodes_of(node);
  if (PyObject_SetItem(nodes.ptr(), key.ptr(), child.ptr()) == 0) return;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object ranges = ranges_of(node);
  py::tuple pair = py::make_tuple(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(child));
  Py_ssize_t n = kit::length(ranges);
  Py_ssize_t i = 0;
  for (; i < n; ++i)
    if (kit::equal(key, kit::get_item(kit::get_item(ranges, py::int_(i)), py::int_(0)))) break;
  if (i < n) {
    kit::set_item(ranges, py::int_(i), pair);
  } else {
    kit::append(ranges, pair);
  }
  sort_ranges(ranges);
}

// node[key]: the plain child, else the first (greatest) range that compares equal to the key; a miss
// raises the dictionary's own error (KeyError for a plain key, TypeError for an unhashable one).
py::object fetch(py::handle node, py::handle key) {
  py::object nodes = nodes_of(node);
  std::unique_ptr<py::error_already_set> miss;
  if (PyDict_Check(nodes.ptr())) {
    PyObject *child = PyDict_GetItemWithError(nodes.ptr(), key.ptr());
    if (child) return py::reinterpret_borrow<py::object>(child);
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      miss = std::make_unique<py::error_already_set>();
    }
  } else {
    PyObject *child = PyObject_GetItem(nodes.ptr(), key.ptr());
    if (child) return py::reinterpret_steal<py::object>(child);
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      throw py::error_already_set();
    miss = std::make_unique<py::error_already_set>();
  }
  py::object ranges = ranges_of(node);
  for (Py_ssize_t i = 0; i < kit::length(ranges); ++i) {
    py::object pair = kit::get_item(ranges, py::int_(i));
    if (kit::equal(key, kit::get_item(pair, py::int_(0)))) return kit::get_item(pair, py::int_(1));
  }
  if (miss) throw *miss;
  kit::raise(PyExc_KeyError, py::make_tuple(kit::borrow(key)));
}

// Token key -> token value along the node's path, the tree's order first.
py::object node_tokens(py::handle node) {
  py::dict tokens;
  for (py::handle key : order_of(node)) tokens[key] = py::none();
  py::object current = py::reinterpret_borrow<py::object>(node);
  while (is_node(current)) {
    py::object parent = kit::get_attr(current, KIT_NAME("parent"));
    py::object key = is_node(parent) ? child_token_key(parent) : kit::get_attr(parent, KIT_NAME("child_token_key"));
    if (kit::text_equals(key, "ORDER_START")) break;
    py::object value = token_val(current);
    tokens[key] = value;
    current = parent;
  }
  return std::move(tokens);
}

py::object token_tree(py::handle node) {
  kit::RecursionGuard guard;
  py::dict result;
  py::object nodes = nodes_of(node);
  py::object values = kit::new_list(kit::get_attr(nodes, KIT_NAME("values"))());
  for (py::handle child : values) {
    py::object path = kit::get_attr(child, KIT_NAME("ptr_path"));
    py::object entry = kit::subscript_or_empty(result, path);
    if (!entry) {
      entry = py::dict();
      result[path] = entry;
    }
    py::object below =
        kit::is_exactly(child, classes().node) ? token_tree(child) : kit::get_attr(child, KIT_NAME("token_tree"));
    kit::get_attr(entry, KIT_NAME("update"))(below);
  }
  return std::move(result);
}

py::list iter_import_paths(py::handle node, py::handle path) {
  kit::RecursionGuard guard;
  py::list paths;
  if (kit::truth(node_ptr(node))) paths.append(path);
  bool top = !kit::truth(path);
  py::object keys = kit::new_list(children(node, View::Keys));
  for (py::handle key : keys) {
    py::object sub = top ? py::str(key) : py::str(path) + py::str(".") + py::str(key);
    py::object child = get_exact(node, key, py::none());
    py::object below = kit::is_exactly(child, classes().node)
                           ? iter_import_paths(child, sub)
                           : kit::get_attr(child, KIT_NAME("iter_import_paths"))(sub);
    kit::get_attr(paths, KIT_NAME("extend"))(below);
  }
  return paths;
}

// The other order must be an ordered subset of this one.
void check_order_subset(py::handle node, py::handle other) {
  py::object mine = order_of(node), theirs = kit::get_attr(other, KIT_NAME("order"));
  if (!kit::truth(kit::rich_compare(mine, theirs, Py_NE))) return;
  Py_ssize_t previous = -1;
  for (py::handle key : theirs) {
    Py_ssize_t position = kit::get_attr(mine, KIT_NAME("index"))(key).cast<Py_ssize_t>();
    if (position < previous) {
      kit::raise_message(PyExc_TypeError, kit::format("Cannot update AbstractTreeNode, orders do not match\n{!s} not a "
                                                      "subset of \n{!s}",
                                                      theirs, mine));
    }
    previous = position;
  }
}

// Merges `other` and everything below it into this node; levels that the other order lacks are
// filled with default children until the two levels meet.
void update(py::handle node, py::handle other) {
  kit::RecursionGuard guard(" while merging trees");
  check_order_subset(node, other);
  py::object theirs = kit::get_attr(other, KIT_NAME("child_token_key"));
  py::object mine = child_token_key(node);
  if (kit::equal(theirs, mine)) {
    py::object ptr = kit::get_attr(other, KIT_NAME("ptr"));
    if (kit::truth(ptr)) kit::set_attr(node, KIT_NAME("ptr"), ptr);
    py::object keys = kit::new_list(other);
    for (py::handle key : keys) {
      py::object child = get_create(node, key, py::none());
      merge_into(child, kit::get_attr(other, KIT_NAME("get_exact"))(key));
    }
    return;
  }
  if (depth_of(node) == -1) return;
  if (kit::text_equals(theirs, "ORDER_END")) return;
  py::object order = order_of(node);
  Py_ssize_t their_position = kit::get_attr(order, KIT_NAME("index"))(theirs).cast<Py_ssize_t>();
  Py_ssize_t my_position = kit::get_attr(order, KIT_NAME("index"))(mine).cast<Py_ssize_t>();
  if (my_position < their_position) merge_into(get_create(node, py::none(), py::none()), other);
}

// A child of a subclass merges and fills itself in its own way; a base-class child natively.
void merge_into(py::handle child, py::handle other) {
  if (kit::is_exactly(child, classes().node)) return update(child, other);
  kit::get_attr(child, KIT_NAME("update"))(other);
}

void fill_child(py::handle child, py::handle data, py::handle feature_name, const TokenOrder &order,
                Py_ssize_t depth) {
  if (kit::is_exactly(child, classes().node)) return fill_from_json(child, data, feature_name, order, depth);
  kit::get_attr(child, KIT_NAME("_from_json"))(data, feature_name);
}

// A value computed once along the path up to the tree and kept in each node's __dict__ (the tree
// itself for `abstract_tree`; `root` is the same object). A value kept already is read where the
// node keeps it, without asking for its __dict__.
py::object kept_on_path(py::handle node, NodeField &field) {
  if (PyObject *kept = field.kept(node.ptr())) return kit::borrow(kept);
  kit::RecursionGuard guard(" while finding a node's tree");  // a chain of parents that loops
  py::handle name = field.name();
  py::object dict = kit::checked(PyObject_GenericGetDict(node.ptr(), nullptr));
  if (py::object kept = kit::subscript_or_empty(dict, name)) return kept;
  py::object parent = kit::get_attr(node, KIT_NAME("parent"));
  py::object value = is_node(parent) ? kept_on_path(parent, field) : parent;
  kit::set_item(dict, name, value);
  return value;
}

// Lazy views over the children: plain keys in insertion order, then the range pairs in list order.
// The containers are read as the view advances; nothing is copied.
py::object children(py::handle node, View view) {
  struct State {
    py::object node, plain, ranges;
    Py_ssize_t index = 0;
    bool plain_done = false;
    int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, node, plain, ranges); }
  };
  auto walk = std::make_shared<State>();
  walk->node = py::reinterpret_borrow<py::object>(node);
  return kit::generator(walk, [view](State &state, py::object &out) {
    if (!state.plain_done) {
      if (!state.plain) {
        py::object nodes = nodes_of(state.node);
        py::object source = view == View::Keys     ? nodes
                            : view == View::Values ? kit::get_attr(nodes, KIT_NAME("values"))()
                                                   : kit::get_attr(nodes, KIT_NAME("items"))();
        state.plain = kit::checked(PyObject_GetIter(source.ptr()));
      }
      if ((out = kit::next_or_empty(state.plain))) return true;
      state.plain_done = true;
      state.ranges = ranges_of(state.node);
    }
    if (state.index >= kit::length(state.ranges)) return false;
    py::object pair = kit::get_item(state.ranges, py::int_(state.index++));
    out = view == View::Items ? pair : kit::get_item(pair, py::int_(view == View::Keys ? 0 : 1));
    return true;
  });
}

// The child key of a level: the token's value for the level key (None when not named); a mapping
// is a version range as the catalogue writes one.
py::object token_for_level(py::handle tokens, py::handle level_key) {
  py::object value = kit::get_or(tokens, level_key);
  if (!PyDict_Check(value.ptr())) return value;
  // Read by its interned name, as the lookup walk reads the module's globals: once per range folder.
  py::object version_range = kit::global(KIT_NAME("VersionRange"));
  return kit::get_attr(version_range, KIT_NAME("from_dict"))(value);
}

}  // namespace
}  // namespace package

// Shared declarations of the abstraction package module (skelda.abstract.package): the class
// objects made at import and the functions one source file of the module offers the others. The C
// API is used through the kit's vocabulary (kit/capi.hpp).
#pragma once

#include <optional>
#include <vector>

#include "kit/kit.hpp"

namespace package {
namespace py = pybind11;

// --- the module's classes, set once at import ---------------------------------------------------
// An object whose type is exactly one of these classes has the native members, which the module
// then calls directly (kit::is_exactly) instead of through the object.

struct Classes {
  py::object node;     // AbstractTreeNode
  py::object tree;     // AbstractTree
  py::object package;  // AbstractPackage
};
inline Classes &classes() {
  static auto *held = new Classes();
  return *held;
}

// node.<name> for a node of the base class, read where the interpreter keeps the node's attributes
// (in place, or in a plain dict of its own, as a tree's root has) while the class answers the name
// with no attribute of its own (no property, no getattr hook): what the generic lookup finds, without
// looking the name up in the class and the node's keys at every read. Any other node, class or
// storage, and a missing field, are read through getattr.
class NodeField {
 public:
  explicit NodeField(py::handle name) : name_(name.ptr()) {}
  py::object of(py::handle node) {
    if (PyObject *value = in_place(node.ptr())) return py::reinterpret_borrow<py::object>(value);
    return kit::get_attr(node, name_);
  }
  // The field as the node keeps it (borrowed), or null when it must be read through getattr.
  PyObject *in_place(PyObject *node);
  // `vars(node).get(name)` for a node of the base class whose attributes the interpreter keeps in
  // place or in a plain dict (borrowed), whatever the class answers for the name; null when absent or
  // kept otherwise.
  PyObject *kept(PyObject *node);
  py::handle name() const { return name_; }
  // Whether the field is known to be kept in place, at `slot()`, by nodes of the class as it stands
  // at this version tag with these shared keys, the class answering the name with nothing of its own.
  bool fits(unsigned version, const void *keys) const {
    return version_ != 0 && version_ == version && keys_ == keys && !by_class_;
  }
  Py_ssize_t slot() const { return slot_; }

 private:
  bool known(PyObject *node);
  void learn(PyTypeObject *type);
  PyObject *name_;
  unsigned version_ = 0;  // the class's version tag when the slot was found; 0: not known
  const void *keys_ = nullptr;
  Py_ssize_t slot_ = -1;
  bool by_class_ = false;  // the class answers the name (a descriptor, its own getattr)
};

// Where nodes of the base class keep the fields a walk reads at every node, for the class as it
// stood at one version tag with one set of shared keys.
struct NodeLayout {
  unsigned version = 0;
  const void *keys = nullptr;
  Py_ssize_t nodes = -1, ranges = -1, depth = -1, ptr = -1;
  // The node's fields by those slots (borrowed; a slot may be empty), when it is a node of the base
  // class laid out so; null otherwise.
  PyObject *const *values_of(PyObject *node) const {
    auto *type = Py_TYPE(node);
    if (type != reinterpret_cast<PyTypeObject *>(classes().node.ptr()) || kit::cpython::type_version(type) != version ||
        kit::cpython::shared_keys(type) != keys)
      return nullptr;
    return kit::cpython::values_in_place(node, keys);
  }
};

// The fields the walks read at every node.
struct NodeFields {
  NodeField nodes{KIT_NAME("nodes")}, ranges{KIT_NAME("no_hash_nodes")}, depth{KIT_NAME("depth")},
      ptr{KIT_NAME("_ptr")}, parent{KIT_NAME("parent")}, tree{KIT_NAME("abstract_tree")}, root{KIT_NAME("root")};

  // A node's child containers and depth (borrowed), as `of` reads each, read at once where all three
  // are kept in place: the node's class and storage are checked once for the three. False when any
  // of them is to be read otherwise (through `of`).
  bool level_in_place(PyObject *node, PyObject *&nodes_out, PyObject *&ranges_out, PyObject *&depth_out) const {
    auto *type = Py_TYPE(node);
    if (type != reinterpret_cast<PyTypeObject *>(classes().node.ptr())) return false;
    const unsigned version = kit::cpython::type_version(type);
    const void *keys = kit::cpython::shared_keys(type);
    if (!nodes.fits(version, keys) || !ranges.fits(version, keys) || !depth.fits(version, keys)) return false;
    PyObject *const *values = kit::cpython::values_in_place(node, keys);
    if (!values) return false;
    nodes_out = values[nodes.slot()];
    ranges_out = values[ranges.slot()];
    depth_out = values[depth.slot()];
    return nodes_out && ranges_out && depth_out;
  }
  // The layout of the node's class, when the node is of the base class and all four fields a walk
  // reads (nodes, no_hash_nodes, depth, _ptr) are kept in place, at slots known for the class as it
  // stands.
  bool walk_layout(PyObject *node, NodeLayout &out);
};
inline NodeFields &node_fields() {
  static auto *held = new NodeFields();
  return *held;
}

// isinstance(obj, AbstractTreeNode): a subclass's node, or an object that claims the class, takes
// part in a tree as a node.
inline bool is_node(py::handle obj) { return kit::is_instance(obj, classes().node); }

// --- node.cpp: structure, identity and child access of AbstractTreeNode -----------------------

void define_get_token_by_node(py::module_ &m);
void define_tree_node(py::module_ &m);

// A new base-class node, created as the constructor would with these keyword values.
py::object make_node(py::handle parent, py::handle ptr, py::handle depth);
py::object node_ptr(py::handle node);
void set_ptr(py::handle node, py::handle value);
py::object abstract_tree_of(py::handle node);
py::object order_of(py::handle node);
py::object feature_of(py::handle node);
py::object child_token_key(py::handle node);
py::object token_val(py::handle node);
py::object token_val_below(py::handle node, py::handle parent);  // token_val with node.parent read
py::object node_id(py::handle node);
// The fields of a node's id by order position, when its path is one of plain nodes within the token
// levels (false otherwise: its `tokens` then decide); and the id made of such fields.
bool id_fields_by_depth(py::handle node, std::vector<py::object> &fields);
py::object join_id(const std::vector<py::object> &fields);
// The same id with `value` in place of the field at `slot`.
py::object join_id_with(const std::vector<py::object> &fields, size_t slot, py::handle value);
// Whether `ids` holds the id join_id_with would make, answered without making it where the kinds
// allow (empty otherwise).
std::optional<bool> ids_hold_joined(py::handle ids, const std::vector<py::object> &fields, size_t slot,
                                    py::handle value);
py::object node_command(py::handle node);
py::object get_exact(py::handle node, py::handle key, py::handle fallback);
py::object get_create(py::handle node, py::handle key, py::handle ptr);
void from_json(py::handle node, py::handle data, py::handle feature_name);
// A tree's token order, read once for a whole catalogue.
struct TokenOrder {
  explicit TokenOrder(py::object order);
  const py::object &at(Py_ssize_t position) const;
  py::object list;
  std::vector<py::object> keys;
};
void fill_from_json(py::handle node, py::handle data, py::handle feature_name, const TokenOrder &order,
                    Py_ssize_t depth);

// --- walk.cpp: the lookup walk, revision choice and pointer loading ---------------------------

py::object iter_lookup(py::handle node, py::handle tokens, py::handle top, py::handle loaded_ids);
void set_user_tokens(py::handle node, py::handle tokens);
py::object load_ptr(py::handle node);
py::object AbstractTreeNode_set_user_tokens(kit::Args &a);
py::object AbstractTreeNode_iter_lookup(kit::Args &a);
py::object AbstractTreeNode_lookup(kit::Args &a);
py::object AbstractTreeNode_load_ptr(kit::Args &a);
void define_stock_namespace();

// --- node_ids.cpp: `_get_node_ids` and its memo ----------------------------------------------

void define_node_ids(py::module_ &m);
// The memo's answer for (top, feature) while `get_node_ids` is the module's own memo; an empty
// object otherwise (the caller then calls it).
py::object memoised_node_ids(py::handle get_node_ids, py::handle top, py::handle feature);

// --- tree.cpp: AbstractTree and catalogue loading ---------------------------------------------

void define_tree(py::module_ &m);
// The record of loaded packages, as the class holds it now.
py::object loaded_packages();
// The root node of a tree (its `tree` member).
py::object root_of(py::handle tree);
// tree.<name> (a name made by KIT_NAME, which lives as long as the module), read from the tree's own
// dict while its class is the stock one and answers no such name.
py::object tree_field(py::handle tree, py::handle name);

// --- abstract_package.cpp and discovery.cpp: AbstractPackage ---------------------------------

void define_package(py::module_ &m);
py::object AbstractPackage_paths(kit::Args &a);
py::object AbstractPackage_learn(kit::Args &a);
void define_discovery(py::module_ &m);

}  // namespace package

// Shared declarations of the abstraction package module (skelda.abstract.package): the class
// objects made at import, small helpers over the C API, and the functions one source file of the
// module offers the others.
#pragma once

#include <utility>
#include <vector>

#include "kit/kit.hpp"

namespace package {
namespace py = pybind11;

// --- the module's classes, set once at import ---------------------------------------------------

struct Classes {
  py::object node;     // AbstractTreeNode
  py::object tree;     // AbstractTree
  py::object package;  // AbstractPackage
};
inline Classes &classes() {
  static auto *held = new Classes();
  return *held;
}

// isinstance(obj, AbstractTreeNode)
inline bool is_node(py::handle obj) {
  int r = PyObject_IsInstance(obj.ptr(), classes().node.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// type(obj) is exactly the class: its members are the native ones, so they may be called directly.
inline bool is_exactly(py::handle obj, const py::object &cls) {
  return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// --- thin helpers over the C API ----------------------------------------------------------------

inline py::object steal_or_throw(PyObject *v) {
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}
inline py::object get_attr(py::handle obj, py::handle name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
using kit::truth;
// obj.name, or a null object when it has none. The common types answer a miss without making an
// AttributeError, which matters where a miss is the usual answer; other errors propagate.
inline py::object optional_attr(py::handle obj, py::handle name) {
  PyObject *v = nullptr;
  if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}
using kit::contains;
// A text equal to the given one (a text subtype included).
inline bool is_text(py::handle obj, const char *text) {
  return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}
// `a == b` as the expression evaluates it (no identity shortcut).
inline bool equals(py::handle a, py::handle b) {
  return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}
inline py::object get_item(py::handle obj, py::handle key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
using kit::find;  // mapping[key], or a null object when the key is missing
[[noreturn]] inline void raise_key_error(py::handle key) {
  kit::raise(PyExc_KeyError, py::make_tuple(py::reinterpret_borrow<py::object>(key)));
}
inline py::object none() { return py::none(); }
// A message whose "{!s}" fields take the text forms of the arguments. It stays Python text
// throughout, so any text (one with surrogates from an undecodable file name included) reaches it.
template <typename... Args>
py::str message(const char *format, Args &&...args) {
  return py::str(format).format(std::forward<Args>(args)...);
}
[[noreturn]] inline void raise_message(py::handle type, py::handle text) {
  kit::raise(type, py::make_tuple(py::reinterpret_borrow<py::object>(text)));
}
// A module global read at call time, so a job (or a test) may replace it.
inline py::object module_global(py::handle name) { return get_attr(kit::this_module(), name); }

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
py::object node_id(py::handle node);
// The fields of a node's id by order position, when its path is one of plain nodes within the token
// levels (false otherwise: its `tokens` then decide); and the id made of such fields.
bool id_fields_by_depth(py::handle node, std::vector<py::object> &fields);
py::object join_id(const std::vector<py::object> &fields);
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
void define_get_node_ids(py::module_ &m);

// --- tree.cpp: AbstractTree and catalogue loading ---------------------------------------------

void define_tree(py::module_ &m);
// The record of loaded packages, as the class holds it now.
py::object loaded_packages();
// The root node of a tree (its `tree` member).
py::object root_of(py::handle tree);

// --- abstract_package.cpp and discovery.cpp: AbstractPackage ---------------------------------

void define_package(py::module_ &m);
py::object AbstractPackage_paths(kit::Args &a);
py::object AbstractPackage_learn(kit::Args &a);
void define_discovery(py::module_ &m);

}  // namespace package

// The size of a tree of dicts, lists and tuples counted as if every shared node were copied, and the
// bound that keeps a loaded document's aliases from multiplying it.
//
// A YAML loader builds an alias as the very object its anchor made, so a few hundred bytes of nested
// anchors ("a: &a [x, x, ...]", "b: &b [*a, *a, ...]", ...) load as a small tree in which each level
// is shared many times. Whatever cannot share nodes (a JSON text, a converted copy, a dump without
// anchors) then writes it out in full: billions of nodes. These counts see that before the work.
//
//   kit::own_nodes(tree)                    // the nodes the tree itself holds
//   kit::expanded_nodes(tree, limit)        // the nodes of its copy without sharing; limit + 1 past it
//   kit::check_alias_expansion(document, file)  // ValueError naming the file past the bound
//
// A node is a container (dict, list or tuple, subclasses included, told by their real type) or an
// entry of one that is no container. A dict's values are its entries; its keys come with them.
// Neither walk runs Python code, and each visits every distinct container once.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/capi.hpp"
#include "kit/module.hpp"

namespace kit {
namespace py = pybind11;

namespace detail {

inline bool is_tree_container(PyObject *node) { return PyDict_Check(node) || PyList_Check(node) || PyTuple_Check(node); }

// Calls `visit(entry)` for each entry of a container, in order. No Python code runs, so the
// container cannot change under the walk.
template <class Visit>
void for_each_entry(PyObject *container, Visit &&visit) {
  if (PyDict_Check(container)) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(container, &position, &key, &value)) visit(value);
  } else if (PyList_Check(container)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) visit(PyList_GET_ITEM(container, i));
  } else {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(container); ++i) visit(PyTuple_GET_ITEM(container, i));
  }
}

constexpr const char *kCountingWhere = " while counting a document's nodes";

// Each distinct container once, with its entries that are no container.
class OwnNodes {
 public:
  Py_ssize_t count(PyObject *node) {
    if (!is_tree_container(node)) return 1;
    walk(node);
    return total_;
  }

 private:
  void walk(PyObject *container) {
    if (!seen_.insert(container).second) return;
    held_.push_back(py::reinterpret_borrow<py::object>(container));  // its address stays its own
    RecursionGuard guard(kCountingWhere);
    ++total_;
    for_each_entry(container, [this](PyObject *entry) {
      if (is_tree_container(entry))
        walk(entry);
      else
        ++total_;
    });
  }

  std::unordered_set<PyObject *> seen_;
  std::vector<py::object> held_;
  Py_ssize_t total_ = 0;
};

// The copy's size, with each distinct container's size worked out once (a memo by identity). A
// container met again while its own size is being worked out holds itself: its copy never ends.
class ExpandedNodes {
 public:
  explicit ExpandedNodes(Py_ssize_t limit) : limit_(limit) {}

  Py_ssize_t size(PyObject *node) {
    if (!is_tree_container(node)) return 1;
    auto [slot, fresh] = memo_.try_emplace(node, kInProgress);
    if (!fresh) return slot->second == kInProgress ? past() : slot->second;
    held_.push_back(py::reinterpret_borrow<py::object>(node));  // the memo's key stays this object
    RecursionGuard guard(kCountingWhere);
    Py_ssize_t total = 1;
    bool stopped = false;
    for_each_entry(node, [&](PyObject *entry) {
      if (stopped) return;
      total += size(entry);
      stopped = total > limit_;
    });
    if (stopped) return past();  // the whole tree is past the limit too: nothing more is counted
    memo_[node] = total;
    return total;
  }

 private:
  static constexpr Py_ssize_t kInProgress = -1;
  Py_ssize_t past() const { return limit_ + 1; }

  Py_ssize_t limit_;
  std::unordered_map<PyObject *, Py_ssize_t> memo_;
  std::vector<py::object> held_;
};

}  // namespace detail

// The nodes the tree holds itself: each distinct container once, plus its entries that are no
// container (a tree that is no container is one node). Without shared nodes, what `expanded_nodes`
// counts.
inline Py_ssize_t own_nodes(py::handle tree) { return detail::OwnNodes().count(tree.ptr()); }

// The nodes of the tree as if every shared container were copied, or `limit + 1` as soon as the
// count passes `limit` (also for a container that holds itself, whose copy never ends). Costs one
// visit of each distinct container, however far the copy would reach.
inline Py_ssize_t expanded_nodes(py::handle tree, Py_ssize_t limit) {
  return detail::ExpandedNodes(limit).size(tree.ptr());
}

// The bound on a loaded document's copy: ten times its own nodes, so an ordinary document may reuse
// its anchored blocks many times over, plus 100,000 so a small file may reuse one block hundreds of
// times (as JSON that is about a megabyte, written in milliseconds). A few hundred bytes of nested
// aliases ask for millions or billions and are refused.
constexpr Py_ssize_t kAliasExpansionFactor = 10;
constexpr Py_ssize_t kAliasExpansionFloor = 100000;

inline Py_ssize_t alias_expansion_limit(Py_ssize_t own) { return kAliasExpansionFactor * own + kAliasExpansionFloor; }

// Raises ValueError "<file>: YAML aliases expand to more than N nodes (the document holds M);
// refusing to expand it" when the document's copy without sharing would pass the bound; `file` is
// written as str() writes it.
inline void check_alias_expansion(py::handle document, py::handle file) {
  Py_ssize_t own = own_nodes(document);
  Py_ssize_t limit = alias_expansion_limit(own);
  if (expanded_nodes(document, limit) <= limit) return;
  raise_message(PyExc_ValueError,
                format("{}: YAML aliases expand to more than {} nodes (the document holds {}); refusing to expand it",
                       file, limit, own));
}

}  // namespace kit

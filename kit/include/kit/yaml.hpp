// YAML read from outside, measured before it is built.
//
// A YAML file names a node once (an anchor) and may reach it again and again: through aliases, and
// through the merge key `<<`, whose pairs the constructor copies into every mapping that merges them.
// The composed node graph shares each such node, so composing costs what the file costs; building
// does not. Nine merges a level over a few levels ("aN: &aN {<<: [*a(N-1), ...]}") make the
// constructor copy billions of pairs out of 555 bytes, and whatever cannot share nodes (a JSON text, a
// dump without anchors) writes every shared node out in full, a long text once per time it is reached.
// So the loader composes first, counts what the document expands to, and constructs only a document
// within the bound.
//
//   kit::load_yaml(stream, file)   // yaml.load(stream, yaml.SafeLoader), checked before it constructs
//   kit::load_yaml_file(path)      // the same for the file at `path`, opened as text
//   kit::check_yaml_file(path)     // the check alone, for a file another loader then reads
//
// What is counted, as the document's copy without sharing:
// - nodes: each mapping and sequence, and each scalar value or item of one (a scalar key comes with its
//   value); a document that is one scalar is one node;
// - characters: the length of every scalar, keys and values alike.
// A merged mapping's pairs count again in each mapping that merges it, as the constructor copies them
// (from a merged sequence, each mapping counts as a node too: the constructor steps over each).
// The bound on each is ten times what the file holds itself (every mapping and sequence once with its
// scalar entries; every scalar's characters once) plus a floor, so an ordinary file may reuse its
// anchored blocks many times over. A node that holds itself, also through a merge, is past any bound.
// Past the bound, ValueError names the file (as str() writes it) and nothing is constructed.
//
// The walks run no Python code, keep every node they have met alive, and visit each distinct node once,
// however far the copy would reach.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/capi.hpp"
#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/module.hpp"

namespace kit {
namespace py = pybind11;

// The floors and the factor of the bound: 100,000 nodes or a million characters is about a megabyte
// of JSON, written in milliseconds.
constexpr Py_ssize_t kYamlExpansionFactor = 10;
constexpr Py_ssize_t kYamlNodeFloor = 100000;
constexpr Py_ssize_t kYamlCharacterFloor = 1000000;

struct YamlSize {
  Py_ssize_t nodes = 0;
  Py_ssize_t characters = 0;
};

namespace detail {

inline py::module_ &yaml_module() {
  static auto *module = new py::module_(py::module_::import("yaml"));
  return *module;
}

enum class YamlKind { kScalar, kSequence, kMapping };

// Tells composed nodes apart by their real class, and reads what they hold.
class YamlNodes {
 public:
  YamlNodes() {
    py::module_ nodes = py::module_::import("yaml.nodes");
    sequence_ = nodes.attr("SequenceNode");
    mapping_ = nodes.attr("MappingNode");
  }

  YamlKind kind(PyObject *node) const {
    if (PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject *>(mapping_.ptr()))) return YamlKind::kMapping;
    if (PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject *>(sequence_.ptr()))) return YamlKind::kSequence;
    return YamlKind::kScalar;
  }

  // The characters of a scalar's text (none for anything else a scalar's place holds).
  Py_ssize_t characters(PyObject *scalar) const {
    py::object text = value(scalar);
    return PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : 0;
  }

  // `node.value`: a scalar's text, a sequence's list of nodes, a mapping's list of (key, value) pairs.
  py::object value(PyObject *node) const { return checked(PyObject_GetAttrString(node, "value")); }

  // The key `<<` (or one tagged as a merge): its value's pairs are merged into the mapping.
  bool is_merge_key(PyObject *key) const {
    py::object tag = checked(PyObject_GetAttrString(key, "tag"));
    return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "tag:yaml.org,2002:merge") == 0;
  }

  // Calls `visit(key, value)` for each pair of a mapping, or `visit(nullptr, item)` for each item of a
  // sequence. Nothing runs Python code, so the lists cannot change under the walk; an entry of another
  // shape than the composer makes is passed over.
  template <class Visit>
  void for_each_entry(PyObject *collection, YamlKind kind, Visit &&visit) const {
    py::object entries = value(collection);
    if (!PyList_Check(entries.ptr())) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
      PyObject *entry = PyList_GET_ITEM(entries.ptr(), i);
      if (kind == YamlKind::kSequence)
        visit(nullptr, entry);
      else if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2)
        visit(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
    }
  }

 private:
  py::object sequence_, mapping_;
};

constexpr const char *kYamlCountingWhere = " while counting a YAML document's nodes";

// What the file holds itself: each distinct mapping and sequence once with its scalar entries, and each
// distinct scalar's characters once.
class YamlOwnSize {
 public:
  YamlSize count(PyObject *root) {
    visit(root, false);
    return total_;
  }

 private:
  void visit(PyObject *node, bool is_key) {
    YamlKind kind = nodes_.kind(node);
    if (kind != YamlKind::kScalar) return walk(node, kind);
    if (!is_key) ++total_.nodes;
    if (keep(node)) total_.characters += nodes_.characters(node);
  }

  void walk(PyObject *collection, YamlKind kind) {
    if (!keep(collection)) return;
    RecursionGuard guard(kYamlCountingWhere);
    ++total_.nodes;
    nodes_.for_each_entry(collection, kind, [this](PyObject *key, PyObject *value) {
      if (key) visit(key, true);
      visit(value, false);
    });
  }

  // True the first time a node is met; its address then stays its own.
  bool keep(PyObject *node) {
    if (!seen_.insert(node).second) return false;
    held_.push_back(py::reinterpret_borrow<py::object>(node));
    return true;
  }

  YamlNodes nodes_;
  std::unordered_set<PyObject *> seen_;
  std::vector<py::object> held_;
  YamlSize total_;
};

// The copy's size, each count stopping one past its limit, with each distinct collection's size worked
// out once (a memo by identity). A collection met again while its own size is being worked out holds
// itself: its copy never ends.
class YamlExpandedSize {
 public:
  explicit YamlExpandedSize(YamlSize limit) : limit_(limit) {}

  YamlSize size(PyObject *node, bool is_key = false) {
    YamlKind kind = nodes_.kind(node);
    if (kind == YamlKind::kScalar) return {is_key ? 0 : 1, nodes_.characters(node)};
    auto [slot, fresh] = memo_.try_emplace(node, kInProgress);
    if (!fresh) return slot->second.nodes == kInProgress.nodes ? past() : slot->second;
    held_.push_back(py::reinterpret_borrow<py::object>(node));  // the memo's key stays this node
    RecursionGuard guard(kYamlCountingWhere);
    YamlSize total{1, 0};
    nodes_.for_each_entry(node, kind, [&](PyObject *key, PyObject *value) {
      if (is_past(total)) return;
      if (key && nodes_.is_merge_key(key)) return add_merged(total, value);
      if (key) add(total, size(key, true));
      add(total, size(value));
    });
    memo_[node] = total;
    return total;
  }

 private:
  static constexpr YamlSize kInProgress{-1, -1};

  YamlSize past() const { return {limit_.nodes + 1, limit_.characters + 1}; }
  bool is_past(const YamlSize &size) const { return size.nodes > limit_.nodes && size.characters > limit_.characters; }

  void add(YamlSize &total, const YamlSize &part) const {
    total.nodes = std::min(total.nodes + part.nodes, limit_.nodes + 1);
    total.characters = std::min(total.characters + part.characters, limit_.characters + 1);
  }

  // A merged mapping brings its pairs, and a merged sequence each of its mappings whole (their pairs,
  // and a node for each, since the constructor steps over every one each time the sequence is merged,
  // even an empty one): what the collection counts without itself. Anything else the constructor
  // refuses: it counts as a value until then.
  void add_merged(YamlSize &total, PyObject *merged) {
    YamlSize whole = size(merged);
    if (nodes_.kind(merged) != YamlKind::kScalar && whole.nodes <= limit_.nodes) --whole.nodes;
    add(total, whole);
  }

  YamlNodes nodes_;
  YamlSize limit_;
  std::unordered_map<PyObject *, YamlSize> memo_;  // a collection's own copy
  std::vector<py::object> held_;
};

inline Py_ssize_t yaml_limit(Py_ssize_t own, Py_ssize_t floor) { return kYamlExpansionFactor * own + floor; }

[[noreturn]] inline void refuse_yaml_expansion(py::handle file, Py_ssize_t limit, const char *what, Py_ssize_t own) {
  raise_message(PyExc_ValueError,
                format("{}: YAML aliases expand to more than {} {} (the document holds {}); refusing to expand it", file,
                       limit, what, own));
}

// `body()` with `loader.dispose()` after it, whether it returns or raises (`try: ... finally:`).
template <class Body>
py::object disposing(py::handle loader, Body &&body) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set &e) {
    {
      Handling handling(e);
      loader.attr("dispose")();
    }
    throw;
  }
  loader.attr("dispose")();
  return result;
}

// The stream's one document as a composed node graph, None for an empty stream (yaml.compose); a
// second document is the composer's error.
inline py::object compose_single(py::handle loader) { return loader.attr("get_single_node")(); }

}  // namespace detail

// The document's own size and its size as a copy without sharing (each count at most one past its
// limit), for a composed node.
inline YamlSize yaml_own_size(py::handle node) { return detail::YamlOwnSize().count(node.ptr()); }
inline YamlSize yaml_expanded_size(py::handle node, YamlSize limit) {
  return detail::YamlExpandedSize(limit).size(node.ptr());
}

// Raises ValueError "<file>: YAML aliases expand to more than N nodes (the document holds M); refusing to
// expand it" when the composed document's copy passes the bound on nodes, or the same with
// "characters" when it passes the bound on characters.
inline void check_yaml_expansion(py::handle node, py::handle file) {
  YamlSize own = yaml_own_size(node);
  YamlSize limit{detail::yaml_limit(own.nodes, kYamlNodeFloor), detail::yaml_limit(own.characters, kYamlCharacterFloor)};
  YamlSize expanded = yaml_expanded_size(node, limit);
  if (expanded.nodes > limit.nodes) detail::refuse_yaml_expansion(file, limit.nodes, "nodes", own.nodes);
  if (expanded.characters > limit.characters)
    detail::refuse_yaml_expansion(file, limit.characters, "characters", own.characters);
}

// `yaml.load(stream, yaml.SafeLoader)`, the document checked between composing and constructing, on
// the same loader; `file` names the stream in the refusal.
inline py::object load_yaml(py::handle stream, py::handle file) {
  py::object loader = detail::yaml_module().attr("SafeLoader")(stream);
  return detail::disposing(loader, [&]() -> py::object {
    py::object node = detail::compose_single(loader);
    if (node.is_none()) return py::none();
    check_yaml_expansion(node, file);
    return loader.attr("construct_document")(node);
  });
}

// `with open(path) as f: return yaml.load(f, yaml.SafeLoader)`, checked as `load_yaml` checks.
inline py::object load_yaml_file(py::handle path) {
  return with_open(path, "r", [&](py::object stream) { return load_yaml(stream, path); });
}

// Composes the file at `path` as the safe loader would and refuses it as `load_yaml` does, constructing
// nothing: for a file that a loader of another kind reads next. Its errors (a missing file, invalid
// YAML, a second document) are the safe loader's.
inline void check_yaml_file(py::handle path) {
  with_open(path, "r", [&](py::object stream) {
    py::object loader = detail::yaml_module().attr("SafeLoader")(stream);
    return detail::disposing(loader, [&]() -> py::object {
      py::object node = detail::compose_single(loader);
      if (!node.is_none()) check_yaml_expansion(node, path);
      return py::none();
    });
  });
}

}  // namespace kit

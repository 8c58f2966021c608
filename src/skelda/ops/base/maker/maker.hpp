// Shared pieces of the ops maker module: the classes and outside names it binds at import, and the
// small text and regex helpers its three parts (tagged dictionaries, leaves, the maker) use.
#pragma once

#include "kit/kit.hpp"

#include <string>
#include <utility>
#include <vector>

namespace maker {
namespace py = pybind11;

// Objects bound once at import and used on hot paths; leaked on purpose (see kit/README.md).
struct Bound {
  py::object cmd_dict;           // CmdDict
  py::object cmd_dict_deepcopy;  // CmdDict.__deepcopy__ as the class defines it
  py::object attributes_options;  // AttributesOptions
  py::object attribute_option;   // AttributeOption
  py::object deque;              // collections.deque
  py::object re_compile;         // re.compile
  py::object deepcopy;           // copy.deepcopy
  py::object placeholder_re;     // re.compile(r"\{(.*?)\}")
  py::object identity;           // _Identity, the default action of a leaf
  py::object leaf;                // Leaf
  py::object leaf_parse_single_src, leaf_build_dest;  // Leaf's own methods, as the class defines them
  py::object leaf_make, leaf_get_regex_groups;
};
Bound &bound();

// The (key, value) pairs of a dictionary's items(), taken before anything is changed. A dictionary
// whose items() is the built-in one (a plain dict, a CmdDict, a subclass that leaves items alone) is
// read from its own storage, with no call (kit::items_of calls items() on anything but a plain dict);
// anything else through its items().
using Items = std::vector<std::pair<py::object, py::object>>;
Items item_pairs(py::handle d);
bool lists_items_natively(py::handle d);  // a dictionary whose items() is the built-in one
Items pairs_of(py::handle listed);         // the pairs of an items() result

// Text helpers.
std::string utf8_str(py::handle obj);  // str(obj) as UTF-8, for C++ messages
py::str format_self(py::handle segment, py::handle parent);  // segment.format(self=parent)
py::list placeholders(py::handle segment);                   // re.findall(r"\{(.*?)\}", segment)

// Regex helpers: the first named group of a compiled pattern (IndexError when it has none).
py::object first_group(py::handle compiled);

// Logging at DEBUG through the module logger, building the text only when it would be emitted.
bool debug_enabled();

// Tagged dictionaries (cmddict.cpp).
py::object new_cmd_dict();
py::object new_cmd_dict(const py::dict &tags);  // with `tags` as its leaf_dict
py::object keep_going(py::handle output, py::handle cmd);
py::object list_to_dict(py::handle path, py::handle output, py::handle cmd);
// With `log` false, overrides are not logged: a merge into the attribute itself, once debug lines were
// found off, asks the logger nothing, so no Python code runs while the attribute is half changed.
py::object merge_dict(py::handle a, py::handle b, bool log = true);
py::object deep_copy(py::handle obj, py::handle memo);
py::object tagged_copy(py::handle value, py::handle cmd, py::handle memo);  // deepcopy(keep_going(...))
bool is_atomic(py::handle obj);  // what copy.deepcopy returns unchanged
py::object deep_copy_tree(py::handle value);  // copy.deepcopy(value)
// tagged_copy(value, cmd, {}) made natively for a tree of the maker's own containers; empty otherwise.
py::object tagged_tree_copy(py::handle value, py::handle cmd);
// The same for a value that copies_natively() has just accepted, and an atomic `cmd`; `shares` tells
// whether the copy holds one object in two places, as the value does.
py::object copied_tree(py::handle value, py::handle cmd, bool &shares);
// A value on which comparing, an isinstance() test and copying run no code of its class: an atomic
// value (a class only of the stock metaclass), an exact dictionary or list, a stock tagged level.
bool runs_no_class_code(PyObject *value);
bool plain_key(PyObject *key);  // a key that hashes and compares without Python code
bool copies_natively(py::handle value);  // tagged_tree_copy makes its copy
// Whether `value` is a tree of the maker's own containers held by `holders` references only, with
// nothing within it held from elsewhere: changing it in place cannot be told from changing a copy.
bool held_alone(py::handle value, Py_ssize_t holders);
// Whether `built` may be merged into `current` itself rather than into a copy of it: `current` is held
// by `holders` references only, nothing within it is held from elsewhere, and both are trees of the
// maker's own containers, whose merge runs no Python code.
bool merges_in_place(py::handle current, Py_ssize_t holders, py::handle built);

// The attribute a leaf filed straight into, left held alone as held_alone() tells, for the next leaf
// of the same run to file into without walking it again. That leaf may take it as held alone only if
// nothing that could take a reference to any part of it ran in between: the collector is paused for
// the whole run (no finalizer), the run calls the next leaf's make natively, and that leaf runs no
// code but the interpreter's and its library's (Walk::quiet) before it files; no trace or profile
// function is set and no other thread exists, at either end, so no other code can be switched to in
// between. Borrowed: the attribute's own entry keeps it, and replacing that entry takes code that would
// have ended the stretch.
class HeldAlone {
 public:
  void hold(py::handle parent, py::handle name, py::handle value) {
    if (!unobserved()) return clear();
    parent_ = kit::borrow(parent);
    name_ = kit::borrow(name);
    value_ = value.ptr();
  }
  void clear() { *this = HeldAlone(); }
  // Whether `current`, just read as `parent.<name>` and held by that entry and the reader alone, is
  // the attribute held here.
  bool vouches(py::handle parent, py::handle name, py::handle current) const {
    if (!value_ || current.ptr() != value_ || parent.ptr() != parent_.ptr() || Py_REFCNT(value_) != 2) return false;
    if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(name_.ptr()) ||
        PyUnicode_Compare(name.ptr(), name_.ptr()) != 0)
      return false;
    return unobserved();
  }

 private:
  // No trace or profile function, and this thread the interpreter's only one.
  static bool unobserved() {
    PyThreadState *state = PyThreadState_Get();
    if (state->c_tracefunc || state->c_profilefunc) return false;
    PyThreadState *first = PyInterpreterState_ThreadHead(state->interp);
    return first == state && !PyThreadState_Next(first);
  }

  py::object parent_, name_;
  PyObject *value_ = nullptr;
};

// Leaf.make: `held` is what the previous leaf of a run left held alone, and then what this one does.
void make_leaf(py::handle leaf, HeldAlone &held);
bool makes_natively(py::handle leaf);  // the leaf's make is Leaf's own

void define_module_functions(py::module_ &m);
void define_cmd_dict(py::module_ &m);
void define_leaf(py::module_ &m);
void define_options(py::module_ &m);
void define_maker(py::module_ &m);

}  // namespace maker

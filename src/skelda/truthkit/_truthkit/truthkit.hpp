// Shared pieces of the predicate module: the classes it makes at import (later parts of the module
// construct and raise the earlier ones), the flattening walk, and small object helpers.
#pragma once

#include "kit/kit.hpp"

#include <vector>

namespace truthkit {
namespace py = pybind11;

// Classes and outside objects bound once at import; leaked on purpose (see kit/README.md).
struct Bound {
  py::object false_signal;    // PredicateTestedFalseSignal
  py::object true_signal;     // PredicateTestedTrueSignal
  py::object predicate;       // Predicate
  py::object timed;           // TimedPredicate
  py::object and_predicate;   // AndPredicate
  py::object iterable_equal;  // IterableEqualPredicate
  py::object list_equal;      // ListEqualPredicate
  py::object print_func;      // print_func
  py::object isstr;           // our own isstr, recognised when the module's name still holds it
  py::object flatten;         // our own flatten, likewise
  py::object iterable;        // collections.abc.Iterable
  py::object mapping;         // collections.abc.Mapping
  py::object sequence;        // collections.abc.Sequence
};
Bound &bound();

// A new reference from the C API, or the error it set.
inline py::object checked(PyObject *result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// isinstance(obj, cls)
inline bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// a == b, a != b, a < b as the interpreter's operators give them.
inline py::object compare(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
inline bool less(py::handle a, py::handle b) { return kit::truth(compare(a, b, Py_LT)); }

// "{}".format(obj): the text form that every report puts into its placeholders.
inline py::str text(py::handle obj) {
  static PyObject *empty = PyUnicode_InternFromString("");
  return py::reinterpret_steal<py::str>(checked(PyObject_Format(obj.ptr(), empty)).release());
}

// ''.join(pieces): a piece that is not text fails with the interpreter's TypeError.
inline py::str join(py::handle separator, py::handle pieces) {
  return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(separator.ptr(), pieces.ptr())).release());
}

// A list of what iterating `obj` gives (list(obj)).
inline py::list list_of(py::handle obj) {
  return py::reinterpret_steal<py::list>(checked(PySequence_List(obj.ptr())).release());
}

// The name of the instance's own class, as reports head themselves.
inline py::object class_name(py::handle self) { return py::type::handle_of(self).attr("__name__"); }

// The report of a contained object: its own dump() when it has one (a failing lookup of any kind
// counts as none), else its text form.
py::object report_of(py::handle obj);

// The module logger, read from the module at each use.
void log(const char *level, py::handle message);

// ---------------------------------------------------------------------------------------------
// Flattening (flatten.cpp)

// The leaves of nested iterables, depth first, texts kept whole. One level per nesting; `isstr` and
// `flatten` are looked up in the module at each descent, and a rebound `flatten` supplies the items
// of that level itself.
class Flattener {
 public:
  explicit Flattener(py::object seq);
  // The next leaf into `out`; false at the end.
  bool next(py::object &out);
  // What the walk holds, for the cycle collector.
  int traverse(visitproc visit, void *arg) const {
    for (const auto &level : levels_)
      if (int r = kit::visit(visit, arg, level.source)) return r;
    return kit::visit(visit, arg, seq_);
  }

 private:
  struct Level {
    py::object source;  // a list or tuple walked by position, or an iterator
    Py_ssize_t index;   // the next position; -1 for an iterator
    bool raw;           // items come from a rebound flatten: passed on unexamined
  };
  static Level level_of(py::handle container, bool raw);
  static PyObject *next_of(Level &level);
  bool descends_into(py::handle item);
  void push(py::handle item);

  py::object seq_;
  std::vector<Level> levels_;
  bool started_ = false;
  int plain_scalars_ = -1;  // numbers and None known not to be Iterable (asked once per walk)
};

// Every leaf of `seq` into a new set / list, through the module's current `flatten`.
py::object flattened_set(py::handle seq);
py::list flattened_list(py::handle seq);

// Module parts, defined in the order the module binds them.
void define_signals(py::module_ &m);
void define_flatten(py::module_ &m);
void define_predicate(py::module_ &m);
void define_timed(py::module_ &m);
void define_logical(py::module_ &m);
void define_comparisons(py::module_ &m);

}  // namespace truthkit

// Shared pieces of the predicate module: the classes it makes at import (later parts of the module
// construct and raise the earlier ones), the flattening walk, and the report of a contained object.
// Reports put values into their text as a "{}" field does (kit::format_value); log records go
// through the module's `logger`, read at each use.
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

// a < b as the interpreter's operator answers it, reflected methods included.
inline bool less(py::handle a, py::handle b) { return kit::truth(kit::rich_compare(a, b, Py_LT)); }

// The report of a contained object: its own dump() when it has one (a failing lookup of any kind
// counts as none), else its text form.
py::object report_of(py::handle obj);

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
  static PyObject *next_item(Level &level);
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

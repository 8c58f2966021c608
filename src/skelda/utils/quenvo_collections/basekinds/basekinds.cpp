// The abstract read-only range: equality, hashing and counting defined once for every class that
// models a range of values with a start, a stop and a step. The built-in `range` counts as one.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

constexpr const char *RANGE_DOC =
    "All the operations on a read-only range.\n"
    "\n"
    "    Concrete subclasses must override:\n"
    "        - __init__(stop)\n"
    "        - __init__(start, stop[, step])\n"
    "        - start\n"
    "        - stop\n"
    "        - step\n"
    "        - __len__()       (implement Sized)\n"
    "        - __getitem__(i)  (implement Sequence)\n"
    "\n"
    "    It is also suggested to provide optimal:\n"
    "        - index(value, [start, [stop]])\n"
    "        - __iter__()      (implement Iterable)\n"
    "        - __contains__()  (implement Container)\n"
    "        - __reversed__()\n"
    "        - __eq__(other)\n"
    "        - __ne__(other)\n"
    "    ";

constexpr const char *COUNT_DOC = "R.count(value) -> integer -- return number of occurrences of value";

// The names a class must have somewhere in its method resolution order to count as a range.
constexpr const char *RANGE_ATTRIBUTES[] = {"start", "stop", "step"};

// The class being defined, for the initialiser's `super()`.
py::object &range_class() {
  static auto *cls = new py::object();
  return *cls;
}

bool defined_along(py::handle mro, const char *name);

// Concrete subclasses call it through their own next initialiser; it passes on to the class after
// Range in the instance's order.
py::object range_init(kit::Args &a) {
  kit::super_call(range_class(), a[0], "__init__");
  return py::none();
}

py::object range_count(kit::Args &a) { return py::int_(kit::contains(a[0], a[1]) ? 1 : 0); }

// Ranges are equal when their elements are: lengths first, then element by element, stopping at
// the first unequal pair. Their start, stop and step do not matter.
py::object range_eq(kit::Args &a) {
  py::handle self = a[0], other = a[1];
  if (!kit::is_instance(other, kit::global("Range"))) return kit::borrow(Py_NotImplemented);
  size_t self_length = py::len(self);
  if (self_length != py::len(other)) return py::bool_(false);
  py::iterator mine = py::iter(self), theirs = py::iter(other);
  while (true) {
    py::object left = kit::next_or_empty(mine);
    if (!left) break;
    py::object right = kit::next_or_empty(theirs);
    if (!right) break;
    // As `==` answers it: an element unequal to itself (NaN) makes the ranges unequal.
    if (!kit::equal(left, right)) return py::bool_(false);
  }
  return py::bool_(true);
}

py::object range_ne(kit::Args &a) { return py::bool_(!kit::equal(a[0], a[1])); }

// Hashes what equality compares: the length, and the start and step only as far as they decide
// the elements.
py::object range_hash(kit::Args &a) {
  py::handle self = a[0];
  size_t length = py::len(self);
  py::tuple key;
  if (length == 0)
    key = py::make_tuple(0, py::none(), py::none());
  else if (length == 1)
    key = py::make_tuple(1, self.attr("start"), py::none());
  else {
    py::object start = self.attr("start");
    key = py::make_tuple(length, start, self.attr("step"));
  }
  return py::int_(py::hash(key));
}

// Any class with `start`, `stop` and `step` in the namespaces along its order counts as a Range,
// whatever their values; subclasses of Range answer only by inheritance and registration.
py::object range_subclasshook(kit::Args &a) {
  py::handle cls = a[0], candidate = a[1];
  py::object not_implemented = kit::borrow(Py_NotImplemented);
  if (!cls.is(kit::global("Range"))) return not_implemented;
  py::object mro = candidate.attr("__mro__");
  for (const char *name : RANGE_ATTRIBUTES) {
    if (!defined_along(mro, name)) return not_implemented;
  }
  return py::bool_(true);
}

// True when a class of `mro` has `name` as a key of its own namespace.
bool defined_along(py::handle mro, const char *name) {
  py::str key(name);
  for (py::handle base : mro)
    if (kit::contains(base.attr("__dict__"), key)) return true;
  return false;
}

// A read-only property whose getter is abstract and raises NotImplementedError.
py::object abstract_property(const kit::Class &cls, const char *name) {
  py::object getter = cls.function(name, {"self"}, [](kit::Args &) -> py::object {
    kit::raise(PyExc_NotImplementedError);
  });
  getter.attr("__isabstractmethod__") = py::bool_(true);
  return kit::builtin("property")(getter);
}

void define_range(py::module_ &m) {
  py::object sequence = py::module_::import("collections.abc").attr("Sequence");
  kit::Class range(m, "Range", kit::bases(sequence), RANGE_DOC);
  range.attr("__slots__", py::tuple());
  range.def_abstract("__init__", {"self"}, range_init);
  for (const char *name : RANGE_ATTRIBUTES) range.attr(name, abstract_property(range, name));
  range.def("count", {"self", "value"}, range_count, COUNT_DOC);
  range.def("__eq__", {"self", "other"}, range_eq);
  range.def("__ne__", {"self", "other"}, range_ne);
  range.def("__hash__", {"self"}, range_hash);
  range.def_classmethod("__subclasshook__", {"cls", "C"}, range_subclasshook);
  range_class() = range.finish();
  range_class().attr("register")(kit::borrow(reinterpret_cast<PyObject *>(&PyRange_Type)));
}

}  // namespace

KIT_MODULE(basekinds, m) {
  py::list all;
  all.append("Range");
  m.attr("__all__") = all;
  define_range(m);
}

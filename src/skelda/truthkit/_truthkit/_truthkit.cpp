// skelda.truthkit._truthkit: predicates, objects whose truth is a check run afresh each time it is
// asked for, with the outcome recorded and explained by dump(). Logical, membership, range,
// function-call, collection-comparison and timed predicates are built on the base `Predicate`.
//
//   ok = AndPredicate(InRangePredicate(mtu, range(1500, 9217)), ListEqualPredicate(up, expected))
//   ok.assert_test("interfaces are not as expected")     # raises with ok.dump() when false
//   Prerequisite(ok, timeout=30, interval=5)()             # polls until every part has held
#include "truthkit.hpp"

namespace py = pybind11;

namespace truthkit {

Bound &bound() {
  static auto *b = new Bound();
  return *b;
}

}  // namespace truthkit

namespace {

constexpr const char *MODULE_DOC =
    "Predicate and Pre-Requisite Classes\n\n"
    "Predicate and pre-requisite base classes, a foundation for condition-driven testing: a\n"
    "predicate's truth is a check run whenever it is asked for, and dump() explains the outcome.";

// The module globals, in the order they are bound.
void bind_globals(py::module_ &m) {
  py::module_ sys = py::module_::import("sys");
  m.attr("sys") = sys;
  m.attr("logging") = py::module_::import("logging");
  m.attr("collections") = py::module_::import("collections");
  m.attr("time") = py::module_::import("time");
  m.attr("SequenceMatcher") = kit::import_from("difflib", "SequenceMatcher");
  m.attr("python3") = py::bool_(py::object(sys.attr("version_info")) >= py::make_tuple(3, 0));
  m.attr("signature") = kit::import_from("inspect", "signature");
  m.attr("logger") = kit::module_logger();
  m.attr("DEFAULT_INTERVAL") = py::int_(2);

  py::module_ abc = py::module_::import("collections.abc");
  auto &b = truthkit::bound();
  b.iterable = abc.attr("Iterable");
  b.mapping = abc.attr("Mapping");
  b.sequence = abc.attr("Sequence");
}

}  // namespace

KIT_MODULE(_truthkit, m) {
  m.doc() = MODULE_DOC;
  bind_globals(m);
  truthkit::define_signals(m);
  truthkit::define_flatten(m);
  truthkit::define_predicate(m);
  truthkit::define_timed(m);
  truthkit::define_logical(m);
  truthkit::define_comparisons(m);
}

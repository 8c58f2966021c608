// A test-only module that derives a predicate from the native `Predicate` of another extension
// module, as the show-output front end does: the base is imported from its package at import and
// the subclass is made through the toolkit. Driven by tests/truthkit/.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

// LimitCheck(value, limit): true while value <= limit; counts its tests in `tests`.
py::object init(kit::Args &a) {
  a[0].attr("value") = a[1];
  a[0].attr("limit") = a[2];
  a[0].attr("tests") = py::int_(0);
  return py::none();
}

py::object test(kit::Args &a) {
  py::handle self = a[0];
  self.attr("tests") = py::int_(self.attr("tests").cast<long>() + 1);
  return py::bool_(py::object(self.attr("value")) <= py::object(self.attr("limit")));
}

py::object dump(kit::Args &a) {
  return py::str("LimitCheck ({} <= {}, last_result = {})")
      .format(a[0].attr("value"), a[0].attr("limit"), a[0].attr("last_result"));
}

}  // namespace

KIT_MODULE(_truthprobe, m) {
  py::object Predicate = kit::import_from("skelda.truthkit", "Predicate");
  kit::Class check(m, "LimitCheck", kit::bases(Predicate), "True while value is at most limit.");
  check.def("__init__", {"self", "value", "limit"}, init);
  check.def("test", {"self"}, test);
  check.def("dump", {"self"}, dump);
  check.finish();
}

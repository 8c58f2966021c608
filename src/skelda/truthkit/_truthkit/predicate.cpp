// The two signals that end a check, and Predicate, the base class. A predicate's truth test runs
// `test` every time the interpreter asks for the object's truth (or the object is called), records
// the outcome in `last_result` and returns it.
#include "truthkit.hpp"

namespace truthkit {
namespace {

constexpr const char *PREDICATE_DOC =
    "Predicate Class\n\n"
    "A subclass defines test(), returning true or false. Testing an instance for truth (if, while,\n"
    "not, and, or, bool(), or calling it) runs test() automatically and records the outcome in\n"
    "last_result (None until the first test).\n\n"
    "dump(), when overridden, expresses the object's state in an easy-to-read form, for debugging\n"
    "and for diagnosing failures.";

// PredicateTestedFalseSignal(value='', *args): one text, the arguments joined by newlines.
py::object false_signal_init(kit::Args &a) {
  // Slot 0 is self, 1 is `value`, 2 the tuple of further arguments. Built with ('a', 'b'), the
  // signal ends up with args == ('a\nb',); built with nothing, with args == ('',).
  py::tuple parts = a.tuple_at(2);
  py::list texts(0);
  texts.append(a[1]);
  for (py::handle part : parts) texts.append(part);
  static PyObject *newline = PyUnicode_InternFromString("\n");
  py::str message = kit::join(newline, texts);
  // Replaces the raw arguments that BaseException's constructor has already stored in `args`, so
  // str() of the signal gives the one joined text and not a tuple.
  a[0].attr("args") = py::make_tuple(message);
  return py::none();
}

py::object test(kit::Args &) { return py::bool_(false); }

// One function object serves as __nonzero__, __bool__ and __call__.
py::object nonzero(kit::Args &a) {
  py::handle self = a[0];
  // `test` is looked up on the object, so a subclass's override runs. If it raises, the error
  // leaves here and `last_result` keeps the outcome of the test before.
  py::object outcome = kit::call_method(self, KIT_NAME("test"));
  // The interpreter accepts nothing but a real bool from __bool__, so whatever test() returned is
  // reduced to one: a non-empty list is recorded as True.
  py::bool_ passed(kit::truth(outcome));
  kit::set_attr(self, KIT_NAME("last_result"), passed);
  return kit::get_attr(self, KIT_NAME("last_result"));
}

py::object assert_test(kit::Args &a) {
  py::handle self = a[0];
  // Goes through the object's own truth test, so test() runs and `last_result` is set before
  // dump() describes the failure.
  if (kit::truth(self)) return py::none();
  py::object report = kit::call_method(self, KIT_NAME("dump"));
  py::list parts = kit::new_list(a[1]);
  parts.append(report);
  // assert_test('x', 'y') raises a signal reading "x\ny\n<dump>". Without texts the report takes
  // the `value` slot and is the whole message.
  kit::raise(bound().false_signal, py::tuple(parts));
}

py::object dump(kit::Args &a) {
  return py::str("Predicate (last_result = ") + kit::format_value(kit::get_attr(a[0], KIT_NAME("last_result"))) +
         py::str(")");
}

}  // namespace

py::object report_of(py::handle obj) {
  PyObject *dump_method = PyObject_GetAttr(obj.ptr(), KIT_NAME("dump").ptr());
  if (!dump_method) {
    // Ordinary errors from the lookup count as "no dump"; KeyboardInterrupt and SystemExit do not
    // derive from Exception and pass on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return kit::text(obj);
  }
  // The temporary owns the bound method until the call has returned, then releases it. The lookup
  // alone is guarded, so an error inside dump() is not replaced by the text form.
  return kit::checked(PyObject_CallNoArgs(py::reinterpret_steal<py::object>(dump_method).ptr()));
}

void define_signals(py::module_ &m) {
  py::object assertion = py::reinterpret_borrow<py::object>(PyExc_AssertionError);
  kit::Class false_signal(m, "PredicateTestedFalseSignal", kit::bases(assertion),
                          "Raised when a predicate tests false.\n\n"
                          "Its one argument is the texts it was built with, one per line.");
  false_signal.def("__init__", {"self", kit::arg("value", py::str("")), kit::varargs()}, false_signal_init);
  // assert_test and the prerequisites read the signals from bound() when they run, so both must be
  // stored before any predicate is tested.
  bound().false_signal = false_signal.finish();

  kit::Class true_signal(m, "PredicateTestedTrueSignal", kit::bases(assertion),
                         "Raised when a predicate tests true.");
  bound().true_signal = true_signal.finish();
}

void define_predicate(py::module_ &m) {
  kit::Class predicate(m, "Predicate", py::tuple(), PREDICATE_DOC);
  // A class-level default: nonzero() writes an instance attribute over it, so an untested object
  // still reads None.
  predicate.attr("last_result", py::none());
  predicate.def("test", {"self"}, test, "Gives the outcome of the check; the base gives False.");
  py::object truth_test = predicate.function(
      "__nonzero__", {"self"}, nonzero, "Runs test(), records its truth in last_result and returns it.");
  // Overriding test() changes all three entry points, while overriding one of these names in a
  // subclass leaves the other two as they are.
  predicate.attr("__nonzero__", truth_test);
  predicate.attr("__bool__", truth_test);
  predicate.attr("__call__", truth_test);
  predicate.def("assert_test", {"self", kit::varargs()}, assert_test,
                "Tests the predicate; when it is false, raises PredicateTestedFalseSignal with the\n"
                "given texts followed by dump().");
  predicate.def("dump", {"self"}, dump, "Describes the predicate's state; never runs test().");
  bound().predicate = predicate.finish();
}

}  // namespace truthkit

// The logical and membership predicates (AND, OR, NOT, IN), the function-call predicate with its
// call rendering `print_func`, and the range predicate.
#include "truthkit.hpp"

namespace truthkit {
namespace {

// The ten-blank indent that sets each further entry of a report list under the first one.
constexpr const char *ENTRY_SEPARATOR = "\n          ";

py::object attr(py::handle obj, const char *name) { return py::getattr(obj, name); }
void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// AND and OR

py::object and_or_init(kit::Args &a) {
  py::handle self = a[0];
  py::list objects = flattened_list(list_of(a[1]));
  set_attr(self, KIT_NAME("object_list"), objects);
  set_attr(self, KIT_NAME("last_passed"), py::list(0));
  set_attr(self, KIT_NAME("last_failed"), py::list(0));
  set_attr(self, KIT_NAME("last_untested"), objects);
  return py::none();
}

// "<word> is checking predicate: ..." at debug level; built (and the object dumped) at any level.
void log_checking(const char *word, py::handle obj) {
  PyObject *dump_method = PyObject_GetAttr(obj.ptr(), KIT_NAME("dump").ptr());
  py::str message;
  if (dump_method) {
    py::object report = checked(PyObject_CallNoArgs(py::reinterpret_steal<py::object>(dump_method).ptr()));
    message = py::str(word) + py::str(" is checking predicate: ") + text(report) + py::str(", ") + text(obj);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    message = py::str(word) + py::str(" is checking predicate: ") + text(obj);
  }
  log("debug", message);
}

// The AND test stops at the first false object, the OR test at the first true one.
py::object run_and_or(py::handle self, const char *word, bool stop_when) {
  py::list untested = list_of(attr(self, "object_list"));
  py::list failed(0), passed(0);
  set_attr(self, KIT_NAME("last_untested"), untested);
  set_attr(self, KIT_NAME("last_failed"), failed);
  set_attr(self, KIT_NAME("last_passed"), passed);
  while (PyList_GET_SIZE(untested.ptr()) > 0) {
    py::object obj = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(untested.ptr(), 0));
    if (PyList_SetSlice(untested.ptr(), 0, 1, nullptr) < 0) throw py::error_already_set();
    log_checking(word, obj);
    const bool outcome = kit::truth(obj);
    if (PyList_Append((outcome ? passed : failed).ptr(), obj.ptr()) < 0) throw py::error_already_set();
    if (outcome == stop_when) return py::bool_(stop_when);
  }
  return py::bool_(!stop_when);
}

py::object and_test(kit::Args &a) { return run_and_or(a[0], "AndPredicate", false); }
py::object or_test(kit::Args &a) { return run_and_or(a[0], "OrPredicate", true); }

py::object remove_last_passed(kit::Args &a) {
  py::handle self = a[0];
  py::object passed = checked(PyObject_GetIter(attr(self, "last_passed").ptr()));
  while (PyObject *item = PyIter_Next(passed.ptr())) {
    py::object obj = py::reinterpret_steal<py::object>(item);
    try {
      attr(self, "object_list").attr("remove")(obj);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

py::str reports_of(py::handle objects) {
  py::list reports(0);
  for (py::handle obj : objects) reports.append(report_of(obj));
  static PyObject *separator = PyUnicode_InternFromString(ENTRY_SEPARATOR);
  return join(separator, reports);
}

py::object and_or_dump(py::handle self, const char *word) {
  py::str passed = reports_of(attr(self, "last_passed"));
  py::str failed = reports_of(attr(self, "last_failed"));
  py::str untested = reports_of(attr(self, "last_untested"));
  return py::str(word) + py::str(" (\npassed  : ") + passed + py::str(",\n\nfailed  : ") + failed +
         py::str(",\n\nuntested: ") + untested + py::str(")");
}

py::object and_dump(kit::Args &a) { return and_or_dump(a[0], "AndPredicate"); }
py::object or_dump(kit::Args &a) { return and_or_dump(a[0], "OrPredicate"); }

// ---------------------------------------------------------------------------------------------
// NOT and IN

py::object not_init(kit::Args &a) {
  set_attr(a[0], KIT_NAME("object_to_test"), a[1]);
  return py::none();
}

py::object not_test(kit::Args &a) { return py::bool_(!kit::truth(attr(a[0], "object_to_test"))); }

py::object not_dump(kit::Args &a) {
  return py::str("NotPredicate (") + text(report_of(attr(a[0], "object_to_test"))) + py::str(")");
}

py::object in_init(kit::Args &a) {
  set_attr(a[0], KIT_NAME("candidate_member_object"), a[1]);
  set_attr(a[0], KIT_NAME("sequence"), a[2]);
  return py::none();
}

py::object in_test(kit::Args &a) {
  py::object candidate = attr(a[0], "candidate_member_object");
  return py::bool_(kit::contains(attr(a[0], "sequence"), candidate));
}

py::object in_dump(kit::Args &a) {
  return py::str("InPredicate (") + text(attr(a[0], "candidate_member_object")) + py::str(", ") +
         text(attr(a[0], "sequence")) + py::str(")");
}

// ---------------------------------------------------------------------------------------------
// print_func and the function-call predicate

// "name (a=1, b='x', c=None)": the bound arguments in parameter order, then each omitted parameter
// that has a default, with its default.
py::object print_func(kit::Args &a) {
  py::object func = a.get(0);
  py::object sig = kit::global("signature")(func);
  py::object bound_args = sig.attr("bind")(*a.tuple_at(1), **a.dict_at(2));
  py::dict arguments = py::reinterpret_borrow<py::dict>(bound_args.attr("arguments"));
  py::list entries = list_of(checked(PyObject_CallMethodNoArgs(arguments.ptr(), KIT_NAME("items").ptr())));
  py::object parameters = sig.attr("parameters");
  py::object empty = sig.attr("empty");
  for (py::handle name : parameters) {
    if (kit::contains(arguments, name)) continue;
    py::object dflt = parameters[name].attr("default");
    if (!dflt.is(empty)) entries.append(py::make_tuple(name, dflt));
  }
  py::list pieces(0);
  pieces.append(text(func.attr("__name__")) + py::str(" ("));
  const char *separator = "";
  for (py::handle entry : entries) {
    pieces.append(py::str(separator) + text(entry[py::int_(0)]) + py::str("=") + py::repr(entry[py::int_(1)]));
    separator = ", ";
  }
  pieces.append(py::str(")"));
  return join(py::str(""), pieces);
}

py::object call_init(kit::Args &a) {
  py::handle self = a[0];
  set_attr(self, KIT_NAME("func"), a[1]);
  set_attr(self, KIT_NAME("expected_function_result"), a[2]);
  set_attr(self, KIT_NAME("args"), a[3]);
  set_attr(self, KIT_NAME("kwargs"), a[4]);
  set_attr(self, KIT_NAME("last_function_result"), py::none());
  return py::none();
}

// func(*args, **kwargs) over the stored (or since replaced) arguments.
py::object stored_call(py::handle self) {
  py::object args = attr(self, "args"), kwargs = attr(self, "kwargs");
  if (!PyTuple_CheckExact(args.ptr())) args = checked(PySequence_Tuple(args.ptr()));
  if (!PyDict_CheckExact(kwargs.ptr())) {
    py::dict copied;
    if (PyDict_Merge(copied.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();
    kwargs = copied;
  }
  return checked(PyObject_Call(attr(self, "func").ptr(), args.ptr(), kwargs.ptr()));
}

py::object call_test(kit::Args &a) {
  py::handle self = a[0];
  py::object result = stored_call(self);
  set_attr(self, KIT_NAME("last_function_result"), result);
  return compare(result, attr(self, "expected_function_result"), Py_EQ);
}

py::object call_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list call_args(0);
  call_args.append(attr(self, "func"));
  for (py::handle arg : attr(self, "args")) call_args.append(arg);
  py::object kwargs = attr(self, "kwargs");
  py::dict call_kwargs;
  if (PyDict_Merge(call_kwargs.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();
  py::object call = checked(PyObject_Call(bound().print_func.ptr(), py::tuple(call_args).ptr(), call_kwargs.ptr()));
  py::str out = py::str("FunctionCallEqualsPredicate (\n(") + text(call) + py::str(" \n== ") +
                text(attr(self, "expected_function_result")) + py::str(")");
  py::object last = attr(self, "last_result");
  if (last.is_none()) return out + py::str(" , \nNotTestedYet)");
  if (kit::truth(last)) return out + py::str(", \nComparisonSucceeded)");
  return out + py::str(", \nComparisonFailed (actual = ") + text(attr(self, "last_function_result")) + py::str("))");
}

// ---------------------------------------------------------------------------------------------
// Range membership

py::object range_init(kit::Args &a) {
  set_attr(a[0], KIT_NAME("args"), a[2]);
  set_attr(a[0], KIT_NAME("number"), a[1]);
  return py::none();
}

py::object range_test(kit::Args &a) {
  py::object number = attr(a[0], "number");
  for (py::handle range : attr(a[0], "args"))
    if (kit::contains(range, number)) return py::bool_(true);
  return py::bool_(false);
}

// A range shows its own bounds; any other container shows as the run from its first element to
// its last plus one.
py::object range_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list pieces(0);
  const char *prefix = "";
  for (py::handle range : attr(self, "args")) {
    py::object start, stop;
    if (PyRange_Check(range.ptr())) {
      start = range.attr("start");
      stop = range.attr("stop");
    } else {
      start = range[py::int_(0)];
      stop = checked(PyNumber_Add(py::object(range[py::int_(-1)]).ptr(), py::int_(1).ptr()));
    }
    pieces.append(py::str(prefix) + py::str("(") + text(start) + py::str(", ") + text(stop) + py::str(")"));
    prefix = ", ";
  }
  py::str out = py::str("InRangePredicate ((") + text(attr(self, "number")) + py::str(" in ") +
                join(py::str(""), pieces) + py::str(")");
  py::object last = attr(self, "last_result");
  if (last.is_none()) return out + py::str(" , \nNotTestedYet)");
  return out + py::str(kit::truth(last) ? ", \nInRange)" : ", \nNotInRange)");
}

}  // namespace

void define_logical(py::module_ &m) {
  py::object Predicate = bound().predicate;

  kit::Class and_cls(m, "AndPredicate", kit::bases(Predicate),
                     "AndPredicate Class\n\nTrue when every object tests true; stops at the first false one.");
  and_cls.def("__init__", {"self", kit::varargs("test_args")}, and_or_init);
  and_cls.def("test", {"self"}, and_test);
  and_cls.def("remove_last_passed", {"self"}, remove_last_passed,
              "Drops the objects that passed the last test from object_list.");
  and_cls.def("dump", {"self"}, and_dump);
  bound().and_predicate = and_cls.finish();

  kit::Class or_cls(m, "OrPredicate", kit::bases(Predicate),
                    "OrPredicate Class\n\nTrue when one object tests true; stops at the first true one.");
  or_cls.def("__init__", {"self", kit::varargs("test_args")}, and_or_init);
  or_cls.def("test", {"self"}, or_test);
  or_cls.def("dump", {"self"}, or_dump);
  or_cls.finish();

  kit::Class not_cls(m, "NotPredicate", kit::bases(Predicate),
                     "NotPredicate Class\n\nTrue when object_to_test tests false.");
  not_cls.def("__init__", {"self", "object_to_test"}, not_init);
  not_cls.def("test", {"self"}, not_test);
  not_cls.def("dump", {"self"}, not_dump);
  not_cls.finish();

  kit::Class in_cls(m, "InPredicate", kit::bases(Predicate),
                    "InPredicate Class\n\nTrue when candidate_member_object is in sequence.");
  in_cls.def("__init__", {"self", "candidate_member_object", "sequence"}, in_init);
  in_cls.def("test", {"self"}, in_test);
  in_cls.def("dump", {"self"}, in_dump);
  in_cls.finish();

  bound().print_func = kit::def(m, "print_func", {"func", kit::varargs(), kit::varkw()}, print_func,
                                "The text of the call func(*args, **kwargs), with the defaults it leaves.");

  kit::Class call_cls(m, "FunctionCallEqualsPredicate", kit::bases(Predicate),
                      "FunctionCallEqualsPredicate Class\n\n"
                      "Calls function(*args, **kwargs) at each test; true when the result equals\n"
                      "expected_function_result.");
  call_cls.def("__init__", {"self", "function", "expected_function_result", kit::varargs(), kit::varkw()}, call_init);
  call_cls.def("dump", {"self"}, call_dump);
  call_cls.def("test", {"self"}, call_test);
  call_cls.finish();

  kit::Class range_cls(m, "InRangePredicate", kit::bases(Predicate),
                       "InRangePredicate Class\n\nTrue when the integer number lies in one of the ranges.");
  range_cls.def("__init__", {"self", "number", kit::varargs()}, range_init);
  range_cls.def("dump", {"self"}, range_dump);
  range_cls.def("test", {"self"}, range_test);
  range_cls.finish();
}

}  // namespace truthkit

// The logical and membership predicates (AND, OR, NOT, IN), the function-call predicate with its
// call rendering `print_func`, and the range predicate.
#include "truthkit.hpp"

namespace truthkit {
namespace {

// The ten-blank indent that sets each further entry of a report list under the first one.
constexpr const char *ENTRY_SEPARATOR = "\n          ";

// ---------------------------------------------------------------------------------------------
// AND and OR

py::object and_or_init(kit::Args &a) {
  // The arguments arrive as one tuple and are flattened together, so ([p, q], r) is stored as the
  // list p, q, r. A text passed as an argument stays one item, because it sits below the top level
  // of that tuple.
  py::handle self = a[0];
  py::list objects = flattened_list(kit::new_list(a[1]));
  kit::set_attr(self, KIT_NAME("object_list"), objects);
  kit::set_attr(self, KIT_NAME("last_passed"), py::list(0));
  kit::set_attr(self, KIT_NAME("last_failed"), py::list(0));
  // This is the same list object as object_list, not a copy, so a report made before the first
  // test shows every object as untested, including ones added to object_list in place. The first
  // test replaces it with a list of its own.
  kit::set_attr(self, KIT_NAME("last_untested"), objects);
  return py::none();
}

// "<word> is checking predicate: ..." at debug level; built (and the object dumped) at any level.
void log_checking(const char *word, py::handle obj) {
  // A missing dump is not an error here: the null result leaves a Python exception set, which the
  // else branch has to deal with before any other interpreter call.
  PyObject *dump_method = PyObject_GetAttr(obj.ptr(), KIT_NAME("dump").ptr());
  py::str message;
  if (dump_method) {
    // The method's reference is new, so it is stolen into an owner that releases it once the call
    // is over. An exception raised by dump itself is not swallowed; it leaves through checked and
    // ends the test.
    py::object report = kit::checked(PyObject_CallNoArgs(py::reinterpret_steal<py::object>(dump_method).ptr()));
    message = py::str(word) + py::str(" is checking predicate: ") + kit::format_value(report) + py::str(", ") +
              kit::format_value(obj);
  } else {
    // Only ordinary exceptions count as "no dump method". KeyboardInterrupt and SystemExit do not
    // derive from Exception and go on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    message = py::str(word) + py::str(" is checking predicate: ") + kit::format_value(obj);
  }
  kit::global(KIT_NAME("logger")).attr(KIT_NAME("debug"))(message);
}

// The AND test stops at the first false object, the OR test at the first true one.
py::object run_and_or(py::handle self, const char *word, bool stop_when) {
  // The loop eats this list from the front, so it works on a copy; object_list must stay whole for
  // the next test.
  py::list untested = kit::new_list(kit::get_attr(self, KIT_NAME("object_list")));
  py::list failed(0), passed(0);
  // The three lists are stored before the loop and then changed in place, so the attributes show
  // the progress at every moment. If an object raises, the earlier outcomes stay readable, and the
  // object that raised is in none of the lists, having left untested without reaching passed or
  // failed.
  kit::set_attr(self, KIT_NAME("last_untested"), untested);
  kit::set_attr(self, KIT_NAME("last_failed"), failed);
  kit::set_attr(self, KIT_NAME("last_passed"), passed);
  while (PyList_GET_SIZE(untested.ptr()) > 0) {
    // The list's own reference goes away with the deletion on the next line, so a strong one is
    // taken first; a borrowed pointer could dangle there.
    py::object obj = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(untested.ptr(), 0));
    kit::check(PyList_SetSlice(untested.ptr(), 0, 1, nullptr));
    log_checking(word, obj);
    const bool outcome = kit::truth(obj);
    kit::check(PyList_Append((outcome ? passed : failed).ptr(), obj.ptr()));
    // For AND over (1, 0, 5), stop_when is false: 1 goes to passed, 0 goes to failed and ends the
    // loop with false, and 5 stays in untested. OR over the same objects stops at 1 and leaves 0
    // and 5 untested.
    if (outcome == stop_when) return py::bool_(stop_when);
  }
  // Reached when no object stopped the loop, which includes an empty list: AND over nothing is
  // true, OR over nothing is false.
  return py::bool_(!stop_when);
}

py::object and_test(kit::Args &a) { return run_and_or(a[0], "AndPredicate", false); }
py::object or_test(kit::Args &a) { return run_and_or(a[0], "OrPredicate", true); }

// Works from the outcome lists of the latest test, so before any test it removes nothing. Later
// tests then start from the shortened object_list.
py::object remove_last_passed(kit::Args &a) {
  py::handle self = a[0];
  py::object passed = kit::checked(PyObject_GetIter(kit::get_attr(self, KIT_NAME("last_passed")).ptr()));
  while (py::object obj = kit::next_or_empty(passed)) {
    try {
      // list.remove searches by equality and drops the first match, so an object that passed twice
      // is removed twice, once for each entry in last_passed.
      kit::get_attr(self, KIT_NAME("object_list")).attr("remove")(obj);
    } catch (py::error_already_set &e) {
      // ValueError is how remove reports an item that is no longer in the list, as when this
      // method is called twice after one test; the remaining objects are still handled.
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return py::none();
}

py::str reports_of(py::handle objects) {
  py::list reports(0);
  for (py::handle obj : objects) reports.append(report_of(obj));
  // Created on the first call and kept for the life of the process, so later reports reuse it.
  static PyObject *separator = PyUnicode_InternFromString(ENTRY_SEPARATOR);
  return kit::join(separator, reports);
}

py::object and_or_dump(py::handle self, const char *word) {
  py::str passed = reports_of(kit::get_attr(self, KIT_NAME("last_passed")));
  py::str failed = reports_of(kit::get_attr(self, KIT_NAME("last_failed")));
  py::str untested = reports_of(kit::get_attr(self, KIT_NAME("last_untested")));
  // Each label is padded to ten characters, the width of the blanks in ENTRY_SEPARATOR; changing a
  // label's length would break the alignment of the entries below it.
  return py::str(word) + py::str(" (\npassed  : ") + passed + py::str(",\n\nfailed  : ") + failed +
         py::str(",\n\nuntested: ") + untested + py::str(")");
}

py::object and_dump(kit::Args &a) { return and_or_dump(a[0], "AndPredicate"); }
py::object or_dump(kit::Args &a) { return and_or_dump(a[0], "OrPredicate"); }

// ---------------------------------------------------------------------------------------------
// NOT and IN

py::object not_init(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("object_to_test"), a[1]);
  return py::none();
}

// The truth is asked afresh at each test, so a change in the stored object since construction
// counts.
py::object not_test(kit::Args &a) { return py::bool_(!kit::truth(kit::get_attr(a[0], KIT_NAME("object_to_test")))); }

py::object not_dump(kit::Args &a) {
  return py::str("NotPredicate (") + kit::format_value(report_of(kit::get_attr(a[0], KIT_NAME("object_to_test")))) +
         py::str(")");
}

py::object in_init(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("candidate_member_object"), a[1]);
  kit::set_attr(a[0], KIT_NAME("sequence"), a[2]);
  return py::none();
}

py::object in_test(kit::Args &a) {
  py::object candidate = kit::get_attr(a[0], KIT_NAME("candidate_member_object"));
  return py::bool_(kit::contains(kit::get_attr(a[0], KIT_NAME("sequence")), candidate));
}

py::object in_dump(kit::Args &a) {
  return py::str("InPredicate (") + kit::format_value(kit::get_attr(a[0], KIT_NAME("candidate_member_object"))) +
         py::str(", ") + kit::format_value(kit::get_attr(a[0], KIT_NAME("sequence"))) + py::str(")");
}

// ---------------------------------------------------------------------------------------------
// print_func and the function-call predicate

// "name (a=1, b='x', c=None)": the bound arguments in parameter order, then each omitted parameter
// that has a default, with its default.
py::object print_func(kit::Args &a) {
  py::object func = a.get(0);
  py::object sig = kit::global("signature")(func);
  // Binding applies the call rules of func without calling it: arguments that do not fit raise
  // TypeError, so no text is made for a call that could not happen.
  py::object bound_args = sig.attr("bind")(*a.tuple_at(1), **a.dict_at(2));
  py::dict arguments = py::reinterpret_borrow<py::dict>(bound_args.attr("arguments"));
  py::list entries = kit::new_list(kit::call_method(arguments, KIT_NAME("items")));
  py::object parameters = sig.attr("parameters");
  py::object empty = sig.attr("empty");
  for (py::handle name : parameters) {
    // For f(a, b=2, c=3) called as f(1, c=5), a and c are already bound and only b is added,
    // giving "f (a=1, c=5, b=2)": defaults follow the given arguments even when they come earlier
    // in the signature.
    if (kit::contains(arguments, name)) continue;
    py::object dflt = parameters[name].attr("default");
    // The signature's empty marker stands for "no default", and it is compared by identity so that
    // no default's own == is run. A required parameter cannot get this far, since bind would have
    // failed; what is left out here are unused *args and **kwargs parameters.
    if (!dflt.is(empty)) entries.append(py::make_tuple(name, dflt));
  }
  py::list pieces(0);
  pieces.append(kit::format_value(func.attr("__name__")) + py::str(" ("));
  const char *separator = "";
  for (py::handle entry : entries) {
    // Names print as plain text and values by repr, which puts quotes around texts. Extra
    // positional arguments appear as one entry holding a tuple, such as args=(1, 2).
    pieces.append(py::str(separator) + kit::format_value(entry[py::int_(0)]) + py::str("=") +
                  py::repr(entry[py::int_(1)]));
    separator = ", ";
  }
  pieces.append(py::str(")"));
  return kit::join(py::str(""), pieces);
}

py::object call_init(kit::Args &a) {
  py::handle self = a[0];
  kit::set_attr(self, KIT_NAME("func"), a[1]);
  kit::set_attr(self, KIT_NAME("expected_function_result"), a[2]);
  kit::set_attr(self, KIT_NAME("args"), a[3]);
  kit::set_attr(self, KIT_NAME("kwargs"), a[4]);
  // The function is not called at construction; None holds the place until the first test stores a
  // result.
  kit::set_attr(self, KIT_NAME("last_function_result"), py::none());
  return py::none();
}

// func(*args, **kwargs) over the stored (or since replaced) arguments.
py::object stored_call(py::handle self) {
  py::object args = kit::get_attr(self, KIT_NAME("args")), kwargs = kit::get_attr(self, KIT_NAME("kwargs"));
  // PyObject_Call needs a real tuple and a real dict, while the attributes may have been replaced
  // by, say, a list and another mapping; those are converted for this call only and the attributes
  // stay as they are.
  if (!PyTuple_CheckExact(args.ptr())) args = kit::checked(PySequence_Tuple(args.ptr()));
  if (!PyDict_CheckExact(kwargs.ptr())) {
    py::dict copied;
    kit::check(PyDict_Merge(copied.ptr(), kwargs.ptr(), 1));
    kwargs = copied;
  }
  return kit::checked(PyObject_Call(kit::get_attr(self, KIT_NAME("func")).ptr(), args.ptr(), kwargs.ptr()));
}

py::object call_test(kit::Args &a) {
  py::handle self = a[0];
  py::object result = stored_call(self);
  // Stored before the comparison, so the report of a failure can show the actual value. If the
  // function raises, this line is not reached and the previous result remains.
  kit::set_attr(self, KIT_NAME("last_function_result"), result);
  // The outcome of == is handed back as it is, not reduced to a bool, so a type with its own
  // __eq__ decides what the caller receives.
  return kit::rich_compare(result, kit::get_attr(self, KIT_NAME("expected_function_result")), Py_EQ);
}

py::object call_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list call_args(0);
  // print_func takes the function as its first positional argument, ahead of the arguments of the
  // call it describes.
  call_args.append(kit::get_attr(self, KIT_NAME("func")));
  for (py::handle arg : kit::get_attr(self, KIT_NAME("args"))) call_args.append(arg);
  py::object kwargs = kit::get_attr(self, KIT_NAME("kwargs"));
  py::dict call_kwargs;
  kit::check(PyDict_Merge(call_kwargs.ptr(), kwargs.ptr(), 1));
  // This renders the call from the signature and does not run the stored function, so a report has
  // none of the function's side effects. Arguments that do not fit the signature make the report
  // raise.
  py::object call =
      kit::checked(PyObject_Call(bound().print_func.ptr(), py::tuple(call_args).ptr(), call_kwargs.ptr()));
  py::str out = py::str("FunctionCallEqualsPredicate (\n(") + kit::format_value(call) + py::str(" \n== ") +
                kit::format_value(kit::get_attr(self, KIT_NAME("expected_function_result"))) + py::str(")");
  // The ending depends on last_result, which call_test does not write; the actual value is printed
  // only for a recorded false outcome.
  py::object last = kit::get_attr(self, KIT_NAME("last_result"));
  if (last.is_none()) return out + py::str(" , \nNotTestedYet)");
  if (kit::truth(last)) return out + py::str(", \nComparisonSucceeded)");
  return out + py::str(", \nComparisonFailed (actual = ") +
         kit::format_value(kit::get_attr(self, KIT_NAME("last_function_result"))) + py::str("))");
}

// ---------------------------------------------------------------------------------------------
// Range membership

py::object range_init(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("args"), a[2]);
  kit::set_attr(a[0], KIT_NAME("number"), a[1]);
  return py::none();
}

py::object range_test(kit::Args &a) {
  py::object number = kit::get_attr(a[0], KIT_NAME("number"));
  // The first container that holds the number decides; with no containers the answer is false. A
  // range excludes its stop, so 4 is in range(1, 5) and 5 is not.
  for (py::handle range : kit::get_attr(a[0], KIT_NAME("args")))
    if (kit::contains(range, number)) return py::bool_(true);
  return py::bool_(false);
}

// A range shows its own bounds; any other container shows as the run from its first element to
// its last plus one.
py::object range_dump(kit::Args &a) {
  py::handle self = a[0];
  py::list pieces(0);
  const char *prefix = "";
  for (py::handle range : kit::get_attr(self, KIT_NAME("args"))) {
    py::object start, stop;
    if (PyRange_Check(range.ptr())) {
      // The step is not shown: range(0, 10, 3) prints as (0, 10) although 5 is not in it. An empty
      // range still has bounds to print.
      start = range.attr("start");
      stop = range.attr("stop");
    } else {
      start = range[py::int_(0)];
      // The list 3, 4, 7 prints as (3, 8), in the half-open style of a range, though 5 is not a
      // member. The container must accept the indexes 0 and -1, so an empty list raises
      // IndexError, and its last element must allow adding 1.
      stop = kit::checked(PyNumber_Add(py::object(range[py::int_(-1)]).ptr(), py::int_(1).ptr()));
    }
    pieces.append(py::str(prefix) + py::str("(") + kit::format_value(start) + py::str(", ") + kit::format_value(stop) +
                  py::str(")"));
    prefix = ", ";
  }
  py::str out = py::str("InRangePredicate ((") + kit::format_value(kit::get_attr(self, KIT_NAME("number"))) +
                py::str(" in ") + kit::join(py::str(""), pieces) + py::str(")");
  py::object last = kit::get_attr(self, KIT_NAME("last_result"));
  if (last.is_none()) return out + py::str(" , \nNotTestedYet)");
  return out + py::str(kit::truth(last) ? ", \nInRange)" : ", \nNotInRange)");
}

}  // namespace

void define_logical(py::module_ &m) {
  // The base class must already be in bound() when this runs, since every class below is built on
  // it.
  py::object Predicate = bound().predicate;

  kit::Class and_cls(m, "AndPredicate", kit::bases(Predicate),
                     "AndPredicate Class\n\nTrue when every object tests true; stops at the first false one.");
  // The variable arguments fill a single slot, so and_or_init finds them all as one tuple in a[1].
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

  // The reference is kept because call_dump calls print_func through bound(), not by name. The
  // three parameters are the slots 0, 1 and 2 that print_func reads, so their order must match.
  bound().print_func = kit::def(m, "print_func", {"func", kit::varargs(), kit::varkw()}, print_func,
                                "The text of the call func(*args, **kwargs), with the defaults it leaves.");

  kit::Class call_cls(m, "FunctionCallEqualsPredicate", kit::bases(Predicate),
                      "FunctionCallEqualsPredicate Class\n\n"
                      "Calls function(*args, **kwargs) at each test; true when the result equals\n"
                      "expected_function_result.");
  // The parameter is called function but the attribute it fills is func; call_init goes by
  // position, so this order has to stay in step with its indexes 1 to 4.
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

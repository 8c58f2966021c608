// skelda.harness.verirun: `Verifications`, a test container that runs its verification sections
// one after another in the calling process, or all at once, each in a process forked from the
// caller; and `run`, which runs one section inside its own context.
//
// Python form of the module, in order: its imports, `multiprocessing` bound to the "fork" context,
// `Verifications` (`__init__`, `__iter__`, `__str__`, `__call__`) and `run`.
//
// Nothing here holds a lock or a thread of its own, so a fork never copies one in a taken state.
#include "kit/kit.hpp"

#include <vector>

namespace py = pybind11;

namespace {

constexpr const char *DUPLICATE_REASON = "Duplicate Section ID: ";
constexpr const char *CRASH_REASON = "Parallel verification {} ended with exit code {}";

const char *const VERIFICATIONS_DOC =
    "Verifications\n\nA container of verification sections, run in order in this process or, with\n"
    "parallel_verifications, each in a process forked from this one.";

// The class itself, for `super()` in its constructor.
py::object &verifications_class() {
  static auto *cls = new py::object();
  return *cls;
}

// ---------------------------------------------------------------------------------------------
// Verifications

py::object verifications_init(kit::Args &a) {
  py::handle self = a[0];
  py::tuple args = a.tuple_at(1);
  py::dict kwargs = a.dict_at(2);
  py::object base_init = kit::builtin("super")(verifications_class(), self).attr("__init__");
  base_init(*args, **kwargs);
  self.attr(KIT_NAME("parallel_verifications")) =
      kit::get_or(kwargs, KIT_NAME("parallel_verifications"), py::bool_(false));
  bool parallel_now = kit::truth(self.attr(KIT_NAME("parallel_verifications")));
  self.attr(KIT_NAME("__context_type__")) = parallel_now ? "ParallelVerifications" : "Verifications";
  self.attr(KIT_NAME("verifiers")) = py::list();
  return py::none();
}

py::object verifications_iter(kit::Args &a) {
  py::object verifiers = a[0].attr(KIT_NAME("verifiers"));
  return kit::checked(PyObject_GetIter(verifiers.ptr()));
}

py::object verifications_str(kit::Args &a) {
  return kit::checked(PyUnicode_Format(py::str("testcase %s").ptr(), py::make_tuple(a[0].attr(KIT_NAME("uid"))).ptr()));
}

void run_in_sequence(py::handle self) {
  for (py::handle section : py::iter(self)) kit::global("run")(section);
}

// One started process per section, in the order the container gives them.
struct Started {
  py::object process;
  py::object name;
};

std::vector<Started> start_all(py::handle self) {
  std::vector<Started> started;
  for (py::handle section : py::iter(self)) {
    py::object name = kit::text(section.attr(KIT_NAME("uid")));
    py::object process = kit::global("multiprocessing")
                             .attr(KIT_NAME("Process"))(py::arg("name") = name, py::arg("target") = kit::global("run"),
                                                        py::arg("args") = py::make_tuple(section));
    started.push_back({process, name});
    process.attr(KIT_NAME("start"))();
  }
  return started;
}

// The reason to report when children died before their sections reported (an uncaught error, a
// signal, an exit of their own), naming each; empty when every child ended normally.
py::str crash_reason(const std::vector<Started> &started) {
  py::list reasons;
  for (const auto &child : started) {
    py::object code = child.process.attr(KIT_NAME("exitcode"));
    if (code.is_none() || !kit::truth(code)) continue;
    reasons.append(py::str(CRASH_REASON).format(child.name, code));
  }
  return kit::join(py::str("; "), reasons);
}

py::object verifications_call(kit::Args &a) {
  py::handle self = a[0];
  py::object parameters = self.attr(KIT_NAME("parameters"));
  parameters.attr(KIT_NAME("update"))(a.dict_at(1));
  py::str crashed("");
  if (kit::truth(self.attr(KIT_NAME("parallel_verifications")))) {
    std::vector<Started> started = start_all(self);
    for (const auto &child : started) child.process.attr(KIT_NAME("join"))();
    crashed = crash_reason(started);
  } else {
    run_in_sequence(self);
  }
  py::object section = self.attr(KIT_NAME("reporter")).attr(KIT_NAME("get_section"))();
  py::object result = section.attr(KIT_NAME("get"))(KIT_NAME("result"));
  // A child that died took its section's report with it: whatever the reporter holds, the run erred.
  if (kit::truth(crashed)) result = kit::global("Errored").attr(KIT_NAME("clone"))(py::arg("reason") = crashed);
  self.attr(KIT_NAME("result")) = result;
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// run

py::object run(kit::Args &a) {
  py::handle section = a[0];
  try {
    kit::with(kit::borrow(section),
              [&](py::object) { return kit::global("executer").attr(KIT_NAME("execute"))(section); });
  } catch (py::error_already_set &e) {
    if (!e.matches(kit::global("DuplicateIDError"))) throw;
    kit::Handling handling(e);
    py::object reason = py::str(DUPLICATE_REASON) + kit::text(section.attr(KIT_NAME("uid")));
    section.attr(KIT_NAME("result")) = kit::global("Errored").attr(KIT_NAME("clone"))(py::arg("reason") = reason);
  }
  return py::none();
}

void define_verifications(py::module_ &m) {
  kit::Class cls(m, "Verifications", kit::bases(m.attr("TestContainer")), VERIFICATIONS_DOC);
  cls.def("__init__", {"self", kit::varargs(), kit::varkw()}, verifications_init);
  cls.def("__iter__", {"self"}, verifications_iter);
  cls.def("__str__", {"self"}, verifications_str);
  cls.def("__call__", {"self", kit::varkw("parameters")}, verifications_call);
  verifications_class() = cls.finish();
}

}  // namespace

KIT_MODULE(verirun, m) {
  py::object processes = py::module_::import("multiprocessing");
  m.attr("executer") = kit::import_from("trovan.trialkit", "executer");
  m.attr("TestContainer") = kit::import_from("trovan.trialkit.container", "TestContainer");
  m.attr("Errored") = kit::import_from("trovan.results", "Errored");
  m.attr("DuplicateIDError") = kit::import_from("trovan.reporter.exceptions", "DuplicateIDError");
  // Every process of this module is a fork, whatever the platform's default start method.
  m.attr("multiprocessing") = processes.attr("get_context")("fork");
  define_verifications(m);
  kit::def(m, "run", {"section"}, run);
}

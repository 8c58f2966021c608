// skelda.parsekern._parsekern: the base class of every show-command parser.
//
// A parser class declares a schema and one method per context ("cli", "xml", "yang", "rest").
// ParseKern.parse runs the contexts in order, merges a later context's output into the earlier one,
// validates the result against the schema (falling back to the next context while mandatory keys are
// missing), cuts it down to the caller's selected keys, can record the raw device output seen on the
// way, and hands the output out as a key-usage recording UsageMap while tracing is on.
#include <cstdarg>
#include <vector>

#include "kit/kit.hpp"
#include "kit/tcl.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

const char *const MODULE_DOC = "Base class of the show-command parsers, key-usage tracing switches and the Tcl decorator.";

const char *const PARSEKERN_DOC =
    "Base class of every show-command parser\n\n"
    "A parser declares `schema` and one method per context it supports (cli, xml, yang, rest).\n"
    "key_traceable: set on ParseKern itself to enable the parser output key usage tracing functionality.";

const char *const WARN_VARIABLE = "SKELDAPARSER_WARN_UNSUPPORTED_KEYS";
const char *const TRACE_BANNER = "Parsekern Key Usage";
const char *const TCL_LIBRARY_SUBDIR = "qMR-shared";
const char *const TCL_ENV_MISSING =
    "'RIGBASE' and 'QMR_SHARED'                               are not defined under user environ";

// A message formatted as Python formats it (`%S`: the object's str()), never through UTF-8: context
// and class names may hold lone surrogates.
py::str python_text(const char *format, ...) {
  va_list args;
  va_start(args, format);
  PyObject *text = PyUnicode_FromFormatV(format, args);
  va_end(args);
  return kit::checked<py::str>(text);
}

// ---------------------------------------------------------------------------------------------
// classproperty

// The arguments of classproperty.__get__, in the order of its signature.
struct ClassPropertyGetArg {
  enum { kSelf, kObj, kType, kCount };
};

py::object classproperty_get(kit::Args &a) {
  py::object getter = a[ClassPropertyGetArg::kSelf].attr("fget");
  return getter.attr("__get__")(py::none(), a[ClassPropertyGetArg::kType])();
}

py::object define_classproperty(py::module_ &m) {
  py::object property = kit::builtin("property");
  kit::Class cls(m, "classproperty", kit::bases(property), "decorator class to access the class property");
  cls.def("__get__", kit::slots<ClassPropertyGetArg>({"self", "obj", "type"}), classproperty_get);
  return cls.finish();
}

// ---------------------------------------------------------------------------------------------
// ParseKern.__init__

py::list distinct_contexts(py::handle self, py::object context) {
  if (PyUnicode_Check(context.ptr())) context = py::make_tuple(context);
  py::list names;
  py::object known = self.attr("CONTEXT_LIST");
  bool check = kit::assertions_enabled();
  for (auto name : py::iter(context)) {
    if (!kit::contains(names, name)) names.append(name);
    if (check && !kit::contains(known, name))
      kit::raise_message(PyExc_AssertionError, python_text("unknown context %S supplied in parser", name.ptr()));
  }
  return names;
}

// The arguments of ParseKern.__init__, in the order of its signature.
struct InitArg {
  enum { kSelf, kDevice, kContext, kExtra, kCount };
};

py::object init(kit::Args &a) {
  py::handle self = a[InitArg::kSelf];
  py::object context = a.get(InitArg::kContext);
  self.attr("device") = a[InitArg::kDevice];
  self.attr("context") = distinct_contexts(self, context);
  for (auto item : a.dict_at(InitArg::kExtra)) kit::set_attr(self, item.first, item.second);
  self.attr("parsed_output") = py::none();
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// ParseKern.call_parser

py::object call_parser(kit::Args &a) {
  if (py::object method = kit::optional_attr(a[0], a[1])) return method;
  py::object cls = kit::class_name(a[0]);
  py::str message = python_text(
      "'%S' has not been defined in class '%S'.Make sure the parser object has correct context method associate with.",
      a[1].ptr(), cls.ptr());
  kit::raise_from(PyExc_AttributeError, py::make_tuple(message), py::none());
}

// ---------------------------------------------------------------------------------------------
// ParseKern.parse_selected_keys

// The schema markers that key paths treat apart, looked up once per selection.
struct Markers {
  py::object optional = kit::global("Optional"), any = kit::global("Any");

  // A key as key paths compare it: an element whose class is exactly Optional stands for its schema.
  py::object unwrapped(py::handle key) const {
    if (kit::is_exactly(key, optional)) return key.attr("schema");
    return kit::borrow(key);
  }
  bool is_wildcard(py::handle key) const { return kit::is_instance(key, any); }
};

// One level of a selected key, matched against the keys of the output as Path equality matches
// them: a text pattern at the start of a text key, anything else by equality, Any on either side
// accepts. Output keys repeat at every level, so the answers for text keys are remembered.
class KeyLevel {
 public:
  KeyLevel(const Markers &markers, py::handle element)
      : markers_(markers),
        element_(markers.unwrapped(element)),
        text_(PyUnicode_CheckExact(element_.ptr())),
        wildcard_(markers.is_wildcard(element_)) {}

  bool accepts(PyObject *key) {
    if (!PyUnicode_CheckExact(key)) return compare(markers_.unwrapped(key));
    PyObject *known = PyDict_GetItemWithError(answers_.ptr(), key);
    if (known) return known == Py_True;
    if (PyErr_Occurred()) throw py::error_already_set();
    bool answer = compare(key);
    kit::check(PyDict_SetItem(answers_.ptr(), key, answer ? Py_True : Py_False));
    return answer;
  }

 private:
  bool compare(py::handle key) {
    bool same = text_ && PyUnicode_CheckExact(key.ptr()) ? !pattern().attr("match")(key).is_none()
                                                         : kit::equal(element_, key);
    return same || wildcard_ || markers_.is_wildcard(key);
  }
  // Compiled on first use: an invalid pattern fails only once it is compared, as with Path equality.
  py::object &pattern() {
    if (!compiled_) compiled_ = kit::global("re").attr("compile")(element_);
    return compiled_;
  }

  const Markers &markers_;
  py::object element_, compiled_;
  bool text_, wildcard_;
  py::dict answers_;
};

class SelectedKey {
 public:
  SelectedKey(const Markers &markers, py::handle key) {
    for (auto element : py::iter(key)) levels_.emplace_back(markers, element);
  }
  bool matches(PyObject *key_path) {
    if (static_cast<size_t>(PyTuple_GET_SIZE(key_path)) != levels_.size()) return false;
    for (size_t i = 0; i < levels_.size(); ++i)
      if (!levels_[i].accepts(PyTuple_GET_ITEM(key_path, i))) return false;
    return true;
  }

 private:
  std::vector<KeyLevel> levels_;
};

struct FlatLeaf {
  py::object key_path;  // a tuple
  py::object pair;      // (key path, value), as appended to the selection
};

std::vector<FlatLeaf> flat_leaves(py::handle output) {
  std::vector<FlatLeaf> leaves;
  for (auto leaf : kit::global("ListDict")(output)) {
    py::tuple key_path(leaf[py::int_(0)]);
    leaves.push_back({key_path, py::make_tuple(key_path, leaf[py::int_(1)])});
  }
  return leaves;
}

// The arguments of ParseKern.parse_selected_keys, in the order of its signature.
struct ParseSelectedKeysArg {
  enum { kSelf, kSelectedKeys, kOutput, kExtra, kCount };
};

py::object parse_selected_keys(kit::Args &a) {
  py::handle self = a[ParseSelectedKeysArg::kSelf];
  const Markers markers;
  py::object selected = kit::global("ListDict")();
  py::object append = selected.attr("append");
  std::vector<FlatLeaf> leaves = flat_leaves(a[ParseSelectedKeysArg::kOutput]);
  for (auto selected_key : py::iter(a[ParseSelectedKeysArg::kSelectedKeys])) {
    SelectedKey key(markers, selected_key);
    bool matched = false;
    for (const FlatLeaf &leaf : leaves) {
      if (!key.matches(leaf.key_path.ptr())) continue;
      append(leaf.pair);
      matched = true;
    }
    if (!matched) {
      self.attr("key_unmatched") = selected_key;
      kit::raise(kit::global("ParseSelectedKeysException"));
    }
  }
  return selected.attr("reconstruct")();
}

// ---------------------------------------------------------------------------------------------
// ParseKern.parse, step by step

// The warning flag handed to validation: the caller's value unchanged, else whether the environment
// variable holds exactly "True", "true" or "1".
py::object warning_argument(py::handle given) {
  if (!given.is_none()) return kit::borrow(given);
  py::object value = kit::global("os").attr("environ").attr("get")(WARN_VARIABLE);
  if (value.is_none()) return py::bool_(false);
  // Compared as Python text: an environment value may hold a lone surrogate (an undecodable byte),
  // which has no UTF-8 form.
  py::str text(value);
  return py::bool_(kit::text_equals(text, "True") || kit::text_equals(text, "true") || kit::text_equals(text, "1"));
}

// Records the device's execute calls into the parser's raw_output while a parse runs, and puts the
// device's own execute back afterwards, so wrappers never pile up on a device.
class ExecuteRecorder {
 public:
  ExecuteRecorder(py::handle parser, py::handle device) : device_(kit::borrow(device)) {
    py::object attrs = kit::attr_or(device_, KIT_NAME("__dict__"));
    if (PyDict_Check(attrs.ptr())) {
      had_own_ = attrs.contains("execute");
      if (had_own_) previous_ = attrs["execute"];
    } else {
      had_own_ = true;
      previous_ = device_.attr("execute");
    }
    wrapper_ = recording_execute(kit::borrow(parser), device_.attr("execute"));
    device_.attr("execute") = wrapper_;
  }

  // Takes the wrapper off the device, unless something else replaced it meanwhile.
  void restore() {
    py::object attrs = kit::attr_or(device_, KIT_NAME("__dict__"));
    if (PyDict_Check(attrs.ptr()) && !(attrs.contains("execute") && py::object(attrs["execute"]).is(wrapper_))) return;
    if (had_own_)
      device_.attr("execute") = previous_;
    else
      py::delattr(device_, "execute");
  }

  // The same while an error leaves parse: that error wins over one of the clean-up.
  void restore_quietly() noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      restore();
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
  }

 private:
  // The wrapper's parser and the device's own execute.
  struct Recording {
    py::object parser, execute;
    int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, parser, execute); }
  };

  static py::object recording_execute(py::object parser, py::object execute) {
    return kit::closure("ParseKern.parse.<locals>.recording_execute", {kit::varargs(), kit::varkw()},
                        std::make_shared<Recording>(Recording{std::move(parser), std::move(execute)}),
                        [](Recording &r, kit::Args &a) {
                          py::tuple args = a.tuple_at(0);
                          py::dict kwargs = a.dict_at(1);
                          py::object output = r.execute(*args, **kwargs);
                          py::dict record("command"_a = kit::join(py::str(" "), args), "kwargs"_a = kwargs,
                                          "output"_a = output);
                          r.parser.attr("raw_output").attr("append")(record);
                          return output;
                        });
  }

  py::object device_, previous_, wrapper_;
  bool had_own_ = false;
};

// The keyword arguments of parse other than the device output text "output".
py::dict without_output(const py::dict &kwargs) {
  py::dict other;
  for (auto item : kwargs)
    if (!kit::same_or_equal(py::str("output"), item.first)) other[item.first] = item.second;
  return other;
}

// An offline parse of output text given by the caller is recorded as one raw-output record.
void record_offline_output(py::handle self, const py::dict &kwargs) {
  py::object output = kwargs.contains("output") ? py::object(kwargs["output"]) : py::object(py::none());
  py::dict record("command"_a = self.attr("cli_command"), "kwargs"_a = without_output(kwargs), "output"_a = output);
  self.attr("raw_output") = py::list();
  self.attr("raw_output").attr("append")(record);
}

// The first context's device command failures become InvalidCommandError.
py::object run_first_context(py::handle method, const py::dict &kwargs) {
  try {
    return kit::borrow(method)(**kwargs);
  } catch (py::error_already_set &e) {
    py::object failure = kit::global("corvex").attr("core").attr("errors").attr("SubCommandFailure");
    if (!e.matches(failure)) throw;
    kit::Handling handling(e);
    kit::raise_from(kit::global("InvalidCommandError"), py::tuple(), e.value());
  }
}

struct ContextRun {
  py::object output;
  py::object name;  // the context tried last
};

// Validates the output of one context. Returns the validated output, or null when mandatory keys
// are missing and a later context may supply them.
py::object validate_context(py::handle self, const py::object &output, const py::object &flag, bool is_last,
                            const py::object &next_name, const py::object &name) {
  try {
    py::object schema = kit::global("Schema")(self.attr("schema"));
    return schema.attr("validate")(output, "command"_a = self.attr("command"), "warn_unsupported_keys"_a = flag);
  } catch (py::error_already_set &e) {
    if (e.matches(kit::global("SchemaEmptyParserError")) || e.matches(kit::global("SchemaUnsupportedKeyError"))) throw;
    if (e.matches(kit::global("SchemaMissingKeyError"))) {
      e.value().attr("parser") = self;
      if (is_last) throw;
      kit::Handling handling(e);
      kit::global("logger").attr("info")(python_text(
          "Context '%S' did not satisfy all the schema keys checking now with '%S'", name.ptr(), next_name.ptr()));
      return py::object();
    }
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    py::object cls = kit::class_name(self);
    kit::raise_from(PyExc_Exception, py::make_tuple(python_text("Parser %S schema checking failed", cls.ptr())), e.value());
  }
}

// Runs the contexts in order until one's (merged) output validates, or the only one without schema.
// The list is read as it stands at each step; the name equal to its last element is the last try.
ContextRun run_contexts(py::handle self, const py::list &contexts, const py::dict &kwargs, py::handle ignore_update,
                        const py::object &flag) {
  ContextRun run;
  for (size_t index = 0; index < contexts.size(); ++index) {
    run.name = contexts[index];
    py::object method = self.attr("call_parser")(run.name);
    if (index == 0) {
      run.output = run_first_context(method, kwargs);
    } else {
      py::object later = method(**kwargs);
      run.output = kit::global("merge_dict")(run.output, later, "ignore_update"_a = ignore_update);
    }
    self.attr("parsed_output") = run.output;
    if (!kit::truth(self.attr("schema"))) break;
    bool is_last = index + 1 == contexts.size() || kit::equal(run.name, contexts[contexts.size() - 1]);
    py::object next_name = is_last ? py::object(py::none()) : py::object(contexts[index + 1]);
    py::object validated = validate_context(self, run.output, flag, is_last, next_name, run.name);
    if (!validated) continue;
    run.output = validated;
    self.attr("parsed_output") = validated;
    self.attr("schema_validated") = py::bool_(true);
    break;
  }
  return run;
}

// Cuts the output down to the caller's selected keys. The parser output already travels as the
// `output` argument, so the caller's output text is not passed a second time.
py::object select_keys(py::handle self, py::handle selected_keys, const py::object &output, const py::dict &kwargs) {
  try {
    return self.attr("parse_selected_keys")(selected_keys, output, **without_output(kwargs));
  } catch (py::error_already_set &e) {
    if (!e.matches(kit::global("ParseSelectedKeysException"))) throw;
    kit::Handling handling(e);
    bool validated = kit::truth(kit::attr_or(self, KIT_NAME("schema_validated"), py::bool_(false)));
    self.attr("schema_not_validated") = py::bool_(!validated);
    py::object key = self.attr("key_unmatched");
    kit::raise_message(PyExc_KeyError, python_text("The selected key '%S' is not found in parser output, key "
                                                   "selection failed",
                                                   key.ptr()));
  }
}

void check_output_type(py::handle self, const py::object &context_name) {
  py::object parsed = self.attr("parsed_output");
  if (!kit::truth(parsed) || PyDict_Check(parsed.ptr())) return;
  kit::raise_message(PyExc_TypeError, python_text("Output of parser '%S'.'%S' is of type '%S' while the parser "
                                                  "output should be a 'dict'.",
                                                  self.ptr(), context_name.ptr(), py::type::handle_of(parsed).ptr()));
}

// While tracing is on, the output goes out as a UsageMap recording under "<module>.<class>".
py::object traced(py::handle self, const py::object &output) {
  if (!kit::truth(kit::global("ParseKern").attr("key_traceable"))) return output;
  py::handle cls = py::type::handle_of(self);
  py::str name = py::str(cls.attr("__module__")) + py::str(".") + py::str(cls.attr("__name__"));
  py::object usage_map = kit::global("UsageMap");
  usage_map.attr("tracer").attr("setdefault")(name, py::set());
  // Only dictionaries convert; an empty non-dictionary output (None, []) goes out as it is.
  if (!PyDict_Check(output.ptr())) return output;
  return usage_map.attr("convert")(output, name);
}

// The arguments of ParseKern.parse, in the order of its signature.
struct ParseArg {
  enum { kSelf, kSelectedKeys, kContext, kIgnoreUpdate, kWarnUnsupportedKeys, kExtra, kCount };
};

py::object parse_flow(py::handle self, kit::Args &a, const py::dict &kwargs, const py::object &flag) {
  py::list contexts(self.attr("context"));
  if (contexts.empty()) return py::none();
  ContextRun run = run_contexts(self, contexts, kwargs, a[ParseArg::kIgnoreUpdate], flag);
  py::object output = run.output;
  py::handle selected_keys = a[ParseArg::kSelectedKeys];
  if (kit::truth(selected_keys)) output = select_keys(self, selected_keys, output, kwargs);
  check_output_type(self, run.name);
  return traced(self, output);
}

py::object parse(kit::Args &a) {
  py::handle self = a[ParseArg::kSelf];
  py::object flag = warning_argument(a[ParseArg::kWarnUnsupportedKeys]);
  py::dict kwargs = a.dict_at(ParseArg::kExtra);
  py::object raw_data = kwargs.attr("pop")("raw_data", py::bool_(false));
  if (!kit::truth(raw_data)) return parse_flow(self, a, kwargs, flag);

  self.attr("raw_output") = py::list();
  py::object device = self.attr("device");
  if (!kit::truth(device.attr("connected"))) {
    record_offline_output(self, kwargs);
    return parse_flow(self, a, kwargs, flag);
  }
  ExecuteRecorder recorder(self, device);
  py::object result;
  try {
    result = parse_flow(self, a, kwargs, flag);
  } catch (...) {
    recorder.restore_quietly();
    throw;
  }
  recorder.restore();
  return result;
}

// ---------------------------------------------------------------------------------------------
// ParseKern.tracer

py::object tracer(kit::Args &) { return kit::global("UsageMap").attr("tracer"); }

py::object define_parsekern(py::module_ &m, py::handle classproperty) {
  kit::Class cls(m, "ParseKern", py::tuple(), PARSEKERN_DOC);
  cls.attr("schema", py::none());
  cls.attr("command", py::none());
  cls.attr("key_traceable", py::bool_(false));
  cls.attr("CONTEXT_LIST", py::make_tuple("cli", "xml", "yang", "rest"));
  cls.attr("DEFAULT_CONTEXT", py::str("cli"));
  cls.def("__init__", kit::slots<InitArg>({"self", "device", kit::kwonly("context", py::str("cli")), kit::varkw()}),
          init);
  cls.def("call_parser", {"self", "context"}, call_parser, "The parser object's method for the context name.");
  cls.def("parse_selected_keys", kit::slots<ParseSelectedKeysArg>({"self", "selected_keys", "output", kit::varkw()}),
          parse_selected_keys, "This function retrieves the corresponding selected_keys portion of the parsed output.");
  cls.def("parse",
          kit::slots<ParseArg>({"self", kit::kwonly("selected_keys", py::none()), kit::kwonly("context", py::none()),
                                kit::kwonly("ignore_update", py::bool_(true)),
                                kit::kwonly("warn_unsupported_keys", py::none()), kit::varkw()}),
          parse,
          "Runs the parser's contexts in order and returns their validated output.\n\n"
          "selected_keys: key paths (one regular expression per level) to keep; raw_data=True records the\n"
          "device output in raw_output; other keywords (such as output) reach the context methods.");
  py::object getter = cls.function("tracer", {"cls"}, tracer,
                                   "Global tracer information of parser output key usage, e.g.\n"
                                   "pprint.pprint(ParseKern.tracer)");
  cls.attr("tracer", kit::borrow(classproperty)(kit::checked(PyClassMethod_New(getter.ptr()))));
  return cls.finish();
}

// ---------------------------------------------------------------------------------------------
// tclparser

// The directory as the environment gives it: Python text, which holds a lone surrogate for each byte
// of the setting that is no UTF-8.
py::object tcl_library_directory() {
  py::object os = kit::global("os");
  py::object environ = os.attr("environ");
  if (environ.contains("QMR_SHARED")) return environ["QMR_SHARED"];
  if (!environ.contains("RIGBASE")) kit::raise(PyExc_KeyError, TCL_ENV_MISSING);
  py::object path = os.attr("path").attr("join")(environ["RIGBASE"], TCL_LIBRARY_SUBDIR);
  if (!kit::truth(os.attr("path").attr("isdir")(path)))
    kit::raise_message(PyExc_ValueError, python_text("%S is not an accessible path", path.ptr()));
  return path;
}

py::object tcl_bridge() {
  py::module_ m = kit::this_module();
  if (!py::hasattr(m, "tcl")) kit::raise(PyExc_NameError, "name 'tcl' is not defined");
  return m.attr("tcl");
}

// Puts the directory on the Tcl package path unless it is already one of its elements. The commands
// are Python text again (a lone surrogate of the directory kept), for the bridge to take or refuse
// as it takes any text.
void add_to_auto_path(py::handle tcl, py::handle directory) {
  py::str word = kit::tcl_word(directory);
  py::object index = tcl.attr("eval")(kit::format("lsearch -exact $::auto_path {}", word));
  if (kit::text_equals(py::str(index), "-1")) tcl.attr("eval")(kit::format("lappend ::auto_path {}", word));
}

// tclparser.ran: the package commands evaluated in this process. It exists only once a set-up
// succeeded, so a failed one is tried again by the next decorator.
bool already_evaluated(py::handle pkgrequire) {
  py::object done = kit::attr_or(kit::global("tclparser"), KIT_NAME("ran"));
  return !done.is_none() && kit::contains(done, pkgrequire);
}

void mark_evaluated(py::handle pkgrequire) {
  py::object factory = kit::global("tclparser");
  if (!py::hasattr(factory, "ran")) factory.attr("ran") = py::set();
  factory.attr("ran").attr("add")(pkgrequire);
}

// What the decorator made by tclparser evaluates.
struct Evaluation {
  py::object pkgrequire;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, pkgrequire); }
};

py::object tclparser(kit::Args &a) {
  return kit::closure("tclparser.<locals>.evaluation", {"function"}, std::make_shared<Evaluation>(Evaluation{a.get(0)}),
                      [](Evaluation &e, kit::Args &b) {
                        if (already_evaluated(e.pkgrequire)) return b.get(0);
                        py::object directory = tcl_library_directory();
                        py::object tcl = tcl_bridge();
                        add_to_auto_path(tcl, directory);
                        tcl.attr("eval")(e.pkgrequire);
                        mark_evaluated(e.pkgrequire);
                        return b.get(0);
                      });
}

// ---------------------------------------------------------------------------------------------
// Key-usage tracing switches

py::object enable_key_usage_trace(kit::Args &) {
  kit::global("ParseKern").attr("key_traceable") = py::bool_(true);
  return py::none();
}

py::object log_key_usage_trace(kit::Args &) {
  py::object logger = kit::global("logger");
  logger.attr("info")(kit::global("banner")(TRACE_BANNER));
  logger.attr("info")(kit::global("pprint").attr("pformat")(kit::global("ParseKern").attr("tracer")));
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module loading

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
  py::module_ source = py::module_::import(module);
  for (const char *name : names) m.attr(name) = source.attr(name);
}

void import_dependencies(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("logging") = py::module_::import("logging");
  m.attr("pprint") = py::module_::import("pprint");
  m.attr("re") = py::module_::import("re");
  py::module_::import("corvex.core.errors");
  m.attr("corvex") = py::module_::import("corvex");
  try {
    m.attr("tcl") = py::module_::import("trovan.tcl");
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;  // the Tcl bridge is optional
  }
  import_names(m, "trovan.log.utils", {"banner"});
  import_names(m, "trovan.datastructures.listdict", {"ListDict"});
  import_names(m, "skelda.parsekern.util.shapeguard", {"Schema", "Path", "Any", "Optional"});
  import_names(m, "skelda.parsekern.util", {"merge_dict"});
  import_names(m, "skelda.parsekern.util.usagemap", {"UsageMap"});
  import_names(m, "skelda.parsekern.util.exceptions",
               {"SchemaEmptyParserError", "SchemaMissingKeyError", "ParseSelectedKeysException", "InvalidCommandError",
                "SchemaUnsupportedKeyError"});
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

}  // namespace

KIT_MODULE(_parsekern, m) {
  m.doc() = MODULE_DOC;
  import_dependencies(m);
  py::object classproperty = define_classproperty(m);
  define_parsekern(m, classproperty);
  kit::def(m, "tclparser", {"pkgrequire"}, tclparser,
           "Decorator factory for legacy Tcl parsers: puts the Tcl parser library on the Tcl package path\n"
           "and evaluates pkgrequire once per process, when the decorated function is defined.");
  kit::def(m, "enable_key_usage_trace", {"section"}, enable_key_usage_trace,
           "method to enable the global traceability of parser output key usage");
  kit::def(m, "log_key_usage_trace", {"section"}, log_key_usage_trace,
           "method to log overall parser output key usage");
}

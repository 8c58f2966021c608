// skelda.parsekern.util.shapeguard: declarative schemas for parser output.
//
// A schema is any value used as a requirement: a type, a literal, a callable, a dictionary of schema
// keys to schemas, or one of the markers below. `Schema(schema).validate(data)` checks the data and
// returns the validated value; every missing mandatory key of the whole tree comes back in one
// SchemaMissingKeyError. The module reads top-down like its classes: names, then each class with its
// methods; the engine itself lives in validate.cpp, fill.cpp and path.cpp.
#include "engine.hpp"

namespace shapeguard {

// The single record of Python objects that the engine compares against and calls. It is filled
// while the module initialises and never deleted, so no destructor releases Python references
// after the interpreter has shut down.
Names &names() {
  static auto *held = new Names();
  return *held;
}

namespace {

// Each of these is imported from the sibling exceptions module and set on this module, so callers
// can import it from here. The ones the engine raises or matches also get a slot in Names.
const char *const kErrorNames[] = {"SchemaValueError",          "SchemaClassError",     "SchemaTypeError",
                                   "SchemaMissingKeyError",     "SchemaUnsupportedKeyError",
                                   "SchemaError",               "SchemaFallbackError",  "SchemaFallbackLoopError",
                                   "SchemaEmptyParserError",    "SchemaFallbackCall"};

PyObject *keep(py::object obj) { return obj.release().ptr(); }  // held for the life of the process

// Keeps a class and its native validate, by which validation knows the class and its subclasses.
void keep_class(py::object cls, PyObject *&slot, PyObject *&validate) {
  slot = keep(cls);
  // Reading the attribute from the class follows inheritance and yields the function object
  // itself. `kind_of` compares that pointer: a subclass of And without its own validate still
  // yields `and_validate` and stays native, while one that overrides it is called through Python.
  validate = keep(cls.attr("validate"));
}

// Looked up on the class, so it is unbound and the caller passes the instance as first argument.
py::object Schema_init() { return kit::borrow(names().Schema).attr("__init__"); }

// ---------------------------------------------------------------------------------------------
// Schema

// The arguments of Schema.__init__, in the order of its signature.
struct SchemaInitArg {
  enum { kSelf, kSchema, kPath, kDescription, kDefault, kExtra, kCount };
};

// Keywords outside the signature are gathered in kExtra, which is not read here. Nothing is
// checked either: an unusable schema shows up only when data is validated.
py::object schema___init__(kit::Args &a) {
  py::handle self = a[SchemaInitArg::kSelf], schema = a[SchemaInitArg::kSchema], path = a[SchemaInitArg::kPath];
  kit::set_attr(self, KIT_NAME("schema"), schema);
  // Stored beside the schema because validation dispatches on both. Code that replaces `schema` on
  // an existing object must replace `schemaType` too, or the old type still picks the branch.
  kit::set_attr(self, KIT_NAME("schemaType"), type_of(schema));
  kit::set_attr(self, KIT_NAME("missed"), py::list());
  kit::set_attr(self, KIT_NAME("description"), a[SchemaInitArg::kDescription]);
  kit::set_attr(self, KIT_NAME("default"), a[SchemaInitArg::kDefault]);
  // Never the caller's list: later changes to either do not reach the other.
  kit::set_attr(self, KIT_NAME("path"), kit::truth(path) ? kit::get_attr(path, KIT_NAME("copy"))() : py::list());
  return py::none();
}

// Schema('text', path=['a', 1]) prints as "Schema a.1 (str) text". With an empty path two spaces
// remain after the class name, a layout that `or_failure_text` in validate.cpp builds by hand, so
// change both together.
py::object schema___str__(kit::Args &a) {
  py::handle self = a[0];
  py::list keys;
  // Path elements may be numbers, such as a list index, and joining needs texts.
  for (py::handle key : kit::get_attr(self, KIT_NAME("path"))) keys.append(py::str(key));
  py::str path = kit::join(py::str("."), keys);
  py::object type_name = kit::get_attr(kit::get_attr(self, KIT_NAME("schemaType")), KIT_NAME("__name__"));
  py::str schema_type = kit::format("({})", type_name);
  return kit::format("{} {} {} {}", kit::class_name(self), path, schema_type, kit::get_attr(self, KIT_NAME("schema")));
}

// Goes through str() and so through a subclass's own __str__. This is what makes schemas readable
// inside the tuple that And and Or print.
py::object schema___repr__(kit::Args &a) { return py::str(a[0]); }

// Wildcard keys are processed last, after the mandatory and optional ones.
py::object schema_priority(kit::Args &a) {
  py::handle obj = a[1];
  // Any derives from Optional, so it has to be tested first or a wildcard would rank 2. Validation
  // sorts with its own `weight`, which must keep the same ranks.
  if (is_any(obj)) return py::int_(3);
  return py::int_(is_optional(obj) ? 2 : 1);
}

py::object schema_collect_defaults(kit::Args &a) {
  return collect_defaults(kit::get_attr(a[0], KIT_NAME("schema")), kit::get_attr(a[0], KIT_NAME("schemaType")));
}

py::object schema_collect_fallbacks(kit::Args &a) {
  return collect_fallbacks(kit::get_attr(a[0], KIT_NAME("schema")), kit::get_attr(a[0], KIT_NAME("schemaType")));
}

py::object schema_apply_defaults(kit::Args &a) {
  py::handle self = a[0];
  return defaults_applied(self, kit::get_attr(self, KIT_NAME("schema")), kit::get_attr(self, KIT_NAME("schemaType")),
                          a[1], true);
}

py::object schema_apply_fallback(kit::Args &a) {
  py::handle self = a[0];
  return fallbacks_applied(self, kit::get_attr(self, KIT_NAME("schema")), kit::get_attr(self, KIT_NAME("schemaType")),
                           a[1], true);
}

// Keeps in `missed` the key paths that the levels below a dictionary schema reported (the keys
// missing at its own level name its own path). Validation itself never reads them back, so an
// object validated again, or a marker shared by many schemas, reports only its own call's keys.
void remember_missed(py::handle self, const Missing &missing) {
  // Only a dictionary schema keeps a record; for other schema types the missing keys appear in the
  // raised error alone.
  if (!subclass_of(kit::get_attr(self, KIT_NAME("schemaType")), reinterpret_cast<PyObject *>(&PyDict_Type))) return;
  py::object own = kit::get_attr(self, KIT_NAME("path"));
  py::object missed = kit::get_attr(self, KIT_NAME("missed"));
  // The test is by identity, not equality. A key missing at this object's own level carries the
  // very list held in `path`, while entries from below carry copies. With path ['x'] and schema
  // {'a': {'b': str}}, the data {'a': {}} appends ['x', 'a'], but {'c': 1} appends nothing.
  for (auto &entry : missing)
    if (!entry.path.is(own)) missed.attr("append")(entry.path);
}

// The arguments of Schema.validate, in the order of its signature.
struct SchemaValidateArg {
  enum { kSelf, kData, kTop, kCommand, kWarnUnsupportedKeys, kCount };
};

// The Python-level end of a validation: native levels below hand missing keys back in `missing`,
// and only here do they become an exception. Other failures pass through as the errors they
// already are.
py::object schema_validate(kit::Args &a) {
  py::handle self = a[SchemaValidateArg::kSelf];
  Run run;
  run.command = a.get(SchemaValidateArg::kCommand);
  run.warn = a.get(SchemaValidateArg::kWarnUnsupportedKeys);
  // The truth value is taken once for the native levels; the original object stays in `run.warn`
  // because a validate written in Python receives it as a keyword.
  run.warn_on = kit::truth(run.warn);
  Missing missing;
  // `top` is passed as an object because its exact value matters. False skips defaults and
  // fallbacks; any true value fills them in; True itself also rejects falsy data, so
  // Schema(int).validate(0) raises SchemaEmptyParserError while validate(0, top=False) returns 0.
  py::object result =
      validate_object(self, kit::get_attr(self, KIT_NAME("schema")), kit::get_attr(self, KIT_NAME("schemaType")),
                      Frame::of(self), a[SchemaValidateArg::kData], a[SchemaValidateArg::kTop], run, missing);
  // An empty result is a null handle, not Python's None, which is a valid value. It means that
  // keys were missing.
  if (!result) {
    // Must precede `raise_missing`, which throws.
    remember_missed(self, missing);
    raise_missing(missing, run.command);
  }
  return result;
}

void define_schema(py::module_ &m) {
  kit::Class cls(m, "Schema", py::tuple(),
                 "Schema Class\n\n"
                 "Defines requirements for input data and validates whether the data meets them.\n\n"
                 "    Schema(str).validate('text')              -> 'text'\n"
                 "    Schema({'a': str}).validate({'a': 'x'})   -> {'a': 'x'}\n");
  cls.def("__init__",
          kit::slots<SchemaInitArg>({"self", "schema", kit::arg("path", py::none()),
                                     kit::arg("description", py::none()), kit::arg("default", py::str("n/a")),
                                     kit::varkw()}),
          schema___init__);
  cls.def("__str__", {"self"}, schema___str__);
  cls.def("__repr__", {"self"}, schema___repr__);
  cls.def_classmethod("priority", {"self", "obj"}, schema_priority,
                      "Rank of a schema key: 1 mandatory, 2 Optional, 3 Any (wildcard keys are processed last).");
  cls.def("collect_defaults", {"self"}, schema_collect_defaults,
          "The schema's Default values, nested as the schema's keys lead to them.");
  cls.def("collect_fallbacks", {"self"}, schema_collect_fallbacks,
          "The schema's Fallback markers, nested as the schema's keys lead to them, chains resolved.");
  cls.def("apply_defaults", {"self", "data"}, schema_apply_defaults,
          "A new dictionary: the data with every default it lacks added.");
  cls.def("apply_fallback", {"self", "data"}, schema_apply_fallback,
          "A new dictionary: the data with every fallback value it lacks added.");
  // `top` defaults to True here, so a direct call fills in defaults and refuses empty data.
  // Classes that inherit this method, such as Optional and Fallback, get the same default, unlike
  // the markers with their own validate.
  cls.def("validate",
          kit::slots<SchemaValidateArg>({"self", "data", kit::arg("top", py::bool_(true)),
                                         kit::arg("command", py::str("")),
                                         kit::arg("warn_unsupported_keys", py::bool_(false))}),
          schema_validate, "Validates the data against the schema and returns the validated data.");
  py::object Schema = cls.finish();
  Names &n = names();
  keep_class(Schema, n.Schema, n.schema_validate);
  n.apply_defaults = keep(Schema.attr("apply_defaults"));
  n.apply_fallback = keep(Schema.attr("apply_fallback"));
  n.collect_defaults = keep(Schema.attr("collect_defaults"));
  n.collect_fallbacks = keep(Schema.attr("collect_fallbacks"));
}

// ---------------------------------------------------------------------------------------------
// Optional, Required

void define_optional_required(py::module_ &m) {
  // Neither class adds a method; the class alone carries the meaning. As a dictionary key, an
  // Optional is left out of the required keys, while a Required counts as mandatory just like a
  // bare key. Both validate their inner schema as Schema does.
  kit::Class optional(m, "Optional", kit::bases(kit::borrow(names().Schema)),
                      "Optional Class (Schema)\n\nMarks an optional part of the schema.");
  names().Optional = keep(optional.finish());
  kit::Class required(m, "Required", kit::bases(kit::borrow(names().Schema)),
                      "Required Class (Schema)\n\nMarks a required part of the schema.");
  names().Required = keep(required.finish());
}

// ---------------------------------------------------------------------------------------------
// Any

py::object any___init__(kit::Args &a) {
  // The "*" gives the object a schema to store and print. Where Any stands as a key or value
  // inside another schema, it is recognised by its class before that text could be compared.
  Schema_init()(a[0], "*", **a.dict_at(1));
  return py::none();
}

void define_any(py::module_ &m) {
  // Deriving from Optional keeps a wildcard key out of the required keys, so data without a match
  // for it is not reported as missing.
  kit::Class cls(m, "Any", kit::bases(kit::borrow(names().Optional)),
                 "Any Class (Optional, Schema)\n\n"
                 "Marks a part of a schema that matches anything, a wildcard; it is also optional.");
  cls.def("__init__", {"self", kit::varkw()}, any___init__);
  names().Any = keep(cls.finish());
}

// ---------------------------------------------------------------------------------------------
// And, Or

py::object combinator___init__(kit::Args &a) {
  // Schema.__init__ is not called, so these objects have no `schema`, `schemaType` or `path` of
  // their own. That is why they need their own __str__ and why their validators start from an
  // empty frame. With no requirements listed, And returns the data as it is and Or raises
  // SchemaError.
  kit::set_attr(a[0], KIT_NAME("schemas"), a[1]);
  return py::none();
}

py::object combinator___str__(kit::Args &a) {
  return kit::format("{} {}", kit::class_name(a[0]), kit::get_attr(a[0], KIT_NAME("schemas")));
}

// The arguments of the markers' validate (marker_validate_signature), in the order of the signature.
struct MarkerValidateArg {
  enum { kSelf, kData, kTop, kCommand, kExtra, kCount };
};

// Wraps a native validator for calls from Python. Nested markers skip this wrapper: `delegate`
// calls the validator directly, so their missing keys can join those of the levels above.
template <py::object (*Validate)(py::handle, py::handle, py::handle, Run &, Missing &)>
py::object combinator_validate(kit::Args &a) {
  // `warn_unsupported_keys` arrives among the extra keywords and is picked out here. The first
  // unknown keyword is only remembered; it raises TypeError once a validator calls
  // `check_keywords`, so Default given None returns before it is noticed.
  Run run = run_from(a[MarkerValidateArg::kCommand], a[MarkerValidateArg::kExtra]);
  Missing missing;
  py::object result =
      Validate(a[MarkerValidateArg::kSelf], a[MarkerValidateArg::kData], a[MarkerValidateArg::kTop], run, missing);
  // Matters for And and Default. Or treats missing keys as a failed alternative and ListOf as a
  // bad element, so those two either return a value or throw.
  if (!result) raise_missing(missing, run.command);
  return result;
}

// Shared by the markers that have their own validate. Built on first use and never freed, since
// its default values are Python objects.
const kit::Signature &marker_validate_signature() {
  static const kit::Signature *signature = new kit::Signature(kit::slots<MarkerValidateArg>(
      {"self", "data", kit::arg("top", py::bool_(false)), kit::arg("command", py::str("")), kit::varkw()}));
  return *signature;
}

void define_combinator(py::module_ &m, const char *name, const char *doc, kit::Impl validate, PyObject *&slot,
                       PyObject *&validate_slot) {
  kit::Class cls(m, name, kit::bases(kit::borrow(names().Schema)), doc);
  cls.def("__init__", {"self", kit::varargs("schemas"), kit::varkw()}, combinator___init__);
  cls.def("__str__", {"self"}, combinator___str__);
  cls.def("validate", marker_validate_signature(), std::move(validate));
  keep_class(cls.finish(), slot, validate_slot);
}

void define_and_or(py::module_ &m) {
  Names &n = names();
  // Each step receives the previous step's result: And(Use(int), Or(1, 2)).validate('2') first
  // converts to 2, then matches the literal 2. The first step with missing keys ends the chain.
  define_combinator(m, "And",
                    "And Class (Schema)\n\nThe data must pass every one of the listed requirements, in turn.",
                    combinator_validate<and_validate>, n.And, n.and_validate);
  // Each alternative receives the original data, not an earlier result. When none passes, one
  // SchemaError lists the failed alternatives; the missing keys found inside them are dropped.
  define_combinator(m, "Or",
                    "Or Class (Schema)\n\n"
                    "The data must pass one of the listed requirements; the first that passes wins.",
                    combinator_validate<or_validate>, n.Or, n.or_validate);
}

// ---------------------------------------------------------------------------------------------
// Default, Fallback

// The arguments of Default.__init__ and Fallback.__init__, in the order of their signatures: kValue
// is the default, or the fallback's key path.
struct MarkerInitArg {
  enum { kSelf, kSchema, kValue, kExtra, kCount };
};

py::object default___init__(kit::Args &a) {
  py::handle self = a[MarkerInitArg::kSelf];
  Schema_init()(self, a[MarkerInitArg::kSchema], **a.dict_at(MarkerInitArg::kExtra));
  // Has to follow the base initialiser, which sets `default` to its own "n/a" and would overwrite
  // the marker's value.
  kit::set_attr(self, KIT_NAME("default"), a[MarkerInitArg::kValue]);
  return py::none();
}

py::object fallback___init__(kit::Args &a) {
  py::handle self = a[MarkerInitArg::kSelf];
  // 'a.b' becomes ('a', 'b') and 'a' becomes ('a',). The parts stay texts here, so 'a.1' holds
  // '1', not the number 1.
  py::object keys = kit::get_attr(a[MarkerInitArg::kValue], KIT_NAME("split"))(".");
  kit::set_attr(self, KIT_NAME("fallback"), py::tuple(keys));
  Schema_init()(self, a[MarkerInitArg::kSchema], **a.dict_at(MarkerInitArg::kExtra));
  return py::none();
}

void define_default_fallback(py::module_ &m) {
  kit::Class dflt(m, "Default", kit::bases(kit::borrow(names().Optional)),
                  "Default Class (Optional, Schema)\n\n"
                  "A schema with a default value that is added to the data when the key is missing; "
                  "it is also optional.");
  dflt.def("__init__", kit::slots<MarkerInitArg>({"self", "schema", "default", kit::varkw()}), default___init__);
  // Given None, this validate returns the default without checking it against the schema:
  // Default(int, 0).validate(None) gives 0. Other data is validated against the inner schema.
  dflt.def("validate", marker_validate_signature(), combinator_validate<default_validate>);
  keep_class(dflt.finish(), names().Default, names().default_validate);

  kit::Class fallback(m, "Fallback", kit::bases(kit::borrow(names().Optional)),
                      "Fallback Class (Optional, Schema)\n\n"
                      "A schema whose missing value falls back to the value under another key path of the "
                      "data, written as keys separated by '.'; it is also optional. Usable only when schema "
                      "and data are dictionaries.");
  fallback.def("__init__", kit::slots<MarkerInitArg>({"self", "schema", "fallback", kit::varkw()}),
               fallback___init__);
  // No validate slot is needed, because the class inherits Schema's. The replacement value is
  // filled in beforehand, at the top level, in a pass that runs on data already completed with
  // defaults.
  names().Fallback = keep(fallback.finish());
}

// ---------------------------------------------------------------------------------------------
// Use, ListOf

py::object use_validate_method(kit::Args &a) { return use_validate(a[0], a[1]); }

void define_use_listof(py::module_ &m) {
  kit::Class use(m, "Use", kit::bases(kit::borrow(names().Schema)));
  // Only the instance and the data are used; `top`, `command` and extra keywords are accepted but
  // have no effect. A SchemaError from the converter passes unchanged, and other ordinary errors
  // are wrapped in a SchemaError that quotes the call.
  use.def("validate", marker_validate_signature(), use_validate_method);
  keep_class(use.finish(), names().Use, names().use_validate);

  kit::Class list_of(m, "ListOf", kit::bases(kit::borrow(names().Schema)));
  // Accepts lists and their subclasses and returns a new list. A SchemaError in one element does
  // not stop the loop: the errors are collected and raised as one SchemaError at the end. An empty
  // list gives an empty list.
  list_of.def("validate", marker_validate_signature(), combinator_validate<listof_validate>);
  keep_class(list_of.finish(), names().ListOf, names().listof_validate);
}

// ---------------------------------------------------------------------------------------------
// Path

// The path a method was called on: a tuple, also when the method is called through the class.
py::handle path_self(kit::Args &a) {
  // Path.__hash__(5) can reach these methods with any object, and the native code behind them
  // reads tuple storage directly, so the type is checked first.
  if (!kit::has_type(a[0], names().Path)) throw py::type_error("the method requires a 'Path' object");
  return a[0];
}

py::object path___hash__(kit::Args &a) {
  // Wildcards play no part in the hash. Path((1, Any(), 3)) equals Path((1, 2, 3)), yet a set or
  // dictionary lookup cannot be relied on to find one by the other; compare with == instead.
  Py_hash_t hash = PyTuple_Type.tp_hash(path_self(a).ptr());  // the plain tuple's hash
  // -1 is the C-level error signal, set for instance when an element is an unhashable list.
  if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
  return py::int_(hash);
}

py::object path___eq__(kit::Args &a) { return py::bool_(path_equal(path_self(a), a[1])); }

py::object path_is_dynamic_method(kit::Args &a) { return py::bool_(path_is_dynamic(path_self(a))); }

py::object path_missing_from_method(kit::Args &a) { return path_missing_from(path_self(a), a[1]); }

void define_path(py::module_ &m) {
  py::object tuple_type = kit::borrow(reinterpret_cast<PyObject *>(&PyTuple_Type));
  kit::Class cls(m, "Path", kit::bases(tuple_type),
                 "Path Class (tuple)\n\n"
                 "A tuple-like key path for use with ListDict whose comparison also accepts Any elements,\n"
                 "so that Path((1, Any(), 3)) == Path((1, 2, 3)). Texts of the left path are patterns\n"
                 "matched at the start of the right path's keys.");
  // Python sets __hash__ to None on a class that defines __eq__ alone, so both are defined to keep
  // paths hashable.
  cls.def("__hash__", {"self"}, path___hash__);
  cls.def("__eq__", {"self", "other"}, path___eq__);
  cls.def("is_dynamic", {"self"}, path_is_dynamic_method, "True when the path holds an Any element.");
  cls.def("missing_from", {"self", "paths"}, path_missing_from_method,
          "Compares the path to a list of known paths and returns the matching paths that are missing "
          "from them, wildcard levels filled with the known keys.\n\n"
          "    Path((1, Any(), 2)).missing_from([(1, 2, 3), (2, 3, 4)])  -> [(1, 2, 2)]");
  names().Path = keep(cls.finish());
}

// ---------------------------------------------------------------------------------------------
// Imports

void bind_dependencies(py::module_ &m) {
  m.attr("re") = py::module_::import("re");
  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  std::string name = py::str(m.attr("__name__"));
  // Replaces the last part of the module's name: 'a.b.shapeguard' gives 'a.b.exceptions'. Without
  // a dot, rfind returns npos and the whole name is kept, giving 'shapeguard.exceptions'.
  std::string errors = name.substr(0, name.rfind('.')) + ".exceptions";
  for (const char *error : kErrorNames) m.attr(error) = kit::import_from(errors.c_str(), error);
  m.attr("ListDict") = kit::import_from("trovan.datastructures", "ListDict");
  // `unknown_keys` looks up `log` by this name when it warns, so the attribute must stay on the
  // module.
  m.attr("log") = logging.attr("getLogger")(m.attr("__name__"));

  Names &n = names();
  // The engine uses these kept references, so rebinding a module attribute later does not change
  // which class it raises or matches.
  n.SchemaError = keep(m.attr("SchemaError"));
  n.SchemaTypeError = keep(m.attr("SchemaTypeError"));
  n.SchemaValueError = keep(m.attr("SchemaValueError"));
  n.SchemaClassError = keep(m.attr("SchemaClassError"));
  n.SchemaMissingKeyError = keep(m.attr("SchemaMissingKeyError"));
  n.SchemaUnsupportedKeyError = keep(m.attr("SchemaUnsupportedKeyError"));
  n.SchemaEmptyParserError = keep(m.attr("SchemaEmptyParserError"));
  n.SchemaFallbackError = keep(m.attr("SchemaFallbackError"));
  n.SchemaFallbackLoopError = keep(m.attr("SchemaFallbackLoopError"));
  n.deepcopy = keep(py::module_::import("copy").attr("deepcopy"));
}

}  // namespace
}  // namespace shapeguard

// The order matters because each class takes its base from Names. Schema comes before every class
// derived from it, and Optional before Any, Default and Fallback; Path depends on none of them.
KIT_MODULE(shapeguard, m) {
  using namespace shapeguard;
  bind_dependencies(m);
  define_schema(m);
  define_optional_required(m);
  define_any(m);
  define_and_or(m);
  define_default_fallback(m);
  define_use_listof(m);
  define_path(m);
}

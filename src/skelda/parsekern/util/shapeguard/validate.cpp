// Validation: a value against a schema value, dictionaries key by key, and the combinators.
//
// Missing mandatory keys travel up as a list (`Missing`) next to an empty result instead of as an
// exception: each dictionary level gathers those of its children, adds its own, and only the outermost
// Python-level call turns them into one SchemaMissingKeyError. Every other failure is a Python error.
#include <algorithm>

#include "engine.hpp"

namespace shapeguard {
namespace {

struct Item {
  py::object key, value;
};

enum class Kind { Base, Default, And, Or, Use, ListOf, Python };


// Rank of a key: mandatory keys first, then Optional ones, wildcards last.
int weight(py::handle key) {
  if (is_any(key)) return 3;
  return is_optional(key) ? 2 : 1;
}

template <class T, class Key>
void sort_by_priority(std::vector<T> &items, Key key_of) {
  bool plain = std::all_of(items.begin(), items.end(), [&](const T &item) { return weight(key_of(item)) == 1; });
  if (plain) return;
  std::stable_sort(items.begin(), items.end(),
                   [&](const T &a, const T &b) { return weight(key_of(a)) < weight(key_of(b)); });
}

// The data's entries in visiting order: by priority of their keys (see `weight`), else as the data
// holds them. Taken up front, so a converter that changes the data cannot pull entries from under the
// walk.
std::vector<Item> entries_by_priority(py::handle data) {
  std::vector<Item> items;
  if (PyDict_CheckExact(data.ptr())) {
    items.reserve(PyDict_GET_SIZE(data.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) items.push_back({kit::borrow(key), kit::borrow(value)});
  } else {  // a dictionary subclass: through its own iteration and item access
    for (py::handle key : kit::new_list(data)) items.push_back({kit::borrow(key), kit::get_item(data, key)});
  }
  sort_by_priority(items, [](const Item &item) { return item.key; });
  return items;
}

// ---------------------------------------------------------------------------------------------
// Errors

[[noreturn]] void raise_type_error(const Frame &at, py::handle schema, py::handle data, const Run &run) {
  py::dict keywords;
  keywords["command"] = run.command;
  py::object error = kit::borrow(names().SchemaTypeError)(at.list(), schema, data, **keywords);
  kit::raise_instance(error);
}

// Appends the missing keys that a Python-level SchemaMissingKeyError reports, pairwise.
void add_reported_missing(py::handle error, Missing &missing) {
  py::object paths = kit::get_attr(error, KIT_NAME("path"));
  py::object keys = kit::get_attr(error, KIT_NAME("keys"));
  py::list path_list = kit::new_list(paths), key_list = kit::new_list(keys);
  size_t n = std::min(path_list.size(), key_list.size());
  for (size_t i = 0; i < n; ++i) missing.push_back({path_list[i], key_list[i]});
}

// ---------------------------------------------------------------------------------------------
// Kinds of schema

py::object validate_dict(py::handle schema, py::handle data, const Frame &at, Run &run, Missing &missing);

PyTypeObject *const kBuiltinTypes[] = {&PyList_Type,    &PySet_Type,   &PyLong_Type, &PyFloat_Type,
                                       &PyUnicode_Type, &PyTuple_Type, &PyBool_Type, &PyDict_Type};

// The builtin type that the schema value is, or none (the quick test before any comparison).
PyTypeObject *builtin_type_itself(py::handle schema) {
  for (PyTypeObject *type : kBuiltinTypes)
    if (schema.ptr() == reinterpret_cast<PyObject *>(type)) return type;
  return nullptr;
}

// Values of these types equal a type only by identity, so the comparisons below can be skipped.
bool compares_by_identity(PyTypeObject *type) {
  static PyTypeObject *const plain[] = {&PyUnicode_Type, &PyLong_Type,  &PyFloat_Type, &PyBool_Type,
                                        &PyList_Type,    &PyTuple_Type, &PyDict_Type,  &PySet_Type,
                                        &PyFrozenSet_Type, &PyBytes_Type, Py_TYPE(Py_None)};
  if (type->tp_richcompare == PyBaseObject_Type.tp_richcompare) return true;
  return std::find(std::begin(plain), std::end(plain), type) != std::end(plain);
}

// The builtin type that the schema value equals, or none. (chr is a function, not a type: a chr
// schema converts like any other callable.)
PyTypeObject *builtin_type_of(py::handle schema) {
  if (PyTypeObject *type = builtin_type_itself(schema)) return type;
  if (compares_by_identity(Py_TYPE(schema.ptr()))) return nullptr;
  for (PyTypeObject *type : kBuiltinTypes)
    if (kit::equal(schema, reinterpret_cast<PyObject *>(type))) return type;
  return nullptr;
}

bool instance_of(py::handle data, PyTypeObject *type) {
  if (PyObject_TypeCheck(data.ptr(), type)) return true;
  return kit::is_instance(data, reinterpret_cast<PyObject *>(type));  // objects posing as others
}

Kind kind_of(py::handle marker) {
  const Names &n = names();
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(marker.ptr()));
  if (type == n.Optional || type == n.Required || type == n.Fallback || type == n.Schema) return Kind::Base;
  if (type == n.Default) return Kind::Default;
  if (type == n.And) return Kind::And;
  if (type == n.Or) return Kind::Or;
  if (type == n.Use) return Kind::Use;
  if (type == n.ListOf) return Kind::ListOf;
  // A subclass: native when it keeps one of the module's own methods.
  py::object found = kit::get_attr(type, KIT_NAME("validate"));
  PyObject *method = found.ptr();
  if (method == n.schema_validate) return Kind::Base;
  if (method == n.default_validate) return Kind::Default;
  if (method == n.and_validate) return Kind::And;
  if (method == n.or_validate) return Kind::Or;
  if (method == n.use_validate) return Kind::Use;
  if (method == n.listof_validate) return Kind::ListOf;
  return Kind::Python;
}

// Runs a validation that reaches Python code (a validate written in Python, a converter of Use): the
// missing keys it raises are recorded like those of the native levels, and the result is then empty.
template <class Call>
py::object recording_missing(Call call, Missing &missing) {
  try {
    return call();
  } catch (py::error_already_set &e) {
    if (!e.matches(names().SchemaMissingKeyError)) throw;
    add_reported_missing(e.value(), missing);
    return py::object();
  }
}

// marker.validate(data, False, command=..., warn_unsupported_keys=...) of a class written in Python.
py::object python_validate(py::handle marker, py::handle data, Run &run, Missing &missing) {
  py::dict keywords;
  keywords["command"] = run.command;
  keywords["warn_unsupported_keys"] = run.warn;
  return recording_missing([&] { return kit::get_attr(marker, KIT_NAME("validate"))(data, false, **keywords); },
                           missing);
}

// The data as a schema that passes it on unchanged (or to a converter) hands it out: from the top
// level's rebuilt data, a dictionary is a copy of its own, never one the caller still holds.
py::object handed_out(py::handle data, const Run &run) {
  if (run.rebuilt && PyDict_Check(data.ptr())) return copy_tree(data);
  return kit::borrow(data);
}

// A schema object used as a schema value validates the data itself.
py::object delegate(py::handle marker, py::handle data, Run &run, Missing &missing) {
  kit::RecursionGuard guard(" while validating");
  py::handle no_top = Py_False;
  switch (kind_of(marker)) {
    case Kind::Base:
      return validate_object(marker, kit::get_attr(marker, KIT_NAME("schema")),
                             kit::get_attr(marker, KIT_NAME("schemaType")), Frame::of(marker), data, no_top, run,
                             missing);
    case Kind::Default: return default_validate(marker, data, no_top, run, missing);
    case Kind::And: return and_validate(marker, data, no_top, run, missing);
    case Kind::Or: return or_validate(marker, data, no_top, run, missing);
    case Kind::Use: return recording_missing([&] { return use_validate(marker, handed_out(data, run)); }, missing);
    case Kind::ListOf: return listof_validate(marker, data, no_top, run, missing);
    case Kind::Python: break;
  }
  return python_validate(marker, handed_out(data, run), run, missing);
}

py::object instance_test(PyTypeObject *type, py::handle schema, py::handle data, const Frame &at, const Run &run) {
  if (instance_of(data, type)) return handed_out(data, run);
  raise_type_error(at, schema, data, run);
}

// A callable schema converts: its result is the value. Its ordinary errors become SchemaClassError.
py::object run_converter(py::handle schema, py::handle given, const Frame &at, const Run &run) {
  py::object data = handed_out(given, run);
  try {
    return kit::call_one(schema, data);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_from(names().SchemaClassError, py::make_tuple(at.list(), schema, data, e.value()), e.value());
  }
}

py::object literal(py::handle schema, py::handle data, const Frame &at, const Run &run) {
  if (kit::equal(schema, data)) return handed_out(data, run);
  kit::raise(names().SchemaValueError, py::make_tuple(at.list(), schema, data, run.command));
}

// Dispatch by kind of schema: wildcard, schema object, builtin type, dictionary, converter, literal.
py::object dispatch(py::handle schema, py::handle schema_type, py::handle data, const Frame &at, Run &run,
                    Missing &missing) {
  const Names &n = names();
  if (subclass_of(schema_type, n.Any)) return handed_out(data, run);
  if (subclass_of(schema_type, n.Schema)) return delegate(schema, data, run, missing);
  if (PyTypeObject *type = builtin_type_of(schema)) return instance_test(type, schema, data, at, run);
  if (subclass_of(schema_type, reinterpret_cast<PyObject *>(&PyDict_Type)))
    return validate_dict(schema, data, at, run, missing);
  if (PyCallable_Check(schema.ptr())) return run_converter(schema, data, at, run);
  return literal(schema, data, at, run);
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

enum class Probe { Match, NoMatch, Unknown };

// Settles the common key schemas without raising and catching errors: wildcards, texts and numbers
// (already missed by the literal lookup), Optional or Required texts, and builtin types.
Probe probe_key(py::handle schema_key, py::handle key) {
  const Names &n = names();
  bool plain_key = is_plain_key(key);
  if (is_any(schema_key)) return Probe::Match;
  if (plain_key && is_plain_key(schema_key)) return Probe::NoMatch;
  if (PyTypeObject *type = builtin_type_itself(schema_key))
    return instance_of(key, type) ? Probe::Match : Probe::NoMatch;
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(schema_key.ptr()));
  if (plain_key && (type == n.Optional || type == n.Required)) {
    py::object inner = kit::get_attr(schema_key, KIT_NAME("schema"));
    py::object inner_type = kit::get_attr(schema_key, KIT_NAME("schemaType"));
    if (inner_type.ptr() == reinterpret_cast<PyObject *>(&PyUnicode_Type) && PyUnicode_CheckExact(inner.ptr()))
      return kit::equal(inner, key) ? Probe::Match : Probe::NoMatch;
    if (PyTypeObject *builtin = builtin_type_itself(inner))
      return instance_of(key, builtin) ? Probe::Match : Probe::NoMatch;
  }
  return Probe::Unknown;
}

// The data key validated against a schema key, or none when that schema key does not match it.
py::object match_key(py::handle schema_key, py::handle key, const Frame &at, Run &run, Missing &recorded) {
  switch (probe_key(schema_key, key)) {
    case Probe::Match: return kit::borrow(key);
    case Probe::NoMatch: return py::object();
    case Probe::Unknown: break;
  }
  try {
    return validate_nested(schema_key, key, at, run, recorded);
  } catch (py::error_already_set &e) {
    if (!e.matches(names().SchemaError)) throw;
    return py::object();
  }
}

py::object schema_value(py::handle schema, py::handle key) {
  PyObject *value = PyDict_GetItemWithError(schema.ptr(), key.ptr());
  if (value) return kit::borrow(value);
  if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

struct Coverage {
  size_t literal = 0;                 // data keys found in the schema, not Optional
  std::vector<py::object> patterns;  // mandatory schema keys met by pattern

  void pattern(py::handle schema_key) {
    if (is_optional(schema_key)) return;
    for (auto &known : patterns)
      if (known.ptr() == schema_key.ptr()) return;
    patterns.push_back(kit::borrow(schema_key));
  }
  // Every mandatory schema key met, counting a key met both ways once.
  bool complete(const DictInfo &info, py::handle data) const {
    size_t met = literal;
    for (auto &key : patterns) {
      met += kit::check(PyDict_Contains(data.ptr(), key.ptr())) ? 0 : 1;
    }
    return met == info.required.size();
  }
};

// Tries the schema keys in priority order for a data key that is not literally among them.
void match_pattern(py::handle schema, const DictInfo &info, const Item &item, const Frame &at, const Frame &child,
                   Run &run, py::dict &valid, Missing &recorded, Coverage &coverage) {
  for (const py::object &schema_key : info.by_priority) {
    py::object key = match_key(schema_key, item.key, at, run, recorded);
    if (!key) continue;
    py::object value = validate_nested(schema_value(schema, schema_key), item.value, child, run, recorded);
    coverage.pattern(schema_key);
    if (!value) continue;  // missing keys below: a later schema key may still take the value
    kit::check(PyDict_SetItem(valid.ptr(), key.ptr(), value.ptr()));
    return;
  }
}

// The mandatory keys that no data key met, in the order of the set difference of the two sets.
py::object uncovered(const DictInfo &info, py::handle schema, const std::vector<Item> &items,
                     const Coverage &coverage) {
  py::set required;
  for (auto &key : info.required) kit::add(required, key);
  py::set covered;
  for (auto &item : items) {
    bool found = kit::check(PyDict_Contains(schema.ptr(), item.key.ptr())) == 1;
    if (found && !is_optional(item.key)) kit::add(covered, item.key);
  }
  for (auto &key : coverage.patterns) kit::add(covered, key);
  return required - covered;
}

void unknown_keys(py::handle data, py::handle valid, const Frame &at, const Run &run) {
  py::set wrong = kit::new_set(data);
  for (py::handle key : valid) kit::check(PySet_Discard(wrong.ptr(), key.ptr()));
  py::object path = at.list();
  if (!run.warn_on)
    kit::raise(names().SchemaUnsupportedKeyError, py::make_tuple(path, wrong, run.command));
  py::str text = kit::format("Unknown keys {} in path {}. Please verify the parser schema.", wrong, path);
  kit::global("log").attr("warning")(text);
}

py::object validate_dict(py::handle schema, py::handle data, const Frame &at, Run &run, Missing &missing) {
  if (!PyDict_Check(data.ptr())) raise_type_error(at, schema, data, run);
  if (!PyDict_Check(schema.ptr())) throw py::type_error("a dictionary schema must be a dict");
  kit::RecursionGuard guard(" while validating a dictionary");
  const DictInfo &info = run.info(schema);
  std::vector<Item> items = entries_by_priority(data);
  auto valid = kit::checked<py::dict>(kit::cpython::new_presized_dict(static_cast<Py_ssize_t>(items.size())));
  Missing recorded;
  Coverage coverage;
  for (const Item &item : items) {
    Frame child(at, item.key);
    PyObject *found = PyDict_GetItemWithError(schema.ptr(), item.key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      match_pattern(schema, info, item, at, child, run, valid, recorded, coverage);
      continue;
    }
    py::object value_schema = kit::borrow(found);
    if (!is_optional(item.key)) ++coverage.literal;
    py::object value = validate_nested(value_schema, item.value, child, run, recorded);
    if (value) kit::check(PyDict_SetItem(valid.ptr(), item.key.ptr(), value.ptr()));
  }
  bool complete = coverage.complete(info, data);
  if (!complete || !recorded.empty()) {
    if (!complete) {
      py::object path = at.list();  // one list for every key missing at this level
      for (py::handle key : uncovered(info, schema, items, coverage)) missing.push_back({path, py::str(key)});
    }
    // What the children reported follows, each path copied as this level records it.
    for (auto &entry : recorded) missing.push_back({kit::new_list(entry.path), entry.key});
    return py::object();
  }
  if (static_cast<size_t>(PyDict_GET_SIZE(valid.ptr())) < items.size()) unknown_keys(data, valid, at, run);
  return std::move(valid);
}

// ---------------------------------------------------------------------------------------------
// Combinators

// The schemas of And or Or as a tuple (the one they hold, unless it was replaced by another sequence).
py::tuple schemas_of(py::handle combinator) {
  py::object schemas = kit::get_attr(combinator, KIT_NAME("schemas"));
  if (PyTuple_CheckExact(schemas.ptr())) return py::reinterpret_steal<py::tuple>(schemas.release());
  return kit::checked<py::tuple>(PySequence_Tuple(schemas.ptr()));
}

// What Schema(schema).validate(data, top, ...) returns: the wrapper exists only here.
py::object wrapped(py::handle schema, py::handle data, py::handle top, const Frame &at, Run &run, Missing &missing) {
  run.check_keywords();
  return validate_object(py::handle(), schema, type_of(schema), at, data, top, run, missing);
}

enum class Quick { Pass, Fail, Unknown };

// Settles an alternative of Or without raising: builtin types, wildcards, and plain literals.
Quick quick_alternative(py::handle schema, py::handle data) {
  if (PyTypeObject *type = builtin_type_itself(schema)) return instance_of(data, type) ? Quick::Pass : Quick::Fail;
  if (is_any(schema)) return Quick::Pass;
  auto plain = [](py::handle v) { return PyUnicode_CheckExact(v.ptr()) || kit::is_plain_scalar(v); };
  if (plain(schema) && plain(data)) return kit::equal(schema, data) ? Quick::Pass : Quick::Fail;
  return Quick::Unknown;
}

// "Schema  (<type>) <schema> does not match <data>" for each failed alternative, joined by " and ".
py::str or_failure_text(const std::vector<py::object> &failed, py::handle data) {
  py::list texts;
  for (auto &schema : failed) {
    py::str type_text = kit::format("({})", kit::class_name(schema));
    py::str wrapper = kit::format("{} {} {} {}", "Schema", "", type_text, schema);
    texts.append(wrapper + py::str(" does not match ") + py::str(data));
  }
  return kit::join(py::str(" and "), texts);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared entry points

py::object Frame::list() const {
  if (!parent_) {
    if (owner_) return kit::get_attr(owner_, KIT_NAME("path"));
    return py::list();
  }
  std::vector<py::handle> keys;
  const Frame *frame = this;
  for (; frame->parent_; frame = frame->parent_) keys.push_back(frame->key_);
  py::list out;
  if (frame->owner_) out = kit::new_list(kit::get_attr(frame->owner_, KIT_NAME("path")));
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) out.append(*key);
  return std::move(out);
}

const DictInfo &Run::info(py::handle schema) {
  auto found = infos->find(schema.ptr());
  if (found != infos->end()) return found->second;
  DictInfo info;
  info.schema = kit::borrow(schema);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(schema.ptr(), &pos, &key, &value)) {
    info.by_priority.push_back(kit::borrow(key));
    if (!is_optional(key)) info.required.push_back(kit::borrow(key));
  }
  sort_by_priority(info.by_priority, [](const py::object &key) { return key; });
  return infos->emplace(schema.ptr(), std::move(info)).first->second;
}

Run Run::with_command(py::object text) const {
  Run run = *this;
  run.command = std::move(text);
  return run;
}

void Run::check_keywords() const {
  if (!bad_keyword) return;
  PyErr_Format(PyExc_TypeError, "Schema.validate() got an unexpected keyword argument '%U'", bad_keyword.ptr());
  throw py::error_already_set();
}

Run run_from(py::handle command, py::handle kwargs) {
  Run run;
  run.command = kit::borrow(command);
  run.warn = py::bool_(false);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    if (kit::text_equals(key, "warn_unsupported_keys"))
      run.warn = kit::borrow(value);
    else if (!run.bad_keyword)
      run.bad_keyword = kit::borrow(key);
  }
  run.warn_on = kit::truth(run.warn);
  return run;
}

py::object missing_error(const Missing &missing, py::handle command) {
  py::list paths, keys;
  for (auto &entry : missing) {
    paths.append(entry.path);
    keys.append(entry.key);
  }
  return kit::borrow(names().SchemaMissingKeyError)(paths, keys, command);
}

void raise_missing(const Missing &missing, py::handle command) { kit::raise_instance(missing_error(missing, command)); }

py::object validate_object(py::handle owner, py::handle schema, py::handle schema_type, const Frame &at,
                           py::handle data, py::handle top, Run &run, Missing &missing) {
  if (top.ptr() == Py_False)
    return owner ? dispatch(schema, schema_type, data, at, run, missing)
                 : validate_nested(schema, data, at, run, missing);
  if (top.ptr() == Py_True && !kit::truth(data))
    kit::raise(names().SchemaEmptyParserError, py::make_tuple(data, run.command));
  py::object value = kit::borrow(data);
  if (kit::truth(top)) {
    bool kept = false;
    value = apply_defaults(owner, schema, schema_type, value, false, &kept);
    value = apply_fallback(owner, schema, schema_type, value, false);
    run.rebuilt = run.rebuilt || kept;
  }
  return dispatch(schema, schema_type, value, at, run, missing);
}

py::object validate_nested(py::handle schema, py::handle data, const Frame &at, Run &run, Missing &missing) {
  // The common schema values first: builtin types and plain dictionaries.
  if (PyTypeObject *type = builtin_type_itself(schema)) return instance_test(type, schema, data, at, run);
  if (PyDict_CheckExact(schema.ptr())) return validate_dict(schema, data, at, run, missing);
  return dispatch(schema, type_of(schema), data, at, run, missing);
}

py::object and_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing) {
  py::object value = kit::borrow(data);
  Run later = run;
  later.rebuilt = false;  // after the first step the value is what a schema made of it, not the data
  bool first = true;
  for (py::handle schema : schemas_of(self)) {
    value = wrapped(schema, value, top, Frame::empty(), first ? run : later, missing);
    if (!value) return value;  // missing keys: the first failing step ends the chain
    first = false;
  }
  return value;
}

py::object or_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &) {
  std::vector<py::object> failed;
  bool nested = !kit::truth(top);
  for (py::handle schema : schemas_of(self)) {
    Quick quick = nested && !run.bad_keyword ? quick_alternative(schema, data) : Quick::Unknown;
    if (quick == Quick::Pass) return handed_out(data, run);
    if (quick == Quick::Unknown) {
      try {
        Missing scratch;
        py::object value = wrapped(schema, data, top, Frame::empty(), run, scratch);
        if (value) return value;
      } catch (py::error_already_set &e) {
        if (!kit::is_ordinary(e)) throw;  // an interrupt or an exit request is not a mismatch
      }
    }
    failed.push_back(kit::borrow(schema));
  }
  kit::raise_message(names().SchemaError, or_failure_text(failed, data));
}

py::object default_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing) {
  if (data.is_none()) return placed_copy(kit::get_attr(self, KIT_NAME("default")));
  run.check_keywords();
  return validate_object(self, kit::get_attr(self, KIT_NAME("schema")), kit::get_attr(self, KIT_NAME("schemaType")),
                         Frame::of(self), data, top, run, missing);
}

py::object use_validate(py::handle self, py::handle data) {
  py::object converter = kit::get_attr(self, KIT_NAME("schema"));
  try {
    return kit::call_one(converter, data);
  } catch (py::error_already_set &e) {
    if (e.matches(names().SchemaError) || !kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    py::str text = kit::format("{}({!r}) raised {!r}", kit::get_attr(converter, KIT_NAME("__name__")), data, e.value());
    kit::raise_from(names().SchemaError, py::make_tuple(text), e.value());
  }
}

py::object listof_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &) {
  if (!PyList_Check(data.ptr()))
    kit::raise(names().SchemaError, py::make_tuple(kit::get_attr(self, KIT_NAME("path")), "list", data));
  py::object element_schema = kit::get_attr(self, KIT_NAME("schema"));
  Run elements = run.with_command(py::str(""));  // elements are validated without the command
  elements.rebuilt = false;                       // and are the list's own: a list is a leaf
  Frame list_frame = Frame::of(self);
  py::list result, errors;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    py::object element = kit::borrow(PyList_GET_ITEM(data.ptr(), i));
    py::int_ index(i);
    Frame at(list_frame, index);
    try {
      Missing element_missing;
      py::object value = wrapped(element_schema, element, top, at, elements, element_missing);
      if (value)
        result.append(value);
      else
        errors.append(missing_error(element_missing, elements.command));
    } catch (py::error_already_set &e) {
      if (!e.matches(names().SchemaError)) throw;
      errors.append(e.value());
    }
  }
  if (errors.empty()) return std::move(result);
  py::list texts;
  for (py::handle error : errors) texts.append(py::str(error));
  py::str text = py::str("Bad elements in list:\n") + kit::join(py::str("\n"), texts);
  kit::raise_message(names().SchemaError, text);
}

}  // namespace shapeguard

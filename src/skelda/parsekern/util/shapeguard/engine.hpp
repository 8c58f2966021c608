// The schema engine's native core, shared by the module's source files:
//   shapeguard.cpp  the module: its names, its classes and their methods
//   validate.cpp    validation: dispatch by kind of schema, dictionaries, the combinators
//   fill.cpp        defaults and fallbacks: collecting them from a schema, adding them to data
//   path.cpp        key paths: pattern equality, wildcard expansion
#pragma once

#include "kit/kit.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shapeguard {
namespace py = pybind11;

// The module's classes, the errors it raises and the native methods it installs. Set once at import
// and kept for the life of the process.
struct Names {
  PyObject *Schema, *Optional, *Required, *Any, *And, *Or, *Default, *Fallback, *Use, *ListOf, *Path;
  PyObject *SchemaError, *SchemaTypeError, *SchemaValueError, *SchemaClassError, *SchemaMissingKeyError,
      *SchemaUnsupportedKeyError, *SchemaEmptyParserError, *SchemaFallbackError, *SchemaFallbackLoopError;
  PyObject *deepcopy;
  // The native `validate` of each class: a subclass that keeps one is validated natively too.
  PyObject *schema_validate, *and_validate, *or_validate, *default_validate, *use_validate, *listof_validate;
  PyObject *apply_defaults, *apply_fallback, *collect_defaults, *collect_fallbacks;
};
Names &names();

// Texts and numbers, the usual keys, are never markers: settled without walking their class's bases.
inline bool is_plain_key(py::handle obj) { return PyUnicode_CheckExact(obj.ptr()) || PyLong_CheckExact(obj.ptr()); }
inline bool is_any(py::handle obj) { return !is_plain_key(obj) && kit::has_type(obj, names().Any); }
inline bool is_optional(py::handle obj) { return !is_plain_key(obj) && kit::has_type(obj, names().Optional); }
inline bool subclass_of(py::handle type, PyObject *cls) {
  if (PyType_Check(type.ptr()))
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type.ptr()), reinterpret_cast<PyTypeObject *>(cls));
  return kit::check(PyObject_IsSubclass(type.ptr(), cls)) == 1;  // raises the interpreter's error for a non-class
}
inline py::object type_of(py::handle obj) {
  return kit::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
}

// One missing mandatory key: the key path of the dictionary that lacks it, and the key's text.
struct MissingKey {
  py::object path;
  py::object key;
};
using Missing = std::vector<MissingKey>;

// The key path of the value being validated, kept as a chain of frames on the native stack and
// turned into a list only when an error or a warning names it.
class Frame {
 public:
  // The path held by a Schema object (its `path` attribute, read when first needed).
  static Frame of(py::handle owner) { return Frame(nullptr, py::handle(), owner); }
  // A fresh empty path, as a Schema made without one has.
  static Frame empty() { return Frame(nullptr, py::handle(), py::handle()); }
  // The path of `parent` followed by `key`.
  Frame(const Frame &parent, py::handle key) : parent_(&parent), key_(key), owner_() {}

  // The path as a list: at the root, the owner's own list object; below it, a new list.
  py::object list() const;

 private:
  Frame(const Frame *parent, py::handle key, py::handle owner) : parent_(parent), key_(key), owner_(owner) {}
  const Frame *parent_;
  py::handle key_;
  py::handle owner_;
};

// What a dictionary schema's keys need during validation, worked out once per schema per run.
struct DictInfo {
  py::object schema;                    // keeps the dictionary alive while cached
  std::vector<py::object> by_priority;  // keys tried against a data key: mandatory, Optional, Any
  std::vector<py::object> required;     // keys whose type is not Optional, in the schema's order
};

// The settings of one validation, passed down to every nested one.
struct Run {
  py::object command;       // the device command, put into errors
  py::object warn;          // warn_unsupported_keys as given, passed on to Python-level validate calls
  bool warn_on = false;
  // The data stands for the top level's rebuilt copy while sharing the dictionaries that received
  // nothing with the caller: a dictionary that leaves validation as it came is copied then.
  bool rebuilt = false;
  py::object bad_keyword;   // a keyword that Schema.validate does not take (reported when it is called)
  std::shared_ptr<std::unordered_map<PyObject *, DictInfo>> infos =
      std::make_shared<std::unordered_map<PyObject *, DictInfo>>();

  const DictInfo &info(py::handle schema);
  // The same run with another command text (list elements are validated without one).
  Run with_command(py::object text) const;
  // Raises Schema.validate's own error for a keyword it does not take.
  void check_keywords() const;
};

// Builds the run of a marker's validate from its `command` and extra keyword arguments.
Run run_from(py::handle command, py::handle kwargs);

// ---------------------------------------------------------------------------------------------
// validate.cpp

// Schema.validate of an object holding `schema`, `schema_type` and the path `at` (owner: the object,
// or none for a wrapper that exists only here). Missing keys are appended to `missing` and the
// result is then empty; every other failure is raised.
py::object validate_object(py::handle owner, py::handle schema, py::handle schema_type, const Frame &at,
                           py::handle data, py::handle top, Run &run, Missing &missing);
// A nested validation: `data` against the schema value `schema` under the path `at`.
py::object validate_nested(py::handle schema, py::handle data, const Frame &at, Run &run, Missing &missing);

py::object and_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing);
py::object or_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing);
py::object default_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing);
py::object use_validate(py::handle self, py::handle data);
py::object listof_validate(py::handle self, py::handle data, py::handle top, Run &run, Missing &missing);

// The SchemaMissingKeyError that reports `missing`.
py::object missing_error(const Missing &missing, py::handle command);
[[noreturn]] void raise_missing(const Missing &missing, py::handle command);

// ---------------------------------------------------------------------------------------------
// fill.cpp

// The default a Default marker places: a copy when it is a mutable container.
py::object placed_copy(py::handle value);
py::object default_of(py::handle marker);

py::object collect_defaults(py::handle schema, py::handle schema_type);
py::object collect_fallbacks(py::handle schema, py::handle schema_type);
// `fresh`: the result shares no dictionary with `data` (the public methods); otherwise only the
// dictionaries that receive a key are copied (validation, which builds new dictionaries anyway).
// `schema`: the dictionary schema the collected paths follow.
py::object add_defaults(py::handle schema, py::handle defaults, py::handle data, bool fresh);
py::object add_fallbacks(py::handle schema, py::handle fallbacks, py::handle data, bool fresh);

// A copy of the dictionaries of a tree; every other value is shared.
py::object copy_tree(py::handle node);

// What the methods apply_defaults and apply_fallback of the object `owner` (none for a wrapper) give.
// `kept`, when given, is set when the result stands for a rebuilt copy of the data but keeps the
// data's own dictionaries where nothing was added (possible only without `fresh`).
py::object defaults_applied(py::handle owner, py::handle schema, py::handle schema_type, py::handle data,
                            bool fresh, bool *kept = nullptr);
py::object fallbacks_applied(py::handle owner, py::handle schema, py::handle schema_type, py::handle data,
                             bool fresh);
// apply_defaults / apply_fallback of an object, through its own methods when a subclass replaces them.
py::object apply_defaults(py::handle owner, py::handle schema, py::handle schema_type, py::handle data, bool fresh,
                          bool *kept = nullptr);
py::object apply_fallback(py::handle owner, py::handle schema, py::handle schema_type, py::handle data, bool fresh);

// ---------------------------------------------------------------------------------------------
// path.cpp

bool path_equal(py::handle left, py::handle right);
bool path_is_dynamic(py::handle path);
py::list path_missing_from(py::handle path, py::handle known);
// A schema key as the data holds it: an exactly-Optional or exactly-Required key is its text.
py::object unwrap_key(py::handle key);
// A key compared by Path equality: only an exactly-Optional key is unwrapped.
py::object unwrap_optional(py::handle key);

}  // namespace shapeguard

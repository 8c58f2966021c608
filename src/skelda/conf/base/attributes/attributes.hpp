// Shared parts of the configuration attributes module: the objects it binds at import, the class
// lookup without cache, and the small protocol helpers its parts (inheritance, dictionaries, the
// selection helper and its formatter) use.
#pragma once

#include "kit/kit.hpp"

namespace attrs {
namespace py = pybind11;

// Objects bound once at import and used on hot paths; leaked on purpose (see kit/README.md).
struct Bound {
  py::object marker;               // _marker
  py::object inheriter;            // AttributesInheriter
  py::object keyed;                // KeyedSubAttributes
  py::object helper;               // AttributesHelper
  py::object formatter;            // AttributesHelper.Formatter
  py::object value_not_allowed;    // AttributesHelper.Formatter.ValueNotAllowed
  py::object getattribute;         // AttributesInheriter.__getattribute__ (the native function)
  py::object getattribute_inherit; // AttributesInheriter.__getattribute_inherit__
  py::object inherit_managed;      // AttributesInheriter.__inheritmanagedattribute__
  py::object get_value;            // AttributesHelper.Formatter.get_value
  py::object value_generator;      // AttributesHelper.value_generator
  py::object none_pair;            // (None, None)
  py::object sanitized_marker;     // SanitizedDict.__marker
  py::object sub_dict;             // SubAttributesDict
  py::object object_getattribute;  // object.__getattribute__, object.__setattr__, ...
  py::object object_setattr;
  py::object object_delattr;
  py::object defaultdict, mapping, sequence, iterable, sized, copy;
};
Bound &bound();

// name.startswith("_") or name == "parent": the names never inherited. Other types raise as the
// string methods would on them.
bool is_reserved(py::handle name);

// The stored class entry of `name` along cls.__mro__ (no binding), or an empty object.
py::object class_entry(py::handle cls, py::handle name);

// log.debug(message, *args), through the module's `log` read at call time; skipped without a call
// when that logger certainly drops the message.
void debug(py::handle message, std::initializer_list<py::handle> args);

// sorted(items, key=key), or nothing when sorting fails (the caller keeps its order).
py::object sorted_or_empty(py::handle items, py::handle key);

// helper.value_generator is our own (not overridden, not shadowed on the instance).
bool runs_own_value_generator(py::handle helper);
// The value_generator body: true with `out` set when it would yield `out`.
bool select_value(py::handle self, py::handle name, py::handle force, py::handle dflt, py::handle inherited,
                  py::object &out);

void define_inheriter(py::module_ &m);
void define_dicts(py::module_ &m);
void define_helper(py::module_ &m);
void define_format_methods(py::module_ &m, kit::Class &helper);

}  // namespace attrs

// Configuration lines formatted from the selected attributes only.
//
// `AttributesHelper.format("description {description}")` fills each field from an explicit argument
// or from the helper's value selection; a field that is not selected, unset or rejected by its
// transform gives up the whole line, which then comes out empty (a list of lines the empty list, a
// dictionary the empty dictionary): the builder reads that as "this line does not apply".
#include "attributes.hpp"

namespace attrs {
namespace {

using Owned = py::object;

Owned borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// mapping[key] when the mapping holds the key, else empty.
Owned keyword(py::handle kwargs, py::handle key) {
  if (!kit::contains(kwargs, key)) return {};
  return checked(PyObject_GetItem(kwargs.ptr(), key.ptr()));
}

Owned joined(const char *prefix, py::handle key) { return checked(PyUnicode_Concat(py::str(prefix).ptr(), key.ptr())); }

[[noreturn]] void not_allowed(py::handle formatter, py::handle key) {
  kit::raise(formatter.attr("ValueNotAllowed"), py::make_tuple(key));
}

// warnings.warn("{key} = {value!r}: {error}", UnsupportedAttributeWarning), then the line is given up.
[[noreturn]] void reject(py::handle formatter, py::handle key, py::handle value, py::error_already_set &e) {
  kit::Handling handling(e);
  py::str message = py::str("{} = {!r}: {}").format(key, value, e.value());
  kit::global("warnings").attr("warn")(message, kit::global("UnsupportedAttributeWarning"));
  not_allowed(formatter, key);
}

Owned transformed(py::handle formatter, py::handle key, py::handle value, py::handle transform) {
  if (PyDict_Check(transform.ptr()) || is_instance(transform, bound().mapping)) {
    PyObject *mapped = PyObject_GetItem(transform.ptr(), value.ptr());
    if (mapped) return py::reinterpret_steal<py::object>(mapped);
    py::error_already_set e;
    if (!e.matches(PyExc_KeyError)) throw e;
    reject(formatter, key, value, e);
  }
  PyObject *converted = PyObject_CallOneArg(transform.ptr(), value.ptr());
  if (converted) return py::reinterpret_steal<py::object>(converted);
  py::error_already_set e;
  if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
  reject(formatter, key, value, e);
}

// Formatter.get_value: a positional value, an explicit keyword, or the selected attribute.
py::object get_value(kit::Args &a) {
  py::handle self = a[0], key = a[1], args = a[2], kwargs = a[3];
  if (PyLong_Check(key.ptr())) return checked(PyObject_GetItem(args.ptr(), key.ptr()));
  if (Owned given = keyword(kwargs, key)) return given;
  py::dict options;
  for (const char *option : {"force", "default", "inherited"}) {
    Owned value = keyword(kwargs, joined((std::string(option) + "_").c_str(), key));
    if (!value) value = keyword(kwargs, py::str(option));
    if (value) options[option] = value;
  }
  Owned generator = self.attr("attributes").attr("value_generator");
  Owned values = checked(PyObject_GetIter(checked(PyObject_Call(generator.ptr(), py::make_tuple(key).ptr(), options.ptr())).ptr()));
  PyObject *first = PyIter_Next(values.ptr());
  if (!first) {
    if (PyErr_Occurred()) throw py::error_already_set();
    not_allowed(self, key);
  }
  Owned value = py::reinterpret_steal<py::object>(first);
  Owned transform = keyword(kwargs, joined("transform_", key));
  if (!transform) transform = keyword(kwargs, py::str("transform"));
  if (!transform || transform.is_none()) return value;
  Owned result = transformed(self, key, value, transform);
  if (result.is_none()) not_allowed(self, key);
  return result;
}

py::object formatter_init(kit::Args &a) {
  a[0].attr("attributes") = a[1];
  return py::none();
}

// Runs `body` with a formatter of the helper; the formatter's ValueNotAllowed gives `empty`.
template <class Body>
py::object formatting(py::handle self, py::object empty, Body body) {
  Owned formatter = self.attr("Formatter")(self);
  try {
    return body(formatter);
  } catch (py::error_already_set &e) {
    if (!e.matches(formatter.attr("ValueNotAllowed"))) throw;
    return empty;
  }
}

Owned format_one(py::handle formatter, py::handle text, kit::Args &a) {
  Owned method = formatter.attr("format");
  py::tuple args(1 + a.tuple_at(2).size());
  args[0] = text;
  for (size_t i = 0; i < a.tuple_at(2).size(); ++i) args[i + 1] = a.tuple_at(2)[i];
  return checked(PyObject_Call(method.ptr(), args.ptr(), a.dict_at(3).ptr()));
}

py::object format_method(kit::Args &a) {
  return formatting(a[0], py::str(""), [&](py::handle f) { return format_one(f, a[1], a); });
}

py::object format_list(kit::Args &a) {
  return formatting(a[0], py::list(), [&](py::handle f) -> py::object {
    py::list lines;
    for (py::handle text : a[1]) lines.append(format_one(f, text, a));
    return std::move(lines);
  });
}

py::object format_dict(kit::Args &a) {
  return formatting(a[0], py::dict(), [&](py::handle f) -> py::object {
    py::dict lines;
    for (py::handle item : a[1].attr("items")()) {
      std::vector<Owned> pair = unpack(item, 2);
      Owned key = format_one(f, pair[0], a);
      lines[key] = format_one(f, pair[1], a);
    }
    return std::move(lines);
  });
}

}  // namespace

void define_format_methods(py::module_ &m, kit::Class &helper) {
  kit::Class formatter(m, "Formatter", kit::bases(kit::import_from("string", "Formatter")),
                       "String formatter that only accepts format strings composed of allowed attributes or "
                       "given arguments.",
                       "AttributesHelper.Formatter");
  kit::Class value_not_allowed(m, "ValueNotAllowed", kit::bases(borrow(PyExc_Exception)),
                               "A field's value is not allowed: the line is given up.",
                               "AttributesHelper.Formatter.ValueNotAllowed");
  formatter.attr("ValueNotAllowed", value_not_allowed.finish(false));
  formatter.def("__init__", {"self", "attributes"}, formatter_init);
  formatter.def("get_value", {"self", "key", "args", "kwargs"}, get_value);
  bound().formatter = formatter.finish(false);
  helper.attr("Formatter", bound().formatter);
  helper.def("format", {"self", "format_string", kit::varargs(), kit::varkw()}, format_method);
  helper.def("format_dict", {"self", "format_string_dict", kit::varargs(), kit::varkw()}, format_dict);
  helper.def("format_list", {"self", "format_string_list", kit::varargs(), kit::varkw()}, format_list);
}

}  // namespace attrs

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

// mapping[key] when the mapping holds the key (the `in` test, then the item), else empty.
Owned keyword(py::handle kwargs, py::handle key) {
  if (!kit::contains(kwargs, key)) return {};
  return kit::get_item(kwargs, key);
}

// Where a field that is not allowed goes: raised as the formatter's ValueNotAllowed, or, for the
// native engine (which would catch it at once), only noted.
struct Refusal {
  bool noted = false;
};

Owned refuse_field(py::handle formatter, py::handle key, Refusal *quiet) {
  if (!quiet) kit::raise(formatter.attr(KIT_NAME("ValueNotAllowed")), py::make_tuple(key));
  quiet->noted = true;
  return {};
}

// warnings.warn("{key} = {value!r}: {error}", UnsupportedAttributeWarning), then the line is given up.
Owned reject(py::handle formatter, py::handle key, py::handle value, py::error_already_set &e, Refusal *quiet) {
  kit::Handling handling(e);
  py::str message = kit::format("{} = {!r}: {}", key, value, e.value());
  kit::global("warnings").attr(KIT_NAME("warn"))(message, kit::global("UnsupportedAttributeWarning"));
  return refuse_field(formatter, key, quiet);
}

// The transformed value; empty when the transform rejected it (and the refusal was only noted).
Owned transformed(py::handle formatter, py::handle key, py::handle value, py::handle transform, Refusal *quiet) {
  if (PyDict_Check(transform.ptr()) || kit::is_instance(transform, bound().mapping)) {
    PyObject *mapped = PyObject_GetItem(transform.ptr(), value.ptr());
    if (mapped) return py::reinterpret_steal<py::object>(mapped);
    py::error_already_set e;
    if (!e.matches(PyExc_KeyError)) throw e;
    return reject(formatter, key, value, e, quiet);
  }
  PyObject *converted = PyObject_CallOneArg(transform.ptr(), value.ptr());
  if (converted) return py::reinterpret_steal<py::object>(converted);
  py::error_already_set e;
  if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
  return reject(formatter, key, value, e, quiet);
}

// The first value of helper.value_generator(key, **options), or empty; our own generator's body is
// run directly (the generator would be dropped after its one value anyway).
Owned first_value(py::handle helper, py::handle key, const py::dict &options) {
  if (runs_own_value_generator(helper)) {
    Owned value;
    bool found = select_value(helper, key, kit::get_or(options, KIT_NAME("force"), Py_False),
                              kit::get_or(options, KIT_NAME("default"), bound().marker),
                              kit::get_or(options, KIT_NAME("inherited"), Py_None), value);
    return found ? value : Owned();
  }
  Owned generator = helper.attr(KIT_NAME("value_generator"));
  Owned values = kit::checked(PyObject_Call(generator.ptr(), py::make_tuple(key).ptr(), options.ptr()));
  return kit::next_or_empty(kit::checked(PyObject_GetIter(values.ptr())));
}

// Formatter.get_value: a positional value, an explicit keyword, or the selected attribute. Empty
// when the field is refused and `quiet` notes it.
Owned value_of_field(py::handle self, py::handle key, py::handle args, py::handle kwargs, Refusal *quiet = nullptr) {
  if (PyLong_Check(key.ptr())) return kit::get_item(args, key);
  bool no_keywords = PyDict_CheckExact(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0;
  if (!no_keywords)
    if (Owned given = keyword(kwargs, key)) return given;
  static const std::pair<py::handle, py::handle> option_names[] = {
      {KIT_NAME("force"), KIT_NAME("force_")},
      {KIT_NAME("default"), KIT_NAME("default_")},
      {KIT_NAME("inherited"), KIT_NAME("inherited_")}};
  py::dict options;
  if (!no_keywords) {
    for (const auto &option : option_names) {
      Owned value = keyword(kwargs, kit::checked(PyUnicode_Concat(option.second.ptr(), key.ptr())));
      if (!value) value = keyword(kwargs, option.first);
      if (value) kit::check(PyDict_SetItem(options.ptr(), option.first.ptr(), value.ptr()));
    }
  }
  Owned value = first_value(self.attr(KIT_NAME("attributes")), key, options);
  if (!value) return refuse_field(self, key, quiet);
  if (no_keywords) return value;
  Owned transform = keyword(kwargs, kit::checked(PyUnicode_Concat(KIT_NAME("transform_").ptr(), key.ptr())));
  if (!transform) transform = keyword(kwargs, KIT_NAME("transform"));
  if (!transform || transform.is_none()) return value;
  Owned result = transformed(self, key, value, transform, quiet);
  if (!result) return {};
  if (result.is_none()) return refuse_field(self, key, quiet);
  return result;
}

// The slots of get_value(self, key, args, kwargs).
enum GetValueArg { kFormatter, kKey, kArgs, kKwargs, kGetValueArgCount };

py::object get_value(kit::Args &a) { return value_of_field(a[kFormatter], a[kKey], a[kArgs], a[kKwargs]); }

py::object formatter_init(kit::Args &a) {
  a[0].attr(KIT_NAME("attributes")) = a[1];
  return py::none();
}

// Runs `body` with a formatter of the helper; the formatter's ValueNotAllowed gives `empty`.
template <class Body>
py::object formatting(py::handle self, py::object empty, Body body) {
  Owned formatter = self.attr(KIT_NAME("Formatter"))(self);
  try {
    Owned result = body(formatter);
    return result ? result : empty;
  } catch (py::error_already_set &e) {
    if (!e.matches(formatter.attr(KIT_NAME("ValueNotAllowed")))) throw;
    return empty;
  }
}

// ---------------------------------------------------------------------------------------------
// The standard formatter's field syntax, run natively for a formatter of our own class. It does what
// string.Formatter.vformat does (parse, automatic numbering, attribute and index access, conversions,
// nested format specs, format()), calling get_value once per field occurrence.

struct Engine {
  py::handle formatter, args, kwargs;
  py::set used;
  Refusal refusal;
  bool manual = false;      // a numbered field was met: automatic numbering is refused from then on
  Py_ssize_t next_auto = 0;
};

struct StringFunctions {
  Owned parser, split;
};

const StringFunctions &string_functions() {
  static auto *f = new StringFunctions{kit::import_from("_string", "formatter_parser"),
                                       kit::import_from("_string", "formatter_field_name_split")};
  return *f;
}

bool all_digits(py::handle text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
  return true;
}

// str.format refuses a switch between manual and automatic numbering with the very error the
// standard formatter raises; letting it raise keeps the text the interpreter's own.
[[noreturn]] void numbering_switch() {
  static auto *mixed = new py::str("{0}{}");
  PyObject *formatted = PyObject_CallMethod(mixed->ptr(), "format", "i", 0);
  if (formatted) {
    Py_DECREF(formatted);
    PyErr_SetString(PyExc_SystemError, "str.format accepted mixed field numbering");
  }
  throw py::error_already_set();
}

Owned field_value(Engine &e, py::handle field_name) {
  Owned split = string_functions().split(field_name);
  auto [first, rest] = kit::unpack_pair(split);
  Owned value = value_of_field(e.formatter, first, e.args, e.kwargs, &e.refusal);
  if (!value) return {};
  for (py::handle step : rest) {
    auto [is_attribute, index] = kit::unpack_pair(step);
    value = kit::truth(is_attribute) ? kit::get_attr(value, index) : kit::get_item(value, index);
  }
  kit::add(e.used, first);
  return value;
}

Owned converted(py::handle value, py::handle conversion) {
  if (conversion.is_none()) return kit::borrow(value);
  // The parser hands the conversion over as text.
  if (kit::text_equals(conversion, "s")) return kit::text(value);
  if (kit::text_equals(conversion, "r")) return kit::checked(PyObject_Repr(value.ptr()));
  if (kit::text_equals(conversion, "a")) return kit::checked(PyObject_ASCII(value.ptr()));
  kit::raise_message(PyExc_ValueError, kit::format("Unknown conversion specifier {0!s}", conversion));
}

Owned format_level(Engine &e, py::handle text, int depth) {
  if (depth < 0) kit::raise(PyExc_ValueError, "Max string recursion exceeded");
  py::list pieces;
  for (py::handle parsed : string_functions().parser(text)) {
    std::vector<Owned> part = kit::unpack(parsed, 4);  // literal, field name, format spec, conversion
    if (kit::truth(part[0])) pieces.append(part[0]);
    if (part[1].is_none()) continue;
    Owned field_name = part[1];
    if (PyUnicode_GET_LENGTH(field_name.ptr()) == 0) {
      if (e.manual) numbering_switch();
      field_name = py::str(std::to_string(e.next_auto++));
    } else if (all_digits(field_name)) {
      if (!e.manual && e.next_auto) numbering_switch();
      e.manual = true;
    }
    Owned found = field_value(e, field_name);
    if (!found) return {};
    Owned value = converted(found, part[3]);
    Owned spec = format_level(e, part[2], depth - 1);
    if (!spec) return {};
    pieces.append(kit::checked(PyObject_Format(value.ptr(), spec.ptr())));
  }
  return kit::join(KIT_NAME(""), pieces);
}

// True when `formatter` formats as string.Formatter does with our get_value: then the engine above
// gives the same result.
bool formats_natively(py::handle formatter) {
  static const char *const standard[] = {"format", "vformat", "_vformat", "parse", "get_field",
                                         "convert_field", "format_field", "check_unused_args"};
  static auto *originals = [] {
    auto *found = new std::vector<std::pair<Owned, Owned>>();  // (interned name, string.Formatter's entry)
    py::object base = kit::import_from("string", "Formatter");
    for (const char *name : standard) {
      Owned key = kit::checked(PyUnicode_InternFromString(name));
      found->emplace_back(key, base.attr("__dict__")[key]);
    }
    return found;
  }();
  PyTypeObject *tp = Py_TYPE(formatter.ptr());
  if (reinterpret_cast<PyObject *>(tp) != bound().formatter.ptr()) return false;
  if (kit::cpython::type_lookup(tp, KIT_NAME("get_value").ptr()) != bound().get_value.ptr()) return false;
  for (const auto &entry : *originals)
    if (kit::cpython::type_lookup(tp, entry.first.ptr()) != entry.second.ptr()) return false;
  if (kit::cpython::type_lookup(tp, KIT_NAME("ValueNotAllowed").ptr()) != bound().value_not_allowed.ptr()) return false;
  PyObject **dict = kit::cpython::instance_dict_slot(formatter.ptr());
  return !dict || !*dict || PyDict_Size(*dict) <= 1;  // nothing but `attributes` set on it
}

// The slots of format(self, format_string, *args, **kwargs), format_list and format_dict.
enum FormatArg { kHelper, kFormatStrings, kFormatArgs, kFormatKwargs, kFormatArgCount };

// One line; `a` holds the arguments of the format method.
Owned format_one(py::handle formatter, py::handle text, kit::Args &a) {
  if (formats_natively(formatter) && PyUnicode_Check(text.ptr())) {
    Engine e{formatter, a.tuple_at(kFormatArgs), a.dict_at(kFormatKwargs), py::set(), {}};
    Owned line = format_level(e, text, 2);
    return e.refusal.noted ? Owned() : line;
  }
  Owned method = formatter.attr(KIT_NAME("format"));
  py::tuple given = a.tuple_at(kFormatArgs);
  py::tuple args(1 + given.size());
  args[0] = text;
  for (size_t i = 0; i < given.size(); ++i) args[i + 1] = given[i];
  return kit::checked(PyObject_Call(method.ptr(), args.ptr(), a.dict_at(kFormatKwargs).ptr()));
}

py::object format_method(kit::Args &a) {
  return formatting(a[kHelper], py::str(""), [&](py::handle f) { return format_one(f, a[kFormatStrings], a); });
}

py::object format_list(kit::Args &a) {
  return formatting(a[kHelper], py::list(), [&](py::handle f) -> py::object {
    py::list lines;
    for (py::handle text : a[kFormatStrings]) {
      Owned line = format_one(f, text, a);
      if (!line) return Owned();
      lines.append(line);
    }
    return std::move(lines);
  });
}

py::object format_dict(kit::Args &a) {
  return formatting(a[kHelper], py::dict(), [&](py::handle f) -> py::object {
    py::dict lines;
    for (py::handle item : a[kFormatStrings].attr(KIT_NAME("items"))()) {
      auto [key_text, value_text] = kit::unpack_pair(item);
      Owned key = format_one(f, key_text, a);
      if (!key) return Owned();
      Owned value = format_one(f, value_text, a);
      if (!value) return Owned();
      lines[key] = value;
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
  kit::Class value_not_allowed(m, "ValueNotAllowed", kit::bases(kit::borrow(PyExc_Exception)),
                               "A field's value is not allowed: the line is given up.",
                               "AttributesHelper.Formatter.ValueNotAllowed");
  bound().value_not_allowed = value_not_allowed.finish(false);
  formatter.attr("ValueNotAllowed", bound().value_not_allowed);
  formatter.def("__init__", {"self", "attributes"}, formatter_init);
  formatter.def("get_value", kit::slots<kGetValueArgCount>({"self", "key", "args", "kwargs"}), get_value);
  bound().formatter = formatter.finish(false);
  bound().get_value = bound().formatter.attr("__dict__")["get_value"];
  helper.attr("Formatter", bound().formatter);
  helper.def("format", kit::slots<kFormatArgCount>({"self", "format_string", kit::varargs(), kit::varkw()}),
             format_method);
  helper.def("format_dict", kit::slots<kFormatArgCount>({"self", "format_string_dict", kit::varargs(), kit::varkw()}),
             format_dict);
  helper.def("format_list", kit::slots<kFormatArgCount>({"self", "format_string_list", kit::varargs(), kit::varkw()}),
             format_list);
}

}  // namespace attrs

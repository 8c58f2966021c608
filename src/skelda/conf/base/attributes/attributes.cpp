// skelda.conf.base.attributes: the attribute machinery of the configuration classes.
//
// `AttributesHelper` selects which attributes of a configuration object take part in its
// configuration and formats configuration lines from them; `AttributesInheriter` and the
// sub-attribute classes read what an object does not set from its `parent`; `SanitizedDict` and
// `SubAttributesDict` normalise and check their keys and items, the latter creating missing items
// as children of the dictionary's owner.
#include "attributes.hpp"

namespace attrs {

Bound &bound() {
  static auto *b = new Bound();
  return *b;
}

bool is_reserved(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    // As name.startswith("_") would fail on a non-text name.
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'startswith'", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') return true;
  return PyUnicode_CompareWithASCIIString(name.ptr(), "parent") == 0;
}

namespace {

// True when cls.__mro__ is the type's own method resolution order (no metaclass redefines it), so
// the interpreter's class lookup answers as a walk of cls.__mro__ would.
bool mro_is_native(PyObject *cls) {
  static PyObject *type_mro_getter = kit::cpython::type_lookup(&PyType_Type, KIT_NAME("__mro__").ptr());
  if (!PyType_Check(cls)) return false;
  PyTypeObject *meta = Py_TYPE(cls);
  if (meta == &PyType_Type) return true;
  return meta->tp_getattro == PyType_Type.tp_getattro &&
         kit::cpython::type_lookup(meta, KIT_NAME("__mro__").ptr()) == type_mro_getter;
}

}  // namespace

py::object class_entry(py::handle cls, py::handle name) {
  if (PyUnicode_CheckExact(name.ptr()) && mro_is_native(cls.ptr())) {
    PyObject *found = kit::cpython::type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return kit::borrow(found);
  }
  py::object mro = kit::optional_attr(cls, KIT_NAME("__mro__"));
  if (!mro) return {};
  for (py::handle base : mro) {
    py::object found = kit::subscript_or_empty(base.attr("__dict__"), name);
    if (found) return found;
  }
  return {};
}

namespace {

// True when log.debug(...) would certainly do nothing: `log` is a plain logging.Logger whose level
// cache already answers False for DEBUG, which is all Logger.debug consults before returning.
bool debug_is_off(py::handle log) {
  struct Originals {
    PyObject *logger, *debug, *enabled;
  };
  static const Originals originals = [] {
    py::object logger = kit::import_from("logging", "Logger");
    py::dict ns = logger.attr("__dict__");
    return Originals{logger.release().ptr(), py::object(ns["debug"]).release().ptr(),
                     py::object(ns["isEnabledFor"]).release().ptr()};
  }();
  PyTypeObject *tp = Py_TYPE(log.ptr());
  if (reinterpret_cast<PyObject *>(tp) != originals.logger) return false;
  if (kit::cpython::type_lookup(tp, KIT_NAME("debug").ptr()) != originals.debug ||
      kit::cpython::type_lookup(tp, KIT_NAME("isEnabledFor").ptr()) != originals.enabled)
    return false;
  PyObject **dict = kit::cpython::instance_dict_slot(log.ptr());
  if (!dict || !*dict) return false;
  if (PyDict_GetItemWithError(*dict, KIT_NAME("debug").ptr()) ||
      PyDict_GetItemWithError(*dict, KIT_NAME("isEnabledFor").ptr()) || PyErr_Occurred())
    return false;
  PyObject *disabled = PyDict_GetItemWithError(*dict, KIT_NAME("disabled").ptr());
  if (!disabled || disabled != Py_False) return false;
  PyObject *cache = PyDict_GetItemWithError(*dict, KIT_NAME("_cache").ptr());
  if (!cache || !PyDict_CheckExact(cache)) return false;
  static PyObject *debug_level = PyLong_FromLong(10);
  return PyDict_GetItemWithError(cache, debug_level) == Py_False;
}

}  // namespace

void debug(py::handle message, std::initializer_list<py::handle> args) {
  py::object log = kit::global(KIT_NAME("log"));
  if (debug_is_off(log)) return;
  PyObject *stack[8];
  size_t n = 0;
  stack[n++] = log.ptr();
  stack[n++] = message.ptr();
  for (py::handle a : args) stack[n++] = a.ptr();
  kit::checked(PyObject_VectorcallMethod(KIT_NAME("debug").ptr(), stack, n, nullptr));
}

py::object sorted_or_empty(py::handle items, py::handle key) {
  try {
    static auto *sorted = new py::object(kit::builtin("sorted"));
    return (*sorted)(items, py::arg("key") = key);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return {};
  }
}

namespace {

// _PyType_Lookup(cls, name), the module function: the class entry as stored, or None.
py::object class_entry_or_none(kit::Args &a) {
  py::object found = class_entry(a[0], a[1]);
  return found ? found : py::none();
}

void bind_outside_names(py::module_ &m) {
  m.attr("managedattribute") = kit::import_from("skelda.decorator", "managedattribute");
  m.attr("ConfigurableBase") = kit::import_from("skelda.conf.base.base", "ConfigurableBase");
  m.attr("Base") = kit::import_from("skelda.conf.base.base", "Base");
  m.attr("warnings") = kit::import_from("trovan.log", "warnings");
  Bound &b = bound();
  py::module_ collections = py::module_::import("collections");
  py::module_ abc = py::module_::import("collections.abc");
  b.defaultdict = collections.attr("defaultdict");
  b.mapping = abc.attr("Mapping");
  b.sequence = abc.attr("Sequence");
  b.iterable = abc.attr("Iterable");
  b.sized = abc.attr("Sized");
  b.copy = py::module_::import("copy").attr("copy");
  py::dict object_dict = kit::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__dict__");
  b.object_getattribute = object_dict["__getattribute__"];
  b.object_setattr = object_dict["__setattr__"];
  b.object_delattr = object_dict["__delattr__"];
  b.none_pair = py::make_tuple(py::none(), py::none());
}

}  // namespace
}  // namespace attrs

KIT_MODULE(attributes, m) {
  using namespace attrs;
  bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  bound().marker = kit::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  m.attr("_marker") = bound().marker;
  kit::Class warning(m, "UnsupportedAttributeWarning", kit::bases(kit::borrow(PyExc_UserWarning)),
                     "Warning for a requested object attribute that is not supported.");
  warning.finish();
  kit::def(m, "_PyType_Lookup", {"cls", "name"}, class_entry_or_none,
           "The entry stored under `name` in the first class dictionary along cls.__mro__, or None.");
  define_inheriter(m);
  define_dicts(m);
  define_helper(m);
}

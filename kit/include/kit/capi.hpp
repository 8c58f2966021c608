// The C API as the modules use it: one small function per Python operation, with the pending error
// thrown as a C++ exception, and one name per meaning. A module never writes its own copy of these;
// a helper a second module needs moves here.
//
//   py::tuple t = kit::checked<py::tuple>(PySequence_Tuple(seq));  // a new reference, or the error
//   if (kit::equal(a, b)) ...            // a == b, as the operator answers
//   if (kit::same_or_equal(a, b)) ...    // a is b or a == b, as containers compare items
//   kit::raise_message(PyExc_KeyError, kit::format("{} not in {}", key, name));
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/cpython.hpp"
#include "kit/errors.hpp"
#include "kit/module.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace py = pybind11;

// --- references and status ----------------------------------------------------------------------

// A new reference from the C API taken over, or the error it set thrown.
template <typename T = py::object>
T checked(PyObject *result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<T>(result);
}

// A C API status: negative means the call set an error, which is thrown. Returns the status.
inline int check(int status) {
  if (status < 0) throw py::error_already_set();
  return status;
}

// A new reference to a borrowed object.
inline py::object borrow(py::handle obj) { return py::reinterpret_borrow<py::object>(obj); }

// --- attributes and items -----------------------------------------------------------------------

// obj.name
inline py::object get_attr(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// cls.name for a class: for a class of the plain metaclass, which answers no such name itself, and
// whose MRO holds the name as no descriptor, the value held (what getattr finds, without its
// generic steps); getattr otherwise.
inline py::object class_attr(py::handle cls, py::handle name) {
  if (Py_TYPE(cls.ptr()) == &PyType_Type && !cpython::type_lookup(&PyType_Type, name.ptr())) {
    PyObject *found = cpython::type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr());
    if (found && !Py_TYPE(found)->tp_descr_get) return borrow(found);
  }
  return get_attr(cls, name);
}

// obj.name = value
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
  check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// kit::optional_attr(obj, name): obj.name, or an empty object when it is missing (objects.hpp).

// obj.name(*args), called as the interpreter calls a method (no bound method object is made).
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, Args &&...args) {
  PyObject *stack[] = {obj.ptr(), py::handle(std::forward<Args>(args)).ptr()...};
  return checked(PyObject_VectorcallMethod(name.ptr(), stack, sizeof...(Args) + 1, nullptr));
}

// callable(*args[:n], **dict(zip(kwnames, args[n:]))) through vectorcall: the last values of `args`
// go to the keyword names of the `kwnames` tuple (none when empty).
inline py::object vectorcall(py::handle callable, std::initializer_list<py::handle> args, py::handle kwnames = {}) {
  PyObject *stack[8];
  if (args.size() > 8) raise(PyExc_SystemError, "too many arguments for kit::vectorcall");
  size_t count = 0;
  for (py::handle arg : args) stack[count++] = arg.ptr();
  size_t positional = count - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0);
  return checked(PyObject_Vectorcall(callable.ptr(), stack, positional, kwnames.ptr()));
}

// fn(arg)
inline py::object call_one(py::handle fn, py::handle arg) { return checked(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }

// obj[key]
inline py::object get_item(py::handle obj, py::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

// obj[key] = value (a dict subclass's own __setitem__ runs)
inline void set_item(py::handle obj, py::handle key, py::handle value) {
  check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

// seq[index] by the sequence protocol: a negative index counts from the end.
inline py::object sequence_item(py::handle seq, Py_ssize_t index) {
  return checked(PySequence_GetItem(seq.ptr(), index));
}

// mapping.get(key, fallback): a plain dict is read directly, anything else through its own `get`.
inline py::object get_or(py::handle mapping, py::handle key, py::handle fallback = py::none()) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return borrow(value ? value : fallback.ptr());
  }
  return call_method(mapping, KIT_NAME("get"), key, fallback);
}
inline py::object get_or(py::handle mapping, const char *key, py::handle fallback = py::none()) {
  return get_or(mapping, py::str(key), fallback);
}

// len(obj)
inline Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// --- types --------------------------------------------------------------------------------------

// isinstance(obj, cls): believes an object's __class__, and runs a class's __instancecheck__. An
// object whose type is the class itself is one without either, as the interpreter answers first.
inline bool is_instance(py::handle obj, py::handle cls) {
  if (reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == cls.ptr()) return true;
  return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) == 1;
}

// The object's real type is `type` or derives from it. Check this, not is_instance, before using a
// type's internals: isinstance believes whatever __class__ says.
inline bool has_type(py::handle obj, py::handle type) {
  return PyType_Check(type.ptr()) && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(type.ptr()));
}

// type(obj) is cls
inline bool is_exactly(py::handle obj, py::handle cls) {
  return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// type(obj).__name__
inline py::object class_name(py::handle obj) {
  return get_attr(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), KIT_NAME("__name__"));
}

// An exact int, float or bool, or None: a value that is no container and compares with no code of
// its own.
inline bool is_plain_scalar(py::handle obj) {
  PyObject *o = obj.ptr();
  return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None;
}

// --- comparisons --------------------------------------------------------------------------------

// The result of `a <op> b` (Py_EQ, Py_LT, ...) as the operator gives it, reflected methods included.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `a == b` as the operator answers it: no identity shortcut, so a NaN is not equal to itself.
inline bool equal(py::handle a, py::handle b) { return truth(rich_compare(a, b, Py_EQ)); }

// `a is b or a == b`: how containers compare their items (list ==, `in`, dict keys, list.index), so
// a NaN held in both is the same item.
inline bool same_or_equal(py::handle a, py::handle b) {
  return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// `a is not b and a != b`: the != operator with the identity shortcut of same_or_equal (an object
// never differs from itself).
inline bool differs(py::handle a, py::handle b) {
  return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE)) == 1;
}

// --- text ---------------------------------------------------------------------------------------

// str(obj)
inline py::str text(py::handle obj) { return checked<py::str>(PyObject_Str(obj.ptr())); }

// format(obj, ""): what a "{}" field of str.format puts into the text.
inline py::str format_value(py::handle obj) { return checked<py::str>(PyObject_Format(obj.ptr(), nullptr)); }

// template.format(*args, **kwargs) with py::arg for the named fields. The message stays Python text
// throughout, so a name holding lone surrogates (an undecodable file name) reaches it unchanged.
template <typename... Args>
py::str format(const char *templ, Args &&...args) {
  return py::str(templ).format(std::forward<Args>(args)...);
}

// raise type(message), for a message that is already a Python object (kit::raise takes C++ text).
[[noreturn]] inline void raise_message(py::handle type, py::handle message) {
  raise(type, py::make_tuple(borrow(message)));
}

// The object is text (str or a subclass) equal to the ASCII `literal`.
inline bool text_equals(py::handle obj, const char *literal) {
  return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), literal) == 0;
}

// The object is text (str or a subclass) that starts with the ASCII `prefix`; false for anything
// else. Compared in place: scanners ask it of every entry they walk.
inline bool starts_with(py::handle obj, const char *prefix) {
  PyObject *s = obj.ptr();
  if (!PyUnicode_Check(s)) return false;
  const auto n = static_cast<Py_ssize_t>(std::strlen(prefix));
  if (PyUnicode_GET_LENGTH(s) < n) return false;
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyUnicode_READ(kind, data, i) != static_cast<unsigned char>(prefix[i])) return false;
  return true;
}

// text[begin:end] in code points, for positions known to lie inside the text.
inline py::str substring(py::handle text, Py_ssize_t begin, Py_ssize_t end) {
  return checked<py::str>(PyUnicode_Substring(text.ptr(), begin, end));
}

// The text's code points, for scanners that step through it by position.
inline std::u32string code_points(py::handle text) {
  PyObject *s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::u32string out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

// separator.join(pieces): a piece that is not text fails with the interpreter's TypeError.
inline py::str join(py::handle separator, py::handle pieces) {
  return checked<py::str>(PyUnicode_Join(separator.ptr(), pieces.ptr()));
}

// --- containers and iteration -------------------------------------------------------------------

// list(iterable): always a new list (py::list shares a list handed to it).
inline py::list new_list(py::handle iterable) { return checked<py::list>(PySequence_List(iterable.ptr())); }

// seq.append(item): a plain list directly, anything else (a list subclass included) through its own
// `append`.
inline void append(py::handle seq, py::handle item) {
  if (PyList_CheckExact(seq.ptr())) {
    check(PyList_Append(seq.ptr(), item.ptr()));
    return;
  }
  call_method(seq, KIT_NAME("append"), item);
}

// set(iterable)
inline py::set new_set(py::handle iterable) { return checked<py::set>(PySet_New(iterable.ptr())); }

// next(iterator), or an empty object at its end.
inline py::object next_or_empty(py::handle iterator) {
  PyObject *item = PyIter_Next(iterator.ptr());
  if (!item && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// `a, b, ... = value` for `n` targets, with the interpreter's errors and texts; the values are held.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  out.reserve(n + 1);
  if (PyTuple_CheckExact(value.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(value.ptr())) == n) {
    for (size_t i = 0; i < n; ++i) out.push_back(borrow(PyTuple_GET_ITEM(value.ptr(), i)));
    return out;
  }
  PyObject *iterator = PyObject_GetIter(value.ptr());
  if (!iterator) {
    // The statement's own text for a type that cannot be iterated at all; an error its __iter__ raised
    // passes unchanged.
    PyObject *v = value.ptr();
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object walk = py::reinterpret_steal<py::object>(iterator);
  while (py::object item = next_or_empty(walk)) {
    if (out.size() == n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
      throw py::error_already_set();
    }
    out.push_back(std::move(item));
  }
  if (out.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
    throw py::error_already_set();
  }
  return out;
}

// `a, b = value`, with an exact pair read in place (no allocation: dict items on hot paths).
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
  PyObject *v = value.ptr();
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2)
    return {borrow(PyTuple_GET_ITEM(v, 0)), borrow(PyTuple_GET_ITEM(v, 1))};
  std::vector<py::object> pair = unpack(value, 2);
  return {std::move(pair[0]), std::move(pair[1])};
}

// The (key, value) pairs of mapping.items(), taken before any Python code can change the mapping; a
// plain dict's entries are read directly, anything else through its own items().
inline std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping) {
  py::object listed = PyDict_CheckExact(mapping.ptr()) ? checked(PyDict_Items(mapping.ptr()))
                                                       : new_list(call_method(mapping, KIT_NAME("items")));
  std::vector<std::pair<py::object, py::object>> pairs;
  pairs.reserve(static_cast<size_t>(PyList_GET_SIZE(listed.ptr())));
  for (py::handle pair : listed) pairs.push_back(unpack_pair(pair));
  return pairs;
}

// --- modules ------------------------------------------------------------------------------------

// time.time() through the module's own `time` global, read at call time (a test may give the module a
// fake clock).
inline py::object now() { return global("time").attr("time")(); }

// --- paths --------------------------------------------------------------------------------------

// The bytes the file system sees for a path (text, bytes or os.PathLike), converted as open() converts
// it: text in the file-system encoding, a lone surrogate from an undecodable byte being that byte
// again. Raises as open() does: TypeError for another type, UnicodeEncodeError for text the encoding
// cannot write, ValueError for an embedded NUL.
inline py::bytes path_bytes(py::handle path) {
  PyObject *bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

// A path: text, bytes or os.PathLike (an integer would name an open file descriptor, so it is none).
inline bool is_path(py::handle value) {
  PyObject *v = value.ptr();
  return PyUnicode_Check(v) || PyBytes_Check(v) ||
         optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(v)), KIT_NAME("__fspath__"));
}

// A path (is_path) that names an existing regular file, as the module's own `os.path.isfile`, read at
// call time, answers.
inline bool names_existing_file(py::handle value) {
  return is_path(value) && truth(global("os").attr("path").attr("isfile")(value));
}

// builtins.name: the interpreter's own, whatever a module's globals shadow.
inline py::object builtin(const char *name) {
  static auto *builtins = new py::object(py::module_::import("builtins"));
  return builtins->attr(name);
}

// importlib.import_module(name), and with `package` for a relative name.
inline py::object import_module(py::handle name) {
  static auto *import = new py::object(py::module_::import("importlib").attr("import_module"));
  return (*import)(name);
}
inline py::object import_module(py::handle name, py::handle package) {
  static auto *import = new py::object(py::module_::import("importlib").attr("import_module"));
  return (*import)(name, py::arg("package") = package);
}

// `gc.disable()` for a scope, the caller's setting put back however the scope ends (an error, a
// KeyboardInterrupt): for native code that builds millions of containers and no cycles, each of which
// would count towards collections that walk every live object again. The collector then finds what
// was built as any object it has not yet walked.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() == 1) {}
  CollectorPaused(const CollectorPaused &) = delete;
  CollectorPaused &operator=(const CollectorPaused &) = delete;
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

}  // namespace kit

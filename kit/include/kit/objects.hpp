// Object protocol calls whose Python errors become C++ exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "kit/cpython.hpp"

namespace kit {
namespace py = pybind11;

// obj.name, or an empty object when the object has no such attribute (AttributeError); any other
// error propagates, as with hasattr(). The common types answer a miss without making the
// AttributeError at all, which matters where a miss is the usual answer.
inline py::object optional_attr(py::handle obj, py::handle name) {
  PyObject *value = nullptr;
  if (cpython::lookup_attr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// `bool(value)`: the object's own truth (__bool__, then __len__). A handle's `operator bool` only
// tells whether it holds an object. An error raised by the test propagates.
inline bool truth(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// `item in container`: __contains__, else iteration (or __getitem__) as the `in` test falls back on.
// An error raised by the test propagates.
inline bool contains(py::handle container, py::handle item) {
  int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

namespace detail {

// A dict whose subscript is dict's own and that has no __missing__: `mapping[key]` on it reads its
// storage and nothing of the subclass runs, so the lookup may read the storage directly.
inline bool subscript_is_plain(PyObject *mapping) {
  if (PyDict_CheckExact(mapping)) return true;
  if (!PyDict_Check(mapping)) return false;
  PyTypeObject *type = Py_TYPE(mapping);
  static PyObject *missing = PyUnicode_InternFromString("__missing__");  // kept for the process
  static PyObject *getitem = PyUnicode_InternFromString("__getitem__");
  if (!missing || !getitem) throw py::error_already_set();
  // A class statement's subclass reaches dict's lookup through a slot that calls the __getitem__ its
  // class resolves: when that is dict's own, the subscript is dict's too.
  if (type->tp_as_mapping->mp_subscript != PyDict_Type.tp_as_mapping->mp_subscript &&
      (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
       cpython::type_lookup(type, getitem) != cpython::type_lookup(&PyDict_Type, getitem)))
    return false;
  return !cpython::type_lookup(type, missing);
}

}  // namespace detail

// `mapping[key]`, or an empty object when the lookup raises KeyError; any other error (an unhashable
// key, a subclass's own refusal) propagates. A subclass's __getitem__ or __missing__ runs as the
// subscript would run it (a mapping that resolves aliases on a miss finds them); a plain dict is read
// directly. The result is owned. For `mapping.get(key, fallback)`, where a subclass's own `get`
// runs, see kit::get_or.
inline py::object subscript_or_empty(py::handle mapping, py::handle key) {
  if (detail::subscript_is_plain(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
  }
  PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// `target.add(item)` on a set. pybind11's set::add reports a failing hash by its return value only;
// this raises it.
inline void add(py::handle target, py::handle item) {
  if (PySet_Add(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// `for item in some_list`, as the interpreter's list iterator walks it: the size is read again at
// every step and each item is held while the body runs, so a body that runs Python code (a callback,
// a key's __eq__, a subclass method) may shrink, clear or grow the list without harm. pybind11's own
// list iteration keeps a pointer into the list's storage taken at the start and hands out borrowed
// items. Use it wherever Python code runs per item; `for (py::handle item : kit::list_items(l))`.
class list_items {
 public:
  explicit list_items(py::handle list) : list_(py::reinterpret_borrow<py::object>(list)) {
    if (!PyList_Check(list.ptr())) throw py::type_error("list_items needs a list");
  }

  struct end_marker {};
  class iterator {
   public:
    explicit iterator(PyObject *list) : list_(list) { load(); }
    const py::object &operator*() const { return item_; }
    iterator &operator++() {
      ++index_;
      load();
      return *this;
    }
    bool operator!=(end_marker) const { return static_cast<bool>(item_); }

   private:
    void load() {
      item_ = index_ < PyList_GET_SIZE(list_) ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list_, index_))
                                              : py::object();
    }
    PyObject *list_;
    Py_ssize_t index_ = 0;
    py::object item_;
  };

  iterator begin() const { return iterator(list_.ptr()); }
  end_marker end() const { return {}; }

 private:
  py::object list_;  // held: the body may drop the caller's last reference
};

// `for key, value in some_dict.items()`, as the interpreter walks it: a dict whose size changes
// while the body runs raises RuntimeError "dictionary changed size during iteration", and the key
// and value are held while the body runs. pybind11's dict iteration hands out borrowed entries that
// a body running Python code can free.
class dict_items {
 public:
  explicit dict_items(py::handle dict) : dict_(py::reinterpret_borrow<py::object>(dict)) {
    if (!PyDict_Check(dict.ptr())) throw py::type_error("dict_items needs a dict");
  }

  struct end_marker {};
  class iterator {
   public:
    explicit iterator(PyObject *dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)), left_(size_) { load(); }
    const std::pair<py::object, py::object> &operator*() const { return item_; }
    iterator &operator++() {
      if (PyDict_GET_SIZE(dict_) != size_) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
      load();
      return *this;
    }
    bool operator!=(end_marker) const { return static_cast<bool>(item_.first); }

   private:
    void load() {
      PyObject *key = nullptr, *value = nullptr;
      if (!PyDict_Next(dict_, &position_, &key, &value)) {
        item_ = {};
        return;
      }
      // As the dict's own iterator: entries replaced by others at the same size show as more
      // entries than the dict had when the walk began.
      if (left_-- == 0) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        throw py::error_already_set();
      }
      item_ = {py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value)};
    }
    PyObject *dict_;
    Py_ssize_t size_;
    Py_ssize_t left_;  // entries the walk may still meet
    Py_ssize_t position_ = 0;
    std::pair<py::object, py::object> item_;
  };

  iterator begin() const { return iterator(dict_.ptr()); }
  end_marker end() const { return {}; }

 private:
  py::object dict_;
};

}  // namespace kit

// Classes created at import as ordinary Python types, with native functions as their members.
//
//   kit::Class cls(m, "Optional", kit::bases(schema), "Optional Class (Schema)\n...");
//   cls.def("validate", {"self", "data", kit::arg("top", py::bool_(false))}, validate);
//   py::object Optional = cls.finish();
//
// The class is made by calling the metaclass of its bases (`type`, `ABCMeta`, a framework's own
// metaclass, ...) with a namespace prepared by that metaclass, exactly as a `class` statement does.
// Instances keep their state in ordinary attributes, so Python subclasses (which may never call the
// base constructor), pickling and copying behave as for a Python class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "kit/capi.hpp"
#include "kit/function.hpp"
#include "kit/module.hpp"

namespace kit {
namespace py = pybind11;

template <class... T>
py::tuple bases(T &&...b) {
  return py::make_tuple(std::forward<T>(b)...);
}

// The most derived metaclass of `bases`, as a class statement computes it: types are compared as
// types (no `__subclasscheck__` is asked).
inline py::object metaclass_of(const py::tuple &bases) {
  PyTypeObject *winner = &PyType_Type;
  for (auto base : bases) {
    PyTypeObject *meta = Py_TYPE(base.ptr());
    if (PyType_IsSubtype(winner, meta)) continue;
    if (PyType_IsSubtype(meta, winner)) {
      winner = meta;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
                    "the metaclasses of all its bases");
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(winner));
}

class Class {
 public:
  Class(py::module_ m, std::string name, py::tuple bases = py::tuple(), const char *doc = nullptr,
        std::string qualname = {}, py::dict class_kwargs = {})
      : module_(std::move(m)),
        name_(std::move(name)),
        qualname_(qualname.empty() ? name_ : std::move(qualname)),
        bases_(bases.empty() ? py::make_tuple(py::reinterpret_borrow<py::object>(
                                   reinterpret_cast<PyObject *>(&PyBaseObject_Type)))
                             : std::move(bases)),
        kwargs_(std::move(class_kwargs)) {
    meta_ = metaclass_of(bases_);
    if (py::hasattr(meta_, "__prepare__"))
      ns_ = meta_.attr("__prepare__")(name_, bases_, **kwargs_);
    else
      ns_ = py::dict();
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(qualname_);
    if (doc) ns_["__doc__"] = py::str(doc);
  }

  const std::string &qualname() const { return qualname_; }
  py::object module_name() const { return module_.attr("__name__"); }

  // A native function for this class, named "<class qualname>.<name>".
  py::object function(const std::string &name, Signature sig, Impl impl, const char *doc = nullptr) const {
    return kit::function(qualname_ + "." + name, std::move(sig), std::move(impl), doc, module_name());
  }

  // An instance method; the first parameter receives the instance.
  Class &def(const char *name, Signature sig, Impl impl, const char *doc = nullptr) {
    ns_[name] = function(name, std::move(sig), std::move(impl), doc);
    return *this;
  }
  // A method stored as `decorator` makes it, as `@decorator` over a `def` in the class body does.
  Class &def_decorated(const char *name, py::handle decorator, Signature sig, Impl impl, const char *doc = nullptr) {
    ns_[name] = py::reinterpret_borrow<py::object>(decorator)(function(name, std::move(sig), std::move(impl), doc));
    return *this;
  }
  // `__new__` is stored as a static method, as the class statement does for a Python `__new__`.
  Class &def_new(Signature sig, Impl impl, const char *doc = nullptr) {
    ns_["__new__"] = wrap(&PyStaticMethod_Type, function("__new__", std::move(sig), std::move(impl), doc));
    return *this;
  }
  Class &def_classmethod(const char *name, Signature sig, Impl impl, const char *doc = nullptr) {
    ns_[name] = wrap(&PyClassMethod_Type, function(name, std::move(sig), std::move(impl), doc));
    return *this;
  }
  Class &def_staticmethod(const char *name, Signature sig, Impl impl, const char *doc = nullptr) {
    ns_[name] = wrap(&PyStaticMethod_Type, function(name, std::move(sig), std::move(impl), doc));
    return *this;
  }
  // An abstract method: the function carries `__isabstractmethod__`, so ABCMeta counts it.
  Class &def_abstract(const char *name, Signature sig, Impl impl, const char *doc = nullptr) {
    py::object fn = function(name, std::move(sig), std::move(impl), doc);
    fn.attr("__isabstractmethod__") = py::bool_(true);
    ns_[name] = fn;
    return *this;
  }
  // A property; the getter takes (self), the setter (self, value), the deleter (self).
  Class &def_property(const char *name, Impl getter, Impl setter = {}, Impl deleter = {}, const char *doc = nullptr) {
    py::object fget = function(name, {"self"}, std::move(getter), doc);
    py::object fset = setter ? function(name, {"self", "value"}, std::move(setter)) : py::object(py::none());
    py::object fdel = deleter ? function(name, {"self"}, std::move(deleter)) : py::object(py::none());
    ns_[name] = py::module_::import("builtins").attr("property")(fget, fset, fdel, doc ? py::object(py::str(doc)) : py::object(py::none()));
    return *this;
  }
  // Any other class attribute (constants, descriptors made elsewhere, nested classes).
  Class &attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }

  // Creates the class through its metaclass and binds it in the module (unless `bind` is false,
  // for nested classes, which the caller stores on their outer class).
  py::object finish(bool bind = true) {
    py::object cls = meta_(py::str(name_), bases_, ns_, **kwargs_);
    if (bind) module_.attr(name_.c_str()) = cls;
    return cls;
  }

 private:
  // `classmethod(fn)` / `staticmethod(fn)` called as the decorators are, so the wrapper carries the
  // function's names, doc and `__wrapped__` (the bare C constructors copy none of them).
  static py::object wrap(PyTypeObject *decorator, py::object fn) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(decorator))(fn);
  }

  py::module_ module_;
  std::string name_, qualname_;
  py::tuple bases_;
  py::dict kwargs_;
  py::object meta_, ns_;
};

// Calls the base class's implementation of a method for `self`, as `super().name(...)` would from
// a method of `cls`.
template <class... A>
py::object super_call(py::handle cls, py::handle self, const char *name, A &&...args) {
  py::object sup = py::module_::import("builtins").attr("super")(cls, self);
  return sup.attr(name)(std::forward<A>(args)...);
}

// Reads `name` from the instance, or `fallback` when it has no such attribute. Objects of these
// classes may come from subclasses that never ran the base constructor.
inline py::object attr_or(py::handle obj, py::handle name, py::object fallback = py::none()) {
  py::object value = optional_attr(obj, name);
  return value ? value : fallback;
}

}  // namespace kit

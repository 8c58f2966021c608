// Native functions that behave like Python functions.
//
// A `kit::Function` is a callable object of a small native type (one per extension module) that
// binds its arguments exactly as a Python `def` would, raises Python's own TypeError texts for wrong
// calls, binds as a method when stored on a class, and pickles by reference (module + qualified name).
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/held.hpp"
#include "kit/module.hpp"

namespace kit {
namespace py = pybind11;

// A name's UTF-8 bytes, a lone surrogate (from an undecodable byte) kept as its three-byte form: it
// never equals a parameter's name, and type_error() turns it back into the same text.
inline std::string surrogate_text(PyObject *text) {
  PyObject *bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Signatures

struct Param {
  enum Kind { PositionalOnly, Positional, KeywordOnly, VarArgs, VarKwargs };
  std::string name;
  Kind kind = Positional;
  py::object default_value;  // null: required (unless `may_be_absent`)
  bool may_be_absent = false;  // missing leaves the slot empty instead of raising

  Param(const char *n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(std::string n, Kind k, py::object d = {}, bool absent = false)
      : name(std::move(n)), kind(k), default_value(std::move(d)), may_be_absent(absent) {}
  bool has_default() const { return static_cast<bool>(default_value) || may_be_absent; }
};

// Positional-or-keyword parameter with a default.
inline Param arg(const char *name, py::object dflt) { return {name, Param::Positional, std::move(dflt)}; }
// Positional-or-keyword parameter that may be left out; the slot is then empty (like `dict.pop`'s default).
inline Param optional(const char *name) { return {name, Param::Positional, {}, true}; }
inline Param posonly(const char *name) { return {name, Param::PositionalOnly}; }
inline Param posonly(const char *name, py::object dflt) { return {name, Param::PositionalOnly, std::move(dflt)}; }
inline Param posonly_optional(const char *name) { return {name, Param::PositionalOnly, {}, true}; }
inline Param kwonly(const char *name) { return {name, Param::KeywordOnly}; }
inline Param kwonly(const char *name, py::object dflt) { return {name, Param::KeywordOnly, std::move(dflt)}; }
inline Param varargs(const char *name = "args") { return {name, Param::VarArgs}; }
inline Param varkw(const char *name = "kwargs") { return {name, Param::VarKwargs}; }

class Signature {
 public:
  Signature() = default;
  Signature(std::initializer_list<Param> params) : params_(params) { index(); }
  explicit Signature(std::vector<Param> params) : params_(std::move(params)) { index(); }

  const std::vector<Param> &params() const { return params_; }
  size_t size() const { return params_.size(); }
  size_t positional_count() const { return n_positional_; }
  int varargs_slot() const { return varargs_; }
  int varkw_slot() const { return varkw_; }

  // Slot of a parameter that may be passed by keyword, the name being the very text the signature
  // interned (as a call's literal keywords are), or -1.
  int interned_keyword_slot(PyObject *name) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i].ptr() == name) return keyword_ok(i) ? static_cast<int>(i) : -1;
    return -1;
  }
  // Slot of a parameter that may be passed by keyword, or -1.
  int keyword_slot(PyObject *name) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i].ptr() == name) return keyword_ok(i) ? static_cast<int>(i) : -1;
    const std::string text = surrogate_text(name);
    for (size_t i = 0; i < params_.size(); ++i)
      if (params_[i].name == text) return keyword_ok(i) ? static_cast<int>(i) : -1;
    return -1;
  }
  // The defaults, for the cycle collector (a default may hold the function that has it).
  int traverse(visitproc fn, void *arg) const {
    for (const auto &param : params_)
      if (int r = kit::visit(fn, arg, param.default_value)) return r;
    return 0;
  }
  // Drops the defaults of a function the collector clears; the parameters keep having one.
  void clear_defaults() {
    for (auto &param : params_)
      if (param.default_value) param.default_value = py::none();
  }
  bool is_positional_only_name(PyObject *name) const {
    const std::string text = surrogate_text(name);
    for (size_t i = 0; i < n_positional_; ++i)
      if (params_[i].kind == Param::PositionalOnly && params_[i].name == text) return true;
    return false;
  }

 private:
  bool keyword_ok(size_t i) const {
    auto k = params_[i].kind;
    return k == Param::Positional || k == Param::KeywordOnly;
  }
  void index() {
    for (size_t i = 0; i < params_.size(); ++i) {
      names_.push_back(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(params_[i].name.c_str())));
      switch (params_[i].kind) {
        case Param::PositionalOnly:
        case Param::Positional: n_positional_ = i + 1; break;
        case Param::VarArgs: varargs_ = static_cast<int>(i); break;
        case Param::VarKwargs: varkw_ = static_cast<int>(i); break;
        default: break;
      }
    }
  }
  std::vector<Param> params_;
  std::vector<py::str> names_;
  size_t n_positional_ = 0;
  int varargs_ = -1;
  int varkw_ = -1;
};

namespace detail {
inline Signature slots_checked(size_t named, Signature sig) {
  if (sig.size() != named) {
    std::string listed;
    for (const Param &param : sig.params()) listed += (listed.empty() ? "'" : ", '") + param.name + "'";
    const std::string text = "a slot enum names " + std::to_string(named) + " slots for a signature of " +
                             std::to_string(sig.size()) + " parameters (" + listed + ")";
    PyErr_SetString(PyExc_SystemError, text.c_str());
    throw py::error_already_set();
  }
  return sig;
}
}  // namespace detail

// The signature of a function whose impl reads its slots by a named enum: `kit::slots<XArg>({...})`,
// where XArg's enum lists the parameters in the signature's order and ends with kCount. A signature
// that gains or loses a parameter without its enum stops the module's import with a SystemError
// naming both, instead of shifting every read after it.
template <class Slots>
Signature slots(Signature sig) {
  return detail::slots_checked(static_cast<size_t>(Slots::kCount), std::move(sig));
}
// The same for an enum at namespace level, whose count has a name of its own (several enums share a
// file): `enum WalkArg { kWalkSelf, ..., kWalkArgCount };` then `kit::slots<kWalkArgCount>({...})`.
template <size_t Count>
Signature slots(Signature sig) {
  return detail::slots_checked(Count, std::move(sig));
}

// ---------------------------------------------------------------------------------------------
// Bound arguments: one slot per parameter in signature order. *args is a tuple, **kwargs a dict.

class Args {
 public:
  explicit Args(size_t n) : size_(n), slots_(small_) {
    if (n > kInline) {
      big_.resize(n);
      slots_ = big_.data();
    }
  }
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;

  py::handle operator[](size_t i) const { return slot(i); }
  bool given(size_t i) const { return static_cast<bool>(slot(i)); }
  // The slot's value, or `fallback` when the parameter was left out.
  py::object get(size_t i, py::object fallback = py::none()) const { return slot(i) ? slot(i) : fallback; }
  py::tuple tuple_at(size_t i) const { return py::reinterpret_borrow<py::tuple>(slot(i)); }
  py::dict dict_at(size_t i) const { return py::reinterpret_borrow<py::dict>(slot(i)); }
  size_t size() const { return size_; }

  void set_borrowed(size_t i, PyObject *v) { slots_[i] = py::reinterpret_borrow<py::object>(v); }
  void clear() {
    for (size_t i = 0; i < size_; ++i) slots_[i] = py::object();
  }
  void set(size_t i, py::object v) { slots_[i] = std::move(v); }

 private:
  // A read past the signature's slots is a fault of the impl; the checked build (KIT_CHECK_SLOTS,
  // set with the sanitizers) raises SystemError naming it, where the plain build would read an
  // unused inline slot or past the storage.
  const py::object &slot(size_t i) const {
#ifdef KIT_CHECK_SLOTS
    if (i >= size_) {
      PyErr_Format(PyExc_SystemError, "argument slot %zu read; the signature has %zu", i, size_);
      throw py::error_already_set();
    }
#endif
    return slots_[i];
  }

  static constexpr size_t kInline = 8;  // most signatures: no allocation per call
  size_t size_;
  py::object small_[kInline];
  std::vector<py::object> big_;
  py::object *slots_;
};

using Impl = std::function<py::object(Args &)>;

// ---------------------------------------------------------------------------------------------
// Python's TypeError texts for wrong calls (as the 3.11 interpreter words them).

namespace detail {

inline std::string quoted_list(const std::vector<std::string> &names) {
  auto q = [](const std::string &n) { return "'" + n + "'"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " and " + q(names[1]);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    if (i + 1 == names.size()) out += "and ";
    out += q(names[i]);
  }
  return out;
}

[[noreturn]] inline void type_error(const std::string &text) {
  // Decoded as it was encoded (surrogate_text), so a name holding a lone surrogate reads as in Python.
  PyObject *message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!message) throw py::error_already_set();
  PyErr_SetObject(PyExc_TypeError, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

// The positional-only parameters that `kwnames` names, in parameter order, joined by ", ".
inline std::string posonly_passed_as_keyword(const Signature &sig, PyObject *kwnames) {
  std::string names;
  for (const auto &param : sig.params()) {
    if (param.kind != Param::PositionalOnly) continue;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      if (param.name == surrogate_text(PyTuple_GET_ITEM(kwnames, k))) names += (names.empty() ? "" : ", ") + param.name;
    }
  }
  return names;
}

// The binding of a call that names each parameter once, by position or by a keyword the signature
// interned, and leaves out only parameters with a default or that may be absent, for a signature
// without *args or **kwargs: what bind_arguments makes of it. False, with `out` part filled, for any
// other call, for bind_arguments to bind or to report as the interpreter would.
inline bool bind_plain_call(const Signature &sig, Args &out, PyObject *const *args, size_t nargs, PyObject *kwnames) {
  if (sig.varargs_slot() >= 0 || sig.varkw_slot() >= 0 || nargs > sig.positional_count()) return false;
  for (size_t i = 0; i < nargs; ++i) out.set_borrowed(i, args[i]);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const int slot = sig.interned_keyword_slot(PyTuple_GET_ITEM(kwnames, k));
    if (slot < 0 || out.given(static_cast<size_t>(slot))) return false;
    out.set_borrowed(static_cast<size_t>(slot), args[nargs + static_cast<size_t>(k)]);
  }
  const auto &params = sig.params();
  for (size_t i = nargs; i < params.size(); ++i) {
    if (out.given(i)) continue;
    if (params[i].default_value) out.set(i, params[i].default_value);
    else if (!params[i].may_be_absent) return false;
  }
  return true;
}

// `qualname_object` is only turned into text when a wrong call has to be reported.
inline void bind_arguments(PyObject *qualname_object, const Signature &sig, Args &out, PyObject *const *args,
                           size_t nargs, PyObject *kwnames) {
  struct LazyName {
    PyObject *object;
    operator std::string() const { return surrogate_text(object); }  // NOLINT
    std::string operator+(const char *text) const { return std::string(*this) + text; }
  } qualname{qualname_object};
  const auto &params = sig.params();
  const size_t npos = sig.positional_count();
  const size_t ncopy = nargs < npos ? nargs : npos;
  for (size_t i = 0; i < ncopy; ++i) out.set_borrowed(i, args[i]);
  if (sig.varargs_slot() >= 0) {
    size_t extra = nargs > npos ? nargs - npos : 0;
    py::tuple rest(extra);
    for (size_t i = 0; i < extra; ++i) rest[i] = py::reinterpret_borrow<py::object>(args[npos + i]);
    out.set(sig.varargs_slot(), std::move(rest));
  }
  // Only a signature with **kwargs needs the dict: no allocation for the others.
  py::object extra_kw = sig.varkw_slot() >= 0 ? py::object(py::dict()) : py::object();
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject *name = PyTuple_GET_ITEM(kwnames, k);
      PyObject *value = args[nargs + k];
      int slot = sig.keyword_slot(name);
      if (slot >= 0) {
        if (out.given(slot)) type_error(qualname + "() got multiple values for argument '" + surrogate_text(name) + "'");
        out.set_borrowed(slot, value);
      } else if (sig.varkw_slot() >= 0) {
        extra_kw[name] = py::reinterpret_borrow<py::object>(value);
      } else {
        // As the interpreter does at the first keyword it cannot place: any positional-only
        // parameters named by keyword are reported (in parameter order) before the stray name.
        std::string posonly = posonly_passed_as_keyword(sig, kwnames);
        if (!posonly.empty())
          type_error(qualname + "() got some positional-only arguments passed as keyword arguments: '" + posonly + "'");
        type_error(qualname + "() got an unexpected keyword argument '" + surrogate_text(name) + "'");
      }
    }
  }
  if (sig.varkw_slot() >= 0) out.set(sig.varkw_slot(), std::move(extra_kw));

  if (nargs > npos && sig.varargs_slot() < 0) {
    size_t defcount = 0, kwonly_given = 0;
    for (size_t i = 0; i < npos; ++i) defcount += params[i].has_default();
    for (size_t i = npos; i < params.size(); ++i)
      if (params[i].kind == Param::KeywordOnly && out.given(i)) ++kwonly_given;
    std::string count = defcount ? "from " + std::to_string(npos - defcount) + " to " + std::to_string(npos)
                                 : std::to_string(npos);
    bool plural = defcount ? true : npos != 1;
    std::string kwonly_sig;
    if (kwonly_given)
      kwonly_sig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                   std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(qualname + "() takes " + count + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(nargs) + kwonly_sig + (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < npos; ++i) {
    if (out.given(i)) continue;
    if (params[i].default_value) out.set(i, params[i].default_value);
    else if (!params[i].may_be_absent) missing.push_back(params[i].name);
  }
  auto report = [&](const char *kind) {
    type_error(qualname + "() missing " + std::to_string(missing.size()) + " required " + kind + " argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  };
  if (!missing.empty()) report("positional");
  for (size_t i = npos; i < params.size(); ++i) {
    if (params[i].kind != Param::KeywordOnly || out.given(i)) continue;
    if (params[i].default_value) out.set(i, params[i].default_value);
    else if (!params[i].may_be_absent) missing.push_back(params[i].name);
  }
  if (!missing.empty()) report("keyword-only");
}

// Turns any C++ exception escaping a native function into the pending Python error.
inline void set_python_error_from_current() {
  try {
    throw;
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (py::builtin_exception &e) {
    e.set_error();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

// ---------------------------------------------------------------------------------------------
// The native function type

struct FunctionData {
  py::object name, qualname, module, doc;
  Signature sig;
  Impl impl;
  HeldState held;  // a closure's state (kit::closure)
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *dict;
  FunctionData *data;
};

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  try {
    Args bound(f->data->sig.size());
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    if (!bind_plain_call(f->data->sig, bound, args, nargs, kwnames)) {
      bound.clear();
      bind_arguments(f->data->qualname.ptr(), f->data->sig, bound, args, nargs, kwnames);
    }
    py::object result = f->data->impl(bound);
    return result.release().ptr();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

// Functions are tracked by the cycle collector: a closure's state, a default, `__dict__`, `__doc__`
// or `__module__` may lead back to the function.
inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  const FunctionData *data = f->data;
  if (int r = kit::visit(visit, arg, data->module, data->doc)) return r;
  if (int r = data->sig.traverse(visit, arg)) return r;
  return data->held.traverse(visit, arg);
}

// Breaks a cycle through the function. The closure goes with its state (a later call raises
// RuntimeError: a collected function is only reachable from other garbage). Everything is taken out
// of the function before it is released, since releasing it runs Python code.
inline int function_clear(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  FunctionData *data = f->data;
  Impl impl = std::move(data->impl);
  data->impl = nullptr;
  py::object module = std::move(data->module), doc = std::move(data->doc);
  data->module = py::none();
  data->doc = py::none();
  data->sig.clear_defaults();
  data->held.reset();
  Py_CLEAR(f->dict);
  return 0;
}

inline void function_dealloc(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  PyTypeObject *tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, function_dealloc)  // closures holding closures: a long chain is freed in steps
  Py_CLEAR(f->dict);
  delete f->data;
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

// Bound like a Python function: looked up on an instance it becomes a bound method.
inline PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

inline PyObject *function_repr(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  return PyUnicode_FromFormat("<function %S at %p>", f->data->qualname.ptr(), self);
}

// `inspect.signature` support: the parameters as `inspect.Parameter` objects.
inline PyObject *function_signature(PyObject *self, void *) {
  try {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    static const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY", "VAR_POSITIONAL",
                                  "VAR_KEYWORD"};
    py::list params;
    for (const auto &p : f->data->sig.params()) {
      py::dict kw;
      if (p.default_value) kw["default"] = p.default_value;
      params.append(Parameter(py::str(p.name), Parameter.attr(kinds[p.kind]), **kw));
    }
    return inspect.attr("Signature")(params).release().ptr();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

// `__defaults__` and `__kwdefaults__`, read from the signature as a Python function holds them: the
// defaults of the positional parameters (a tuple) and of the keyword-only ones (a dict), or None.
inline PyObject *function_defaults(PyObject *self, void *) {
  try {
    py::list found;
    for (const auto &p : reinterpret_cast<FunctionObject *>(self)->data->sig.params())
      if ((p.kind == Param::PositionalOnly || p.kind == Param::Positional) && p.default_value)
        found.append(p.default_value);
    if (found.empty()) Py_RETURN_NONE;
    return py::tuple(found).release().ptr();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

inline PyObject *function_kwdefaults(PyObject *self, void *) {
  try {
    py::dict found;
    for (const auto &p : reinterpret_cast<FunctionObject *>(self)->data->sig.params())
      if (p.kind == Param::KeywordOnly && p.default_value) found[py::str(p.name)] = p.default_value;
    if (found.empty()) Py_RETURN_NONE;
    return found.release().ptr();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

template <py::object FunctionData::*field>
PyObject *function_field(PyObject *self, void *) {
  return py::object(reinterpret_cast<FunctionObject *>(self)->data->*field).release().ptr();
}

// `__doc__` and `__module__` take any object; deleting them leaves None, as on a Python function.
template <py::object FunctionData::*field>
int set_function_field(PyObject *self, PyObject *value, void *) {
  reinterpret_cast<FunctionObject *>(self)->data->*field = py::reinterpret_borrow<py::object>(value ? value : Py_None);
  return 0;
}

// `__name__` and `__qualname__` stay text: wrong calls are reported with them.
template <py::object FunctionData::*field>
int set_function_name(PyObject *self, PyObject *value, void *closure) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char *>(closure));
    return -1;
  }
  return set_function_field<field>(self, value, nullptr);
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_field<&FunctionData::name>, set_function_name<&FunctionData::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", function_field<&FunctionData::qualname>, set_function_name<&FunctionData::qualname>, nullptr,
     const_cast<char *>("__qualname__")},
    {"__module__", function_field<&FunctionData::module>, set_function_field<&FunctionData::module>, nullptr, nullptr},
    {"__doc__", function_field<&FunctionData::doc>, set_function_field<&FunctionData::doc>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Pickled by reference: the pickler finds the function again as `__module__` + `__qualname__`.
inline PyObject *function_reduce(PyObject *self, PyObject *) {
  return py::object(reinterpret_cast<FunctionObject *>(self)->data->qualname).release().ptr();
}

inline PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                         {nullptr, nullptr, 0, nullptr}};

inline PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr}};

inline PyType_Spec function_spec = {
    "kit.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots};

inline PyTypeObject *&function_type() {
  static PyTypeObject *type = nullptr;
  return type;
}

inline void init_function_type() {
  if (!function_type()) {
    function_type() = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
    if (!function_type()) throw py::error_already_set();
  }
}

}  // namespace detail

namespace detail {

inline py::object new_function(const std::string &qualname, Signature sig, Impl impl, const char *doc,
                               py::object module_name, HeldState held) {
  init_function_type();
  auto pos = qualname.rfind('.');
  auto data = std::make_unique<FunctionData>(FunctionData{
      py::str(pos == std::string::npos ? qualname : qualname.substr(pos + 1)),
      py::str(qualname),
      module_name ? module_name : current_module_name(),
      doc ? py::object(py::str(doc)) : py::object(py::none()),
      std::move(sig),
      std::move(impl),
      std::move(held)});
  auto *self = PyObject_GC_New(FunctionObject, function_type());
  if (!self) throw py::error_already_set();
  self->vectorcall = function_vectorcall;
  self->dict = nullptr;
  self->data = data.release();
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace detail

// A new native function. `qualname` is the dotted name inside the module ("Schema.validate").
inline py::object function(const std::string &qualname, Signature sig, Impl impl, const char *doc = nullptr,
                           py::object module_name = {}) {
  return detail::new_function(qualname, std::move(sig), std::move(impl), doc, std::move(module_name), {});
}

// A native function that keeps Python objects between calls (a wrapped callable, a value it returns,
// a partial's arguments): they live in `state` (see kit/held.hpp), which the impl receives, so a
// cycle through the function is collected.
//
//   struct Wrapped { py::object target; int traverse(visitproc v, void *a) const { return kit::visit(v, a, target); } };
//   kit::closure("outer.<locals>.inner", {kit::varargs()}, std::make_shared<Wrapped>(Wrapped{fn}),
//                [](Wrapped &w, kit::Args &a) { return w.target(*a.tuple_at(0)); });
template <class State, class Body>
py::object closure(const std::string &qualname, Signature sig, std::shared_ptr<State> state, Body body,
                   const char *doc = nullptr, py::object module_name = {}) {
  State *held = state.get();
  Impl impl = [held, body = std::move(body)](Args &a) -> py::object { return body(*held, a); };
  return detail::new_function(qualname, std::move(sig), std::move(impl), doc, std::move(module_name),
                              detail::HeldState(std::move(state)));
}

inline bool is_function(py::handle h) {
  return detail::function_type() && Py_TYPE(h.ptr()) == detail::function_type();
}

// Defines a module-level function (`m.name`), pickled by reference like a Python function.
inline py::object def(py::module_ m, const char *name, Signature sig, Impl impl, const char *doc = nullptr) {
  py::object fn = function(name, std::move(sig), std::move(impl), doc, m.attr("__name__"));
  m.attr(name) = fn;
  return fn;
}

}  // namespace kit

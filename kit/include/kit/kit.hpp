// The toolkit every native module of the package is written with. See kit/README.md.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/capi.hpp"
#include "kit/context.hpp"
#include "kit/cpython.hpp"
#include "kit/errors.hpp"
#include "kit/function.hpp"
#include "kit/iterator.hpp"
#include "kit/klass.hpp"
#include "kit/module.hpp"
#include "kit/objects.hpp"

namespace kit {
namespace detail {

// Runs a module's body at import. An error the body raises reaches the importer as it was raised, as
// from a Python module's top level (pybind11's own entry would wrap it in ImportError("initialization
// failed")).
inline PyObject *run_module_body(pybind11::module_ m, void (*body)(pybind11::module_ &)) {
  this_module() = m;
  try {
    body(m);
    return m.ptr();
  } catch (pybind11::error_already_set &e) {
    e.restore();
  } catch (const pybind11::builtin_exception &e) {
    e.set_error();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return nullptr;
}

}  // namespace detail
}  // namespace kit

// Declares an extension module: KIT_MODULE(shapeguard, m) { ... }. The body runs at import with
// `kit::this_module()` set, so functions and classes made there know their module.
#define KIT_MODULE(name, variable)                                                                   \
  static ::pybind11::module_::module_def kit_module_def_##name;                                      \
  static void kit_module_body_##name(::pybind11::module_ &);                                         \
  PYBIND11_PLUGIN_IMPL(name) {                                                                       \
    PYBIND11_CHECK_PYTHON_VERSION                                                                    \
    PYBIND11_ENSURE_INTERNALS_READY                                                                  \
    return ::kit::detail::run_module_body(                                                           \
        ::pybind11::module_::create_extension_module(#name, nullptr, &kit_module_def_##name),        \
        kit_module_body_##name);                                                                     \
  }                                                                                                  \
  static void kit_module_body_##name(::pybind11::module_ &variable)

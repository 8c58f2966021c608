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

// The interpreter's private names, reached only through kit/cpython.hpp (included above): any use
// after this point, in a module or a later kit header, is a build error. Names that a public macro
// of the interpreter's headers expands to in module code (a list's or a tuple's `ob_item`, the text
// object structs behind PyUnicode_KIND and the like) cannot be poisoned; tools/vocabulary.py looks
// for those.
#pragma GCC poison _PyType_Lookup _PyObject_GetDictPtr _PyObject_LookupAttr _PySet_NextEntry _PyDict_NewPresized
#pragma GCC poison _PyErr_FormatFromCause ma_version_tag tp_dict tp_mro exc_info PyCodeObject
#pragma GCC poison co_filename co_consts co_flags co_qualname co_firstlineno
#pragma GCC poison ht_cached_keys ma_keys ma_values _PyDict_GetItem_KnownHash _PyDict_SetItem_KnownHash
#pragma GCC poison _PyDict_DelItem_KnownHash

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

// The toolkit every native module of the package is written with. See kit/README.md.
#pragma once

#include <pybind11/pybind11.h>

#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/function.hpp"
#include "kit/iterator.hpp"
#include "kit/klass.hpp"
#include "kit/module.hpp"
#include "kit/objects.hpp"

// Declares an extension module: KIT_MODULE(shapeguard, m) { ... }. The body runs at import with
// `kit::this_module()` set, so functions and classes made there know their module.
#define KIT_MODULE(name, variable)                                     \
  static void kit_module_body_##name(::pybind11::module_ &);           \
  PYBIND11_MODULE(name, variable) {                                    \
    ::kit::this_module() = variable;                                   \
    kit_module_body_##name(variable);                                  \
  }                                                                    \
  static void kit_module_body_##name(::pybind11::module_ &variable)

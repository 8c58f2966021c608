// What the native modules know of the framework they run in (trovan): where a part of it lives when
// its place changed between the framework's releases. One function per part, so every module that
// binds the part finds it the same way.
//
//   m.attr("pcall") = skelda::framework::parallel_call();
#pragma once

#include <pybind11/pybind11.h>

#include "kit/kit.hpp"

namespace skelda {
namespace framework {
namespace py = pybind11;

// The framework's parallel call: `pcall` of the module "trovan.async" on older releases (loaded by
// name, as importlib.import_module does: the name is a keyword of the language), else
// `from trovan.async_ import pcall` on newer ones. Only an ImportError of the first (a missing
// module included) sends the search on; any other failure, such as an older module without `pcall`,
// is the caller's, and so is a failure of the second import.
inline py::object parallel_call() {
  try {
    return kit::import_module(py::str("trovan.async")).attr("pcall");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return kit::import_from("trovan.async_", "pcall");
}

}  // namespace framework
}  // namespace skelda

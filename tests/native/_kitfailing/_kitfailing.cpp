// A test-only module whose import fails as the environment variable KITFAILING asks: with an error
// raised as Python raises it ("index"), a pybind11 exception ("value"), any other C++ exception
// ("std"), or not at all (unset).
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kit/kit.hpp"

namespace py = pybind11;

KIT_MODULE(_kitfailing, m) {
  const char *how = std::getenv("KITFAILING");
  const std::string kind = how ? how : "";
  if (kind == "index") kit::raise(PyExc_IndexError, "list index out of range");
  if (kind == "value") throw py::value_error("bad value");
  if (kind == "std") throw std::runtime_error("native failure");
  m.attr("loaded") = py::bool_(true);
}

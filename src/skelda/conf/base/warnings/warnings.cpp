// The warning categories of the configuration base classes.
#include "kit/kit.hpp"

namespace py = pybind11;

KIT_MODULE(warnings, m) {
  m.doc() = "Warnings related to base classes";
  py::object user_warning = kit::borrow(PyExc_UserWarning);
  kit::Class(m, "SkeldaLibsConfNotAvailableWarning", kit::bases(user_warning),
             "skelda_libs.conf module is not available")
      .finish();
}

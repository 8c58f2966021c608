// A test-only module over the toolkit's file replacement, so tests/kit/ can drive it with any body:
// `replace(path, mode, body)` is kit::replace_file_with calling the Python callable `body(file)`,
// `replace_data(path, data)` is kit::replace_file.
#include "kit/files.hpp"
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

py::object replace(kit::Args &a) {
  std::string mode = py::cast<std::string>(a[1]);
  if (mode != "w" && mode != "wb") kit::raise(PyExc_ValueError, "mode must be 'w' or 'wb'");
  py::handle body = a[2];
  return kit::replace_file_with(a[0], mode.c_str(), [&](py::object file) { return kit::call_one(body, file); });
}

py::object replace_data(kit::Args &a) {
  kit::replace_file(a[0], a[1]);
  return py::none();
}

}  // namespace

KIT_MODULE(_fileprobe, m) {
  kit::def(m, "replace", {"path", "mode", "body"}, replace);
  kit::def(m, "replace_data", {"path", "data"}, replace_data);
}

// A test-only module over the toolkit's file replacement, so tests/kit/ can drive it with any body:
// `replace(path, mode, body)` is kit::replace_file_with calling the Python callable `body(file)`,
// `replace_data(path, data)` is kit::replace_file, `replace_bytes(path, data, later)` kit::replace_file_bytes
// (with Sync::kLater when `later`), `remove_abandoned(folder)` kit::remove_abandoned_replacements,
// `is_hidden_name(name)` kit::is_hidden_replacement_name, `sync_file_system(folder)` its namesake and
// `sorted_json(data, indent)` kit::sorted_indented_json (as text).
#include "kit/files.hpp"
#include "kit/json.hpp"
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

py::object replace_bytes(kit::Args &a) {
  kit::replace_file_bytes(a[0], py::cast<std::string>(a[1]), kit::truth(a[2]) ? kit::Sync::kLater : kit::Sync::kNow);
  return py::none();
}

py::object remove_abandoned(kit::Args &a) {
  kit::remove_abandoned_replacements(a[0]);
  return py::none();
}

py::object is_hidden_name(kit::Args &a) { return py::bool_(kit::is_hidden_replacement_name(a[0])); }

py::object sync_file_system(kit::Args &a) {
  kit::sync_file_system(a[0]);
  return py::none();
}

py::object sorted_json(kit::Args &a) {
  std::string text = kit::sorted_indented_json(a[0], py::cast<int>(a[1]));
  return kit::checked(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

}  // namespace

KIT_MODULE(_fileprobe, m) {
  kit::def(m, "replace", {"path", "mode", "body"}, replace);
  kit::def(m, "replace_data", {"path", "data"}, replace_data);
  kit::def(m, "replace_bytes", {"path", "data", kit::arg("later", py::bool_(false))}, replace_bytes);
  kit::def(m, "remove_abandoned", {"folder"}, remove_abandoned);
  kit::def(m, "is_hidden_name", {"name"}, is_hidden_name);
  kit::def(m, "sync_file_system", {"folder"}, sync_file_system);
  kit::def(m, "sorted_json", {"data", kit::arg("indent", py::int_(2))}, sorted_json);
}

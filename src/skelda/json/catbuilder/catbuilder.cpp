// skelda.json.catbuilder: the catalogue builder. Its scanners import every module of a content-library
// package tree and index its parsers, APIs, clean stages and ops classes under the abstraction tokens
// that the package directories declare; the model maker lists the feature models.
//
// Python form of the module, in order: its imports and logger, `SkeldaJsonEncoder`, the tables
// `PACKAGE_LOCATIONS`, `DATAFILES` and `JSON_VERSIONS`, `get_environment_path`, `get_mod_name`, then
// the makers `MakeParsers`, `MakeApis`, `MakeClean`, `MakeOps`, `MakeModels` and
// `MakeTriggersVerifications`, then the old-layout conversion, the worker and the make entry points.
#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// --- SkeldaJsonEncoder ---------------------------------------------------------------------------

py::object &encoder_class() {
  static auto *cls = new py::object();
  return *cls;
}

// A version range is written as its two bounds in text; anything else goes to the standard encoder.
py::object encoder_default(kit::Args &a) {
  py::handle self = a[0], obj = a[1];
  if (!kit::is_instance(obj, kit::global("VersionRange")))
    return kit::super_call(encoder_class(), self, "default", py::reinterpret_borrow<py::object>(obj));
  py::dict bounds;
  bounds["min"] = py::str(kit::get_attr(obj, KIT_NAME("min")));
  bounds["max"] = py::str(kit::get_attr(obj, KIT_NAME("max")));
  return std::move(bounds);
}

void define_encoder(py::module_ &m) {
  kit::Class cls(m, "SkeldaJsonEncoder", kit::bases(py::module_::import("json").attr("JSONEncoder")));
  cls.def("default", {"self", "obj"}, encoder_default);
  encoder_class() = cls.finish();
}

// --- install locations and catalogue files -------------------------------------------------------

struct LocationRow {
  const char *key, *project;
};
const LocationRow kLocations[] = {{"parsers", "skelda.libs.parser"}, {"apis", "skelda.libs.sdk"},
                                  {"ops", "skelda.libs.ops"},        {"models", "skelda.libs.sdk"},
                                  {"trigger", "skelda.libs.sdk"},    {"verification", "skelda.libs.sdk"},
                                  {"clean", "skelda.libs.clean"}};

struct DatafileRow {
  const char *kind, *location, *datafile, *catalogue;
};
const DatafileRow kDatafiles[] = {
    {"parsers", "parsers", "/../sdk_generator/github/parser_datafile.yaml", "/../sdk_generator/outputs/github_parser.json"},
    {"apis", "apis", "/../../sdk-pkg/sdk_generator/github/api_datafile.yaml",
     "/../../sdk-pkg/sdk_generator/output/github_apis.json"},
    {"ops", "ops", "/../../ops-pkg/ops_generator/github/ops_datafile.yaml",
     "/../../ops-pkg/ops_generator/output/github_ops.json"},
    {"models", "models", "/../../sdk-pkg/sdk_generator/github/models.yaml",
     "/../../sdk-pkg/sdk_generator/output/github_models.json"},
    {"triggers", "trigger", "/../../sdk-pkg/sdk_generator/github/trigger_datafile.yaml",
     "/../../sdk-pkg/sdk_generator/output/github_triggers.json"},
    {"verifications", "verification", "/../../sdk-pkg/sdk_generator/github/verification_datafile.yaml",
     "/../../sdk-pkg/sdk_generator/output/github_verifications.json"},
    {"clean", "clean", "/../../clean-pkg/sdk_generator/github/clean_datafile.yaml",
     "/../../clean-pkg/sdk_generator/output/github_clean.json"}};

// The location of the first distribution of the working set with this project name. None installed:
// the IndexError of taking the first of no matches, which fails the module's import.
py::object first_location(py::handle working_set, const char *project) {
  py::str name(project);
  for (py::handle dist : py::iter(working_set))
    if (kit::same_or_equal(kit::get_attr(dist, KIT_NAME("project_name")), name))
      return kit::get_attr(dist, KIT_NAME("location"));
  kit::raise(PyExc_IndexError, "list index out of range");
}

py::dict package_locations() {
  py::object working_set = py::module_::import("pkg_resources").attr("working_set");
  py::dict table;
  for (const auto &row : kLocations) table[row.key] = first_location(working_set, row.project);
  return table;
}

py::object plus(py::handle a, const char *tail) { return kit::checked(PyNumber_Add(a.ptr(), py::str(tail).ptr())); }

py::dict datafiles(const py::dict &locations) {
  py::dict table;
  for (const auto &row : kDatafiles) {
    py::object location = locations[row.location];
    py::dict files;
    files[plus(location, row.datafile)] = plus(location, row.catalogue);
    table[row.kind] = files;
  }
  return table;
}

py::dict json_versions() {
  py::dict table;
  for (const auto &row : kLocations) table[row.key] = "v1.0";
  return table;
}

// --- module functions ----------------------------------------------------------------------------

bool in_virtual_env(py::handle sys) {
  if (kit::optional_attr(sys, KIT_NAME("real_prefix"))) return true;
  py::object base = kit::optional_attr(sys, KIT_NAME("base_prefix"));
  if (!base) return false;
  return kit::differs(base, kit::get_attr(sys, KIT_NAME("prefix")));
}

py::object get_environment_path(kit::Args &) {
  py::module_ sys = py::module_::import("sys");
  if (in_virtual_env(sys)) return kit::get_item(py::module_::import("os").attr("environ"), py::str("VIRTUAL_ENV"));
  return kit::get_attr(sys, KIT_NAME("prefix"));
}

// The module's dotted name below `root` with the levels of token packages left out: each prefix is
// imported, and a piece whose package declares `__abstract_token` is dropped.
py::object get_mod_name(kit::Args &a) {
  py::handle mod = a[0], root = a[1];
  py::object rest = replaced(kit::get_attr(mod, KIT_NAME("__name__")), root, py::str(""));
  py::list pieces = rest.attr("split")(".");
  py::list kept;
  py::object prefix = py::reinterpret_borrow<py::object>(root);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(pieces.size()); ++i) {
    py::object piece = pieces[i];
    prefix = kit::checked(PyNumber_Add(prefix.ptr(), (i ? py::str(".") + py::str(piece) : py::str(piece)).ptr()));
    if (!kit::optional_attr(kit::import_module(prefix), KIT_NAME("__abstract_token"))) kept.append(piece);
  }
  py::str joined = py::str(".").attr("join")(kept);
  if (kit::starts_with(joined, ".")) return kit::get_item(joined, py::slice(1, PY_SSIZE_T_MAX, 1));
  return std::move(joined);
}

void bind_module_imports(py::module_ &m) {
  for (const char *name : {"os", "sys", "json", "yaml", "logging", "pathlib", "inspect", "itertools", "importlib",
                           "pkg_resources"})
    m.attr(name) = py::module_::import(name);
  m.attr("ParseKern") = kit::import_from("skelda.parsekern", "ParseKern");
  m.attr("datafile") = kit::import_from("skelda.libs.sdk.skelda_yamls", "datafile");
  m.attr("ApiImportError") = kit::import_from("skelda.json.exceptions", "ApiImportError");
  m.attr("VersionRange") = kit::import_from("skelda.abstract", "VersionRange");
  // Only the newer module name: unlike the other modules (skelda/framework.hpp), the catalogue build
  // tries no older one.
  m.attr("pcall") = kit::import_from("trovan.async_", "pcall");
  m.attr("log") = kit::module_logger();
}

}  // namespace
}  // namespace catbuilder

KIT_MODULE(catbuilder, m) {
  using namespace catbuilder;
  bind_module_imports(m);
  define_encoder(m);
  py::dict locations = package_locations();
  m.attr("PACKAGE_LOCATIONS") = locations;
  m.attr("DATAFILES") = datafiles(locations);
  m.attr("JSON_VERSIONS") = json_versions();
  kit::def(m, "get_environment_path", {}, get_environment_path);
  kit::def(m, "get_mod_name", {"mod", "root"}, get_mod_name);
  define_parsers(m);
  define_apis(m);
  define_ops(m);
  define_models(m);
  define_testcases(m);
  define_driver(m);
}

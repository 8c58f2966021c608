// skelda.catreader: hands tools outside the package the JSON catalogues that the content library
// installs in its own packages, one file per kind, and turns YAML datafiles into one JSON text.
//
// The texts handed out are exactly what the host's `json.dumps` writes with its default settings
// (member order, separators, escapes, NaN, keys made text), so the documents go through the host's
// `json` and not through a writer of our own. A YAML file whose aliases or merge keys would multiply it
// far past its own size is refused before the framework's loader builds it (kit/yaml.hpp).
#include "kit/kit.hpp"
#include "kit/yaml.hpp"

namespace py = pybind11;

namespace catreader {
namespace {

// --- the kinds of catalogue -----------------------------------------------------------------------

// kind -> package whose directory holds the file, installed file name, and the function reading it
struct Kind {
  const char *name;
  const char *module;
  const char *file;
  const char *reader;  // the module function that reads this kind
};
constexpr Kind kKinds[] = {
    {"parsers", "skelda.libs.parser", "parsers.json", "get_parsers_json"},
    {"ops", "skelda.libs.ops", "ops.json", "get_ops_json"},
    {"triggers", "skelda.libs.sdk.triggers", "triggers.json", "get_triggers_json"},
    {"verifications", "skelda.libs.sdk.verifications", "verifications.json", "get_verifications_json"},
    {"apis", "skelda.libs.sdk.apis", "apis.json", "get_apis_json"},
};

// The table as a dictionary, so a kind is matched as a key is: by hash and equality (an unhashable
// argument fails with the dictionary's own TypeError).
const py::dict &kind_table() {
  static auto *table = [] {
    auto *t = new py::dict();
    for (const Kind &kind : kKinds) (*t)[kind.name] = py::make_tuple(kind.module, kind.file);
    return t;
  }();
  return *table;
}

// --- reading one catalogue ------------------------------------------------------------------------------

// The file's document written out again by the host's JSON writer; the file is closed also when
// reading or decoding fails.
py::object catalogue_text(py::handle path) {
  py::object document =
      kit::with_open(path, "r", [](py::object stream) { return kit::global("json").attr("load")(stream); });
  return kit::global("json").attr("dumps")(document);
}

py::object read_catalogue(kit::Args &a) {
  py::handle kind = a[0];
  PyObject *found = PyDict_GetItemWithError(kind_table().ptr(), kind.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    kit::raise_message(PyExc_Exception, kit::format("{} is not a valid type.", kind));
  }
  py::object mod_path = kit::borrow(PyTuple_GET_ITEM(found, 0));
  py::object file_name = kit::borrow(PyTuple_GET_ITEM(found, 1));
  py::object package = kit::global("importlib").attr("import_module")(mod_path);
  py::object directory = kit::get_item(package.attr("__path__"), py::int_(0));
  py::object path = kit::global("os").attr("path").attr("join")(directory, file_name);
  // A missing file, a folder under its name, or a name the system cannot take (a NUL, an unencodable
  // piece) is no catalogue.
  if (!kit::names_existing_file(path)) {
    kit::global("log").attr("warning")(
        kit::format("{} does not exist, make sure you are running with latest version of {}", file_name, mod_path));
    return py::dict();
  }
  return catalogue_text(path);
}

// A kind function: what `_catreader` gives for its kind, `_catreader` read at call time as a
// module-level call reads it.
void def_kind_reader(py::module_ &m, const char *function_name, const char *kind) {
  py::object name = py::str(kind);
  kit::def(m, function_name, {}, [name](kit::Args &) { return kit::global("_catreader")(name); });
}

// --- YAML datafiles ------------------------------------------------------------------------------------

// Wraps every top-level value of the document, in place, as {"com": value}: each file's top level
// then reads as a level of catalogue nodes. Keys are taken first, so the document may be any object
// that lists its keys and is indexed by them (anything else raises the host's own errors).
void wrap_top_level(py::handle document) {
  py::list keys = kit::new_list(document);
  for (py::handle key : keys) {
    py::dict node;
    node["com"] = kit::get_item(document, key);
    kit::set_item(document, key, node);
  }
}

py::object yaml_to_json(kit::Args &a) {
  py::handle paths = a[0];
  if (!kit::truth(paths)) return py::str("{}");
  py::object loader = kit::global("Loader")(py::arg("enable_extensions") = true);
  py::object safe_load = loader.attr("safe_load");
  py::dict converted;
  py::object pieces = kit::get_attr(paths, KIT_NAME("split"))(py::str(":"));
  for (py::handle piece : pieces) {
    // The loader copies merged pairs and JSON cannot share nodes: a file of nested aliases is refused
    // before either is paid for. A piece that names no regular file is the loader's to report (or, a
    // pipe, to read: the check would use up its one reading).
    kit::check_yaml_file(piece);
    py::object document = safe_load(piece);
    wrap_top_level(document);
    converted[piece] = document;
  }
  return kit::global("json").attr("dumps")(converted);
}

constexpr const char *kYamlToJsonDoc =
    "takes multiple yaml files and converts to json\n"
    "\n"
    "    Args:\n"
    "        paths (`str`): path to the yaml file or files, separated by ':'\n"
    "            e.g. /path/to/yaml.yaml:/path/to/another/yaml.yaml\n"
    "\n"
    "    Returns:\n"
    "        the JSON text of every file under its path, each top-level value under the key \"com\"\n";

}  // namespace
}  // namespace catreader

KIT_MODULE(catreader, m) {
  using namespace catreader;
  for (const char *name : {"importlib", "json", "logging", "os"}) m.attr(name) = py::module_::import(name);
  m.attr("Loader") = kit::import_from("trovan.utils.yaml.loader", "Loader");
  m.attr("log") = kit::module_logger();
  kit::def(m, "_catreader", {"arg"}, read_catalogue, "get all json data");
  for (const Kind &kind : kKinds) def_kind_reader(m, kind.reader, kind.name);
  kit::def(m, "yaml_to_json", {"paths"}, yaml_to_json, kYamlToJsonDoc);
}

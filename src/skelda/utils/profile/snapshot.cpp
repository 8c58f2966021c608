// Snapshot files: the dill file of a whole snapshot with one readable JSON copy per feature and
// device, reading a snapshot file back, and the printed summary of a comparison.
//
// Golden snapshot files are handed from user to user, and a dill stream can carry code that runs
// while it loads. `unpickle` therefore loads through `SnapshotUnpickler`, which gives a stream only
// the standard data types and the classes of the trusted packages (`TRUSTED_PACKAGES`): any other
// global (a function, dill's code-rebuilding helpers, a class of another package) stops the load
// before its module is imported.
#include <cstring>

#include "profile.hpp"

namespace py = pybind11;
using profile::format;
using profile::g;

namespace {

constexpr const char *kDefaultSnapshotName = "pts";
constexpr const char *kCopyName = "{l}_{d}_{f}_pts.json";
constexpr int kSummaryWidth = 150;

// Builtin types a stream of learned data may name.
constexpr const char *kBuiltinTypes[] = {"bool",      "bytearray", "bytes", "complex", "dict", "float", "frozenset",
                                         "int",       "list",      "range", "set",     "slice", "str",   "tuple"};
// Standard-library modules whose classes are plain data types.
constexpr const char *kDataModules[] = {"collections", "datetime", "decimal"};

// ---------------------------------------------------------------------------------------------
// SnapshotUnpickler

py::object &unpickler_class() {
  static auto *cls = new py::object();
  return *cls;
}

bool text_equals(py::handle text, const char *expected) {
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();  // lone surrogates: no name this check knows
    return false;
  }
  return static_cast<size_t>(size) == std::strlen(expected) && std::memcmp(utf8, expected, size) == 0;
}

py::object builtin_types() {
  static auto *module = new py::object(py::module_::import("builtins"));
  return *module;
}

bool is_builtins(py::handle module) { return text_equals(module, "builtins") || text_equals(module, "__builtin__"); }

bool is_data_module(py::handle module) {
  for (const char *name : kDataModules)
    if (text_equals(module, name)) return true;
  return false;
}

bool is_builtin_type_name(py::handle name) {
  for (const char *type_name : kBuiltinTypes)
    if (text_equals(name, type_name)) return true;
  return false;
}

// The module is a trusted package or lies below one.
bool is_trusted_module(py::handle module) {
  for (auto package : g("TRUSTED_PACKAGES")) {
    if (!PyUnicode_Check(package.ptr())) continue;
    if (kit::truth(module.attr("startswith")(py::str(package) + py::str(".")))) return true;
    if (py::str(module).equal(package)) return true;
  }
  return false;
}

[[noreturn]] void refuse_global(py::handle global) {
  static auto *error = new py::object(py::module_::import("pickle").attr("UnpicklingError"));
  kit::raise(*error, py::make_tuple(format("snapshot file refers to '{g}', which is neither a standard data type "
                                           "nor a class of a trusted package",
                                           py::arg("g") = global)));
}

[[noreturn]] void refuse(py::handle module, py::handle name) {
  refuse_global(format("{m}.{n}", py::arg("m") = module, py::arg("n") = name));
}

// dill writes a builtin type such as `list` (the factory of a defaultdict) as a call of its helper
// `_load_type(name)`, which can give any type of the interpreter (code and function types among
// them). The stream gets this stand-in instead: the builtin data types only.
py::object load_data_type(kit::Args &a) {
  py::handle name = a[0];
  if (PyUnicode_Check(name.ptr())) {
    if (is_builtin_type_name(name)) return builtin_types().attr(py::str(name));
    if (text_equals(name, "NoneType")) return py::type::of(py::none());
  }
  refuse_global(format("dill._dill._load_type({n!r})", py::arg("n") = name));
}

py::object &data_type_loader() {
  static auto *loader =
      new py::object(kit::function("SnapshotUnpickler._load_type", {"name"}, load_data_type, nullptr,
                                   kit::this_module().attr("__name__")));
  return *loader;
}

// A class may come from `module` when it is a builtin data type, or the module is a data module or
// lies in a trusted package.
bool is_allowed(py::handle module, py::handle name) {
  return is_builtins(module) ? is_builtin_type_name(name) : is_data_module(module) || is_trusted_module(module);
}

// A stream may name an attribute path ("Outer.Inner"), which the stock loader follows through any
// attribute: from a trusted module on to a module it imported and a class of that (a trusted module's
// `subprocess.Popen`). So the class found must itself live where the stream may take classes from.
bool is_at_home(py::handle cls) {
  py::object module = kit::attr_or(cls, KIT_NAME("__module__"), py::object());
  py::object qualname = kit::attr_or(cls, KIT_NAME("__qualname__"), py::object());
  return module && qualname && PyUnicode_Check(module.ptr()) && PyUnicode_Check(qualname.ptr()) &&
         is_allowed(module, qualname);
}

// The module name is checked before anything is imported; what is found must be a class of an
// allowed module.
py::object find_class(kit::Args &a) {
  py::handle self = a[0], module = a[1], name = a[2];
  if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) refuse(module, name);
  if (text_equals(module, "dill._dill") && text_equals(name, "_load_type")) return data_type_loader();
  if (!is_allowed(module, name)) refuse(module, name);
  py::object found = kit::super_call(unpickler_class(), self, "find_class", module, name);
  if (!PyType_Check(found.ptr()) || !is_at_home(found)) refuse(module, name);
  return found;
}

// ---------------------------------------------------------------------------------------------
// unpickle and pickle

py::object unpickle(kit::Args &a) {
  py::handle file = a[0];
  if (!kit::truth(file)) kit::raise(PyExc_Exception, "No Golden PTS profile file provided");
  return profile::with_open(file, "rb", [](py::object stream) { return g("SnapshotUnpickler")(stream).attr("load")(); });
}

// A name part of a readable copy: its text with path separators made "_", so a device key or a
// show command such as "show interface Gi0/0" stays one file in the snapshot's directory.
py::str file_name_part(py::handle value) {
  py::object os = g("os");
  py::str text(value);
  for (const char *separator : {"sep", "altsep"}) {
    py::object sep = os.attr(separator);
    if (!sep.is_none()) text = text.attr("replace")(sep, "_");
  }
  return text;
}

void write_readable_copy(py::handle path, py::handle feature, py::handle key, py::handle learned) {
  profile::with_open(path, "w", [&](py::object stream) {
    py::dict devices, one;
    devices[key] = learned;
    one[feature] = devices;
    py::object data = g("json").attr("loads")(g("jsonpickle").attr("dumps")(one));
    py::list trimmed_keys;
    trimmed_keys.append(py::str("py/object"));
    trimmed_keys.append(py::str("__dict__"));
    data = g("recursive_trim")(data, py::arg("keys") = trimmed_keys);
    g("json").attr("dump")(data, stream, py::arg("indent") = 4);
    return py::none();
  });
}

py::object pickle(kit::Args &a) {
  py::handle pts = a[0];
  if (!kit::truth(pts)) return py::none();
  py::object location = kit::truth(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : g("runtime").attr("directory");
  py::object name = kit::truth(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::str(kDefaultSnapshotName);
  py::object join = g("os").attr("path").attr("join");
  py::object file = join(location, name);
  profile::with_open(file, "wb", [&](py::object stream) { return g("dill").attr("dump")(pts, stream); });
  for (auto feature : pts) {
    py::object feature_part = file_name_part(feature);
    for (auto pair : py::object(pts[feature]).attr("items")()) {
      py::object key = pair[py::int_(0)], learned = pair[py::int_(1)];
      file = join(location, format(kCopyName, py::arg("l") = name, py::arg("d") = file_name_part(key),
                                   py::arg("f") = feature_part));
      write_readable_copy(file, feature, key, learned);
    }
  }
  return file;
}

// ---------------------------------------------------------------------------------------------
// summarize_comparison

py::object summary_table(py::handle feature) {
  py::object title = format("{f} PTS Summary", py::arg("f") = feature.attr("title")());
  return g("Summary")(py::arg("title") = title, py::arg("width") = kSummaryWidth);
}

void print_feature_table(py::handle feature, py::handle entry) {
  py::object table = summary_table(feature);
  py::object add = table.attr("summarize_profile");
  for (auto pair : py::object(entry[py::str("failed")]).attr("items")())
    add(py::arg("diff") = pair[py::int_(1)], py::arg("device") = pair[py::int_(0)]);
  for (auto key : py::object(entry[py::str("passed")])) add(py::arg("device") = key);
  table.attr("print")();
}

py::object summarize_comparison(kit::Args &a) {
  py::handle summarized = a[0], passed_feature = a[1];
  bool only_one = kit::truth(passed_feature);
  for (auto feature : summarized) {
    if (only_one && passed_feature.not_equal(feature)) continue;
    if (feature.equal(py::str("not_compared"))) continue;
    print_feature_table(feature, summarized[feature]);
  }
  py::object not_compared = summarized[py::str("not_compared")];
  if (!kit::truth(not_compared) || !kit::truth(a[2])) return py::none();
  for (auto feature : not_compared) {
    py::object table = summary_table(feature);
    table.attr("summarize_section")(py::arg("message") = "No comparison performed, it wasn't learnt at this section");
    table.attr("print")();
  }
  return py::none();
}

}  // namespace

namespace profile {

void define_snapshot_files(py::module_ &m) {
  py::list trusted;
  trusted.append(py::str("skelda"));
  trusted.append(py::str("trovan"));
  m.attr("TRUSTED_PACKAGES") = trusted;
  kit::Class cls(m, "SnapshotUnpickler", kit::bases(m.attr("dill").attr("Unpickler")),
                 "Loads a snapshot file, refusing every global but data types and classes of TRUSTED_PACKAGES");
  cls.def("find_class", {"self", "module", "name"}, find_class);
  unpickler_class() = cls.finish();
  kit::def(m, "unpickle", {"file"}, unpickle, "Unpickle file; Used for Golden profile");
  kit::def(m, "pickle", {"pts", kit::arg("location", py::none()), kit::arg("pts_name", py::none())}, pickle,
           "Pickle file; Used for Golden profile");
}

void define_summary(py::module_ &m) {
  kit::def(m, "summarize_comparison",
           {"summarized_dict", kit::arg("passed_feature", py::none()), kit::arg("print_not_compared", py::bool_(true))},
           summarize_comparison, "Summarize the features comparison");
}

}  // namespace profile

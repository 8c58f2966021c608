// skelda.abstract.plugin: the job runner's plug-in that replays abstraction choices. Before a job
// it loads a revisions file (the YAML record of the implementations an earlier job used) into
// `AbstractTree.loaded_packages`; after the job it saves this job's record as the revisions file.
//
// Python form of the module, in order: its imports, `logger`, `fix_loaded_packages`,
// `AbstractPlugin` (`configure_parser`, `pre_job`, `post_job`) and the declaration `abstract_plugin`.
#include "kit/files.hpp"
#include "kit/kit.hpp"
#include "kit/yaml.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char *FILE_SUFFIX = ".abstract";
constexpr const char *GROUP_TITLE = "Abstract";
constexpr const char *FOUND_MESSAGE_HEAD = "Found ";
constexpr const char *FOUND_MESSAGE_TAIL = " alongside job file; Using it";
constexpr const char *SAVE_FAILED_MESSAGE = "Failed to save Abstract Tree: ";
constexpr const char *SAVING_MESSAGE = "Saving Abstract Tree...";
constexpr const char *SAVING_TO_JOB_FOLDER_MESSAGE = "Saving Abstract Tree to job folder...";
constexpr const char *SAVED_MESSAGE = "Abstract Tree saved";

const char *const PLUGIN_DOC =
    "AbstractPlugin\n\nJob-runner plug-in: before the job it loads a revisions file into the abstraction "
    "package's\nloaded-packages record, after the job it saves that record as the job's revisions file.";

py::object record() { return kit::global("AbstractTree").attr(KIT_NAME("loaded_packages")); }
// `directory / name` with the standard path type.
py::object path_in(py::handle directory, py::handle name) {
  return kit::checked(PyNumber_TrueDivide(kit::global("Path")(directory).ptr(), name.ptr()));
}
py::object job_folder(py::handle runtime) {
  return kit::global("Path")(runtime.attr(KIT_NAME("job")).attr(KIT_NAME("file"))).attr(KIT_NAME("parent"));
}

// ---------------------------------------------------------------------------------------------
// fix_loaded_packages: the record, with its flat (feature, command, node id) entries nested as a
// revisions file holds them, in plain dicts and lists.

// A set of object addresses with no allocation per member: open addressing, linear probing. The
// converter marks the lists it made in it, one per command.
class AddressSet {
 public:
  void insert(PyObject *address) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(address);
  }
  bool contains(PyObject *address) const {
    if (slots_.empty()) return false;
    for (size_t i = slot_of(address);; i = (i + 1) & mask()) {
      if (slots_[i] == address) return true;
      if (!slots_[i]) return false;
    }
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  // Objects are 16-byte aligned: the low bits carry nothing, the multiply spreads the rest.
  size_t slot_of(PyObject *address) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(address) >> 4) * 0x9E3779B97F4A7C15ULL >> 20) & mask();
  }
  void place(PyObject *address) {
    size_t i = slot_of(address);
    for (; slots_[i]; i = (i + 1) & mask())
      if (slots_[i] == address) return;
    slots_[i] = address;
    ++count_;
  }
  void grow() {
    std::vector<PyObject *> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
    count_ = 0;
    for (PyObject *address : old)
      if (address) place(address);
  }

  std::vector<PyObject *> slots_;  // a power of two in size, at most half full
  size_t count_ = 0;
};

class RecordConverter {
 public:
  RecordConverter() : dict_proxy_(kit::global("DictProxy")) {}

  // A dict's own entries (as dict.items gives them, whatever a subclass's items() says) are walked
  // in place, so that a change of the dict during the walk fails as its iterator fails; any other
  // mapping is asked once for its items, which a manager dictionary answers with one request.
  py::object convert(py::handle mapping) {
    kit::RecursionGuard guard(" while converting the loaded packages");
    py::dict result;
    if (PyDict_Check(mapping.ptr())) {
      for (auto &[key, value] : kit::dict_items(mapping)) convert_entry(result, key, value);
    } else {
      for (py::handle item : py::iter(mapping.attr(KIT_NAME("items"))())) {
        auto [key, value] = kit::unpack_pair(item);
        convert_entry(result, key, value);
      }
    }
    return std::move(result);
  }

 private:
  // A level of the record, converted on its own: a dict or a manager's dictionary, told by the
  // real type.
  bool is_dict_or_proxy(py::handle value) const {
    if (PyDict_Check(value.ptr())) return true;
    // The record's leaves: none of these built-in types is a manager's dictionary class.
    if (value.is_none() || PyUnicode_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) return false;
    return kit::has_type(value, dict_proxy_);
  }

  void convert_entry(py::handle result, py::handle key, py::handle value) {
    if (is_dict_or_proxy(value)) {
      store_converted(result, key, convert(value));
    } else if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) == 3) {
      nest_leaf(result, PyTuple_GET_ITEM(key.ptr(), 0), PyTuple_GET_ITEM(key.ptr(), 1), PyTuple_GET_ITEM(key.ptr(), 2));
    } else {
      forget_routes(result);
      kit::check(PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()));
    }
  }

  // `mapping.setdefault(key, <new container>)`; an entry of another kind than a mapping fails as
  // its missing `setdefault` does.
  template <class Make>
  static py::object setdefault(py::handle mapping, py::handle key, Make make) {
    if (!PyDict_CheckExact(mapping.ptr())) return mapping.attr(KIT_NAME("setdefault"))(key, make());
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return kit::borrow(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fresh = make();
    kit::check(PyDict_SetItem(mapping.ptr(), key.ptr(), fresh.ptr()));
    return fresh;
  }

  // One recorded leaf, nested under its feature and command. An id the command's list already
  // holds is not added again, so a rerun that loaded the file it saves does not grow it.
  void nest_leaf(py::handle result, py::handle feature, py::handle command, py::handle node_id) {
    py::object commands = commands_for(result, feature);
    py::object ids = setdefault(commands, command, [this] { return owned_list(); });
    if (!PyList_CheckExact(ids.ptr())) {
      py::object append = ids.attr(KIT_NAME("append"));
      if (!kit::contains(ids, node_id)) append(node_id);
      return;
    }
    if (holds_id(ids, node_id)) return;
    // A list that came with the record is still the record's own: the saved copy grows instead.
    if (!owned_.contains(ids.ptr())) {
      py::object copy = owned_list(ids);
      kit::check(PyDict_SetItem(commands.ptr(), command.ptr(), copy.ptr()));
      ids = copy;
    }
    kit::check(PyList_Append(ids.ptr(), node_id.ptr()));
  }

  // `node_id in ids` for a plain list, as the list's own `in` compares its items in turn. Two texts
  // whose cached hashes differ are told apart without comparing their characters.
  static bool holds_id(py::handle ids, py::handle node_id) {
    if (!PyUnicode_CheckExact(node_id.ptr())) return kit::contains(ids, node_id);
    Py_hash_t hash = text_hash(node_id.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {  // the size of the moment: __eq__ may change it
      PyObject *text = PyList_GET_ITEM(ids.ptr(), i);
      if (text == node_id.ptr()) return true;
      // Two texts compare without running Python code, so the item needs no holding.
      if (PyUnicode_CheckExact(text)) {
        if (text_hash(text) == hash && PyUnicode_Compare(text, node_id.ptr()) == 0) return true;
        continue;
      }
      py::object item = kit::borrow(text);
      int equal = PyObject_RichCompareBool(item.ptr(), node_id.ptr(), Py_EQ);
      if (equal < 0) throw py::error_already_set();
      if (equal) return true;
    }
    return false;
  }

  // hash(text) of an exact text, kept in the text as Python keeps it.
  static Py_hash_t text_hash(PyObject *text) {
    Py_hash_t hash = kit::cpython::cached_text_hash(text);
    if (hash != -1) return hash;
    hash = PyObject_Hash(text);
    if (hash == -1) throw py::error_already_set();
    return hash;
  }

  // result.setdefault(feature, {}).setdefault("commands", {}), kept for the leaves of the same
  // feature that follow, so that they skip the two lookups leading to it. Only for a feature that is
  // a plain text (its lookup runs no Python code) and mappings made here, which nothing else
  // changes; a store that may replace a feature's entry forgets the routes into that result.
  py::object commands_for(py::handle result, py::handle feature) {
    for (const Route &route : routes_)
      if (route.feature.ptr() == feature.ptr() && route.result.ptr() == result.ptr()) return route.commands;
    py::object entry = setdefault(result, feature, [] { return py::dict(); });
    py::object commands = setdefault(entry, KIT_NAME("commands"), [] { return py::dict(); });
    if (PyUnicode_CheckExact(feature.ptr()) && PyDict_CheckExact(result.ptr()) && PyDict_CheckExact(entry.ptr()) &&
        PyDict_CheckExact(commands.ptr()))
      routes_[next_route_++ % routes_.size()] = {kit::borrow(result), kit::borrow(feature), commands};
    return commands;
  }

  void forget_routes(py::handle result) {
    for (Route &route : routes_)
      if (route.result.ptr() == result.ptr()) route = Route();
  }

  // A list made here (empty, or a copy of `items`), kept alive while the walk goes on so that its
  // address is not taken by another list.
  py::object owned_list(py::handle items = {}) {
    py::object made = items ? kit::new_list(items) : kit::checked(PyList_New(0));
    owned_.insert(made.ptr());
    keep_alive_.push_back(made);
    return made;
  }

  // A nested entry stored where flat entries of the same feature were already nested keeps those
  // leaves: they are added to it after its own.
  void store_converted(py::handle result, py::handle key, py::object converted) {
    PyObject *found = PyDict_GetItemWithError(result.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object built = kit::borrow(found);
    forget_routes(result);
    kit::check(PyDict_SetItem(result.ptr(), key.ptr(), converted.ptr()));
    if (!built || !PyDict_CheckExact(built.ptr())) return;
    py::object commands = kit::subscript_or_empty(built, KIT_NAME("commands"));
    if (!commands || !PyDict_CheckExact(commands.ptr())) return;
    // A node id's __eq__ runs while the ids are merged: the walk holds each entry, as Python would.
    for (auto &[command, ids] : kit::dict_items(commands))
      for (py::handle node_id : py::iter(ids)) nest_leaf(result, key, command, node_id);
  }

  struct Route {
    py::object result, feature, commands;
  };
  py::object dict_proxy_;
  std::array<Route, 4> routes_;  // the features met last, in turn
  size_t next_route_ = 0;
  AddressSet owned_;
  std::vector<py::object> keep_alive_;
};

// The conversion makes a list per command and no cycles: the collector's passes over the record
// meanwhile would only cost time, so it waits until the conversion ends.
py::object fix_loaded_packages(kit::Args &a) {
  kit::CollectorPaused paused;
  return RecordConverter().convert(a[0]);
}

// ---------------------------------------------------------------------------------------------
// AbstractPlugin

// The three options of the "Abstract" group, in the double-dash form or the older single-dash one.
py::object configure_parser(kit::Args &a) {
  bool legacy = kit::truth(a[2]);
  py::object group = a[1].attr(KIT_NAME("add_argument_group"))(GROUP_TITLE);
  py::object add = group.attr(KIT_NAME("add_argument"));
  py::object text = kit::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
  add(legacy ? "-abstract_file" : "--abstract-file", py::arg("dest") = "abstract_packages", py::arg("action") = "store",
      py::arg("type") = text, py::arg("metavar") = "", py::arg("help") = "Specify revisions file location");
  add(legacy ? "-abstract_revision" : "--abstract-revision", py::arg("dest") = "abstract_revision",
      py::arg("metavar") = py::list(py::make_tuple("latest", "earliest", "<any>")), py::arg("type") = text,
      py::arg("help") = "Use initial implementation of packages");
  add(legacy ? "-abstract_save_to_job_folder" : "--abstract-save-to-job-folder",
      py::arg("dest") = "abstract_save_to_job_folder", py::arg("action") = "store_true",
      py::arg("help") = "Saves abstract revisions file to job folder for automatic discovery");
  return group;
}

// The revisions file to load: the one the job runner's option names, else the job's own file
// beside the job file when there is one, else none (an empty object).
py::object revisions_file(py::handle runtime, py::handle filename) {
  py::object named = runtime.attr(KIT_NAME("args")).attr(KIT_NAME("abstract_packages"));
  if (kit::truth(named)) return named;
  py::object beside_job = path_in(job_folder(runtime), filename);
  if (!kit::truth(beside_job.attr(KIT_NAME("exists"))())) return py::object();
  kit::global("logger").attr(KIT_NAME("info"))(py::str(FOUND_MESSAGE_HEAD) + py::str(filename) +
                                               py::str(FOUND_MESSAGE_TAIL));
  return beside_job;
}

// A loaded record's features live in this process only; with a process manager they move into a
// dictionary of that manager, so the leaves that the job's other processes record are saved too.
void share_loaded_features(py::handle runtime, py::handle loaded_record) {
  py::object synchro = runtime.attr(KIT_NAME("synchro"));
  if (synchro.is_none()) return;
  py::object features = kit::subscript_or_empty(loaded_record, KIT_NAME("features"));
  if (!features || !PyDict_Check(features.ptr())) return;
  loaded_record[KIT_NAME("features")] = synchro.attr(KIT_NAME("dict"))(features);
}

py::object pre_job(kit::Args &a) {
  py::handle self = a[0];
  py::object runtime = self.attr(KIT_NAME("runtime"));
  py::object filename = py::str(runtime.attr(KIT_NAME("job")).attr(KIT_NAME("name"))) + py::str(FILE_SUFFIX);
  self.attr(KIT_NAME("FILENAME")) = filename;
  py::object path = revisions_file(runtime, filename);
  if (!path) return py::none();
  // The save nests and dumps the record as copies: a file of nested aliases or merges is refused
  // here, by name, before it is built and before the record takes it.
  py::object document = kit::load_yaml_file(path);
  py::object loaded_record = record();
  loaded_record.attr(KIT_NAME("update"))(document);
  share_loaded_features(runtime, loaded_record);
  return py::none();
}

// The revision saved: the job's option when given, else the record's own, else "latest".
void settle_revision(py::handle converted, py::handle runtime) {
  py::object asked = runtime.attr(KIT_NAME("args")).attr(KIT_NAME("abstract_revision"));
  if (kit::truth(asked)) {
    converted[KIT_NAME("default_revision")] = asked;
    return;
  }
  if (kit::get_or(converted, KIT_NAME("default_revision")).is_none()) converted[KIT_NAME("default_revision")] = "latest";
}

// The record is replaced whole: a save that fails leaves the previous record, which a later job loads.
void write_text(py::handle path, py::handle text, bool log_text) {
  kit::replace_file_with(path, "w", [&](py::object file) {
    if (log_text) kit::global("logger").attr(KIT_NAME("debug"))(text);
    file.attr(KIT_NAME("write"))(text);
    return py::none();
  });
}

py::object post_job(kit::Args &a) {
  py::handle self = a[0];
  py::object converted;
  try {
    converted = RecordConverter().convert(record());
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_BrokenPipeError)) throw;
    kit::Handling handling(e);
    // The manager's process is gone with the leaves it held: nothing worth saving is left.
    kit::global("logger").attr(KIT_NAME("warning"))(py::str(SAVE_FAILED_MESSAGE) + kit::text(e.value()));
    return py::none();
  }
  py::object runtime = self.attr(KIT_NAME("runtime"));
  settle_revision(converted, runtime);
  py::object text = kit::global("yaml").attr(KIT_NAME("dump"))(converted);
  py::object filename = self.attr(KIT_NAME("FILENAME"));
  py::object run_path = path_in(runtime.attr(KIT_NAME("directory")), filename);
  kit::global("logger").attr(KIT_NAME("info"))(SAVING_MESSAGE);
  write_text(run_path, text, true);
  if (kit::truth(runtime.attr(KIT_NAME("args")).attr(KIT_NAME("abstract_save_to_job_folder")))) {
    kit::global("logger").attr(KIT_NAME("info"))(SAVING_TO_JOB_FOLDER_MESSAGE);
    write_text(path_in(job_folder(runtime), filename), text, false);
  }
  kit::global("logger").attr(KIT_NAME("info"))(SAVED_MESSAGE);
  return py::none();
}

void define_fix_loaded_packages(py::module_ &m) {
  py::object fn = kit::def(m, "fix_loaded_packages", {"loaded_packages"}, fix_loaded_packages);
  py::dict annotations;
  annotations["loaded_packages"] = m.attr("DictProxy");
  annotations["return"] = kit::borrow(reinterpret_cast<PyObject *>(&PyDict_Type));
  fn.attr("__annotations__") = annotations;
}

py::object define_plugin(py::module_ &m) {
  kit::Class cls(m, "AbstractPlugin", kit::bases(m.attr("BasePlugin")), PLUGIN_DOC);
  cls.def_classmethod("configure_parser", {"cls", "parser", kit::arg("legacy_cli", py::bool_(false))},
                      configure_parser);
  cls.def("pre_job", {"self"}, pre_job);
  cls.def("post_job", {"self"}, post_job);
  return cls.finish();
}

// The declaration through which the job runner finds the plug-in.
void define_declaration(py::module_ &m, py::object plugin) {
  py::dict entry;
  entry["class"] = plugin;
  entry["enabled"] = py::bool_(true);
  entry["kwargs"] = py::dict();
  entry["module"] = m.attr("__name__");
  entry["name"] = "AbstractPlugin";
  py::dict plugins;
  plugins["AbstractPlugin"] = entry;
  py::dict declaration;
  declaration["plugins"] = plugins;
  m.attr("abstract_plugin") = declaration;
}

}  // namespace

KIT_MODULE(plugin, m) {
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("logging") = py::module_::import("logging");
  m.attr("Path") = kit::import_from("pathlib", "Path");
  m.attr("DictProxy") = kit::import_from("multiprocessing.managers", "DictProxy");
  m.attr("BasePlugin") = kit::import_from("trovan.jobrun.plugins.bases", "BasePlugin");
  m.attr("AbstractTree") = kit::import_from("skelda.abstract.package", "AbstractTree");
  m.attr("logger") = kit::module_logger();
  define_fix_loaded_packages(m);
  define_declaration(m, define_plugin(m));
}

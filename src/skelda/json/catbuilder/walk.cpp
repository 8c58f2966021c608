// The package walk the scanners share: depth first from a root package's directory, each directory
// imported as the package of the same dotted name, the token levels its package declares carried down
// to everything below it, and every module file handed to the scanner's leaf method. The scanners'
// `make` runs it once per root record of the generator datafile.
#include <sys/stat.h>

#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// --- directories on the current walk path ------------------------------------------------------
// A symbolic link back to an enclosing directory would make the walk import the same tree again under
// ever longer names. A directory is identified by its device and inode (links followed), and one that
// is already on the path of the walk of the same maker is not entered again.

struct DirectoryId {
  const void *maker;
  dev_t device;
  ino_t inode;
};

std::vector<DirectoryId> &walk_path() {
  thread_local std::vector<DirectoryId> path;
  return path;
}

bool identify(py::handle path, const void *maker, DirectoryId &id) {
  py::object encoded = kit::checked(PyUnicode_EncodeFSDefault(py::str(path).ptr()));
  struct stat st;
  if (::stat(PyBytes_AS_STRING(encoded.ptr()), &st) != 0) return false;
  id = {maker, st.st_dev, st.st_ino};
  return true;
}

bool on_walk_path(py::handle self, py::handle directory) {
  DirectoryId id;
  if (!identify(directory, self.ptr(), id)) return false;
  for (const auto &step : walk_path())
    if (step.maker == id.maker && step.device == id.device && step.inode == id.inode) return true;
  return false;
}

// Keeps the directory being walked on the walk path for as long as its walk runs.
class OnWalkPath {
 public:
  OnWalkPath(py::handle self, py::handle directory) {
    DirectoryId id;
    if (!identify(directory, self.ptr(), id)) return;
    walk_path().push_back(id);
    pushed_ = true;
  }
  ~OnWalkPath() {
    if (pushed_) walk_path().pop_back();
  }
  OnWalkPath(const OnWalkPath &) = delete;
  OnWalkPath &operator=(const OnWalkPath &) = delete;

 private:
  bool pushed_ = false;
};

// --- module names ----------------------------------------------------------------------------------

// os.path.splitext(text)[0]: the extension starts at the last "." of the last component, unless only
// dots precede it there.
py::object without_extension(py::handle text) {
  py::str path = py::reinterpret_borrow<py::str>(text);
  Py_ssize_t length = PyUnicode_GetLength(path.ptr());
  Py_ssize_t sep = PyUnicode_FindChar(path.ptr(), '/', 0, length, -1);
  Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', 0, length, -1);
  if (sep == -2 || dot == -2) throw py::error_already_set();
  if (dot <= sep) return std::move(path);
  for (Py_ssize_t i = sep + 1; i < dot; ++i)
    if (PyUnicode_ReadChar(path.ptr(), i) != '.') return kit::substring(path, 0, dot);
  return std::move(path);
}

// --- token levels -----------------------------------------------------------------------------------

// The highest position in the token order of any key of the enclosing levels (-1 with none).
Py_ssize_t deepest_position(py::handle order, const py::list &levels) {
  Py_ssize_t deepest = -1;
  py::object index = kit::get_attr(order, KIT_NAME("index"));
  for (py::handle level : levels) {
    py::object keys = kit::new_list(kit::get_item(level, KIT_NAME("tokens")));
    if (PyList_GET_SIZE(keys.ptr()) == 0) kit::raise(PyExc_ValueError, "max() arg is an empty sequence");
    for (py::handle key : keys) deepest = std::max(deepest, index(key).cast<Py_ssize_t>());
  }
  return deepest;
}

// A legacy token names only a value: its key is the one that follows, in the catalogue's token
// order, the deepest key the enclosing levels use.
py::dict legacy_tokens(py::handle self, py::handle name, py::handle legacy, const py::list &levels) {
  py::object catalogue = catalogue_of(self);
  if (!kit::contains(catalogue, KIT_NAME("token_order")))
    kit::raise_message(PyExc_KeyError,
                       kit::format("Abstract package not found before abstract module {} - no token_order available "
                                   "for legacy token {}",
                                   name, legacy));
  py::object order = kit::get_item(catalogue, KIT_NAME("token_order"));
  Py_ssize_t position = levels.empty() ? -1 : deepest_position(order, levels);
  py::dict tokens;
  tokens[kit::get_item(order, py::int_(position + 1))] = kit::get_attr(legacy, KIT_NAME("val"));
  return tokens;
}

py::object level_tokens(py::handle self, py::handle name, py::handle token, const py::list &levels) {
  py::object matches = kit::get_attr(token, KIT_NAME("matches"));
  py::object legacy = kit::attr_or(token, KIT_NAME("legacy"), py::bool_(false));
  if (kit::truth(matches) || !kit::truth(legacy)) return matches;
  return legacy_tokens(self, name, legacy, levels);
}

// The directory's own package: its abstraction order goes into the catalogue, its token becomes a level.
void read_package(py::handle self, py::handle item, py::handle name, py::list &levels) {
  py::object module = kit::import_module(name);
  if (py::object pkg = kit::optional_attr(module, KIT_NAME("__abstract_pkg")))
    kit::set_item(catalogue_of(self), KIT_NAME("token_order"), kit::get_attr(pkg, KIT_NAME("order")));
  py::object token = kit::optional_attr(module, KIT_NAME("__abstract_token"));
  if (!token) return;
  py::dict level;
  level["dir"] = kit::get_attr(item, KIT_NAME("name"));
  level["tokens"] = level_tokens(self, name, token, levels);
  levels.append(level);
}

bool is_module_file(py::handle entry, py::handle name, py::handle ignored) {
  return !kit::contains(ignored, name) && kit::same_or_equal(kit::get_attr(entry, KIT_NAME("suffix")), KIT_NAME(".py"));
}

}  // namespace

py::object module_path(py::handle self, py::handle path) {
  py::object name =
      replaced(without_extension(py::str(path)), kit::get_attr(self, KIT_NAME("module_loc")), py::str(""));
  name = replaced(name, py::str("/"), py::str("."));
  py::object root = kit::get_item(kit::get_attr(self, KIT_NAME("root")), KIT_NAME("root"));
  return kit::checked(PyNumber_Add(root.ptr(), name.ptr()));
}

py::object import_file_module(py::handle self, py::handle item, py::object &name) {
  name = module_path(self, item);
  return kit::import_module(name);
}

py::object recursive_find(py::handle self, py::handle item, py::handle tokens, const WalkKind &kind) {
  kit::RecursionGuard guard(" while walking a package tree");
  py::object name = module_path(self, item);
  py::list levels = kit::truth(tokens) ? kit::new_list(tokens) : py::list();
  try {
    read_package(self, item, name, levels);
  } catch (py::error_already_set &e) {
    if (!kind.skips_missing_modules || !e.matches(PyExc_ModuleNotFoundError)) throw;
  }
  OnWalkPath here(self, item);
  py::object ignored_dirs = kit::get_attr(self, KIT_NAME("IGNORE_DIR"));
  py::object ignored_files = kit::get_attr(self, KIT_NAME("IGNORE_FILE"));
  py::object log = kit::global("log");
  bool debug = kind.logs_entries && kit::truth(log.attr("isEnabledFor")(10));
  py::str leaf(kind.leaf);
  for (py::handle entry : kit::get_attr(item, KIT_NAME("iterdir"))()) {
    if (debug) log.attr("debug")(kit::format("Learning {}", entry));
    if (kit::truth(kit::get_attr(entry, KIT_NAME("is_dir"))())) {
      py::object entry_name = kit::get_attr(entry, KIT_NAME("name"));
      if (kit::contains(ignored_dirs, entry_name) || kit::starts_with(entry_name, ".") || on_walk_path(self, entry))
        continue;
      kit::get_attr(self, KIT_NAME("_recursive_find"))(entry, levels);
    } else if (kit::truth(kit::get_attr(entry, KIT_NAME("is_file"))())) {
      if (!is_module_file(entry, kit::get_attr(entry, KIT_NAME("name")), ignored_files)) continue;
      kit::get_attr(self, leaf)(entry, levels);
    }
  }
  return py::none();
}

py::object make_scan(py::handle self, bool start_with_list) {
  py::object datafile = kit::get_attr(self, KIT_NAME("datafile"));
  if (!kit::contains(datafile, KIT_NAME("root_directories"))) return py::dict();
  for (auto &[root_name, record] : kit::items_of(kit::get_item(datafile, KIT_NAME("root_directories")))) {
    kit::global("log").attr("info")(kit::format("Learning '{}'", root_name));
    kit::set_attr(self, KIT_NAME("root"), record);
    py::object root = kit::get_item(record, KIT_NAME("root"));
    kit::set_attr(self, KIT_NAME("package"), root);
    py::object location = kit::get_item(kit::get_attr(kit::import_module(root), KIT_NAME("__path__")), py::int_(0));
    kit::set_attr(self, KIT_NAME("module_loc"), location);
    py::object path = kit::global("pathlib").attr("Path")(location);
    if (start_with_list)
      kit::get_attr(self, KIT_NAME("_recursive_find"))(path, py::list());
    else
      kit::get_attr(self, KIT_NAME("_recursive_find"))(path);
  }
  sort_token_values(kit::get_item(catalogue_of(self), KIT_NAME("tokens")));
  return py::none();
}

}  // namespace catbuilder

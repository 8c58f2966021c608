// MakeTriggersVerifications: the trigger and the verification catalogues. Each testcase of a root
// record's testcase datafile gets its class as the top entry, the modules of the same name in the token
// directories below the class's module as variant records, and the values of the extra datafiles.
#include <algorithm>
#include <deque>

#include "catbuilder.hpp"

namespace catbuilder {
namespace {

const char *const kTemplateClass = "skelda.harness.base.Template";
// A testcase of these names would take the place of the catalogue's own lists.
const char *const kCatalogueLists[] = {"tokens", "testcases"};

// --- construction and the catalogue property --------------------------------------------------------

py::object testcases_init(kit::Args &a) {
  py::handle self = a[0], datafile = a[1], type_ = a[2];
  py::dict catalogue;
  catalogue["tokens"] = py::list();
  catalogue["testcases"] = py::list();
  kit::set_attr(self, KIT_NAME("output"), catalogue);
  kit::set_attr(self, KIT_NAME("datafile"), kit::load_yaml_file(datafile));
  kit::set_attr(self, KIT_NAME("type_"), type_);
  bool trigger = kit::same_or_equal(type_, py::str("triggers"));
  kit::set_attr(self, KIT_NAME("mode"), py::str(trigger ? "trigger" : "verification"));
  py::object location = kit::get_item(kit::global("PACKAGE_LOCATIONS"), py::str(trigger ? "apis" : "parsers"));
  // A development checkout (a location ending in "src") is cut back to the repository: two pieces in
  // trigger mode, one in verification mode.
  kit::set_attr(self, KIT_NAME("package_location"), without_src(location, trigger ? 2 : 1));
  return py::none();
}

void sort_in_place(py::handle values) {
  if (PyList_Check(values.ptr())) {
    if (PyList_Sort(values.ptr()) < 0) throw py::error_already_set();
  } else {
    kit::get_attr(values, KIT_NAME("sort"))();
  }
}

// Every read puts the token names in order (in place) and "extend_info" in descending order, and hands
// out the stored catalogue itself.
py::object output_get(kit::Args &a) {
  py::object stored = kit::get_attr(a[0], KIT_NAME("_output"));
  if (kit::contains(stored, KIT_NAME("tokens"))) sort_in_place(kit::get_item(stored, KIT_NAME("tokens")));
  if (kit::contains(stored, KIT_NAME("extend_info"))) {
    py::list lines = kit::new_list(kit::get_item(stored, KIT_NAME("extend_info")));
    if (PyList_Sort(lines.ptr()) < 0 || PyList_Reverse(lines.ptr()) < 0) throw py::error_already_set();
    kit::set_item(stored, KIT_NAME("extend_info"), lines);
  }
  return stored;
}

py::object output_set(kit::Args &a) {
  kit::set_attr(a[0], KIT_NAME("_output"), a[1]);
  return py::none();
}

// Position by position, the values of l2 where the two differ (None past the end of the shorter).
py::object find_diff(kit::Args &a) {
  py::list first = kit::new_list(a[0]);
  py::list second = kit::new_list(a[1]);
  py::list differ;
  size_t n = std::max(first.size(), second.size());
  for (size_t i = 0; i < n; ++i) {
    py::object x = i < first.size() ? py::object(first[i]) : py::object(py::none());
    py::object y = i < second.size() ? py::object(second[i]) : py::object(py::none());
    if (kit::truth(kit::rich_compare(y, x, Py_NE))) differ.append(y);
  }
  return std::move(differ);
}

// --- one build ---------------------------------------------------------------------------------------

// One directory of a variant tree as the walk met it: its path, its file names, and the variant path
// its modules are looked for under (joined with ".").
struct VariantDir {
  py::object path, files, dotted;
};

// What stays the same for every testcase of a build: the listings of class directories and the variant
// trees below them, so testcases sharing a directory walk it once. Both are keyed by the path text.
struct Listings {
  py::dict subdirs;                         // class directory -> names of its subdirectories, or None
  py::dict tree_index;                      // top path -> index into `trees`
  std::deque<std::vector<VariantDir>> trees;  // the directories of each variant tree, in walk order
};

// Removes the ignored names from a walk's subdirectory list, in place, so the walk keeps out of them.
void prune(py::handle dirnames, py::handle ignored) {
  py::list kept;
  for (py::handle name : kit::list_items(dirnames))  // `ignored` may be any container with its own __contains__
    if (!kit::contains(ignored, name)) kept.append(name);
  kit::set_item(dirnames, py::slice(0, PY_SSIZE_T_MAX, 1), kept);
}

// The names seen along a variant tree's walk, in order, repeats included, and the first place of each.
struct WalkList {
  std::vector<py::object> tokens;
  py::dict first_place;
  void add(py::handle token) {
    if (!kit::contains(first_place, token)) kit::set_item(first_place, token, py::int_(tokens.size()));
    tokens.emplace_back(py::reinterpret_borrow<py::object>(token));
  }
};

bool is_tq_token(py::handle token) { return kit::text_equals(token, "tq4w") || kit::text_equals(token, "tq4150"); }

// The variant path of a directory: the walk list's names, in its order, that are the directory's own
// components below the class directory; a repeated "tq4w" or "tq4150" first drops the last name.
// Names that are not components never change the path, so without those two names the path is the
// components in the order of their first place in the walk list.
py::list variant_path(const WalkList &walk, const py::list &components) {
  bool tq = false;
  for (py::handle c : components) tq = tq || is_tq_token(c);
  py::list path;
  if (!tq) {
    std::vector<std::pair<Py_ssize_t, py::object>> placed;
    for (py::handle c : components) {
      py::object place = kit::subscript_or_empty(walk.first_place, c);
      if (place) placed.emplace_back(place.cast<Py_ssize_t>(), py::reinterpret_borrow<py::object>(c));
    }
    std::sort(placed.begin(), placed.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (auto &[place, token] : placed)
      if (!kit::contains(path, token)) path.append(token);
    return path;
  }
  for (const py::object &token : walk.tokens) {
    if (!kit::contains(components, token)) continue;
    if (is_tq_token(token) && kit::contains(path, token)) path.attr("pop")();
    if (!kit::contains(path, token)) path.append(token);
  }
  return path;
}

// The directories of the variant tree below `top` (the class directory's subdirectory `d`), each with
// the variant path of the modules it holds.
std::vector<VariantDir> walk_variant_tree(py::handle self, py::handle top, py::handle d) {
  py::object os = kit::global("os");
  py::object ignored = kit::get_attr(self, KIT_NAME("IGNORE_DIR"));
  py::object find_diff = kit::get_attr(self, KIT_NAME("_find_diff"));
  py::object top_pieces = py::reinterpret_borrow<py::object>(top).attr("split")("/");
  WalkList walk;
  walk.add(d);
  std::vector<VariantDir> found;
  for (py::handle step : os.attr("walk")(top, py::arg("topdown") = true)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    py::object path = entry[0], dirnames = entry[1], files = entry[2];
    prune(dirnames, ignored);
    py::list below = kit::new_list(find_diff(top_pieces, path.attr("split")("/")));
    py::list components;
    components.append(d);
    for (py::handle name : below) {
      walk.add(name);
      components.append(name);
    }
    py::list tokens = variant_path(walk, components);
    found.push_back({path, files, py::str(".").attr("join")(tokens)});
  }
  return found;
}

// A list kept with a set of its items beside it, so each test "already listed?" costs one lookup
// however long the list grows.
struct IndexedList {
  py::object list;
  py::set members;
  explicit IndexedList(py::object items) : list(std::move(items)) {
    for (py::handle item : list) kit::add(members, item);
  }
  bool has(py::handle item) const {
    int r = PySet_Contains(members.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  void note(py::handle item) { kit::add(members, item); }
  // Appends an item not listed yet.
  void append(py::handle item) {
    if (has(item)) return;
    kit::get_attr(list, KIT_NAME("append"))(item);
    note(item);
  }
  // Puts an item not listed yet at its place in the ascending list: the list as appending and sorting
  // again would leave it, without sorting the whole list for every new token.
  void insert_sorted(py::handle item) {
    if (has(item)) return;
    Py_ssize_t low = 0, high = PySequence_Size(list.ptr());
    if (high < 0) throw py::error_already_set();
    while (low < high) {
      Py_ssize_t middle = (low + high) / 2;
      py::object there = kit::sequence_item(list, middle);
      int before = PyObject_RichCompareBool(item.ptr(), there.ptr(), Py_LT);
      if (before < 0) throw py::error_already_set();
      if (before) high = middle; else low = middle + 1;
    }
    kit::get_attr(list, KIT_NAME("insert"))(low, item);
    note(item);
  }
};

// What one build keeps from entry to entry.
struct Build {
  py::handle self;
  py::object catalogue;         // the stored catalogue (read through a subclass's own `output`)
  py::object package_prefix;    // `package_location` + "/", removed from module paths
  py::object log;
  IndexedList tokens;           // the catalogue's token names, kept in ascending order
  IndexedList testcases;        // the catalogue's testcase names, in the order of their first entry
  py::dict last_path_part;      // testcase -> path part of its entry made last
  Listings listings;
};

void refuse_list_name(py::handle testcase) {
  for (const char *key : kCatalogueLists)
    if (kit::text_equals(testcase, key))
      kit::raise_message(PyExc_ValueError,
                         kit::format("Cannot catalogue testcase {!r}: the name is one of the catalogue's own "
                                     "lists",
                                     testcase));
}

// The testcase's place in "testcases" and its node, made when missing.
py::object register_testcase(Build &b, py::handle testcase) {
  refuse_list_name(testcase);
  b.testcases.append(testcase);
  if (!kit::contains(b.catalogue, testcase)) kit::set_item(b.catalogue, testcase, py::dict());
  return kit::get_item(b.catalogue, testcase);
}

py::object doc_of(py::handle cls) {
  py::object described = kit::optional_attr(cls, KIT_NAME("__description__"));
  return described ? described : kit::get_attr(cls, KIT_NAME("__doc__"));
}

// The source-browser link of a path part, by the root record's url style.
py::object link_to(py::handle record, py::handle path_part) {
  py::object url = kit::get_item(record, KIT_NAME("url"));
  py::object branch = kit::get_item(url, KIT_NAME("branch"));
  py::object style = kit::get_item(url, KIT_NAME("style"));
  if (kit::same_or_equal(style, py::str("bitbucket")))
    return kit::format("{}{}{}", kit::get_item(url, KIT_NAME("link")), path_part, branch);
  if (kit::same_or_equal(style, py::str("github"))) {
    py::object link =
        kit::get_attr(kit::get_item(url, KIT_NAME("link")), KIT_NAME("format"))(py::arg("branch") = branch);
    return kit::format("{}{}", link, path_part);
  }
  kit::raise_message(PyExc_ValueError, kit::format("Unsupported url style {!r} of root {!r}: expected 'bitbucket' "
                                                   "or 'github'",
                                                   style, kit::get_item(record, KIT_NAME("root"))));
}

// The module file of a catalogued class, relative to `package_location`: the path part of its link,
// and the one an extra entry of the testcase without a "source_old" of its own takes.
py::object class_path_part(Build &b, py::handle testcase, py::handle mod) {
  py::object part = replaced(kit::get_attr(mod, KIT_NAME("__file__")), b.package_prefix, py::str(""));
  kit::set_item(b.last_path_part, testcase, part);
  return part;
}

void put_schema(py::dict &entry, py::handle cls) {
  if (py::object schema = kit::optional_attr(cls, KIT_NAME("schema"))) entry["schema"] = kit::format_value(schema);
}

// Step C: the class of the testcase module, when the module file exists.
void make_top_entry(Build &b, py::handle testcase, py::handle module_path, py::handle class_name, py::handle record,
                    py::handle source) {
  py::object mod = kit::import_module(module_path);
  py::object cls = kit::optional_attr(mod, class_name);
  if (!cls || !kit::truth(cls)) return;
  py::object node = register_testcase(b, testcase);
  py::dict entry;
  entry["doc"] = doc_of(cls);
  entry["contribute"] = py::bool_(kit::contains(kit::get_attr(mod, KIT_NAME("__file__")), py::str("contrib")));
  entry["url"] = link_to(record, class_path_part(b, testcase, mod));
  put_schema(entry, cls);
  entry["source"] = source;
  kit::set_item(node, KIT_NAME("top"), entry);
}

// Step E: a variant class, stored at the end of its variant path below the testcase node.
void record_variant(Build &b, py::handle testcase, py::handle tokens_path, py::handle cls, py::handle mod,
                    py::handle record, py::handle source) {
  py::object node = register_testcase(b, testcase);
  py::dict entry;
  entry["doc"] = doc_of(cls);
  entry["source"] = source;
  put_schema(entry, cls);
  entry["url"] = link_to(record, class_path_part(b, testcase, mod));
  entry["groups"] = py::list();
  py::list path = kit::new_list(tokens_path);
  py::object parent = node, current = node;
  for (py::handle token : path) {
    if (!kit::contains(current, token)) kit::set_item(current, token, py::dict());
    parent = current;
    current = kit::get_item(current, token);
    b.tokens.insert_sorted(token);
  }
  if (path.size() > 0) kit::set_item(parent, path[path.size() - 1], entry);
}

// The names of the class directory's subdirectories, None when the directory does not exist.
py::object subdirectories(Build &b, py::handle class_dir) {
  if (py::object known = kit::subscript_or_empty(b.listings.subdirs, class_dir)) return known;
  py::object names = py::none();
  for (py::handle step : kit::global("os").attr("walk")(class_dir, py::arg("topdown") = true)) {
    names = py::reinterpret_borrow<py::tuple>(step)[1];
    break;
  }
  kit::set_item(b.listings.subdirs, class_dir, names);
  return names;
}

const std::vector<VariantDir> &variant_tree(Build &b, py::handle top, py::handle d) {
  if (py::object known = kit::subscript_or_empty(b.listings.tree_index, top)) return b.listings.trees[known.cast<size_t>()];
  b.listings.trees.push_back(walk_variant_tree(b.self, top, d));
  kit::set_item(b.listings.tree_index, top, py::int_(b.listings.trees.size() - 1));
  return b.listings.trees.back();
}

// Step D: the variants of the testcase below its class directory. False when that directory is missing.
bool find_variants(Build &b, py::handle testcase, py::handle module_path, py::handle module_file,
                   py::handle class_name, py::handle record, py::handle source) {
  py::tuple split = py::reinterpret_borrow<py::tuple>(module_path.attr("rpartition")("."));
  if (!kit::truth(split[1])) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  py::object package_path = split[0], file_name = split[2];
  py::object os_path = kit::global("os").attr("path");
  py::object class_dir = os_path.attr("dirname")(module_file);
  py::object names = subdirectories(b, class_dir);
  if (names.is_none()) return false;
  py::object ignored = kit::get_attr(b.self, KIT_NAME("IGNORE_DIR"));
  py::object module_file_name = kit::checked(PyNumber_Add(file_name.ptr(), py::str(".py").ptr()));
  for (py::handle d : kit::list_items(names)) {  // the cached walk list: the body imports modules
    if (kit::contains(ignored, d) || kit::starts_with(d, ".")) continue;
    py::object top = os_path.attr("join")(class_dir, d);
    for (const VariantDir &dir : variant_tree(b, top, d)) {
      if (!kit::contains(dir.files, module_file_name)) continue;
      py::object name = kit::format("{}.{}.{}", package_path, dir.dotted, file_name);
      py::object mod;
      try {
        mod = kit::import_module(name);
      } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        kit::Handling handling(e);
        b.log.attr("error")(kit::format("{} {}", name, e.value()));
        continue;
      }
      py::object cls = kit::optional_attr(mod, class_name);
      if (!cls || !kit::truth(cls)) continue;
      py::list tokens = py::str(dir.dotted).attr("split")(".");
      record_variant(b, testcase, tokens, cls, mod, record, source);
    }
  }
  return true;
}

// "contrib" in the entry's source: a key of a mapping, a part of a text.
bool contributed(py::handle entry) {
  return kit::contains(kit::get_item(entry, KIT_NAME("source")), py::str("contrib"));
}

// Trigger mode: an extra datafile's own entry for a testcase that has no key of the extra's name.
void make_extra_entry(Build &b, py::handle node, py::handle testcase, py::handle extra, py::handle values,
                      py::handle record) {
  py::dict entry;
  entry["doc"] = py::str("");
  entry["source"] = kit::get_item(kit::get_item(node, KIT_NAME("top")), KIT_NAME("source"));
  kit::get_attr(entry, KIT_NAME("update"))(values);
  if (!kit::contains(entry, KIT_NAME("groups"))) entry["groups"] = py::list();
  entry["contribute"] = py::bool_(contributed(entry));
  py::object part;
  if (py::object old = kit::subscript_or_empty(entry, KIT_NAME("source_old"))) {
    part = replaced(old, b.package_prefix, py::str(""));
  } else {
    part = kit::subscript_or_empty(b.last_path_part, testcase);
    if (!part)
      kit::raise_message(PyExc_ValueError,
                         kit::format("No source path for the extra {!r} of testcase {!r}: its values have no "
                                     "'source_old' and no module of the testcase was catalogued",
                                     extra, testcase));
  }
  b.tokens.insert_sorted(extra);
  entry["url"] = link_to(record, part);
  kit::set_item(node, extra, entry);
}

// Step F: the values the extra datafiles hold for the testcase.
void merge_extras(Build &b, py::handle testcase, const std::vector<std::pair<py::object, py::object>> &extras,
                  py::handle record) {
  bool verifications = kit::same_or_equal(kit::get_attr(b.self, KIT_NAME("type_")), py::str("verifications"));
  for (auto &[extra, content] : extras) {
    if (!kit::contains(content, testcase)) continue;
    refuse_list_name(testcase);
    if (verifications && !kit::contains(b.catalogue, testcase))
      kit::raise_message(PyExc_Exception,
                         kit::format("\n  The class used for '{}' does not exist.\n  Most likely scenario is it was "
                                     "renamed without updating the verification_datafiles.",
                                     testcase));
    py::object node = kit::get_item(b.catalogue, testcase);
    py::object values = kit::get_item(content, testcase);
    if (kit::contains(node, extra)) {
      py::object merged = kit::get_item(node, extra);
      kit::get_attr(merged, KIT_NAME("update"))(values);
      if (!kit::contains(merged, KIT_NAME("groups"))) kit::set_item(merged, KIT_NAME("groups"), py::list());
      continue;
    }
    if (verifications)
      kit::raise_message(PyExc_Exception,
                         kit::format("\n  The {0} verification_datafile cannot have '{1}'.\n  Details: The parser "
                                     "used by '{1}' does not exist for {0}\n",
                                     extra, testcase));
    make_extra_entry(b, node, testcase, extra, values, record);
  }
}

// The package directory's text before the root package's own path: the directory module paths start in.
py::object root_directory(py::handle record) {
  py::object root = kit::get_item(record, KIT_NAME("root"));
  py::object directory = kit::get_item(kit::get_attr(kit::import_module(root), KIT_NAME("__path__")), py::int_(0));
  py::object as_path = replaced(root, py::str("."), py::str("/"));
  return py::reinterpret_borrow<py::tuple>(directory.attr("partition")(as_path))[0];
}

// Steps A to G for one testcase of a root record.
void build_testcase(Build &b, py::handle testcase, py::handle tc_record, py::handle record, py::object &root_dir,
                    const std::vector<std::pair<py::object, py::object>> &extras) {
  py::object source = kit::subscript_or_empty(tc_record, KIT_NAME("source"));
  if (!source) {
    b.log.attr("info")(kit::format("'{}' is missing 'source'", testcase));
    return;
  }
  py::object class_source = source;
  if (kit::same_or_equal(kit::get_item(source, KIT_NAME("class")), py::str(kTemplateClass)) &&
      kit::contains(tc_record, KIT_NAME("cmd")))
    class_source = kit::get_item(tc_record, KIT_NAME("cmd"));
  py::object dotted = kit::subscript_or_empty(class_source, KIT_NAME("class"));
  if (!dotted) return;

  py::tuple split = py::reinterpret_borrow<py::tuple>(dotted.attr("rpartition")("."));
  if (!kit::truth(split[1])) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  py::object module_path = split[0], class_name = split[2];
  if (py::object pkg = kit::subscript_or_empty(class_source, KIT_NAME("pkg"))) module_path = kit::format("{}.{}", pkg, module_path);
  if (!root_dir) root_dir = root_directory(record);
  py::object module_file = kit::format("{}/{}.py", root_dir, replaced(module_path, py::str("."), py::str("/")));

  if (kit::names_existing_file(module_file))
    make_top_entry(b, testcase, module_path, class_name, record, source);
  if (!find_variants(b, testcase, module_path, module_file, class_name, record, source)) return;
  merge_extras(b, testcase, extras, record);  // "tokens" stays in order: each name goes in at its place
}

// The testcase datafile of that name for the maker's mode.
py::object load_mode_datafile(py::handle self, py::handle name) {
  return kit::load_yaml_file(kit::global("datafile")(kit::get_attr(self, KIT_NAME("mode")), name));
}

py::object testcases_make(kit::Args &a) {
  py::handle self = a[0];
  py::object datafile = kit::get_attr(self, KIT_NAME("datafile"));
  if (!kit::contains(datafile, KIT_NAME("root_directories"))) return py::dict();
  py::object catalogue = catalogue_of(self);
  py::object tokens = kit::get_item(catalogue, KIT_NAME("tokens"));
  sort_in_place(tokens);
  Build b{self, catalogue, py::none(), kit::global("log"), IndexedList(tokens),
          IndexedList(kit::get_item(catalogue, KIT_NAME("testcases"))), py::dict(), {}};
  b.package_prefix =
      kit::checked(PyNumber_Add(kit::get_attr(self, KIT_NAME("package_location")).ptr(), py::str("/").ptr()));
  for (auto &[root_name, record] : kit::items_of(kit::get_item(datafile, KIT_NAME("root_directories")))) {
    b.log.attr("info")(kit::format("Learning '{}'", root_name));
    if (!kit::contains(record, KIT_NAME("yaml"))) continue;
    py::object testcases = load_mode_datafile(self, kit::get_item(record, KIT_NAME("yaml")));
    py::dict loaded;
    if (py::object names = kit::subscript_or_empty(record, KIT_NAME("extra_yamls")))
      for (py::handle name : names) kit::set_item(loaded, name, load_mode_datafile(self, name));
    std::vector<std::pair<py::object, py::object>> extras = kit::items_of(loaded);
    py::object root_dir;
    for (auto &[testcase, tc_record] : kit::items_of(testcases))
      build_testcase(b, testcase, tc_record, record, root_dir, extras);
  }
  return py::none();
}

}  // namespace

void define_testcases(py::module_ &m) {
  kit::Class cls(m, "MakeTriggersVerifications");
  cls.attr("CONTEXTS", texts({"cli", "yang", "xml", "rest"}));
  cls.attr("IGNORE_DIR", texts({".git", "__pycache__", "tests"}));
  cls.attr("IGNORE_FILE", texts({"__init__.py"}));
  cls.def("__init__", {"self", "datafile", "type_"}, testcases_init);
  py::object property = py::module_::import("builtins")
                            .attr("property")(cls.function("output", {"self"}, output_get),
                                              cls.function("output", {"self", "value"}, output_set));
  own_properties().push_back(property.inc_ref().ptr());  // kept for the life of the process, as the class
  cls.attr("output", property);
  cls.def_staticmethod("_find_diff", {"l1", "l2"}, find_diff, "Difference between list1 and list2");
  cls.def("_expand", {"self", "name"}, expand);
  cls.def("make", {"self"}, testcases_make);
  cls.finish();
}

}  // namespace catbuilder

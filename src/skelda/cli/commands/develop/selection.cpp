// The package table and the selection of packages: installation mode, the table for that mode, the
// check and expansion of a request, and membership of the content-library family.
#include "develop.hpp"

namespace py = pybind11;

namespace develop {
namespace {

constexpr const char *kInternalDistribution = "orv.quenvo";
constexpr const char *kAll = "all";
constexpr const char *kFamily = "skelda.libs";
constexpr const char *kNotAMember = "skelda.libs.parser";

constexpr const char *kEmptyRequest =
    "Please specify at least one package to put into development mode \n"
    "For help, enter the command: 'trovan develop --help'";
constexpr const char *kUnavailable =
    "Package {} is not an available choice for the current installation mode. Please choose from one or more "
    "of the following options: \n\n    {}";

// The internal metadata's fields replace or extend the copy's entries; new packages come last.
void merge_internal_metadata(py::handle table) {
  // Imported by its full name, as `from ... import` does: the module may stand alone in sys.modules.
  py::object module = kit::import_module(py::str("orv.quenvo.internal_data"));
  py::object metadata = module.attr("get_internal_package_metadata")();
  for (auto item : metadata.attr("items")()) {
    py::tuple package = item.cast<py::tuple>();
    py::object entry = kit::subscript_or_empty(table, package[0]);
    if (!entry) {
      entry = py::dict();
      table[package[0]] = entry;
    }
    for (auto field : package[1].attr("items")()) {
      py::tuple pair = field.cast<py::tuple>();
      entry[pair[0]] = pair[1];
    }
  }
}

}  // namespace

py::object is_internal_installation(kit::Args &a) {
  return py::bool_(kit::contains(a[1], py::str(kInternalDistribution)));
}

// A new table for the installation mode: the caller's table is never changed, and only entries
// that hold a `url` are available.
py::object rebuild_pkg_data(kit::Args &a) {
  py::object table = py::module_::import("copy").attr("deepcopy")(a[1]);
  if (kit::truth(a[2])) merge_internal_metadata(table);
  py::dict available;
  for (auto item : table.attr("items")()) {
    py::tuple package = item.cast<py::tuple>();
    if (kit::contains(package[1], py::str("url"))) available[package[0]] = package[1];
  }
  return std::move(available);
}

py::object check_requested_packages_validity(kit::Args &a) {
  py::handle packages = a[1], table = a[2];
  if (!kit::truth(packages)) kit::raise(PyExc_Exception, kEmptyRequest);
  py::str all(kAll);
  for (auto name : packages) {
    if (kit::contains(table, name) || name.equal(all)) continue;
    py::list choices;
    choices.append(all);
    for (auto key : table) choices.append(key);
    kit::raise(PyExc_Exception,
               py::make_tuple(py::str(kUnavailable).format(name, py::str("\n    ").attr("join")(choices))));
  }
  return py::none();
}

// "all" stands for every available package and "skelda.libs" for its members; the result is sorted.
py::object rebuild_package_list(kit::Args &a) {
  py::handle table = a[2];
  py::list names = kit::new_list(a[1]);
  if (kit::contains(names, py::str(kAll))) names = kit::new_list(table);
  py::str family(kFamily);
  if (kit::contains(names, family)) {
    names.attr("extend")(table[family]["related_pkgs"]);
    names.attr("remove")(family);
  }
  py::list packages = unique_sorted(names);
  kit::global("log").attr("info")(py::str("Requested packages:\n  {}\n").format(py::str(", ").attr("join")(packages)));
  return std::move(packages);
}

// A plain prefix test: every name that starts with "skelda.libs" is a member, but the parser package.
py::object is_pkg_part_of_skeldalibs(kit::Args &a) {
  py::handle pkg = a[1];
  if (!PyUnicode_Check(pkg.ptr())) {
    return py::bool_(kit::truth(pkg.attr("startswith")(kFamily)) && !pkg.equal(py::str(kNotAMember)));
  }
  return py::bool_(kit::starts_with(pkg, kFamily) && !pkg.equal(py::str(kNotAMember)));
}

py::list unique_sorted(py::handle names) {
  py::list result;
  py::set seen;
  for (auto name : names) {
    if (kit::contains(seen, name)) continue;
    kit::add(seen, name);
    result.append(name);
  }
  kit::check(PyList_Sort(result.ptr()));
  return result;
}

}  // namespace develop

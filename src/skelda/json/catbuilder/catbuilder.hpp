// Shared pieces of the catalogue builder (skelda.json.catbuilder): the catalogue tree (placing
// entries, the `output` property, links) and the package walk that every scanner's source file uses;
// the C API is used through the kit's vocabulary (kit/capi.hpp). Each concern keeps its own source
// file: catbuilder.cpp (module top level, tables, encoder, environment helpers), catalogue.cpp,
// walk.cpp, and one file per maker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "kit/yaml.hpp"

namespace catbuilder {
namespace py = pybind11;

// --- text ---------------------------------------------------------------------------------------

// `text.replace(old, new)` / `text.replace(old, new, count)` as the object's own method does it, so a
// text subclass's own replace serves too.
inline py::object replaced(py::handle text, py::handle old, py::handle replacement) {
  return kit::call_method(text, KIT_NAME("replace"), old, replacement);
}
inline py::object replaced(py::handle text, py::handle old, py::handle replacement, int count) {
  return kit::call_method(text, KIT_NAME("replace"), old, replacement, py::int_(count));
}

// --- catalogue.cpp: the catalogue tree -----------------------------------------------------------

// `self.output`: read through the property, so a subclass's own property serves its walks too.
py::object catalogue_of(py::handle self);
// The `output` getter and setter shared by every maker class.
void def_output_property(kit::Class &cls);
// The `output` properties of this module's makers, which `catalogue_of` reads past.
std::vector<PyObject *> &own_properties();
// Puts each value list of the catalogue's token index in ascending order, each as a new list.
void sort_token_values(py::handle tokens);
// Places the entry `name` along the token levels `levels` and returns the node its fields go into.
// `module` names the module holding the item, for the error when `name` is a catalogue key.
py::object place_entry(py::handle catalogue, py::handle name, py::handle levels, py::handle module);
// The source-browser link of an item defined in the module `mod`: the root record's link, the
// module file relative to `package_location` and the item's first line. `github_infix` goes between
// link and path in the "github" style (the parser catalogue puts "src/" there).
py::object source_link(py::handle self, py::handle mod, py::handle item, const char *github_infix = "");
// `mod.__name__` with the first "<package>." removed.
py::object module_name_below(py::handle mod, py::handle package);
// `__name__` of a module, `__module__` of a member: the test "defined in this module".
bool defined_in(py::handle member, py::handle module_name);
// The module's members as inspect.getmembers lists them: (name, value) pairs in ascending order.
std::vector<std::pair<py::object, py::object>> members_of(py::handle mod);
// `self.package_location` after the rule for development checkouts: a location ending in "src" loses
// its last `dropped_pieces` "/"-separated pieces (three for the library makers; the testcase makers
// keep more of the checkout).
py::object without_src(py::handle location, int dropped_pieces);
// The scanners' generator datafile: a path is loaded, a mapping taken as it is, anything else ignored.
void take_datafile(py::handle self, py::handle datafile);
// A new catalogue of a scanner: {"tokens": {}}.
py::dict empty_catalogue();
// A class constant: a new list of texts.
py::list texts(std::initializer_list<const char *> items);

// --- sourcelines.cpp: where items begin --------------------------------------------------------------

// inspect.getsourcelines(item)[1]: the line a function or class definition starts at.
py::object first_line(py::handle item);
// inspect.getsourcefile(cls) == file, false when the source file cannot be told.
bool from_source_file(py::handle cls, py::handle file);

// --- walk.cpp: the package walk ------------------------------------------------------------------

// The dotted module name of a directory or module file below the maker's `module_loc`.
py::object module_path(py::handle self, py::handle path);

// What sets the three walks apart.
struct WalkKind {
  const char *leaf;            // the leaf method the module files go to
  bool skips_missing_modules;  // a directory whose module is not found is walked without its level
  bool logs_entries;           // "Learning <path>" at debug level for every directory entry
};
py::object recursive_find(py::handle self, py::handle item, py::handle tokens, const WalkKind &kind);
// The scanners' make: walks every root record of the generator datafile.
py::object make_scan(py::handle self, bool start_with_list);
// Imports a module file of the walk, named by its path below `module_loc`.
py::object import_file_module(py::handle self, py::handle item, py::object &name);

// --- the makers, one file each --------------------------------------------------------------------

void define_parsers(py::module_ &m);  // parsers.cpp: MakeParsers and the schema text
void define_apis(py::module_ &m);     // apis.cpp: MakeApis and MakeClean
void define_ops(py::module_ &m);      // ops.cpp: MakeOps
void define_models(py::module_ &m);   // models.cpp: MakeModels
void define_testcases(py::module_ &m);  // testcases.cpp: MakeTriggersVerifications
void define_driver(py::module_ &m);   // driver.cpp: the worker, the make entry points, the old layout
// `_expand(self, name)`, shared by the makers that have it.
py::object expand(kit::Args &a);

}  // namespace catbuilder

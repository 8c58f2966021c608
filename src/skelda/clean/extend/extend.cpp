// skelda.clean.extend: catalogues the clean stages of a package outside the content library exactly as
// the content library's own clean stages are catalogued. `ExtendClean` is the catalogue builder's
// `MakeClean` set up for one package named by the caller instead of a generator datafile; the walk,
// the items and the catalogue layout are the builder's.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace extend {
namespace {

// The source browser's tree view of the content library's repository; the walk puts the branch in
// place of "{branch}" and appends each module's path to it.
constexpr const char *kDefaultLink = "https://github.com/quenvo/skelda-libs/tree/{branch}/";

// The root record the builder's walk reads ("root" and "url"); "mod_name" names the kind of catalogue.
py::dict root_record(py::handle package) {
  py::dict url;
  url["link"] = kit::global("DEFAULT_LINK");
  url["branch"] = py::str("dev");
  url["style"] = py::str("github");
  py::dict record;
  record["root"] = package;
  record["mod_name"] = py::str("clean");
  record["url"] = url;
  return record;
}

// Sets the maker up as the builder's `make` sets it for one root record; the base constructor, which
// needs a generator datafile, is never run.
py::object extend_clean_init(kit::Args &a) {
  py::handle self = a[0], package = a[1];
  py::dict catalogue;
  catalogue["tokens"] = py::dict();
  kit::set_attr(self, KIT_NAME("output"), catalogue);
  kit::set_attr(self, KIT_NAME("package"), package);
  kit::set_attr(self, KIT_NAME("root"), root_record(package));
  py::object module = kit::global("importlib").attr("import_module")(package);
  py::object location = kit::get_item(kit::get_attr(module, KIT_NAME("__path__")), py::int_(0));
  kit::set_attr(self, KIT_NAME("module_loc"), location);
  kit::set_attr(self, KIT_NAME("package_location"), location);
  return py::none();
}

py::object extend_clean_extend(kit::Args &a) {
  py::handle self = a[0];
  py::object top = kit::global("pathlib").attr("Path")(kit::get_attr(self, KIT_NAME("module_loc")));
  kit::get_attr(self, KIT_NAME("_recursive_find"))(top);
  return py::none();
}

}  // namespace
}  // namespace extend

KIT_MODULE(extend, m) {
  using namespace extend;
  m.attr("pathlib") = py::module_::import("pathlib");
  m.attr("importlib") = py::module_::import("importlib");
  py::object base = kit::import_from("skelda.json.catbuilder", "MakeClean");
  m.attr("SkeldaMakeClean") = base;
  m.attr("DEFAULT_LINK") = py::str(kDefaultLink);

  kit::Class cls(m, "ExtendClean", kit::bases(base),
                 "Catalogues the clean stages of a package outside the content library.\n\n"
                 "    ExtendClean(package).extend() walks the package as the clean-stage catalogue maker walks\n"
                 "    the content library; the catalogue is then read from `output`.\n");
  cls.def("__init__", {"self", "package"}, extend_clean_init);
  cls.def("extend", {"self"}, extend_clean_extend,
          "Recursively finds the clean stages in the external package and stores the information into\n"
          "        the `output` dictionary");
  cls.finish();
}

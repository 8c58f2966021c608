// skelda.rowforge._rowforge: the user layer over the show-output matching engine
// `skelda.rowforge.core`. Attribute checks and fills are predicates that parse the output of a show
// command at every truth test; column tables are parsed once, at construction. Output is fetched
// from the device, or from the process-wide cache of the last output per device name.
//
//   extend(regexes, commands, tags)
//   check = oper_check(device, "show-intf", [("intf-name", "Gi1"), ("intf-mtu", 1500)])
//   check.assert_test("unexpected MTU")          # raises with str(check), the diagnosis, when false
//   table = oper_fill_tabular(device_output=text, header_fields=["Interface", "Status"])
#include "rowforge.hpp"

namespace py = pybind11;

namespace {

constexpr const char *MODULE_DOC =
    "Show-output parser front end: oper_check, oper_fill and oper_fill_tabular over the matching\n"
    "engine, the show-output cache showCmdCache and OS detection.";

constexpr const char *SUPPORTED_OSES[] = {"tarn", "tarnv", "tarnq", "zelk", "quill", "vey",
                                          "drom", "wardo", "pelt", "hask", "skyvan", "linux"};

void bind_imports(py::module_ &m) {
  for (const char *name : {"logging", "string", "re", "sys"}) m.attr(name) = py::module_::import(name);
  try {
    m.attr("tcl") = kit::import_from("trovan", "tcl");
  } catch (py::error_already_set &e) {
    // Without the framework's Tcl bridge only OS detection through a connection handle fails; a bridge
    // that is there but fails to import is an error.
    if (!e.matches(PyExc_ImportError)) throw;
  }
}

// The engine and aliases of the tables it updates in place.
py::object bind_engine(py::module_ &m) {
  py::object core = kit::import_from("skelda.rowforge", "core");
  m.attr("core") = core;
  for (const char *table : {"ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"})
    m.attr(table) = core.attr(table);
  return core;
}

void bind_supported_oses(py::module_ &m, py::object &core) {
  py::list oses;
  for (const char *os : SUPPORTED_OSES) oses.append(py::str(os));
  core.attr("supported_oses") = oses;
  m.attr("supported_oses") = core.attr("supported_oses");
}

}  // namespace

KIT_MODULE(_rowforge, m) {
  m.doc() = MODULE_DOC;
  bind_imports(m);
  py::object core = bind_engine(m);
  py::object predicate = kit::import_from("skelda.truthkit", "Predicate");
  m.attr("Predicate") = predicate;
  bind_supported_oses(m, core);
  py::object sys = m.attr("sys");
  m.attr("python3") = py::bool_(py::object(sys.attr("version_info")) >= py::make_tuple(3, 0));
  m.attr("logger") = kit::module_logger();
  rowforge::define_services(m);
  rowforge::define_check(m, predicate);
  rowforge::define_tabular(m, core.attr("column_table_result_core_t"));
  rowforge::define_device(m);
}

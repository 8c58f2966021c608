// The traffic generator's files: the traffic profile table saved as text and read back into a
// nine-column table, and the traffic stream data (YAML) with its copy in the run directory.
#include "profile.hpp"

namespace py = pybind11;
using profile::g;

namespace {

constexpr const char *kDefaultProfileName = "traffic_profile";
constexpr const char *kGoldenProfileTemplate = "{br}/golden_traffic_profile";
constexpr const char *kRule = "--------";
constexpr const char *kHeaderMark = "Outage (seconds)";
constexpr const char *kColumns[] = {"Source/Dest Port Pair", "Traffic Item",  "Tx Frames", "Rx Frames",
                                    "Frames Delta",          "Tx Frame Rate", "Rx Frame Rate", "Loss %",
                                    "Outage (seconds)"};

py::object tgn_error(const char *message) { return g("SkeldaTgnError")(message); }

py::object pickle_traffic(kit::Args &a) {
  py::handle table = a[0];
  if (!kit::truth(table)) return py::none();
  int is_table = PyObject_IsInstance(table.ptr(), g("prettytable").attr("PrettyTable").ptr());
  if (is_table < 0) throw py::error_already_set();
  if (!is_table) return py::none();
  profile::log_info(g("banner")("Save traffic profile to Skelda Logs"));
  py::object directory = kit::truth(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : g("runtime").attr("directory");
  py::object name = kit::truth(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::str(kDefaultProfileName);
  py::object path = g("os").attr("path").attr("join")(directory, name);
  profile::with_open(path, "w", [&](py::object stream) { return stream.attr("write")(table.attr("get_string")()); });
  return py::none();
}

// The golden table file: `file` itself, or file/<BRANCH>/golden_traffic_profile for a directory.
py::object golden_profile_path(py::handle file) {
  py::object path = py::reinterpret_borrow<py::object>(file);
  if (!profile::is_regular_file(file)) {
    py::object branch = g("os").attr("environ").attr("get")("BRANCH");
    // An empty branch would make the path absolute ("/golden_traffic_profile"): no branch either.
    if (!kit::truth(branch)) kit::raise_instance(tgn_error("Golden traffic profile is a directory, branch information not provided"));
    path = g("os").attr("path").attr("join")(file, py::str(kGoldenProfileTemplate).format(py::arg("br") = branch));
  }
  if (!profile::is_regular_file(path)) kit::raise_instance(tgn_error("Golden traffic profile file not found"));
  return path;
}

// The cells of a table line: the texts between "|", stripped; empty texts (outside the borders) drop out.
py::list row_cells(py::handle line) {
  py::list cells;
  py::str bar("|"), empty("");
  for (auto text : line.attr("strip")().attr("split")(bar)) {
    if (text.equal(empty)) continue;
    cells.append(text.attr("strip")());
  }
  return cells;
}

py::object unpickle_traffic(kit::Args &a) {
  py::object path = golden_profile_path(a[0]);
  py::object table = g("prettytable").attr("PrettyTable")();
  py::list columns;
  for (const char *column : kColumns) columns.append(py::str(column));
  table.attr("field_names") = columns;
  py::object text = profile::with_open(path, "r", [](py::object stream) { return stream.attr("read")(); });
  py::str rule(kRule), header(kHeaderMark);
  py::object add_row = table.attr("add_row");
  for (auto line : text.attr("splitlines")()) {
    if (kit::contains(line, rule) || kit::contains(line, header)) continue;
    add_row(row_cells(line));
  }
  table.attr("align") = "l";
  return table;
}

py::object unpickle_stream_data(kit::Args &a) {
  py::handle file = a[0], copy = a[1], copy_file = a[2];
  if (!profile::is_regular_file(file)) kit::raise_instance(tgn_error("Traffic stream data file not found"));
  profile::log_info(g("banner")("Reading traffic streams data file"));
  py::object data = profile::with_open(file, "r", [](py::object stream) { return g("yaml").attr("safe_load")(stream); });
  if (kit::truth(copy) && kit::truth(copy_file)) {
    py::object path = g("os").attr("path").attr("join")(g("runtime").attr("directory"), copy_file) + py::str(".yaml");
    profile::with_open(path, "w", [&](py::object stream) {
      return g("yaml").attr("dump")(data, stream, py::arg("default_flow_style") = false);
    });
  }
  return data;
}

}  // namespace

namespace profile {

void define_traffic_files(py::module_ &m) {
  kit::def(m, "pickle_traffic", {"tgn_profile", kit::arg("location", py::none()), kit::arg("tgn_profile_name", py::none())},
           pickle_traffic, "Dump traffic profile to runtime directory");
  kit::def(m, "unpickle_traffic", {"file"}, unpickle_traffic, "Unpacks traffic profile and returns a prettytable object");
  kit::def(m, "unpickle_stream_data", {"file", kit::arg("copy", py::bool_(false)), kit::arg("copy_file", py::none())},
           unpickle_stream_data,
           "Unpacks file containing traffic stream data values\n\n"
           "    copy=True with a copy_file also writes the loaded data to <run directory>/<copy_file>.yaml");
}

}  // namespace profile

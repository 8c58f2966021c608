// The traffic generator's files: the traffic profile table saved as text and read back into a
// nine-column table, and the traffic stream data (YAML) with its copy in the run directory.
#include <vector>

#include "kit/files.hpp"
#include "kit/yaml.hpp"
#include "profile.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kDefaultProfileName = "traffic_profile";
constexpr const char *kGoldenProfileTemplate = "{br}/golden_traffic_profile";
constexpr const char *kColumns[] = {"Source/Dest Port Pair", "Traffic Item",  "Tx Frames", "Rx Frames",
                                    "Frames Delta",          "Tx Frame Rate", "Rx Frame Rate", "Loss %",
                                    "Outage (seconds)"};

py::object tgn_error(const char *message) { return kit::global("SkeldaTgnError")(message); }

// A line of the table's frame (the rules above the header, below it and below the rows): once the
// blanks at its ends are gone, only "+", "-" and "|", with at least one "-". Header and row lines
// always hold the blank that pads each cell, so a cell of dashes never makes its line a rule.
bool is_rule_line(py::handle line) {
  PyObject *text = line.ptr();
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
  while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, begin))) ++begin;
  while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, end - 1))) --end;
  bool dash = false;
  for (Py_ssize_t i = begin; i < end; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
    if (ch == '-')
      dash = true;
    else if (ch != '+' && ch != '|')
      return false;
  }
  return dash;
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

// The index of the first line after the header. A table drawn with its header has at least three
// rules (above the header, below it, below the rows) and opens with one: the header is what lies
// between the first two. With fewer rules, or no rule first, the table has no header line and every
// line may be a row.
size_t first_line_after_header(const std::vector<bool> &rules) {
  size_t count = 0;
  for (bool rule : rules) count += rule;
  if (count < 3 || !rules[0]) return 0;
  size_t line = 1;
  while (!rules[line]) ++line;
  return line + 1;
}

// The rows of a table file's text, in file order: every line that is neither a rule nor the header,
// cut into its cells. Lines are told apart by their place and shape, never by what a cell says, so
// a row holding dashes or a column name reads back like any other.
py::list table_rows(py::handle text) {
  py::list lines = text.attr("splitlines")();
  std::vector<bool> rules;
  for (auto line : lines) rules.push_back(is_rule_line(line));
  py::list rows;
  for (size_t i = first_line_after_header(rules); i < rules.size(); ++i)
    if (!rules[i]) rows.append(row_cells(lines[i]));
  return rows;
}

// The platform's default text encoding, which `open(path, "r")` reads a table file in, by its codec's name.
std::string file_encoding() {
  py::object name = py::module_::import("locale").attr("getpreferredencoding")(false);
  return py::module_::import("codecs").attr("lookup")(name).attr("name").cast<std::string>();
}

// `str.encode(text, encoding)`: the bytes the file holds, or UnicodeEncodeError for a character that
// the codec cannot write (a lone surrogate kept from outside text, for one).
py::bytes encoded(py::handle text, const std::string &encoding) {
  return kit::checked<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), encoding.c_str(), "strict"));
}

// The first character of `text` that `encoding` cannot write, or None.
py::object unwritable_character(py::handle text, const std::string &encoding) {
  try {
    encoded(text, encoding);
    return py::none();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    py::object start = e.value().attr("start");
    return e.value().attr("object")[start];
  }
}

// Why a cell's text cannot stay whole in a table file, or None: the reader takes each line for a
// row (so a line break, of any kind that splitting lines honours, would cut the row in two) and
// parts the cells at every "|", and the file is written in `encoding`.
py::object unholdable(py::handle cell_text, const std::string &encoding) {
  PyObject *text = cell_text.ptr();
  for (Py_ssize_t i = 0, end = PyUnicode_GET_LENGTH(text); i < end; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
    if (Py_UNICODE_ISLINEBREAK(ch)) return py::str("holds a line break, and a table file keeps each row on one line");
    if (ch == '|') return py::str("holds a '|', which parts the cells of a table file");
  }
  py::object character = unwritable_character(cell_text, encoding);
  if (character.is_none()) return character;
  return kit::format("holds {ch!r}, which a table file written in {enc} cannot hold", py::arg("ch") = character,
                     py::arg("enc") = encoding);
}

py::object column_name(const py::list &columns, size_t index) {
  if (index < py::len(columns)) return columns[index];
  return kit::format("column {n}", py::arg("n") = index + 1);
}

// Each cell as the table prints it by default (its text), checked before anything is written.
void refuse_unholdable_cells(py::handle table, const std::string &encoding) {
  py::list columns(table.attr("field_names"));
  size_t number = 0;
  for (py::handle row : kit::list_items(py::list(table.attr("rows")))) {
    ++number;
    size_t index = 0;
    for (auto cell : row) {
      py::str text(cell);
      py::object why = unholdable(text, encoding);
      if (!why.is_none())
        kit::raise_message(
            PyExc_ValueError,
            kit::format("Traffic profile row {r} cannot be saved: its '{c}' cell {v!r} {why}", py::arg("r") = number,
                        py::arg("c") = column_name(columns, index), py::arg("v") = text, py::arg("why") = why));
      ++index;
    }
  }
}

// The drawn text must read back as the table's rows, one line each with a cell per column: a table
// drawn without its header or borders, with other frame characters, or showing only some of its
// rows or columns would not.
void refuse_unreadable_text(py::handle table, py::handle text) {
  py::list rows = table_rows(text);
  size_t expected = py::len(table.attr("rows")), columns = py::len(table.attr("field_names"));
  if (py::len(rows) != expected)
    kit::raise_message(PyExc_ValueError,
                       kit::format("Traffic profile table cannot be saved: its text would read back with {m} "
                                   "rows, not {n}; a table file holds the table drawn with its header, its "
                                   "borders and all of its rows",
                                   py::arg("m") = py::len(rows), py::arg("n") = expected));
  size_t number = 0;
  for (auto row : rows) {
    ++number;
    if (py::len(row) != columns)
      kit::raise_message(PyExc_ValueError,
                         kit::format("Traffic profile row {r} cannot be saved: it would read back with {k} "
                                     "cells, not {n}: {cells!r}",
                                     py::arg("r") = number, py::arg("k") = py::len(row), py::arg("n") = columns,
                                     py::arg("cells") = row));
  }
}

// The drawn text as the file's bytes. The cells were checked already; what else cannot be written
// (a column name, say) is refused here, still before the file is opened.
py::bytes file_bytes(py::handle text, const std::string &encoding) {
  try {
    return encoded(text, encoding);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_ValueError, kit::format("Traffic profile table cannot be saved: its text cannot be "
                                                     "written in {enc}: {error}",
                                                     py::arg("enc") = encoding, py::arg("error") = e.value()));
  }
}

py::object pickle_traffic(kit::Args &a) {
  py::handle table = a[0], location = a[1], file_name = a[2];
  if (!kit::truth(table)) return py::none();
  if (!kit::is_instance(table, kit::global("prettytable").attr("PrettyTable"))) return py::none();
  // The checks run and the text is encoded before the file is opened, so a refused table leaves a
  // file at its path as it was; the file is replaced whole, so a write that fails (a full disk) does too.
  std::string encoding = file_encoding();
  refuse_unholdable_cells(table, encoding);
  py::object text = table.attr("get_string")();
  refuse_unreadable_text(table, text);
  py::bytes data = file_bytes(text, encoding);
  kit::global("log").attr("info")(kit::global("banner")("Save traffic profile to Skelda Logs"));
  py::object directory = kit::truth(location) ? kit::borrow(location) : kit::global("runtime").attr("directory");
  py::object name = kit::truth(file_name) ? kit::borrow(file_name) : py::str(kDefaultProfileName);
  py::object path = kit::global("os").attr("path").attr("join")(directory, name);
  kit::replace_file(path, data);
  return py::none();
}

// The golden table file: `file` itself, or file/<BRANCH>/golden_traffic_profile for a directory.
py::object golden_profile_path(py::handle file) {
  py::object path = kit::borrow(file);
  if (!kit::names_existing_file(file)) {
    py::object branch = kit::global("os").attr("environ").attr("get")("BRANCH");
    // An empty branch would make the path absolute ("/golden_traffic_profile"): no branch either.
    if (!kit::truth(branch)) kit::raise_instance(tgn_error("Golden traffic profile is a directory, branch information not provided"));
    path =
        kit::global("os").attr("path").attr("join")(file, kit::format(kGoldenProfileTemplate, py::arg("br") = branch));
  }
  if (!kit::names_existing_file(path)) kit::raise_instance(tgn_error("Golden traffic profile file not found"));
  return path;
}

py::object unpickle_traffic(kit::Args &a) {
  py::object path = golden_profile_path(a[0]);
  py::object table = kit::global("prettytable").attr("PrettyTable")();
  py::list columns;
  for (const char *column : kColumns) columns.append(py::str(column));
  table.attr("field_names") = columns;
  py::object text = kit::with_open(path, "r", [](py::object stream) { return stream.attr("read")(); });
  py::object add_row = table.attr("add_row");
  for (auto row : table_rows(text)) add_row(row);
  table.attr("align") = "l";
  return table;
}

py::object unpickle_stream_data(kit::Args &a) {
  py::handle file = a[0], copy = a[1], copy_file = a[2];
  if (!kit::names_existing_file(file)) kit::raise_instance(tgn_error("Traffic stream data file not found"));
  kit::global("log").attr("info")(kit::global("banner")("Reading traffic streams data file"));
  // The copy below is dumped without anchors: a file of nested aliases or merges is refused before it is built.
  py::object data = kit::load_yaml_file(file);
  if (kit::truth(copy) && kit::truth(copy_file)) {
    py::object path = kit::global("os").attr("path").attr("join")(kit::global("runtime").attr("directory"), copy_file) +
                      py::str(".yaml");
    kit::replace_file_with(path, "w", [&](py::object stream) {
      return kit::global("yaml").attr("dump")(data, stream, py::arg("default_flow_style") = false);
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

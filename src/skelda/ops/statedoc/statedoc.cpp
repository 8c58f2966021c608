// Generate ops_schema.py according to Skelda Models in wiki: each saved ops model page's code blocks
// that describe the ops object's attributes (they begin with "self") become one entry of the class
// `Ops_structure`'s dictionary `ops_schema`, variable keys and leaf values turned into `Any()`.
// rewrite.cpp holds the ten rewriting steps of a block, datacheck.cpp the check that the text to be
// written holds only data.
#include "datacheck.hpp"
#include "kit/files.hpp"
#include "kit/kit.hpp"
#include "rewrite.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kModuleDoc =
    "Generate ops_schema.py according to Skelda Models in wiki.\n"
    "\n"
    "Usage:\n"
    "    1. Save each ops model page of the wiki as an html file into one folder, by hand.\n"
    "       Make sure the name of html file is the same as ops name.\n"
    "       For example, a folder \"htmls\" holding:\n"
    "           Acl.htm\n"
    "           Arp.htm\n"
    "           Bgp.htm\n"
    "    2. Run the script on that folder:\n"
    "           statedoc --html_path PATH_TO_HTML_FOLDER\n"
    "       For example:\n"
    "           statedoc --html_path htmls\n";

constexpr const char *kFirstHeader = "from skelda.parsekern.util.shapeguard import Any\n\n";
constexpr const char *kSecondHeader = "class Ops_structure:\n\n    ops_schema = {\n    ";
constexpr const char *kEntryClosing = "        },\n\n    ";
constexpr const char *kEnd = "\n    }";
constexpr const char *kSelector = ".syntaxhighlighter-pre";

statedoc::Text to_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) kit::raise(PyExc_TypeError, "a code block's text must be str");
  return kit::code_points(value);
}

py::str to_str(const statedoc::Text &text) {
  return kit::checked<py::str>(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A code block describes the ops object's attributes when it begins with "self" after white space.
bool is_attribute_block(py::handle text) { return kit::truth(text.attr("lstrip")().attr("startswith")("self")); }

// The ops key of a page: its file name up to the first ".", lower-cased.
py::object ops_key(py::handle name) { return name.attr("split")(".")[py::int_(0)].attr("lower")(); }

// The output: its pieces, joined when every page is read, and where each page's entry begins.
struct Output {
  py::list pieces;
  size_t length = 0;
  std::vector<size_t> page_offsets;
  std::vector<py::object> page_paths;

  void append(py::handle piece) {
    pieces.append(piece);
    length += py::len(piece);
  }
};

// Appends one page's entry: its opening, each attribute block rewritten, its closing.
void add_page(Output &out, py::handle folder, py::handle name) {
  py::object path = kit::global("os").attr("path").attr("join")(folder, name);
  py::object html = kit::with_open(path, "r", [](py::object stream) { return stream.attr("read")(); });
  py::object soup = kit::global("BeautifulSoup")(html, "lxml");
  out.page_offsets.push_back(out.length);
  out.page_paths.push_back(path);
  out.append(py::str("    '"));
  out.append(ops_key(name));
  out.append(py::str("': {\n"));
  for (auto element : soup.attr("select")(kSelector)) {
    py::object block = element.attr("get_text")();
    if (!is_attribute_block(block)) continue;
    out.append(to_str(statedoc::rewrite_block(to_text(block))));
    out.append(py::str("\n"));
  }
  out.append(py::str(kEntryClosing));
}

// A page's file name or a key could put more than data into the file, which would run when the file is
// imported: such text is refused, naming the page that holds it.
void refuse_code(const py::str &result, const Output &out) {
  std::optional<statedoc::Finding> found = statedoc::find_code(result, out.page_offsets);
  if (!found) return;
  py::str destination = py::str(kit::global("DESTFILE"));
  py::str message = kit::format("line {} of {} would hold {}, which is not schema data: {!r}; nothing was written",
                                found->line, destination, found->what, found->source);
  if (found->page) message = kit::format("{}: {}", out.page_paths[*found->page], message);
  kit::raise_message(PyExc_ValueError, message);
}

py::object html_path_from_command_line() {
  py::object parser = kit::global("argparse").attr("ArgumentParser")();
  parser.attr("add_argument")("--html_path", py::arg("required") = true,
                              py::arg("help") = "path to the folder of html files");
  return parser.attr("parse_args")().attr("html_path");
}

// The whole output is built in memory, checked and written at the end, so a failing or refused page
// leaves an existing output file untouched; the file is replaced whole, so text its encoding cannot
// write (or anything else that stops the write) leaves it untouched too.
py::object main_(kit::Args &) {
  py::object folder = html_path_from_command_line();
  Output out;
  out.append(py::str(kFirstHeader));
  out.append(py::str(kSecondHeader));
  py::object ignore = kit::global("IGNORE");
  for (auto name : kit::global("os").attr("listdir")(folder)) {
    if (kit::contains(ignore, name)) continue;
    add_page(out, folder, name);
  }
  py::int_ last(-1);
  out.pieces[last] = out.pieces[last].attr("rstrip")();
  out.pieces.append(kEnd);
  py::str result = kit::join(py::str(""), out.pieces);
  refuse_code(result, out);
  kit::replace_file(kit::global("DESTFILE"), result);
  return py::none();
}

// The rewriting of one step (1 to 10) of a code block's text, for checks against the patterns.
py::object rewrite_step(kit::Args &a) {
  int step = py::cast<int>(a[0]);
  if (step < 1 || step > statedoc::kSteps) kit::raise(PyExc_ValueError, "step must be 1 to 10");
  return to_str(statedoc::rewrite_step(step, to_text(a[1])));
}

}  // namespace

KIT_MODULE(statedoc, m) {
  m.doc() = kModuleDoc;
  m.attr("re") = py::module_::import("re");
  m.attr("os") = py::module_::import("os");
  m.attr("argparse") = py::module_::import("argparse");
  m.attr("BeautifulSoup") = kit::import_from("bs4", "BeautifulSoup");
  m.attr("IGNORE") = py::make_tuple("AAA.htm", "Template.htm");
  m.attr("DESTFILE") = py::str("ops_schema.py");
  kit::def(m, "main", {}, main_);
  kit::def(m, "_rewrite_step", {"step", "text"}, rewrite_step);
}

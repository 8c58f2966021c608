// oper_fill_tabular: gets a column table's text (given, cached or run now), normalises its line
// ends and hands it to the engine's column-table base, which parses it into `entries`.
#include "rowforge.hpp"

namespace rowforge {
namespace {

constexpr const char *TABULAR_DOC =
    "Parses show output laid out as a table of columns under a header line into `entries`.\n\n"
    "The output is the given device_output, the device's cached output (refresh_cache=False) or the\n"
    "output of show_command run now. Rows are keyed by the cells of the index column (or nested by\n"
    "a list of index columns); each row maps the header fields (or label_fields) to its cells.";

// [index] for an integer, the list itself for a list.
py::object index_list(py::handle index) {
  // A bool passes this test too, since it is a subclass of int. The default index 0 becomes [0].
  if (PyLong_Check(index.ptr())) {
    py::list single;
    single.append(index);
    return std::move(single);
  }
  // The caller's own list is returned, not a copy, so later changes to it show through
  // `self.index`. Its elements are not checked; a tuple such as (0, 1) falls through to the
  // ValueError.
  if (PyList_Check(index.ptr())) return py::reinterpret_borrow<py::object>(index);
  kit::raise_message(PyExc_ValueError, kit::text(index) + py::str(" is not an int or list of ints"));
}

// The engine's copy with "\n" line ends and one more "\n"; the cache keeps the output as it came.
void normalise(py::handle table, py::handle name) {
  py::object output = kit::get_item(table, name);
  // Both strings are built on the first call and never freed, so no destructor touches Python
  // objects at process exit.
  static auto *crlf = new py::str("\r\n");
  static auto *lf = new py::str("\n");
  // Only an exact str takes the direct C call, where -1 means replace every match; a str subclass
  // keeps its own `replace`. "a\r\nb" ends up stored as "a\nb\n", while a lone "\r" is left alone.
  py::object unified = PyUnicode_CheckExact(output.ptr())
                           ? kit::checked(PyUnicode_Replace(output.ptr(), crlf->ptr(), lf->ptr(), -1))
                           : output.attr("replace")(*crlf, *lf);
  kit::set_item(table, name, kit::checked(PyNumber_Add(unified.ptr(), lf->ptr())));
}

// Attributes are set before any output is fetched, because fetch_output and the cache's
// refresh_cache read the device, command and refresh flags back from the object.
py::object tabular_init(kit::Args &a) {
  // The slots of oper_fill_tabular.__init__'s signature (define_tabular).
  enum {
    // These values are positions in the argument list, from 0 for self to 16 for delimiter, so a
    // parameter added or moved there must move here as well.
    kSelf,
    kDevice,
    kShowCommand,
    kRefreshCache,
    kHeaderFields,
    kTerminalPattern,
    kIndex,
    kSkipHeader,
    kTitlePattern,
    kRightJustified,
    kLabelFields,
    kIsRunCommand,
    kSkipLine,
    kConnAlias,
    kOutput,
    kDeviceOs,
    kDelimiter
  };
  py::handle self = a[kSelf], device = a[kDevice], show_command = a[kShowCommand], refresh_cache = a[kRefreshCache];
  py::handle index = a[kIndex], conn_alias = a[kConnAlias], output = a[kOutput], device_os = a[kDeviceOs];
  kit::set_attr(self, KIT_NAME("entries"), py::dict());
  kit::set_attr(self, KIT_NAME("_refresh_cache"), refresh_cache);
  // refresh_cache copies this back into `_refresh_cache` after each run.
  kit::set_attr(self, KIT_NAME("_refresh_cache_init"), refresh_cache);
  kit::set_attr(self, KIT_NAME("_show_command"), show_command);
  if (!choose_device(self, device, conn_alias, output, device_os))
    raise_formatted(PyExc_AttributeError,
                    "Neither 'device' nor 'device_output' (device output might be empty) has been passed when "
                    "calling '%s'",
                    kit::text(self));
  kit::set_attr(self, KIT_NAME("index"), index_list(index));

  py::object name = kit::get_attr(kit::get_attr(self, KIT_NAME("_device")), KIT_NAME("name"));
  py::object table = engine(KIT_NAME("text_to_parse"));
  // Given text wins even when a device was passed: no command runs and the cache is not touched.
  // Empty text with a device counts as not given and goes to fetch_output.
  if (kit::truth(output))
    kit::set_item(table, name, output);
  else
    fetch_output(self, name, table);
  normalise(table, name);

  // `__init__` is taken from the class, so self is passed explicitly. The base receives the device
  // name, not the text, which is why the table entry is filled and normalised first.
  py::object base_init = kit::get_attr(engine(KIT_NAME("column_table_result_core_t")), KIT_NAME("__init__"));
  // is_run_command is accepted from callers and not passed on: the base has no such parameter.
  base_init(self, a[kHeaderFields], a[kTerminalPattern], index, a[kSkipHeader], a[kTitlePattern], a[kRightJustified],
            a[kLabelFields], a[kSkipLine], name, a[kDelimiter]);
  return py::none();
}

}  // namespace

void define_tabular(py::module_ &m, py::object base) {
  kit::Class tabular(m, "oper_fill_tabular", kit::bases(base), TABULAR_DOC);
  tabular.def("__init__",
              {"self", kit::arg("device", py::none()), kit::arg("show_command", py::none()),
               kit::arg("refresh_cache", py::bool_(true)), kit::arg("header_fields", py::none()),
               kit::arg("table_terminal_pattern", py::none()), kit::arg("index", py::int_(0)),
               kit::arg("skip_header", py::none()), kit::arg("table_title_pattern", py::none()),
               kit::arg("right_justified", py::bool_(false)), kit::arg("label_fields", py::none()),
               kit::arg("is_run_command", py::bool_(false)), kit::arg("skip_line", py::none()),
               kit::arg("device_conn_alias", py::none()), kit::arg("device_output", py::none()),
               kit::arg("device_os", py::none()), kit::arg("delimiter", py::str(""))},
              tabular_init);
  tabular.finish();
}

}  // namespace rowforge

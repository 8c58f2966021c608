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
  if (PyLong_Check(index.ptr())) {
    py::list single;
    single.append(index);
    return std::move(single);
  }
  if (PyList_Check(index.ptr())) return py::reinterpret_borrow<py::object>(index);
  kit::raise(PyExc_ValueError, py::make_tuple(text(index) + py::str(" is not an int or list of ints")));
}

// The engine's copy with "\n" line ends and one more "\n"; the cache keeps the output as it came.
void normalise(py::handle table, py::handle name) {
  py::object output = checked(PyObject_GetItem(table.ptr(), name.ptr()));
  static auto *crlf = new py::str("\r\n");
  static auto *lf = new py::str("\n");
  py::object unified = PyUnicode_CheckExact(output.ptr())
                           ? checked(PyUnicode_Replace(output.ptr(), crlf->ptr(), lf->ptr(), -1))
                           : output.attr("replace")(*crlf, *lf);
  set_item(table, name, checked(PyNumber_Add(unified.ptr(), lf->ptr())));
}

py::object tabular_init(kit::Args &a) {
  py::handle self = a[0], device = a[1], show_command = a[2], refresh_cache = a[3], index = a[6];
  py::handle conn_alias = a[13], output = a[14], device_os = a[15];
  set(self, KIT_NAME("entries"), py::dict());
  set(self, KIT_NAME("_refresh_cache"), refresh_cache);
  set(self, KIT_NAME("_refresh_cache_init"), refresh_cache);
  set(self, KIT_NAME("_show_command"), show_command);
  if (!choose_device(self, device, conn_alias, output, device_os))
    raise_formatted(PyExc_AttributeError,
                    "Neither 'device' nor 'device_output' (device output might be empty) has been passed when "
                    "calling '%s'",
                    text(self));
  set(self, KIT_NAME("index"), index_list(index));

  py::object name = get(get(self, KIT_NAME("_device")), KIT_NAME("name"));
  py::object table = engine(KIT_NAME("text_to_parse"));
  if (kit::truth(output))
    set_item(table, name, output);
  else
    fetch_output(self, name, table);
  normalise(table, name);

  py::object base_init = get(engine(KIT_NAME("column_table_result_core_t")), KIT_NAME("__init__"));
  base_init(self, a[4], a[5], index, a[7], a[8], a[9], a[10], a[12], name, a[16]);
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

// Probes of kit/capi.hpp, the C API vocabulary every module uses.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

// Builds a list of 2-tuples rather than a dict, so the order of the items and any repeated keys
// stay visible to the caller; an empty vector gives an empty list.
py::object pairs(const std::vector<std::pair<py::object, py::object>> &items) {
  py::list out;
  for (const auto &[key, value] : items) out.append(py::make_tuple(key, value));
  return out;
}

py::object listed(const std::vector<py::object> &values) {
  py::list out;
  for (const auto &value : values) out.append(value);
  return out;
}

}  // namespace

// The lambdas read arguments by position, so each index must match the order of the names in the
// list beside it.
void define_capi_probes(py::module_ &m) {
  kit::def(m, "equal", {"a", "b"}, [](kit::Args &a) { return py::bool_(kit::equal(a[0], a[1])); });
  kit::def(m, "same_or_equal", {"a", "b"}, [](kit::Args &a) { return py::bool_(kit::same_or_equal(a[0], a[1])); });
  kit::def(m, "is_instance", {"obj", "cls"}, [](kit::Args &a) { return py::bool_(kit::is_instance(a[0], a[1])); });
  kit::def(m, "has_type", {"obj", "cls"}, [](kit::Args &a) { return py::bool_(kit::has_type(a[0], a[1])); });
  kit::def(m, "optional_attr", {"obj", "name"}, [](kit::Args &a) -> py::object {
    py::object found = kit::optional_attr(a[0], a[1]);
    // A null object stands for an absent attribute and becomes a marker string, which keeps it
    // apart from an attribute whose value is None.
    return found ? found : py::str("<missing>");
  });
  kit::def(m, "call_method", {"obj", "name", kit::varargs()}, [](kit::Args &a) -> py::object {
    py::tuple args = a.tuple_at(2);
    // The argument count of a C++ call is fixed where it is written, so each length of the tuple
    // needs its own branch; the last one reads args[0] and args[1].
    if (args.size() == 0) return kit::call_method(a[0], a[1]);
    if (args.size() == 1) return kit::call_method(a[0], a[1], args[0]);
    return kit::call_method(a[0], a[1], args[0], args[1]);
  });
  kit::def(m, "unpack", {"value", "n"}, [](kit::Args &a) { return listed(kit::unpack(a[0], a[1].cast<size_t>())); });
  kit::def(m, "unpack_pair", {"value"}, [](kit::Args &a) {
    auto [first, second] = kit::unpack_pair(a[0]);
    return py::make_tuple(first, second);
  });
  kit::def(m, "items_of", {"mapping"}, [](kit::Args &a) { return pairs(kit::items_of(a[0])); });
  // The temporary string lives until the call returns, which keeps the c_str() pointer valid for
  // the comparison.
  kit::def(m, "text_equals", {"obj", "literal"},
           [](kit::Args &a) { return py::bool_(kit::text_equals(a[0], a[1].cast<std::string>().c_str())); });
  kit::def(m, "starts_with", {"obj", "prefix"},
           [](kit::Args &a) { return py::bool_(kit::starts_with(a[0], a[1].cast<std::string>().c_str())); });
  kit::def(m, "format_value", {"obj"}, [](kit::Args &a) { return kit::format_value(a[0]); });
  kit::def(m, "text", {"obj"}, [](kit::Args &a) { return kit::text(a[0]); });
  kit::def(m, "get_or", {"mapping", "key", kit::optional("fallback")}, [](kit::Args &a) {
    return a.given(2) ? kit::get_or(a[0], a[1], a[2]) : kit::get_or(a[0], a[1]);
  });
  kit::def(m, "sequence_item", {"seq", "index"},
           [](kit::Args &a) { return kit::sequence_item(a[0], a[1].cast<Py_ssize_t>()); });
  kit::def(m, "is_plain_scalar", {"obj"}, [](kit::Args &a) { return py::bool_(kit::is_plain_scalar(a[0])); });
  kit::def(m, "code_points", {"text"}, [](kit::Args &a) {
    py::list out;
    // Widened to an integer type because pybind11 turns a char32_t into a one-character str; "é"
    // therefore gives [233].
    for (char32_t c : kit::code_points(a[0])) out.append(static_cast<unsigned long>(c));
    return out;
  });
  // The return type is spelled out because the body has no return statement to deduce it from;
  // control must leave through the exception.
  kit::def(m, "raise_message", {"type", "message"}, [](kit::Args &a) -> py::object { kit::raise_message(a[0], a[1]); });
}

// Loading a datafile through a loader class, and the worker that learns one feature on one device.
#include "profile.hpp"

namespace py = pybind11;

namespace {

// Calls the loader class without arguments and hands the datafile to that instance's load. An
// ordinary failure becomes a DatafileError with the caught error as its cause; anything
// kit::is_ordinary rejects passes through unchanged.
py::object load_datafile(kit::Args &a) {
  py::handle datafile = a[0], loader_class = a[1];
  try {
    return loader_class().attr("load")(datafile);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    py::object message = kit::checked(
        PyUnicode_Format(py::str("Failed to load the datafile '%s'").ptr(), py::make_tuple(py::str(datafile)).ptr()));
    kit::raise_from(kit::global("DatafileError"), py::make_tuple(message), e.value());
  }
}

// An ops feature is one word that does not begin with "show"; every other name is a show command.
bool is_ops_feature(py::handle feature) {
  // The test is on the prefix, not on a whole word: "bgp" is an ops feature, while "show version"
  // and even "showroom" are not.
  if (kit::truth(feature.attr("startswith")("show"))) return false;
  // Splitting on whitespace gives 2 for "bgp neighbors" and 0 for an empty name, so both go to the
  // device's parser.
  return py::len(feature.attr("split")()) == 1;
}

// `raise Exception(message) from None`, outside any handler: the new error carries no chain.
[[noreturn]] void raise_unchained(py::handle message) {
  kit::raise_from(PyExc_Exception, py::make_tuple(message), py::none());
}

// The ops object of the feature, built and learned on the device.
py::object learned_ops(py::handle feature, py::handle entry, py::handle device) {
  // Declared outside the try so that the text outlives the catch block and the raise happens after
  // the handler has ended.
  py::object message;
  try {
    py::object ops_class = kit::global("load_class")(entry, device);
    py::object ops = ops_class(device);
    ops.attr("learn")();
    return ops;
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    message =
        kit::format("Issue with loading a pts class or when learning the '{f}' feature on device '{d}'\n{e}",
                    py::arg("f") = feature, py::arg("d") = device.attr("name"), py::arg("e") = kit::text(e.value()));
  }
  raise_unchained(message);
}

py::object pickled_ops(py::handle ops) {
  try {
    return ops.attr("pickle")(ops);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise_message(PyExc_Exception, kit::format("Issue while pickling the object '{lib}'", py::arg("lib") = ops));
  }
}

py::object parsed_output(py::handle feature, py::handle device) {
  py::object message;
  try {
    return device.attr("parse")(feature);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    message = kit::format("Issue with '{f}'\n{e}", py::arg("f") = feature, py::arg("e") = kit::text(e.value()));
  }
  raise_unchained(message);
}

// Here pts_data is the one feature's entry, not the whole datafile. The returned mapping holds the
// serialised state under the device's key and, under "obj", what file_results needs to decode it.
py::object asynchronous_profile(kit::Args &a) {
  py::handle device = a[0], feature = a[1], pts_data = a[2], learnt_dict = a[3];
  kit::global("log").attr("info")(kit::global("banner")(
      kit::format("Profile '{f}' on '{d}'", py::arg("f") = feature, py::arg("d") = device.attr("alias"))));
  py::object serialised, carrier;
  if (is_ops_feature(feature)) {
    carrier = learned_ops(feature, pts_data, device);
    serialised = pickled_ops(carrier);
  } else {
    serialised = kit::global("dill").attr("dumps")(parsed_output(feature, device));
    // A plain feature name has no unpickle attribute, so file_results falls back to dill.loads,
    // matching the dumps above.
    carrier = kit::borrow(feature);
  }
  py::object alias = device.attr("alias");
  // An empty or None alias gives way to the name, as in device_key.
  py::object key = kit::truth(alias) ? alias : py::object(device.attr("name"));
  // learn_features stores an empty dict for the feature before starting the workers; without it
  // this lookup raises KeyError.
  py::object inner = learnt_dict[feature];
  inner[key] = serialised;
  inner[py::str("obj")] = carrier;
  return inner;
}

}  // namespace

namespace profile {

void define_datafile_and_worker(py::module_ &m) {
  kit::def(m, "load_datafile", {"datafile", "cls"}, load_datafile);
  // The names must match the keywords learn_on_devices passes through pcall, and their order the
  // a[0] to a[3] indexes.
  kit::def(m, "asynchronous_profile", {"device", "feature", "pts_data", "learnt_dict"}, asynchronous_profile,
           "Use asynchronous execution when profiling features on devices");
}

}  // namespace profile

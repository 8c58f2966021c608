// skelda.utils.profile: learning feature snapshots of testbed devices, storing and reading snapshot
// files, comparing two snapshots and printing the comparison, and the traffic-generator files.
//
// Python form of the module:
//
//   class Profile(object)
//       @classmethod compare(cls, compare1, compare2, pts_data=None, testbed=None, verf_data=None)
//       @classmethod learn_features(cls, features, testbed, pts_data=None, current_instance=None,
//                                   testscript=None, file=None, location=None, pts_name=None)
//   load_datafile(datafile, cls)                       (datafile.cpp)
//   asynchronous_profile(device, feature, pts_data, learnt_dict)
//   unpickle(file), pickle(pts, location=None, pts_name=None)        (snapshot.cpp)
//   summarize_comparison(summarized_dict, passed_feature=None, print_not_compared=True)
//   pickle_traffic(...), unpickle_traffic(file), unpickle_stream_data(...)   (traffic.cpp)
//
// Every collaborator (pcall, Diff, Summary, load_class, runtime, unpickle, log, ...) is a module
// global read when a routine runs.
#include <vector>

#include "profile.hpp"
#include "skelda/framework.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kExcludedAlways[] = {"device",    "maker", "diff_ignore", "callables", "(Current configuration.*)",
                                           "ops_schema"};

// ---------------------------------------------------------------------------------------------
// Profile.learn_features

// The devices a feature is learned on: those its entry lists, or else the one device with alias "uut".
py::list resolve_devices(py::handle testbed, py::handle entry) {
  try {
    py::object devices = testbed.attr("devices");
    py::list found;
    for (auto key : py::object(entry[py::str("devices")])) found.append(devices[key]);
    return found;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
    kit::Handling handling(e);
    py::list uut;
    uut.append(py::str("uut"));
    py::object found = testbed.attr("find_devices")(py::arg("aliases") = uut);
    size_t count = py::len(found);
    if (count == 0) kit::raise(PyExc_Exception, "No 'uut' device was found");
    if (count > 1)
      kit::raise_message(PyExc_Exception,
                         kit::format("More than one device were found with alias 'uut'; {d}", py::arg("d") = found));
    return py::list(found);
  }
}

// The first occurrence of each device object, in order.
py::list distinct_devices(py::handle devices) {
  std::vector<PyObject *> seen;
  py::list kept;
  for (auto device : devices) {
    bool repeated = false;
    for (PyObject *earlier : seen) repeated = repeated || earlier == device.ptr();
    if (repeated) continue;
    seen.push_back(device.ptr());  // kept alive by `kept`
    kept.append(device);
  }
  return kept;
}

// The alias when the device has one (whatever its value), else the name: how devices are shown.
py::list device_labels(const py::list &devices) {
  py::list labels;
  for (auto device : devices) {
    py::object alias = kit::attr_or(device, KIT_NAME("alias"), py::object());
    labels.append(alias ? alias : py::object(device.attr("name")));
  }
  return labels;
}

// The key a device's learned object is filed under: its alias when that is a true value, else its
// name. The workers use the same rule, so two devices without an alias keep apart.
py::object device_key(py::handle device) {
  py::object alias = kit::attr_or(device, KIT_NAME("alias"), py::none());
  return kit::truth(alias) ? alias : py::object(device.attr("name"));
}

py::object learn_on_devices(py::handle feature, py::handle entry, py::handle learnt_dict, const py::list &devices) {
  py::dict common;
  common["feature"] = feature;
  common["pts_data"] = entry;
  common["learnt_dict"] = learnt_dict;
  py::object message;
  try {
    return kit::global("pcall")(kit::global("asynchronous_profile"), py::arg("ckwargs") = common,
                                py::arg("device") = py::tuple(devices));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    message = kit::format("Failed in learning '{f}' feature\n{e}", py::arg("f") = feature,
                          py::arg("e") = kit::text(e.value()));
  }
  kit::raise_from(PyExc_Exception, py::make_tuple(message), py::none());
}

// Turns the workers' bytes back into objects, filed under each device's key.
void file_results(py::handle results, py::handle testbed, py::handle inner) {
  py::object devices = testbed.attr("devices");
  py::object loads = kit::global("dill").attr("loads");
  for (auto result : results) {
    py::object carrier = result[py::str("obj")];
    py::object unpickle = kit::attr_or(carrier, KIT_NAME("unpickle"), py::object());
    py::list pairs(result.attr("items")());
    kit::check(PyList_Sort(pairs.ptr()));
    for (auto pair : pairs) {
      py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
      if (kit::same_or_equal(key, py::str("obj"))) continue;
      py::object learned = unpickle ? unpickle(value) : loads(value);
      inner[device_key(devices[key])] = learned;
    }
  }
}

// pts_data[feature]. A path that settle_datafile could not load names no file, and subscripting the
// text would fail with "string indices must be integers": the TypeError names the datafile instead.
py::object datafile_entry(py::handle pts_data, py::handle feature) {
  if (kit::is_path(pts_data))
    kit::raise_message(PyExc_TypeError, kit::format("pts_data {!r} names no file: give the path of an existing "
                                                    "profile datafile, or its content as a mapping",
                                                    pts_data));
  return pts_data[feature];
}

void store_snapshot(py::handle snapshot, py::handle location, py::handle pts_name) {
  kit::global("pickle")(snapshot, py::arg("location") = location, py::arg("pts_name") = pts_name);
}

// The arguments of Profile.learn_features, in the order of its signature (define_profile).
struct LearnArg {
  enum { kCls, kFeatures, kTestbed, kPtsData, kCurrentInstance, kTestscript, kFile, kLocation, kPtsName, kCount };
};

py::object learn_features(kit::Args &a) {
  py::object features = a.get(LearnArg::kFeatures), testbed = a.get(LearnArg::kTestbed);
  py::object testscript = a.get(LearnArg::kTestscript), file = a.get(LearnArg::kFile);
  py::object location = a.get(LearnArg::kLocation), pts_name = a.get(LearnArg::kPtsName);
  if (!kit::truth(features)) kit::raise(PyExc_KeyError, "No features were passed to be learnt");
  // A text would be learned letter by letter, each failing as a feature the datafile lacks.
  if (PyUnicode_Check(features.ptr()))
    kit::raise_message(PyExc_KeyError,
                       kit::format("features is the text {0!r}, not a list of feature names: pass [{0!r}]", features));
  py::dict learnt_dict;
  py::object pts_data = profile::settle_datafile(a[LearnArg::kPtsData]);
  for (auto feature : features) {
    // A feature named again was learned already: its workers would get the deserialised objects.
    if (kit::contains(learnt_dict, feature)) continue;
    py::object entry;
    try {
      entry = datafile_entry(pts_data, feature);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_KeyError)) throw;
      kit::Handling handling(e);
      kit::raise_message(PyExc_KeyError, kit::format("'{f}' does not exists in pts_data file", py::arg("f") = feature));
    }
    py::list devices = distinct_devices(resolve_devices(testbed, entry));
    learnt_dict[feature] = py::dict();
    kit::global("log").attr("info")(
        kit::format("Profile '{f}' on '{d}'", py::arg("f") = feature, py::arg("d") = device_labels(devices)));
    py::object results = learn_on_devices(feature, entry, learnt_dict, devices);
    file_results(results, testbed, learnt_dict[feature]);
  }
  if (kit::truth(file)) return std::move(learnt_dict);
  if (kit::truth(testscript)) {
    py::object accumulated = testscript.attr("parameters")[py::str("learnt_dict")];
    accumulated.attr("update")(learnt_dict);
    py::set keys(accumulated.attr("keys")()), wanted(testscript.attr("pts_features"));
    if (kit::same_or_equal(keys, wanted)) store_snapshot(accumulated, location, pts_name);
    return std::move(learnt_dict);
  }
  store_snapshot(learnt_dict, location, pts_name);
  return std::move(learnt_dict);
}

// ---------------------------------------------------------------------------------------------
// Profile.compare

py::object snapshot_of(py::handle given) {
  if (PyDict_Check(given.ptr())) return kit::borrow(given);
  return kit::global("unpickle")(given);
}

// Extends `exclude` with `pts_data[keys...]["exclude"]` when the datafile has it.
void extend_with_datafile(py::list &exclude, py::handle section) {
  try {
    exclude.attr("extend")(section[py::str("exclude")]);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
}

// The keys left out when comparing one device's learned objects of a feature. Without the device
// object (a device the testbed no longer holds) the ops and parser lookups, which need it, are left out.
py::list exclusions(py::handle feature, py::handle device, py::handle pts_data) {
  py::list exclude;
  for (const char *entry : kExcludedAlways) exclude.append(py::str(entry));
  if (device) {
    try {
      exclude.attr("extend")(kit::global("get_ops_exclude")(feature, device));
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      try {
        exclude.attr("extend")(kit::global("get_parser_exclude")(feature, device));
      } catch (py::error_already_set &inner) {
        if (!kit::is_ordinary(inner)) throw;
      }
    }
  }
  try {
    extend_with_datafile(exclude, datafile_entry(pts_data, feature));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
  extend_with_datafile(exclude, pts_data);
  return exclude;
}

// testbed.devices, where the device objects of the compared keys are looked up.
py::object testbed_devices(py::handle testbed) {
  if (testbed.is_none())
    kit::raise(PyExc_AttributeError, "Profile.compare was given no testbed: pass testbed=TESTBED, whose devices "
                                     "give each compared device's ops and parser exclusions");
  return testbed.attr("devices");
}

// The device keys of a feature in either snapshot, in ascending order.
py::list devices_of_either(py::handle before, py::handle after) {
  py::list keys = kit::new_list(after);
  for (auto key : before)
    if (!kit::contains(after, key)) keys.append(key);
  kit::check(PyList_Sort(keys.ptr()));
  return keys;
}

// A device that only one snapshot holds is compared with nothing (an empty mapping) and fails
// whatever that gives: its learned state shows as the difference, and it is neither dropped from the
// result nor an error that ends the comparison.
void compare_feature(py::handle feature, py::handle before, py::handle after, py::handle pts_data,
                     py::handle testbed, py::list &failed, py::list &passed) {
  for (auto key : devices_of_either(before, after)) {
    bool in_before = kit::contains(before, key), in_after = kit::contains(after, key);
    // A device just learnt is one the testbed has; one only the reference holds may be gone from it.
    py::object devices = testbed_devices(testbed);
    py::object device = in_after ? py::object(devices[key]) : kit::subscript_or_empty(devices, key);
    py::list exclude = exclusions(feature, device, pts_data);
    py::object old_state = in_before ? py::object(before[key]) : py::dict();
    py::object new_state = in_after ? py::object(after[key]) : py::dict();
    py::object diff = kit::global("Diff")(old_state, new_state, py::arg("exclude") = exclude);
    diff.attr("findDiff")();
    if (in_before && in_after && py::len(diff.attr("diffs")) == 0) {
      passed.append(key);
      continue;
    }
    failed.append(py::make_tuple(key, diff));
    const char *outcome = !in_after    ? "Failed, missing from the new snapshot"
                          : !in_before ? "Failed, missing from the initial snapshot"
                                       : "Failed";
    kit::global("log").attr("info")(kit::format("Verify '{f}' snapshot with initial snapshot for device '{d}'\n    {o}",
                                                py::arg("f") = feature, py::arg("d") = key, py::arg("o") = outcome));
  }
}

void record_feature(py::dict &result, py::handle feature, const py::list &failed, const py::list &passed) {
  if (!kit::contains(result, feature)) {
    py::dict entry;
    entry["failed"] = py::dict();
    entry["passed"] = py::dict();
    result[feature] = entry;
  }
  py::object entry = result[feature];
  py::object failed_devices = entry[py::str("failed")], passed_devices = entry[py::str("passed")];
  for (auto pair : failed) failed_devices[pair[py::int_(0)]] = pair[py::int_(1)];
  for (auto key : passed) passed_devices[key] = py::dict();
}

// The arguments of Profile.compare, in the order of its signature (define_profile).
struct CompareArg {
  enum { kCls, kCompare1, kCompare2, kPtsData, kTestbed, kVerfData, kCount };
};

py::object compare(kit::Args &a) {
  py::object compare1 = snapshot_of(a[CompareArg::kCompare1]);
  py::object compare2 = snapshot_of(a[CompareArg::kCompare2]);
  py::object testbed = a.get(CompareArg::kTestbed);
  py::set features1(compare1), features2(compare2);
  py::object common = features1 & features2;
  py::object not_compared = (features1 - features2) | (features2 - features1);
  py::dict result;
  result["not_compared"] = not_compared;
  py::object pts_data = profile::settle_datafile(a[CompareArg::kPtsData]);
  for (auto feature : common) {
    py::list failed, passed;
    compare_feature(feature, compare1[feature], compare2[feature], pts_data, testbed, failed, passed);
    record_feature(result, feature, failed, passed);
    kit::global("log").attr("info")(py::str("\n"));
  }
  return std::move(result);
}

// ---------------------------------------------------------------------------------------------
// The module's bindings

void bind_outside_names(py::module_ &m) {
  for (const char *name : {"os", "dill", "json", "logging", "jsonpickle", "prettytable", "yaml", "importlib"})
    m.attr(name) = py::module_::import(name);
  m.attr("pcall") = skelda::framework::parallel_call();
  m.attr("runtime") = kit::import_from("trovan.jobrun", "runtime");
  m.attr("banner") = kit::import_from("trovan.log.utils", "banner");
  m.attr("DatafileError") = kit::import_from("trovan.trialkit.exceptions", "DatafileError");
  m.attr("Diff") = kit::import_from("skelda.utils.diff", "Diff");
  m.attr("skelda_yamls") = kit::import_from("skelda.libs.sdk", "skelda_yamls");
  m.attr("get_ops_exclude") = kit::import_from("skelda.ops.utils", "get_ops_exclude");
  m.attr("Summary") = kit::import_from("skelda.utils.summary", "Summary");
  m.attr("load_class") = kit::import_from("skelda.harness.utils", "load_class");
  m.attr("get_parser_exclude") = kit::import_from("skelda.libs.parser.utils", "get_parser_exclude");
  m.attr("recursive_trim") = kit::import_from("skelda.harness.utils", "recursive_trim");
  m.attr("PtsdatafileLoader") = kit::import_from("skelda.harness.datafile.loader", "PtsdatafileLoader");
  m.attr("SkeldaTgnError") = kit::import_from("skelda.harness.exceptions", "SkeldaTgnError");
}

}  // namespace

namespace profile {

py::object settle_datafile(py::handle pts_data) {
  if (!kit::truth(pts_data))
    return kit::global("load_datafile")(kit::global("skelda_yamls").attr("pts_datafile"),
                                        kit::global("PtsdatafileLoader"));
  if (!PyDict_Check(pts_data.ptr()) && kit::names_existing_file(pts_data))
    return kit::global("load_datafile")(pts_data, kit::global("PtsdatafileLoader"));
  return kit::borrow(pts_data);
}

void define_profile(py::module_ &m) {
  kit::Class cls(m, "Profile");
  cls.def_classmethod("compare",
                      kit::slots<CompareArg>({"cls", "compare1", "compare2", kit::arg("pts_data", py::none()),
                                              kit::arg("testbed", py::none()), kit::arg("verf_data", py::none())}),
                      compare);
  cls.def_classmethod("learn_features",
                      kit::slots<LearnArg>({"cls", "features", "testbed", kit::arg("pts_data", py::none()),
                                            kit::arg("current_instance", py::none()),
                                            kit::arg("testscript", py::none()), kit::arg("file", py::none()),
                                            kit::arg("location", py::none()), kit::arg("pts_name", py::none())}),
                      learn_features);
  cls.finish();
}

}  // namespace profile

KIT_MODULE(profile, m) {
  bind_outside_names(m);
  m.attr("log") = kit::module_logger();
  profile::define_profile(m);
  profile::define_datafile_and_worker(m);
  profile::define_snapshot_files(m);
  profile::define_summary(m);
  profile::define_traffic_files(m);
}

// ProfileSystem: the feature profile section. A common setup learns a feature's state and compares
// it with the job's golden snapshot; the matching common cleanup learns it again and compares it
// with what the setup stored in the test script's parameters.
#include "stagecore.hpp"

namespace py = pybind11;

namespace {

constexpr const char *NO_GOLDEN = "No comparison to be performed, 'pts_golden_config' is not provided";

// The first line depends on the section: setup announces the snapshot, cleanup announces the
// comparison, and a section that is neither gets just the two general lines below.
void log_purpose(py::handle self, py::handle feature, bool setup, bool cleanup) {
  if (setup)
    kit::global("log").attr("info")(
        kit::format("Take a snapshot of '{f}' to be compared within the Common Cleanup This verify the feature "
                    "stability after executing all the triggers",
                    py::arg("f") = feature));
  else if (cleanup)
    kit::global("log").attr("info")(
        kit::format("Take a snapshot of '{f}' and compare it with the snapshot taken in Common Setup. This "
                    "verify the feature stability after executing all the triggers ",
                    py::arg("f") = feature));
  kit::global("log").attr("info")(
      "'pts' data file controls the features to be learnt and on which devices, Check the provided 'pts' data file");
  kit::global("log").attr("info")(
      kit::format("For more information visit Skelda PTS section {url}/harness/user/gettingstarted.html#pts",
                  py::arg("url") = self.attr("parent").attr("url")));
}

// `mapping.setdefault(key, {})`: the dict stored under the key, stored first when missing.
py::object dict_under(py::handle mapping, const char *key) {
  return mapping.attr("setdefault")(py::str(key), py::dict());
}

// The entries learning writes into; made before learning, so a failed call still leaves them.
void prepare_parameters(py::handle testscript, py::handle feature) {
  // The layout is parameters['pts'][feature][device]. After this call parameters['pts'][feature]
  // exists, at least as an empty dict, and at_cleanup relies on that when it subscripts the stored
  // snapshots.
  py::object parameters = testscript.attr("parameters");
  py::object pts = dict_under(parameters, "pts");
  // An entry already there is kept: at cleanup it is the setup snapshot that the new one is
  // compared with.
  if (!kit::contains(pts, feature)) pts[feature] = py::dict();
  dict_under(parameters, "learnt_dict");
}

// The feature's snapshot, or an empty object once the section has been ended.
py::object learn(py::handle self, py::handle feature, py::handle testscript, py::handle testbed) {
  py::object failure;
  bool unknown_feature = false;
  try {
    py::list features;
    features.append(feature);
    return kit::global("Profile").attr("learn_features")(
        py::arg("features") = features, py::arg("pts_data") = self.attr("parent").attr("pts_data"),
        py::arg("current_instance") = self.attr("uid"), py::arg("testbed") = testbed,
        py::arg("testscript") = testscript);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    // A KeyError from anywhere inside learn_features is taken to mean that the feature is absent
    // from the datafile, and is reported without its exception; other ordinary failures are passed
    // along as from_exception.
    unknown_feature = e.matches(PyExc_KeyError);
    failure = e.value();
  }
  if (unknown_feature)
    self.attr("errored")(kit::format("'{f}' does not exists in pts_data file", py::arg("f") = feature));
  else
    self.attr("errored")(kit::format("Issue while profiling '{f}' feature", py::arg("f") = feature),
                         py::arg("from_exception") = failure);
  // Reached when errored() returns normally; profile_system tests for this empty object and stops
  // before storing or comparing.
  return py::object();
}

// The learnt snapshot goes into the script's parameters, device by device.
void store_learnt(py::handle testscript, py::handle learnt_output) {
  // prepare_parameters has to have run, since this subscript expects the 'pts' entry. The outer
  // keys are features, so a feature's whole device dict is replaced, not merged: stored {'R1': a}
  // and learnt {'R2': b} leave {'R2': b}.
  py::object pts = testscript.attr("parameters")[py::str("pts")];
  for (py::handle item : learnt_output.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    pts[pair[0]] = pair[1];
  }
}

// The devices just learnt that the reference snapshot of the feature does not hold: comparing
// them would end in a missing-key error instead of a verdict.
py::list missing_from_reference(py::handle reference, py::handle learnt_output, py::handle feature) {
  // Looks one way: with R1 and R4 in the reference and R3, R1, R2 learnt, the result is ['R2',
  // 'R3'], and R4 goes unmentioned. The feature must be a key of the reference, which at_setup
  // checks first and prepare_parameters provides for at_cleanup.
  py::list missing;
  py::object known = reference[feature];
  py::list keys(learnt_output[feature]);
  // PyList_Sort sorts in place and reports failure by its return value, hence the check. The
  // sorted keys give the refusal message a stable device order.
  kit::check(PyList_Sort(keys.ptr()));
  for (py::handle key : keys)
    if (!kit::contains(known, key)) missing.append(key);
  return missing;
}

// "'R1', 'R2'": the device names of a refusal, each quoted.
py::str quoted_names(py::list keys) {
  py::list texts;
  for (py::handle key : keys) texts.append(kit::format("'{}'", key));
  return kit::join(py::str(", "), texts);
}

py::object compare_snapshots(py::handle self, py::handle reference, py::handle learnt_output, py::handle testbed) {
  return kit::global("Profile").attr("compare")(py::arg("compare1") = reference, py::arg("compare2") = learnt_output,
                                                py::arg("pts_data") = self.attr("parent").attr("pts_data"),
                                                py::arg("testbed") = testbed,
                                                py::arg("verf_data") = self.attr("parent").attr("verifications"));
}

// Prints the feature's table; true when a device differs.
bool report(py::handle compare_result, py::handle feature) {
  // The table is printed before the verdict is read, so it is out by the time the caller marks the
  // section failed.
  kit::global("summarize_comparison")(py::arg("summarized_dict") = compare_result, py::arg("passed_feature") = feature,
                                      py::arg("print_not_compared") = false);
  return kit::truth(compare_result[feature][py::str("failed")]);
}

// ----- common setup -----------------------------------------------------------------------------

void print_without_golden(py::handle feature, py::handle learnt_output) {
  py::object summary = kit::global("Summary")(py::arg("title") = kit::format("{} PTS Summary", feature.attr("title")()),
                                              py::arg("width") = 150);
  for (py::handle device : learnt_output[feature])
    summary.attr("summarize_section")(py::arg("device") = device, py::arg("message") = NO_GOLDEN);
  summary.attr("print")();
  kit::global("log").attr("info")("\n");
}

bool golden_configured(py::handle parent) {
  try {
    // An attribute that exists but is empty or None also counts as not configured; just a missing
    // attribute is tolerated, and other errors travel on.
    return kit::truth(parent.attr("pts_golden_config"));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return false;
  }
}

// A directory named as the golden snapshot holds one per image branch. False once the section has
// been ended.
bool settle_golden_path(py::handle self, py::handle testscript) {
  // Three ways out: a configured file is used as it stands, a directory without BRANCH in the
  // environment is left as it is for read_golden to try, and otherwise the path is extended. With
  // '/golden' configured and BRANCH set to 'v1', the result is '/golden/v1/golden_pts'.
  py::object os = kit::global("os");
  py::object configured = testscript.attr("pts_golden_config");
  if (kit::truth(os.attr("path").attr("isfile")(configured))) return true;
  py::object branch = kit::subscript_or_empty(os.attr("environ"), py::str("BRANCH"));
  if (!branch) return true;
  py::object loc = kit::format("{}/golden_pts", branch);
  py::object joined = os.attr("path").attr("join")(testscript.attr("pts_golden_config"), loc);
  // read_golden takes the path from this attribute, so the extended path must be written back
  // here.
  self.attr("parent").attr("pts_golden_config") = joined;
  if (!kit::truth(os.attr("path").attr("exists")(joined))) {
    self.attr("failed")(
        kit::format("Golden pts file is not found under the image branch directory '{loc}'", py::arg("loc") = joined));
    return false;
  }
  kit::global("log").attr("info")(kit::format("Golden PTS file path is '{}'", joined));
  return true;
}

py::object read_golden(py::handle self) {
  py::object path = self.attr("parent").attr("pts_golden_config");
  py::object failure;
  try {
    return kit::global("unpickle")(path);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    failure = e.value();
  }
  self.attr("failed")(
      kit::format("Failed in processing the provided golden PTS file '{f}', please verify its a valid file",
                  py::arg("f") = path),
      py::arg("from_exception") = failure);
  return py::object();
}

void at_setup(py::handle self, py::handle feature, py::handle testscript, py::handle testbed,
              py::handle learnt_output) {
  // With no golden snapshot the section still prints a table, listing the learnt devices with the
  // no-comparison message, and no verdict is set.
  if (!golden_configured(self.attr("parent"))) return print_without_golden(feature, learnt_output);
  if (!settle_golden_path(self, testscript)) return;
  py::object golden = read_golden(self);
  if (!golden) return;
  // Must come before missing_from_reference, which subscripts the golden data by feature. A
  // feature the golden file lacks is a skip, whereas a lacking device below is a failure.
  if (!kit::contains(golden, feature)) {
    self.attr("skipped")(kit::format("No information about '{f}' in the golden config", py::arg("f") = feature));
    return;
  }
  py::list missing = missing_from_reference(golden, learnt_output, feature);
  if (py::len(missing) != 0) {
    self.attr("failed")(kit::format("The golden pts snapshot of '{f}' holds no snapshot of the device(s) {d}",
                                    py::arg("f") = feature, py::arg("d") = quoted_names(missing)));
    return;
  }
  py::object compare_result = compare_snapshots(self, golden, learnt_output, testbed);
  if (report(compare_result, feature))
    self.attr("failed")(
        "Comparison between pts_golden_config and snapshot is different, Check the summary table for more details");
}

// ----- common cleanup ---------------------------------------------------------------------------

void at_cleanup(py::handle self, py::handle feature, py::handle testscript, py::handle testbed,
                py::handle learnt_output) {
  py::object stored = testscript.attr("parameters")[py::str("pts")];
  // If setup did not learn the feature, prepare_parameters has left an empty dict here, so the
  // learnt devices all come out as missing.
  py::list missing = missing_from_reference(stored, learnt_output, feature);
  if (py::len(missing) != 0) {
    // The cleanup snapshot is stored on the refusal path as well, so the parameters end up with
    // the latest state either way.
    store_learnt(testscript, learnt_output);
    self.attr("failed")(kit::format("No '{f}' snapshot of the device(s) {d} was taken in Common Setup",
                                    py::arg("f") = feature, py::arg("d") = quoted_names(missing)));
    return;
  }
  py::object compare_result = compare_snapshots(self, stored, learnt_output, testbed);
  // Storing has to follow the comparison: done first, it would replace the setup snapshot and the
  // new one would be compared with itself.
  store_learnt(testscript, learnt_output);
  if (report(compare_result, feature))
    self.attr("failed")(
        "Comparison between snapshot taken at common setup and the one taken at common cleanup are not equal, Check "
        "the summary table for more details");
}

// The arguments of ProfileSystem, in the order of its signature.
struct ProfileSystemArg {
  // The values index kit::Args, so they must match the name list given to kit::slots below; kCount
  // comes out as 6, the length of that list.
  enum { kSelf, kFeature, kContainer, kTestscript, kTestbed, kSteps, kCount };
};

py::object profile_system(kit::Args &a) {
  py::handle self = a[ProfileSystemArg::kSelf], feature = a[ProfileSystemArg::kFeature],
             testscript = a[ProfileSystemArg::kTestscript], testbed = a[ProfileSystemArg::kTestbed];
  bool setup = kit::is_instance(self, kit::global("CommonSetup"));
  bool cleanup = !setup && kit::is_instance(self, kit::global("CommonCleanup"));
  log_purpose(self, feature, setup, cleanup);
  prepare_parameters(testscript, feature);
  py::object learnt_output = learn(self, feature, testscript, testbed);
  if (!learnt_output) return py::none();
  // Cleanup is handled apart since at_cleanup must do its own storing, after the comparison. In
  // any other section the snapshot is stored at once, and a setup goes on to the golden check.
  if (cleanup) {
    at_cleanup(self, feature, testscript, testbed, learnt_output);
    return py::none();
  }
  store_learnt(testscript, learnt_output);
  if (setup) at_setup(self, feature, testscript, testbed, learnt_output);
  return py::none();
}

}  // namespace

namespace stagecore {

void define_profile_section(py::module_ &m) {
  kit::Class cls(m, "ProfileSystem");
  cls.def("ProfileSystem",
          kit::slots<ProfileSystemArg>({"self", "feature", "container", "testscript", "testbed", "steps"}),
          profile_system);
  cls.finish();
}

}  // namespace stagecore

// What the two commands that learn features of a testbed's devices into files share: `learn` (through
// the content library's ops) and `qalt` (through the network controller's REST interface). Both
// connect the devices chosen from the testbed one after another (connect_chosen_devices), keep one
// record per device chosen for its summary table (DeviceRecords), and retrieve one feature on every
// device at a time, in the framework's parallel workers or one device after another
// (retrieve_every_feature), leaving in the output folder only files they mean to keep
// (leaving_only_kept_files). The names of their files are claimed through output_names.hpp. The
// module globals read here (`OrderedDict`, `product`, `pcall`, `tqdm`) are bound by
// bind_device_learning_names, which every including module calls at load; they are read at call
// time, so a test may replace one. A refused device is logged through the module's own `log`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/files.hpp"
#include "kit/kit.hpp"
#include "kit/signals.hpp"
#include "skelda/cli/common/command.hpp"
#include "skelda/cli/common/output_names.hpp"
#include "skelda/framework.hpp"

namespace skelda {
namespace cli {
namespace py = pybind11;

// --- the module globals read here -----------------------------------------------------------

namespace detail {

// Whether the including module bound the names below (each module has its own copy of this flag).
inline bool &device_learning_names_bound() {
  static bool bound = false;
  return bound;
}

// A global this header reads: the running module's, once bind_device_learning_names bound it there.
inline py::object learning_global(const char *name) {
  if (!device_learning_names_bound())
    kit::raise(PyExc_RuntimeError, std::string("the module reads '") + name +
                                       "' before binding the device learning names (bind_device_learning_names)");
  return kit::global(name);
}

}  // namespace detail

// Binds in `m` the names the helpers below read: `OrderedDict` (collections), `product` (itertools),
// `pcall` (the framework's parallel call) and `tqdm` (the progress bar). Called by the module's load,
// before any helper runs.
inline void bind_device_learning_names(py::module_ &m) {
  m.attr("OrderedDict") = kit::import_from("collections", "OrderedDict");
  m.attr("product") = kit::import_from("itertools", "product");
  m.attr("pcall") = skelda::framework::parallel_call();
  m.attr("tqdm") = kit::import_from("tqdm", "tqdm");
  detail::device_learning_names_bound() = true;
}

// --- the output folder ------------------------------------------------------------------------------

// Runs `body`, which writes files into `folder`, leaving there no hidden name of a replacement whose
// writer is gone: one an earlier run killed mid-save left, before; one of this run's workers, killed
// mid-save by whatever ended them (an interrupt, a crash, the parallel call itself), after, however
// the body ends.
template <class Body>
inline void leaving_only_kept_files(py::handle folder, Body &&body) {
  kit::remove_abandoned_replacements(folder);
  try {
    body();
  } catch (...) {
    kit::remove_abandoned_replacements(folder);
    throw;
  }
  kit::remove_abandoned_replacements(folder);
}

// --- the records of a run -------------------------------------------------------------------------

// A new insertion-ordered mapping of a device's connection: `key`: `value` ("connected" or
// "not_connected", with the connection log, true, or false for a name the testbed lacks).
inline py::object device_record(const char *key, py::handle value) {
  py::object record = detail::learning_global("OrderedDict")();
  record[key] = value;
  return record;
}

// What the summary table of one device chosen from the testbed, or of one name given that the
// testbed lacks, shows.
struct DeviceRecord {
  py::object shown;       // the device's name when it was chosen (before its connection may rename it),
                          // or the name given
  py::object device;      // empty for a name the testbed lacks
  py::object connection;  // the command's entries on the connection (device_record), or empty
  py::object refusal;     // why the device is not learned, or empty
  py::object features;    // feature -> its entry, an insertion-ordered mapping in the order learned
};

// The records of one run, in the order the names were given: one for every device chosen, whatever its
// connection does to its name (two devices that report one hostname, a device renamed as another
// one or as a name given after it, each keep their own), and one for every name the testbed lacks,
// however often given. The devices to learn are listed with their records, so a retrieval's result
// is filed by the device it came from, never looked up by a name.
class DeviceRecords {
 public:
  // A name the testbed lacks: its record {"connected": False}.
  void add_missing(py::handle name) {
    if (kit::contains(missing_, name)) return;
    missing_[name] = py::none();
    add(name, py::object(), device_record("connected", py::bool_(false)));
  }

  // A device chosen, its record shown by its name as it is now; returns the record's place.
  size_t add_chosen(py::handle device) { return add(device.attr("name"), kit::borrow(device), py::object()); }

  void connected(size_t at, py::object connection) { records_[at].connection = std::move(connection); }

  // The device at `at` is not learned: `refusal` (logged) says why.
  void refuse(size_t at, py::handle refusal) {
    kit::global("log").attr("error")(refusal);
    records_[at].refusal = kit::borrow(refusal);
  }

  void learn(size_t at) {
    learned_.append(records_[at].device);
    learned_at_.push_back(at);
  }

  const std::vector<DeviceRecord> &all() const { return records_; }
  const DeviceRecord &at(size_t place) const { return records_[place]; }

  // The devices to learn, in order, and the record of the one at `place` among them.
  const py::list &learned() const { return learned_; }
  DeviceRecord &learned_record(size_t place) { return records_[learned_at_[place]]; }

 private:
  size_t add(py::handle shown, py::object device, py::object connection) {
    records_.push_back(DeviceRecord{kit::borrow(shown), std::move(device), std::move(connection), py::object(),
                                    detail::learning_global("OrderedDict")()});
    return records_.size() - 1;
  }

  std::vector<DeviceRecord> records_;
  py::dict missing_;                // the names the testbed lacks, each once
  py::list learned_;                // the devices to learn
  std::vector<size_t> learned_at_;  // the place of each one's record
};

// --- connecting the devices chosen ------------------------------------------------------------

// Whether `device` itself (not an equal device) is in `devices` already.
inline bool already_listed(const py::list &devices, py::handle device) {
  for (py::handle listed : devices)
    if (listed.is(device)) return true;
  return false;
}

// The files a command names for a device apart from its features (learn's connection log, named by
// the name the device was given), or why that name may not name them.
struct OwnFiles {
  py::object refusal;
  py::list names;
};

// Connects the devices the names `given` choose from the testbed (a list of names, or the testbed's
// device mapping), one after another, recording each in `records`: a name the testbed lacks is
// recorded so; a device named twice (or by its name and its alias) is taken once, as two workers
// retrieving it at the same time would write the same files over each other; a device whose files
// `names` refuses (its own ones, `own_files_of(name)`, checked first) is refused before it is
// connected; `connect(name, device)` connects it and returns its connection entries (an error it
// raises ends the run); a device whose connection changed its name or os is checked again, and
// refused when its new files may not be made. Every other device is listed to learn.
template <class OwnFilesOf, class Connect>
void connect_chosen_devices(py::handle given, py::handle testbed, OutputNames &names, DeviceRecords &records,
                            OwnFilesOf &&own_files_of, Connect &&connect) {
  py::object testbed_devices = testbed.attr("devices");
  py::list met;  // every device taken, learned or refused
  for (auto name : given) {
    if (!kit::contains(testbed_devices, name)) {
      records.add_missing(name);
      continue;
    }
    py::object device = testbed_devices[name];
    if (already_listed(met, device)) continue;
    met.append(device);
    const size_t at = records.add_chosen(device);
    py::object shown = records.at(at).shown;
    OwnFiles own = own_files_of(name);
    py::object refusal = own.refusal ? own.refusal : names.refuse_device(device, shown, own.names);
    if (refusal) {
      records.refuse(at, refusal);
      continue;
    }
    py::object name_before = device.attr("name"), os_before = device.attr("os");
    records.connected(at, connect(name, device));
    if (py::object late = refuse_after_connection(names, device, shown, name_before, os_before, own.names)) {
      records.refuse(at, late);
      continue;
    }
    records.learn(at);
  }
}

// --- the summary tables ---------------------------------------------------------------------------

// One message line of a device's summary table; the second form fills the template's one named field.
inline void add_message(py::handle summary, py::handle text) { summary.attr("add_message")(text); }

inline void add_message(py::handle summary, const char *templ, py::arg_v field) {
  add_message(summary, kit::format(templ, std::move(field)));
}

// The line of a feature whose word was refused (its entry `files` holds "refused"), added when it
// was; returns whether it was.
inline bool add_refused_feature_line(py::handle summary, py::handle feature, py::handle files) {
  py::object refusal = kit::subscript_or_empty(files, py::str("refused"));
  if (!refusal) return false;
  add_message(summary, kit::format(" Feature {o!r} not learned: {e}", py::arg("o") = feature, py::arg("e") = refusal));
  return true;
}

// One feature on every device, the results in device order: `retrieve(device, feature, directory)`
// one device after another in this process when `single` is true, else one call per device at once
// through the framework's parallel call, over the product of the devices, [feature] and [directory]
// (handed over as the product itself, not a list).
inline py::object retrieve_on_every_device(py::handle retrieve, const py::list &devices, py::handle feature,
                                           py::handle directory, py::handle single) {
  if (kit::truth(single)) {
    py::list results;
    for (auto device : devices) results.append(retrieve(device, feature, directory));
    return std::move(results);
  }
  py::list one_feature, one_directory;
  one_feature.append(feature);
  one_directory.append(directory);
  py::object triples = detail::learning_global("product")(devices, one_feature, one_directory);
  return detail::learning_global("pcall")(retrieve, py::arg("iargs") = triples);
}

// Files one retrieval result of `record`'s device, `(file, console, exception, device name)` unpacked
// as four names, as {"console", file_key, "exception"} for the feature, `file_key` naming the
// retrieved file ("ops" for learn, "feature" for qalt). A feature retrieved twice keeps its first
// place and its last result. A device's features are kept apart from its connection entries, so a
// feature word that is also one of their keys ("connected") is a feature like any other.
inline void file_result(DeviceRecord &record, py::handle feature, py::handle result, const char *file_key) {
  std::vector<py::object> members = kit::unpack(result, 4);
  py::object entry = detail::learning_global("OrderedDict")();
  entry["console"] = members[1];
  entry[file_key] = members[0];
  entry["exception"] = members[2];
  record.features[feature] = entry;
}

// Files a refused feature word for every device learned: {"refused": why}, at the word's place.
inline void file_refusal(DeviceRecords &records, py::handle feature, py::handle refusal) {
  for (size_t place = 0; place < py::len(records.learned()); ++place) {
    py::object entry = detail::learning_global("OrderedDict")();
    entry["refused"] = refusal;
    py::object entries = records.learned_record(place).features;
    if (!kit::contains(entries, feature)) entries[feature] = entry;
  }
}

// Files the results of one feature, in the order of the devices learned, each by the device it came
// from; results that do not pair one for one with those devices raise RuntimeError.
inline void file_feature_results(DeviceRecords &records, py::handle feature, py::handle results,
                                 const char *file_key) {
  py::list listed = kit::new_list(results);
  const size_t count = py::len(records.learned());
  if (py::len(listed) != count)
    kit::raise_message(PyExc_RuntimeError, kit::format("the retrieval of {!r} gave {} results for {} devices",
                                                       feature, py::len(listed), count));
  for (size_t place = 0; place < count; ++place)
    file_result(records.learned_record(place), feature, listed[place], file_key);
}

// --- the progress bar -----------------------------------------------------------------------------

// `tqdm(items)`, the run's progress bar over its features, built with Ctrl-C held back: a bar left
// half built by an interrupt is finalized later, by the collector, and its finalizer then fails on
// what its constructor never set (a complaint printed at exit, or an interrupt lost in it). A Ctrl-C
// arriving while the bar is built is delivered once it is whole, from here.
inline py::object progress_bar(py::handle items) {
  return kit::with_sigint_held([&] { return detail::learning_global("tqdm")(items); });
}

// The run's features, in order behind the progress bar, each retrieved on every device learned
// through `self.<retriever>` (read for each feature) and filed under `file_key` in its record, or,
// for a word `words` refused, filed as refused for every device learned.
inline void retrieve_every_feature(py::handle self, const char *retriever, py::handle features,
                                   const FeatureWords &words, DeviceRecords &records, py::handle directory,
                                   py::handle single, const char *file_key) {
  Py_ssize_t place = 0;
  for (auto feature : progress_bar(features)) {
    py::object refusal = kit::sequence_item(words.at, place++);
    if (!refusal.is_none()) {
      file_refusal(records, feature, refusal);
      continue;
    }
    py::object retrieve = self.attr(retriever);
    py::object results = retrieve_on_every_device(retrieve, records.learned(), feature, directory, single);
    file_feature_results(records, feature, results, file_key);
  }
}

}  // namespace cli
}  // namespace skelda

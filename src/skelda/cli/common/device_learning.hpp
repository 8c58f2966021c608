// What the two commands that learn features of a testbed's devices into files share: `learn` (through
// the content library's ops) and `qalt` (through the network controller's REST interface). Both name a
// device's files "{dir}/{o}_{do}_{dn}_<kind>.txt", keep one record per device for its summary table,
// and retrieve one feature on every device at a time, in the framework's parallel workers or one
// device after another. The module globals it reads (`OrderedDict`, `product`, `pcall`) it binds
// itself, through bind_device_learning_names, which every including module calls at load; they are
// read at call time, so a test may replace one.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"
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

// --- file names ---------------------------------------------------------------------------------

// "{dir}/{name}": the directory exactly as given, joined as text, never normalised (a directory
// given with a final "/" gives a doubled one).
inline py::str in_directory(py::handle directory, py::handle file_name) {
  return kit::format("{}/{}", directory, file_name);
}

// The name of one of a device's files for a feature, without its directory: the template's {o},
// {do} and {dn} filled with the feature's word and the device's os and name as file name parts.
inline py::str device_file_name(const char *templ, py::handle word, py::handle os_part, py::handle name_part) {
  return kit::format(templ, py::arg("o") = word, py::arg("do") = os_part, py::arg("dn") = name_part);
}

namespace detail {

// Why a name of output files may not hold `text` (exact text) although the file system would write
// it: a lone surrogate, which the file system writes back as the undecodable byte it stands for, but
// the files' names go on into text that must be UTF-8 (an archive's member names, the summary, JSON),
// which cannot hold it. Null when it may.
inline const char *lone_surrogate_reason(py::handle text) {
  try {
    kit::checked(PyUnicode_AsUTF8String(text.ptr()));
    return nullptr;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
  }
  return "it holds a lone surrogate, which UTF-8 text cannot hold";
}

}  // namespace detail

// Why a device's field (its name, its os, or the name the command was given) may not name its
// files, or an empty object when it may: what file_name_refusal refuses, and a lone surrogate, so the
// device is refused before anything is written, not the archive left half made after.
inline py::object device_field_refusal(py::handle value) {
  if (py::object refusal = file_name_refusal(value)) return refusal;
  py::str text = detail::field_text(value);
  if (const char *why = detail::lone_surrogate_reason(text)) return detail::refusing_name(text, why);
  return py::object();
}

// A device's field as part of its files' names (testbed_field_part), a field that
// device_field_refusal refuses raising ValueError with its text.
inline py::str device_field_part(py::handle value) {
  if (py::object refusal = device_field_refusal(value)) kit::raise_message(PyExc_ValueError, refusal);
  return testbed_field_part(value);
}

// The path of one of a device's files for a feature. The device's os and name (read in that order)
// come from the testbed file, or from the device when its connection learns them: their separators
// become "_", and a field that may not name its files (one holding ".." or a lone surrogate) raises
// ValueError, so the file stays in the output directory and its name goes on into the archive.
inline py::str output_file_name(const char *templ, py::handle directory, py::handle word, py::handle device) {
  py::str os_part = device_field_part(device.attr("os"));
  py::str name_part = device_field_part(device.attr("name"));
  return in_directory(directory, device_file_name(templ, word, os_part, name_part));
}

// --- the names of a run's output files -------------------------------------------------------

// The text `value` puts into a "{}" field of a file name (format(value, "")), as exact text: the
// text checked is the text that names the files, whatever the class of the one __format__ returns.
inline py::str file_name_field(py::handle value) { return detail::field_text(kit::format_value(value)); }

// Why a feature's file word (`part`: what fills "{o}" of its files' names, as exact text) may not
// name files, the refusal naming the word as given; an empty object when it may. A path separator
// would put the files into another folder (or out of the output directory), a NUL or a character the
// file system's encoding cannot write makes names no file can have, a lone surrogate names that
// UTF-8 text cannot hold, and a word whose files' names would be too long even for a device with
// an empty os and name (`templates`, filled so, against `limit` bytes) fits no device. A ".." holds
// no separator here: it stays in one file name.
inline py::object feature_word_refusal(py::handle word, py::handle part, const std::vector<const char *> &templates,
                                       Py_ssize_t limit) {
  static auto *os = new py::object(py::module_::import("os"));
  for (const char *name : {"sep", "altsep"}) {
    py::object separator = os->attr(name);
    if (!separator.is_none() && kit::contains(part, separator))
      return detail::refusing_name(word, "it holds a path separator");
  }
  if (const char *why = detail::unwritable_name_reason(part)) return detail::refusing_name(word, why);
  if (const char *why = detail::lone_surrogate_reason(part)) return detail::refusing_name(word, why);
  Py_ssize_t shortest = 0;
  for (const char *templ : templates)
    shortest = std::max(shortest, detail::file_system_length(device_file_name(templ, part, py::str(), py::str())));
  if (shortest <= limit) return py::object();
  return detail::refusing_name(
      word, kit::format("its files' names would be at least {} bytes long, the file system takes at most {}",
                        shortest, limit));
}

// The names of the files one run writes into its output directory, each held by the feature word
// and the device that write it. A feature word is taken when its files may be made and no different
// word names them (the same word given twice is the same feature, learned again into its own files);
// a device when its fields may name files, each of its files fits the file system, and none would
// write over a file an earlier device holds, or over another of its own. Whoever comes first keeps
// its names, so no two devices that are learned write to one path and no two words share files.
// Names are compared as the bytes the file system gets, the exact names it would write over.
class OutputNames {
 public:
  // `templates`: the names of the files each feature gives a device ("{o}_{do}_{dn}_<kind>.txt").
  OutputNames(py::handle directory, std::vector<const char *> templates)
      : limit_(file_name_limit(directory)), templates_(std::move(templates)) {}

  // Why the feature `word`, whose files' names hold `part` for "{o}", may not be learned (its
  // refusal; the same one again for the same word), or an empty object when it may; its names are
  // then taken.
  py::object refuse_word(py::handle word, py::handle part) {
    if (py::object refusal = kit::subscript_or_empty(refused_words_, word)) return refusal;
    py::object refusal = feature_word_refusal(word, part, templates_, limit_);
    if (!refusal) {
      py::object earlier = kit::subscript_or_empty(words_by_part_, part);
      if (!earlier) {
        words_by_part_[part] = word;
        parts_.append(part);
        return py::object();
      }
      if (kit::same_or_equal(earlier, word)) return py::object();
      refusal = detail::refusing_name(
          word, kit::format("its files would write over the files of the feature {!r}", earlier));
    }
    refused_words_[word] = refusal;
    return refusal;
  }

  // Why `device` may not write its files, or an empty object when it may, its names then taken: its
  // files are `own_names` (names the command gives it apart from its features, checked first) and,
  // for each word taken, one file per template named by its os and name as they are now.
  py::object refuse_device(py::handle device, const py::list &own_names) {
    py::object name = device.attr("name"), os_name = device.attr("os");
    for (py::handle field : {py::handle(name), py::handle(os_name)})
      if (py::object refusal = device_field_refusal(field)) return refusal;
    py::list names;
    for (py::handle own : own_names) names.append(own);
    py::str os_part = testbed_field_part(os_name), name_part = testbed_field_part(name);
    for (py::handle part : parts_)
      for (const char *templ : templates_) names.append(device_file_name(templ, part, os_part, name_part));
    for (py::handle file_name : names)
      if (py::object refusal = file_name_length_refusal(file_name, limit_)) return refusal;
    return claim(device, name, names);
  }

  // Gives up the names `device` holds (its os or name changed: they are no longer its files).
  void release(py::handle device) {
    py::list mine;
    for (auto item : owners_) {
      if (kit::sequence_item(item.second, 0).is(device)) mine.append(item.first);
    }
    for (py::handle key : mine) kit::check(PyDict_DelItem(owners_.ptr(), key.ptr()));
  }

  // Takes `names` for `device` (shown as `shown`) all at once, or none of them with the reason.
  py::object claim(py::handle device, py::handle shown, const py::list &names) {
    py::dict mine;
    for (py::handle file_name : names) {
      py::object key = kit::path_bytes(file_name);  // every name here passed the encoding check
      if (kit::contains(mine, key))
        return detail::refusing_name(
            shown, kit::format("its file {!r} would write over another file of its own", file_name));
      if (py::object owner = kit::subscript_or_empty(owners_, key))
        return detail::refusing_name(shown, kit::format("its file {!r} would write over a file of the device {!r}",
                                                        file_name, kit::sequence_item(owner, 1)));
      mine[key] = py::make_tuple(device, shown);
    }
    for (auto item : mine) owners_[item.first] = item.second;
    return py::object();
  }

 private:
  Py_ssize_t limit_;
  std::vector<const char *> templates_;
  py::list parts_;            // the file words taken, each once, in order
  py::dict words_by_part_;    // file word -> the first word taken with it
  py::dict refused_words_;    // word -> its refusal
  py::dict owners_;           // file name as the file system gets it -> (device, its name)
};

// The words of a feature list as OutputNames sorts them: `at`, the refusal of the word at each
// place (None where it is learned), and `refusals`, each refusal once, in the order met.
struct FeatureWords {
  py::list at, refusals;
};

// Sorts `features` with `names`, `part_of(word)` giving the text that fills "{o}" of a word's files.
template <class PartOf>
FeatureWords sort_feature_words(OutputNames &names, py::handle features, PartOf &&part_of) {
  FeatureWords words;
  py::dict met;
  for (py::handle word : features) {
    py::object refusal = names.refuse_word(word, part_of(word));
    if (!refusal) {
      words.at.append(py::none());
      continue;
    }
    words.at.append(refusal);
    if (!kit::contains(met, word)) {
      met[word] = py::none();
      words.refusals.append(refusal);
    }
  }
  return words;
}

// Whether `device` itself (not an equal device) is in `devices` already.
inline bool already_listed(const py::list &devices, py::handle device) {
  for (py::handle listed : devices)
    if (listed.is(device)) return true;
  return false;
}

// After `device` was connected: when the connection changed its os or name (learning them), its
// names are those of its new fields, checked again (its earlier ones given up). Why it may not write
// them, or an empty object; a refused device keeps `own_names`, the files its connection wrote.
inline py::object refuse_after_connection(OutputNames &names, py::handle device, py::handle name_before,
                                          py::handle os_before, const py::list &own_names) {
  if (kit::same_or_equal(device.attr("name"), name_before) && kit::same_or_equal(device.attr("os"), os_before))
    return py::object();
  names.release(device);
  py::object refusal = names.refuse_device(device, own_names);
  if (refusal) names.claim(device, device.attr("name"), own_names);
  return refusal;
}

// A new record of the summary table, an insertion-ordered mapping of the device's connection: `key`:
// `value` ("connected", "not_connected" or "refused"), a later entry such as a refusal after it. The
// device's features are entries of their own table (feature_entries).
inline py::object device_record(const char *key, py::handle value) {
  py::object record = detail::learning_global("OrderedDict")();
  record[key] = value;
  return record;
}

// Puts `record` into `summary_table` as the record of `name` unless it holds one of that name already
// (another device's, which a refused device's record must not replace). Returns whether it did.
inline bool add_record_if_new(py::handle summary_table, py::handle name, py::handle record) {
  if (kit::contains(summary_table, name)) return false;
  kit::set_item(summary_table, name, record);
  return true;
}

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

// The entries of the device named `name` in `feature_table` (name -> feature -> entry), made empty
// when it has none yet. A device's features are kept apart from its connection record, so a feature
// word that is also a key of the record ("connected", "refused") is a feature like any other.
inline py::object feature_entries(py::handle feature_table, py::handle name) {
  if (py::object entries = kit::subscript_or_empty(feature_table, name)) return entries;
  py::object entries = detail::learning_global("OrderedDict")();
  kit::set_item(feature_table, name, entries);
  return entries;
}

// Files one retrieval result, `(file, console, exception, device name)` unpacked as four names,
// in `feature_table`: {"console", file_key, "exception"} for the feature, `file_key` naming the
// retrieved file ("ops" for learn, "feature" for qalt). A feature retrieved twice keeps its first
// place and its last result.
inline void file_result(py::handle feature_table, py::handle feature, py::handle result, const char *file_key) {
  std::vector<py::object> members = kit::unpack(result, 4);
  py::object entry = detail::learning_global("OrderedDict")();
  entry["console"] = members[1];
  entry[file_key] = members[0];
  entry["exception"] = members[2];
  feature_entries(feature_table, members[3])[feature] = entry;
}

// Files a refused feature word for every device learned: {"refused": why}, at the word's place.
inline void file_refusal(py::handle feature_table, const py::list &devices, py::handle feature, py::handle refusal) {
  for (py::handle device : devices) {
    py::object entry = detail::learning_global("OrderedDict")();
    entry["refused"] = refusal;
    py::object entries = feature_entries(feature_table, device.attr("name"));
    if (!kit::contains(entries, feature)) entries[feature] = entry;
  }
}

// --- the progress bar -----------------------------------------------------------------------------

namespace detail {

struct SigintRecord {
  bool arrived = false;
  int traverse(visitproc, void *) const { return 0; }
};

// `signal.signal(SIGINT, handler)`, made whatever it raises. It runs the handlers of signals already
// pending before it sets one: an error one of them raises (a SIGTERM handler's, an alarm's timeout)
// must not leave the recorder in place, so the handler is set again, that error the context of any
// later one, and the error then goes on. Each retry has run the handlers pending before it, so the
// retries end unless signals whose handlers raise keep arriving (the recursion limit then ends them).
inline void put_back_sigint_handler(py::handle signal, py::handle sigint, py::handle handler) {
  kit::RecursionGuard guard;
  try {
    signal.attr("signal")(sigint, handler);
  } catch (py::error_already_set &e) {
    kit::Handling handling(e);
    put_back_sigint_handler(signal, sigint, handler);
    throw;
  }
}

// Puts `handler` back as SIGINT's handler and delivers a Ctrl-C that `record` kept meanwhile, as the
// handler takes it (KeyboardInterrupt by default), from here: also when putting the handler back
// raised another signal's error, the interrupt then raised in its handling.
inline void release_sigint(py::handle signal, py::handle handler, const SigintRecord &record) {
  py::object sigint = signal.attr("SIGINT");
  try {
    put_back_sigint_handler(signal, sigint, handler);
  } catch (py::error_already_set &e) {
    kit::Handling handling(e);
    if (record.arrived) signal.attr("raise_signal")(sigint);
    throw;
  }
  if (record.arrived) signal.attr("raise_signal")(sigint);
}

// `body()` with Ctrl-C held back: one arriving meanwhile is delivered once it has returned (or
// failed, the interrupt then raised in the handling of its error). The interpreter runs a SIGINT
// handler written in Python in the main thread, at its next check, whichever thread the signal
// reaches, so that handler is swapped for one that only records it. Elsewhere the body just runs:
// outside the main thread the handler cannot be swapped, and the default action or ignoring happens
// in the kernel, never inside the body's Python code.
template <class Body>
py::object with_sigint_held(Body &&body) {
  static auto *signal = new py::object(py::module_::import("signal"));
  static auto *threading = new py::object(py::module_::import("threading"));
  if (!threading->attr("current_thread")().is(threading->attr("main_thread")())) return body();
  py::object handler = signal->attr("getsignal")(signal->attr("SIGINT"));
  if (!PyCallable_Check(handler.ptr())) return body();
  auto record = std::make_shared<SigintRecord>();
  const std::shared_ptr<SigintRecord> kept_alive = record;  // read after the handler may have let it go
  const SigintRecord &kept = *kept_alive;
  py::object recorder = kit::closure("with_sigint_held.<locals>.record", {"signum", "frame"}, std::move(record),
                                     [](SigintRecord &r, kit::Args &) -> py::object {
                                       r.arrived = true;
                                       return py::none();
                                     });
  signal->attr("signal")(signal->attr("SIGINT"), recorder);
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set &e) {
    kit::Handling handling(e);
    release_sigint(*signal, handler, kept);
    throw;
  } catch (...) {
    release_sigint(*signal, handler, kept);
    throw;
  }
  release_sigint(*signal, handler, kept);
  return result;
}

}  // namespace detail

// `tqdm(items)`, the run's progress bar over its features, built with Ctrl-C held back: a bar left
// half built by an interrupt is finalized later, by the collector, and its finalizer then fails on
// what its constructor never set (a complaint printed at exit, or an interrupt lost in it). A Ctrl-C
// arriving while the bar is built is delivered once it is whole, from here.
inline py::object progress_bar(py::handle items) {
  return detail::with_sigint_held([&] { return detail::learning_global("tqdm")(items); });
}

// The run's features, in order behind the progress bar, each retrieved on every device through
// `self.<retriever>` (read for each feature) and filed under `file_key`, or, for a word `words`
// refused, filed as refused for every device. Returns the feature table (device name -> feature -> entry).
inline py::object retrieve_every_feature(py::handle self, const char *retriever, py::handle features,
                                         const FeatureWords &words, const py::list &devices, py::handle directory,
                                         py::handle single, const char *file_key) {
  py::object feature_table = detail::learning_global("OrderedDict")();
  Py_ssize_t place = 0;
  for (auto feature : progress_bar(features)) {
    py::object refusal = kit::sequence_item(words.at, place++);
    if (!refusal.is_none()) {
      file_refusal(feature_table, devices, feature, refusal);
      continue;
    }
    py::object retrieve = self.attr(retriever);
    for (auto result : retrieve_on_every_device(retrieve, devices, feature, directory, single))
      file_result(feature_table, feature, result, file_key);
  }
  return feature_table;
}

}  // namespace cli
}  // namespace skelda

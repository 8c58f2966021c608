// The names of the files a run of `learn` or `qalt` writes into its output directory, and who may
// write them. A device's files are named "{dir}/{o}_{do}_{dn}_<kind>.txt" (the feature's word, the
// device's os and name as file name parts); OutputNames claims them, feature word by feature word and
// device by device, so no two devices write to one path and no two words share files.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "skelda/cli/common/command.hpp"

namespace skelda {
namespace cli {
namespace py = pybind11;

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

  // Why `device` (shown as `shown`: the name it was chosen by) may not write its files, or an empty
  // object when it may, its names then taken: its files are `own_names` (names the command gives it
  // apart from its features, checked first) and, for each word taken, one file per template named by
  // its os and name as they are now.
  py::object refuse_device(py::handle device, py::handle shown, const py::list &own_names) {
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
    return claim(device, shown, names);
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

// After `device` (shown as `shown`) was connected: when the connection changed its os or name
// (learning them), its names are those of its new fields, checked again (its earlier ones given up).
// Why it may not write them, or an empty object; a refused device keeps `own_names`, the files its
// connection wrote.
inline py::object refuse_after_connection(OutputNames &names, py::handle device, py::handle shown,
                                          py::handle name_before, py::handle os_before, const py::list &own_names) {
  if (kit::same_or_equal(device.attr("name"), name_before) && kit::same_or_equal(device.attr("os"), os_before))
    return py::object();
  names.release(device);
  py::object refusal = names.refuse_device(device, shown, own_names);
  if (refusal) names.claim(device, shown, own_names);
  return refusal;
}

}  // namespace cli
}  // namespace skelda

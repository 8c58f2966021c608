// Shared by the sources of skelda.utils.profile: the profile datafile, and the routines each source
// defines for the module's start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/kit.hpp"

namespace profile {
namespace py = pybind11;

// The profile datafile content: loaded from the default datafile when `pts_data` is false, from
// the file it names when it is the path of an existing file, else `pts_data` itself.
py::object settle_datafile(py::handle pts_data);

// What a global that `SnapshotUnpickler.find_class` handed to a stream is: a class of the trust list,
// or one of the data types (or makers standing for them) that a stream may name.
enum class Handed : uint8_t {
  kTrustedClass, kNoneType, kBool, kInt, kFloat, kStr, kDict, kList, kTuple, kComplex, kSet, kFrozenset,
  kSlice, kBytearray, kDecimal, kLoadType, kCounter, kOrderedDict, kDefaultdict, kDeque, kDate, kDatetime,
  kTime, kTimedelta, kTimezone
};
Handed handed_kind(py::handle found);

// The class of what calling `found`, a global of kind `kind`, makes: the type a maker stands for
// (bytearray, Decimal), else `found` itself.
py::handle made_class(py::handle found, Handed kind);

// Sets the protocol `unpickler`'s stock find_class answers by, as a stream's PROTO opcode sets it.
void set_stream_protocol(py::handle unpickler, int protocol);

// pickle.UnpicklingError, the error of every refusal of a snapshot stream.
py::object unpickling_error();

// What the check of one snapshot stream hands the stock loader: the stream it wrote from what it read,
// its globals as persistent ids numbering `globals`.
struct CheckedStream {
  py::bytes stream;
  py::list globals;
};

// Reads one stream from `file` (after `rest`, what the last load kept) up to its STOP and no further,
// checking it opcode by opcode and asking `unpickler.find_class` for each global it names; raises
// pickle.UnpicklingError for a stream that would do more than build data, EOFError at the end of the
// file. Whether it ends or raises, what it read past where it stopped from a file that could neither
// give it back nor let it look ahead is left in `unpickler._snapshot_rest`, for the next load.
// `earlier` is the count of memo entries earlier loads left.
CheckedStream check_snapshot_stream(py::handle unpickler, py::handle file, py::bytes rest, size_t earlier);

// The routines of each source, made at import in the module's order of definition.
void define_profile(py::module_ &m);
void define_datafile_and_worker(py::module_ &m);
void define_snapshot_files(py::module_ &m);
void define_summary(py::module_ &m);
void define_traffic_files(py::module_ &m);

}  // namespace profile

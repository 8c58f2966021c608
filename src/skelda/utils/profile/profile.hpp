// Shared by the sources of skelda.utils.profile: the profile datafile, and the routines each source
// defines for the module's start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// int() of a Decimal takes time that grows with its exponent: a Decimal whose integer part has more
// digits than the interpreter turns from text into an int by default is refused (UnpicklingError).
py::handle decimal_class();
bool has_too_many_digits(py::handle decimal);
[[noreturn]] void refuse_decimal_digits();

// Sets the protocol `unpickler`'s stock find_class answers by, as a stream's PROTO opcode sets it.
void set_stream_protocol(py::handle unpickler, int protocol);

// pickle.UnpicklingError, the error of every refusal of a snapshot stream.
py::object unpickling_error();

// One entry of the stock loader's memo, as far as the keys of a later stream care: kept from one load
// to the next, so a load reads only its own stream's entries, never the whole memo again.
struct EarlierEntry {
  enum State : uint8_t {
    kUnknown,     // set by the program, or left by a load the stock loader stopped: counted, of one hash
    kUnhashable,  // a list, a dict, ...
    kHashed,      // its hash is `hash`, and it cannot be one of many keys of one hash (a text, None)
    kCounted      // its hash is `hash`, and a dict or set taking it counts it
  };
  Py_hash_t hash = 0;
  State state = kUnknown;
};
// A finished check, kept until the next load of its unpickler reads what its memo entries hold from
// it (a load that is the last pays nothing for the loads after it).
namespace snapshot {
class StreamCheck;
}
struct LastPassDeleter {
  void operator()(snapshot::StreamCheck *pass) const;
};
using LastPass = std::unique_ptr<snapshot::StreamCheck, LastPassDeleter>;

// The entries earlier loads left in the stock loader's memo: those of `last` not yet among `entries`.
struct EarlierMemo {
  std::vector<EarlierEntry> entries;
  LastPass last;
  uint64_t last_stream_bytes = UINT64_MAX;  // what the last load read; none before the first
};

// What the check of one snapshot stream hands the stock loader: the stream it wrote from what it read,
// its globals as persistent ids numbering `globals`; and the check itself, for the memo entries it
// stores, once the stock loader has stored them.
struct CheckedStream {
  py::bytes stream;
  py::list globals;
  LastPass pass;
};

// Reads one stream from `file` (after `rest`, what the last load kept) up to its STOP and no further,
// checking it opcode by opcode and asking `unpickler.find_class` for each global it names; raises
// pickle.UnpicklingError for a stream that would do more than build data, EOFError at the end of the
// file. Whether it ends or raises, what it read past where it stopped from a file that could neither
// give it back nor let it look ahead is left in `unpickler._snapshot_rest`, for the next load.
// `earlier` is what the memo holds from earlier loads.
CheckedStream check_snapshot_stream(py::handle unpickler, py::handle file, py::bytes rest, EarlierMemo &earlier);

// The routines of each source, made at import in the module's order of definition.
void define_profile(py::module_ &m);
void define_datafile_and_worker(py::module_ &m);
void define_snapshot_files(py::module_ &m);
void define_summary(py::module_ &m);
void define_traffic_files(py::module_ &m);

}  // namespace profile

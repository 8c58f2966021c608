// Reading a snapshot stream: the file object read on only as far as the check needs, each opcode's
// argument taken within the stream, and each scalar written in its one binary form for the stock
// loader. Text numbers, quoted and escaped texts are read here as the stock loader would read them,
// so the loader is given values, never text it could read another way.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kit/hash_limits.hpp"
#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {

namespace {

constexpr uint64_t kMostChunk = 1 << 20;

[[noreturn]] void refuse_length() {
  kit::raise(unpickling_error(), "snapshot file is longer than a snapshot can be (" +
                                     std::to_string(kMostStreamBytes >> 30) + " GiB); refusing to read on");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StreamInput

// The file types whose readinto reads into memory of ours and keeps no hold of it afterwards.
static bool reads_into_memory_safely(py::handle file) {
  static auto *types = new py::tuple([] {
    py::module_ io = py::module_::import("io");
    return py::make_tuple(io.attr("BufferedReader"), io.attr("BufferedRandom"), io.attr("FileIO"), io.attr("BytesIO"));
  }());
  for (py::handle type : *types)
    if (Py_TYPE(file.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr())) return true;
  return false;
}

StreamInput::StreamInput(py::handle file, py::bytes rest) : file_(py::reinterpret_borrow<py::object>(file)) {
  read_ = kit::get_attr(file_, KIT_NAME("read"));
  if (reads_into_memory_safely(file_)) readinto_ = kit::get_attr(file_, KIT_NAME("readinto"));
  py::object seekable = kit::optional_attr(file_, KIT_NAME("seekable"));
  if (seekable && kit::truth(seekable())) {
    mode_ = Mode::kSeek;
    py::object here = kit::call_method(file_, KIT_NAME("tell"));
    py::object end = kit::call_method(file_, KIT_NAME("seek"), py::int_(0), py::int_(2));
    kit::call_method(file_, KIT_NAME("seek"), here);
    int64_t extent = end.cast<int64_t>() - here.cast<int64_t>();
    known_ = extent > 0 ? static_cast<uint64_t>(extent) : 0;
  } else if ((peek_ = kit::optional_attr(file_, KIT_NAME("peek")))) {
    mode_ = Mode::kPeek;
  }
  char *kept = nullptr;
  Py_ssize_t length = 0;
  kit::check(PyBytes_AsStringAndSize(rest.ptr(), &kept, &length));
  if (length) append(kept, static_cast<size_t>(length));
  refresh_fast_end();
}

void StreamInput::refresh_fast_end() {
  uint64_t next = position();
  fast_end_ = next < frame_end_ && frame_end_ - base_ < size_ ? static_cast<size_t>(frame_end_ - base_) : size_;
}

void StreamInput::frame_ends_at(uint64_t end) {
  frame_end_ = end;
  refresh_fast_end();
}

// At the end of the buffer or of a frame: the opcode byte just past a frame lies outside it.
int StreamInput::next_byte_slowly() {
  if (pos_ == size_ && !more(1)) return -1;
  int code = data_[pos_++];
  refresh_fast_end();
  return code;
}

const unsigned char *StreamInput::take_slowly(uint64_t count) {
  if (crosses_frame(count) || (size_ - pos_ < count && !more(count))) return nullptr;
  const unsigned char *start = data_ + pos_;
  pos_ += count;
  refresh_fast_end();
  return start;
}

StreamInput::~StreamInput() { std::free(data_); }

void StreamInput::reserve(size_t length) {
  if (size_ + length <= capacity_) return;
  size_t wanted = std::max(size_ + length, capacity_ * 2);
  auto *grown = static_cast<unsigned char *>(std::realloc(data_, wanted));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = wanted;
}

void StreamInput::append(const char *data, size_t length) {
  reserve(length);
  std::memcpy(data_ + size_, data, length);
  size_ += length;
}

// Drops what was taken from the front of the buffer once it is most of it.
void StreamInput::compact() {
  if (pos_ == 0 || pos_ < size_ / 2) return;
  std::memmove(data_, data_ + pos_, size_ - pos_);
  size_ -= pos_;
  base_ += pos_;
  pos_ = 0;
  refresh_fast_end();
}

// Reads on until the buffer holds `wanted` bytes past `pos_`; false at the end of the file. Never asks the file for more than one chunk at a time, whatever length a stream claims.
bool StreamInput::more(uint64_t wanted) {
  while (size_ - pos_ < wanted) {
    if (ended_) return false;
    if (base_ + size_ >= kMostStreamBytes) refuse_length();
    compact();
    if (mode_ != Mode::kPeek && readinto_) {
      if (!read_into(chunk_)) return false;
      chunk_ = std::min(chunk_ * 2, kMostChunk);
      continue;
    }
    py::object chunk;
    if (mode_ == Mode::kPeek) {
      if (peeked_) kit::call_one(read_, py::int_(peeked_));  // those bytes are in the buffer already
      peeked_ = 0;
      chunk = kit::call_one(peek_, py::int_(1));
    } else {
      chunk = kit::call_one(read_, py::int_(chunk_));
      chunk_ = std::min(chunk_ * 2, kMostChunk);
    }
    char *raw = nullptr;
    Py_ssize_t length = 0;
    if (!chunk.is_none()) {
      if (!PyBytes_Check(chunk.ptr())) chunk = kit::checked(PyBytes_FromObject(chunk.ptr()));
      kit::check(PyBytes_AsStringAndSize(chunk.ptr(), &raw, &length));
    }
    if (length == 0) {
      ended_ = true;
      return false;
    }
    append(raw, static_cast<size_t>(length));
    from_file_ += static_cast<uint64_t>(length);
    if (mode_ == Mode::kPeek) peeked_ = static_cast<uint64_t>(length);
  }
  refresh_fast_end();
  return true;
}

// Reads up to `count` bytes straight into the buffer's end; false at the end of the file.
bool StreamInput::read_into(uint64_t count) {
  reserve(count);
  py::object view = kit::checked(
      PyMemoryView_FromMemory(reinterpret_cast<char *>(data_ + size_), static_cast<Py_ssize_t>(count), PyBUF_WRITE));
  py::object got = kit::call_one(readinto_, view);
  kit::call_method(view, KIT_NAME("release"));
  Py_ssize_t length = got.is_none() ? 0 : got.cast<Py_ssize_t>();
  if (length <= 0 || static_cast<uint64_t>(length) > count) {
    ended_ = true;
    return false;
  }
  size_ += static_cast<size_t>(length);
  from_file_ += static_cast<uint64_t>(length);
  return true;
}

bool StreamInput::available(uint64_t count) { return size_ - pos_ >= count || more(count); }

bool StreamInput::line(const unsigned char *&start, size_t &length) {
  size_t searched = 0;  // bytes past `pos_` searched already (the buffer may move as it grows)
  for (;;) {
    size_t left = size_ - pos_;
    if (left > searched)
      if (const void *end = std::memchr(data_ + pos_ + searched, '\n', left - searched)) {
        start = data_ + pos_;
        length = static_cast<const unsigned char *>(end) - start;
        pos_ += length + 1;
        refresh_fast_end();
        return true;
      }
    searched = left;
    if (!more(left + 1)) return false;
  }
}

py::bytes StreamInput::finish() {
  uint64_t over = size_ - pos_;
  uint64_t given_back = 0;
  if (over && mode_ == Mode::kSeek) {
    given_back = std::min(over, from_file_);
    kit::call_method(file_, KIT_NAME("seek"), py::int_(-static_cast<int64_t>(given_back)), py::int_(1));
  } else if (mode_ == Mode::kPeek && peeked_) {
    given_back = std::min(over, peeked_);
    kit::call_one(read_, py::int_(peeked_ - given_back));
  }
  peeked_ = 0;
  py::bytes rest(reinterpret_cast<const char *>(data_ + pos_), over - given_back);
  pos_ = fast_end_ = size_;
  return rest;
}

// ---------------------------------------------------------------------------------------------
// WrittenStream

WrittenStream::WrittenStream(uint64_t expected) {
  grow(std::min<uint64_t>(expected + expected / 4, kMostStreamBytes) + (64 << 10));
  data_[0] = static_cast<char>(op::PROTO);
  data_[1] = 4;
  size_ = 2;
  open_frame();
}

void WrittenStream::grow(size_t length) {
  size_t capacity = std::max(capacity_ * 2, size_ + length);
  py::object grown = kit::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
  char *data = PyBytes_AS_STRING(grown.ptr());
  kit::prefer_huge_pages(data, capacity);
  if (size_) std::memcpy(data, data_, size_);
  buffer_ = std::move(grown);
  data_ = data;
  capacity_ = capacity;
}

void WrittenStream::open_frame() {
  if (capacity_ - size_ < 9) grow(9);
  data_[size_] = static_cast<char>(op::FRAME);
  frame_ = size_ + 1;
  size_ += 9;
  frame_full_ = size_ + kFrameBytes;
}

void WrittenStream::close_frame() {
  uint64_t length = size_ - frame_ - 8;
  for (int i = 0; i < 8; ++i) data_[frame_ + i] = static_cast<char>(length >> (8 * i) & 0xff);
}

py::bytes WrittenStream::finish() {
  close_frame();
  py::bytes written = py::reinterpret_steal<py::bytes>(buffer_.release());
  data_ = nullptr;
  size_ = capacity_ = 0;
  return written;
}

// ---------------------------------------------------------------------------------------------
// The arguments of opcodes

// A newline-ended argument, without its newline.
std::pair<const unsigned char *, size_t> StreamCheck::line() {
  uint64_t begin = in_.position();
  const unsigned char *start = nullptr;
  size_t length = 0;
  if (!in_.line(start, length)) malformed("it ends inside an opcode's argument");
  if (begin < in_.frame_end() && length + 1 > in_.frame_end() - begin)
    malformed("an opcode runs past the end of its frame");
  return {start, length};
}

void StreamCheck::cannot_take(uint64_t count) const {
  if (in_.crosses_frame(count)) malformed("an opcode runs past the end of its frame");
  malformed("it ends inside an opcode's argument");
}

// Each hash of an int reads it all again, and no longer one can be printed: a stream spells none
// longer, in binary, than the interpreter's digit limit allows.
void StreamCheck::check_int_bytes(uint64_t length) {
  if (length > most_int_bytes_)
    refuse("holds an int of " + std::to_string(length) + " bytes; a snapshot's ints are at most " +
           std::to_string(most_int_bytes_) + " bytes long (" +
           std::to_string(most_int_digits_) + " digits)");
}

void StreamCheck::long_int(unsigned char code, int width) {
  uint64_t length = little_endian(width);
  if (width == 4 && (length & 0x80000000u)) malformed("a length is negative");
  check_int_bytes(length);
  const unsigned char *raw = take(length);
  uint64_t at = out_.opcode(code, length, width);
  out_.bytes(raw, length);
  push_scalar(Kind::kInt, at, length);
}

// An int in binary, as pickles write it: its two's complement bytes, one more than its bits fill.
void StreamCheck::write_int(py::handle value) {
  py::object bits = kit::call_method(value, KIT_NAME("bit_length"));
  uint64_t length = (bits.cast<uint64_t>() >> 3) + 1;
  check_int_bytes(length);
  py::object raw = value.attr("to_bytes")(py::int_(length), "little", py::arg("signed") = true);
  uint64_t at = out_.opcode(length < 256 ? op::LONG1 : op::LONG4, length, length < 256 ? 1 : 4);
  out_.bytes(PyBytes_AS_STRING(raw.ptr()), length);
  push_scalar(Kind::kInt, at, length);
}

// INT and LONG: a number in text, read as the stock loader reads it. INT tries the C library's long in
// base 0 (so "010" is eight), else the int of its text in base 0; "00" and "01" alone are False and
// True. LONG drops one trailing "L". Either way the value is written in binary, once it is known to
// be no longer than the interpreter prints, whatever base its text was in.
void StreamCheck::int_from_text(unsigned char code) {
  auto [start, length] = line();
  std::string text(reinterpret_cast<const char *>(start), length);
  text.push_back('\n');
  if (length < 1) malformed("a number's text is empty");
  py::object value;
  if (code == op::INT) {
    errno = 0;
    char *end = nullptr;
    long small = std::strtol(text.c_str(), &end, 0);
    if (!errno && (*end == '\n' || *end == '\0')) {
      if (length == 2 && (small == 0 || small == 1)) {
        push_scalar(Kind::kBool, out_.opcode(small ? op::NEWTRUE : op::NEWFALSE), 0);
        return;
      }
      value = py::int_(small);
    }
  } else if (length >= 1 && text[length - 1] == 'L') {
    text[length - 1] = '\0';
  }
  if (!value) {
    PyObject *parsed = PyLong_FromString(text.c_str(), nullptr, 0);
    if (!parsed) {
      PyErr_Clear();
      if (most_int_digits_ > 0 && length > static_cast<size_t>(most_int_digits_))  // decimal digits past the limit
        refuse("holds an int of more than " + std::to_string(most_int_digits_) + " digits in text");
      malformed("a number's text is no int");
    }
    value = py::reinterpret_steal<py::object>(parsed);
  }
  write_int(value);
}

// FLOAT: the text as the interpreter reads a float, up to the newline (or a NUL), written in binary.
void StreamCheck::float_from_text() {
  auto [start, length] = line();
  std::string text(reinterpret_cast<const char *>(start), length);
  text.push_back('\n');
  if (length < 1) malformed("a number's text is empty");
  char *end = nullptr;
  double value = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    malformed("a number's text is no float");
  }
  if (*end != '\n' && *end != '\0') malformed("a number's text is no float");
  unsigned char packed[8];
  kit::check(PyFloat_Pack8(value, reinterpret_cast<char *>(packed), 0));
  uint64_t at = out_.opcode(op::BINFLOAT);
  out_.bytes(packed, 8);
  push_scalar(Kind::kFloat, at, 8);
}

// STRING: a quoted, escaped text of Python 2, written as the bytes it stands for (the stock loader
// decodes those by its encoding either way).
void StreamCheck::old_text_from_text() {
  auto [start, length] = line();
  if (length < 2 || start[0] != start[length - 1] || (start[0] != '\'' && start[0] != '"'))
    malformed("the STRING opcode argument must be quoted");
  PyObject *decoded =
      PyBytes_DecodeEscape(reinterpret_cast<const char *>(start) + 1, static_cast<Py_ssize_t>(length - 2), nullptr, 0,
                           nullptr);
  if (!decoded) {
    PyErr_Clear();
    malformed("a STRING's escapes are broken");
  }
  py::object bytes = py::reinterpret_steal<py::object>(decoded);
  write_counted(op::SHORT_BINSTRING, op::BINSTRING, 0, PyBytes_AS_STRING(decoded),
                static_cast<uint64_t>(PyBytes_GET_SIZE(decoded)), Kind::kOldText);
}

// UNICODE: raw-unicode-escape text up to the newline, written as UTF-8 (lone surrogates kept).
void StreamCheck::text_from_text() {
  auto [start, length] = line();
  PyObject *decoded = PyUnicode_DecodeRawUnicodeEscape(reinterpret_cast<const char *>(start),
                                                       static_cast<Py_ssize_t>(length), nullptr);
  if (!decoded) {
    PyErr_Clear();
    malformed("a UNICODE's escapes are broken");
  }
  py::object text = py::reinterpret_steal<py::object>(decoded);
  py::object utf8 = kit::checked(PyUnicode_AsEncodedString(decoded, "utf-8", "surrogatepass"));
  write_counted(op::SHORT_BINUNICODE, op::BINUNICODE, op::BINUNICODE8, PyBytes_AS_STRING(utf8.ptr()),
                static_cast<uint64_t>(PyBytes_GET_SIZE(utf8.ptr())), Kind::kText);
}

// A scalar's bytes under the shortest of its opcodes whose count holds their length.
void StreamCheck::write_counted(unsigned char short_code, unsigned char code, unsigned char long_code,
                                const char *data, uint64_t length, Kind kind) {
  uint64_t at;
  if (length < 256) {
    at = out_.opcode(short_code, length, 1);
  } else if (length < 0x80000000u || !long_code) {
    if (length >= 0x80000000u) refuse("holds a text longer than its opcode can count");
    at = out_.opcode(code, length, 4);
  } else {
    at = out_.opcode(long_code, length, 8);
  }
  out_.bytes(data, length);
  push_scalar(kind, at, length);
}

// ---------------------------------------------------------------------------------------------
// Scalars as written

// The text a text opcode at `position` of the written stream pushes, as the stock loader decodes it.
py::object StreamCheck::text_at(uint64_t position) const {
  const unsigned char *start = out_.at(position) + 1;
  auto decoded = [](const unsigned char *raw, uint64_t length) {
    return kit::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(raw), static_cast<Py_ssize_t>(length),
                                             "surrogatepass"));
  };
  switch (start[-1]) {
    case op::SHORT_BINUNICODE: return decoded(start + 1, read_little_endian(start, 1));
    case op::BINUNICODE: return decoded(start + 4, read_little_endian(start, 4));
    default: return decoded(start + 8, read_little_endian(start, 8));  // BINUNICODE8
  }
}

// What the scalar written at `position` spells: its bytes, characters or digits (in binary).
uint64_t StreamCheck::payload_at(uint64_t position) const {
  const unsigned char *start = out_.at(position) + 1;
  switch (start[-1]) {
    case op::BININT: return 4;
    case op::BININT1: return 1;
    case op::BININT2: return 2;
    case op::BINFLOAT: return 8;
    case op::LONG1:
    case op::SHORT_BINSTRING:
    case op::SHORT_BINUNICODE:
    case op::SHORT_BINBYTES: return read_little_endian(start, 1);
    case op::LONG4:
    case op::BINSTRING:
    case op::BINUNICODE:
    case op::BINBYTES: return read_little_endian(start, 4);
    case op::BINUNICODE8:
    case op::BINBYTES8:
    case op::BYTEARRAY8: return read_little_endian(start, 8);
    default: return 0;  // None, True, False
  }
}

// The hash a number key (a number, or a tuple of numbers) has once built; false for other keys and
// for a NaN, which hashes by identity.
bool StreamCheck::number_hash(const Item &item, Py_hash_t &hash) const {
  if (item.kind == Kind::kTuple) {
    hash = tuples_[item.at].hash;
    return tuples_[item.at].numeric;
  }
  if (item.kind != Kind::kInt && item.kind != Kind::kBool && item.kind != Kind::kFloat) return false;
  const unsigned char *start = out_.at(item.at) + 1;
  switch (start[-1]) {
    case op::NEWTRUE: hash = 1; return true;
    case op::NEWFALSE: hash = 0; return true;
    case op::BININT1: hash = start[0]; return true;
    case op::BININT2: hash = static_cast<Py_hash_t>(read_little_endian(start, 2)); return true;
    case op::BININT: {
      auto value = static_cast<int32_t>(static_cast<uint32_t>(read_little_endian(start, 4)));
      hash = value == -1 ? -2 : value;
      return true;
    }
    case op::LONG1: hash = kit::int_hash(start + 1, read_little_endian(start, 1)); return true;
    case op::LONG4: hash = kit::int_hash(start + 4, read_little_endian(start, 4)); return true;
    case op::BINFLOAT: {
      double value = PyFloat_Unpack8(reinterpret_cast<const char *>(start), 0);
      if (std::isnan(value)) return false;
      py::object number = kit::checked(PyFloat_FromDouble(value));
      hash = PyObject_Hash(number.ptr());
      if (hash == -1) throw py::error_already_set();
      return true;
    }
    default: return false;
  }
}

// The number a scalar key written at `item.at` stands for, as the stock loader builds it.
py::object StreamCheck::number_at(const Item &item) const {
  const unsigned char *start = out_.at(item.at) + 1;
  switch (start[-1]) {
    case op::NEWTRUE: return py::bool_(true);
    case op::NEWFALSE: return py::bool_(false);
    case op::BININT1: return py::int_(start[0]);
    case op::BININT2: return py::int_(read_little_endian(start, 2));
    case op::BININT: return py::int_(static_cast<int32_t>(static_cast<uint32_t>(read_little_endian(start, 4))));
    case op::LONG1:
    case op::LONG4: {
      int width = start[-1] == op::LONG1 ? 1 : 4;
      uint64_t length = read_little_endian(start, width);
      py::bytes raw(reinterpret_cast<const char *>(start + width), length);
      return kit::builtin("int").attr("from_bytes")(raw, "little", py::arg("signed") = true);
    }
    default: return kit::checked(PyFloat_FromDouble(PyFloat_Unpack8(reinterpret_cast<const char *>(start), 0)));
  }
}

}  // namespace snapshot
}  // namespace profile

// The two streams of a check: the file object read on as the check needs bytes (StreamInput), and the
// stream written for the stock loader (WrittenStream); both are snapshot_read.cpp's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "profile.hpp"
#include "snapshot_model.hpp"
#include "snapshot_opcodes.hpp"

namespace profile {
namespace snapshot {
namespace py = pybind11;

// The file object read on as the check needs bytes, never past the stream's STOP: a file that can
// seek is read in growing chunks and left just past the STOP; one that can peek is read only as far
// as was used; any other keeps what was read past the STOP for the unpickler's next load.
// It also keeps the end of the file's current frame: an opcode that begins inside a frame takes no
// argument past its end. The bytes up to `fast_end_` lie in the buffer and, while inside a frame,
// inside it, so most takes need one comparison; any other goes the slow way, which checks both.
class StreamInput {
 public:
  StreamInput(py::handle file, py::bytes rest);
  StreamInput(const StreamInput &) = delete;
  StreamInput &operator=(const StreamInput &) = delete;
  ~StreamInput();

  // The next opcode byte, or -1 at the end of the file.
  int next_byte() {
    if (pos_ < fast_end_) return data_[pos_++];
    return next_byte_slowly();
  }
  // The next `count` bytes (valid until the next read): when `can_take`, by `take_now` with no other
  // check; else by `take_slowly`, which gives nullptr when the file ends first or they would run past
  // the end of the frame they begin in (`crosses_frame` tells which).
  bool can_take(uint64_t count) const { return fast_end_ - pos_ >= count; }
  const unsigned char *take_now(uint64_t count) {
    const unsigned char *start = data_ + pos_;
    pos_ += count;
    return start;
  }
  const unsigned char *take_slowly(uint64_t count);
  // The bytes up to the next newline, without it; false when the file ends first.
  bool line(const unsigned char *&start, size_t &length);
  // `count` more bytes are there to be read (read ahead, not taken).
  bool available(uint64_t count);
  // Bytes of this stream taken so far: the position of what comes next.
  uint64_t position() const { return base_ + pos_; }
  // The file's current frame ends at `end` (a stream position); 0 before the first.
  void frame_ends_at(uint64_t end);
  uint64_t frame_end() const { return frame_end_; }
  // `count` bytes from here on would begin inside the current frame and end past it.
  bool crosses_frame(uint64_t count) const {
    uint64_t next = position();
    return next < frame_end_ && count > frame_end_ - next;
  }
  // What the stream may hold, for the bounds measured against its size: the file from the stream's
  // start to its end when it can seek, else what was taken so far.
  uint64_t extent() const { return std::max(position(), known_); }
  // Leaves the file just past what was taken; returns what was read past it and could not be given back.
  py::bytes finish();

 private:
  enum class Mode { kSeek, kPeek, kKeep };
  int next_byte_slowly();
  void refresh_fast_end();
  bool more(uint64_t wanted);
  py::object peek_once();
  bool read_into(uint64_t count);
  void reserve(size_t length);
  void append(const char *data, size_t length);
  void compact();

  py::object file_, read_, readinto_, peek_;
  Mode mode_ = Mode::kKeep;
  unsigned char *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0, pos_ = 0;
  size_t fast_end_ = 0;      // pos_ <= fast_end_ <= size_, and inside a frame not past its end
  uint64_t frame_end_ = 0;
  uint64_t base_ = 0;        // stream bytes dropped from the front of the buffer
  uint64_t from_file_ = 0;   // bytes read from the file by this load (the rest of earlier loads aside)
  uint64_t peeked_ = 0;      // peek mode: bytes of the buffer's end not yet read from the file
  uint64_t chunk_ = 64 << 10;  // grows to kMostChunk
  uint64_t known_ = 0;       // the bytes from the stream's start to the end of a file that can seek
  bool ended_ = false;
};

// The stream the stock loader is given, written as the check reads: protocol 4, then frames of whole
// opcodes, the STOP last in the last frame, so the stock loader's buffer is empty after it. It is
// written straight into a bytes object (filled before anyone sees it) with room to spare, which the
// stock loader reads only up to the STOP: nothing is copied at the end.
// A frame is always open: the next begins as one ends, between opcodes. The writers keep the position
// in a local, as a byte stored through the buffer could otherwise be any of this object's fields to the
// compiler, which would read them all again after each byte.
class WrittenStream {
 public:
  explicit WrittenStream(uint64_t expected);
  // Starts an opcode and returns its position.
  [[gnu::always_inline]] uint64_t opcode(unsigned char code) { return opcode(code, 0, 0); }
  // Starts an opcode with a `width`-byte (at most 8) little-endian argument; returns its position.
  [[gnu::always_inline]] uint64_t opcode(unsigned char code, uint64_t argument, int width) {
    if (capacity_ - size_ < 9) grow(9);
    size_t at = size_;
    char *out = data_;
    // The code and the argument in the host's order, in one store; bytes past `width` are written
    // over next. Only an 8-byte argument needs a ninth byte.
    uint64_t word = code | argument << 8;
    std::memcpy(out + at, &word, 8);
    if (width == 8) out[at + 8] = static_cast<char>(argument >> 56);
    size_ = at + 1 + width;
    return at;
  }
  void bytes(const void *data, size_t length) {
    if (capacity_ - size_ < length) grow(length);
    size_t at = size_;
    std::memcpy(data_ + at, data, length);
    size_ = at + length;
  }
  // Between opcodes: the frame ends once it holds enough, and the next begins.
  void end_opcode() {
    if (size_ >= frame_full_) next_frame();
  }
  const unsigned char *at(uint64_t position) const { return reinterpret_cast<const unsigned char *>(data_) + position; }
  // The stream written, closed; `at` still reads it.
  py::bytes finish();

 private:
  static constexpr size_t kFrameBytes = 64 << 10;
  void grow(size_t length);
  void open_frame();
  void close_frame();
  void next_frame() {
    close_frame();
    open_frame();
  }
  py::object buffer_;  // a bytes object, `capacity_` long
  char *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  size_t frame_ = 0;       // where the open frame's length lies
  size_t frame_full_ = 0;  // the size at which the open frame holds enough
};

}  // namespace snapshot
}  // namespace profile

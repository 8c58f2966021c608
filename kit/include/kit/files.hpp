// Writing over a file a user keeps: what `with open(path, mode) as file: body(file)` does to the path,
// except that the file holds the old content byte for byte until the whole new content takes its place.
//
//   kit::replace_file(path, text_or_bytes);    // with open(path, "w" or "wb") as f: f.write(data)
//   kit::replace_file_with(path, "wb", [&](py::object file) { return dill.attr("dump")(obj, file); });
//
// What the caller sees is what `with open(path, mode) as file: body(file)` gives:
// - the file object is the interpreter's own, opened with `mode` ("w" or "wb"): text is encoded in the
//   locale's encoding with no newline translation on POSIX, its `name` is `path`, it seeks and tells,
//   so a pickler or a zip writer can write into it; a UnicodeEncodeError raises from `write`;
// - the kernel resolves the path, with its own rules, and the errors are the ones open(path, mode) meets
//   there, naming `path`: a missing folder, a file the process may not write, a link or a file of another
//   user in a shared sticky folder (fs.protected_symlinks, fs.protected_regular), a link on a nosymfollow
//   mount, ...; write errors are the writes' own;
// - the file written is the one open() opens: a link, or a chain of them, is kept and the file it names
//   written; a dangling link gets its target made when the body starts, as open() makes it (so a body
//   that fails leaves it empty); /dev/stdout and /proc/self/fd/N write what the descriptor holds (a
//   pipe, or a file whose name was removed);
// - a path naming something other than a regular file (a device such as /dev/null, a fifo, a pipe) is
//   written in place, exactly as open() writes it;
// - a replaced file keeps its permission bits, owner and group; a new file gets 0666 & ~umask;
// - whatever ends the body early (an error, a KeyboardInterrupt, a C++ exception, SIGKILL) leaves the
//   old file byte for byte, and no other name in any folder (but see the file systems without anonymous
//   files below).
//
// A regular file that the path's own folder and last name hold (no link, no file mounted over the name)
// is replaced: the body writes into an anonymous file made in that folder (O_TMPFILE), which once the
// body returned is fsynced, linked in, renamed over the name, and the folder fsynced. A new file is
// linked in under its own name; an existing one under ".<name>.<pid>.<n>.tmp" and renamed at once, so
// only a process killed between those two calls leaves that name. Where the file system makes no
// anonymous files, that name is made (O_EXCL) before the body runs instead, and removed whatever ends
// the body, SIGKILL excepted. Other hard links of a replaced file keep the old content.
//
// Any other regular file is written in place: one named through a link or a /proc/self/fd link, one
// mounted over its name, one whose owner a new file could not keep, or one beside which no new file can
// be made (a folder the process may not write, a full disk, a file system of the kernel's own). The
// body then writes into an anonymous memory file; once it returned whole, the new length is reserved
// in the target (its blocks, then its size where it grows) before a byte of the old content changes,
// so a full disk or a file-size limit leaves the old file byte for byte; then the content is written
// over it from its start, cut to length and fsynced. A file system that cannot reserve blocks (no
// fallocate) can still fill up during that write, and a process killed during it leaves the file part
// written.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "kit/capi.hpp"
#include "kit/context.hpp"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace kit {
namespace py = pybind11;

namespace detail {

// The OSError subclass of `error` naming `path`, as open() raises it.
[[noreturn]] inline void raise_path_error(int error, py::handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// A short, hidden, unique name beside `name`: the name's first bytes (cut between characters), so a
// name near the file system's limit still leaves room for the rest.
inline std::string temporary_name(const std::string &name) {
  static std::atomic<unsigned long> counter{0};
  size_t cut = std::min<size_t>(name.size(), 64);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return "." + name.substr(0, cut) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Reserves `length` bytes in `target` before a byte of it changes: the blocks (a full disk refuses
// here), then the size where it grows (a file-size limit refuses here). 0 or the errno.
inline int reserve_length(int target, off_t length) {
  if (length == 0) return 0;
  int reserved;
  do reserved = ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length);
  while (reserved != 0 && errno == EINTR);
  if (reserved != 0 && errno != EOPNOTSUPP) return errno;
  struct stat now;
  if (::fstat(target, &now) != 0) return errno;
  return length > now.st_size && ::ftruncate(target, length) != 0 ? errno : 0;
}

// Writes the whole of `source` over `target`, a descriptor just opened (at its start), then cuts
// `target` to that length. Written in order, as open()'s writes go, so a file of the kernel's own that
// takes writes but no seeks (/proc/self/comm) takes these too.
inline int copy_all(int source, int target) {
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(source, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(target, buffer + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      done += written;
    }
    offset += n;
  }
  return ::ftruncate(target, offset) != 0 ? errno : 0;
}

// fsync(fd), where the file system syncs at all: a file that cannot be synced (EINVAL: a file of the
// kernel's own) is left as it is; a failing disk is reported.
inline int sync_file(int fd) { return ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS ? errno : 0; }

// One replacement of a file: what the path names, the new file the body writes (anonymous beside the
// target, or in memory for a target written in place), the file object over it, and the commit.
// Whatever has not been committed is gone when it goes.
class Replacement {
 public:
  // `path` is kept as os.fspath(path), as open() names its file and its errors.
  Replacement(py::handle path, const char *mode)
      : path_(checked(PyOS_FSPath(path.ptr()))), mode_(mode), bytes_(kit::path_bytes(path_)) {
    size_t slash = bytes_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : bytes_.substr(0, slash);
    name_ = slash == std::string::npos ? bytes_ : bytes_.substr(slash + 1);
    kind_ = find_target();
  }

  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  ~Replacement() {
    if (!temporary_.empty()) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    if (file_) close_quietly();
    for (int fd : {fd_, folder_fd_, target_fd_})
      if (fd >= 0) ::close(fd);
  }

  // False for a path that names no regular file (a device, a fifo, a pipe, a folder): open() writes it.
  bool replaceable() const { return kind_ != Kind::kOpenItself; }

  // Makes the new file (or the memory file) with the errors open(path, mode) would meet, and returns the
  // interpreter's file object over it, looking as if opened by `path`.
  py::object open_file() {
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      error = kind_ == Kind::kExisting ? prepare_existing() : prepare_new();
    }
    if (error) raise_path_error(error, path_);
    file_ = kit::builtin("open")(fd_, mode_, py::arg("closefd") = false);
    py::object binary = std::strchr(mode_, 'b') ? file_ : file_.attr("buffer");
    binary.attr("raw").attr("name") = path_;
    return file_;
  }

  // The body has returned: what the file object buffers is written, and the new content takes the path.
  void commit() {
    file_.attr("close")();  // a full disk raises here as the old writes raised it
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      error = in_place_ ? write_over_target() : put_in_place();
    }
    if (error) raise_path_error(error, path_);
  }

 private:
  enum class Kind { kOpenItself, kExisting, kNew };

  // What the kernel finds at the path, following it as open() does (O_PATH opens without writing).
  Kind find_target() {
    if (name_.empty() || name_ == "." || name_ == "..") return Kind::kOpenItself;  // a folder: open()'s error
    int found = ::open(bytes_.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) {
      if (errno != ENOENT) raise_path_error(errno, path_);
      return Kind::kNew;
    }
    struct stat info;
    int status = ::fstat(found, &info);
    int error = errno;
    ::close(found);
    if (status != 0) raise_path_error(error, path_);
    return S_ISREG(info.st_mode) ? Kind::kExisting : Kind::kOpenItself;
  }

  // A regular file: opened for writing as open(path, "w") opens it, but not cut, so the kernel checks
  // everything open() is checked for; then replaced, or written in place where no new file can be
  // made beside it (a folder the process may not write, a full disk, a file system of the kernel's
  // own). 0 or the errno.
  int prepare_existing() {
    int error = open_target();
    if (error) return error;
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0 || !held_by_its_own_name() || make_new_file(0600) != 0) return write_in_memory_first();
    return keep_owner_and_mode();
  }

  // Nothing there yet: the new file is made in the folder, and linked in under the name at the end. A
  // dangling link at the name gets its target made by open() now, and written in place.
  int prepare_new() {
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return errno;
    struct stat info;
    if (::fstatat(folder_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      int error = open_target();
      return error ? error : write_in_memory_first();
    }
    return errno == ENOENT ? make_new_file(0666) : errno;
  }

  int open_target() {
    target_fd_ = ::open(bytes_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (target_fd_ < 0) return errno;
    return ::fstat(target_fd_, &target_) != 0 ? errno : 0;
  }

  // The path's folder holds the opened file under the path's last name itself (not a link to it, not a
  // file mounted over the name): a rename there replaces it.
  bool held_by_its_own_name() const {
    struct statx named;
    if (::statx(folder_fd_, name_.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &named) != 0)
      return false;
    bool mount_root = named.stx_attributes_mask & named.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    return !mount_root && makedev(named.stx_dev_major, named.stx_dev_minor) == target_.st_dev &&
           named.stx_ino == target_.st_ino;
  }

  // The new file in the folder: anonymous where the file system makes such files, else under a hidden
  // name. `mode` goes through the umask, as open() gives it.
  int make_new_file(mode_t mode) {
    fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(name_);
      fd_ = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        temporary_ = name;
        return 0;
      }
      if (errno != EEXIST || attempt == 1000) return errno;
    }
  }

  // The new file takes the old one's owner, group and permission bits before anything is written.
  // An owner a new file cannot take (another user's file, writable to this one) is kept by writing in place.
  int keep_owner_and_mode() {
    struct stat made;
    if (::fstat(fd_, &made) != 0) return errno;
    if ((made.st_uid != target_.st_uid || made.st_gid != target_.st_gid) &&
        ::fchown(fd_, target_.st_uid, target_.st_gid) != 0) {
      return errno == EPERM ? write_in_memory_first() : errno;
    }
    return ::fchmod(fd_, target_.st_mode & 0777) != 0 ? errno : 0;
  }

  int write_in_memory_first() {
    discard_new_file();
    in_place_ = true;
    fd_ = ::memfd_create("replacement", MFD_CLOEXEC);
    return fd_ < 0 ? errno : 0;
  }

  void discard_new_file() {
    if (!temporary_.empty()) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    temporary_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The new file, whole and on disk, takes the name; a name that cannot be renamed over (a file mounted
  // there) is written in place instead.
  int put_in_place() {
    if (::fsync(fd_) != 0) return errno;
    if (temporary_.empty()) {
      int error = kind_ == Kind::kNew ? link_new_file(name_) : EEXIST;
      if (!error) return sync_folder();
      if (error != EEXIST) return error;
      if ((error = link_under_hidden_name())) return error;
    }
    if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) {
      int error = errno;
      if ((error != EBUSY && error != EXDEV) || target_fd_ < 0) return error;
      discard_hidden_name();
      return write_over_target();
    }
    temporary_.clear();
    return sync_folder();
  }

  int link_under_hidden_name() {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(name_);
      int error = link_new_file(name);
      if (!error) {
        temporary_ = name;
        return 0;
      }
      if (error != EEXIST || attempt == 1000) return error;
    }
  }

  // Gives the anonymous file `name` in the folder: through its /proc link, or, where /proc is not
  // mounted, through the descriptor itself (which takes CAP_DAC_READ_SEARCH).
  int link_new_file(const std::string &name) {
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return ::linkat(fd_, "", folder_fd_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  }

  void discard_hidden_name() {
    ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    temporary_.clear();
  }

  // The rename is on disk once the folder is. A file system that cannot sync a folder (or a folder this
  // process may not read) is left as it is; a failing disk is reported.
  int sync_folder() {
    int folder = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    int error = sync_file(folder);
    ::close(folder);
    return error;
  }

  // The new content over the target the kernel opened, its length reserved first.
  int write_over_target() {
    struct stat made;
    if (::fstat(fd_, &made) != 0) return errno;
    int error = reserve_length(target_fd_, made.st_size);
    if (!error) error = copy_all(fd_, target_fd_);
    return error ? error : sync_file(target_fd_);
  }

  // Closes the file object without letting its buffer reach a file descriptor that is gone, keeping
  // whatever error is on its way.
  void close_quietly() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *result = PyObject_CallMethod(file_.ptr(), "close", nullptr);
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }

  py::object path_, file_;
  const char *mode_;
  std::string bytes_, folder_, name_;
  Kind kind_ = Kind::kOpenItself;
  struct stat target_ {};
  std::string temporary_;
  int folder_fd_ = -1, fd_ = -1, target_fd_ = -1;
  bool in_place_ = false;
};

}  // namespace detail

// `with open(path, mode) as file: return body(file)` for a file a user keeps (mode "w" or "wb"): the
// body writes into a new file, which takes the path's place once the body returned (see the top).
template <class Body>
py::object replace_file_with(py::handle path, const char *mode, Body &&body) {
  detail::Replacement replacement(path, mode);
  if (!replacement.replaceable()) return with_open(path, mode, std::forward<Body>(body));
  py::object result = body(replacement.open_file());
  replacement.commit();
  return result;
}

// `with open(path, "w" or "wb") as file: file.write(data)` for a file a user keeps: text is written as
// open(path, "w") encodes it, anything else as bytes.
inline void replace_file(py::handle path, py::handle data) {
  replace_file_with(path, PyUnicode_Check(data.ptr()) ? "w" : "wb",
                    [&](py::object file) { return file.attr("write")(data); });
}

}  // namespace kit

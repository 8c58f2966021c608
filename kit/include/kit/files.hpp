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
// body returned is fsynced, linked in, renamed over the name, and the folder fsynced (with Sync::kLater
// both syncs are left to the caller's one sync_file_system). A new file is linked in under its own
// name; an existing one under ".<name>.<pid>.<n>.skelda.tmp" and renamed at once, so only a process
// killed between those two calls leaves that name. Where the file system makes no anonymous files,
// that name is made (O_EXCL) before the body runs instead, and removed whatever ends the body, SIGKILL
// excepted. The writer holds a lock on its new file while it may have a hidden name, so a later run
// removes such a name once its writer is gone (remove_abandoned_replacements: the pid is no living
// process and the lock is free), and an archive tells it apart (is_hidden_replacement_name). Other
// hard links of a replaced file keep the old content.
//
// Any other regular file is written in place: one named through a link or a /proc/self/fd link, one
// mounted over its name, one whose owner a new file could not keep, one beside which no new file can
// be made (a folder the process may not write, a full disk, a file system of the kernel's own), one
// in an append-only folder (chattr +a: a hidden name there could never be removed), or one the kernel
// will not rename over (EBUSY, EXDEV, EPERM). The body then writes into an anonymous memory file;
// once it returned whole, the room for the new content is held in the target before a byte of the
// old content changes: its blocks reserved (fallocate) and its size grown, or, where the file system
// cannot reserve blocks, its holes filled and the part past its old end written first (cut back when
// that fails), so a full disk or a file-size limit leaves the old file byte for byte; then the content
// is written over it from its start, cut to length and fsynced. A process killed during that write
// leaves the file part written.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/capi.hpp"
#include "kit/context.hpp"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace kit {
namespace py = pybind11;

// When a replaced file is on disk: before the call returns (fsync of the file and of its folder), or
// once the caller syncs the file system (sync_file_system), one sync for many files.
enum class Sync { kNow, kLater };

namespace detail {

// The OSError subclass of `error` naming `path`, as open() raises it.
[[noreturn]] inline void raise_path_error(int error, py::handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

constexpr const char kHiddenSuffix[] = ".skelda.tmp";

// A short, hidden, unique name beside `name`: the name's first bytes (cut between characters), so a
// name near the file system's limit still leaves room for the rest, then the writer's pid, a count and
// kHiddenSuffix, by which a later run tells the name is the package's own (hidden_writer_pid).
inline std::string temporary_name(const std::string &name) {
  static std::atomic<unsigned long> counter{0};
  size_t cut = std::min<size_t>(name.size(), 64);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return "." + name.substr(0, cut) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
         kHiddenSuffix;
}

// The pid of the writer that made the hidden name `name` (temporary_name's form), or 0 for any other name.
inline pid_t hidden_writer_pid(const std::string &name) {
  const size_t suffix = sizeof kHiddenSuffix - 1;
  if (name.size() <= suffix + 1 || name[0] != '.' || name.compare(name.size() - suffix, suffix, kHiddenSuffix) != 0)
    return 0;
  size_t end = name.size() - suffix, count_dot = name.rfind('.', end - 1);
  if (count_dot == std::string::npos || count_dot == 0) return 0;
  size_t pid_dot = name.rfind('.', count_dot - 1);
  if (pid_dot == std::string::npos || pid_dot < 2) return 0;  // "." and at least one byte of a name first
  auto digits = [&](size_t from, size_t to) {
    return to > from && std::all_of(name.begin() + from, name.begin() + to, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(count_dot + 1, end) || !digits(pid_dot + 1, count_dot) || count_dot - pid_dot > 10) return 0;
  return static_cast<pid_t>(std::stol(name.substr(pid_dot + 1, count_dot - pid_dot - 1)));
}

// write(2) of the whole of `data` at the descriptor's offset, or pwrite(2) at `offset` when it is not
// negative. 0 or the errno.
inline int write_all(int fd, const char *data, size_t size, off_t offset = -1) {
  for (size_t done = 0; done < size;) {
    ssize_t written = offset < 0 ? ::write(fd, data + done, size - done)
                                 : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // a file that takes no more, without saying why
    done += static_cast<size_t>(written);
  }
  return 0;
}

// Copies the bytes [from, to) of `source` into `target`: at the same offsets when `at_offsets`, else
// in order at the target's own offset (a file of the kernel's own that takes writes but no seeks,
// /proc/self/comm, takes these too). 0 or the errno.
inline int copy_range(int source, int target, off_t from, off_t to, bool at_offsets) {
  char buffer[1 << 16];
  for (off_t offset = from; offset < to;) {
    ssize_t n = ::pread(source, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, to - offset)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the source is shorter than it was
    if (int error = write_all(target, buffer, static_cast<size_t>(n), at_offsets ? offset : -1)) return error;
    offset += n;
  }
  return 0;
}

// Gives the holes of `target` before `end` their blocks by writing their zeros, so overwriting them
// later cannot meet a full disk; the content stays what it was. 0 or the errno.
inline int fill_holes(int target, off_t end) {
  static const char zeros[1 << 16] = {};
  for (off_t at = 0; at < end;) {
    off_t hole = ::lseek(target, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;  // no holes, or no SEEK_HOLE: nothing known to fill
    off_t data = ::lseek(target, hole, SEEK_DATA);
    data = data < 0 ? end : std::min(data, end);
    for (off_t offset = hole; offset < data;) {
      size_t size = static_cast<size_t>(std::min<off_t>(sizeof zeros, data - offset));
      if (int error = write_all(target, zeros, size, offset)) return error;
      offset += static_cast<off_t>(size);
    }
    at = data;
  }
  return ::lseek(target, 0, SEEK_SET) < 0 && errno != ESPIPE ? errno : 0;
}

// Writes the `length` bytes of `source` over `target`, a descriptor just opened (at its start), and
// cuts it to that length, holding the room the new content needs before a byte of the old content
// changes, so a full disk or a file-size limit leaves the old file byte for byte: the blocks are
// reserved (fallocate), or, where the file system cannot reserve them, the old file's holes are
// filled and the part past its old end is written first, the file cut back to its old length when
// that fails. Then the rest is written in order from the start. 0 or the errno.
inline int write_whole_over(int source, int target, off_t length) {
  struct stat old;
  if (::fstat(target, &old) != 0) return errno;
  int reserved = -1;
  if (length > 0) {
    do reserved = ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length);
    while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP) return errno;
  }
  off_t in_order = length;  // what is left to write in order from the start
  if (reserved == 0) {
    if (length > old.st_size && ::ftruncate(target, length) != 0) return errno;  // a file-size limit refuses here
  } else if (length > 0) {
    in_order = std::min(length, old.st_size);
    if (int error = fill_holes(target, in_order)) return error;
    // From the old end on; at the start (an empty old file) in order, as a file of the kernel's own takes it.
    if (int error = copy_range(source, target, in_order, length, in_order > 0)) {
      while (::ftruncate(target, old.st_size) != 0 && errno == EINTR) {
      }
      return error;
    }
  }
  if (int error = copy_range(source, target, 0, in_order, false)) return error;
  return ::ftruncate(target, length) != 0 ? errno : 0;
}

// fsync(fd), where the file system syncs at all: a file that cannot be synced (EINVAL: a file of the
// kernel's own) is left as it is; a failing disk is reported.
inline int sync_file(int fd) { return ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS ? errno : 0; }

// Whether the folder `folder` is append-only or immutable (chattr +a, +i): names can be made there
// but none removed or renamed, so no hidden name may be made in it.
inline bool keeps_every_name(int folder) {
  struct statx info;
  if (::statx(folder, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
  return info.stx_attributes & info.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
}

// Whether the writer with `pid` is gone: no such process, or one that has exited but not been reaped.
inline bool writer_gone(pid_t pid) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  const char *state = std::strrchr(buffer, ')');  // "pid (comm) S ...", comm may hold anything
  return state && (state[1] == ' ' && (state[2] == 'Z' || state[2] == 'X'));
}

// Removes the hidden name `name` from `folder` when its writer is gone: the pid the name holds is no
// living process, and no one holds the lock every writer keeps on its new file while it has a name.
inline void remove_if_abandoned(int folder, const std::string &name) {
  pid_t pid = hidden_writer_pid(name);
  if (pid <= 0 || !writer_gone(pid)) return;
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened, named;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
      named.st_dev == opened.st_dev)
    ::unlinkat(folder, name.c_str(), 0);
  ::close(fd);
}

// One replacement of a file: what the path names, the new file the body writes (anonymous beside the
// target, or in memory for a target written in place), the file object over it, and the commit.
// Whatever has not been committed is gone when it goes.
class Replacement {
 public:
  // `path` is kept as os.fspath(path), as open() names its file and its errors.
  Replacement(py::handle path, const char *mode, Sync sync)
      : path_(checked(PyOS_FSPath(path.ptr()))), mode_(mode), bytes_(kit::path_bytes(path_)), sync_(sync) {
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

  // Makes the new file (or the memory file) with the errors open(path, mode) would meet.
  void prepare() {
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      error = kind_ == Kind::kExisting ? prepare_existing() : prepare_new();
    }
    if (error) raise_path_error(error, path_);
  }

  // The interpreter's file object over the new file, looking as if opened by `path`.
  py::object open_file() {
    prepare();
    file_ = kit::builtin("open")(fd_, mode_, py::arg("closefd") = false);
    py::object binary = std::strchr(mode_, 'b') ? file_ : file_.attr("buffer");
    binary.attr("raw").attr("name") = path_;
    return file_;
  }

  // Writes `data` into the new file (made by prepare), as the file object's writes would.
  void write(const std::string &data) {
    int error;
    {
      py::gil_scoped_release unlocked;
      error = write_all(fd_, data.data(), data.size());
    }
    if (error) raise_path_error(error, path_);
  }

  // The body has returned: what the file object buffers is written, and the new content takes the path.
  void commit() {
    if (file_) file_.attr("close")();  // a full disk raises here as the old writes raised it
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
  // own) or renamed over it (an append-only folder). 0 or the errno.
  int prepare_existing() {
    int error = open_target();
    if (error) return error;
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0 || keeps_every_name(folder_fd_) || !held_by_its_own_name() || make_new_file(0600) != 0)
      return write_in_memory_first();
    return keep_owner_and_mode();
  }

  // Nothing there yet: the new file is made in the folder, and linked in under the name at the end. A
  // dangling link at the name gets its target made by open() now, and written in place; so does the
  // file in an append-only folder where no anonymous file can be made (a hidden name there would stay).
  int prepare_new() {
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return errno;
    struct stat info;
    if (::fstatat(folder_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      int error = open_target();
      return error ? error : write_in_memory_first();
    }
    if (errno != ENOENT) return errno;
    int error = make_new_file(0666);
    if (error != EPERM || !keeps_every_name(folder_fd_)) return error;
    error = open_target();
    return error ? error : write_in_memory_first();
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
  // name (none in a folder that keeps every name: EPERM). `mode` goes through the umask, as open()
  // gives it.
  int make_new_file(mode_t mode) {
    fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    if (keeps_every_name(folder_fd_)) return EPERM;
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(name_);
      fd_ = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        temporary_ = name;
        lock_new_file();
        return 0;
      }
      if (errno != EEXIST || attempt == 1000) return errno;
    }
  }

  // The lock a writer holds on its new file for as long as the file may have a hidden name, so a
  // later run removes the name only once its writer is gone (remove_if_abandoned).
  // Where the file system keeps no locks, the pid alone tells.
  void lock_new_file() { ::flock(fd_, LOCK_EX | LOCK_NB); }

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

  // The new file, whole (and on disk, unless the caller syncs later), takes the name; a name the
  // kernel will not rename over (a file mounted there, EBUSY or EXDEV; EPERM) is written in place.
  int put_in_place() {
    if (sync_ == Sync::kNow && ::fsync(fd_) != 0) return errno;
    if (temporary_.empty()) {
      int error = kind_ == Kind::kNew ? link_new_file(name_) : EEXIST;
      if (!error) return sync_folder();
      if (error != EEXIST) return error;
      lock_new_file();
      if ((error = link_under_hidden_name())) return error;
    }
    if (take_the_name() != 0) {
      int error = errno;
      if ((error != EBUSY && error != EXDEV && error != EPERM) || target_fd_ < 0) return error;
      discard_hidden_name();
      return write_over_target();
    }
    temporary_.clear();
    return sync_folder();
  }

  // Renames the hidden name over the name. A caller that syncs later swaps the two instead and then
  // removes the old file: a file system that starts writing a file's content to the disk when it is
  // renamed over another (ext4's auto_da_alloc) would make every save wait on the disk; swapped, the
  // content waits for the one sync. 0, or -1 with errno set.
  int take_the_name() {
    const char *hidden = temporary_.c_str(), *name = name_.c_str();
    if (sync_ == Sync::kLater) {
      if (::renameat2(folder_fd_, hidden, folder_fd_, name, RENAME_EXCHANGE) == 0) {
        if (::unlinkat(folder_fd_, hidden, 0) == 0) return 0;
        int error = errno;  // the old file may not be removed (nor then renamed over): swapped back
        if (::renameat2(folder_fd_, hidden, folder_fd_, name, RENAME_EXCHANGE) == 0) errno = error;
        return -1;
      }
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    }
    return ::renameat(folder_fd_, hidden, folder_fd_, name);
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
    if (sync_ == Sync::kLater) return 0;
    int folder = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    int error = sync_file(folder);
    ::close(folder);
    return error;
  }

  // The new content over the target the kernel opened, its room held first.
  int write_over_target() {
    struct stat made;
    if (::fstat(fd_, &made) != 0) return errno;
    int error = write_whole_over(fd_, target_fd_, made.st_size);
    return error || sync_ == Sync::kLater ? error : sync_file(target_fd_);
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
  Sync sync_;
  Kind kind_ = Kind::kOpenItself;
  struct stat target_ {};
  std::string temporary_;
  int folder_fd_ = -1, fd_ = -1, target_fd_ = -1;
  bool in_place_ = false;
};

}  // namespace detail

// `with open(path, mode) as file: return body(file)` for a file a user keeps (mode "w" or "wb"): the
// body writes into a new file, which takes the path's place once the body returned (see the top).
// With Sync::kLater the new file and its folder are not synced: the caller syncs the file system
// (sync_file_system) before anything relies on them being on disk.
template <class Body>
py::object replace_file_with(py::handle path, const char *mode, Body &&body, Sync sync = Sync::kNow) {
  detail::Replacement replacement(path, mode, sync);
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

// `with open(path, "wb") as file: file.write(data)` for a file a user keeps, written without a file
// object; `sync` as for replace_file_with.
inline void replace_file_bytes(py::handle path, const std::string &data, Sync sync = Sync::kNow) {
  detail::Replacement replacement(path, "wb", sync);
  if (!replacement.replaceable()) {
    with_open(path, "wb", [&](py::object file) { return file.attr("write")(py::bytes(data)); });
    return;
  }
  replacement.prepare();
  replacement.write(data);
  replacement.commit();
}

// Removes from the folder `folder` the hidden names a replacement made there whose writer is gone
// (killed between linking its new file in and renaming it, or while its body wrote, where the file
// system makes no anonymous files); names of living writers, and every other name, are left. What
// cannot be read or removed is left quietly.
inline void remove_abandoned_replacements(py::handle folder) {
  std::string path = kit::path_bytes(folder);
  py::gil_scoped_release unlocked;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> hidden;
  while (struct dirent *entry = ::readdir(listing))
    if (detail::hidden_writer_pid(entry->d_name) > 0) hidden.emplace_back(entry->d_name);
  for (const std::string &name : hidden) detail::remove_if_abandoned(::dirfd(listing), name);
  ::closedir(listing);
}

// Whether `name` (one file name, as bytes or text) has the form of a replacement's hidden name:
// never a file the package means to keep (an archive leaves it out).
inline bool is_hidden_replacement_name(py::handle name) {
  return detail::hidden_writer_pid(kit::path_bytes(name)) > 0;
}

// syncfs(2) of the file system holding `folder`: every file written there so far (with Sync::kLater
// too) is on disk when it returns; a failing disk raises OSError naming `folder`.
inline void sync_file_system(py::handle folder) {
  std::string path = kit::path_bytes(folder);
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      if (::syncfs(fd) != 0) error = errno;
      ::close(fd);
    }
  }
  if (error) detail::raise_path_error(error, folder);
}

}  // namespace kit

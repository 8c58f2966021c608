// Writing over a file a user keeps. The new content goes into a new hidden file beside the target and
// takes the target's place only once it is whole and on disk, so a reader, a crash, a full disk, a
// failing dump or an interrupt leaves either the old file byte for byte or the whole new one.
//
//   kit::replace_file(path, text_or_bytes);    // with open(path, "w" or "wb") as f: f.write(data)
//   kit::replace_file_with(path, "wb", [&](py::object file) { return dill.attr("dump")(obj, file); });
//
// What the caller sees is what `with open(path, mode) as file: body(file)` gives:
// - the file object is the interpreter's own, opened with `mode` ("w" or "wb"): text is encoded in the
//   locale's encoding with no newline translation on POSIX, its `name` is `path`, it seeks and tells,
//   so a pickler or a zip writer can write into it; a UnicodeEncodeError raises from `write`;
// - the errors of opening name `path` as open() names it (FileNotFoundError for a missing folder,
//   PermissionError for a file the process may not write, ...); write errors are the writes' own;
// - a symbolic link, or a chain of them, relative or absolute, is followed to the file it names, which
//   is replaced there, the links kept; a dangling link creates its target, as open() does;
// - a replaced file keeps its permission bits, owner and group; a new file gets 0666 & ~umask;
// - a path naming something other than a plain file (a device such as /dev/null, a fifo) has no file
//   to replace: it is written in place, exactly as open() writes it.
// The new file is named ".<name>.<pid>.<n>.tmp" beside the target, made with O_EXCL, and removed
// whatever ends the body early (an error, a KeyboardInterrupt, a C++ exception). Once the body
// returns, the file object is closed, the new file fsynced and renamed over the target, and the
// folder fsynced.
//
// A file the process may write in a folder it may not (or another user's file whose owner a new file
// could not keep) cannot be replaced by a rename. It is still written, as before: the body writes into
// an anonymous memory file, and only once it returned whole is that written over the target from its
// start, cut to length and fsynced. A failing body, encoding or interrupt still leaves the old file
// intact there; only a failure of those final writes themselves can leave it part written.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "kit/capi.hpp"
#include "kit/context.hpp"

namespace kit {
namespace py = pybind11;

namespace detail {

// `path` (text, bytes or PathLike) as the bytes the file system sees, converted as open() converts it.
inline std::string path_bytes(py::handle path) {
  PyObject *bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

// The OSError subclass of `error` naming `path`, as open() raises it.
[[noreturn]] inline void raise_path_error(int error, py::handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// The file a path names, found as open() finds it: symbolic links of the last component followed.
struct ReplacedFile {
  std::string folder, name;
  bool plain = true;    // a regular file, or nothing yet: there is a file to replace or to create
  bool exists = false;  // `info` holds the regular file's status
  struct stat info {};
};

constexpr int kMaxLinkHops = 40;  // the kernel's own bound before ELOOP

inline std::string link_text(const std::string &link, py::handle original) {
  std::string text(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), &text[0], text.size());
    if (n < 0) raise_path_error(errno, original);
    if (static_cast<size_t>(n) < text.size()) return text.substr(0, static_cast<size_t>(n));
    text.resize(text.size() * 2);
  }
}

inline ReplacedFile find_replaced_file(std::string path, py::handle original) {
  for (int hops = 0;; ++hops) {
    ReplacedFile found;
    size_t slash = path.rfind('/');
    found.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    found.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (found.name.empty() || found.name == "." || found.name == "..") {
      found.plain = false;  // a folder: open() gives the error
      return found;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) raise_path_error(errno, original);
      return found;  // made new; a missing folder is refused when it is opened
    }
    if (S_ISLNK(st.st_mode)) {
      if (hops == kMaxLinkHops) raise_path_error(ELOOP, original);
      std::string target = link_text(path, original);
      path = target[0] == '/' ? target : found.folder + "/" + target;  // relative to the link's folder
      continue;
    }
    found.plain = S_ISREG(st.st_mode);
    found.exists = found.plain;
    found.info = st;
    return found;
  }
}

// A short, hidden, unique name beside `name`: the name's first bytes (cut between characters), so a
// name near the file system's limit still leaves room for the rest.
inline std::string temporary_name(const std::string &name) {
  static std::atomic<unsigned long> counter{0};
  size_t cut = std::min<size_t>(name.size(), 64);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return "." + name.substr(0, cut) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// One replacement of a file: the new file beside it (or, where a rename cannot replace it, an
// anonymous memory file copied over it at the end), the file object the body writes through, and the
// commit. Whatever has not been committed is removed when it goes.
class Replacement {
 public:
  // `path` is kept as os.fspath(path), as open() names its file and its errors.
  Replacement(py::handle path, const char *mode)
      : path_(checked(PyOS_FSPath(path.ptr()))), mode_(mode), target_(find_replaced_file(path_bytes(path_), path_)) {}

  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  ~Replacement() {
    if (!temporary_.empty()) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    if (file_) close_quietly();
    for (int fd : {fd_, folder_fd_})
      if (fd >= 0) ::close(fd);
  }

  // False for a path that names no plain file (a device, a fifo, a folder): open() writes it in place.
  bool replaceable() const { return target_.plain; }

  // Makes the new file (or the memory file) with the errors open(path, mode) would meet, and returns the
  // interpreter's file object over it, looking as if opened by `path`.
  py::object open_file() {
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      error = prepare();
    }
    if (error) raise_path_error(error, path_);
    static auto *open = new py::object(py::module_::import("builtins").attr("open"));
    file_ = (*open)(fd_, mode_, py::arg("closefd") = false);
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
      error = in_place_ ? copy_over_target() : rename_over_target();
    }
    if (error) raise_path_error(error, path_);
  }

 private:
  // Opens the folder and makes the new file; 0 or the errno that open() would have met.
  int prepare() {
    std::string full = target_.folder + "/" + target_.name;
    if (target_.exists) {
      // Replacing a file needs no write permission on it: ask as open(path, "w") would.
      int probe = ::open(full.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (probe < 0) return errno;
      ::close(probe);
    }
    folder_fd_ = ::open(target_.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return errno;
    for (int attempt = 0; fd_ < 0; ++attempt) {
      std::string name = temporary_name(target_.name);
      fd_ = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     target_.exists ? 0600 : 0666);
      if (fd_ >= 0) {
        temporary_ = name;
      } else if (errno != EEXIST || attempt == 1000) {
        if ((errno == EACCES || errno == EPERM) && target_.exists) return write_in_memory_first();
        return errno;
      }
    }
    return target_.exists ? keep_owner_and_mode() : 0;
  }

  // The new file takes the old one's owner, group and permission bits before anything is written.
  // An owner a new file cannot take (another user's file, writable to this one) is kept by writing in place.
  int keep_owner_and_mode() {
    struct stat made;
    if (::fstat(fd_, &made) != 0) return errno;
    const struct stat &old = target_.info;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
      if (errno != EPERM) return errno;
      discard_new_file();
      return write_in_memory_first();
    }
    return ::fchmod(fd_, old.st_mode & 0777) != 0 ? errno : 0;
  }

  int write_in_memory_first() {
    in_place_ = true;
    fd_ = ::memfd_create("replacement", MFD_CLOEXEC);
    return fd_ < 0 ? errno : 0;
  }

  void discard_new_file() {
    ::unlinkat(folder_fd_, temporary_.c_str(), 0);
    temporary_.clear();
    ::close(fd_);
    fd_ = -1;
  }

  int rename_over_target() {
    if (::fsync(fd_) != 0) return errno;
    if (::renameat(folder_fd_, temporary_.c_str(), folder_fd_, target_.name.c_str()) != 0) return errno;
    temporary_.clear();
    return sync_folder();
  }

  // The rename is on disk once the folder is. A file system that cannot sync a folder (or a folder this
  // process may not read) is left as it is; a failing disk is reported.
  int sync_folder() {
    int folder = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    int error = ::fsync(folder) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
    ::close(folder);
    return error;
  }

  int copy_over_target() {
    int target = ::openat(folder_fd_, target_.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target < 0) return errno;
    int error = copy_all(fd_, target);
    if (!error && ::fsync(target) != 0) error = errno;
    if (::close(target) != 0 && !error) error = errno;
    return error;
  }

  // Writes the whole of `source` over `target` from its start, then cuts `target` to that length.
  static int copy_all(int source, int target) {
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(source, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t written = ::pwrite(target, buffer + done, static_cast<size_t>(n - done), offset + done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        done += written;
      }
      offset += n;
    }
    return ::ftruncate(target, offset) != 0 ? errno : 0;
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
  ReplacedFile target_;
  std::string temporary_;
  int folder_fd_ = -1, fd_ = -1;
  bool in_place_ = false;
};

}  // namespace detail

// `with open(path, mode) as file: return body(file)` for a file a user keeps (mode "w" or "wb"): the
// body writes into a new file beside `path`, which replaces it once the body returned (see the top).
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

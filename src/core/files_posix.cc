// The file layer on POSIX: descriptors, opened relative to a folder's descriptor where a
// path must not be looked up again.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/files_native.h"

namespace ml {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

Error os_error(int err) { return Error{os_error_text(err), ErrorKind::storage}; }

// How a file is opened: without waiting (a named pipe without a writer, a device would
// hold the open for ever), and never as the process's terminal.
constexpr int kNoWait = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kReadOpen = O_RDONLY | kNoWait;

// `fd`, just opened with kNoWait, kept when it is a regular file (its status in `st`)
// and closed otherwise, anything else refused as `not_regular`. The check is made on
// the opened descriptor, so it is about the very file then read, and only then are
// reads and writes made blocking again.
Result<int> regular_or_close(int fd, struct stat& st, ErrorKind not_regular) {
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file", not_regular};
  }
  const int now = ::fcntl(fd, F_GETFL);
  if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  return fd;
}

// Opens `path` (relative to the folder `dir`) with `flags` when, links followed unless
// `flags` has O_NOFOLLOW, it is a regular file; its status in `st`.
Result<int> open_regular(const fs::path& path, struct stat& st, int dir = AT_FDCWD,
                         int flags = O_RDONLY) {
  const int fd = ::openat(dir, path.c_str(), flags | kNoWait);
  if (fd < 0) return os_error(errno);
  return regular_or_close(fd, st, ErrorKind::storage);
}

// Creates `path` new and empty for writing: whatever stands at its name is removed
// first (a link itself, never what it leads to), and the open makes a new file or
// fails, so it never writes through a link nor opens a named pipe. Error: the
// operating system's text (that of the removal for a folder in its place).
Result<int> create_new(int dir, const char* path) {
  if (::unlinkat(dir, path, 0) != 0 && errno != ENOENT) return os_error(errno);
  const int fd = ::openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  return fd;
}

// Gives the bytes from the descriptor's position to its end to `take`, piece by piece,
// memory not growing with them; how many there were. More than `max` fails (storage)
// before the piece that passes it is given.
constexpr size_t kPiece = 256 * 1024;
Result<std::uint64_t> read_rest(int fd, std::uint64_t max,
                                const std::function<void(std::string_view)>& take) {
  // One buffer per thread, reused: planning reads thousands of small files in a row.
  static thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  std::uint64_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n == 0) return seen;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    seen += static_cast<std::uint64_t>(n);
    if (seen > max) return Error{"the file grew while it was read", ErrorKind::storage};
    take(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

}  // namespace

void close_handle(std::intptr_t handle) noexcept {
  if (handle != kNoHandle) ::close(fd_of(handle));
}

void sync_folder(std::intptr_t folder) noexcept { (void)::fsync(fd_of(folder)); }

Result<std::string> read_whole_file(const fs::path& path) {
  struct stat st;
  auto opened = open_regular(path, st);
  if (!opened) return opened.failure();
  const int fd = *opened;
  std::string out;
  // One buffer of the file's size; a file that grows meanwhile is read to its end.
  if (st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + (1 << 16));
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

Status write_file_atomic(const fs::path& dest, const fs::path& tmp, std::string_view bytes,
                         bool durable) {
  auto created = create_new(AT_FDCWD, tmp.c_str());
  if (!created) return created.failure();
  const int fd = *created;
  Status st = write_all(fd, bytes);
  if (st.ok() && durable && ::fsync(fd) != 0) st = os_error(errno);
  if (::close(fd) != 0 && st.ok()) st = os_error(errno);
  if (!st.ok()) return st;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return os_error(errno);
  if (durable) sync_directory(dest.has_parent_path() ? dest.parent_path() : fs::path("."));
  return Unit{};
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void sync_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_file(const fs::path& path) noexcept { (void)::unlink(path.c_str()); }

Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Status read_file_pieces(const fs::path& path, std::uint64_t expected,
                        const std::function<void(std::string_view)>& take) {
  struct stat st;
  auto opened = open_regular(path, st);
  if (!opened) return opened.failure();
  const int fd = *opened;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (static_cast<std::uint64_t>(st.st_size) != expected)
    return Error{"not a file of the expected size", ErrorKind::storage};
  if (expected > kPiece) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto seen = read_rest(fd, expected, take);
  if (!seen) return seen.failure();
  if (*seen != expected) return Error{"the file shrank while it was read", ErrorKind::storage};
  return Unit{};
}

Result<FileReader> FileReader::open(const fs::path& path) {
  struct stat st;
  auto opened = open_regular(path, st);
  if (!opened) return opened.failure();
  const int fd = *opened;
  FileReader reader(fd, 0);  // closes the descriptor on every way out
  reader.size_ = static_cast<std::uint64_t>(st.st_size);
  // Served files are read once from start to end: let the kernel read ahead further.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

Result<std::size_t> FileReader::read_at(std::uint64_t offset, char* out, std::size_t max) const {
  if (offset >= size_ || max == 0) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>(max, size_ - offset);
  for (;;) {
    const ssize_t n =
        ::pread(fd_of(handle_), out, static_cast<size_t>(want), static_cast<off_t>(offset));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error{"the file shrank while it was read", ErrorKind::storage};
    if (errno != EINTR) return os_error(errno);
  }
}

Result<TempFile> TempFile::create(const fs::path& tmp) {
  std::error_code ec;
  if (tmp.has_parent_path()) {
    fs::create_directories(tmp.parent_path(), ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
  }
  auto created = create_new(AT_FDCWD, tmp.c_str());
  if (!created) return created.failure();
  return TempFile(*created, tmp);
}

Status TempFile::append(std::string_view bytes) { return write_all(fd_of(handle_), bytes); }

Status TempFile::sync() {
  if (handle_ != kNoHandle && ::fsync(fd_of(handle_)) != 0) return os_error(errno);
  return Unit{};
}

Status TempFile::commit(const fs::path& dest) {
  const std::intptr_t fd = handle_;
  handle_ = kNoHandle;
  if (fd != kNoHandle && ::close(fd_of(fd)) != 0) return os_error(errno);
  const int dir = dir_ != kNoHandle ? fd_of(dir_) : AT_FDCWD;
  if (::renameat(dir, path_.c_str(), dir, dest.c_str()) != 0) return os_error(errno);
  path_.clear();
  close_handle(dir_);
  dir_ = kNoHandle;
  return Unit{};
}

void TempFile::keep() noexcept {
  close_handle(handle_);
  handle_ = kNoHandle;
  path_.clear();
  close_handle(dir_);
  dir_ = kNoHandle;
}

void TempFile::abandon() noexcept {
  close_handle(handle_);
  handle_ = kNoHandle;
  if (!path_.empty())
    (void)::unlinkat(dir_ != kNoHandle ? fd_of(dir_) : AT_FDCWD, path_.c_str(), 0);
  path_.clear();
  close_handle(dir_);
  dir_ = kNoHandle;
}

Result<Folder> Folder::open(const fs::path& path, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Folder(fd);
}

Result<std::optional<Folder>> Folder::enter(std::string_view name, bool create) const {
  const std::string n(name);
  for (int tries = 0;; ++tries) {
    const int fd =
        ::openat(fd_of(handle_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<Folder>(Folder(fd));
    const int e = errno;
    if (is_link(name)) return Error{n + ": a link", ErrorKind::bad_path};
    if (e != ENOENT) return os_error(e);
    if (!create) return std::optional<Folder>();
    // Made here, then opened by the same rule: whatever stands there by then is checked.
    if (::mkdirat(fd_of(handle_), n.c_str(), 0755) != 0 && (errno != EEXIST || tries > 0))
      return os_error(errno);
  }
}

bool Folder::is_link(std::string_view name) const {
  struct stat st;
  return ::fstatat(fd_of(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

Status Folder::remove(std::string_view name) const {
  if (::unlinkat(fd_of(handle_), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return os_error(errno);
  return Unit{};
}

Result<TempFile> Folder::create_temp(std::string_view name) const {
  const std::string n(name);
  // O_EXCL with O_NOFOLLOW: only a new file of this name is ever written.
  auto created = create_new(fd_of(handle_), n.c_str());
  if (!created) return created.failure();
  const int fd = *created;
  const int dir = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    const int e = errno;
    ::close(fd);
    (void)::unlinkat(fd_of(handle_), n.c_str(), 0);
    return os_error(e);
  }
  return TempFile(fd, n, dir);
}

Result<FileReader> Folder::open_file(std::string_view name) const {
  const std::string n(name);
  const int fd = ::openat(fd_of(handle_), n.c_str(), kReadOpen | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || is_link(name)) return Error{n + ": a link", ErrorKind::bad_path};
    if (e == ENOENT || e == ENOTDIR) return Error{os_error_text(e), ErrorKind::not_found};
    return os_error(e);
  }
  struct stat st;
  auto opened = regular_or_close(fd, st, ErrorKind::not_found);
  if (!opened) return opened.failure();
  FileReader reader(fd, static_cast<std::uint64_t>(st.st_size));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

std::optional<Result<FileReader>> Folder::open_file_beneath(std::string_view rel) const {
  // openat2 (Linux 5.6) resolves the whole path in the kernel, refusing a link anywhere
  // and any step outside this folder: one call instead of one per folder. A kernel or a
  // sandbox without it answers ENOSYS or EPERM once, and the walk is used from then on.
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = kReadOpen | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  const long fd = ::syscall(SYS_openat2, fd_of(handle_), path.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int e = errno;
    // A missing folder on the way or a missing file: what the walk would answer too.
    if (e == ENOENT) return Result<FileReader>(Error{os_error_text(e), ErrorKind::not_found});
    if (e == ENOSYS || e == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct stat st;
  auto opened = regular_or_close(static_cast<int>(fd), st, ErrorKind::not_found);
  if (!opened) return std::nullopt;
  FileReader reader(*opened, static_cast<std::uint64_t>(st.st_size));
  (void)::posix_fadvise(*opened, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Result<FileReader>(std::move(reader));
}

Result<TempFile> Folder::resume_temp(std::string_view name, std::uint64_t max,
                                     const std::function<void(std::string_view)>& take) const {
  const std::string n(name);
  struct stat st;
  auto opened = open_regular(n, st, fd_of(handle_), O_RDWR | O_NOFOLLOW);
  if (!opened) return opened.failure();
  const int fd = *opened;
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    ::close(fd);
    return Error{"larger than it may be", ErrorKind::storage};
  }
  const int dir = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  TempFile file(fd, n, dir);
  if (auto read = read_rest(fd, max, take); !read) {
    file.keep();  // left as it is: the caller decides what becomes of it
    return read.failure();
  }
  return file;
}

Result<std::string> Folder::read_file(std::string_view name, std::size_t max) const {
  struct stat st;
  auto opened = open_regular(std::string(name), st, fd_of(handle_), O_RDONLY | O_NOFOLLOW);
  if (!opened) return opened.failure();
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{*opened};
  if (static_cast<std::uint64_t>(st.st_size) > max)
    return Error{"larger than it may be", ErrorKind::storage};
  std::string out;
  if (auto read = read_rest(closer.fd, max, [&](std::string_view piece) { out.append(piece); }); !read)
    return read.failure();
  return out;
}

std::optional<std::uint64_t> Folder::file_size(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_of(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Status Folder::move_to(std::string_view name, const Folder& to, std::string_view new_name) const {
  const std::string from(name);
  // Whoever can put a link here can put it in `to` as well: the check keeps the
  // application from placing one itself, it guards no race.
  if (!file_size(name)) return Error{from + ": not a regular file", ErrorKind::storage};
  if (::renameat(fd_of(handle_), from.c_str(), fd_of(to.handle_), std::string(new_name).c_str()) != 0)
    return os_error(errno);
  return Unit{};
}

Status Folder::remove_folder(std::string_view name) const {
  if (::unlinkat(fd_of(handle_), std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return os_error(errno);
  return Unit{};
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  // flock belongs to the open file description: a second open of the same file, in
  // this process or another, is refused, and closing the descriptor releases it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<FileLock>();
    return os_error(e);
  }
}

}  // namespace ml

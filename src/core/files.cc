#include "core/files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace ml {

std::string os_error_text(int err) { return std::system_category().message(err); }

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno), ErrorKind::storage};
  std::string out;
  struct stat st;
  // One buffer of the file's size; a file that grows meanwhile is read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + (1 << 16));
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error{os_error_text(e), ErrorKind::storage};
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno), ErrorKind::storage};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

Error os_error(int err) { return Error{os_error_text(err), ErrorKind::storage}; }

}  // namespace

Status write_file_atomic(const fs::path& dest, const fs::path& tmp, std::string_view bytes,
                         bool durable) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{os_error_text(errno), ErrorKind::storage};
  Status st = write_all(fd, bytes);
  if (st.ok() && durable && ::fsync(fd) != 0) st = Error{os_error_text(errno), ErrorKind::storage};
  if (::close(fd) != 0 && st.ok()) st = Error{os_error_text(errno), ErrorKind::storage};
  if (!st.ok()) return st;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Error{os_error_text(errno), ErrorKind::storage};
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

void remove_file(const fs::path& path) noexcept { (void)::unlink(path.c_str()); }

Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Status read_file_pieces(const fs::path& path, std::uint64_t expected,
                        const std::function<void(std::string_view)>& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected)
    return Error{"not a file of the expected size", ErrorKind::storage};
  constexpr size_t kPiece = 256 * 1024;
  if (expected > kPiece) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread, reused: planning reads thousands of small files in a row.
  static thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  std::uint64_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    seen += static_cast<std::uint64_t>(n);
    if (seen > expected) return Error{"the file grew while it was read", ErrorKind::storage};
    take(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  if (seen != expected) return Error{"the file shrank while it was read", ErrorKind::storage};
  return Unit{};
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
  other.size_ = 0;
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileReader> FileReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  FileReader reader(fd, 0);  // closes the descriptor on every way out
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file", ErrorKind::storage};
  reader.size_ = static_cast<std::uint64_t>(st.st_size);
  // Served files are read once from start to end: let the kernel read ahead further.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

Result<std::size_t> FileReader::read_at(std::uint64_t offset, char* out, std::size_t max) const {
  if (offset >= size_ || max == 0) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>(max, size_ - offset);
  for (;;) {
    const ssize_t n = ::pread(fd_, out, static_cast<size_t>(want), static_cast<off_t>(offset));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error{"the file shrank while it was read", ErrorKind::storage};
    if (errno != EINTR) return os_error(errno);
  }
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

Result<TempFile> TempFile::create(const fs::path& tmp) {
  std::error_code ec;
  if (tmp.has_parent_path()) {
    fs::create_directories(tmp.parent_path(), ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  return TempFile(fd, tmp);
}

Status TempFile::append(std::string_view bytes) { return write_all(fd_, bytes); }

Status TempFile::commit(const fs::path& dest) {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
  if (::rename(path_.c_str(), dest.c_str()) != 0) return os_error(errno);
  path_.clear();
  return Unit{};
}

void TempFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

bool is_safe_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  return true;
}

bool is_confined_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.size() >= 2 && rel[1] == ':') return false;  // drive prefix "C:"
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (seg == "..") return false;
    for (char c : seg)
      if (c == '\\' || c == '\0') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  // flock belongs to the open file description: a second open of the same file, in
  // this process or another, is refused, and closing the descriptor releases it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error{os_error_text(errno), ErrorKind::storage};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<FileLock>();
    return Error{os_error_text(e), ErrorKind::storage};
  }
}

}  // namespace ml

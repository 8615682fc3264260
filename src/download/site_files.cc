// Where downloaded files live under the site directory, and whether a copy is right.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/hash.h"
#include "download/fetch.h"

namespace ml {

std::optional<std::string> ext_local_path(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const size_t q = rest.find('?');
  std::string path = "_ext/";
  path += rest.substr(0, q);
  if (q != std::string_view::npos) {
    path += "@q";
    path += content_hash(rest.substr(q + 1)).substr(0, 12);
  }
  if (!path.empty() && path.back() == '/') path += "index";
  return path;
}

std::string temp_path_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string out(path);
  if (dot != std::string_view::npos && dot > name_start) {
    out.resize(dot + 1);
    out += "part~";
  } else {
    out += ".part~";
  }
  return out;
}

bool exists_in_site(const std::filesystem::path& site_dir, std::string_view rel) {
  if (!is_confined_relative_path(rel)) return false;
  struct stat st;
  return ::stat((site_dir / std::string(rel)).c_str(), &st) == 0;
}

bool verify_file(const std::filesystem::path& site_dir, std::string_view rel,
                 std::uint64_t size, std::string_view hash) {
  if (!is_confined_relative_path(rel)) return false;
  const int fd = ::open((site_dir / std::string(rel)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // A length that differs settles the answer without reading a byte.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  constexpr size_t kPiece = 256 * 1024;
  if (size > kPiece) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread, reused: planning verifies thousands of small files in a row.
  static thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  Sha256 digest;
  std::uint64_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    seen += static_cast<std::uint64_t>(n);
    if (seen > size) return false;  // the file grew while it was read
    digest.update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return seen == size && digest.hex().substr(0, kContentHashLength) == hash;
}

}  // namespace ml

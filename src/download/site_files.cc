// Where downloaded files live under the site directory, and whether a copy is right.
#include "core/files.h"
#include "core/hash.h"
#include "download/fetch.h"
#include "serve/serve.h"

namespace ml {

std::optional<std::string> ext_local_path(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const size_t q = rest.find('?');
  std::string path = "_ext/";
  path += rest.substr(0, q);
  if (q != std::string_view::npos) path += ext_query_mark(rest.substr(q + 1));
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
  std::error_code ec;
  return std::filesystem::exists(site_dir / std::string(rel), ec);
}

bool verify_file(const std::filesystem::path& site_dir, std::string_view rel,
                 std::uint64_t size, std::string_view hash) {
  if (!is_confined_relative_path(rel)) return false;
  // A length that differs settles the answer without reading a byte.
  Sha256 digest;
  const Status read = read_file_pieces(site_dir / std::string(rel), size,
                                       [&](std::string_view piece) { digest.update(piece); });
  return read.ok() && digest.hex().substr(0, kContentHashLength) == hash;
}

}  // namespace ml

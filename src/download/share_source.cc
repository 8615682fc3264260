// Where a source the user names is, as an origin the download engine reads from.
#include <filesystem>

#include "core/path_rules.h"
#include "core/text.h"
#include "core/url.h"
#include "download/share.h"

namespace ml {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> source_origin(std::string_view source) {
  std::string s(source);
  if (s.empty()) return Error{"no source given", ErrorKind::bad_argument};
  if (starts_with_nocase(s, "http://") || starts_with_nocase(s, "https://"))
    return without_trailing_slashes(std::move(s));
  if (starts_with_nocase(s, "file://")) {
    if (s.size() < 8 || s[7] != '/')
      return Error{"`" + s + "`: a file URL must name an absolute folder", ErrorKind::bad_argument};
    return without_trailing_slashes(request_url(s));
  }
  if (s.find("://") != std::string::npos)
    return Error{"`" + s + "`: not a folder or an http(s) address", ErrorKind::bad_argument};
  const std::filesystem::path path = utf8_path(s);
  if (!path.is_absolute())
    return Error{"`" + s + "`: not an absolute folder path", ErrorKind::bad_argument};
  static constexpr ByteSet kKept = kUnreservedBytes | bytes_of("/");
  // The URL's form of the folder: UTF-8, forward slashes, and a drive after a slash of
  // its own ("C:\x" is "/C:/x", whose colon is escaped like any other).
  const std::u8string generic = path.lexically_normal().generic_u8string();
  std::string folder = without_trailing_slashes(std::string(generic.begin(), generic.end()));
  if (!folder.starts_with("/")) folder.insert(0, "/");
  return "file://" + percent_encode(folder, kKept);
}

}  // namespace ml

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

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// A network address typed without its scheme: a host with a port ("192.168.1.20:8000",
// "school-pc:8000"), or four dotted numbers ("192.168.1.20"), then perhaps a path. Neither
// can be a folder path: those start with "/", a drive ("C:\") or "\\".
bool is_bare_address(std::string_view s) {
  const std::string_view head = s.substr(0, s.find('/'));
  if (const auto colon = head.find(':'); colon != std::string_view::npos) {
    const std::string_view port = head.substr(colon + 1);
    return colon > 0 && all_of(head.substr(0, colon), is_host_byte) && port.size() <= 5 &&
           all_of(port, is_digit);
  }
  int parts = 0;
  for (std::string_view rest = head;; ++parts) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.size() > 3 || !all_of(part, is_digit)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3;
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
  if (is_bare_address(s)) return without_trailing_slashes("http://" + s);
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

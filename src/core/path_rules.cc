#include "core/path_rules.h"

#include <cstdint>

#include "core/text.h"

namespace ml {

namespace {

// A byte no Windows name holds besides the separators and ':': a control character
// (NUL included) or one of the characters its file names refuse.
bool unnamable_byte(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' ||
         c == '*' || c == '?';
}

// The segment rule of is_safe_path_segment; "." and ".." fail it by their final dot.
bool segment_ok(std::string_view seg) {
  if (seg.empty()) return false;
  for (char c : seg)
    if (c == '/' || c == '\\' || c == ':' || unnamable_byte(c)) return false;
  if (seg.back() == '.' || seg.back() == ' ') return false;
  return !names_device(seg);
}

// "host:port", the host of an external file's URL as its local name keeps it: that
// name is the URL's host and path unchanged, and libraries already hold files named
// so. Taken only as a folder with more below it, never as the last segment: Windows
// refuses such a folder outright, while a file "host:port" would be the stream "port"
// of the file "host". Not at the start either, where it would read as a drive.
bool is_host_with_port(std::string_view seg) {
  const size_t colon = seg.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = seg.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return segment_ok(seg.substr(0, colon));
}

// The whole authority of an external file's URL, "[user[:password]@]host[:port]", which
// its local name keeps as the URL spells it, under the same terms as "host:port".
bool is_url_authority(std::string_view seg) {
  std::string_view host = seg;
  if (const size_t at = seg.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = seg.substr(0, at);
    for (char c : userinfo)
      if (c == '\\' || unnamable_byte(c)) return false;
    host = seg.substr(at + 1);
  }
  return segment_ok(host) || is_host_with_port(host);
}

// One run of code points that lower-cases by one offset: every code point from `first`
// to `last` (step 1), or every other one starting at `first` (step 2, upper and lower
// case alternating).
struct CaseRun {
  char32_t first, last;
  int delta;
  int step;
};

// The simple lower case of the cased letters of Latin-1, Latin Extended-A and
// Additional, Greek, Cyrillic, Armenian and full-width Latin. U+0130 (capital I with
// dot) is left alone: Windows keeps it apart from "i". Final sigma and long s join
// sigma and "s", as Windows's comparison, by upper case, takes them.
constexpr CaseRun kCaseRuns[] = {
    {0x00C0, 0x00D6, 32, 1},   {0x00D8, 0x00DE, 32, 1},   {0x0100, 0x012F, 1, 2},
    {0x0132, 0x0137, 1, 2},    {0x0139, 0x0148, 1, 2},    {0x014A, 0x0177, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017E, 1, 2},    {0x017F, 0x017F, -268, 1},
    {0x0386, 0x0386, 38, 1},   {0x0388, 0x038A, 37, 1},   {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},   {0x0391, 0x03A1, 32, 1},   {0x03A3, 0x03AB, 32, 1},
    {0x03C2, 0x03C2, 1, 1},    {0x03D8, 0x03EF, 1, 2},    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},   {0x0460, 0x0481, 1, 2},    {0x048A, 0x04BF, 1, 2},
    {0x04C0, 0x04C0, 15, 1},   {0x04C1, 0x04CE, 1, 2},    {0x04D0, 0x052F, 1, 2},
    {0x0531, 0x0556, 48, 1},   {0x1E00, 0x1E95, 1, 2},    {0x1EA0, 0x1EFF, 1, 2},
    {0xFF21, 0xFF3A, 32, 1},
};

char32_t fold_code_point(char32_t cp) {
  for (const CaseRun& run : kCaseRuns)
    if (cp >= run.first && cp <= run.last && (cp - run.first) % run.step == 0)
      return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
  return cp;
}

}  // namespace

bool names_device(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (equals_nocase(stem, device)) return true;
  if (stem.size() < 4 || !(equals_nocase(stem.substr(0, 3), "com") ||
                           equals_nocase(stem.substr(0, 3), "lpt")))
    return false;
  const std::string_view number = stem.substr(3);
  // A digit, or the superscript one, two or three that Windows takes as one.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

bool is_safe_path_segment(std::string_view name) { return segment_ok(name); }

bool is_confined_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    const size_t end = rel.find('/', start);
    const std::string_view seg =
        rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    const bool ext_host = index == 1 && rel.starts_with("_ext/") && end != std::string_view::npos;
    // ".." fails the segment rule, as every name ending in "." does.
    if (!seg.empty() && seg != "." && !segment_ok(seg) && !(ext_host && is_url_authority(seg)))
      return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string path_fold(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const auto* end = p + path.size();
  while (p < end) {
    const int len = utf8_sequence(p, end);
    if (len == 1) {
      out += ascii_lower(static_cast<char>(*p));
    } else if (len < 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(-len));
    } else {
      char32_t cp = p[0] & (0xFF >> (len + 1));
      for (int i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
      append_utf8(out, fold_code_point(cp));
    }
    p += len < 0 ? -len : len;
  }
  return out;
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace ml

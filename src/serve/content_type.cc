// The response shape and the content type of a served path.
#include <string>
#include <string_view>

#include "core/text.h"
#include "serve/serve.h"

namespace ml {

// Leaves `file` null, so `body` is what gets sent; for a streamed file the router passes an empty
// body and sets `file` afterwards. Room for four headers covers the two written here and the two
// the router may add for other origins.
SchemeResponse make_response(int status, std::string content_type, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.headers.reserve(4);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(body);
  return r;
}

namespace {

struct TypeRow {
  std::string_view extension;
  const char* type;
};

// Extensions are in lower case and without the dot, as the lookup compares them. The type also
// decides the handling: the router reads HTML, JavaScript and CSS whole and rewrites them, and
// streams the rest.
constexpr TypeRow kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"vtt", "text/vtt"},
};

}  // namespace

// Font stylesheets come without an extension ("css2?family=…"), and so do many CDN
// module paths; the host decides for them.
std::string content_type_for(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = ascii_lower(c);
  if (lower.find(std::string(FONT_CSS_HOST) + "/") != std::string::npos)
    return "text/css; charset=utf-8";
  std::string_view segment(lower);
  // Only the last segment may supply the extension; otherwise the dot in "cdn.jsdelivr.net/npm/x"
  // would yield "net/npm/x".
  if (size_t slash = segment.rfind('/'); slash != std::string_view::npos)
    segment.remove_prefix(slash + 1);
  if (size_t dot = segment.rfind('.'); dot != std::string_view::npos) {
    std::string_view extension = segment.substr(dot + 1);
    for (const TypeRow& row : kTypes)
      if (row.extension == extension) return row.type;
  }
  if (lower.find(std::string(CDN_HOST) + "/") != std::string::npos)
    return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ml

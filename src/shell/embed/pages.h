#pragma once
// The application's own pages, compiled into the executable compressed and handed
// out decompressed. Both window shells serve them from here.
#include <optional>
#include <string>
#include <string_view>

namespace ml {

struct EmbeddedPage {
  std::string content_type;
  std::string bytes;
};

// The page at `path` ("/index.html", "app.js", "/fonts/latin.woff2"; a query or
// fragment is ignored; "" and "/" mean "/index.html"). Only the embedded names
// match, so no path reaches the file system. nullopt for any other path.
std::optional<EmbeddedPage> lookup_page(std::string_view path);

}  // namespace ml

/*
 * Reduces a request path to a bare relative name, scans the embedded table for it and inflates the
 * match into a new buffer.
 */
#include "shell/embed/pages.h"

#include <zlib.h>

#include <cstring>

#include "serve/serve.h"
#include "shell/embed/pages_data.h"

namespace ml {

std::optional<EmbeddedPage> lookup_page(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const pages_data::EmbeddedFile* f = pages_data::kFiles; f->name; ++f) {
    if (path != f->name) continue;
    EmbeddedPage page{content_type_for(f->name), std::string(f->size, '\0')};
    // Holds the buffer's capacity going in and the byte count produced coming out, so a stream
    // shorter than its table entry is refused.
    uLongf size = static_cast<uLongf>(f->size);
    int rc = uncompress(reinterpret_cast<Bytef*>(page.bytes.data()), &size, f->compressed,
                        static_cast<uLong>(f->compressed_size));
    if (rc != Z_OK || size != f->size) return std::nullopt;
    return page;
  }
  return std::nullopt;
}

}  // namespace ml

#pragma once
// The table the generator writes: one entry per embedded page, ended by a null name.
#include <cstddef>

namespace ml::pages_data {

struct EmbeddedFile {
  const char* name;                  // relative path, "index.html", "fonts/latin.woff2"
  const unsigned char* compressed;   // zlib stream
  std::size_t compressed_size;
  std::size_t size;                  // bytes after decompression
};

extern const EmbeddedFile kFiles[];

}  // namespace ml::pages_data

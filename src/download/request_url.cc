/*
 * Escapes a URL byte by byte in one pass, so a multi-byte UTF-8 letter becomes one %XX per byte.
 */
#include "download/request_url.h"

namespace ml {

std::string request_url(std::string_view url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  bool in_query = false;
  for (char ch : url) {
    // Unsigned, so bytes from 0x80 up meet the range test and `c >> 4` stays within `hex`.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '?') in_query = true;
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                        (!in_query && (c == '`' || c == '{' || c == '}'));
    if (encode) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace ml

/*
 * Turns bytes in memory into SHA-256 hex in one call, whole or shortened.
 */
#include "core/hash.h"

namespace ml {

std::string digest_hex(const unsigned char* digest, std::size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    // High four bits first: 0x3a gives '3', then 'a'.
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string content_hash(std::string_view bytes) {
  // Twenty hex digits keep the first 10 digest bytes.
  return sha256_hex(bytes).substr(0, kContentHashLength);
}

}  // namespace ml

/*
 * Turns bytes into percent escapes and back in a single pass, with no state kept between calls. A
 * ByteSet steers both directions: it names what the encoder leaves bare and what the decoder
 * leaves escaped. The wire form of a URL is built on the encoder alone, with a stricter set before
 * the first '?' than after it.
 */
#include "core/url.h"

namespace ml {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a request carries as it is: printable ASCII but for '"', '<' and '>', and before
// the query also '`', '{' and '}'.
constexpr ByteSet kQueryBytes = bytes_between(0x21, 0x7E) - bytes_of("\"<>");
constexpr ByteSet kPathBytes = kQueryBytes - bytes_of("`{}");

}  // namespace

std::string percent_encode(std::string_view s, const ByteSet& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a negative char would index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (keep.contains(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, const ByteSet& keep_escaped) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const auto byte = static_cast<unsigned char>(hi * 16 + lo);
        if (keep_escaped.contains(byte)) out.append(s.substr(i, 3));
        else out.push_back(static_cast<char>(byte));
        // Skips the digits, so decoded output is never read again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string request_url(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return percent_encode(url, kPathBytes);
  return percent_encode(url.substr(0, query), kPathBytes) +
         percent_encode(url.substr(query), kQueryBytes);
}

}  // namespace ml

#pragma once
// UTF-8 checks and repair, shared by the paths, the router and the page rewriting; the
// one ASCII case-insensitive compare and the one HTML escaper; the one written form of a
// moment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ml {

// The one reading of a UTF-8 sequence, for the validators, the repair and the strict
// JSON reader alike. At p (p < end): the sequence's length when it is well formed (1
// for ASCII); otherwise minus the length of its maximal invalid subpart, the bytes
// that one U+FFFD stands for. Overlong forms, surrogates and code points past U+10FFFF
// are never well formed. Inline: the strict reader calls it once per non-ASCII letter.
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else return -1;
  const std::ptrdiff_t have = end - p;
  if (have < 2 || p[1] < lo || p[1] > hi) return -1;
  for (int i = 2; i < len; ++i)
    if (i >= have || (p[i] & 0xC0) != 0x80) return -i;
  return len;
}

// `cp` (a Unicode scalar value) appended to `out` in UTF-8, for the readers that decode
// escapes and the folds that rewrite letters alike.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes);

// ASCII letters without case, as the protocols compare their names (header names, URL
// schemes, Windows's device names): every other byte stands for itself, whatever the
// locale, so a UTF-8 name is never folded byte by byte.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// True when `a` and `b` are equal but for the case of ASCII letters.
bool equals_nocase(std::string_view a, std::string_view b);
// True when `s` begins with `prefix` ("http://", "Location:"), ASCII letters compared
// without case.
bool starts_with_nocase(std::string_view s, std::string_view prefix);

// `text` as it stands in HTML, in an element or in a quoted attribute alike: "&", "<",
// ">", '"' and "'" as character references; every other byte as it is.
std::string html_escape(std::string_view text);

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD
// (one replacement per maximal invalid subpart, as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

// The value's text with each ASCII digit written as the Bengali digit.
std::string bengali_digits(std::string_view text);

// A byte count as the pages write it: decimal units (1 KB = 1000 bytes), "২.৪০ GB",
// "১২.৫ MB", never less than "১ KB"; Bengali digits.
std::string size_text(std::uint64_t bytes);

// The current moment in UTC, to the second, in ISO 8601: "2026-12-14T08:15:02Z".
std::string utc_now_iso8601();

// `bytes` in base64 with padding (RFC 4648), as a data: URL carries them.
std::string base64(std::string_view bytes);

}  // namespace ml

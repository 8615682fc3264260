/*
 * Small conversions and checks on bytes and text, with no state shared between calls, so they may
 * be called in any order. Checking and repairing UTF-8 both walk the input with utf8_sequence,
 * whose sign tells a good sequence from a broken one and whose size tells how far to step. The
 * digit and HTML replacements go byte by byte, which keeps other UTF-8 letters whole because their
 * bytes are all 0x80 or above and match no ASCII character. size_text ends in bengali_digits, and
 * starts_with_nocase leaves its comparison to equals_nocase.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <cstdio>

namespace ml {

// Eight ASCII bytes at a time: served text and documents are mostly markup and code.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since p may stand at any alignment.
      std::memcpy(&word, p, 8);
      // The mask holds the top bit of each byte, so zero means eight ASCII bytes, whatever the
      // byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const int n = utf8_sequence(p, end);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const int n = utf8_sequence(p, end);
    if (n > 0) out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    else out.append("\xEF\xBF\xBD");
    // A negative result is a length to skip, never zero, so the loop always advances. For E2 82 41
    // it is -2: one U+FFFD replaces E2 82, and 41 is then read afresh as "A".
    p += n > 0 ? n : -n;
  }
  return out;
}

std::string utc_now_iso8601() {
  // The calendar of std::chrono: the same on every platform, and safe from any thread.
  using namespace std::chrono;
  // The clock is read once, so the date and the time of day belong to the same moment even around
  // midnight.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string bengali_digits(std::string_view text) {
  static constexpr const char* kDigits[] = {"০", "১", "২", "৩", "৪", "৫", "৬", "৭", "৮", "৯"};
  std::string out;
  // A Bengali digit takes three bytes in UTF-8, so this covers a text made of digits alone.
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (c >= '0' && c <= '9') out += kDigits[c - '0'];
    else out.push_back(c);
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  // Rounded half up on the exact value, in whole units of the last digit shown.
  auto fixed = [](std::uint64_t value, std::uint64_t unit, int decimals) {
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    const std::uint64_t step = unit / scale;
    // For 12,450,000 bytes in MB with one decimal, step is 100,000: 124 steps and a remainder of
    // 50,000 round up to 125, shown as 12.5.
    const std::uint64_t n = value / step + (value % step >= step / 2 ? 1 : 0);
    std::string frac = std::to_string(n % scale);
    // Puts back the zeros that to_string drops: 2,050,000,000 bytes give n = 205, whose fraction
    // "5" must read "05".
    frac.insert(0, static_cast<std::size_t>(decimals) - frac.size(), '0');
    return std::to_string(n / scale) + "." + frac;
  };
  std::string text;
  if (bytes >= 1'000'000'000) text = fixed(bytes, 1'000'000'000, 2) + " GB";
  else if (bytes >= 1'000'000) text = fixed(bytes, 1'000'000, 1) + " MB";
  else text = std::to_string(std::max<std::uint64_t>(1, (bytes + 500) / 1000)) + " KB";
  return bengali_digits(text);
}

bool equals_nocase(std::string_view a, std::string_view b) {
  // The loop indexes b by a's length, so the sizes must match first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_nocase(s.substr(0, prefix.size()), prefix);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the "&" of a reference just written is not escaped
  // again; an input of "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through unsigned char, because a negative char would be sign-extended and overwrite the bits
    // of its neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  // One or two bytes are left, padded with zero bits: "M" alone gives "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ml

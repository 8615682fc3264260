#pragma once
// A strict, allocation-light JSON event reader for the library state file.
//
// It accepts exactly the JSON grammar (one value, whitespace only around it; no byte
// order mark, comments, trailing commas, leading zeros, "+" or bare "." in numbers;
// strings in valid UTF-8 without raw control characters, lone surrogates or unknown
// escapes) and reports each value to a handler as it is read, so the caller can build
// its records without a document tree. Nesting is kept on an explicit stack, so deep
// input cannot exhaust the call stack.
//
// The handler returns false from any callback to stop the read:
//   null(), boolean(bool), number_unsigned(std::uint64_t) for a plain non-negative
//   integer that fits 64 bits, number_other() for every other number (signed, with a
//   fraction or an exponent, or too large), string(std::string_view),
//   key(std::string_view), start_object(), end_object(), start_array(), end_array().
// The views passed to string() and key() are valid only during the call.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace ml::strict_json {

namespace detail {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the leading run of bytes that stand for themselves inside a JSON
// string: printable ASCII other than '"' and '\\'. Eight bytes are checked at a time.
inline std::size_t plain_ascii_run(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const char* start = p;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
    const std::uint64_t special = ((v - ones * 0x20) & ~v) |              // a byte below 0x20
                                  ((quote - ones) & ~quote) |             // a '"'
                                  ((backslash - ones) & ~backslash) | v;  // a '\\', or non-ASCII
    if (special & highs) break;
    p += 8;
  }
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

// JSON's two-letter escapes: the letter after the backslash and the byte it stands for.
// "\\/" is read as '/' too, but '/' is never written escaped.
inline constexpr std::pair<char, char> kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};

// The byte that the escape "\\<letter>" stands for; 0 when it is no two-letter escape.
constexpr char unescaped(char letter) {
  if (letter == '/') return '/';
  for (const auto& [l, byte] : kShortEscapes)
    if (l == letter) return byte;
  return 0;
}

// The letter that writes `byte` as a two-letter escape; 0 when it has none.
constexpr char escape_letter(char byte) {
  for (const auto& [l, b] : kShortEscapes)
    if (b == byte) return l;
  return 0;
}

// Reads four hex digits at p.
inline bool read_hex4(const char* p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(p[i]);
    if (v < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

// Reads the string whose opening quote is at p[-1]. On success p is past the closing
// quote and `out` views the decoded text (the input itself when nothing was escaped).
inline bool read_string(const char*& p, const char* end, std::string& scratch,
                        std::string_view& out) {
  const char* start = p;
  bool escaped = false;
  const char* run = p;  // undecoded bytes copied to scratch once an escape appears
  while (p < end) {
    p += plain_ascii_run(p, end);
    if (p >= end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(start, static_cast<std::size_t>(p - start));
      } else {
        scratch.append(run, p);
        out = scratch;
      }
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end));
      if (n < 0) return false;
      p += n;
      continue;
    }
    // An escape.
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    scratch.append(run, p);
    if (end - p < 2) return false;
    const char e = p[1];
    p += 2;
    if (const char byte = unescaped(e)) {
      scratch.push_back(byte);
    } else if (e == 'u') {
      std::uint32_t cp;
      if (!read_hex4(p, end, cp)) return false;
      p += 4;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {             // must pair with a low one
        std::uint32_t lo;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, lo) ||
            lo < 0xDC00 || lo > 0xDFFF)
          return false;
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(scratch, cp);
    } else {
      return false;
    }
    run = p;
  }
  return false;  // no closing quote
}

}  // namespace detail

template <class Handler>
bool parse(std::string_view text, Handler& h) {
  using namespace detail;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::vector<bool> in_object;  // one entry per open container: true for an object
  std::string scratch;
  std::string_view view;

  auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };
  // After "{" or ",": a key, its colon, and whitespace up to the value.
  auto member_key = [&] {
    if (p >= end || *p != '"') return false;
    ++p;
    if (!read_string(p, end, scratch, view) || !h.key(view)) return false;
    skip_ws();
    if (p >= end || *p != ':') return false;
    ++p;
    skip_ws();
    return true;
  };

  skip_ws();
  for (;;) {
    // One value begins at p.
    if (p >= end) return false;
    const char c = *p;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      ++p;
      if (!(object ? h.start_object() : h.start_array())) return false;
      skip_ws();
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        if (!(object ? h.end_object() : h.end_array())) return false;
      } else {
        if (object && !member_key()) return false;
        in_object.push_back(object);
        continue;
      }
    } else if (c == '"') {
      ++p;
      if (!read_string(p, end, scratch, view) || !h.string(view)) return false;
    } else if (c == '-' || is_digit(c)) {
      const bool negative = c == '-';
      if (negative) ++p;
      if (p >= end || !is_digit(*p)) return false;
      std::uint64_t v = 0;
      bool fits = true;
      if (*p == '0') {
        ++p;
      } else {
        while (p < end && is_digit(*p)) {
          const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
          if (v > (UINT64_MAX - d) / 10) fits = false;
          v = v * 10 + d;
          ++p;
        }
      }
      bool plain = !negative && fits;
      if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
        plain = false;
      }
      if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
        plain = false;
      }
      if (!(plain ? h.number_unsigned(v) : h.number_other())) return false;
    } else if (c == 't') {
      if (!literal("true") || !h.boolean(true)) return false;
    } else if (c == 'f') {
      if (!literal("false") || !h.boolean(false)) return false;
    } else if (c == 'n') {
      if (!literal("null") || !h.null()) return false;
    } else {
      return false;
    }

    // The value is complete: close containers until one continues.
    for (;;) {
      skip_ws();
      if (in_object.empty()) return p == end;
      if (p >= end) return false;
      const bool object = in_object.back();
      if (*p == ',') {
        ++p;
        skip_ws();
        if (object && !member_key()) return false;
        break;  // the next value
      }
      if (*p != (object ? '}' : ']')) return false;
      ++p;
      in_object.pop_back();
      if (!(object ? h.end_object() : h.end_array())) return false;
    }
  }
}

}  // namespace ml::strict_json

#pragma once
// Percent-encoding: one encoder and one decoder for every URL the application builds
// or takes apart. Each caller names the bytes that stay as they are; the escapes are
// "%" and two upper-case hex digits.
#include <array>
#include <string>
#include <string_view>

namespace ml {

// A set of byte values, built at compile time.
struct ByteSet {
  std::array<bool, 256> has{};
  constexpr bool contains(unsigned char c) const { return has[c]; }
};

// Exactly the bytes of `chars`.
constexpr ByteSet bytes_of(std::string_view chars) {
  ByteSet s;
  for (char c : chars) s.has[static_cast<unsigned char>(c)] = true;
  return s;
}

// Every byte from `first` to `last`, both included.
constexpr ByteSet bytes_between(unsigned char first, unsigned char last) {
  ByteSet s;
  for (unsigned c = first; c <= last; ++c) s.has[c] = true;
  return s;
}

constexpr ByteSet operator|(ByteSet a, const ByteSet& b) {
  for (unsigned c = 0; c < 256; ++c) a.has[c] = a.has[c] || b.has[c];
  return a;
}

// The bytes of `a` that are not in `b`.
constexpr ByteSet operator-(ByteSet a, const ByteSet& b) {
  for (unsigned c = 0; c < 256; ++c) a.has[c] = a.has[c] && !b.has[c];
  return a;
}

// ASCII letters, digits and "-._~": what a URL carries as it is in every part.
inline constexpr ByteSet kUnreservedBytes = bytes_between('A', 'Z') | bytes_between('a', 'z') |
                                            bytes_between('0', '9') | bytes_of("-._~");

// Every byte outside `keep` becomes "%XY"; the rest are copied.
std::string percent_encode(std::string_view s, const ByteSet& keep);

// "%" and two hex digits (either case) becomes that byte, unless the byte is in
// `keep_escaped`: then the three characters stay as they were written. Any other "%",
// and "+", stay as they are.
std::string percent_decode(std::string_view s, const ByteSet& keep_escaped = {});

// The form of a URL that goes on the wire: the bytes a URL may not carry as they are
// (controls, space, non-ASCII, and '"', '<', '>' anywhere; '`', '{', '}' before the
// query) are encoded, so paths with spaces or Bengali letters reach the server as a
// browser would send them. '%' is left alone: an already encoded URL comes back
// unchanged.
std::string request_url(std::string_view url);

}  // namespace ml

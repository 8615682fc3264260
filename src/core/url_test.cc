/*
 * Checks the encoder, the decoder and the wire form of a URL against a table of exact inputs and
 * outputs, then checks that encoding can be undone for every byte value. Each table row names an
 * operation, which `coded` maps to a function together with its byte set. The sets differ chiefly
 * in whether "/", "%" and non-ASCII bytes stay bare.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

// The sets the application's callers keep: a folder path made a file URL, a path a
// folder's documents name, and nothing at all.
constexpr ByteSet kFolderPath = kUnreservedBytes | bytes_of("/");
// Spaces and non-ASCII bytes stay, but "%" is escaped, so a name that literally contains "%2e"
// becomes "%252e" and decodes back to that name instead of to a dot.
constexpr ByteSet kListedPath = bytes_between(0, 255) - bytes_of("%?#");
constexpr ByteSet kNothing{};

enum class Op { encode_folder, encode_listed, decode, decode_keeping_slash, request };

std::string coded(Op op, std::string_view in) {
  switch (op) {
    case Op::encode_folder: return percent_encode(in, kFolderPath);
    case Op::encode_listed: return percent_encode(in, kListedPath);
    case Op::decode: return percent_decode(in);
    // Keeping "%2F" escaped preserves the difference between a slash inside a name and one that
    // separates names.
    case Op::decode_keeping_slash: return percent_decode(in, bytes_of("/"));
    case Op::request: return request_url(in);
  }
  return {};
}

TEST(Url, encodesAndDecodesByEachCallersRule) {
  struct Case {
    Op op;
    std::string in;
    std::string out;
  };
  // Inputs holding a zero byte are built with an explicit length, since a plain literal would end
  // at that byte.
  const Case cases[] = {
      {Op::encode_folder, "/media/usb/My Books", "/media/usb/My%20Books"},
      {Op::encode_folder, "/media/\xE0\xA6\xAC\xE0\xA6\x87", "/media/%E0%A6%AC%E0%A6%87"},
      {Op::encode_folder, "/a/100%?#x+y", "/a/100%25%3F%23x%2By"},
      {Op::encode_folder, "Az09-._~", "Az09-._~"},
      {Op::encode_folder, std::string("\0\xFF", 2), "%00%FF"},
      {Op::encode_folder, "", ""},
      {Op::encode_listed, "book/c/%2e%2e/a b?x#y", "book/c/%252e%252e/a b%3Fx%23y"},
      {Op::encode_listed, "book/\xE0\xA6\x95.html", "book/\xE0\xA6\x95.html"},

      {Op::decode, "a%20b%2Fc", "a b/c"},
      {Op::decode, "%e0%A6%aC", "\xE0\xA6\xAC"},
      {Op::decode, "a+b", "a+b"},
      {Op::decode, "100%", "100%"},
      {Op::decode, "%4", "%4"},
      {Op::decode, "%zz%4g", "%zz%4g"},
      {Op::decode, "%%41", "%A"},
      {Op::decode, "%2541", "%41"},  // decoded once only
      {Op::decode, "a%00b", std::string("a\0b", 3)},
      {Op::decode_keeping_slash, "p%2Fq%2fr%20s", "p%2Fq%2fr s"},
      {Op::decode_keeping_slash, "%%2F%2e%2E", "%%2F.."},

      {Op::request, "https://h/a b/c.html", "https://h/a%20b/c.html"},
      {Op::request, "https://h/\xE0\xA6\x95.js", "https://h/%E0%A6%95.js"},
      {Op::request, "https://h/a%20b?x={1}", "https://h/a%20b?x={1}"},
      {Op::request, "https://h/{x}`", "https://h/%7Bx%7D%60"},
      {Op::request, "https://h/\"<>?\"<>`? \x7F", "https://h/%22%3C%3E?%22%3C%3E`?%20%7F"},
      {Op::request, "file:///a/b%23c#d", "file:///a/b%23c#d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Compared as whole strings, so the case of hex digits counts: the encoder must write upper
    // case, and an escape the decoder keeps must retain the case it came in.
    EXPECT_EQ(coded(c.op, c.in), c.out);
  }
}

// Every byte, encoded by a rule that encodes "%" itself, decodes to what it was.
TEST(Url, everyByteEncodedDecodesToItself) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // None of these sets contains "%". With a set that kept it, the text "%41" would pass through
  // the encoder unchanged and come back as "A".
  for (const ByteSet* keep : {&kFolderPath, &kUnreservedBytes, &kNothing}) {
    EXPECT_EQ(percent_decode(percent_encode(all, *keep)), all);
  }
}

}  // namespace
}  // namespace ml

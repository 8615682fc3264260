#include "shell/listen/loopback.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/hash.h"
#include "core/text.h"

namespace ml {

namespace {

// What a Range header asks of a file of `size` bytes: all of it (no header, or a unit
// other than bytes), the bytes [from, from + length), or nothing it can give.
struct RangeAsked {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; a number too large for 64 bits reads as the largest there is.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return n;
}

// Several ranges get the one range that covers them all, so that an answer is never
// larger than the file, however often a range is repeated. A range that cannot be
// read, or ends before it starts, refuses the whole header, as does a header none of
// whose ranges begins inside the file.
RangeAsked read_range(std::string_view header, std::uint64_t size) {
  RangeAsked asked;
  header = trim(header);
  if (header.empty()) return asked;
  const std::size_t equals = header.find('=');
  const std::string_view unit = trim(header.substr(0, std::min(equals, header.size())));
  if (equals == std::string_view::npos || unit.size() != 5 || !starts_with_nocase(unit, "bytes"))
    return asked;

  asked.kind = RangeAsked::Kind::unsatisfiable;
  std::uint64_t low = UINT64_MAX, high = 0;  // the bytes [low, high] asked for, inside the file
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    if (!one.empty()) {
      const std::size_t dash = one.find('-');
      if (dash == std::string_view::npos) return {RangeAsked::Kind::unsatisfiable};
      const auto first = dash == 0 ? std::optional<std::uint64_t>() : read_number(one.substr(0, dash));
      const auto last = dash + 1 == one.size() ? std::optional<std::uint64_t>()
                                                : read_number(one.substr(dash + 1));
      if ((dash != 0 && !first) || (dash + 1 != one.size() && !last) || (!first && !last))
        return {RangeAsked::Kind::unsatisfiable};
      if (first && last && *first > *last) return {RangeAsked::Kind::unsatisfiable};
      if (!first) {  // the last `*last` bytes
        if (*last > 0 && size > 0) {
          low = std::min(low, size - std::min(*last, size));
          high = size - 1;
        }
      } else if (*first < size) {
        low = std::min(low, *first);
        high = std::max(high, last ? std::min(*last, size - 1) : size - 1);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (low <= high) asked = {RangeAsked::Kind::part, low, high - low + 1};
  return asked;
}

}  // namespace

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (!random_bytes(bytes, sizeof bytes)) return Error{"no random bytes for the token"};
  return digest_hex(bytes, sizeof bytes);
}

bool same_token(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  // Every byte is looked at, and the differences only gathered, so that the time taken
  // tells nothing of where the first one is.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ = differ | static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

ServerResponse router_answer(SchemeResponse response) {
  ServerResponse answer;
  answer.status = response.status;
  bool typed = false;
  for (auto& [name, value] : response.headers) {
    if (equals_nocase(name, "content-length")) continue;
    typed = typed || equals_nocase(name, "content-type");
    answer.headers.emplace_back(std::move(name), std::move(value));
  }
  if (!typed) answer.headers.emplace(answer.headers.begin(), "Content-Type", "application/octet-stream");
  if (response.file && response.file->size() > 0) {
    answer.length = response.file->size();
    answer.file = std::move(response.file);
  } else {
    answer.text = std::move(response.body);
  }
  return answer;
}

ServerResponse answer_range(const ServerRequest& req, ServerResponse res) {
  if (res.status != 200 || !res.file) return res;
  const std::uint64_t size = res.file->size();
  res.headers.emplace_back("Accept-Ranges", "bytes");
  const RangeAsked asked = read_range(header_value(req, "Range"), size);
  switch (asked.kind) {
    case RangeAsked::Kind::whole:
      return res;
    case RangeAsked::Kind::part:
      res.status = 206;
      res.headers.emplace_back("Content-Range", "bytes " + std::to_string(asked.from) + "-" +
                                                    std::to_string(asked.from + asked.length - 1) +
                                                    "/" + std::to_string(size));
      res.from = asked.from;
      res.length = asked.length;
      return res;
    case RangeAsked::Kind::unsatisfiable:
      res.status = 416;
      res.file.reset();
      res.length = 0;
      res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return res;
  }
  return res;
}

}  // namespace ml

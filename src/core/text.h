#pragma once
// UTF-8 checks and repair, shared by the paths, the router and the page rewriting;
// the one written form of a moment.
#include <cstdint>
#include <string>
#include <string_view>

namespace ml {

bool is_valid_utf8(std::string_view bytes);

// True when `s` begins with `prefix`, ASCII letters compared without case; `prefix` is
// given in lower case ("http://", "location:").
bool starts_with_nocase(std::string_view s, std::string_view prefix);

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

}  // namespace ml

#pragma once
// UTF-8 checks and repair, shared by the paths, the router and the page rewriting;
// the one written form of a moment.
#include <string>
#include <string_view>

namespace ml {

bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD
// (one replacement per maximal invalid subpart, as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

// The current moment in UTC, to the second, in ISO 8601: "2026-12-14T08:15:02Z".
std::string utc_now_iso8601();

}  // namespace ml

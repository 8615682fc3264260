#pragma once
// UTF-8 checks and repair, shared by the paths, the router and the page rewriting.
#include <string>
#include <string_view>

namespace ml {

bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD
// (one replacement per maximal invalid subpart, as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ml

#pragma once
// The form of a URL that goes on the wire.
#include <string>
#include <string_view>

namespace ml {

// Percent-encodes the bytes a URL may not carry as they are (controls, space,
// non-ASCII, and '"', '<', '>' anywhere; '`', '{', '}' before the query), so paths
// with spaces or Bengali letters reach the server as a browser would send them.
// '%' is left alone: an already encoded URL comes back unchanged.
std::string request_url(std::string_view url);

}  // namespace ml

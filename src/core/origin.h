#pragma once
// The content server's origin: the one run-time setting, read by the catalogue, the
// download engine and the pages that name the website.
#include <string>

namespace ml {

inline constexpr const char* kDefaultServerOrigin = "https://mirolanta.org";
inline constexpr const char* kServerEnv = "MIROLANTA_SERVER";

// MIROLANTA_SERVER when set to valid UTF-8 (even empty), else the default origin;
// then every trailing "/" removed. Read afresh at every call.
std::string server_origin();

// The host name of the default origin: the website's domain shown in generated pages.
std::string website_domain();

}  // namespace ml

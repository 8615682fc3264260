#pragma once
// Where things are: the content server origin, the application home, the data
// directory. Constants of the product live here, each in one place.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ml {

inline constexpr const char* kProductName = "মিরোলান্তা";
inline constexpr const char* kVersion = "0.1.1";
inline constexpr const char* kAppIdentifier = "org.mirolanta.desktop";
inline constexpr const char* kDefaultServerOrigin = "https://mirolanta.org";
inline constexpr const char* kServerEnv = "MIROLANTA_SERVER";
inline constexpr const char* kSchemeName = "mirolanta";
// The three outside hosts whose files lesson pages load and the offline copy keeps
// under "_ext/" + host: the public JavaScript CDN, the web-font stylesheet service and
// the web-font file service.
inline constexpr const char* CDN_HOST = "cdn.jsdelivr.net";
inline constexpr const char* FONT_CSS_HOST = "fonts.googleapis.com";
inline constexpr const char* FONT_FILE_HOST = "fonts.gstatic.com";
// The origin under which the web view of the primary platform exposes the scheme.
inline constexpr const char* kWindowsContentBase = "http://mirolanta.localhost";

// The host name of the default origin: the website's domain shown in generated pages.
std::string website_domain();

// MIROLANTA_SERVER when set to valid UTF-8 (even empty), else the default origin;
// then every trailing "/" removed. Read afresh at every call.
std::string server_origin();

// The stored application home, written by `info`; shared by the whole process.
void store_app_home(std::string home);
// The stored home, or `pages_origin` + "/index.html" while it is empty.
std::string app_home(const std::string& pages_origin);

// The per-user application data directory joined with the application identifier:
// $XDG_DATA_HOME or ~/.local/share on Linux, the roaming application data folder on
// Windows. Error: why it cannot be resolved.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace ml

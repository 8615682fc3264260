#include "app/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace ml {

Result<std::filesystem::path> resolve_data_dir() {
  if (const char* chosen = std::getenv(kDataDirEnv); chosen && chosen[0] != '\0') {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(chosen, ec);
    if (ec) return Error{std::string(kDataDirEnv) + ": " + ec.message()};
    dir = dir.lexically_normal();
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "…/books/"
    return dir;
  }
#ifdef _WIN32
  PWSTR roaming = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming) != S_OK) {
    CoTaskMemFree(roaming);
    return Error{"the roaming application data folder is unknown"};
  }
  std::filesystem::path dir(roaming);
  CoTaskMemFree(roaming);
  return dir / kAppIdentifier;
#else
  // XDG: a relative $XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / kAppIdentifier;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  return Error{"neither XDG_DATA_HOME nor HOME names an absolute directory"};
#endif
}

}  // namespace ml

#include "app/paths.h"

#include <cstdlib>
#include <mutex>

#include "core/text.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace ml {

std::string website_domain() {
  std::string origin = kDefaultServerOrigin;
  auto start = origin.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = origin.find_first_of("/:", start);
  return origin.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string server_origin() {
  std::string origin = kDefaultServerOrigin;
  if (const char* env = std::getenv(kServerEnv); env && is_valid_utf8(env)) origin = env;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

namespace {
std::mutex home_mutex;
std::string stored_home;
}  // namespace

void store_app_home(std::string home) {
  std::lock_guard<std::mutex> l(home_mutex);
  stored_home = std::move(home);
}

std::string app_home(const std::string& pages_origin) {
  std::string home;
  {
    std::lock_guard<std::mutex> l(home_mutex);
    home = stored_home;
  }
  return home.empty() ? pages_origin + "/index.html" : home;
}

Result<std::filesystem::path> resolve_data_dir() {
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

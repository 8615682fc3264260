/*
 * Reads paths through the wide-character interfaces of Windows and asks the shell for the roaming
 * data folder.
 */
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

#include "core/places.h"

namespace ml {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (!value || value[0] == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> user_data_folder() {
  PWSTR roaming = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming) != S_OK) {
    // The shell's contract asks for this call on failure too; freeing null does nothing.
    CoTaskMemFree(roaming);
    return Error{"the roaming application data folder is unknown"};
  }
  std::filesystem::path dir(roaming);
  // The path holds its own copy by now, so the buffer can go.
  CoTaskMemFree(roaming);
  return dir;
}

}  // namespace ml

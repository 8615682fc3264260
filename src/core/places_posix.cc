/*
 * Finds the per-user data folder from environment variables, trying XDG_DATA_HOME before HOME.
 */
#include <cstdlib>

#include "core/places.h"

namespace ml {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the caller moves on to its next choice.
  if (!value || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> user_data_folder() {
  // XDG: a relative $XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = path_from_environment("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
  // A relative HOME would make the folder depend on the working directory.
  if (auto home = path_from_environment("HOME"); home && home->is_absolute())
    return *home / ".local" / "share";
  return Error{"neither XDG_DATA_HOME nor HOME names an absolute directory"};
}

}  // namespace ml

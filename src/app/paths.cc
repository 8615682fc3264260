/*
 * Resolves the data directory to a path, from the environment variable first and the per-user
 * folder otherwise.
 */
#include "app/paths.h"

#include <string>
#include <system_error>

#include "core/places.h"

namespace ml {

Result<std::filesystem::path> resolve_data_dir() {
  if (auto chosen = path_from_environment(kDataDirEnv)) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(*chosen, ec);
    if (ec) return Error{std::string(kDataDirEnv) + ": " + ec.message()};
    dir = dir.lexically_normal();
    // "/mnt/books/" becomes "/mnt/books"; a bare root has no relative path and stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "…/books/"
    return dir;
  }
  auto folder = user_data_folder();
  if (!folder) return folder.failure();
  return *folder / kAppIdentifier;
}

}  // namespace ml

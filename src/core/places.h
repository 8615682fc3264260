#pragma once
// Where the platform keeps things for the user, and paths named by the environment, read
// as the platform spells them (wide on Windows, so that a folder with a Bengali name or
// on a drive of any letter comes through whole).
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace ml {

// The per-user folder for applications' data: $XDG_DATA_HOME or ~/.local/share on
// Linux, the roaming application data folder on Windows. Error: why it is unknown.
Result<std::filesystem::path> user_data_folder();

// The path the environment variable `name` holds, when it is set and not empty.
std::optional<std::filesystem::path> path_from_environment(const char* name);

}  // namespace ml

#pragma once
// A file of the data directory that could not be read as what it should hold is kept
// aside under a name of its own, so that nothing the application writes later
// replaces it: the student, or someone helping, can still look at it.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ml {

// The name a damaged file is kept under: "<name>.damaged-<UTC moment>", the moment
// written as "20261215T014809Z", with "-2", "-3", … after it when an earlier file kept
// in the same second has that name.
std::filesystem::path damaged_name(const std::filesystem::path& file, const std::string& moment);

// Renames `file` to its damaged name, never over an earlier kept file, and flushes the
// directory. The caller owns the data directory (its owner lock), so no other writer
// can take the chosen name between the check and the rename. Answers the new path.
// Error (storage): the operating system's text; the file then stays where it was.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& file);

}  // namespace ml

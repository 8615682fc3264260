#pragma once
// Whether a folder's disk can hold what a job is about to write.
#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace ml {

// Fails (storage) with "জায়গা কম: দরকার <need>, আছে <free>", sizes as size_text
// writes them, when the disk holding `dir` has fewer than `need` bytes free. A disk
// whose free space cannot be read is let be: the writes themselves will tell.
Status check_free_space(const std::filesystem::path& dir, std::uint64_t need);

}  // namespace ml

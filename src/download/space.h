#pragma once
// Whether a folder's disk can hold what a job is about to write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/result.h"
#include "download/fetch.h"

namespace ml {

// Fails (storage) with "জায়গা কম: দরকার <need>, আছে <free>", sizes as size_text
// writes them, when the disk holding `dir` has fewer than `need` bytes free. A disk
// whose free space cannot be read is let be: the writes themselves will tell.
Status check_free_space(const std::filesystem::path& dir, std::uint64_t need);

// What a job's files still need on disk: the bytes still to come of each (its declared
// size less what `held` says is already on disk of it, among the parts), a twentieth
// more for what the file system spends on them, and room to spare for everything else
// on the computer. A verified file waiting among the parts for the commit is held whole
// and needs nothing more: the commit renames it. Nullopt for declared sizes beyond any
// disk (a server's mistake rather than a plan), which are left to the transfers and
// their hash checks to find out.
std::optional<std::uint64_t> space_needed(const std::vector<FileTask>& tasks,
                                          const std::function<std::uint64_t(const FileTask&)>& held);

}  // namespace ml

/*
 * Compares a disk's free bytes with a need, and computes that need by adding what each task still
 * lacks, plus a margin.
 */
#include "download/space.h"

#include <algorithm>

#include "core/files.h"
#include "core/text.h"

namespace ml {

Status check_free_space(const std::filesystem::path& dir, std::uint64_t need) {
  const auto free = free_space(dir);
  if (free && *free < need)
    return Error{"জায়গা কম: দরকার " + size_text(need) + ", আছে " + size_text(*free),
                 ErrorKind::storage};
  return Unit{};
}

namespace {
constexpr std::uint64_t kSpareBytes = 50'000'000;
constexpr std::uint64_t kBeyondAnyDisk = 1'000'000'000'000'000'000ull;
}  // namespace

std::optional<std::uint64_t> space_needed(const std::vector<FileTask>& tasks,
                                          const std::function<std::uint64_t(const FileTask&)>& held) {
  std::uint64_t bytes = 0;
  for (const FileTask& t : tasks) {
    // Comparing with the remainder keeps `bytes` within 10^18, so neither this sum nor the margin
    // added later can wrap.
    if (t.size > kBeyondAnyDisk - bytes) return std::nullopt;
    // Uncapped, 200 held of 100 would wrap.
    bytes += t.size - std::min(held(t), t.size);
  }
  return bytes + bytes / 20 + kSpareBytes;
}

}  // namespace ml

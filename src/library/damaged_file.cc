/*
 * Moves an unreadable file aside within its own directory, under a name built from its own, the
 * present moment and, where that is taken, a counter. Flushing the directory makes the rename
 * durable.
 */
#include "library/damaged_file.h"

#include <system_error>

#include "core/files.h"
#include "core/text.h"

namespace ml {

std::filesystem::path damaged_name(const std::filesystem::path& file, const std::string& moment) {
  std::string compact;
  for (char c : moment)
    if (c != '-' && c != ':') compact.push_back(c);
  const std::string base = file.filename().string() + ".damaged-" + compact;
  std::filesystem::path candidate = file.parent_path() / base;
  std::error_code ec;
  // Links are not followed, so a dangling one counts as taken too; numbering starts at 2.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n)
    candidate = file.parent_path() / (base + "-" + std::to_string(n));
  return candidate;
}

Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& file) {
  const std::filesystem::path kept = damaged_name(file, utc_now_iso8601());
  std::error_code ec;
  std::filesystem::rename(file, kept, ec);
  if (ec) return Error{ec.message(), ErrorKind::storage};
  sync_directory(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  return kept;
}

}  // namespace ml

/*
 * Two steps behind the header's template: one tells an absent file from one to be read, the other
 * reports a damaged file on standard error.
 */
#include "library/small_file.h"

#include <cstdio>
#include <system_error>

#include "core/files.h"
#include "library/damaged_file.h"

namespace ml {

std::optional<Result<std::string>> read_if_present(const std::filesystem::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link goes on to the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  return read_whole_file(file);
}

void report_damaged_file(const std::filesystem::path& file, std::string_view note,
                         WhenDamaged when) {
  std::string where;
  if (when == WhenDamaged::keep_aside) {
    // Must precede the print, which names the outcome.
    auto kept = keep_damaged_file(file);
    where = kept ? "; kept as " + kept->string() : "; not kept aside (" + kept.error() + ")";
  }
  std::fprintf(stderr, "%s: %s%s\n", file.string().c_str(), std::string(note).c_str(), where.c_str());
  std::fflush(stderr);
}

}  // namespace ml

#pragma once
// The small files of the data directory that a start reads whole (the settings, the
// reading records, a kept download plan): read, or, when damaged, set aside and said
// so on standard error, with one wording for all of them. None of them ever stands
// between the student and the application: a damaged one reads as none.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace ml {

// What becomes of a file that is there but damaged: kept aside under a name of its own
// (keep_damaged_file), so that the next write does not replace it, or left in place.
enum class WhenDamaged { keep_aside, leave_in_place };

// The bytes of `file`; nullopt when nothing is at that path (a dangling link counts as
// something), the operating system's text when it cannot be read.
std::optional<Result<std::string>> read_if_present(const std::filesystem::path& file);

// Says on standard error, in one line, what was wrong with `file`: "<file>: <note>".
// With keep_aside the file is kept aside first, and the line ends with "; kept as
// <path>" or "; not kept aside (<the operating system's text>)".
void report_damaged_file(const std::filesystem::path& file, std::string_view note,
                         WhenDamaged when);

// Reads `file` with `parse` (bytes -> Result<T>). A missing file gives nullopt and says
// nothing. A file that cannot be read, or whose bytes `parse` refuses, gives nullopt
// too, reported as "<file>: ignored, not readable as <what> (<why>)" (see
// report_damaged_file).
template <class T, class Parse>
std::optional<T> read_small_file(const std::filesystem::path& file, std::string_view what,
                                 WhenDamaged when, Parse&& parse) {
  auto bytes = read_if_present(file);
  if (!bytes) return std::nullopt;
  Result<T> parsed = *bytes ? parse(std::string_view(**bytes)) : Result<T>(bytes->failure());
  if (parsed) return std::move(*parsed);
  report_damaged_file(file, "ignored, not readable as " + std::string(what) + " (" + parsed.error() + ")",
                      when);
  return std::nullopt;
}

}  // namespace ml

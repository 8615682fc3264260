#pragma once
// Where the student stopped reading: which chapters of the installed books were
// opened, and when. Kept in memory beside the library, under the library lock, and
// between runs in "reading.json" in the data directory, a file of its own, so the
// library state file never carries it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace ml {

struct Local;
struct LibraryContext;

inline constexpr const char* kReadingFile = "reading.json";
inline constexpr const char* kReadingTempFile = "reading.json.tmp";

// One opened chapter: the book's id, the chapter key, and the moment it was last
// opened (UTC, ISO 8601, as written by utc_now_iso8601).
struct OpenedChapter {
  std::string book;
  std::string chapter;
  std::string at;
  bool operator==(const OpenedChapter&) const = default;
};

// The opened chapters, the most recently opened first, each (book, chapter) once.
struct Reading {
  std::vector<OpenedChapter> opened;
  bool operator==(const Reading&) const = default;
};

// Reads the bytes of a reading file: an object whose `opened` is an array of objects
// with the text fields `book`, `chapter` and `at` (other keys are ignored). A record
// of another shape is dropped on its own, and counted in `bad`; a later record of a
// (book, chapter) already seen is dropped too, and not counted. Time linear in the
// records. nullopt when the bytes are not such an object at all; `why` receives the
// reason then, or the first bad record's when there are any.
std::optional<Reading> parse_reading(std::string_view bytes, std::string* why = nullptr,
                                     std::size_t* bad = nullptr);

// The compact form of the file: {"opened":[{"book":…,"chapter":…,"at":…},…]}.
std::string serialize_reading(const Reading& reading);

// The records of "reading.json" in `data_dir` whose chapters `installed` holds. A
// missing file gives none. A file that is damaged, unreadable or holds bad records is
// kept aside (keep_damaged_file) with one debug line on standard error; the good
// records of it are kept and written back at once to a new "reading.json". Never
// fails: reading records never stand between the student and the shelf.
Reading load_reading(const std::filesystem::path& data_dir, const Local& installed);

// Writes the records through "reading.json.tmp" and a rename. Not flushed to stable
// storage: a power cut loses at worst the latest marks, and a file left damaged is
// kept aside at the next start. Error: the operating system's text.
Status save_reading(const std::filesystem::path& data_dir, const Reading& reading);

// Drops every record of `book`; true when there was one.
bool forget_book(Reading& reading, std::string_view book);

// The answer of the `reading` and `mark_opened` commands: {"opened":[…]} in the
// order of the records, most recent first.
Json reading_view(const Reading& reading);

// The `reading` command: the records under the library lock.
Json reading_command(const LibraryContext& lib);

// The `mark_opened` command: under the library lock, records that chapter `chapter`
// of the installed book `book` was opened at `at`, moving it to the front, and saves
// the records. A book that is not installed, or has no such chapter, is refused
// (bad_argument) and nothing changes. Answers the records after the change; a failed
// save answers its text and leaves the change in memory.
Result<Json> mark_opened(const LibraryContext& lib, const std::string& book,
                         const std::string& chapter, const std::string& at);

}  // namespace ml

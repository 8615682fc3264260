// The reading records: their file, their commands, and their part in a removal.
#include "library/reading.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "core/files.h"
#include "library/library.h"
#include "library/small_file.h"

namespace ml {
namespace {

bool same_chapter(const OpenedChapter& r, std::string_view book, std::string_view chapter) {
  return r.book == book && r.chapter == chapter;
}

// False both for a book that is missing and for a book that lacks the chapter. The look-up uses
// find because `installed` is const and must not gain an entry by being asked.
bool is_installed(const Local& installed, const std::string& book, const std::string& chapter) {
  auto b = installed.books.find(book);
  return b != installed.books.end() && b->second.chapters.count(chapter) > 0;
}

Json record_json(const OpenedChapter& r) {
  Json j;
  j["book"] = r.book;
  j["chapter"] = r.chapter;
  j["at"] = r.at;
  return j;
}

}  // namespace

// `bad` is written only when the bytes are accepted, so after a refusal it still holds what the
// caller put there. Both out parameters may be null.
std::optional<Reading> parse_reading(std::string_view bytes, std::string* why, std::size_t* bad) {
  auto refuse = [&](std::string reason) -> std::optional<Reading> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  auto doc = parse_json_document(bytes);
  if (!doc) return refuse(doc.error());
  const Json* opened = member(*doc, "opened");
  if (!doc->is_object() || !opened || !opened->is_array())
    return refuse("no array `opened`");
  Reading reading;
  std::size_t dropped = 0;
  // "<length of book>:<book><chapter>" of each record kept, which no other pair of
  // texts gives: one set look-up per record, not a scan of those before it.
  std::unordered_set<std::string> seen;
  seen.reserve(opened->size());
  for (const Json& r : *opened) {
    const Json* book = member(r, "book");
    const Json* chapter = member(r, "chapter");
    const Json* at = member(r, "at");
    if (!book || !chapter || !at || !book->is_string() || !chapter->is_string() ||
        !at->is_string()) {
      // The count goes up for each bad record, but only the first one, found while the old count
      // is still 0, sets the reason.
      if (dropped++ == 0 && why) *why = "a record without the texts `book`, `chapter` and `at`";
      continue;
    }
    OpenedChapter rec{book->get<std::string>(), chapter->get<std::string>(),
                      at->get<std::string>()};
    // Book "a" with chapter "b1" gives "1:ab1", book "ab" with chapter "1" gives "2:ab1"; without
    // the length both would read "ab1". The key is built before `rec` is moved from below.
    std::string key = std::to_string(rec.book.size()) + ':' + rec.book + rec.chapter;
    // A repeated key is not inserted, so the earlier record wins. In a list with the latest first,
    // that is the most recent opening.
    if (seen.insert(std::move(key)).second) reading.opened.push_back(std::move(rec));
  }
  if (bad) *bad = dropped;
  return reading;
}

std::string serialize_reading(const Reading& reading) {
  // Text that is not UTF-8 is written repaired, so the file always reads back.
  return reading_view(reading).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reading load_reading(const std::filesystem::path& data_dir, const Local& installed) {
  const std::filesystem::path file = data_dir / kReadingFile;
  std::string why;
  std::size_t bad = 0;
  // `why` and `bad` are captured from outside because the count and reason of a file that parsed
  // are still needed after the read returns.
  auto parse = [&](std::string_view bytes) -> Result<Reading> {
    auto reading = parse_reading(bytes, &why, &bad);
    if (!reading) return Error{why, ErrorKind::bad_document};
    return std::move(*reading);
  };
  auto parsed = read_small_file<Reading>(file, "reading records", WhenDamaged::keep_aside, parse);
  if (!parsed) return {};
  // A file with some bad records still parses, so the reader above gets a success and the damage
  // has to be reported here. This comes before the save below, which would otherwise replace the
  // original bytes.
  if (bad > 0) {
    const std::string note =
        std::to_string(bad) + " records not readable as reading records dropped (" + why + ")";
    report_damaged_file(file, note, WhenDamaged::keep_aside);
  }
  // Records of chapters not installed are no damage: they leave memory only, and a sound file is
  // not rewritten for them.
  std::erase_if(parsed->opened, [&](const OpenedChapter& r) {
    return !is_installed(installed, r.book, r.chapter);
  });
  // The good records of a file kept aside go back under the file's own name.
  if (bad > 0 && !parsed->opened.empty()) {
    // A failed save costs only a line on standard error; the records already in memory are still
    // returned.
    if (Status st = save_reading(data_dir, *parsed); !st) {
      std::fprintf(stderr, "%s: not saved after dropping bad records (%s)\n", kReadingFile,
                   st.error().c_str());
      std::fflush(stderr);
    }
  }
  return std::move(*parsed);
}

Status save_reading(const std::filesystem::path& data_dir, const Reading& reading) {
  std::string bytes;
  try {
    bytes = serialize_reading(reading);
  } catch (const std::exception& e) {  // only an allocation can fail here
    return Error{e.what()};
  }
  return write_file_atomic(data_dir / kReadingFile, data_dir / kReadingTempFile, bytes,
                           /*durable=*/false);
}

// Changes memory only. The result tells the caller whether there is anything new to save.
bool forget_book(Reading& reading, std::string_view book) {
  return std::erase_if(reading.opened, [&](const OpenedChapter& r) { return r.book == book; }) > 0;
}

Json reading_view(const Reading& reading) {
  Json opened = Json::array();
  for (const OpenedChapter& r : reading.opened) opened.push_back(record_json(r));
  Json out;
  out["opened"] = std::move(opened);
  return out;
}

Json reading_command(const LibraryContext& lib) {
  std::lock_guard<FairMutex> hold(lib.lock);
  // With no records attached the answer has the same shape, with an empty list. The view is built
  // while the lock is held and copies the texts, so it can be used after the lock is released.
  return lib.reading ? reading_view(*lib.reading) : reading_view(Reading{});
}

Result<Json> mark_opened(const LibraryContext& lib, const std::string& book,
                         const std::string& chapter, const std::string& at) {
  std::lock_guard<FairMutex> hold(lib.lock);
  if (!lib.reading) return Error{"no reading records"};
  if (!is_installed(*lib.local, book, chapter))
    return Error{"not installed: " + book + " " + chapter, ErrorKind::bad_argument};
  auto& opened = lib.reading->opened;
  // The old record goes before the new one is inserted, which keeps each chapter in the list once:
  // b/b1, a/a1 becomes a/a1, b/b1 when a/a1 is marked again.
  std::erase_if(opened, [&](const OpenedChapter& r) { return same_chapter(r, book, chapter); });
  opened.insert(opened.begin(), OpenedChapter{book, chapter, at});
  // Saving while the lock is still held keeps two marks from writing the one temporary file at
  // once, and keeps the file in the order of the changes.
  Status saved = save_reading(lib.data_dir, *lib.reading);
  if (!saved) return saved.failure();
  return reading_view(*lib.reading);
}

}  // namespace ml

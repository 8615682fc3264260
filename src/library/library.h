#pragma once
// The library state: what is installed in the site directory, kept in memory for
// the life of the process and in "state.json" between runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fair_lock.h"
#include "core/json.h"
#include "core/result.h"
#include "library/reading.h"

namespace ml {

// One installed file: [path, size, hash] in JSON.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string hash;
  bool operator==(const FileEntry&) const = default;
};

// One installed external file: [size, hash] in JSON.
struct ExtEntry {
  std::uint64_t size = 0;
  std::string hash;
  bool operator==(const ExtEntry&) const = default;
};

struct LocalChapter {
  std::uint32_t n = 0;
  std::string title;
  std::string label;
  std::string hash;
  std::optional<std::string> updated;
  std::uint64_t size = 0;
  std::vector<FileEntry> files;
  bool operator==(const LocalChapter&) const = default;
};

struct LocalBook {
  std::string id;
  std::string title;
  std::uint32_t class_n = 0;
  std::string class_label;
  std::optional<std::string> cover;
  std::optional<std::string> color;
  std::string downloaded_at;
  std::map<std::string, LocalChapter> chapters;  // std::string orders byte by byte
  bool operator==(const LocalBook&) const = default;
};

// Where a cover lives under the site directory: its recorded path (site-absolute, as
// the catalogue writes it) without the leading "/". Not yet checked for confinement.
inline std::string_view cover_site_path(std::string_view cover) {
  while (cover.starts_with('/')) cover.remove_prefix(1);
  return cover;
}

struct Local {
  std::optional<std::string> server;
  std::optional<std::string> shared_hash;
  std::vector<FileEntry> shared_files;
  std::map<std::string, ExtEntry> ext;
  std::map<std::string, LocalBook> books;
  bool operator==(const Local&) const = default;
};

inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kStateTempFile = "state.json.tmp";
// The record as it was before the latest save, kept beside it for a state file that
// turns out damaged.
inline constexpr const char* kStatePreviousFile = "state.json.prev";
inline constexpr const char* kStatePreviousTempFile = "state.json.prev.tmp";

// Reads "state.json" strictly: any flaw anywhere gives the empty record. Never fails.
// Changes nothing on disk; a start reads the library with load_library_state.
Local load_library(const std::filesystem::path& state_file);

// Where the library of a start came from.
enum class LibrarySource {
  none,      // no state file, or a damaged one with no readable previous copy: empty
  file,      // "state.json"
  previous,  // "state.json.prev"
};

struct LibraryLoad {
  Local local;
  LibrarySource source = LibrarySource::none;
  // Set when "state.json" was there but not readable as a library: why.
  std::optional<std::string> damaged;
  // Where the damaged file now is. Absent when it could not be moved: `keep_error`
  // says why, and every save refuses to replace it.
  std::optional<std::filesystem::path> kept;
  std::string keep_error;
};

// The library of `data_dir` at start. A readable "state.json" is the library. A
// damaged one is kept aside first (keep_damaged_file); the library then comes from
// "state.json.prev" when that reads, and is empty otherwise. A missing "state.json"
// beside a readable previous copy (a start cut short after its damaged file was kept
// aside) also comes from the copy. Writes one line on standard error for a damaged
// file. Never fails, and writes nothing but the one rename.
LibraryLoad load_library_state(const std::filesystem::path& data_dir);

// Parses the bytes of a state file by the same rules; nullopt when any rule is broken.
std::optional<Local> parse_library(std::string_view bytes);

// The compact form written to "state.json".
std::string serialize_library(const Local& local);

// Writes the record through "state.json.tmp" and a rename, flushed to stable storage.
// The "state.json" it replaces is first copied to "state.json.prev" (through its own
// temporary file, as durably), so the record before the latest save is always beside
// it. A "state.json" not readable as a library is never copied or replaced: it is kept
// aside (keep_damaged_file), and when that fails the save is refused before anything
// is written. The caller holds the library lock. Error: the operating system's text.
Status save_library(const std::filesystem::path& data_dir, const Local& local);

// The library as the process shares it: the record last saved, published as one value
// that never changes. A change builds a new record from the current one, saves it and
// only then swaps it in, so what any reader holds is always what "state.json" said.
using LibraryRecord = std::shared_ptr<const Local>;

// The in-memory library as the commands, a job's snapshot and its commit share it:
// the published record, the lock that guards it, where it is saved and where its files
// are.
struct LibraryContext {
  FairMutex& lock;
  // Never null. Swapped only while holding `lock`, as one atomic store: a writer holds
  // `lock` from the copy it starts from until its swap, so changes come one after
  // another. Read under `lock`, or at any time with current_library.
  LibraryRecord& local;
  const std::filesystem::path& data_dir;
  const std::filesystem::path& site_dir;
  // The reading records beside the library, under the same lock; absent where only
  // the library is reached (a download job).
  Reading* reading = nullptr;
};

// The record published now, taken with one atomic load, without the library lock: a
// reader (a phone's request, the page's `library`) never waits for a writer's save nor
// queues behind the other readers. Read it without any lock.
LibraryRecord current_library(const LibraryContext& lib);

// Saves `next` (save_library) and, once it is saved, publishes it in place of the
// current record. The caller holds the library lock. Error: the save's text; the
// published record is then the one before, as "state.json" still is.
Status save_and_publish(const LibraryContext& lib, Local next);

// The `library` command: of the record published now, the books in id order, each
// with its chapter views in key order, its total `size` and `cover_size` (its cover
// file's size, 0 without one); `shared_hash` (null when absent); `busy`;
// `shared_bytes`, the size of the installed shared and outside-host files. The room
// the books take on disk is their `size` and `cover_size`, and `shared_bytes` once.
Json library_command(const LibraryContext& lib, const std::atomic<bool>& busy);

// The `remove_book` command: under the library lock for all of it, saves the record
// without the book (also when the id is unknown) and publishes it; only then deletes
// "site/book/<key>" for each of its chapters and its cover file (failures ignored). A
// failed save publishes nothing and deletes nothing. A chapter key that is not one safe
// path segment, or a cover path not confined to the site directory, deletes nothing.
// The book's reading records go with it once it is removed, and their file is saved
// when it held any; a failure of that save is written on standard error and does not
// change the answer. Error: the library save's text.
Status remove_book(const LibraryContext& lib, const std::string& id);

}  // namespace ml

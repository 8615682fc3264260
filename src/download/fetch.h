#pragma once
// Fetching and verifying the files of one job: where each file lives under the
// site directory, whether an installed copy is already right, and the transfers
// themselves (up to six at a time on the calling thread, three attempts each).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace ml {

class HttpClient;

// One file a job fetches.
struct FileTask {
  std::string url;    // where to fetch it
  std::string path;   // where to store it, relative to the site directory
  std::string label;  // the progress label once it is stored
  std::string hash;   // expected content hash (not checked for external files)
  // Declared size: the file's share of the byte total, and the most bytes an attempt
  // stores (for an external file, FetchOptions::external_limit instead).
  std::uint64_t size = 0;
  bool external = false;
  bool operator==(const FileTask&) const = default;
};

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0 Safari/537.36";
inline constexpr const char* kBadPathText = "bad path";

// The most bytes an external file may have. Its listed size is not trusted, so this is
// what stops a host that never ends its body from filling the disk. External files are
// the scripts and web fonts lesson pages load, a few MiB at the largest; 64 MiB, the
// size of the largest server document read, leaves them ample room.
inline constexpr std::uint64_t kMaxExternalFileBytes = std::uint64_t{64} << 20;

inline constexpr const char* kNotDownloadedPrefix = "ডাউনলোড হয়নি: ";

// Shared by the fetches of a job and its progress reports.
struct FetchCounters {
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> done_files{0};
};

struct FetchOptions {
  unsigned max_parallel = 6;
  // Attempt n (n >= 1) waits n times this long first.
  std::chrono::milliseconds retry_unit{600};
  // An attempt that receives no byte this long fails and is retried.
  std::chrono::seconds idle_limit{60};
  // Runs on the calling thread at every turn of the transfer loop, so a caller can
  // report bytes while they arrive (the counters move as each piece is written).
  std::function<void()> on_tick;
  // The folder the job reads its files from, when its origin is one (see RequestOptions).
  std::string file_root;
  // The most bytes an external file may have; tests lower it.
  std::uint64_t external_limit = kMaxExternalFileBytes;
  // Where files are written until they are verified, when not beside their final names:
  // a folder of parts (download/parts.h), opened as open_parts_folder opens it. A
  // verified file stays there, whole, until place_verified puts it in place. What a
  // fetch that did not end well left there is kept for the next fetch of the same file.
  std::filesystem::path parts_dir;
};

// Puts the verified files of `tasks`, which a fetch with `parts_dir` left there, in
// place below `site_dir`, each renamed to its path. Every one is looked at first (a
// regular file, the way to it walked from `site_dir` folder by folder
// without following a link, missing folders made), so that none moves unless all can;
// then all are renamed at once and their folders flushed to stable storage. Errors:
// "<path>: not a regular file" (storage) for a part that is gone or is something else,
// "<folder>: a link inside the folder" (bad_path), the file layer's text.
Status place_verified(const std::vector<FileTask>& tasks, const std::filesystem::path& parts_dir,
                      const std::filesystem::path& site_dir);

// The relative path of an external file ("_ext/" + host + path, "@q" + 12 hash digits
// for a query, "index" after a trailing "/"), or nullopt for a URL that is not https.
std::optional<std::string> ext_local_path(std::string_view url);

// The temporary name a file is written under: the extension of its final name
// replaced by "part~" (a leading "." is not an extension), or ".part~" appended.
std::string temp_path_for(std::string_view path);

// True when the file at `rel` under `site_dir` has exactly `size` bytes whose content
// hash is `hash`. False when it cannot be read, and for a path that is not confined.
// Reads in fixed pieces: memory does not grow with the file.
bool verify_file(const std::filesystem::path& site_dir, std::string_view rel,
                 std::uint64_t size, std::string_view hash);

// True when something exists at a confined `rel` under `site_dir`; nothing is read.
bool exists_in_site(const std::filesystem::path& site_dir, std::string_view rel);

// Fetches every task, at most `max_parallel` at once, started in list order over
// reused connections. Each body streams into its temporary file while it is hashed;
// a verified file is renamed into place, or with `parts_dir` left there for
// place_verified. An attempt that breaks after bytes of a hashed
// file arrived leaves them held: the next asks for the rest ("Range", with "If-Range"
// when an answer carried an ETag or Last-Modified) and appends it when the answer is
// that very range (206 and its Content-Range); a whole body instead (200) replaces
// them, and a refused range (416) or another one starts the file over at once, without
// counting as an attempt. The counter gives back a failed attempt's bytes, and counts
// the held ones again when the rest starts to arrive. The hash covers the whole file. A body longer than the task's size (for an
// external file, `external_limit`) ends its attempt before a byte beyond that size is
// written, and a success announced longer is refused with its headers; either fails
// the attempt as wrong bytes do (its bytes given back, retried): "<path>: hash
// mismatch", or for an external file "<url>: Maximum file size exceeded (more than N
// bytes)", the client's text for an oversized body. `on_stored` runs on the calling thread after
// each success, with the task. The first failure ends the call and abandons the
// rest; its text is the result. Held parts in `parts_dir` stay there whatever the end
// (a cancelled job's are its caller's to remove); without it, nothing is kept. A stop
// asked of `stop`, from any thread, ends the call at once with "বাতিল করা হয়েছে"
// (cancelled), even while every connection is silent. Never throws.
Status fetch_files(const std::vector<FileTask>& tasks, const std::filesystem::path& site_dir,
                   HttpClient& client, std::stop_token stop, FetchCounters& counters,
                   const std::function<void(const FileTask&)>& on_stored,
                   const FetchOptions& options = {}) noexcept;

}  // namespace ml

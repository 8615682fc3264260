#pragma once
// Whole-file reads and crash-safe writes, and the one rule that keeps outside
// paths inside the directory they are meant for.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ml {

namespace fs = std::filesystem;

// The operating system's own description of an errno value ("No space left on device").
std::string os_error_text(int err);

// The whole file, or the operating system's error text. Directories are refused.
Result<std::string> read_whole_file(const fs::path& path);

// Writes `bytes` to `tmp` (created or truncated), then renames it over `dest`.
// With `durable`, the temporary file is flushed to stable storage before the rename
// and the directory after it, so a power cut leaves the old or the new file, never
// an empty one. On failure: the operating system's error text; `dest` is untouched
// unless the rename itself replaced it.
Status write_file_atomic(const fs::path& dest, const fs::path& tmp, std::string_view bytes,
                         bool durable);

// Flushes a directory's entries (renames, creations) to stable storage. Best effort.
void sync_directory(const fs::path& dir);

// True when `rel`, joined to a directory, cannot name anything outside it:
// not empty, no leading "/", no ".." segment, no "\\" (another separator on some
// systems), no NUL, and no drive or device prefix such as "C:".
bool is_confined_relative_path(std::string_view rel);

// True when a single name (a chapter key, say) can be joined as one directory level:
// not empty, not "." or "..", and free of "/", "\\", NUL and ':'.
bool is_safe_path_segment(std::string_view name);

// An exclusive lock on an open lock file. The lock lasts while the holder lives: it
// ends when the holder is destroyed or the process ends in any way, a crash included,
// so a lock is never left behind by a process that is gone. Child processes do not
// inherit it. An empty holder holds nothing.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` (created empty when missing; its content is never read or changed) and
// takes the exclusive lock without waiting. The result is empty when someone else holds
// it: another process, or another holder in this one. Error: the operating system's
// text when the file cannot be opened or locked.
Result<std::optional<FileLock>> try_lock_file(const fs::path& path);

}  // namespace ml

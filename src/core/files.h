#pragma once
// The platform's file layer: whole-file and piecewise reads, crash-safe writes through
// a temporary file, syncs, and the one rule that keeps outside paths inside the
// directory they are meant for. Every file the application writes, and every read of a
// file that another program can change, is made here; elsewhere the code uses
// std::filesystem only to list, test, make, rename and remove inside folders it owns.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/path_rules.h"
#include "core/result.h"

namespace ml {

namespace fs = std::filesystem;

// The description of an errno value ("No space left on device"), the same words on
// every system. The file layer reports a system's own error codes in these words where
// one has an errno equivalent, so a failure reads alike everywhere.
std::string os_error_text(int err);

// The whole file, or the operating system's error text. Only a regular file is read: a
// named pipe, a device or a directory is refused without waiting on it.
Result<std::string> read_whole_file(const fs::path& path);

// Writes `bytes` to `tmp`, then renames it over `dest`. `tmp` is made new: whatever
// stands at its name is removed first (a link itself, never what it leads to), so the
// write never goes through a link nor waits on a named pipe.
// With `durable`, the temporary file is flushed to stable storage before the rename
// and the directory after it, so a power cut leaves the old or the new file, never
// an empty one. On failure: the operating system's error text; `dest` is untouched
// unless the rename itself replaced it.
Status write_file_atomic(const fs::path& dest, const fs::path& tmp, std::string_view bytes,
                         bool durable);

// Flushes a directory's entries (renames, creations) to stable storage. Best effort.
void sync_directory(const fs::path& dir);

// Flushes everything written to the file system that holds `dir`. Best effort.
void sync_file_system(const fs::path& dir);

// The bytes an unprivileged writer can still put on the file system that holds `path`.
// Error (storage): the operating system's text.
Result<std::uint64_t> free_space(const fs::path& path);

// True when `path`, links followed, names a regular file. Nothing is read, so a named
// pipe or a device is told apart without waiting on it.
bool is_regular_file_at(const fs::path& path);

// Removes one file (never a directory). Failures are ignored: the caller only tidies.
void remove_file(const fs::path& path) noexcept;

// Reads the regular file at `path` piece by piece into `take`, memory not growing with
// its size. Fails (storage) when it cannot be opened or read, is not a regular file
// (refused without waiting on it),
// has another size than `expected` (known before a byte is read), or grows past it.
Status read_file_pieces(const fs::path& path, std::uint64_t expected,
                        const std::function<void(std::string_view)>& take);

// The handle of an open file or folder as the operating system gave it (a descriptor, a
// HANDLE), held in one type on every system; kNoHandle: none.
inline constexpr std::intptr_t kNoHandle = -1;

// A regular file opened once for reading in pieces. Its size is taken when it is
// opened and bounds every read. The open handle keeps this very file: one renamed
// over its name meanwhile (the way every file of the site is replaced) is not seen, so
// a reader never gives bytes of two versions, and the rename is not held up by it. A
// file cut short in place makes the read past its new end fail rather than give fewer
// bytes than size().
class FileReader {
 public:
  FileReader() = default;
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Fails (storage) when `path` cannot be opened or, links followed, is not a regular
  // file; such a file (a named pipe, a device) is refused without waiting on it.
  static Result<FileReader> open(const fs::path& path);
  std::uint64_t size() const { return size_; }
  // Up to `max` bytes from `offset` into `out`: at least one while `offset` < size() and
  // `max` > 0, never any past size(), none at or after it. Fails (storage) on a read
  // error or when the file ends before size(). Safe from several threads at once.
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t max) const;

 private:
  friend class Folder;
  FileReader(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_ = kNoHandle;
  std::uint64_t size_ = 0;
};

// A file written under a temporary name, its bytes appended as they come, then either
// committed (renamed over its destination) or abandoned (removed). One left neither
// committed nor abandoned is abandoned when it is destroyed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { abandon(); }

  // Creates the missing directories above `tmp` and the file itself, new and empty, as
  // write_file_atomic makes its temporary file.
  static Result<TempFile> create(const fs::path& tmp);
  bool is_open() const { return handle_ != kNoHandle; }
  // Every byte, or the operating system's text.
  Status append(std::string_view bytes);
  // Flushes the bytes written so far to stable storage.
  Status sync();
  // Closes the file and renames it over `dest` (for one made by Folder::create_temp, a
  // name in that folder). On failure the temporary file stays for abandon() to remove.
  Status commit(const fs::path& dest);
  void abandon() noexcept;
  // Closes the file and leaves it under its temporary name, for a later resume().
  void keep() noexcept;

 private:
  friend class Folder;
  TempFile(std::intptr_t handle, fs::path path, std::intptr_t dir = kNoHandle)
      : handle_(handle), dir_(dir), path_(std::move(path)) {}
  std::intptr_t handle_ = kNoHandle;
  // The folder `path_` is relative to, owned; none: the working directory.
  std::intptr_t dir_ = kNoHandle;
  fs::path path_;
};

// A folder held open, for changing what lies below it without following a link met on
// the way. Each folder below is opened from the one above it at the moment it is
// entered, and a link in its place is refused then, so a link put there after an
// earlier look cannot lead a write elsewhere. Files are created anew, never opened
// through a name already there, and renamed within their folder.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder at `path`, links on the way followed: the caller chose it. With `create`
  // it is made first, with its missing parents. Error (storage): the operating system's text.
  static Result<Folder> open(const fs::path& path, bool create);
  bool is_open() const { return handle_ != kNoHandle; }

  // The folder `name` directly below, opened without following a link; made when it is
  // missing and `create`, else nullopt. Errors: bad_path when `name` is a link; storage,
  // with the operating system's text, for anything else that is not a folder.
  Result<std::optional<Folder>> enter(std::string_view name, bool create) const;
  // True when `name` is a link itself (never followed); false when it is missing.
  bool is_link(std::string_view name) const;
  // Removes the entry `name`: a file, or a link itself, never what it leads to. One that
  // is missing is no failure. Error (storage): the operating system's text.
  Status remove(std::string_view name) const;
  // The file `name` in this folder, created empty for writing; an entry of that name is
  // removed first. Committed by a rename within this folder.
  Result<TempFile> create_temp(std::string_view name) const;
  // The regular file `name` left here by an earlier writer, opened again to go on
  // appending after its bytes, which are given to `take` first, piece by piece. A link,
  // a named pipe, a device or a folder is refused (storage) without being followed or
  // waited on, as is a file of more than `max` bytes, before a byte is read.
  Result<TempFile> resume_temp(std::string_view name, std::uint64_t max,
                               const std::function<void(std::string_view)>& take) const;
  // The bytes of the regular file `name`, opened as resume_temp opens it; one of more
  // than `max` bytes is refused (storage) without reading more than `max` of them.
  Result<std::string> read_file(std::string_view name, std::size_t max) const;
  // The size of the regular file `name`, a link not followed; nullopt for anything else.
  std::optional<std::uint64_t> file_size(std::string_view name) const;
  // Renames the regular file `name` to `new_name` in the folder `to` (on the same file
  // system), replacing a file there. Error (storage): "<name>: not a regular file" for
  // anything else at `name`, a link included; the operating system's text.
  Status move_to(std::string_view name, const Folder& to, std::string_view new_name) const;
  // Removes the empty folder `name`; one that is missing is no failure. A link there is
  // not removed. Error (storage): the operating system's text.
  Status remove_folder(std::string_view name) const;
  // `bytes` written under `tmp`, then renamed over `name`; with `durable`, flushed as
  // write_file_atomic flushes. Error (storage): the operating system's text.
  Status write_file(std::string_view name, std::string_view tmp, std::string_view bytes,
                    bool durable) const;
  // The regular file `name` directly below, opened for reading as FileReader::open
  // opens one (without waiting on it, the check made on what was opened), but never
  // through a link. Errors: bad_path when `name` is a link, or a file the system keeps
  // elsewhere (any reparse point on Windows), which opened as it is would not give its
  // bytes; not_found when there is no regular file of that name (nothing, a folder, a
  // pipe, a device); storage, with the operating system's text, for anything else.
  Result<FileReader> open_file(std::string_view name) const;
  // The regular file at the relative path `rel` below this folder, opened as open_file
  // opens one, in one step that follows no link anywhere on the way and never leaves the
  // folder, where the system offers such a step. Nothing there is not_found, as the walk
  // would find; nullopt where the system has no such step, and on any other failure,
  // whose reason the caller then finds by walking down (open_file_below).
  std::optional<Result<FileReader>> open_file_beneath(std::string_view rel) const;

 private:
  explicit Folder(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNoHandle;
};

// The regular file at `rel` ("/"-separated, UTF-8) below the folder `root`, opened as
// Folder::open_file opens one, and found without following a link anywhere on the way:
// `root` is opened as the caller names it, and each folder below it is entered from the
// one above (Folder::enter), so a link in place of any folder or of the file, even one
// put there meanwhile, leads nowhere. Empty and "." segments name the folder they are
// in. Errors: bad_path for a link on the way or a path that is_confined_relative_path
// refuses; not_found when a folder on the way or the file is missing, or the file is
// not a regular one; storage, the system's text, for the rest (a file where a folder
// should be, say).
Result<FileReader> open_file_below(const fs::path& root, std::string_view rel);

// Removes the folder at the relative path `rel` below `root`, with all it holds, never
// following a link: a link on the way removes nothing, a link in its place or inside it
// is removed itself, never what it leads to (a planted link or junction cannot make it
// delete elsewhere). Best effort, for files the library no longer lists: whatever cannot
// be removed stays.
void remove_tree_below(const fs::path& root, std::string_view rel) noexcept;

// An exclusive lock on an open lock file. The lock lasts while the holder lives: it
// ends when the holder is destroyed or the process ends in any way, a crash included,
// so a lock is never left behind by a process that is gone. Child processes do not
// inherit it. An empty holder holds nothing.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != kNoHandle; }

 private:
  std::intptr_t handle_ = kNoHandle;
};

// Opens `path` (created empty when missing; its content is never read or changed) and
// takes the exclusive lock without waiting. The result is empty when someone else holds
// it: another process, or another holder in this one. Error: the operating system's
// text when the file cannot be opened or locked.
Result<std::optional<FileLock>> try_lock_file(const fs::path& path);

}  // namespace ml

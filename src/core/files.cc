// The part of the file layer that is the same on every system: moving and closing the
// holders of open handles, and what is built from the system's own part.
#include "core/files.h"

#include <system_error>

#include "core/files_native.h"

namespace ml {

std::string os_error_text(int err) { return std::generic_category().message(err); }

FileReader::FileReader(FileReader&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  // Emptying the source leaves one owner per handle: its destructor then passes kNoHandle, which
  // close_handle ignores.
  other.handle_ = kNoHandle;
  other.size_ = 0;
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this test, self-assignment would close the handle and then lose it.
  if (this != &other) {
    close_handle(handle_);
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = kNoHandle;
    other.size_ = 0;
  }
  return *this;
}

FileReader::~FileReader() { close_handle(handle_); }

TempFile::TempFile(TempFile&& other) noexcept
    : handle_(other.handle_), dir_(other.dir_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
  other.dir_ = kNoHandle;
  // A moved-from path has an unspecified value, and abandon() unlinks whatever non-empty path it
  // finds, so a leftover name could delete the new holder's file.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Removes this object's own uncommitted file before its handles and path are overwritten.
    abandon();
    handle_ = other.handle_;
    dir_ = other.dir_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
    other.dir_ = kNoHandle;
    other.path_.clear();
  }
  return *this;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

Folder::~Folder() { close_handle(handle_); }

Status Folder::write_file(std::string_view name, std::string_view tmp, std::string_view bytes,
                          bool durable) const {
  // Each early return below destroys `file`, whose destructor abandons it and so removes `tmp`.
  auto file = create_temp(tmp);
  if (!file) return file.failure();
  if (auto written = file->append(bytes); !written) return written;
  // Must precede the rename, or a power cut could leave `name` pointing at incomplete bytes.
  if (durable)
    if (auto synced = file->sync(); !synced) return synced;
  if (auto placed = file->commit(utf8_path(name)); !placed)
    return placed;
  // Reports no failure; by now the rename has already happened.
  if (durable) sync_folder(handle_);
  return Unit{};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it, even when `other` is empty.
    close_handle(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

FileLock::~FileLock() { close_handle(handle_); }

}  // namespace ml

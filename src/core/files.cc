// The part of the file layer that is the same on every system: moving and closing the
// holders of open handles, and what is built from the system's own part.
#include "core/files.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/files_native.h"
#include "core/path_rules.h"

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

Result<FileReader> open_file_below(const fs::path& root, std::string_view rel) {
  if (!is_confined_relative_path(rel)) return Error{"bad path", ErrorKind::bad_path};
  auto top = Folder::open(root, false);
  if (!top) return top.failure();
  if (auto opened = top->open_file_beneath(rel)) return std::move(*opened);
  // The folders on the way down, each opened from the one before it.
  std::vector<Folder> way;
  way.push_back(std::move(*top));
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string_view name = rel.substr(start, slash - start);
    if (name.empty() || name == ".") continue;
    auto below = way.back().enter(name, false);
    if (!below) return below.failure();
    if (!*below) return Error{os_error_text(ENOENT), ErrorKind::not_found};
    way.push_back(std::move(**below));
  }
  const std::string_view name = rel.substr(start);
  if (name.empty() || name == ".") return Error{"not a regular file", ErrorKind::not_found};
  return way.back().open_file(name);
}

namespace {

// Removes everything in `dir`, held open and reached by `path`: names are listed by the
// path, and each is removed through the folder held, so that should the path lead
// elsewhere by now, only entries of this very folder go. Folders deeper than any site
// has stay.
void empty_folder(const Folder& dir, const fs::path& path, int depth) {
  if (depth > 64) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(utf8_text(it->path().filename()));
  for (const std::string& name : names) {
    if (dir.remove(name)) continue;  // a file or a link: gone, never what it leads to
    auto below = dir.enter(name, false);
    if (!below || !*below) continue;
    empty_folder(**below, path / utf8_path(name), depth + 1);
    (void)dir.remove_folder(name);
  }
}

}  // namespace

void remove_tree_below(const fs::path& root, std::string_view rel) noexcept {
  try {
    if (!is_confined_relative_path(rel)) return;
    auto top = Folder::open(root, false);
    if (!top) return;
    std::vector<Folder> way;
    way.push_back(std::move(*top));
    fs::path path = root;
    std::size_t start = 0;
    for (std::size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
      const std::string_view name = rel.substr(start, slash - start);
      if (name.empty() || name == ".") continue;
      auto below = way.back().enter(name, false);
      if (!below || !*below) return;  // a link on the way, or nothing there
      way.push_back(std::move(**below));
      path /= utf8_path(name);
    }
    const std::string name(rel.substr(start));
    if (name.empty() || name == ".") return;
    const Folder& parent = way.back();
    if (parent.is_link(name)) {
      (void)parent.remove(name);
      return;
    }
    auto folder = parent.enter(name, false);
    if (!folder || !*folder) return;
    empty_folder(**folder, path / utf8_path(name), 0);
    *folder = std::nullopt;  // closed first: Windows removes a folder no handle holds open
    (void)parent.remove_folder(name);
  } catch (...) {
    // Tidying only: what stays is looked at again by the next removal.
  }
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

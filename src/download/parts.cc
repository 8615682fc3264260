// The folder of parts and each file's entries in it.
#include "download/parts.h"

#include <system_error>

#include "core/hash.h"
#include "core/http.h"
#include "core/path_rules.h"
#include "core/url.h"

namespace ml {

namespace {

// A value that could not go into a header is none.
std::string header_safe(std::string v) {
  for (char c : v)
    if (c < 0x20 || c > 0x7e) return {};
  return v;
}

// kept_part_bytes for a part of `size` bytes (nullopt: no regular file).
std::uint64_t kept_bytes(const FileTask& task, const Folder& parts, std::optional<std::uint64_t> size) {
  if (task.external || !size || *size == 0 || *size > task.size) return 0;
  if (*size == task.size) return *size;  // whole: checked against the hash, never joined
  // Only a hashed file from a server is continued: nothing could tell a wrong join in
  // any other. A small file's part without its validator was cut by a kill: fetched
  // again, not joined blind.
  if (is_file_url(request_url(task.url))) return 0;
  if (task.size < kLargeFileBytes && !parts.file_size(part_name(task) + ".tag")) return 0;
  return *size;
}

}  // namespace

std::filesystem::path parts_dir(const std::filesystem::path& data_dir) {
  return data_dir / kPartsFolder;
}

std::string part_name(const FileTask& task) {
  return sha256_hex(task.path + "\n" + task.hash + "\n" + std::to_string(task.size)).substr(0, 32);
}

Result<std::optional<Folder>> open_parts_folder(const std::filesystem::path& dir, bool create) {
  auto parent = Folder::open(dir.parent_path(), create);
  if (!parent) return parent.failure();
  const std::string name = utf8_text(dir.filename());
  auto parts = parent->enter(name, create);
  if (parts) return parts;
  // A link or a file in its place is no folder of the application's: it goes (a link
  // itself, never what it leads to), and the parts are kept in a folder of the
  // application's own. A folder that cannot be entered stays, and so does its error.
  if (!parent->remove(name)) return parts;
  return parent->enter(name, create);
}

std::uint64_t kept_part_bytes(const FileTask& task, const Folder& parts) {
  return kept_bytes(task, parts, parts.file_size(part_name(task) + ".part"));
}

void forget_parts(const std::filesystem::path& data_dir) noexcept {
  try {
    auto parts = open_parts_folder(parts_dir(data_dir), false);  // a link goes by itself
    if (!parts || !*parts) return;
    // Names listed by path, removed through the folder held: should the path lead
    // elsewhere by now, only entries of the application's own folder go.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(parts_dir(data_dir), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      (void)(*parts)->remove(utf8_text(it->path().filename()));
    if (auto data = Folder::open(data_dir, false)) (void)data->remove_folder(kPartsFolder);
  } catch (...) {
    // Tidying only: what stays is removed by the next forget.
  }
}

FilePart file_part(const Folder& folder, const FileTask& task) {
  const std::string name = part_name(task);
  return FilePart{&folder, name + ".part", name + ".tag", false};
}

std::optional<TakenPart> take_up_part(FilePart& p, const FileTask& task, std::uint64_t limit,
                                      const std::function<void(std::string_view)>& take) {
  // Only a part that is there can have a validator beside it; a fresh file's has none.
  const auto size = p.folder->file_size(p.part);
  p.tag_may_exist = size.has_value();
  // Anything but a regular file (a link, a named pipe), or one larger than the file may
  // be, is removed.
  if (kept_bytes(task, *p.folder, size) == 0) {
    forget_part(p);
    return std::nullopt;
  }
  TakenPart taken;
  auto reopened = p.folder->resume_temp(p.part, limit, [&](std::string_view piece) {
    take(piece);
    taken.held += piece.size();
  });
  if (!reopened) {
    forget_part(p);
    return std::nullopt;
  }
  taken.file = std::move(*reopened);
  if (auto tag = p.folder->read_file(p.tag, kMaxValidatorBytes)) taken.validator = header_safe(*tag);
  return taken;
}

Result<TempFile> create_part(const FilePart& p) { return p.folder->create_temp(p.part); }

void write_validator(FilePart& p, std::string_view validator) {
  p.tag_may_exist = true;  // even a failed write may leave an earlier one standing
  (void)p.folder->write_file(p.tag, p.tag + "~", validator, /*durable=*/false);
}

void forget_validator(FilePart& p) {
  if (p.tag_may_exist) (void)p.folder->remove(p.tag);
  p.tag_may_exist = false;
}

void forget_part(FilePart& p) {
  forget_validator(p);
  (void)p.folder->remove(p.part);
}

std::string validator_of(const ResponseHead& head) {
  return header_safe(!head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified);
}

}  // namespace ml

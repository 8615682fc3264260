// Where downloaded files live under the site directory, whether a copy is right, and
// how the verified files of a job get there.
#include <algorithm>
#include <cerrno>
#include <set>

#include "core/files.h"
#include "core/hash.h"
#include "download/fetch.h"
#include "download/parts.h"
#include "download/share_export.h"
#include "serve/serve.h"

namespace ml {

// Maps an external address to its place under the site directory. The scheme test is
// case-sensitive and anything but https gives nullopt. The query is replaced by a mark made from
// its text, so "a.js?v=1" and "a.js?v=2" get separate files.
std::optional<std::string> ext_local_path(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const size_t q = rest.find('?');
  std::string path = "_ext/";
  path += rest.substr(0, q);
  if (q != std::string_view::npos) path += ext_query_mark(rest.substr(q + 1));
  // An address ending in a slash names a folder, so a file name is added. With a query the mark
  // already ends the path: "pkg/" becomes "pkg/index", but "pkg/?v=2" ends in the mark.
  if (!path.empty() && path.back() == '/') path += "index";
  return path;
}

std::string temp_path_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string out(path);
  // The dot must lie inside the final name and not start it. In "a.dir/file" the dot is at 1 and
  // the name starts at 6, and in "a/.hidden" both are 2, so each gets ".part~" appended.
  if (dot != std::string_view::npos && dot > name_start) {
    out.resize(dot + 1);
    out += "part~";
  } else {
    out += ".part~";
  }
  return out;
}

bool exists_in_site(const std::filesystem::path& site_dir, std::string_view rel) {
  if (!is_confined_relative_path(rel)) return false;
  std::error_code ec;
  // The error_code overload returns false on a failure instead of throwing. A directory counts as
  // existing.
  return std::filesystem::exists(site_dir / std::string(rel), ec);
}

bool verify_file(const std::filesystem::path& site_dir, std::string_view rel,
                 std::uint64_t size, std::string_view hash) {
  if (!is_confined_relative_path(rel)) return false;
  // A length that differs settles the answer without reading a byte.
  Sha256 digest;
  const Status read = read_file_pieces(site_dir / std::string(rel), size,
                                       [&](std::string_view piece) { digest.update(piece); });
  // The read status comes first because a failed read may already have fed some pieces to the
  // digest. The stored hash is a prefix of the full digest, so the digest is cut to the same
  // length.
  return read.ok() && digest.hex().substr(0, kContentHashLength) == hash;
}

// Moves a job's part files to their final paths in two passes: the first checks every part and
// target folder, the second renames. A missing part is thus found before any site file is
// replaced. Contents are not hashed here, so callers must have verified them.
Status place_verified(const std::vector<FileTask>& tasks, const std::filesystem::path& parts_dir,
                      const std::filesystem::path& site_dir) {
  if (tasks.empty()) return Unit{};
  auto parts = open_parts_folder(parts_dir, false);
  if (!parts) return parts.failure();
  // By path, so that files of one folder follow each other and each walk reuses the
  // folders of the one before.
  std::vector<const FileTask*> order;
  for (const FileTask& t : tasks) order.push_back(&t);
  std::sort(order.begin(), order.end(),
            [](const FileTask* a, const FileTask* b) { return a->path < b->path; });
  ExportFolder site{site_dir, {}, {}};
  auto walk = [&](const FileTask& t) -> Result<const Folder*> {
    if (!is_confined_relative_path(t.path)) return Error{kBadPathText, ErrorKind::bad_path};
    auto dir = walk_to(site, t.path, "", true);
    if (dir && !*dir) return Error{t.path + ": " + os_error_text(ENOENT), ErrorKind::storage};
    return dir;
  };
  for (const bool moving : {false, true}) {
    auto top = Folder::open(site_dir, true);
    if (!top) return top.failure();
    start_walk(site, std::move(*top));
    for (const FileTask* t : order) {
      const std::string part = part_name(*t) + ".part";
      auto dir = walk(*t);
      if (!dir) return dir.failure();
      if (!moving) {
        // A parts folder that does not exist gives a null handle, reported like a missing part.
        if (!*parts || !(**parts).file_size(part))
          return Error{t->path + ": not a regular file", ErrorKind::storage};
        continue;
      }
      // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is
      // the name.
      const std::string name = t->path.substr(t->path.rfind('/') + 1);
      if (auto moved = (**parts).move_to(part, **dir, name); !moved)
        return Error{t->path + ": " + moved.error(), moved.kind()};
    }
  }
  // The renames reach stable storage before the library records the files.
  std::set<std::string> folders;
  for (const FileTask* t : order) {
    const size_t slash = t->path.rfind('/');
    // The set keeps one entry per folder, so a folder that received many files is synced once. The
    // empty string stands for the site directory itself.
    folders.insert(slash == std::string::npos ? std::string() : t->path.substr(0, slash));
  }
  for (const std::string& folder : folders) sync_directory(site_dir / folder);
  return Unit{};
}

}  // namespace ml

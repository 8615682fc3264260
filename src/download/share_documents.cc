// The documents an export writes: a catalogue, a shared list and a list per book, in
// the very form a content server gives them.
#include <algorithm>

#include "catalogue/catalogue.h"
#include "catalogue/documents.h"
#include "catalogue/manifest.h"
#include "core/text.h"
#include "download/download.h"
#include "download/fetch.h"
#include "download/share_export.h"

namespace ml {

namespace {

namespace fs = std::filesystem;

ListedFile listed(const FileEntry& f) { return ListedFile{f.path, f.size, f.hash}; }

// The catalogue's own object of each book, from the copy kept for offline use; empty
// when there is none.
std::map<std::string, Json> cached_book_objects(const fs::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kCatalogueCacheFile);
  if (!bytes) return {};
  auto doc = parse_json_document(*bytes);
  if (!doc) return {};
  return book_objects(*doc);
}

}  // namespace

Status write_document(ExportFolder& folder, const std::string& rel, const Json& doc,
                      bool durable) {
  const fs::path target = folder.dest / rel;
  const std::string name = fs::path(rel).filename().string();
  auto dir = walk_to(folder, rel, name + ".tmp", true);
  if (!dir) return dir.failure();
  auto written = (*dir)->write_file(name, name + ".tmp", document_text(doc), durable);
  if (!written) return Error{target.string() + ": " + written.error(), ErrorKind::storage};
  return Unit{};
}

Status write_export_documents(ExportFolder& folder, const Local& lib,
                              const std::map<std::string, FileEntry>& copied,
                              const fs::path& data_dir, std::stop_token stop) {
  const std::map<std::string, Json> cached = cached_book_objects(data_dir);
  Manifest manifest;
  std::map<std::uint32_t, ManifestClass> classes;  // by class number
  for (const auto& [id, book] : lib.books) {
    BookFiles files;
    ManifestBook record{id, book.title, book.cover, book.color, 0, {}};
    if (book.cover) {
      const FileEntry& cover = copied.at(std::string(cover_site_path(*book.cover)));
      files.cover = listed(cover);
      record.size += cover.size;
    }
    // Chapters in their order in the book, as the server lists them.
    std::vector<std::pair<std::string, const LocalChapter*>> order;
    for (const auto& [key, chapter] : book.chapters) order.emplace_back(key, &chapter);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->n < b.second->n; });
    for (const auto& [key, chapter] : order) {
      std::vector<ListedFile> list;
      for (const FileEntry& f : chapter->files) list.push_back(listed(f));
      files.chapters.emplace_back(key, std::move(list));
      record.chapters.push_back(ManifestChapter{key, chapter->n, chapter->label, chapter->title,
                                                chapter->hash, chapter->updated, chapter->size});
      record.size += chapter->size;
    }
    if (auto st = write_document(folder, *book_document(id), book_files_json(files), false); !st)
      return st;
    ManifestClass& klass = classes[book.class_n];
    if (klass.books.empty()) klass = ManifestClass{book.class_n, book.class_label, {}};
    klass.books.push_back(std::move(record));
  }

  // The shared list, with each external copy's own size and hash.
  SharedList shared;
  for (const FileEntry& f : lib.shared_files) {
    shared.files.push_back(listed(f));
    manifest.shared_size += f.size;
  }
  for (const auto& [url, entry] : lib.ext) {
    const FileEntry& copy = copied.at(*ext_local_path(url));
    shared.ext[url] = ListedExternal{copy.size, copy.hash};
    // The outside hosts' copies travel with the shared files, and count with them.
    manifest.shared_size += copy.size;
  }
  shared.ext_at_origin = true;
  if (auto st = write_document(folder, kSharedDocument, shared_list_json(shared), false); !st)
    return st;

  // Every file reaches the disk before the catalogue that lists them is written.
  sync_file_system(folder.dest);
  manifest.generated = utc_now_iso8601();
  for (auto& [n, klass] : classes) manifest.classes.push_back(std::move(klass));
  manifest.shared_hash = lib.shared_hash;
  if (stop.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
  return write_document(folder, kManifestDocument, manifest_json(manifest, cached), true);
}

}  // namespace ml

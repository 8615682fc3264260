// The commit: what a finished job installed, written into the library and saved.
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "app/app_state.h"
#include "core/files.h"
#include "download/planner.h"

namespace ml {

namespace {

std::uint32_t u32_or_zero(const Json& obj, const char* key) {
  return static_cast<std::uint32_t>(count_or_zero(obj, key));
}

// Every path the library lists apart from one chapter's own list: the shared files,
// the external files and every other installed chapter.
std::unordered_set<std::string> paths_listed_elsewhere(const Local& lib, const std::string& book_id,
                                                       const std::string& key) {
  std::unordered_set<std::string> out;
  for (const FileEntry& f : lib.shared_files) out.insert(f.path);
  for (const auto& [url, entry] : lib.ext)
    if (auto local = ext_local_path(url)) out.insert(*local);
  for (const auto& [id, book] : lib.books)
    for (const auto& [k, chapter] : book.chapters)
      if (id != book_id || k != key)
        for (const FileEntry& f : chapter.files) out.insert(f.path);
  return out;
}

// Deletes the files an updated chapter no longer lists, unless another record still
// lists them (those records stay whole). Failures are ignored.
void delete_dropped(const std::filesystem::path& site, const Local& lib, const std::string& book_id,
                    const std::string& key, const LocalChapter& old_chapter,
                    const std::vector<FileEntry>& new_files) {
  std::unordered_set<std::string> kept;
  for (const FileEntry& f : new_files) kept.insert(f.path);
  std::optional<std::unordered_set<std::string>> elsewhere;
  for (const FileEntry& f : old_chapter.files) {
    if (kept.count(f.path) || !is_confined_relative_path(f.path)) continue;
    if (!elsewhere) elsewhere = paths_listed_elsewhere(lib, book_id, key);
    if (elsewhere->count(f.path)) continue;
    (void)::unlink((site / f.path).c_str());
  }
}

}  // namespace

Status commit_plan(AppState& app, const JobPlan& plan) {
  std::lock_guard<FairMutex> hold(app.library_lock);
  Local& lib = app.library;
  const Json& manifest = plan.manifest;

  lib.shared_files = plan.shared_files;
  lib.shared_hash.reset();
  if (manifest.is_object())
    if (auto it = manifest.find("shared"); it != manifest.end())
      lib.shared_hash = text_or_absent(*it, "hash");
  lib.ext = plan.new_ext;
  const std::string generated = text_or_empty(manifest, "generated");

  for (const PlannedBook& pb : plan.books) {
    const Json& klass = plan.klass(pb);
    const Json& book = plan.book(pb);
    const std::string id = text_or_empty(book, "id");
    auto [slot, inserted] = lib.books.try_emplace(id);
    LocalBook& lb = slot->second;
    if (inserted) {
      lb.id = id;
      lb.downloaded_at = generated;
    }
    lb.title = text_or_empty(book, "title");
    lb.class_n = u32_or_zero(klass, "n");
    lb.class_label = text_or_empty(klass, "label");
    lb.cover = text_or_absent(book, "cover");
    lb.color = text_or_absent(book, "color");

    auto chapters = book.find("chapters");
    if (chapters == book.end() || !chapters->is_array()) continue;
    const Json* chapter_files = nullptr;
    if (pb.files.is_object())
      if (auto it = pb.files.find("chapters"); it != pb.files.end() && it->is_object())
        chapter_files = &*it;
    for (const Json& chapter : *chapters) {
      const std::string key = text_or_empty(chapter, "key");
      if (plan.chapter_filter && !plan.chapter_filter->count(key)) continue;
      LocalChapter lc;
      lc.n = u32_or_zero(chapter, "n");
      lc.title = text_or_empty(chapter, "title");
      lc.label = text_or_empty(chapter, "label");
      lc.hash = text_or_empty(chapter, "hash");
      lc.updated = text_or_absent(chapter, "updated");
      lc.size = count_or_zero(chapter, "size");
      if (chapter_files)
        if (auto it = chapter_files->find(key); it != chapter_files->end())
          lc.files = read_file_list(*it);
      if (auto old = lb.chapters.find(key); old != lb.chapters.end())
        delete_dropped(app.site_dir, lib, id, key, old->second, lc.files);
      lb.chapters[key] = std::move(lc);
    }
  }
  return save_library(app.data_dir, lib);
}

}  // namespace ml

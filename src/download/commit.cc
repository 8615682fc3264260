// The commit: what a finished job installed, written into the library and saved.
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "core/files.h"
#include "core/text.h"
#include "download/planner.h"

namespace ml {

namespace {

std::uint32_t u32_or_zero(const Json& obj, const char* key) {
  return static_cast<std::uint32_t>(count_or_zero(obj, key));
}

// Every path the library lists: the shared files, the external files, every installed
// chapter's files and every book's cover.
std::unordered_set<std::string> listed_paths(const Local& lib) {
  std::unordered_set<std::string> out;
  for (const FileEntry& f : lib.shared_files) out.insert(f.path);
  for (const auto& [url, entry] : lib.ext)
    if (auto local = ext_local_path(url)) out.insert(*local);
  for (const auto& [id, book] : lib.books) {
    if (book.cover) {
      std::string_view cover = *book.cover;
      while (cover.starts_with('/')) cover.remove_prefix(1);
      out.insert(std::string(cover));
    }
    for (const auto& [k, chapter] : book.chapters)
      for (const FileEntry& f : chapter.files) out.insert(f.path);
  }
  return out;
}

// Deletes the files that replaced chapters listed and that no record of the committed
// library lists any more. Runs once every record is written, so a file that moved from
// one chapter to another of the same job is kept. Failures are ignored.
void delete_dropped(const std::filesystem::path& site, const Local& lib,
                    const std::vector<FileEntry>& dropped) {
  if (dropped.empty()) return;
  const std::unordered_set<std::string> listed = listed_paths(lib);
  for (const FileEntry& f : dropped) {
    if (listed.count(f.path) || !is_confined_relative_path(f.path)) continue;
    (void)::unlink((site / f.path).c_str());
  }
}

}  // namespace

Status commit_plan(const LibraryContext& library, const JobPlan& plan) {
  std::lock_guard<FairMutex> hold(library.lock);
  Local& lib = library.local;
  const Json& manifest = plan.manifest;

  lib.shared_files = plan.shared_files;
  lib.shared_hash.reset();
  if (manifest.is_object())
    if (auto it = manifest.find("shared"); it != manifest.end())
      lib.shared_hash = text_or_absent(*it, "hash");
  lib.ext = plan.new_ext;
  const std::string entered_at = utc_now_iso8601();  // when a new book enters the library
  std::vector<FileEntry> dropped;  // files of the chapters this commit replaces

  for (const PlannedBook& pb : plan.books) {
    const Json& klass = plan.klass(pb);
    const Json& book = plan.book(pb);
    const std::string id = text_or_empty(book, "id");
    auto [slot, inserted] = lib.books.try_emplace(id);
    LocalBook& lb = slot->second;
    if (inserted) {
      lb.id = id;
      lb.downloaded_at = entered_at;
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
        dropped.insert(dropped.end(), old->second.files.begin(), old->second.files.end());
      lb.chapters[key] = std::move(lc);
    }
  }
  delete_dropped(library.site_dir, lib, dropped);
  return save_library(library.data_dir, lib);
}

}  // namespace ml

// The commit: what a finished job installed, written into a new library record, saved,
// and only then published.
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/files.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "download/pending.h"
#include "download/planner.h"

namespace ml {

namespace {

// Every path the library lists, folded (see path_fold): the shared files, the external
// files, every installed chapter's files and every book's cover.
std::unordered_set<std::string> listed_folds(const Local& lib) {
  std::unordered_set<std::string> out;
  for (const FileEntry& f : lib.shared_files) out.insert(path_fold(f.path));
  for (const auto& [url, entry] : lib.ext)
    if (auto local = ext_local_path(url)) out.insert(path_fold(*local));
  for (const auto& [id, book] : lib.books) {
    if (book.cover) out.insert(path_fold(cover_site_path(*book.cover)));
    for (const auto& [k, chapter] : book.chapters)
      for (const FileEntry& f : chapter.files) out.insert(path_fold(f.path));
  }
  return out;
}

// Deletes the files that replaced chapters listed and that no record of the committed
// library lists any more. Runs once the committed library is saved, so a file that moved
// from one chapter to another of the same job is kept, and a save that fails leaves
// every file its record lists. A file whose name now differs from a listed one only in
// case is kept too: where case is ignored it is that very file, just written again.
// Failures are ignored.
void delete_dropped(const std::filesystem::path& site, const Local& lib,
                    const std::vector<FileEntry>& dropped) {
  if (dropped.empty()) return;
  const std::unordered_set<std::string> listed = listed_folds(lib);
  for (const FileEntry& f : dropped) {
    if (listed.count(path_fold(f.path)) || !is_confined_relative_path(f.path)) continue;
    remove_file(site / f.path);
  }
}

}  // namespace

Status commit_plan(const LibraryContext& library, const JobPlan& plan) {
  // Held from the copy to the swap: no other change comes between them.
  std::lock_guard<FairMutex> hold(library.lock);
  Local lib = *library.local;
  // The job's files enter the site together, just before the record that lists them, so
  // a reader meets the old chapter or the new one, never a mix. Until then they wait,
  // verified, among the parts: a job stopped before this point leaves the site as it was.
  if (auto placed = place_verified(plan.tasks, parts_dir(library.data_dir), library.site_dir); !placed)
    return placed;

  lib.shared_files = plan.shared_files;
  lib.shared_hash = plan.manifest.shared_hash;
  lib.ext = plan.new_ext;
  const std::string entered_at = utc_now_iso8601();  // when a new book enters the library
  std::vector<FileEntry> dropped;  // files of the chapters this commit replaces

  for (const PlannedBook& pb : plan.books) {
    const ManifestClass& klass = plan.klass(pb);
    const ManifestBook& book = plan.book(pb);
    const std::string id = book.id.value_or("");
    auto [slot, inserted] = lib.books.try_emplace(id);
    LocalBook& lb = slot->second;
    if (inserted) {
      lb.id = id;
      lb.downloaded_at = entered_at;
    }
    lb.title = book.title;
    lb.class_n = klass.n;
    lb.class_label = klass.label;
    lb.cover = book.cover;
    lb.color = book.color;

    for (const ManifestChapter& chapter : book.chapters) {
      if (plan.chapter_filter && !plan.chapter_filter->count(chapter.key)) continue;
      LocalChapter lc{chapter.n,       chapter.title, chapter.label, chapter.hash,
                      chapter.updated, chapter.size,  {}};
      if (const std::vector<ListedFile>* list = chapter_files(pb.files, chapter.key))
        lc.files = installed_files(*list);
      if (auto old = lb.chapters.find(chapter.key); old != lb.chapters.end())
        dropped.insert(dropped.end(), old->second.files.begin(), old->second.files.end());
      lb.chapters[chapter.key] = std::move(lc);
    }
  }
  if (Status saved = save_and_publish(library, std::move(lib)); !saved) return saved;
  delete_dropped(library.site_dir, *library.local, dropped);
  return Unit{};
}

}  // namespace ml

// The export's copy: every file of the chosen books, checked against the hash it was
// installed with while it is copied, written into the destination by a walk that
// never follows a link.
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "catalogue/documents.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/path_rules.h"
#include "download/fetch.h"
#include "download/progress.h"
#include "download/share.h"
#include "download/share_export.h"
#include "download/space.h"

namespace ml {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotInLibrary = ": বইটি লাইব্রেরিতে নেই";
constexpr std::size_t kCopyPiece = 256 * 1024;

// One file of the export: where it is under the site directory and, for a file the
// library lists with its hash, what it must be.
struct CopyItem {
  std::string rel;
  bool checked = false;
  std::uint64_t size = 0;
  std::string hash;
};

// What the export copies and the library records it reads, from the published record.
struct ExportSource {
  Local lib;  // only the exported books
  std::vector<CopyItem> items;
  std::map<std::string, std::string> listed;  // every rel in `items`, by its fold
  // Two rels that differ only in case: one file on a drive that ignores case, as
  // removable drives and Windows do, so the export is refused.
  bool case_clash = false;
  std::uint64_t total = 0;
};

Error link_error(const fs::path& at) {
  return Error{at.string() + ": a link inside the folder", ErrorKind::bad_path};
}

std::string name_of(const std::string& rel) { return fs::path(rel).filename().string(); }

class Exporter {
 public:
  Exporter(const JobContext& job, const ExportRequest& request)
      : job_(job), site_(job.library.site_dir), dest_(request.dest), books_(request.books) {
    out_.dest = dest_;
  }

  Status run() {
    if (auto checked = check_dest(); !checked) return checked;
    auto gathered = gather();
    if (!gathered) return gathered;
    report(0, 0);

    // Every folder the export will write in is looked at before anything changes, so
    // a link planted anywhere refuses the export while the folder is as it was. Each
    // step is checked again as it is taken: the look alone would leave a moment in
    // which a folder could be swapped for a link.
    if (auto checked = check_ways(); !checked) return checked;
    auto top = Folder::open(dest_, true);
    if (!top) return Error{(dest_ / "desktop").string() + ": " + top.error(), ErrorKind::storage};
    start_walk(out_, std::move(*top));
    // The catalogue of an earlier export goes first: until the new one is complete,
    // the folder offers nothing that could be read half-way.
    const std::string catalogue = name_of(kManifestDocument);
    auto desktop = walk_to(out_, kManifestDocument, catalogue + ".tmp", true);
    if (!desktop) return desktop.failure();
    if (auto removed = (*desktop)->remove(catalogue); !removed)
      return Error{(dest_ / kManifestDocument).string() + ": " + removed.error(),
                   ErrorKind::storage};
    if (auto room = check_free_space(dest_, src_.total + src_.total / 20); !room) return room;

    clock_.restart();
    for (const CopyItem& item : src_.items) {
      if (job_.stop.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
      auto copied = copy(item);
      if (!copied) return copied.failure();
      copied_[item.rel] = std::move(*copied);
      ++files_done_;
      if (clock_.due()) report(done_, files_done_);
    }
    if (job_.stop.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
    Progress finish{"finish", src_.total, src_.total, files_done_, src_.items.size(), kCopyingText};
    finish.eta_s = 0;
    report_progress(job_, finish);
    return write_export_documents(out_, src_.lib, copied_, job_.library.data_dir, job_.stop);
  }

 private:
  Status check_dest() {
    const ExportDestCheck check = check_export_dest(dest_, job_.library.data_dir, false);
    switch (check.problem) {
      case ExportDestProblem::none:
        return Unit{};
      case ExportDestProblem::relative:
        return Error{"`" + dest_.string() + "`: not an absolute folder path", ErrorKind::bad_argument};
      case ExportDestProblem::inside_data:
        return Error{dest_.string() + ": inside the application's data directory", ErrorKind::bad_argument};
      case ExportDestProblem::unwritable:
        break;
    }
    return Error{check.detail, ErrorKind::storage};
  }

  void add(CopyItem item) {
    if (!is_confined_relative_path(item.rel)) return;
    const auto [at, inserted] = src_.listed.emplace(path_fold(item.rel), item.rel);
    if (!inserted) {
      src_.case_clash = src_.case_clash || at->second != item.rel;
      return;
    }
    src_.total += item.size;
    src_.items.push_back(std::move(item));
  }

  // The size of a file the library lists without one, or nullopt when it is not there.
  std::optional<std::uint64_t> size_on_disk(const std::string& rel) {
    if (!is_confined_relative_path(rel)) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(site_ / rel, ec);
    if (ec) return std::nullopt;
    return size;
  }

  Status gather() {
    if (books_.empty()) return Error{"no books to export", ErrorKind::bad_argument};
    {
      const LibraryRecord record = current_library(job_.library);
      const Local& lib = *record;
      src_.lib.shared_hash = lib.shared_hash;
      src_.lib.shared_files = lib.shared_files;
      src_.lib.ext = lib.ext;
      for (const std::string& id : books_) {
        auto it = lib.books.find(id);
        if (it == lib.books.end()) return Error{id + kNotInLibrary, ErrorKind::not_found};
        src_.lib.books[id] = it->second;
      }
    }
    for (const FileEntry& f : src_.lib.shared_files) add({f.path, true, f.size, f.hash});
    // External copies and covers are listed without a hash of their own bytes: copied
    // as they are, with the hash they turn out to have. One that is missing is left out.
    for (auto it = src_.lib.ext.begin(); it != src_.lib.ext.end();) {
      auto local = ext_local_path(it->first);
      auto size = local ? size_on_disk(*local) : std::nullopt;
      if (!size) {
        it = src_.lib.ext.erase(it);
        continue;
      }
      add({*local, false, *size, {}});
      ++it;
    }
    for (auto& [id, book] : src_.lib.books) {
      if (!book_document(id)) return Error{id + kNotInLibrary, ErrorKind::not_found};
      if (book.cover) {
        const std::string rel(cover_site_path(*book.cover));
        if (auto size = size_on_disk(rel)) add({rel, false, *size, {}});
        else book.cover.reset();
      }
      for (const auto& [key, chapter] : book.chapters)
        for (const FileEntry& f : chapter.files) add({f.path, true, f.size, f.hash});
    }
    if (src_.case_clash) return Error{kBadPathText, ErrorKind::bad_path};
    return Unit{};
  }

  void report(std::uint64_t done, std::uint64_t files_done) {
    report_progress(job_, transfer_progress(meter_, done, src_.total, files_done,
                                            src_.items.size(), kCopyingText));
  }

  // Every way the export will write, looked at before anything is written: an existing
  // destination with a link on any of them is refused as it is.
  Status check_ways() {
    auto top = Folder::open(dest_, false);
    if (!top) return Unit{};  // missing (nothing below it), or refused when it is made
    start_walk(out_, std::move(*top));
    auto check = [&](const std::string& rel, const std::string& temp) -> Status {
      auto dir = walk_to(out_, rel, temp, false);
      if (!dir) return dir.failure();
      return Unit{};
    };
    for (const CopyItem& item : src_.items)
      if (auto st = check(item.rel, name_of(temp_path_for(item.rel))); !st) return st;
    for (const auto& [id, book] : src_.lib.books)
      if (auto st = check(*book_document(id), id + ".json.tmp"); !st) return st;
    for (const char* doc : {kSharedDocument, kManifestDocument})
      if (auto st = check(doc, name_of(doc) + ".tmp"); !st) return st;
    return Unit{};
  }

  // Copies one file through a temporary name, hashing it on the way.
  Result<FileEntry> copy(const CopyItem& item) {
    const fs::path target = dest_ / item.rel;
    const std::string temp = name_of(temp_path_for(item.rel));
    auto dir = walk_to(out_, item.rel, temp, true);
    if (!dir) return dir.failure();
    auto reader = FileReader::open(site_ / item.rel);
    if (!reader) return Error{item.rel + ": " + reader.error(), ErrorKind::storage};
    const std::string damaged = item.rel + ": hash mismatch";
    if (item.checked && reader->size() != item.size) return Error{damaged, ErrorKind::mismatch};
    auto out = (*dir)->create_temp(temp);
    if (!out) return Error{target.string() + ": " + out.error(), ErrorKind::storage};
    Sha256 digest;
    buffer_.resize(kCopyPiece);
    for (std::uint64_t offset = 0; offset < reader->size();) {
      if (job_.stop.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
      auto got = reader->read_at(offset, buffer_.data(), buffer_.size());
      if (!got) return Error{item.rel + ": " + got.error(), ErrorKind::storage};
      const std::string_view piece(buffer_.data(), *got);
      digest.update(piece);
      if (auto written = out->append(piece); !written)
        return Error{target.string() + ": " + written.error(), ErrorKind::storage};
      offset += *got;
      done_ += *got;
      if (clock_.due()) report(done_, files_done_);
    }
    std::string hash = digest.hex().substr(0, kContentHashLength);
    if (item.checked && hash != item.hash) return Error{damaged, ErrorKind::mismatch};
    if (auto placed = out->commit(name_of(item.rel)); !placed)
      return Error{target.string() + ": " + placed.error(), ErrorKind::storage};
    return FileEntry{item.rel, reader->size(), std::move(hash)};
  }

  const JobContext& job_;
  const fs::path& site_;
  const fs::path dest_;
  const std::vector<std::string>& books_;
  ExportSource src_;
  std::map<std::string, FileEntry> copied_;  // rel -> what was written
  std::vector<char> buffer_;
  ExportFolder out_;  // the destination, as the last walk left it
  std::uint64_t done_ = 0;
  std::uint64_t files_done_ = 0;
  ProgressClock clock_;
  RateMeter meter_;
};

}  // namespace

void start_walk(ExportFolder& folder, Folder top) {
  folder.levels.clear();
  folder.names.clear();
  folder.levels.push_back(std::move(top));
}

Result<const Folder*> walk_to(ExportFolder& folder, const std::string& rel,
                              const std::string& temp, bool create) {
  std::vector<std::string> names;
  for (const auto& part : fs::path(rel)) names.push_back(part.string());
  const std::string file = names.back();
  names.pop_back();
  size_t keep = 0;
  while (keep < folder.names.size() && keep < names.size() && folder.names[keep] == names[keep])
    ++keep;
  folder.levels.resize(keep + 1);
  folder.names.resize(keep);
  fs::path at = folder.dest;
  for (size_t i = 0; i < keep; ++i) at /= names[i];
  for (size_t i = keep; i < names.size(); ++i) {
    at /= names[i];
    auto next = folder.levels.back().enter(names[i], create);
    if (!next && next.kind() == ErrorKind::bad_path) return link_error(at);
    if (!next) return Error{at.string() + ": " + next.error(), ErrorKind::storage};
    if (!*next) return nullptr;
    folder.levels.push_back(std::move(**next));
    folder.names.push_back(names[i]);
  }
  for (const std::string& name : {file, temp})
    if (folder.levels.back().is_link(name)) return link_error(at / name);
  return &folder.levels.back();
}

Status run_export(const JobContext& job, const ExportRequest& request) noexcept {
  return catch_all<Unit>([&] { return Exporter(job, request).run(); });
}

ExportDestCheck check_export_dest(const fs::path& dest, const fs::path& data_dir, bool try_writing) {
  if (dest.empty() || !dest.is_absolute()) return {ExportDestProblem::relative, {}};
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(dest, ec);
  const fs::path data = ec ? fs::path() : fs::weakly_canonical(data_dir, ec);
  if (ec) return {ExportDestProblem::unwritable, ec.message()};
  // Compared level by level: "/data-other" is not inside "/data".
  bool inside = true;
  auto d = resolved.begin();
  for (auto it = data.begin(); it != data.end() && inside; ++it, ++d) {
    if (it->empty() && std::next(it) == data.end()) break;  // a trailing "/"
    inside = d != resolved.end() && *d == *it;
  }
  if (inside) return {ExportDestProblem::inside_data, {}};
  if (!try_writing) return {};
  // The nearest folder that exists is where the copy's first folder will be made.
  fs::path at = resolved;
  while (!fs::exists(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
  if (!fs::is_directory(at, ec)) return {ExportDestProblem::unwritable, utf8_text(at) + ": not a folder"};
  unsigned char nonce[8];
  std::string name = ".mirolanta-probe-";
  if (random_bytes(nonce, sizeof nonce)) name += digest_hex(nonce, sizeof nonce);
  const fs::path probe = at / name;
  if (Status st = write_file_atomic(probe, at / (name + ".tmp"), "", false); !st)
    return {ExportDestProblem::unwritable, st.error()};
  remove_file(probe);
  return {};
}

Status start_export(const JobContext& job, ExportRequest request) {
  Plan shown{request.books, std::nullopt, std::nullopt};
  return start_job(job, std::move(shown), "export",
                   [request = std::move(request)](const JobContext& ctx) {
                     return run_export(ctx, request);
                   });
}

}  // namespace ml

// Export of installed books as a folder laid out like a content server, and import
// from such a folder or from a computer on the local network that serves one.
#include "download/share.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "download/fetch.h"
#include "download/planner.h"
#include "download/progress.h"
#include "download/space.h"

namespace ml {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotInLibrary = ": বইটি লাইব্রেরিতে নেই";
constexpr std::size_t kCopyPiece = 256 * 1024;

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One file of the export: where it is under the site directory and, for a file the
// library lists with its hash, what it must be.
struct CopyItem {
  std::string rel;
  bool checked = false;
  std::uint64_t size = 0;
  std::string hash;
};

// What the export copies and the library records it reads, taken under the lock.
struct ExportSource {
  Local lib;  // only the exported books
  std::vector<CopyItem> items;
  std::set<std::string> listed;  // every rel in `items`
  std::uint64_t total = 0;
};

class Exporter {
 public:
  Exporter(const JobContext& job, const ExportRequest& request)
      : job_(job), site_(job.library.site_dir), dest_(request.dest), books_(request.books) {}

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
    levels_.clear();
    names_.clear();
    levels_.push_back(std::move(*top));
    // The catalogue of an earlier export goes first: until the new one is complete,
    // the folder offers nothing that could be read half-way.
    auto desktop = walk("desktop/manifest.json", "manifest.json.tmp", true);
    if (!desktop) return desktop.failure();
    if (auto removed = (*desktop)->remove("manifest.json"); !removed)
      return Error{(dest_ / "desktop" / "manifest.json").string() + ": " + removed.error(),
                   ErrorKind::storage};
    if (auto room = check_free_space(dest_, src_.total + src_.total / 20); !room) return room;

    clock_.restart();
    for (const CopyItem& item : src_.items) {
      if (job_.cancel.load()) return Error{kCancelledText, ErrorKind::cancelled};
      auto copied = copy(item);
      if (!copied) return copied.failure();
      copied_[item.rel] = std::move(*copied);
      ++files_done_;
      if (clock_.due()) report(done_, files_done_);
    }
    if (job_.cancel.load()) return Error{kCancelledText, ErrorKind::cancelled};
    Progress finish{"finish", src_.total, src_.total, files_done_, src_.items.size(), kCopyingText};
    finish.eta_s = 0;
    report_progress(job_, finish);
    return write_documents();
  }

 private:
  Status check_dest() {
    if (dest_.empty() || !dest_.is_absolute())
      return Error{"`" + dest_.string() + "`: not an absolute folder path", ErrorKind::bad_argument};
    std::error_code ec;
    const fs::path dest = fs::weakly_canonical(dest_, ec);
    const fs::path data = fs::weakly_canonical(job_.library.data_dir, ec);
    if (ec) return Error{ec.message(), ErrorKind::storage};
    // Compared level by level: "/data-other" is not inside "/data".
    auto d = dest.begin();
    for (auto it = data.begin(); it != data.end(); ++it, ++d) {
      if (it->empty() && std::next(it) == data.end()) break;  // a trailing "/"
      if (d == dest.end() || *d != *it) return Unit{};
    }
    return Error{dest_.string() + ": inside the application's data directory", ErrorKind::bad_argument};
  }

  void add(CopyItem item) {
    if (!is_confined_relative_path(item.rel) || !src_.listed.insert(item.rel).second) return;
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
      std::lock_guard<FairMutex> hold(job_.library.lock);
      const Local& lib = job_.library.local;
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
      if (!is_safe_path_segment(id)) return Error{id + kNotInLibrary, ErrorKind::not_found};
      if (book.cover) {
        const std::string rel(cover_site_path(*book.cover));
        if (auto size = size_on_disk(rel)) add({rel, false, *size, {}});
        else book.cover.reset();
      }
      for (const auto& [key, chapter] : book.chapters)
        for (const FileEntry& f : chapter.files) add({f.path, true, f.size, f.hash});
    }
    return Unit{};
  }

  void report(std::uint64_t done, std::uint64_t files_done) {
    report_progress(job_, transfer_progress(meter_, done, src_.total, files_done,
                                            src_.items.size(), kCopyingText));
  }

  static std::string name_of(const std::string& rel) { return fs::path(rel).filename().string(); }

  Error link_error(const fs::path& at) const {
    return Error{at.string() + ": a link inside the folder", ErrorKind::bad_path};
  }

  // The folder that holds `rel` (a file's path below `dest`), walked from `dest` one
  // level at a time, each opened from the one above it and refused when it is a link:
  // a link planted in the folder (a drive handed from computer to computer) could
  // otherwise lead a write outside it. The levels the previous walk shares with this
  // one are kept open, so each is the very folder checked when it was entered. A link
  // at the file's own name or at `temp` is refused too. With `create`, missing folders
  // are made; without, a missing one ends the walk with nullptr: nothing below it exists.
  Result<const Folder*> walk(const std::string& rel, const std::string& temp, bool create) {
    std::vector<std::string> names;
    for (const auto& part : fs::path(rel)) names.push_back(part.string());
    const std::string file = names.back();
    names.pop_back();
    size_t keep = 0;
    while (keep < names_.size() && keep < names.size() && names_[keep] == names[keep]) ++keep;
    levels_.resize(keep + 1);
    names_.resize(keep);
    fs::path at = dest_;
    for (size_t i = 0; i < keep; ++i) at /= names[i];
    for (size_t i = keep; i < names.size(); ++i) {
      at /= names[i];
      auto next = levels_.back().enter(names[i], create);
      if (!next && next.kind() == ErrorKind::bad_path) return link_error(at);
      if (!next) return Error{at.string() + ": " + next.error(), ErrorKind::storage};
      if (!*next) return nullptr;
      levels_.push_back(std::move(**next));
      names_.push_back(names[i]);
    }
    for (const std::string& name : {file, temp})
      if (levels_.back().is_link(name)) return link_error(at / name);
    return &levels_.back();
  }

  // Every way the export will write, looked at before anything is written: an existing
  // destination with a link on any of them is refused as it is.
  Status check_ways() {
    auto top = Folder::open(dest_, false);
    if (!top) return Unit{};  // missing (nothing below it), or refused when it is made
    levels_.clear();
    names_.clear();
    levels_.push_back(std::move(*top));
    auto check = [&](const std::string& rel, const std::string& temp) -> Status {
      auto dir = walk(rel, temp, false);
      if (!dir) return dir.failure();
      return Unit{};
    };
    for (const CopyItem& item : src_.items)
      if (auto st = check(item.rel, name_of(temp_path_for(item.rel))); !st) return st;
    for (const auto& [id, book] : src_.lib.books)
      if (auto st = check("desktop/books/" + id + ".json", id + ".json.tmp"); !st) return st;
    for (const char* doc : {"desktop/shared.json", "desktop/manifest.json"})
      if (auto st = check(doc, name_of(doc) + ".tmp"); !st) return st;
    return Unit{};
  }

  // Copies one file through a temporary name, hashing it on the way.
  Result<FileEntry> copy(const CopyItem& item) {
    const fs::path target = dest_ / item.rel;
    const std::string temp = name_of(temp_path_for(item.rel));
    auto dir = walk(item.rel, temp, true);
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
      if (job_.cancel.load()) return Error{kCancelledText, ErrorKind::cancelled};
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

  Status write_document(const std::string& rel, const Json& doc, bool durable) {
    const fs::path target = dest_ / rel;
    const std::string name = name_of(rel);
    auto dir = walk(rel, name + ".tmp", true);
    if (!dir) return dir.failure();
    auto written = (*dir)->write_file(name, name + ".tmp", doc.dump(2) + "\n", durable);
    if (!written) return Error{target.string() + ": " + written.error(), ErrorKind::storage};
    return Unit{};
  }

  static Json entry_json(const FileEntry& e) { return Json::array({e.path, e.size, e.hash}); }

  // The catalogue's own record of each book (its slug and whatever else the server
  // wrote), from the copy kept for offline use; empty when there is none.
  std::map<std::string, Json> cached_books() {
    std::map<std::string, Json> out;
    auto bytes = read_whole_file(job_.library.data_dir / "manifest.json");
    if (!bytes) return out;
    auto doc = parse_json_document(*bytes);
    if (!doc) return out;
    const Json* classes = member(*doc, "classes");
    if (!classes || !classes->is_array()) return out;
    for (const Json& c : *classes) {
      const Json* books = member(c, "books");
      if (!books || !books->is_array()) continue;
      for (const Json& b : *books)
        if (const Json* id = member(b, "id"); id && id->is_string() && b.is_object())
          out.try_emplace(id->get<std::string>(), b);
    }
    return out;
  }

  Status write_documents() {
    // Each book's list of files.
    const std::map<std::string, Json> cached = cached_books();
    std::map<std::uint32_t, Json> classes;  // class number -> its record
    for (const auto& [id, book] : src_.lib.books) {
      Json doc = Json::object();
      std::uint64_t book_size = 0;
      if (book.cover) {
        const FileEntry& cover = copied_.at(std::string(cover_site_path(*book.cover)));
        doc["cover"] = entry_json(cover);
        book_size += cover.size;
      }
      // Chapters in their order in the book, as the server lists them.
      std::vector<std::pair<std::string, const LocalChapter*>> order;
      for (const auto& [key, chapter] : book.chapters) order.emplace_back(key, &chapter);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.second->n < b.second->n; });
      Json lists = Json::object();
      Json chapters = Json::array();
      for (const auto& [key, chapter] : order) {
        Json files = Json::array();
        for (const FileEntry& f : chapter->files) files.push_back(entry_json(f));
        lists[key] = std::move(files);
        Json c = {{"key", key}, {"n", chapter->n}, {"label", chapter->label},
                  {"title", chapter->title}, {"hash", chapter->hash}};
        if (chapter->updated) c["updated"] = *chapter->updated;
        c["size"] = chapter->size;
        chapters.push_back(std::move(c));
        book_size += chapter->size;
      }
      doc["chapters"] = std::move(lists);
      if (auto st = write_document("desktop/books/" + id + ".json", doc, false); !st) return st;

      auto found = cached.find(id);
      Json record = found != cached.end() ? found->second : Json::object();
      record["id"] = id;
      record["title"] = book.title;
      if (book.cover) record["cover"] = *book.cover;
      else record.erase("cover");
      if (book.color) record["color"] = *book.color;
      else record.erase("color");
      record["size"] = book_size;
      record["chapters"] = std::move(chapters);
      Json& klass = classes[book.class_n];
      if (klass.is_null())
        klass = {{"n", book.class_n}, {"label", book.class_label}, {"books", Json::array()}};
      klass["books"].push_back(std::move(record));
    }

    // The shared list, with each external copy's own size and hash.
    Json shared_files = Json::array();
    std::uint64_t shared_size = 0;
    for (const FileEntry& f : src_.lib.shared_files) {
      shared_files.push_back(entry_json(f));
      shared_size += f.size;
    }
    Json ext = Json::object();
    for (const auto& [url, entry] : src_.lib.ext) {
      const FileEntry& copy = copied_.at(*ext_local_path(url));
      ext[url] = Json::array({copy.size, copy.hash});
    }
    if (auto st = write_document("desktop/shared.json",
                                 Json{{"files", std::move(shared_files)},
                                      {"ext", std::move(ext)},
                                      {kExtAtOriginKey, true}},
                                 false);
        !st)
      return st;

    // Every file reaches the disk before the catalogue that lists them is written.
    sync_file_system(dest_);
    Json manifest = Json::object();
    manifest["generated"] = utc_now_iso8601();
    Json list = Json::array();
    for (auto& [n, klass] : classes) list.push_back(std::move(klass));
    manifest["classes"] = std::move(list);
    Json shared = Json::object();
    if (src_.lib.shared_hash) shared["hash"] = *src_.lib.shared_hash;
    shared["size"] = shared_size;
    manifest["shared"] = std::move(shared);
    if (job_.cancel.load()) return Error{kCancelledText, ErrorKind::cancelled};
    return write_document("desktop/manifest.json", manifest, true);
  }

  const JobContext& job_;
  const fs::path& site_;
  const fs::path dest_;
  const std::vector<std::string>& books_;
  ExportSource src_;
  std::map<std::string, FileEntry> copied_;  // rel -> what was written
  std::vector<char> buffer_;
  // The folders of the last walk: `dest` and the one below it for each of `names_`.
  std::vector<Folder> levels_;
  std::vector<std::string> names_;
  std::uint64_t done_ = 0;
  std::uint64_t files_done_ = 0;
  ProgressClock clock_;
  RateMeter meter_;
};

}  // namespace

Result<std::string> source_origin(std::string_view source) {
  std::string s(source);
  if (s.empty()) return Error{"no source given", ErrorKind::bad_argument};
  if (starts_with_nocase(s, "http://") || starts_with_nocase(s, "https://"))
    return without_trailing_slashes(std::move(s));
  if (starts_with_nocase(s, "file://")) {
    if (s.size() < 8 || s[7] != '/')
      return Error{"`" + s + "`: a file URL must name an absolute folder", ErrorKind::bad_argument};
    return without_trailing_slashes(request_url(s));
  }
  if (s.find("://") != std::string::npos)
    return Error{"`" + s + "`: not a folder or an http(s) address", ErrorKind::bad_argument};
  const fs::path path(s);
  if (!path.is_absolute())
    return Error{"`" + s + "`: not an absolute folder path", ErrorKind::bad_argument};
  static constexpr ByteSet kKept = kUnreservedBytes | bytes_of("/");
  return "file://" + percent_encode(without_trailing_slashes(path.lexically_normal().string()), kKept);
}

Status run_export(const JobContext& job, const ExportRequest& request) noexcept {
  return catch_all<Unit>([&] { return Exporter(job, request).run(); });
}

Status start_export(const JobContext& job, ExportRequest request) {
  Plan shown{request.books, std::nullopt, std::nullopt};
  return start_job(job, std::move(shown), "export",
                   [request = std::move(request)](const JobContext& ctx) {
                     return run_export(ctx, request);
                   });
}

Result<Json> share_catalogue(HttpClient& client, std::string_view source,
                             const CatalogueLimits& limits) {
  auto origin = source_origin(source);
  if (!origin) return origin.failure();
  const std::string url = *origin + kManifestPath;
  RequestOptions opts;
  opts.file_root = file_root_of(*origin);
  opts.total_timeout = limits.total;
  opts.idle_timeout = limits.idle;
  opts.max_body = kMaxDocumentBytes;
  // A cancel counts once the flag has been seen clear during this call: one left set by
  // an earlier cancel, before any job has started since, is not meant for this call.
  bool armed = !limits.cancel || !limits.cancel->load();
  auto keep_going = [&] {
    if (!limits.cancel) return true;
    const bool cancelled = limits.cancel->load();
    if (armed && cancelled) return false;
    armed = armed || !cancelled;
    return true;
  };
  auto doc = read_json_document(client, url, opts, keep_going);
  if (!doc) return doc.failure();
  Json out = Json::object();
  out["origin"] = *origin;
  out["manifest"] = std::move(*doc);
  return out;
}

Status start_import(const JobContext& job, std::string_view source,
                    std::optional<std::vector<std::string>> books) {
  if (job.busy.load()) return Error{kBusyText, ErrorKind::busy};
  auto origin = source_origin(source);
  if (!origin) return origin.failure();
  std::vector<std::string> ids;
  if (books) {
    ids = std::move(*books);
  } else {
    auto doc = fetch_json(*job.client, *origin + kManifestPath, nullptr, file_root_of(*origin));
    if (!doc) return doc.failure();
    std::set<std::string> seen;
    for (const ManifestClass& c : read_manifest(*doc).classes)
      for (const ManifestBook& b : c.books)
        if (b.id && seen.insert(*b.id).second) ids.push_back(*b.id);
  }
  if (ids.empty()) return Error{"no books to import", ErrorKind::bad_argument};
  return start_download(job, Plan{std::move(ids), std::nullopt, std::move(*origin)});
}

}  // namespace ml

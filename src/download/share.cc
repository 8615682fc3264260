// Import from a folder laid out like a content server, or from a computer on the
// local network that serves one: its catalogue read afresh, then a download job.
#include "download/share.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "catalogue/documents.h"
#include "catalogue/manifest.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "core/path_rules.h"
#include "download/planner.h"

namespace ml {

namespace {

namespace fs = std::filesystem;

struct FoundBelow {
  std::string origin;
  std::string folder;  // its name, as the student sees it
};

// The local folder of a file:// origin. A drive's URL path ("/C:/x") is the path without
// its first slash where that alone names the folder, as it does on Windows.
fs::path folder_of(std::string_view origin) {
  const std::string p = file_url_path(origin);
  const fs::path path = utf8_path(p);
  if (!path.is_absolute() && p.size() > 1 && utf8_path(p.substr(1)).is_absolute())
    return utf8_path(p.substr(1));
  return path;
}

// The folder reached from `top` through the folders of `rel` ("a/b/c" enters "a", "b"
// and "c"), each entered without following a link. Nullopt when one is missing, a
// link, or no folder.
std::optional<Folder> walk_down(Folder top, std::string_view rel) {
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    auto below = top.enter(name, false);
    if (!below || !*below) return std::nullopt;
    top = std::move(**below);
  }
  return top;
}

// True when the folder `name` in `drive` (at `path`) holds a catalogue of its own: the
// folder, its "desktop" and the document itself reached without following a link.
bool holds_own_catalogue(const Folder& drive, const std::string& name, const fs::path& path) {
  const std::string_view doc = kManifestDocument;
  const size_t slash = doc.rfind('/');
  auto copy = drive.enter(name, false);
  if (!copy || !*copy) return false;
  auto desktop = walk_down(std::move(**copy), doc.substr(0, slash));
  return desktop && !desktop->is_link(doc.substr(slash + 1)) &&
         is_regular_file_at(path / utf8_path(kManifestDocument));
}

// A folder without a catalogue may be the drive that holds the copy: the first folder
// directly inside it, by name, that has one. Links are not followed, neither the folder
// nor anything inside it on the way to the catalogue, so the copy read is one on the
// drive itself. The look ends with kCancelledText when `keep_going` says so, and with the
// sentence for a crowded folder past `most` entries or at `deadline`.
// `source` is what the student named: a folder path (its origin a file:// URL).
Result<std::optional<FoundBelow>> copy_one_level_down(std::string_view source, const std::string& origin,
                                                      const std::function<bool()>& keep_going,
                                                      std::size_t most,
                                                      std::chrono::steady_clock::time_point deadline) {
  using None = std::optional<FoundBelow>;
  if (!is_file_url(origin) || is_file_url(source)) return None{};
  const fs::path folder = utf8_path(source);
  if (is_regular_file_at(folder / utf8_path(kManifestDocument))) return None{};
  auto drive = Folder::open(folder, false);
  if (!drive) return None{};
  std::vector<fs::path> found;
  std::size_t seen = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!keep_going()) return Error{kCancelledText, ErrorKind::cancelled};
    if (++seen > most || std::chrono::steady_clock::now() >= deadline)
      return Error{kShareCrowdedText, ErrorKind::not_found};
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    if (holds_own_catalogue(*drive, utf8_text(it->path().filename()), it->path()))
      found.push_back(it->path());
  }
  if (found.empty()) return None{};
  std::sort(found.begin(), found.end());
  auto below = source_origin(utf8_text(found.front()));
  if (!below) return None{};
  return None{FoundBelow{*below, utf8_text(found.front().filename())}};
}

}  // namespace

Result<Json> share_catalogue(HttpClient& client, std::string_view source,
                             const CatalogueLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  auto origin = source_origin(source);
  if (!origin) return origin.failure();
  std::function<bool()> keep_going = [&] { return !limits.stop.stop_requested(); };
  auto below = copy_one_level_down(source, *origin, keep_going, limits.entries, started + limits.total);
  if (!below) return below.failure();
  if (*below) origin = (*below)->origin;
  const std::string url = *origin + "/" + kManifestDocument;
  RequestOptions opts;
  opts.file_root = file_root_of(*origin);
  // What the look one folder down took is taken from the whole read's time.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  opts.total_timeout = std::max(std::chrono::milliseconds(1), limits.total - spent);
  opts.idle_timeout = limits.idle;
  opts.max_body = kMaxDocumentBytes;
  auto doc = read_json_document(client, url, opts, keep_going);
  if (!doc) return doc.failure();
  Json out = Json::object();
  out["origin"] = *origin;
  out["manifest"] = std::move(*doc);
  if (*below) out["found_in"] = (*below)->folder;
  return out;
}

Result<Json> share_catalogue(HttpClient& client, std::string_view source, CatalogueReads& reads) {
  std::list<std::stop_source>::iterator own;
  {
    std::lock_guard<std::mutex> hold(reads.lock);
    own = reads.running.emplace(reads.running.end());
  }
  struct Unlist {
    CatalogueReads& reads;
    std::list<std::stop_source>::iterator own;
    ~Unlist() {
      std::lock_guard<std::mutex> hold(reads.lock);
      reads.running.erase(own);
    }
  } unlist{reads, own};
  return share_catalogue(client, source, CatalogueLimits{own->get_token()});
}

void stop_catalogue_reads(CatalogueReads& reads) noexcept {
  std::lock_guard<std::mutex> hold(reads.lock);
  for (std::stop_source& read : reads.running) read.request_stop();
}

Result<std::string> share_cover(HttpClient&, std::string_view origin, std::string_view cover) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".svg", "image/svg+xml"}, {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".webp", "image/webp"}, {".gif", "image/gif"}};
  const std::string o(origin);
  if (!is_file_url(o) || !cover.starts_with('/') || !is_confined_relative_path(cover.substr(1)))
    return Error{"not a cover of a folder source", ErrorKind::bad_argument};
  std::string_view type;
  for (const auto& [ext, mime] : kTypes)
    if (cover.size() > ext.size() && starts_with_nocase(cover.substr(cover.size() - ext.size()), ext))
      type = mime;
  if (type.empty()) return Error{"not a picture", ErrorKind::bad_argument};
  // The picture is reached from the source folder without following a link on the way,
  // and is no link itself: a link in the folder is not a way out of it.
  const std::string_view rel = cover.substr(1);
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const fs::path root = folder_of(o);
  auto top = Folder::open(root, false);
  if (!top) return Error{std::string(cover) + ": " + top.error(), ErrorKind::not_found};
  auto holder = walk_down(std::move(*top), slash == std::string_view::npos ? "" : rel.substr(0, slash));
  if (!holder || holder->is_link(name))
    return Error{std::string(cover) + ": not a file inside the folder", ErrorKind::not_found};
  auto file = FileReader::open(root / utf8_path(rel));
  if (!file) return Error{std::string(cover) + ": " + file.error(), ErrorKind::not_found};
  if (file->size() > kMaxShareCover)
    return Error{std::string(cover) + ": " + oversized_body_text(kMaxShareCover), ErrorKind::bad_argument};
  std::string bytes(static_cast<size_t>(file->size()), '\0');
  for (size_t at = 0; at < bytes.size();) {
    auto got = file->read_at(at, bytes.data() + at, bytes.size() - at);
    if (!got) return Error{std::string(cover) + ": " + got.error(), ErrorKind::storage};
    at += *got;
  }
  return "data:" + std::string(type) + ";base64," + base64(bytes);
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
    auto doc = fetch_json(*job.client, *origin + "/" + kManifestDocument, {},
                          file_root_of(*origin));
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

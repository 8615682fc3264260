// Import from a folder laid out like a content server, or from a computer on the
// local network that serves one: its catalogue read afresh, then a download job.
#include "download/share.h"

#include <algorithm>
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

// A folder without a catalogue may be the drive that holds the copy: the first folder
// directly inside it, by name, that has one. Links are not followed, so the copy read is
// one on the drive itself.
// `source` is what the student named: a folder path (its origin a file:// URL).
std::optional<FoundBelow> copy_one_level_down(std::string_view source, const std::string& origin) {
  if (!is_file_url(origin) || is_file_url(source)) return std::nullopt;
  const fs::path folder = utf8_path(source);
  const fs::path manifest = utf8_path(kManifestDocument);
  if (is_regular_file_at(folder / manifest)) return std::nullopt;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    if (is_regular_file_at(it->path() / manifest)) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  auto below = source_origin(utf8_text(found.front()));
  if (!below) return std::nullopt;
  return FoundBelow{*below, utf8_text(found.front().filename())};
}

}  // namespace

Result<Json> share_catalogue(HttpClient& client, std::string_view source,
                             const CatalogueLimits& limits) {
  auto origin = source_origin(source);
  if (!origin) return origin.failure();
  const std::optional<FoundBelow> below = copy_one_level_down(source, *origin);
  if (below) origin = below->origin;
  const std::string url = *origin + "/" + kManifestDocument;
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
  if (below) out["found_in"] = below->folder;
  return out;
}

Result<std::string> share_cover(HttpClient& client, std::string_view origin, std::string_view cover) {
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
  RequestOptions opts;
  opts.file_root = file_root_of(o);
  opts.max_body = kMaxShareCover;
  auto got = client.get(request_url(o + std::string(cover)), opts);
  if (!got) return got.failure();
  if (got->status < 200 || got->status > 299)
    return Error{std::string(cover) + ": " + std::to_string(got->status) + " " + got->reason,
                 status_kind(got->status)};
  return "data:" + std::string(type) + ";base64," + base64(got->body);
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
    auto doc = fetch_json(*job.client, *origin + "/" + kManifestDocument, nullptr,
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

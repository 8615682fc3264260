#include "catalogue/catalogue.h"

#include <mutex>

#include "catalogue/documents.h"
#include "core/files.h"
#include "core/http.h"
#include "core/origin.h"

namespace ml {

namespace {

// The saved catalogue, if any, with why the server's could not be had: the text and,
// after it, the kind of the failure.
Json offline(const std::filesystem::path& cache, std::string reason, ErrorKind kind) {
  Json manifest = nullptr;
  if (auto bytes = read_whole_file(cache); bytes.ok()) {
    if (auto parsed = parse_json_document(*bytes); parsed.ok()) manifest = std::move(*parsed);
  }
  Json out = Json::object();
  out["error"] = std::move(reason);
  out["manifest"] = std::move(manifest);
  out["online"] = false;
  out["kind"] = error_kind_name(kind);
  return out;
}

}  // namespace

Result<Json> manifest_command(const CatalogueContext& ctx, std::chrono::milliseconds limit) {
  std::string origin;
  {
    // Waits its turn behind any holder of the library lock; nothing of it is read.
    std::lock_guard<FairMutex> held(ctx.library_lock);
    origin = server_origin();
  }
  const std::string url = origin + "/" + kManifestDocument;
  const std::filesystem::path cache = ctx.data_dir / kCatalogueCacheFile;

  if (!ctx.client) return offline(cache, "the HTTP client is not available", ErrorKind::internal);
  RequestOptions opts;
  opts.total_timeout = limit;
  opts.max_body = kMaxDocumentBytes;
  auto res = ctx.client->get(url, opts);
  if (!res.ok()) return offline(cache, res.error(), res.kind());
  if (res->status < 200 || res->status > 299)
    return offline(cache, "server answered " + std::to_string(res->status) + " " + res->reason,
                   ErrorKind::server_status);

  auto parsed = parse_json_document(res->body);
  if (!parsed.ok()) return Error{"bad manifest: " + parsed.error(), ErrorKind::bad_document};
  // The server's own bytes, replaced whole: an interrupted write leaves the previous
  // copy, never a torn one. A failed write costs only the offline copy's freshness.
  (void)write_file_atomic(cache, ctx.data_dir / kCatalogueCacheTempFile, res->body, true);

  Json out = Json::object();
  out["manifest"] = std::move(*parsed);
  out["online"] = true;
  return out;
}

}  // namespace ml

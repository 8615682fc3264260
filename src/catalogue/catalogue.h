#pragma once
// The catalogue: the `manifest` command and its offline cache "manifest.json".
#include <chrono>
#include <filesystem>

#include "core/fair_lock.h"
#include "core/json.h"
#include "core/result.h"

namespace ml {

class HttpClient;

inline constexpr std::chrono::milliseconds kManifestTimeout{15000};
// The last good catalogue, kept in the data directory for use offline, and the
// temporary name it is written under.
inline constexpr const char* kCatalogueCacheFile = "manifest.json";
inline constexpr const char* kCatalogueCacheTempFile = "manifest.json.tmp";

// The live catalogue, or the cached one with the reason the live fetch failed.
// Error only for a 2xx answer that is not JSON: "bad manifest: " + the parser's text.
// The result's keys are written in the order error, manifest, online, then the failure's
// kind (`error_kind_name`) when offline; "manifest.json"
// in the data directory holds the server's bytes of the last good answer.
// What the command reads: the client (none: answered offline), the data directory
// holding the cache, and the library lock, whose turn it waits for before it starts.
struct CatalogueContext {
  HttpClient* client;
  const std::filesystem::path& data_dir;
  FairMutex& library_lock;
};
Result<Json> manifest_command(const CatalogueContext& ctx,
                              std::chrono::milliseconds limit = kManifestTimeout);

}  // namespace ml

#pragma once
// The catalogue: the `manifest` command and its offline cache "manifest.json".
#include <chrono>

#include "core/json.h"
#include "core/result.h"

namespace ml {

struct AppState;

inline constexpr std::chrono::milliseconds kManifestTimeout{15000};

// The live catalogue, or the cached one with the reason the live fetch failed.
// Error only for a 2xx answer that is not JSON: "bad manifest: " + the parser's text.
// The result's keys are written in the order error, manifest, online; "manifest.json"
// in the data directory holds the server's bytes of the last good answer.
Result<Json> manifest_command(AppState& app, std::chrono::milliseconds limit = kManifestTimeout);

}  // namespace ml

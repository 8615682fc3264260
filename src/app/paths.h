#pragma once
// The product and where its data lives. The content server origin, the outside hosts
// and the application home belong to the layers that use them, and are seen here too.
#include <filesystem>
#include <string>

#include "core/origin.h"
#include "core/result.h"
#include "core/version.h"
#include "serve/serve.h"

namespace ml {

inline constexpr const char* kProductName = "মিরোলান্তা";
inline constexpr const char* kAppIdentifier = "org.mirolanta.desktop";
inline constexpr const char* kSchemeName = "mirolanta";

// The start of the fatal message for a data directory that cannot be resolved.
inline constexpr const char* kNoDataDirText = "no app data dir: ";

// Names the data directory itself, on every platform: a school can keep the application's
// books on a USB drive and start it from there.
inline constexpr const char* kDataDirEnv = "MIROLANTA_DATA_DIR";

// $MIROLANTA_DATA_DIR when it is set and not empty (a relative one is taken from the
// current directory, so that the answer does not change if the process moves), else the
// per-user application data directory joined with the application identifier:
// $XDG_DATA_HOME or ~/.local/share on Linux, the roaming application data folder on
// Windows. Error: why it cannot be resolved.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace ml

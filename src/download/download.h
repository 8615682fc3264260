#pragma once
// The download engine: one job at a time, planned against what is installed,
// fetched six files at a time with verification, committed to the library.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ml {

struct AppState;

// The argument of `start_download`.
struct Plan {
  std::vector<std::string> books;
  std::optional<std::vector<std::string>> chapters;  // nullopt: every chapter
};

inline constexpr const char* kBusyText = "আরেকটি ডাউনলোড চলছে";
inline constexpr const char* kCancelledText = "বাতিল করা হয়েছে";

// Starts a job in the background and returns at once; fails with
// "আরেকটি ডাউনলোড চলছে" while one runs. The job ends with exactly one `dl-done`
// event ({"ok":true} or {"ok":false,"error":text}), sent after its last
// `dl-progress` and after the busy flag has been cleared.
Status start_download(AppState& app, Plan plan);

// Asks the running job, if any, to stop. Never fails, never waits.
void cancel_download(AppState& app);

// The job body: planning, fetching, committing. Emits its own `dl-progress`
// events. Runs on the calling thread; never throws.
Status run_download(AppState& app, const Plan& plan) noexcept;

}  // namespace ml

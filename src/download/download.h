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

// Starts a job in the background and returns at once; fails with
// "আরেকটি ডাউনলোড চলছে" while one runs.
Status start_download(AppState& app, Plan plan);

// Asks the running job, if any, to stop. Never fails, never waits.
void cancel_download(AppState& app);

}  // namespace ml

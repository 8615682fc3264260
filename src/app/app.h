#pragma once
// Start-up and the command table shared by the desktop window and the browser mode.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/paths.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace ml {

struct SetupOptions {
  std::string pages_origin;   // where the shell serves the embedded pages
  std::string content_base;   // where the web view reaches the scheme
  HttpClientConfig client;    // the defaults, unless a test pins names or trust
  // Normally resolved by set-up; given by tests, and by a shell that needs it earlier.
  std::optional<std::filesystem::path> data_dir;
};

// The file in the data directory whose exclusive lock marks the directory's owner.
inline constexpr const char* kOwnerLockFile = "owner.lock";

// The set-up step: resolves the data directory, creates it, takes its owner lock,
// creates "site", loads the library, builds the HTTP client. A damaged state file is
// kept aside; the library then comes from the previous copy, held to the files on
// disk, and the chapters found on disk that it lacks are kept as the plan the shelf
// offers to finish; `notices` says so for the shelf. A second process on the
// same directory is refused at the lock, before it has created, read or written
// anything but the lock file. Error: the complete fatal message for standard error,
// "no app data dir: …" or "error while running মিরোলান্তা: …", which for a directory
// owned by another process names the directory.
Result<std::unique_ptr<AppState>> setup(const SetupOptions& options);

// Prints the fatal message and ends the process with a non-zero status.
[[noreturn]] void fatal(const std::string& message);

// The `info` command; after the keys the pages always had, `notices`: a list of
// {kind, text} for what the start did on its own.
Json info_command(AppState& app, const std::optional<std::string>& home);

// True for the commands that run at once on the thread that delivers them (cancelling
// a job and asking for its state), so that they never wait behind the work they concern.
bool runs_inline(std::string_view command);

// Checks the arguments, runs the named command, and answers its JSON result or its
// error text. An unknown command or a missing or mistyped argument is refused before
// any command body runs. Never throws.
Result<Json> dispatch(AppState& app, std::string_view command, const Json& args) noexcept;

}  // namespace ml

#pragma once
// The application state shared by every command, the scheme handler and the
// download job for the life of the process.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/fair_lock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/http.h"
#include "library/library.h"

namespace ml {

// Broadcasts a named event with its JSON payload to every page. Callable from any
// thread; a failure to deliver is the shell's business and never reaches the caller.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

struct AppState {
  // Read-only after set-up.
  std::filesystem::path data_dir;
  std::filesystem::path site_dir;
  std::shared_ptr<HttpClient> client;
  std::string pages_origin;  // where the shell serves the embedded pages, no trailing "/"
  std::string content_base;  // where the web view reaches the site directory, no trailing "/"
  EventSink emit = [](std::string_view, const Json&) {};

  // The data directory's owner lock, taken by set-up and held until the process ends:
  // one process at a time loads, downloads into and saves the library of a directory.
  FileLock owner_lock;

  // One flag object, shared with every file fetch of the running job.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> busy{false};

  // The in-memory library; touch it only while holding `library_lock`.
  FairMutex library_lock;
  Local library;
};

}  // namespace ml

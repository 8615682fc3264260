#pragma once
// The application state shared by every command, the scheme handler and the
// download job for the life of the process.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/class_server.h"
#include "app/settings.h"
#include "catalogue/catalogue.h"
#include "core/fair_lock.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "download/download.h"
#include "download/share.h"
#include "library/library.h"
#include "serve/serve.h"

namespace ml {

// Something a start did on its own that the student should know of: a kind for the
// page to tell them apart ("library_recovered", "library_lost") and the Bengali
// sentence the shelf shows.
struct Notice {
  std::string kind;
  std::string text;
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();  // stops the running job first
  // Read-only after set-up.
  std::filesystem::path data_dir;
  std::filesystem::path site_dir;
  std::shared_ptr<HttpClient> client;
  std::string pages_origin;  // where the shell serves the embedded pages, no trailing "/"
  std::string content_base;  // where the web view reaches the site directory, no trailing "/"
  // The home the page last told `info`, shared with every router context of this state.
  std::shared_ptr<AppHome> home = std::make_shared<AppHome>();
  EventSink emit = [](std::string_view, const Json&) {};

  // The data directory's owner lock, taken by set-up and held until the process ends:
  // one process at a time loads, downloads into and saves the library of a directory.
  FileLock owner_lock;

  std::atomic<bool> busy{false};
  JobRunner job_runner;  // joined by `stop_download`; holds the running job's stop source
  // The `share_catalogue` reads under way, each stopped by the page's cancel.
  CatalogueReads catalogue_reads;

  // The library as last saved, one immutable record (LibraryRecord): take or swap the
  // pointer only while holding `library_lock`, and read what it points at without it.
  FairMutex library_lock;
  LibraryRecord library = std::make_shared<const Local>();
  // The opened chapters of the installed books, under the same lock.
  Reading reading;

  // The student's settings; touch them only while holding `settings_lock`.
  std::mutex settings_lock;
  Settings settings;
  // Set by a shell that zooms its whole view to the text size; called (on any thread,
  // without a lock held) after each change. Empty: the page scales itself.
  std::function<void()> text_size_changed;
  // Set by a shell that answers `choose_folder` with the platform's folder chooser;
  // the pages then offer it beside the path field.
  bool folder_chooser = false;
  // What the start did on its own, for the shelf; read-only after set-up.
  std::vector<Notice> notices;
  // The class server, off until the teacher turns it on.
  ClassService classroom;
};

// The narrow views of the state that each subsystem is handed.
inline LibraryContext library_context(AppState& app) {
  return {app.library_lock, app.library, app.data_dir, app.site_dir, &app.reading};
}
inline JobContext job_context(AppState& app) {
  return {library_context(app), app.client.get(), app.emit, app.busy, app.job_runner};
}
inline CatalogueContext catalogue_context(AppState& app) {
  return {app.client.get(), app.data_dir, app.library_lock};
}
// The application's pages and its content pages read the content from either origin.
inline RouterContext router_context(const AppState& app) {
  return {app.site_dir, app.pages_origin, app.home, {app.pages_origin, app.content_base}, nullptr};
}

// The subsystems' entry points on the whole state, for the command table, the shells
// and the tests of the whole application.
inline SchemeResponse serve_request(const AppState& app, const SchemeRequest& request) {
  return serve_request(router_context(app), request);
}
inline Status start_download(AppState& app, Plan plan) {
  return start_download(job_context(app), std::move(plan));
}
// The page's cancel: it stops the running job and every catalogue read under way.
inline void cancel_download(AppState& app) noexcept {
  cancel_download(app.job_runner);
  stop_catalogue_reads(app.catalogue_reads);
}
// Stops the running job, and the catalogue reads, and waits for the job's thread; after
// this the state can be destroyed once nothing else (a pool task, a server handler) is
// still using it.
inline void stop_download(AppState& app) noexcept {
  stop_catalogue_reads(app.catalogue_reads);
  stop_download(job_context(app));
}
inline AppState::~AppState() { stop_download(*this); }
inline Status run_download(AppState& app, const Plan& plan) noexcept {
  return run_download(job_context(app), plan);
}
inline Json library_command(AppState& app) { return library_command(library_context(app), app.busy); }
inline Status remove_book(AppState& app, const std::string& id) {
  return remove_book(library_context(app), id);
}
inline Result<Json> manifest_command(AppState& app,
                                     std::chrono::milliseconds limit = kManifestTimeout) {
  return manifest_command(catalogue_context(app), limit);
}

}  // namespace ml

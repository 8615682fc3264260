#pragma once
// Test helpers of the download engine: a temporary data directory and the state a
// job reaches, built by hand around a fixture content server, with a log of the events
// the job emits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture/temp_dir.h"
#include "core/fair_lock.h"
#include "core/hash.h"
#include "core/http.h"
#include "download/download.h"
#include "fixture/event_log.h"
#include "fixture/fixture_server.h"
#include "fixture/platform.h"
#include "library/library.h"

namespace ml::testing_dl {

namespace fs = std::filesystem;

// The parts of the application state that a job reaches, under the same names.
struct JobState {
  fs::path data_dir;
  fs::path site_dir;
  std::shared_ptr<HttpClient> client;
  EventSink emit = [](std::string_view, const Json&) {};
  std::atomic<bool> busy{false};
  FairMutex library_lock;
  LibraryRecord library = std::make_shared<const Local>();
  JobRunner job_runner;
  ~JobState();
};

inline LibraryContext library_context(JobState& s) {
  return {s.library_lock, s.library, s.data_dir, s.site_dir};
}
inline JobContext job_context(JobState& s) {
  return {library_context(s), s.client.get(), s.emit, s.busy, s.job_runner};
}
// No job outlives the state it was started on.
inline JobState::~JobState() { ml::stop_download(job_context(*this)); }
inline Status start_download(JobState& s, Plan plan) {
  return ml::start_download(job_context(s), std::move(plan));
}
inline void cancel_download(JobState& s) { ml::cancel_download(s.job_runner); }
inline Status run_download(JobState& s, const Plan& plan) noexcept {
  return ml::run_download(job_context(s), plan);
}

using ::fixture::TempDir;

// Returns once the server answers. A server stopped before its listening thread got
// going would never stop, so every test talks to it at least once.
inline void wait_until_serving(fixture::FixtureServer& server, HttpClient& client) {
  for (int i = 0; i < 200 && !client.get(server.origin() + "/__ready").ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

using ::fixture::read_file;
using ::fixture::write_file;
using Recorder = ::fixture::EventLog;

// A data directory, a content server and the job state that ties them together.
// MIROLANTA_SERVER points at the server while the harness lives. The server speaks
// HTTPS where the build can serve it, else plain HTTP.
struct Harness {
  TempDir dir;
  fixture::FixtureServer server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<JobState> app = std::make_unique<JobState>();

  explicit Harness(bool https = !fixture::kWindows) : server(https) {
    app->data_dir = dir.path;
    app->site_dir = dir.path / "site";
    fs::create_directories(app->site_dir);
    app->client = std::move(*HttpClient::create(server.client_config()));
    app->emit = recorder->sink();
    fixture::EnvVar::set("MIROLANTA_SERVER", server.origin());
    wait_until_serving(server, *app->client);
  }
  ~Harness() {
    fixture::EnvVar::set("MIROLANTA_SERVER", std::nullopt);
    // A job's last event goes out through its own copy of the emitter, which keeps the
    // recorder alive; the wait only lets an event under way finish.
    recorder->wait_quiet();
  }

  fs::path site(const std::string& rel) const { return app->site_dir / rel; }

  // Serves `bytes` at "/" + path and gives the entry the documents list for it.
  FileEntry serve(const std::string& path, const std::string& bytes) {
    server.route("/" + path, fixture::text(bytes));
    return FileEntry{path, bytes.size(), content_hash(bytes)};
  }
  void serve_json(const std::string& path, const Json& doc) {
    auto r = fixture::text(doc.dump());
    r.content_type = "application/json";
    server.route(path, r);
  }
  Local saved() const { return load_library(dir.path / "state.json"); }
};

inline Json entry_json(const FileEntry& e) { return Json::array({e.path, e.size, e.hash}); }

inline Json entries_json(const std::vector<FileEntry>& list) {
  Json out = Json::array();
  for (auto& e : list) out.push_back(entry_json(e));
  return out;
}

}  // namespace ml::testing_dl

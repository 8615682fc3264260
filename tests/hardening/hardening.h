#pragma once
// Shared pieces of the hardening tests: a sandbox whose data directory sits inside a
// watched parent, a content server the test controls, and an AppState around both
// that is only torn down once its job has ended, whatever the test's outcome.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "core/hash.h"
#include "core/json.h"
#include "fixture/event_log.h"
#include "fixture/fixture_server.h"
#include "fixture/temp_dir.h"
#include "library/library.h"

namespace ml::hardening {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::fixture::read_file;
using ::fixture::TempDir;
using ::fixture::write_file;

// Every regular file and directory under `root`, as paths relative to it.
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// Everything under `root`, links not followed: each path with what it is (a folder, a
// link and where it leads, or a file's content hash), to see that nothing changed.
inline std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = content_hash(read_file(e.path()));
  }
  return out;
}

// root/                  a fresh temporary directory, watched for strays
//   sentinel.txt         a file nothing may touch
//   data/                the application data directory
//     site/              the site directory
struct Sandbox {
  TempDir dir{fs::temp_directory_path(), "ml-harden-"};
  fs::path root = dir.path, data, site;
  std::unique_ptr<fixture::FixtureServer> server;
  std::shared_ptr<::fixture::EventLog> events = std::make_shared<::fixture::EventLog>();
  std::unique_ptr<AppState> app = std::make_unique<AppState>();

  static constexpr const char* kSentinel = "sentinel: nothing may change me";

  explicit Sandbox(bool https = false) {
    data = root / "data";
    site = data / "site";
    fs::create_directories(site);
    write_file(root / "sentinel.txt", kSentinel);
    server = std::make_unique<fixture::FixtureServer>(https);
    app->data_dir = data;
    app->site_dir = site;
    app->client = std::move(*HttpClient::create(server->client_config()));
    app->emit = events->sink();
    ::setenv("MIROLANTA_SERVER", server->origin().c_str(), 1);
    for (int i = 0; i < 400 && !app->client->get(server->origin() + "/__ready").ok(); ++i)
      ::usleep(5000);
  }

  // A job still running (a test that failed its wait) must end before the state it
  // uses goes away: the server is stopped first, which ends every transfer.
  ~Sandbox() {
    // Without a job, the client goes first: its idle connections close, and the
    // server need not wait out their keep-alive.
    if (!app->busy.load()) app->client.reset();
    server.reset();
    for (int i = 0; i < 3000 && app->busy.load(); ++i) ::usleep(10000);
    // After the busy flag, a job touches only its own copy of the emitter.
    events->wait_quiet();
    ::unsetenv("MIROLANTA_SERVER");
  }

  std::string origin() const { return server->origin(); }

  void serve_json(const std::string& path, const std::string& body) {
    auto r = fixture::text(body);
    r.content_type = "application/json";
    server->route(path, r);
  }
  void serve_json(const std::string& path, const Json& doc) { serve_json(path, doc.dump()); }

  // Serves `bytes` at "/" + path; the document entry that lists it.
  Json serve_file(const std::string& path, const std::string& bytes) {
    server->route("/" + path, fixture::text(bytes));
    return Json::array({path, bytes.size(), content_hash(bytes)});
  }

  // Anything in the sandbox outside the data directory, apart from the sentinel, and
  // anything in the data directory that the application does not write.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    static const std::set<std::string> allowed = {
        "sentinel.txt", "data", "data/site", "data/state.json", "data/state.json.tmp",
        "data/manifest.json", "data/manifest.json.tmp",
        // The record before the latest save, kept in case the state file is damaged.
        "data/state.json.prev", "data/state.json.prev.tmp",
        // The plan of a job that did not end well, kept to be offered again.
        "data/pending.json", "data/pending.json.tmp",
        // Beside it, the parts of files such a job had begun.
        "data/partial"};
    // A part is named by 32 hex digits, whatever the path of its file.
    static const std::regex part(R"(data/partial/[0-9a-f]{32}\.(part|tag|tag~))");
    for (const std::string& rel : tree(root))
      if (!allowed.count(rel) && rel.rfind("data/site/", 0) != 0 && !std::regex_match(rel, part))
        out.push_back(rel);
    if (read_file(root / "sentinel.txt") != kSentinel) out.push_back("sentinel.txt (changed)");
    return out;
  }

  // Starts a job through the command table's own entry and waits for its end.
  // Error: the command's refusal, or "no dl-done" when the job did not end in time.
  Result<Json> run_job(const Json& plan, std::chrono::milliseconds limit = 60s) {
    events->clear();
    auto started = dispatch(*app, "start_download", Json{{"plan", plan}});
    if (!started) return Error{"refused: " + started.error()};
    auto done = events->wait_done(limit);
    if (!done) return Error{"no dl-done"};
    return *done;
  }
};

// One class ("class-9"), one book "class-9__b" with the given chapters, the shared
// document and the book's file document. Tests change the parts they attack.
struct Docs {
  Json manifest, shared, book;
  Docs() {
    manifest = Json::parse(R"({"generated":"2025-01-01","shared":{"hash":"s1","size":0},
      "classes":[{"n":9,"label":"নবম শ্রেণি","books":[
        {"id":"class-9__b","slug":"b","title":"বই","chapters":[
          {"key":"k1","n":1,"label":"এক","title":"প্রথম","hash":"h1","size":1}]}]}]})");
    shared = Json::parse(R"({"files":[],"ext":{}})");
    book = Json::parse(R"({"chapters":{"k1":[]}})");
  }
  void publish(Sandbox& s) const {
    s.serve_json("/desktop/manifest.json", manifest);
    s.serve_json("/desktop/shared.json", shared);
    s.serve_json("/desktop/books/class-9__b.json", book);
  }
};

}  // namespace ml::hardening

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "core/hash.h"
#include "download/download.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "download/parts.h"
#include "fixture/child_process.h"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing_dl::entries_json;
using testing_dl::Harness;
using testing_dl::read_file;
using testing_dl::TempDir;

std::unique_ptr<testing_dl::JobState> app_in(const std::filesystem::path& data_dir,
                                             const HttpClientConfig& config) {
  auto app = std::make_unique<testing_dl::JobState>();
  app->data_dir = data_dir;
  app->site_dir = data_dir / "site";
  std::filesystem::create_directories(app->site_dir);
  app->library = std::make_shared<const Local>(load_library(data_dir / "state.json"));
  app->client = std::move(*HttpClient::create(config));
  return app;
}

// The killed side's job state, on the data directory and with the client that the test
// named in the child's role.
std::unique_ptr<testing_dl::JobState> child_app(const Json& given) {
  HttpClientConfig config;
  config.extra_ca_file = given.at("ca").get<std::string>();
  config.resolve = given.at("resolve").get<std::vector<std::string>>();
  return app_in(given.at("data").get<std::string>(), config);
}

// The library without the moments its books entered it, which differ from run to run.
Local undated(Local lib) {
  for (auto& [id, book] : lib.books) book.downloaded_at.clear();
  return lib;
}

// A job killed at any moment (in a child process) leaves a state file that loads to the old or the new
// library, and no file at its final name with partial content; the next job completes.
TEST(DownloadJob, survivesBeingKilledAtAnyMoment) {
  const Plan plan{{"b"}, std::nullopt};
  // The killed side: the job on the data directory and with the client the test named,
  // started once the test is told it is under way.
  if (const auto role = fixture::child_role()) {
    const Json given = Json::parse(*role);
    auto own = child_app(given);
    testing_dl::write_file(given.at("started").get<std::string>(), "");
    std::_Exit(run_download(*own, plan).ok() ? 0 : 1);
  }
  Harness h;
  std::vector<FileEntry> files;
  std::map<std::string, std::string> bytes_of;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(20000 + i * 1500, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    const std::string path = "book/k1/part" + std::to_string(i) + ".js";
    fixture::Reply r = fixture::text(bytes);
    if (i % 8 == 0) {  // a few slow files stretch the job over a useful span
      r.drip_chunk = 8000;
      r.drip_interval = 5ms;
    }
    h.server.route("/" + path, r);
    files.push_back(FileEntry{path, bytes.size(), content_hash(bytes)});
    bytes_of[path] = bytes;
  }
  h.serve_json("/desktop/manifest.json", Json::parse(R"({"generated":"g","shared":{"hash":"s"},
      "classes":[{"n":1,"label":"l","books":[{"id":"b","title":"t","chapters":[
      {"key":"k1","n":1,"label":"x","title":"y","hash":"z","size":1}]}]}]})"));
  h.serve_json("/desktop/shared.json", Json::object());
  h.serve_json("/desktop/books/b.json", {{"chapters", {{"k1", entries_json(files)}}}});

  // A reference run gives the complete library and how long a whole job takes.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_download(*h.app, plan).ok());
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const Local complete = undated(h.saved());
  ASSERT_EQ(complete.books.at("b").chapters.at("k1").files.size(), files.size());

  std::mt19937 rng(20261214);
  std::uniform_int_distribution<long> moment(0, span.count() * 5 / 4);
  for (int run = 0; run < 15; ++run) {
    SCOPED_TRACE(run);
    TempDir data;
    auto app = app_in(data.path, h.server.client_config());
    TempDir signals;
    const std::filesystem::path started = signals.path / "started";
    const HttpClientConfig config = h.server.client_config();
    fixture::ChildProcess child = fixture::start_child(
        "DownloadJob.survivesBeingKilledAtAnyMoment",
        Json{{"data", data.path.string()}, {"ca", config.extra_ca_file}, {"resolve", config.resolve},
             {"started", started.string()}}.dump());
    ASSERT_NE(child.handle, -1);
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    fixture::kill_child(child);

    const Local after = load_library(data.path / "state.json");
    EXPECT_TRUE(after == Local{} || undated(after) == complete);
    for (const FileEntry& f : files) {
      const auto dest = app->site_dir / f.path;
      if (std::filesystem::exists(dest)) {
        EXPECT_EQ(read_file(dest), bytes_of[f.path]) << f.path;
      }
    }

    app->library = std::make_shared<const Local>(after);
    ASSERT_TRUE(run_download(*app, plan).ok());
    EXPECT_EQ(undated(load_library(data.path / "state.json")), complete);
    for (const FileEntry& f : files)
      EXPECT_TRUE(verify_file(app->site_dir, f.path, f.size, f.hash)) << f.path;
  }
}

// A job killed in the middle of a large file keeps what had arrived beside its plan;
// the next start asks the server only for the rest, and leaves no part behind.
TEST(DownloadJob, aFileCutByAKillIsContinuedAfterTheRestart) {
  const Plan plan{{"b"}, std::nullopt};
  if (const auto role = fixture::child_role()) {
    const Json given = Json::parse(*role);
    auto own = child_app(given);
    std::_Exit(run_download(*own, plan).ok() ? 0 : 1);
  }
  Harness h;
  std::string bytes;
  for (long long i = 0; bytes.size() < 3'000'000; ++i) bytes += std::to_string(i * 7919);
  const std::string path = "book/k1/lesson.mp4";
  fixture::Reply r = fixture::text(bytes);
  r.headers = {{"ETag", "\"e1\""}};
  r.ranges = true;
  r.drip_chunk = 32 * 1024;
  r.drip_interval = 10ms;  // about a second for the whole file
  h.server.route("/" + path, r);
  const FileEntry file{path, bytes.size(), content_hash(bytes)};
  h.serve_json("/desktop/manifest.json", Json::parse(R"({"generated":"g","shared":{"hash":"s"},
      "classes":[{"n":1,"label":"l","books":[{"id":"b","title":"t","chapters":[
      {"key":"k1","n":1,"label":"x","title":"y","hash":"z","size":1}]}]}]})"));
  h.serve_json("/desktop/shared.json", Json::object());
  h.serve_json("/desktop/books/b.json", {{"chapters", {{"k1", entries_json({file})}}}});

  TempDir data;
  const HttpClientConfig config = h.server.client_config();
  fixture::ChildProcess child = fixture::start_child(
      "DownloadJob.aFileCutByAKillIsContinuedAfterTheRestart",
      Json{{"data", data.path.string()}, {"ca", config.extra_ca_file}, {"resolve", config.resolve}}.dump());
  ASSERT_NE(child.handle, -1);
  const auto part = data.path / "partial" /
                    (part_name(FileTask{"", path, "", file.hash, file.size, false}) + ".part");
  auto part_size = [&]() -> std::uint64_t {
    std::error_code ec;
    const auto n = std::filesystem::file_size(part, ec);
    return ec ? 0 : n;
  };
  for (int i = 0; i < 2000 && part_size() < bytes.size() / 3; ++i) std::this_thread::sleep_for(5ms);
  fixture::kill_child(child);
  const std::uint64_t held = part_size();
  ASSERT_GE(held, bytes.size() / 3);
  ASSERT_LT(held, bytes.size());
  // The killed side's connection may take a moment to close on the server's side: what
  // the server sent before the restart is counted once it stops growing.
  std::uint64_t sent_before = h.server.bytes_sent("/" + path);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = h.server.bytes_sent("/" + path);
    if (now == sent_before) break;
    sent_before = now;
  }

  auto app = app_in(data.path, config);
  EXPECT_FALSE(std::filesystem::exists(app->site_dir / path));
  const auto result = run_download(*app, plan);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(h.server.last_header("/" + path, "range"), "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(h.server.bytes_sent("/" + path) - sent_before, bytes.size() - held);
  EXPECT_TRUE(verify_file(app->site_dir, path, file.size, file.hash));
  EXPECT_FALSE(std::filesystem::exists(data.path / "partial"));
}

}  // namespace
}  // namespace ml

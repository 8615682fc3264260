#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/hash.h"
#include "download/download.h"
#include "download/download_testing.h"
#include "download/fetch.h"

namespace ml {
namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::text;
using testing_dl::read_file;
using testing_dl::TempDir;
using testing_dl::write_file;
using Clock = std::chrono::steady_clock;

// A site directory, a plain-HTTP content server and the job's shared pieces.
struct FetchRig {
  TempDir dir;
  fixture::FixtureServer server{false};
  std::shared_ptr<HttpClient> client = std::move(*HttpClient::create(server.client_config()));
  std::atomic<bool> cancel{false};
  FetchCounters counters;
  std::vector<std::string> stored;
  FetchOptions fast;  // quick retries for tests that only count attempts

  FetchRig() {
    fast.retry_unit = 5ms;
    testing_dl::wait_until_serving(server, *client);
  }

  FileTask task(const std::string& path, const std::string& bytes, bool external = false) {
    return FileTask{server.origin() + "/" + path, path, "label " + path, content_hash(bytes),
                    bytes.size(), external};
  }
  Status run(const std::vector<FileTask>& tasks, const FetchOptions& options = {}) {
    return fetch_files(tasks, dir.path, *client, cancel, counters,
                       [&](const FileTask& t) { stored.push_back(t.path); }, options);
  }
};

TEST(FetchFiles, retriesAfter600And1200Milliseconds) {
  FetchRig rig;
  rig.server.route("/a/f.js", {text("busy", 503), text("busy", 503), text("right")});
  const auto start = Clock::now();
  ASSERT_TRUE(rig.run({rig.task("a/f.js", "right")}).ok());
  EXPECT_GE(Clock::now() - start, 1800ms);
  EXPECT_EQ(rig.server.hits("/a/f.js"), 3);
  EXPECT_EQ(read_file(rig.dir.path / "a/f.js"), "right");
  EXPECT_EQ(rig.counters.done_bytes, 5u);
  EXPECT_EQ(rig.counters.done_files, 1u);
  EXPECT_EQ(rig.stored, std::vector<std::string>{"a/f.js"});
}

TEST(FetchFiles, reportsTheLastStatusAfterThreeAttempts) {
  FetchRig rig;
  const FileTask t = rig.task("gone.html", "x");
  auto st = rig.run({t}, rig.fast);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ডাউনলোড হয়নি: " + t.url + " 404 Not Found");
  EXPECT_EQ(rig.server.hits("/gone.html"), 3);
}

TEST(FetchFiles, wrongBytesFailWithHashMismatchAndGiveBackTheirBytes) {
  FetchRig rig;
  rig.server.route("/p/wrong.css", text("not the expected bytes"));
  auto st = rig.run({rig.task("p/wrong.css", "expected")}, rig.fast);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ডাউনলোড হয়নি: p/wrong.css: hash mismatch");
  EXPECT_EQ(rig.counters.done_bytes, 0u);
  EXPECT_EQ(rig.server.hits("/p/wrong.css"), 3);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "p/wrong.css"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "p/wrong.part~"));
}

TEST(FetchFiles, countsExactlyTheDeclaredSize) {
  for (size_t actual : {60u, 140u, 0u}) {
    SCOPED_TRACE(actual);
    FetchRig rig;
    const std::string bytes(actual, 'b');
    rig.server.route("/f.bin", text(bytes));
    FileTask t = rig.task("f.bin", bytes);
    t.size = 100;
    ASSERT_TRUE(rig.run({t}).ok());
    EXPECT_EQ(rig.counters.done_bytes, 100u);
    EXPECT_EQ(read_file(rig.dir.path / "f.bin"), bytes);
  }
}

TEST(FetchFiles, storesExternalFilesAsTheyComeWithTheBrowserAgent) {
  FetchRig rig;
  rig.server.route("/lib.js", text("whatever the host sends"));
  FileTask t = rig.task("_ext/h/lib.js", "other bytes", true);
  t.url = rig.server.origin() + "/lib.js";
  ASSERT_TRUE(rig.run({t}).ok());
  EXPECT_EQ(read_file(rig.dir.path / "_ext/h/lib.js"), "whatever the host sends");
  EXPECT_EQ(rig.server.last_header("/lib.js", "user-agent"), kBrowserUserAgent);
  EXPECT_EQ(rig.counters.done_bytes, t.size);

  FetchRig own;
  own.server.route("/x.js", text("x"));
  ASSERT_TRUE(own.run({own.task("x.js", "x")}).ok());
  EXPECT_EQ(own.server.last_header("/x.js", "user-agent"), kClientUserAgent);
}

TEST(FetchFiles, refusesPathsThatLeaveTheSiteWithoutARequest) {
  for (const char* path : {"../x", "/x", "a\\b", "a/../../x", "C:x", "_ext/../x"}) {
    SCOPED_TRACE(path);
    FetchRig rig;
    rig.server.route("/probe", text("x"));
    FileTask t = rig.task(path, "x");
    t.url = rig.server.origin() + "/probe";
    auto st = rig.run({t});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "bad path");
    EXPECT_EQ(rig.server.hits("/probe"), 0);
  }
  FetchRig rig;
  rig.server.route("/a/..b/c", text("fine"));
  ASSERT_TRUE(rig.run({rig.task("a/..b/c", "fine")}).ok());
  EXPECT_EQ(read_file(rig.dir.path / "a/..b/c"), "fine");
}

TEST(FetchFiles, replacesADestinationOnlyWithACompleteFile) {
  FetchRig rig;
  write_file(rig.dir.path / "book/page.html", "old page");
  const std::string fresh(400, 'n');
  Reply slow = text(fresh);
  slow.drip_chunk = 40;
  slow.drip_interval = 40ms;
  rig.server.route("/book/page.html", slow);
  auto job = std::async(std::launch::async, [&] { return rig.run({rig.task("book/page.html", fresh)}); });
  // The temporary file appears with the first piece; the body takes 400 ms more.
  const auto until = Clock::now() + 10s;
  while (!std::filesystem::exists(rig.dir.path / "book/page.part~") && Clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(std::filesystem::exists(rig.dir.path / "book/page.part~"));
  EXPECT_EQ(read_file(rig.dir.path / "book/page.html"), "old page");
  ASSERT_TRUE(job.get().ok());
  EXPECT_EQ(read_file(rig.dir.path / "book/page.html"), fresh);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "book/page.part~"));
}

TEST(FetchFiles, cancelEndsAStalledTransferWithinASecond) {
  FetchRig rig;
  Reply stall = text("never");
  stall.stall_after_headers = 30s;
  rig.server.route("/stalled.bin", stall);
  auto job = std::async(std::launch::async, [&] { return rig.run({rig.task("stalled.bin", "never")}); });
  std::this_thread::sleep_for(300ms);
  const auto asked = Clock::now();
  rig.cancel = true;
  auto st = job.get();
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), kCancelledText);
}

TEST(FetchFiles, runsSixAtOnceAndNeverMore) {
  FetchRig rig;
  std::vector<FileTask> tasks;
  for (int i = 0; i < 14; ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    Reply r = text("body" + std::to_string(i));
    r.stall_after_headers = 150ms;
    rig.server.route("/" + path, r);
    tasks.push_back(rig.task(path, r.body));
  }
  const int before = rig.server.connections();
  ASSERT_TRUE(rig.run(tasks).ok());
  EXPECT_EQ(rig.server.max_concurrent(), 6);
  EXPECT_EQ(rig.counters.done_files, 14u);
  EXPECT_LE(rig.server.connections() - before, 6);  // connections are reused
}

TEST(FetchFiles, keepsFilesSharingATemporaryNameApart) {
  FetchRig rig;
  std::vector<FileTask> tasks;
  for (const char* path : {"a/b.html", "a/b.js", "a/b.css"}) {
    Reply r = text(std::string(300, path[4]));
    r.drip_chunk = 100;
    r.drip_interval = 30ms;
    rig.server.route(std::string("/") + path, r);
    tasks.push_back(rig.task(path, r.body));
  }
  ASSERT_TRUE(rig.run(tasks).ok());
  EXPECT_EQ(rig.server.max_concurrent(), 1);
  EXPECT_EQ(read_file(rig.dir.path / "a/b.html"), std::string(300, 'h'));
  EXPECT_EQ(read_file(rig.dir.path / "a/b.js"), std::string(300, 'j'));
  EXPECT_EQ(read_file(rig.dir.path / "a/b.css"), std::string(300, 'c'));
}

TEST(FetchFiles, aSilentConnectionTimesOutAndIsRetried) {
  FetchRig rig;
  Reply stall = text("late");
  stall.stall_after_headers = 30s;
  rig.server.route("/late.bin", {stall, text("late")});
  FetchOptions quick = rig.fast;
  quick.idle_limit = 1s;
  ASSERT_TRUE(rig.run({rig.task("late.bin", "late")}, quick).ok());
  EXPECT_EQ(rig.server.hits("/late.bin"), 2);
  EXPECT_EQ(rig.counters.done_bytes, 4u);
}

TEST(FetchFiles, theFirstFailureEndsTheRest) {
  FetchRig rig;
  Reply slow = text("slow");
  slow.stall_after_headers = 30s;
  rig.server.route("/slow.bin", slow);
  rig.server.route("/bad.bin", text("wrong"));
  const auto start = Clock::now();
  auto st = rig.run({rig.task("slow.bin", "slow"), rig.task("bad.bin", "right")}, rig.fast);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ডাউনলোড হয়নি: bad.bin: hash mismatch");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "slow.bin"));
}

}  // namespace
}  // namespace ml

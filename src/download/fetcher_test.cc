/*
 * Drives fetch_files against servers on the loopback and judges it from outside, by the returned
 * status, the files on disk, the byte and file counters and the requests the server saw. A test
 * routes its replies first, builds tasks from the bytes the list promises, then runs the fetch,
 * which blocks until the job is over. Tests that look at a fetch under way, or stop it, put it on
 * a second thread. Replies that drip, stall or break off open the time windows those checks need,
 * and a small raw server supplies a body that has no end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/write.hpp>

#include "core/hash.h"
#include "download/download.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "fixture/loopback.h"
#include "fixture/platform.h"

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
  // Built from the server's configuration, so it has to stay below `server`: members are
  // initialised in the order they are declared, and destroyed in the reverse one.
  std::shared_ptr<HttpClient> client = std::move(*HttpClient::create(server.client_config()));
  // A stop cannot be taken back: once asked for, a later run of this rig that has a file to fetch
  // ends as cancelled.
  std::stop_source stop;
  FetchCounters counters;
  std::vector<std::string> stored;
  FetchOptions fast;  // quick retries for tests that only count attempts

  FetchRig() {
    // The wait before a retry is the attempt number times this unit, so three attempts wait 5 ms
    // and then 10 ms.
    fast.retry_unit = 5ms;
    testing_dl::wait_until_serving(server, *client);
  }

  // `bytes` is what the list promises, not what the server sends: it sets the hash and the size,
  // and the size is also the limit of a file that is not external. A test that routes other bytes
  // under the same path thereby gets a wrong file. Tests that serve from another route overwrite
  // `url` afterwards.
  FileTask task(const std::string& path, const std::string& bytes, bool external = false) {
    return FileTask{server.origin() + "/" + path, path, "label " + path, content_hash(bytes),
                    bytes.size(), external};
  }
  // Counters and `stored` add up over several runs of one rig, so tests that expect exact totals
  // take a fresh rig for each run.
  Status run(const std::vector<FileTask>& tasks, const FetchOptions& options = {}) {
    return fetch_files(tasks, dir.path, *client, stop.get_token(), counters,
                       [&](const FileTask& t) { stored.push_back(t.path); }, options);
  }
};

TEST(FetchFiles, retriesAfter600And1200Milliseconds) {
  FetchRig rig;
  rig.server.route("/a/f.js", {text("busy", 503), text("busy", 503), text("right")});
  const auto start = Clock::now();
  ASSERT_TRUE(rig.run({rig.task("a/f.js", "right")}).ok());
  // The first retry waits 1 x 600 ms and the second 2 x 600 ms, 1800 ms together. Only a lower
  // bound is checked, as a busy machine can make the fetch slower but not faster.
  EXPECT_GE(Clock::now() - start, 1800ms);
  EXPECT_EQ(rig.server.hits("/a/f.js"), 3);
  EXPECT_EQ(read_file(rig.dir.path / "a/f.js"), "right");
  // Five is the length of "right" alone: the bodies of the two 503 answers must not show in the
  // total.
  EXPECT_EQ(rig.counters.done_bytes, 5u);
  EXPECT_EQ(rig.counters.done_files, 1u);
  EXPECT_EQ(rig.stored, std::vector<std::string>{"a/f.js"});
}

TEST(FetchFiles, reportsTheLastStatusAfterThreeAttempts) {
  FetchRig rig;
  // No route is set for this path, so the server answers 404. That is retried like other bad
  // statuses, and only the third failure becomes the result.
  const FileTask t = rig.task("gone.html", "x");
  auto st = rig.run({t}, rig.fast);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ডাউনলোড হয়নি: " + t.url + " 404 Not Found");
  EXPECT_EQ(rig.server.hits("/gone.html"), 3);
}

TEST(FetchFiles, wrongBytesFailWithHashMismatchAndGiveBackTheirBytes) {
  FetchRig rig;
  // These 22 bytes are announced against a listed size of 8, so each attempt is cut at the headers
  // as too long. For a file that is not external this gives the same text as a wrong hash.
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
  for (size_t actual : {60u, 100u, 0u}) {
    SCOPED_TRACE(actual);
    FetchRig rig;
    const std::string bytes(actual, 'b');
    rig.server.route("/f.bin", text(bytes));
    FileTask t = rig.task("f.bin", bytes);
    // The hash is that of the bytes served, so the file is right although the list gives another
    // size. When it is stored, the counter is topped up to the listed size: 60 bytes get 40 more,
    // and an empty body gets the full 100. The empty one also has no piece to open the temporary
    // file, which is then created when the attempt ends.
    t.size = 100;
    ASSERT_TRUE(rig.run({t}).ok());
    EXPECT_EQ(rig.counters.done_bytes, 100u);
    EXPECT_EQ(read_file(rig.dir.path / "f.bin"), bytes);
  }
}

TEST(FetchFiles, storesExternalFilesAsTheyComeWithTheBrowserAgent) {
  FetchRig rig;
  rig.server.route("/lib.js", text("whatever the host sends"));
  // The hash belongs to other bytes on purpose: an external file is stored without comparing it.
  FileTask t = rig.task("_ext/h/lib.js", "other bytes", true);
  t.url = rig.server.origin() + "/lib.js";
  ASSERT_TRUE(rig.run({t}).ok());
  EXPECT_EQ(read_file(rig.dir.path / "_ext/h/lib.js"), "whatever the host sends");
  EXPECT_EQ(rig.server.last_header("/lib.js", "user-agent"), kBrowserUserAgent);
  // 23 bytes arrived, but the list says 11, so 12 are taken off again on storing. Progress thus
  // ends at the listed total.
  EXPECT_EQ(rig.counters.done_bytes, t.size);

  // The counterpart: a file that is not external goes out under the client's own agent.
  FetchRig own;
  own.server.route("/x.js", text("x"));
  ASSERT_TRUE(own.run({own.task("x.js", "x")}).ok());
  EXPECT_EQ(own.server.last_header("/x.js", "user-agent"), kClientUserAgent);
}

TEST(FetchFiles, refusesPathsThatLeaveTheSiteWithoutARequest) {
  // The last path would still resolve to a place inside the site, yet a ".." segment is refused
  // wherever it leads. The backslash and the drive letter must be refused on every platform, not
  // only where they have a meaning.
  for (const char* path : {"../x", "/x", "a\\b", "a/../../x", "C:x", "_ext/../x"}) {
    SCOPED_TRACE(path);
    FetchRig rig;
    rig.server.route("/probe", text("x"));
    FileTask t = rig.task(path, "x");
    // The address works, so zero hits below show that the path was refused before a request, not
    // that the request failed.
    t.url = rig.server.origin() + "/probe";
    auto st = rig.run({t});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "bad path");
    EXPECT_EQ(rig.server.hits("/probe"), 0);
  }
  FetchRig rig;
  // Here "..b" is an ordinary name that merely begins with two dots, and must be accepted.
  rig.server.route("/a/..b/c", text("fine"));
  ASSERT_TRUE(rig.run({rig.task("a/..b/c", "fine")}).ok());
  EXPECT_EQ(read_file(rig.dir.path / "a/..b/c"), "fine");
}

TEST(FetchFiles, replacesADestinationOnlyWithACompleteFile) {
  FetchRig rig;
  write_file(rig.dir.path / "book/page.html", "old page");
  const std::string fresh(400, 'n');
  Reply slow = text(fresh);
  // 400 bytes in pieces of 40, one every 40 ms, keep the transfer going for about 400 ms, long
  // enough to look at the disk in the middle of it.
  slow.drip_chunk = 40;
  slow.drip_interval = 40ms;
  rig.server.route("/book/page.html", slow);
  auto job = std::async(std::launch::async, [&] { return rig.run({rig.task("book/page.html", fresh)}); });
  // The temporary file appears with the first piece; the body takes 400 ms more.
  const auto until = Clock::now() + 10s;
  // The deadline only keeps a fetch that never creates the file from hanging the test; the
  // expectation after the loop reports that case.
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
  // Gives the fetch time to reach the stalled body. No piece arrives there, so no body callback
  // can notice the stop: the stop has to wake the wait itself, and the loop then returns the
  // cancelled status.
  std::this_thread::sleep_for(300ms);
  const auto asked = Clock::now();
  rig.stop.request_stop();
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
    // The stall makes the transfers overlap, so that the limit is really reached; with instant
    // answers fewer might ever be open together.
    r.stall_after_headers = 150ms;
    rig.server.route("/" + path, r);
    tasks.push_back(rig.task(path, r.body));
  }
  // Taken after the rig is set up, so connections opened while waiting for the server do not count
  // against the six.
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
    // Index 4 is the first letter of the extension, so each file is filled with its own letter and
    // a mix-up would show in the contents. The three paths share the temporary name a/b.part~,
    // which makes each wait until the one before has been stored.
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
  // The first answer stays silent for 30 s, so only this limit can end it soon; the second attempt
  // then gets the body at once.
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
  // As long as "right", so the announced length passes and it is the hash that refuses the file,
  // in each of its three attempts.
  rig.server.route("/bad.bin", text("wrong"));
  const auto start = Clock::now();
  auto st = rig.run({rig.task("slow.bin", "slow"), rig.task("bad.bin", "right")}, rig.fast);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ডাউনলোড হয়নি: bad.bin: hash mismatch");
  // Far below the 30 s stall of the other file: its transfer is ended with the fetch instead of
  // being waited for.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "slow.bin"));
}

// A server that answers each request with `prefix` and then zeros until the client
// goes: a body with neither a length nor chunks, that only a close could end.
struct EndlessServer {
  std::string prefix;
  // Atomic because connections are served while the test's own thread is busy or reading the
  // count.
  std::atomic<int> connections{0};
  // Last, because its callback uses the members above: they must exist before the first connection
  // and outlive the last one.
  fixture::LoopbackListener listener;

  explicit EndlessServer(std::string bytes)
      : prefix(std::move(bytes)),
        listener([this](boost::asio::io_context& ctx, boost::asio::ip::tcp::socket& socket,
                        const std::atomic<bool>& stopping) { serve(ctx, socket, stopping); }) {
    // A constructor cannot use the ASSERT macros, which return from the function; this marks the
    // test as failed and goes on.
    if (listener.port() == 0) ADD_FAILURE() << "no listening socket";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.port()) + "/endless"; }

  void serve(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket& socket,
             const std::atomic<bool>& stopping) {
    ++connections;
    std::string request;
    char buf[4096];
    // A read may end anywhere, even inside the blank line that closes the headers, so the search
    // covers everything received so far.
    while (request.find("\r\n\r\n") == std::string::npos) {
      size_t n = 0;
      if (!fixture::run_on(
              ctx, socket,
              [&](fixture::IoDone done) { socket.async_read_some(boost::asio::buffer(buf), done); },
              stopping, &n))
        return;
      request.append(buf, n);
    }
    const std::string zeros(64 * 1024, '\0');
    // With no announced length the client cannot refuse this at the headers. It has to notice the
    // excess while the pieces arrive.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + prefix;
    // Until the client goes (the write fails) or the server stops.
    for (;;) {
      if (!fixture::run_on(
              ctx, socket,
              [&](fixture::IoDone done) { boost::asio::async_write(socket, boost::asio::buffer(out), done); },
              stopping))
        return;
      // The headers and the prefix go out once; from here on each write is 64 KiB of zeros.
      out = zeros;
    }
  }
};

// A body longer than the listed size, or than an external file's ceiling, ends its
// attempt before the excess is written; three attempts later the fetch fails with the
// text of wrong bytes, the attempts' bytes given back and no file left behind. An
// announced length beyond the size is refused with the headers: the stalled bodies
// below would otherwise hold the fetch for the idle limit.
TEST(FetchFiles, aBodyPastItsSizeEndsTheAttemptBeforeTheExcessIsWritten) {
  const std::string right = [] {
    std::string b(64 * 1024, 'r');
    for (size_t i = 0; i < b.size(); i += 7) b[i] = char('a' + i % 26);
    return b;
  }();
  // 65536, the same as the listed size, so hashed and external cases share one limit and the
  // checks below fit both.
  const std::uint64_t ceiling = right.size();
  const std::string too_big = "Maximum file size exceeded (more than 65536 bytes)";
  struct Case {
    const char* name;
    std::function<void(FetchRig&, FileTask&)> serve;  // routes the file, points the task
    bool external = false;
    // The failure after the task's path or url; "" accepts a file refused as missing.
    std::string text = ": hash mismatch";
  };
  TempDir folder;
  EndlessServer close_ended(right);
  auto from_folder = [&](FetchRig&, FileTask& t) {
    t.url = "file://" + folder.path.string() + "/" + t.path;
  };
  Reply endless = text(right);
  endless.endless = true;
  // One byte past the limit is enough to be refused.
  Reply announced = text(right + "x");
  announced.stall_after_headers = 30s;
  Reply external_announced = text(right + "x");
  external_announced.stall_after_headers = 30s;
  std::vector<Case> cases = {
      {"the right bytes, then more until the close",
       [&](FetchRig&, FileTask& t) { t.url = close_ended.url(); }},
      {"the right bytes again and again, chunked",
       [&](FetchRig& rig, FileTask&) { rig.server.route("/f.bin", endless); }},
      {"a Content-Length above the listed size",
       [&](FetchRig& rig, FileTask&) { rig.server.route("/f.bin", announced); }},
      {"a Content-Length as long as a body far above the listed size",
       [&](FetchRig& rig, FileTask&) {
         rig.server.route("/f.bin", text(right + std::string(1 << 20, 'x')));
       }},
      {"a folder file longer than listed",
       [&](FetchRig& rig, FileTask& t) {
         write_file(folder.path / "f.bin", right + std::string(1 << 20, 'x'));
         from_folder(rig, t);
       }},
      {"an external file without end, chunked",
       [&](FetchRig& rig, FileTask&) { rig.server.route("/f.bin", endless); }, true, ": " + too_big},
      {"an external file announced above its ceiling",
       [&](FetchRig& rig, FileTask&) { rig.server.route("/f.bin", external_announced); }, true,
       ": " + too_big},
  };
  // An endless device behind a file name exists on POSIX systems only.
  if (!fixture::kWindows)
    cases.insert(cases.begin() + 5,
                 {"a folder file that is a link to /dev/zero",
                  [&](FetchRig& rig, FileTask& t) {
                    // The case before this one left a regular file under the name, and
                    // create_symlink fails when its name is taken.
                    std::filesystem::remove(folder.path / "f.bin");
                    std::filesystem::create_symlink("/dev/zero", folder.path / "f.bin");
                    from_folder(rig, t);
                  },
                  false, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig starts the counters and hits at zero for each case; the folder and the endless
    // server are shared by them.
    FetchRig rig;
    FileTask t = rig.task("f.bin", right, c.external);
    c.serve(rig, t);
    FetchOptions options = rig.fast;
    options.file_root = "file://" + folder.path.string() + "/";
    options.external_limit = ceiling;
    options.idle_limit = 2s;  // a body waited for rather than refused shows in the time
    std::uint64_t most_counted = 0;
    // Runs on the fetching thread after each round of its loop, and so catches the peak. The final
    // count is zero after a failure and could not show that too much was counted on the way.
    options.on_tick = [&] { most_counted = std::max<std::uint64_t>(most_counted, rig.counters.done_bytes); };
    Status st = Unit{};
    const auto start = Clock::now();
    {
      fixture::FileSizeCap cap(right.size());
      st = rig.run({t}, options);
    }
    // Three attempts that each waited out the 2 s idle limit would need 6 s, so staying under 5 s
    // shows that they were refused early.
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(st.ok());
    const std::string subject = c.external ? t.url : t.path;
    if (c.text.empty()) {
      EXPECT_TRUE(st.error() == kNotDownloadedPrefix + subject + ": hash mismatch" ||
                  st.error() == kNotDownloadedPrefix + t.url + " 404 Not Found")
          << st.error();
    } else {
      EXPECT_EQ(st.error(), kNotDownloadedPrefix + subject + c.text);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(st.kind(), ErrorKind::mismatch);
    }
    // Folder files and the endless server do not pass through the rig's own server, so it has no
    // hits to count for them.
    if (t.url.starts_with(rig.server.origin())) {
      EXPECT_EQ(rig.server.hits("/f.bin"), 3);
    }
    EXPECT_LE(most_counted, right.size());
    EXPECT_EQ(rig.counters.done_bytes, 0u);
    EXPECT_EQ(rig.counters.done_files, 0u);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "f.bin"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "f.part~"));
  }
  // A retry asks for a fresh connection, so three attempts make three connections.
  EXPECT_EQ(close_ended.connections, 3);
}

// Up to its size a body is fine: a listed file that fills it exactly, and an external
// file of exactly its ceiling whatever its listed size, are stored. Only the final
// answer is held to the size: a redirect's own longer body is not.
TEST(FetchFiles, aBodyOfExactlyItsLimitIsStored) {
  FetchRig rig;
  const std::string bytes(4096, 'e');
  rig.server.route("/lib.js", text(bytes));
  FileTask ext = rig.task("_ext/h/lib.js", "x", true);
  ext.url = rig.server.origin() + "/lib.js";
  rig.server.route("/own.bin", text(bytes));
  // 10000 bytes against a limit of 5 for this file: the fetch would fail if the redirect's body
  // were measured.
  Reply moved = text(std::string(10000, 'm'), 302);
  moved.headers = {{"Location", "/small.txt"}};
  rig.server.route("/moved.txt", moved);
  rig.server.route("/small.txt", text("small"));
  FileTask small = rig.task("small.txt", "small");
  small.url = rig.server.origin() + "/moved.txt";
  FetchOptions options;
  options.external_limit = bytes.size();
  auto st = rig.run({ext, rig.task("own.bin", bytes), small}, options);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_file(rig.dir.path / "_ext/h/lib.js"), bytes);
  EXPECT_EQ(read_file(rig.dir.path / "own.bin"), bytes);
  EXPECT_EQ(read_file(rig.dir.path / "small.txt"), "small");
  // The external file counts with its listed size of 1, not the 4096 bytes it brought; 1 + 4096 +
  // 5 makes 4102.
  EXPECT_EQ(rig.counters.done_bytes, 1 + bytes.size() + 5);
}

// A file whose connection breaks part-way: the next attempt asks for the rest and the
// server's answer decides whether it continues or starts over. Whatever it decides,
// the right file is installed, its bytes counted once, and no attempt is spent on a
// range the server would not give. Run with and without a folder for parts.
TEST(FetchFiles, aFileCutShortContinuesOrStartsOverAsTheServerAnswers) {
  std::string old_bytes, bytes;
  for (int i = 0; i < 40000; ++i) old_bytes += std::to_string(i % 977);
  for (int i = 0; i < 40000; ++i) bytes += std::to_string(i % 991);
  // Equal lengths leave the ETag as the only sign that the file changed. Both strings count up
  // from 0 in 41 runs, giving 410 numbers of one digit, 3690 of two and 35900 of three: 115490
  // bytes each.
  bytes.resize(old_bytes.size());
  const size_t cut = 50000;
  auto cut_reply = [&](const std::string& body, const std::string& etag) {
    Reply r = text(body);
    r.headers = {{"ETag", etag}};
    r.reset_after = cut;
    r.ranges = true;
    return r;
  };
  auto whole = [](const std::string& body, const std::string& etag, bool ranges) {
    Reply r = text(body);
    r.headers = {{"ETag", etag}};
    r.ranges = ranges;
    return r;
  };
  // A well-formed partial answer that fits its own header but starts at byte 10 instead of 50000.
  // Joined to the held part it would give a wrong file, so it is dropped unread into the part.
  Reply other_range = text(bytes.substr(10), 206);
  other_range.headers = {{"Content-Range", "bytes 10-" + std::to_string(bytes.size() - 1) + "/" +
                                               std::to_string(bytes.size())}};
  Reply refused = text("", 416);
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int hits;
    std::uint64_t sent;  // body bytes the server wrote in all
  } cases[] = {
      {"continued", {cut_reply(bytes, "\"v1\""), whole(bytes, "\"v1\"", true)}, 2, bytes.size()},
      {"range ignored: 200", {cut_reply(bytes, "\"v1\""), whole(bytes, "\"v1\"", false)}, 2,
       cut + bytes.size()},
      {"changed on the server: If-Range gets the new file",
       {cut_reply(old_bytes, "\"v1\""), whole(bytes, "\"v2\"", true)}, 2, cut + bytes.size()},
      {"another range: started over", {cut_reply(bytes, "\"v1\""), other_range, whole(bytes, "\"v1\"", true)},
       3, cut + bytes.size() - 10 + bytes.size()},
      {"416: started over", {cut_reply(bytes, "\"v1\""), refused, whole(bytes, "\"v1\"", true)}, 3,
       cut + bytes.size()},
  };
  for (const bool parts : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (parts ? " (parts kept)" : ""));
      FetchRig rig;
      FetchOptions options = rig.fast;
      if (parts) options.parts_dir = rig.dir.path / "parts";
      rig.server.route("/v/big.mp4", c.replies);
      std::uint64_t highest = 0;
      // The 50000 bytes of the broken attempt are taken off when it fails and added again once the
      // server agrees to continue. Counting them twice would push this peak past the file's size.
      options.on_tick = [&] { highest = std::max<std::uint64_t>(highest, rig.counters.done_bytes); };
      const std::vector<FileTask> tasks = {rig.task("v/big.mp4", bytes)};
      auto st = rig.run(tasks, options);
      ASSERT_TRUE(st.ok()) << st.error();
      if (parts) {
        // Verified, the file waits among the parts until it is placed with the others.
        EXPECT_FALSE(std::filesystem::exists(rig.dir.path / "v/big.mp4"));
        // Placing is a separate step after the fetch: with a parts folder a file is reported and
        // counted as stored while it still lies there.
        ASSERT_TRUE(place_verified(tasks, options.parts_dir, rig.dir.path));
      }
      EXPECT_EQ(read_file(rig.dir.path / "v/big.mp4"), bytes);
      EXPECT_EQ(rig.server.hits("/v/big.mp4"), c.hits);
      // Shows what was really saved: continuing costs 115490 bytes in all, while starting over
      // after the cut costs 50000 + 115490 = 165490.
      EXPECT_EQ(rig.server.bytes_sent("/v/big.mp4"), c.sent);
      // The last request: the rest, for the first answer's ETag; after a restart, all.
      EXPECT_EQ(rig.server.last_header("/v/big.mp4", "range"),
                c.hits == 2 ? "bytes=" + std::to_string(cut) + "-" : "");
      // Also "v1" where the server has moved on to "v2": the client sends the tag of the part it
      // holds, and the mismatch is what makes the server answer with the whole new file.
      EXPECT_EQ(rig.server.last_header("/v/big.mp4", "if-range"), c.hits == 2 ? "\"v1\"" : "");
      EXPECT_EQ(rig.counters.done_bytes, bytes.size());
      EXPECT_LE(highest, bytes.size());
      if (parts) {
        // Neither the part nor the validator kept beside it may stay behind after placing.
        EXPECT_TRUE(std::filesystem::is_empty(rig.dir.path / "parts"));
      }
      EXPECT_FALSE(std::filesystem::exists(rig.dir.path / temp_path_for("v/big.mp4")));
    }
  }
}

}  // namespace
}  // namespace ml

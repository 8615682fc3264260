// Load: 1,000 overlapping info/library/remove_book calls through the command table and
// 500 concurrent scheme requests while a download job runs. No deadlock, no torn
// record (state.json parses at every moment), no torn file, every call answered.
// With ML_LOAD_REPORT=<file> the counts and times are written there as Markdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "hardening/hardening.h"
#include "serve/serve.h"

namespace ml::hardening {
namespace {

// Removals target b0 to b79, so none of them can name this book; the check at the end that it is
// in the saved library relies on that.
constexpr const char* kBook = "class-9__b";
constexpr int kCalls = 1000;
constexpr int kCallThreads = 8;
constexpr int kRequests = 500;
constexpr int kRequestThreads = 10;
// Each of these books gets three chapters with one page each, so 180 pages are on disk before the
// load starts.
constexpr int kInstalledBooks = 60;
constexpr int kJobFiles = 36;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Ends the process when the load does not finish: a deadlock must not hang the run.
struct Watchdog {
  // Atomic because the destructor sets it while the thread polls it. Polling every 50 ms means
  // that a normal end waits at most about one such step for the join.
  std::atomic<bool> done{false};
  std::thread t;
  explicit Watchdog(std::chrono::seconds limit) {
    t = std::thread([this, limit] {
      const auto until = Clock::now() + limit;
      while (!done && Clock::now() < until) std::this_thread::sleep_for(50ms);
      // The loop also ends when the time is up, so the flag tells the two apart. Aborting is the
      // way out here because threads stuck on a lock could never be joined.
      if (!done) {
        std::fprintf(stderr, "load: no end after %lld s: deadlock\n", static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    done = true;
    t.join();
  }
};

std::string book_id(int i) { return "b" + std::to_string(i); }

void install_books(Sandbox& s) {
  Local lib;
  for (int i = 0; i < kInstalledBooks; ++i) {
    LocalBook b;
    b.id = book_id(i);
    b.title = "বই " + std::to_string(i);
    b.downloaded_at = "2024";
    for (int k = 0; k < 3; ++k) {
      const std::string key = b.id + "c" + std::to_string(k);
      LocalChapter c;
      c.hash = "h";
      c.size = 10;
      const std::string page = "book/" + key + "/lesson/intro.html";
      c.files.push_back(FileEntry{page, 5, content_hash("intro")});
      write_file(s.site / page, "<html><body>intro</body></html>");
      b.chapters[key] = c;
    }
    lib.books[b.id] = b;
  }
  // Saved before the test starts its reader, so that the reader's first look at state.json already
  // finds a library that parses.
  ASSERT_TRUE(save_library(s.data, lib).ok());
  // Memory and disk start out equal, as the comparison at the end of the test expects. The new
  // library replaces the old one as a whole, behind a pointer to const.
  s.app->library = std::make_shared<const Local>(lib);
}

TEST(Load, commandsAndSchemeRequestsWhileAJobRuns) {
  Sandbox s;
  install_books(s);

  // The job: kJobFiles images that trickle in, so it runs all through the load.
  Docs d;
  std::map<std::string, std::string> job_files;
  Json list = Json::array();
  for (int i = 0; i < kJobFiles; ++i) {
    const std::string path = "book/k1/img/p" + std::to_string(i) + ".png";
    // The fill letter repeats after 26 files, so the number added below keeps contents apart:
    // files 0 and 26 are both all 'a' but end in "0" and "26". A mix-up of two files therefore
    // shows as wrong bytes.
    std::string bytes(40 * 1024, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    fixture::Reply r = fixture::text(bytes);
    // A file is 40,961 or 40,962 bytes, which makes five full chunks and a last one of 1 or 2
    // bytes, so its transfer is spread over several 300 ms pauses.
    r.drip_chunk = 8 * 1024;
    r.drip_interval = 300ms;
    s.server->route("/" + path, r);
    list.push_back(Json::array({path, bytes.size(), content_hash(bytes)}));
    // Moved last, because the reply, the listed size and the hash above all need the bytes. The
    // map keeps them as the expected content for the requests and for the final check.
    job_files[path] = std::move(bytes);
  }
  d.book["chapters"]["k1"] = list;
  d.publish(s);

  // Longer than the 150 s that job_watch waits, so a job that merely fails to end is reported by
  // an assertion, and the abort is left for threads that hang.
  Watchdog watchdog(180s);
  const auto start = Clock::now();
  s.events->clear();
  ASSERT_TRUE(dispatch(*s.app, "start_download",
                       Json{{"plan", {{"books", {kBook}}, {"chapters", nullptr}}}})
                  .ok());

  // Commands.
  std::atomic<int> next_call{0}, answered{0}, refused{0}, removed_calls{0}, busy_seen{0};
  std::mutex stats_m;
  std::map<std::string, double> worst_ms;
  std::map<std::string, int> per_kind;
  auto caller = [&] {
    // Threads draw call numbers from one shared counter, so each number below kCalls is handled
    // exactly once, however the threads are scheduled.
    for (int i; (i = next_call.fetch_add(1)) < kCalls;) {
      static const char* kinds[] = {"info", "library", "remove_book"};
      const std::string kind = kinds[i % 3];
      Json args = Json::object();
      if (kind == "info") args["home"] = "http://app.test/index.html";
      // Twenty of the 80 possible ids were never installed, and the 333 removals go round all 80
      // about four times. Call 2 asks for b14 and call 11 for b77, which does not exist. Removing
      // a missing or already removed book must therefore succeed too, since a refusal fails the
      // test.
      if (kind == "remove_book") args["id"] = book_id((i * 7) % (kInstalledBooks + 20));
      const auto t = Clock::now();
      auto r = dispatch(*s.app, kind, args);
      const double took = ms_since(t);
      // Counted before the result is looked at, so a refused call is still an answered one.
      // Refused calls skip the timing table below.
      answered++;
      if (!r.ok()) {
        refused++;
        ADD_FAILURE() << kind << ": " << r.error();
        continue;
      }
      if (kind == "library" && (*r)["busy"] == true) busy_seen++;
      if (kind == "remove_book") removed_calls++;
      std::lock_guard<std::mutex> l(stats_m);
      worst_ms[kind] = std::max(worst_ms[kind], took);
      per_kind[kind]++;
    }
  };

  // Scheme requests: pages of books being removed, files the job is writing, and routes.
  std::atomic<int> next_req{0}, served{0}, torn{0};
  std::map<int, int> statuses;
  double worst_serve = 0;
  auto requester = [&] {
    for (int i; (i = next_req.fetch_add(1)) < kRequests;) {
      std::string uri;
      std::string expect_body;
      switch (i % 5) {
        case 0:
        case 1: {
          // The map is in string order, so p10 comes right after p1; the path and the expected
          // body come from the same entry, so the order does not matter. No thread changes the map
          // during the load, so it is read without a lock.
          auto it = std::next(job_files.begin(), i % kJobFiles);
          uri = "mirolanta://localhost/" + it->first;
          expect_body = it->second;
          break;
        }
        case 2: uri = "/book/" + book_id(i % kInstalledBooks) + "c1/lesson/intro"; break;
        case 3: uri = "/api/progress"; break;
        default: uri = (i % 2) ? "/" : "/login"; break;
      }
      const auto t = Clock::now();
      SchemeResponse r = serve_request(*s.app, SchemeRequest{"GET", uri, {}, ""});
      // Stops before the body is read and before the lock is taken, so the slowest time covers
      // serve_request alone.
      const double took = ms_since(t);
      served++;
      // An image that is not yet in place may get another status, which is only tallied. Once the
      // answer is 200, the body must be complete: an unreadable body counts as torn, just like a
      // differing one.
      if (!expect_body.empty() && r.status == 200) {
        auto body = read_whole_body(r);
        if (!body || *body != expect_body) torn++;
      }
      std::lock_guard<std::mutex> l(stats_m);
      statuses[r.status]++;
      worst_serve = std::max(worst_serve, took);
      // Spread over the job's whole run, so that files are asked for as they land.
      std::this_thread::sleep_for(50ms);
    }
  };

  // A reader of state.json: every version it sees must parse.
  std::atomic<bool> stop_reader{false};
  std::atomic<int> state_reads{0}, state_bad{0};
  std::thread reader([&] {
    while (!stop_reader) {
      auto bytes = read_file(s.data / "state.json");
      state_reads++;
      if (!parse_library(bytes)) state_bad++;
      std::this_thread::sleep_for(200us);
    }
  });

  std::atomic<double> job_ms{0};
  // Waits on its own thread so that the job's end is timed when it happens, not after the load
  // threads have been joined. The time stays 0 if the job does not end within 150 s.
  std::thread job_watch([&] {
    if (s.events->wait_done(150s)) job_ms = ms_since(start);
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < kCallThreads; ++i) threads.emplace_back(caller);
  for (int i = 0; i < kRequestThreads; ++i) threads.emplace_back(requester);
  for (auto& t : threads) t.join();
  const double load_ms = ms_since(start);

  job_watch.join();
  // Fetches the result that job_watch has already waited for, so a short limit is enough.
  auto done = s.events->wait_done(1s);
  // The reader runs until the job has ended, so it also covers the job's own change to state.json.
  // It is joined before the first ASSERT below, since returning with a joinable thread would
  // terminate the process.
  stop_reader = true;
  reader.join();

  ASSERT_TRUE(done.has_value()) << "the job did not end";
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_EQ(s.events->count("dl-done"), 1);
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(served.load(), kRequests);
  EXPECT_EQ(torn.load(), 0) << "a scheme request saw a partly written file";
  EXPECT_EQ(state_bad.load(), 0) << "state.json was seen torn";
  auto saved = parse_library(read_file(s.data / "state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(*saved == *s.app->library);
  // A removal that wrote back a library read before the job added its book would lose that book
  // here.
  EXPECT_TRUE(saved->books.count(kBook));
  for (auto& [path, bytes] : job_files) EXPECT_TRUE(read_file(s.site / path) == bytes) << path;
  EXPECT_EQ(s.strays(), std::vector<std::string>{});

  // Failed EXPECTs above do not stop the test, so a report can also describe a failing run; a
  // failed ASSERT returns before this point.
  if (const char* report = std::getenv("ML_LOAD_REPORT")) {
    FILE* f = std::fopen(report, "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# Load\n\n");
    std::fprintf(f, "One process, %u hardware threads. A download job of %d files (each ~40 KB, "
                    "trickling in) runs while %d threads make %d command calls through the "
                    "command table (info, library, remove_book in turn; %d books installed) and "
                    "%d threads make %d scheme requests. A reader re-parses state.json "
                    "throughout.\n\n",
                 std::thread::hardware_concurrency(), kJobFiles, kCallThreads, kCalls,
                 kInstalledBooks, kRequestThreads, kRequests);
    std::fprintf(f, "| measure | value |\n|---|---|\n");
    std::fprintf(f, "| command calls answered | %d of %d (refused: %d) |\n", answered.load(), kCalls, refused.load());
    for (auto& [k, n] : per_kind)
      std::fprintf(f, "| `%s` calls / slowest | %d / %.1f ms |\n", k.c_str(), n, worst_ms[k]);
    std::fprintf(f, "| `library` answers with busy true | %d |\n", busy_seen.load());
    std::fprintf(f, "| scheme requests answered | %d of %d |\n", served.load(), kRequests);
    for (auto& [st, n] : statuses) std::fprintf(f, "| scheme status %d | %d |\n", st, n);
    std::fprintf(f, "| slowest scheme request | %.1f ms |\n", worst_serve);
    std::fprintf(f, "| partly written files seen | %d |\n", torn.load());
    std::fprintf(f, "| state.json reads / torn | %d / %d |\n", state_reads.load(), state_bad.load());
    std::fprintf(f, "| calls and requests done after | %.0f ms |\n", load_ms);
    std::fprintf(f, "| job ended (`dl-done` ok) after | %.0f ms |\n", job_ms.load());
    std::fclose(f);
  }
}

}  // namespace
}  // namespace ml::hardening

// Folders prepared to harm the application: links planted in an export's destination,
// named pipes, devices and folders where a source folder should hold files, and a
// source that sends its catalogue a few bytes at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>

#include "download/fetch.h"
#include "download/share.h"
#include "fixture/temp_dir.h"
#include "hardening/hardening.h"
#include "hardening/pipe_guard.h"

namespace ml::hardening {
namespace {

using ::fixture::TempDir;

constexpr const char* kBook = "class-6__art";
constexpr const char* kPage = "<p>রং</p>";
constexpr const char* kPagePath = "book/6-art-1/lesson/intro.html";
// The ".invalid" domain is reserved and never resolves, so these bytes can only come from the copy
// that `write_source` puts in the folder.
constexpr const char* kExtUrl = "https://cdn.example.invalid/lib/kit.js";
constexpr const char* kExtBytes = "window.kit = 1;";

// A source folder with one book of one chapter of one lesson page, and one external
// file held at its site path, as an export leaves them.
void write_source(const fs::path& dir) {
  // Sizes and hashes in the lists are taken from the very bytes written below, so the source is
  // consistent until a test spoils one entry. Sizes count UTF-8 bytes: `kPage` is 13, three for
  // each of its two Bengali characters and seven for the tags.
  const std::string page = kPage;
  write_file(dir / "desktop/manifest.json", Json{{"classes", {{{"n", 6}, {"label", "ষষ্ঠ শ্রেণি"}, {"books", {{
      {"id", kBook}, {"title", "চারুপাঠ"}, {"chapters", {{{"key", "6-art-1"}, {"n", 1}, {"label", "১"},
      {"title", "রং"}, {"hash", "v1"}, {"size", page.size()}}}}}}}}}}}.dump());
  // An external file is listed as [size, hash], here 15 and the hash of `kExtBytes`. The size
  // comes first, so the JSON library reads the two-element braces as an array and not as a key
  // with its value.
  write_file(dir / "desktop/shared.json",
      Json{{"files", Json::array()},
           {"ext", {{kExtUrl, {std::string(kExtBytes).size(), content_hash(kExtBytes)}}}},
           {"ext_at_origin", true}}.dump());
  write_file(dir / "desktop/books/class-6__art.json",
      Json{{"chapters", {{"6-art-1", {{kPagePath, page.size(), content_hash(page)}}}}}}.dump());
  write_file(dir / kPagePath, page);
  write_file(dir / *ext_local_path(kExtUrl), kExtBytes);
}

// One computer, set up as a shell sets it up, whose jobs report to `events`.
struct Computer {
  // Declared first and so destroyed last: the application state goes before the directory it works
  // in.
  TempDir t;
  std::shared_ptr<::fixture::EventLog> events = std::make_shared<::fixture::EventLog>();
  std::unique_ptr<AppState> app;

  Computer() {
    SetupOptions o;
    o.pages_origin = "app://pages";
    o.content_base = "mirolanta://localhost";
    o.data_dir = t.path / "data";
    auto made = setup(o);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    app = std::move(*made);
    // `job` learns of a job's end only through this sink, so it must be in place before the first
    // command is dispatched.
    app->emit = events->sink();
  }
  // The body of a destructor runs before the members are destroyed, so the stop is asked for while
  // the state and the data directory still exist.
  ~Computer() { stop_download(*app); }

  // Starts a job with a command and gives its `dl-done`, or the command's refusal as
  // {"refused": text}; nullopt when the job did not end within `limit`.
  std::optional<Json> job(std::string_view command, const Json& args,
                          std::chrono::milliseconds limit = 10s) {
    // Cleared before the command, not after: a test runs several jobs on one computer and must not
    // take an earlier `dl-done` for this one, and a quick job may report its end before `dispatch`
    // has returned.
    events->clear();
    auto started = dispatch(*app, command, args);
    if (!started) return Json{{"refused", started.error()}};
    return events->wait_done(limit);
  }
};

TEST(HostileDestination, aLinkAnywhereOnTheWayRefusesTheExportBeforeAnythingChanges) {
  struct Case {
    const char* name;
    // Must not include `link` itself, since a symlink cannot be created where something already
    // stands.
    std::vector<const char*> folders;  // made in the destination first
    const char* link;                  // where the link is planted
    const char* target;                // where it leads, below the other folder
  };
  const std::vector<Case> cases = {
      {"the catalogue's folder", {}, "desktop", ""},
      {"the books' folder", {"desktop"}, "desktop/books", ""},
      {"a lesson's folder, deeper down", {"book/6-art-1"}, "book/6-art-1/lesson", ""},
      {"a dangling link", {}, "desktop", "gone"},
      {"a link to a file at a file's name", {"desktop"}, "desktop/manifest.json", "manifest.json"},
      {"a link to a file at a folder's name", {}, "book", "manifest.json"},
  };
  Computer pc;
  TempDir source;
  write_source(source.path);
  // An export copies installed books, so the book is imported once, and each case below then
  // exports it to a fresh destination.
  ASSERT_EQ(pc.job("import_books", Json{{"source", source.path.string()}, {"books", {kBook}}}),
            Json({{"ok", true}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir drive, elsewhere;
    // With "desktop" leading here, the export's "desktop/manifest.json" would be this very file.
    // Giving it other text makes a write through the link show up as a changed hash.
    write_file(elsewhere.path / "manifest.json", "another folder's catalogue");
    write_file(elsewhere.path / "books/keep.json", "{}");
    for (const char* f : c.folders) fs::create_directories(drive.path / f);
    fs::create_symlink(elsewhere.path / c.target, drive.path / c.link);
    // Taken after the link is planted. `contents` records a link by where it leads, so replacing
    // or removing the link is noticed too, as is a folder made before the refusal.
    const auto drive_before = contents(drive.path), elsewhere_before = contents(elsewhere.path);

    const auto done = pc.job("export_books", Json{{"books", {kBook}}, {"dest", drive.path.string()}});
    ASSERT_TRUE(done.has_value());
    // The error names the link's own place in the destination, not its target: "desktop/books"
    // below the drive in the second case, although "desktop" above it is a real folder.
    EXPECT_EQ(*done, Json({{"ok", false},
                           {"error", (drive.path / c.link).string() + ": a link inside the folder"},
                           {"kind", "bad_path"}}));
    EXPECT_EQ(contents(elsewhere.path), elsewhere_before);
    EXPECT_EQ(contents(drive.path), drive_before);
    EXPECT_FALSE(fs::exists(elsewhere.path / "gone"));
  }
}

TEST(HostileSource, aPipeADeviceOrAFolderWhereAFileShouldBeEndsTheJobAtOnce) {
  enum Kind { Pipe, Zero, Folder };
  struct Case {
    const char* name;
    std::string rel;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a pipe as the catalogue", "desktop/manifest.json", Pipe},
      {"a pipe as the shared list", "desktop/shared.json", Pipe},
      {"a pipe as the book's list", "desktop/books/class-6__art.json", Pipe},
      {"a pipe as a lesson", kPagePath, Pipe},
      {"/dev/zero as a lesson", kPagePath, Zero},
      {"/dev/zero as an external file", *ext_local_path(kExtUrl), Zero},
      {"a folder as a lesson", kPagePath, Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new computer for each case, so that the check for an empty library at the end speaks of
    // this job alone.
    Computer pc;
    TempDir source;
    write_source(source.path);
    const fs::path at = source.path / c.rel;
    // The name must be free first: `mkfifo`, like the symlink below, fails on an existing entry.
    fs::remove(at);
    if (c.kind == Pipe) {
      // Opening a pipe for reading normally blocks until someone opens it for writing, and here no
      // one does.
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    // Making a device node needs privileges, so a link to the device stands in for one. Reading it
    // never reaches an end, so a copy that goes on to end of file would not finish.
    if (c.kind == Zero) fs::create_symlink("/dev/zero", at);
    if (c.kind == Folder) fs::create_directories(at / "inside");
    const std::vector<fs::path> pipes = c.kind == Pipe ? std::vector<fs::path>{at} : std::vector<fs::path>{};

    const auto started = std::chrono::steady_clock::now();
    std::optional<Json> done;
    // Holds a success until the catalogue case replaces it, and is checked in that case only.
    Result<Json> offered = Json();
    {
      // The three times are staggered: the job should end within 6 s, the guard acts at 8 s, and
      // the wait gives up at 12 s. A job that ends only because the guard stepped in therefore
      // still fails the test.
      PipeGuard guard(*pc.app, pipes, 8s);
      // Offering a source's books reads the same catalogue by another route, so the pipe is tried
      // on that command as well.
      if (c.rel == "desktop/manifest.json")
        offered = dispatch(*pc.app, "share_catalogue", Json{{"source", source.path.string()}});
      done = pc.job("import_books", Json{{"source", source.path.string()}, {"books", {kBook}}}, 12s);
      EXPECT_FALSE(guard.fired());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["ok"], false);
    // Read as a file that is not there, with the texts of one that is missing.
    EXPECT_EQ((*done)["kind"], "not_found") << *done;
    EXPECT_TRUE((*done)["error"].get<std::string>().ends_with(" 404 Not Found")) << *done;
    if (c.rel == "desktop/manifest.json") {
      ASSERT_FALSE(offered.ok());
      EXPECT_EQ(offered.kind(), ErrorKind::not_found) << offered.error();
    }
    EXPECT_FALSE(fs::exists(pc.app->site_dir / c.rel));
    // One bad file is enough: even when only a lesson or the external file is spoiled, the book is
    // not recorded.
    EXPECT_TRUE(pc.app->library->books.empty());
  }
}

TEST(HostileSource, aPipeAmongTheInstalledFilesEndsTheExportAtOnce) {
  Computer pc;
  TempDir source, drive;
  write_source(source.path);
  ASSERT_EQ(pc.job("import_books", Json{{"source", source.path.string()}, {"books", {kBook}}}),
            Json({{"ok", true}}));
  // Here the pipe is on the application's own side, put in place of a lesson after a good import.
  // The failure is therefore a "storage" one, not the "not_found" of a bad source.
  const fs::path installed = pc.app->site_dir / kPagePath;
  fs::remove(installed);
  ASSERT_EQ(::mkfifo(installed.c_str(), 0644), 0);

  std::optional<Json> done;
  {
    PipeGuard guard(*pc.app, {installed}, 8s);
    done = pc.job("export_books", Json{{"books", {kBook}}, {"dest", drive.path.string()}}, 12s);
    EXPECT_FALSE(guard.fired());
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, Json({{"ok", false},
                         {"error", std::string(kPagePath) + ": not a regular file"},
                         {"kind", "storage"}}));
  // A source is read through its catalogue, so a failed export must not leave one listing a lesson
  // that was not copied.
  EXPECT_FALSE(fs::exists(drive.path / "desktop/manifest.json"));
}

// A catalogue of a megabyte sent sixteen bytes every 50 ms: it would take almost an hour.
fixture::Reply trickle() {
  // The padding stands before the closing brace, so the document is incomplete until the last
  // byte. That is 1,048,590 bytes, or 65,537 chunks of 16; at 50 ms each, about 55 minutes.
  fixture::Reply r = fixture::text("{\"classes\":[]" + std::string(1 << 20, ' ') + "}");
  r.content_type = "application/json";
  r.drip_chunk = 16;
  r.drip_interval = 50ms;
  return r;
}

TEST(TricklingSource, theCatalogueEndsOnShutdownOnCancelAndAtItsLimits) {
  fixture::FixtureServer server;
  auto first = std::move(*HttpClient::create());
  for (int i = 0; i < 400 && !first->get(server.origin() + "/__ready").ok(); ++i) ::usleep(5000);
  server.route("/desktop/manifest.json", trickle());
  fixture::Reply silent = fixture::text("{}");
  // The headers arrive and then nothing does, so it is the idle limit that has to end this read.
  silent.stall_after_headers = 60s;
  server.route("/silent/desktop/manifest.json", silent);

  struct Case {
    const char* name;
    std::string source;
    std::chrono::milliseconds total, idle;  // the read's limits
    std::function<void(HttpClient&, std::stop_source&)> after_300ms;
    ErrorKind kind;
  };
  // Each limit is tested with the other out of reach: a chunk every 50 ms keeps the 10 s idle
  // limit from expiring before the 1 s total, and silence meets the 1 s idle limit long before the
  // 30 s total. Both exceed the 300 ms pause, so the read is still running when it is checked.
  const std::vector<Case> cases = {
      {"shutdown", server.origin(), kShareCatalogueLimit, kShareCatalogueIdle,
       [](HttpClient& c, std::stop_source&) { c.stop(); }, ErrorKind::cancelled},
      {"cancel", server.origin(), kShareCatalogueLimit, kShareCatalogueIdle,
       [](HttpClient&, std::stop_source& stop) { stop.request_stop(); }, ErrorKind::cancelled},
      {"the whole-read limit", server.origin(), 1s, 10s, [](HttpClient&, std::stop_source&) {},
       ErrorKind::network},
      {"the idle limit", server.origin() + "/silent", 30s, 1s, [](HttpClient&, std::stop_source&) {},
       ErrorKind::network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const CatalogueLimits limits{stop.get_token(), c.total, c.idle};
    // A stopped client stays stopped, so each case needs its own. It is declared before `call`,
    // whose destructor waits for the thread, so the client outlives the read that refers to it.
    auto client = std::move(*HttpClient::create());
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async,
                           [&] { return share_catalogue(*client, c.source, limits); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout) << "ended before it was stopped";
    c.after_300ms(*client, stop);
    const bool ended = call.wait_for(4s) == std::future_status::ready;
    // Without this, leaving the test on the next line would block in the destructor of `call`
    // until the read ended by itself.
    if (!ended) client->stop();  // a regression fails here rather than trickling on
    ASSERT_TRUE(ended);
    const auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), c.kind) << r.error();
    if (c.kind == ErrorKind::cancelled) {
      EXPECT_EQ(r.error(), kCancelledText);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // A quick source is read whole; a stopped client reads nothing more.
  server.route("/quick/desktop/manifest.json", fixture::text(R"({"classes":[]})"));
  auto quick = share_catalogue(*first, server.origin() + "/quick");
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ((*quick)["manifest"], Json({{"classes", Json::array()}}));
  // No read is under way this time: the stop must also refuse a later call, to the same source
  // that has just answered.
  first->stop();
  auto after_stop = share_catalogue(*first, server.origin() + "/quick");
  ASSERT_FALSE(after_stop.ok());
  EXPECT_EQ(after_stop.error(), kCancelledText);
}

}  // namespace
}  // namespace ml::hardening

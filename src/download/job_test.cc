#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/hash.h"
#include "core/text.h"
#include "download/download.h"
#include "download/pending.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "download/parts.h"
#include "download/progress.h"

namespace ml {
namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::text;
using testing_dl::entries_json;
using testing_dl::entry_json;
using testing_dl::Harness;
using testing_dl::read_file;
using testing_dl::write_file;

// This id has to match the book's "id" in the manifest and the name of its document in publish();
// plans and the saved library look the book up by it.
constexpr const char* kMath = "class-9__math";
// External files come from https addresses only, and the fixture serves https only
// where the build has TLS: the Windows build has none.
constexpr const char* kNoHttpsFixture = "external files need the fixture's https, which the Windows build lacks";
// The choice hangs on the word "external" in the case's name, so a new table case that needs the
// https fixture must carry that word, or it will run on Windows too.
bool needs_https_fixture(std::string_view case_name) {
  return fixture::kWindows && case_name.find("external") != std::string_view::npos;
}

// A content server with one class, one book of two chapters, one shared file and one
// external file, and the documents that list them.
struct Site {
  Harness h;
  FileEntry css, c1_page, c1_img, c2_page, cover;
  std::string ext_url, ext_path;
  // Working copies of the three documents, which tests edit in place; a job sees an edit once
  // publish() has routed it.
  Json manifest, shared, math;

  Site() {
    css = h.serve("shared/app.css", "body{}");
    c1_page = h.serve("book/c1/lesson/intro.html", "<p>one</p>");
    c1_img = h.serve("book/c1/img.png", "PNG1");
    c2_page = h.serve("book/c2/lesson/intro.html", "<p>two</p>");
    cover = h.serve("covers/math.jpg", "JPEG");
    h.server.route("/cdn/lib.js", text("lib"));
    ext_url = h.server.origin() + "/cdn/lib.js";
    ext_path = *ext_local_path(ext_url);
    // Class 8 has a string where a list of books belongs, so the jobs run with this manifest also
    // show that a malformed class does not stop them. Sizes here are the catalogue's own figures:
    // c2 says 9 although its page has 10 bytes.
    manifest = Json::parse(R"({
      "generated": "2026-01-02",
      "shared": {"hash": "s1", "size": 6},
      "classes": [
        {"n": 8, "label": "অষ্টম শ্রেণি", "books": "not a list"},
        {"n": 9, "label": "নবম শ্রেণি", "books": [
          {"id": "class-9__math", "slug": "math", "title": "গণিত", "cover": "/covers/math.jpg",
           "color": "#123456", "size": 27, "chapters": [
             {"key": "c1", "n": 1, "label": "এক", "title": "সংখ্যা", "hash": "h1",
              "updated": "2025-12-01", "size": 14},
             {"key": "c2", "n": 2, "label": "দুই", "title": "জ্যামিতি", "hash": "h2", "size": 9}]}]}]})");
    // A braced list turns into a JSON object only if its elements are pairs that start with a
    // string. So ext_url becomes a key, while {3, hash} starts with a number and stays an array of
    // size and hash.
    shared = {{"files", entries_json({css})}, {"ext", {{ext_url, {3, content_hash("lib")}}}}};
    math = {{"cover", entry_json(cover)},
            {"chapters", {{"c1", entries_json({c1_page, c1_img})}, {"c2", entries_json({c2_page})}}}};
    publish();
  }

  // Call this after changing manifest, shared or math, and before starting the job that should see
  // the change.
  void publish() {
    h.serve_json("/desktop/manifest.json", manifest);
    h.serve_json("/desktop/shared.json", shared);
    h.serve_json("/desktop/books/class-9__math.json", math);
  }

  // The index is 1 because the malformed class 8 comes first. The reference points into manifest,
  // so assigning to manifest as a whole, or adding a class, makes it invalid.
  Json& book() { return manifest["classes"][1]["books"][0]; }

  // Runs one job to its end and gives its `dl-done` payload.
  Json run(Plan plan) {
    // Without this, wait_done() could find the `dl-done` of the previous job and return before the
    // new one has ended.
    h.recorder->clear();
    // An ASSERT cannot stand here because it returns without a value; a failed start is reported
    // and the function goes on.
    EXPECT_TRUE(start_download(*h.app, std::move(plan)).ok());
    auto done = h.recorder->wait_done();
    EXPECT_TRUE(done.has_value());
    // If no event came, the result is a null Json, which differs from kOk and so fails the
    // caller's comparison as well.
    return done.value_or(Json());
  }
  // An absent chapter list means the whole book. An empty list is something else: it asks for no
  // chapter.
  Json run_all() { return run(Plan{{kMath}, std::nullopt}); }

  // Counts since the server started, not since the last run(): a 1 after a second job means that
  // job did not ask for the file again.
  int hits(const FileEntry& e) { return h.server.hits("/" + e.path); }
  // Needs a job that has sent at least one progress event, as back() on an empty list is
  // undefined.
  Json last_progress() { return h.recorder->progress().back(); }
};

// send_done adds "error" and "kind" only to a failure, so success is exactly this object.
// Comparing the whole payload makes a failing test print the reason as well.
const Json kOk = {{"ok", true}};

// The moment a book entered the library: a UTC stamp taken while its job ran.
void expect_entered_during(const std::string& stamp, const std::string& before,
                           const std::string& after) {
  // With the width fixed at 20 characters and the units running from year to second, comparing the
  // strings compares the times. The bounds are inclusive because a quick job can start and end
  // within one second.
  EXPECT_EQ(stamp.size(), std::string("2026-12-14T08:15:02Z").size()) << stamp;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// The bytes held in parts: what a stopped job left for the next one. The files that
// verified before it stopped wait there whole, for the commit that never came.
std::uint64_t part_bytes(const std::filesystem::path& parts, const FileEntry& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(
      parts / (part_name(FileTask{"", file.path, "", file.hash, file.size, false}) + ".part"), ec);
  return ec ? 0 : n;
}

TEST(RateMeter, ratesTheLastSecondsAndKnowsNothingBeforeASecond) {
  using namespace std::chrono;
  // The meter is told the time of each sample, so the test invents its times and need not sleep.
  const auto t0 = RateMeter::Clock::time_point{};
  RateMeter m;
  m.add(t0, 0);
  m.add(t0 + 500ms, 1'000'000);
  EXPECT_FALSE(m.rate().has_value()) << "half a second is too little";
  EXPECT_FALSE(m.eta(1).has_value());
  m.add(t0 + 2s, 4'000'000);
  // 4,000,000 bytes over 2 seconds give 2,000,000 a second. The 3,000,001 bytes asked about next
  // would take just over 1.5 seconds, which is reported as 2.
  EXPECT_EQ(m.rate(), 2'000'000u);
  EXPECT_EQ(m.eta(3'000'001), 2u) << "rounded up";
  // Only the last five seconds count: a fast start is forgotten.
  m.add(t0 + 9s, 4'700'000);
  m.add(t0 + 12s, 5'000'000);
  // At 12 s the window reaches back to 7 s, leaving the samples at 9 s and 12 s: 300,000 bytes in
  // 3 seconds. An average since the start would give about 416,666 instead.
  EXPECT_EQ(m.rate(), 100'000u);
  // Bytes taken back by a failed attempt give no rate, never a negative one.
  m.add(t0 + 13s, 10);
  EXPECT_EQ(m.rate(), 0u);
  // At a rate of zero no time left can be worked out, so the estimate is absent rather than zero
  // or endless.
  EXPECT_FALSE(m.eta(100).has_value());
}

TEST(DownloadJob, installsANewBookAndRecordsIt) {
  if (fixture::kWindows) GTEST_SKIP() << kNoHttpsFixture;
  Site s;
  const std::string before = utc_now_iso8601();
  ASSERT_EQ(s.run_all(), kOk);
  const std::string after = utc_now_iso8601();
  const std::string entered = s.h.saved().books.at(kMath).downloaded_at;
  expect_entered_during(entered, before, after);

  for (const FileEntry* e : {&s.css, &s.c1_page, &s.c1_img, &s.c2_page, &s.cover})
    EXPECT_TRUE(verify_file(s.h.app->site_dir, e->path, e->size, e->hash)) << e->path;
  EXPECT_EQ(read_file(s.h.site(s.ext_path)), "lib");
  EXPECT_EQ(s.h.server.last_header("/cdn/lib.js", "user-agent"), kBrowserUserAgent);

  Local expected;
  expected.shared_hash = "s1";
  expected.shared_files = {s.css};
  expected.ext[s.ext_url] = ExtEntry{3, content_hash("lib")};
  LocalBook& b = expected.books[kMath];
  b = LocalBook{kMath, "গণিত", 9, "নবম শ্রেণি", "/covers/math.jpg", "#123456", entered, {}};
  b.chapters["c1"] = LocalChapter{1, "সংখ্যা", "এক", "h1", "2025-12-01", 14, {s.c1_page, s.c1_img}};
  b.chapters["c2"] = LocalChapter{2, "জ্যামিতি", "দুই", "h2", std::nullopt, 9, {s.c2_page}};
  EXPECT_EQ(s.h.saved(), expected);
  {
    std::lock_guard<FairMutex> hold(s.h.app->library_lock);
    EXPECT_EQ(*s.h.app->library, expected);
  }

  auto progress = s.h.recorder->progress();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().dump(),
            R"({"phase":"prepare","done":0,"total":0,"files_done":0,"files_total":0,"current":"তালিকা তৈরি হচ্ছে…","bytes_per_s":0,"eta_s":null})");
  const uint64_t total = 6 + 3 + 4 + 10 + 4 + 10;
  EXPECT_EQ(progress[1], Json({{"phase", "download"}, {"done", 0}, {"total", total},
                               {"files_done", 0}, {"files_total", 6}, {"current", ""},
                               {"bytes_per_s", 0}, {"eta_s", nullptr}}));
  EXPECT_EQ(progress.back()["phase"], "finish");
  EXPECT_EQ(progress.back()["done"], total);
  EXPECT_EQ(progress.back()["files_done"], 6);
  EXPECT_EQ(s.h.recorder->count("dl-done"), 1);
  EXPECT_FALSE(s.h.app->busy.load());
}

TEST(DownloadJob, redownloadRefreshesTheBookAndKeepsItsDate) {
  Site s;
  ASSERT_EQ(s.run_all(), kOk);
  const std::string entered = s.h.saved().books.at(kMath).downloaded_at;
  {
    // A date of an earlier day, as a state file written long ago holds it.
    std::lock_guard<FairMutex> hold(s.h.app->library_lock);
    Local next = *s.h.app->library;
    next.books[kMath].downloaded_at = "2025-01-15";
    next.books[kMath].chapters["gone"] = LocalChapter{7, "পুরনো", "সাত", "hx", {}, 1, {}};
    s.h.app->library = std::make_shared<const Local>(std::move(next));
  }
  const FileEntry page2 = s.h.serve("book/c1/lesson/intro.html", "<p>one, again</p>");
  s.manifest["generated"] = "2027-05-05";
  s.manifest["classes"][1]["label"] = "নবম";
  s.book()["title"] = "নতুন গণিত";
  s.book().erase("cover");
  s.book()["color"] = 5;
  s.book()["chapters"][0]["hash"] = "h1b";
  s.book()["chapters"][1]["title"] = "changed but not planned";
  s.math["chapters"]["c1"] = entries_json({page2, s.c1_img});
  s.publish();

  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1"}}), kOk);
  const LocalBook b = s.h.saved().books.at(kMath);
  EXPECT_EQ(b.title, "নতুন গণিত");
  EXPECT_EQ(b.class_label, "নবম");
  EXPECT_EQ(b.cover, std::nullopt);
  EXPECT_EQ(b.color, std::nullopt);
  EXPECT_FALSE(entered.empty());
  EXPECT_EQ(b.downloaded_at, "2025-01-15");
  EXPECT_EQ(b.chapters.at("c1").hash, "h1b");
  EXPECT_EQ(b.chapters.at("c1").files, (std::vector<FileEntry>{page2, s.c1_img}));
  EXPECT_EQ(b.chapters.at("c2").title, "জ্যামিতি");
  EXPECT_EQ(b.chapters.at("gone").title, "পুরনো");
  EXPECT_EQ(read_file(s.h.site(page2.path)), "<p>one, again</p>");
  EXPECT_EQ(s.hits(s.c1_img), 1);
  EXPECT_EQ(s.hits(s.c2_page), 1);
}

TEST(DownloadJob, updateDeletesDroppedFilesUnlessAnotherRecordListsThem) {
  Site s;
  // Sets up three fates for files c1 will drop: app.css is also shared, img.png is also in c2, and
  // only.js belongs to c1 alone. Just the last may be deleted.
  s.math["chapters"]["c1"] = entries_json({s.c1_page, s.c1_img, s.css});
  s.math["chapters"]["c2"] = entries_json({s.c2_page, s.c1_img});
  const FileEntry only_c1 = s.h.serve("book/c1/only.js", "only");
  s.math["chapters"]["c1"].push_back(entry_json(only_c1));
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);

  s.math["chapters"]["c1"] = entries_json({s.c1_page});
  s.publish();
  // The chapter's hash in the catalogue is still "h1"; naming c1 in the plan is enough to have it
  // processed again.
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1"}}), kOk);
  EXPECT_FALSE(std::filesystem::exists(s.h.site(only_c1.path)));
  EXPECT_TRUE(std::filesystem::exists(s.h.site(s.c1_img.path)));  // c2 lists it
  EXPECT_TRUE(std::filesystem::exists(s.h.site(s.css.path)));     // shared
  EXPECT_EQ(s.h.saved().books.at(kMath).chapters.at("c1").files, std::vector<FileEntry>{s.c1_page});
}

// A change whose save fails (the name of its temporary file taken by a folder) leaves
// the library the page reads as "state.json" still records it, and every file recorded
// there in place: an update that drops a file, and a removal.
TEST(LibraryChange, aFailedSaveChangesNeitherTheLiveLibraryNorTheRecordedFiles) {
  struct Row {
    const char* name;
    std::function<Status(Site&)> change;
  } rows[] = {
      {"a download's commit",
       [](Site& s) {
         s.math["chapters"]["c1"] = entries_json({s.c1_page});
         s.book()["chapters"][0]["hash"] = "h1b";
         s.publish();
         return run_download(*s.h.app, Plan{{kMath}, std::vector<std::string>{"c1"}});
       }},
      {"a removal", [](Site& s) { return remove_book(library_context(*s.h.app), kMath); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Site s;
    ASSERT_EQ(s.run_all(), kOk);
    std::filesystem::create_directories(s.h.dir.path / kStateTempFile);
    EXPECT_FALSE(row.change(s).ok());

    const Local saved = s.h.saved();
    ASSERT_TRUE(saved.books.count(kMath));
    FairMutex lock;
    LibraryRecord on_disk = std::make_shared<const Local>(saved);
    const LibraryContext saved_view{lock, on_disk, s.h.app->data_dir, s.h.app->site_dir};
    EXPECT_EQ(library_command(library_context(*s.h.app), s.h.app->busy).dump(),
              library_command(saved_view, s.h.app->busy).dump());
    for (const auto& [key, chapter] : saved.books.at(kMath).chapters)
      for (const FileEntry& f : chapter.files)
        EXPECT_TRUE(verify_file(s.h.app->site_dir, f.path, f.size, f.hash)) << f.path;
    EXPECT_TRUE(verify_file(s.h.app->site_dir, s.cover.path, s.cover.size, s.cover.hash));
  }
}

// An update that moves a file from one chapter to another: the file is already in
// place, so nothing fetches it again, and the chapter that dropped it must not delete
// what the other chapter now lists.
TEST(DownloadJob, updateKeepsAFileMovedToAnotherChapterOfTheSameJob) {
  Site s;
  const FileEntry pic = s.h.serve("common/pic.png", "PIC");
  s.math["chapters"]["c1"] = entries_json({s.c1_page, pic});
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);

  s.math["chapters"]["c1"] = entries_json({s.c1_page});
  s.math["chapters"]["c2"] = entries_json({s.c2_page, pic});
  s.book()["chapters"][0]["hash"] = "h1b";
  s.book()["chapters"][1]["hash"] = "h2b";
  s.publish();
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1", "c2"}}), kOk);
  EXPECT_TRUE(verify_file(s.h.app->site_dir, pic.path, pic.size, pic.hash));
  // One fetch over both jobs shows that the file was neither downloaded again nor deleted and then
  // restored.
  EXPECT_EQ(s.hits(pic), 1);
  const LocalBook b = s.h.saved().books.at(kMath);
  EXPECT_EQ(b.chapters.at("c2").files, (std::vector<FileEntry>{s.c2_page, pic}));
  EXPECT_EQ(b.chapters.at("c1").files, std::vector<FileEntry>{s.c1_page});
}

// While a chapter updates, its new files wait verified among the parts: the site keeps
// the old chapter whole until the commit puts every new file in place at once. A job
// stopped before the commit leaves the old chapter as it was, and the next takes the
// verified files up without fetching them again.
TEST(DownloadJob, anUpdateEntersTheSiteWholeAtTheCommit) {
  Site s;
  ASSERT_EQ(s.run_all(), kOk);
  const FileEntry page = s.h.serve(s.c1_page.path, "<p>one, new</p>");
  const FileEntry img = s.h.serve(s.c1_img.path, "PNG2");
  std::string bytes(300'000, 'v');
  const FileEntry video = s.h.serve("book/c1/video.mp4", bytes);
  Reply slow = text(bytes);
  slow.drip_chunk = 50'000;
  slow.drip_interval = 30s;
  s.h.server.route("/" + video.path, slow);
  s.math["chapters"]["c1"] = entries_json({page, img, video});
  s.book()["chapters"][0]["hash"] = "h1b";
  s.publish();
  const Local old_library = s.h.saved();

  const auto parts = s.h.dir.path / "partial";
  ASSERT_TRUE(start_download(*s.h.app, Plan{{kMath}, std::vector<std::string>{"c1"}}).ok());
  for (int i = 0; i < 500 && (part_bytes(parts, page) < page.size || part_bytes(parts, img) < img.size ||
                              part_bytes(parts, video) == 0);
       ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(part_bytes(parts, page), page.size);
  ASSERT_EQ(part_bytes(parts, img), img.size);
  EXPECT_EQ(read_file(s.h.site(page.path)), "<p>one</p>");
  EXPECT_EQ(read_file(s.h.site(img.path)), "PNG1");
  EXPECT_FALSE(std::filesystem::exists(s.h.site(video.path)));
  stop_download(job_context(*s.h.app));
  EXPECT_EQ(read_file(s.h.site(page.path)), "<p>one</p>");
  EXPECT_EQ(read_file(s.h.site(img.path)), "PNG1");
  EXPECT_EQ(s.h.saved(), old_library);

  s.h.serve(video.path, bytes);
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1"}}), kOk);
  EXPECT_EQ(s.hits(page), 2);  // once for the first install, once for the update
  EXPECT_EQ(s.hits(img), 2);
  EXPECT_EQ(read_file(s.h.site(page.path)), "<p>one, new</p>");
  EXPECT_EQ(read_file(s.h.site(img.path)), "PNG2");
  EXPECT_EQ(read_file(s.h.site(video.path)), bytes);
  EXPECT_EQ(s.h.saved().books.at(kMath).chapters.at("c1").files,
            (std::vector<FileEntry>{page, img, video}));
  EXPECT_FALSE(std::filesystem::exists(parts));
}

// Each way a job fails carries its kind beside its text, for callers to branch on.
TEST(DownloadJob, failuresCarryTheirKind) {
  struct Case {
    const char* name;
    std::function<void(Site&)> fault;
    Plan plan;
    ErrorKind kind;
  };
  const Plan whole{{kMath}, std::nullopt};
  const Case cases[] = {
      {"a document the server does not have",
       [](Site& s) { s.h.server.route("/desktop/shared.json", text("gone", 404)); }, whole,
       ErrorKind::not_found},
      {"a document the server fails to give",
       [](Site& s) { s.h.server.route("/desktop/shared.json", text("down", 503)); }, whole,
       ErrorKind::server_status},
      {"a document that is not JSON",
       [](Site& s) { s.h.server.route("/desktop/shared.json", text("<html>login</html>")); }, whole,
       ErrorKind::bad_document},
      {"a book the catalogue does not list", [](Site&) {}, Plan{{"class-9__nope"}, std::nullopt},
       ErrorKind::not_found},
      {"a file listed outside the site",
       [](Site& s) {
         s.math["chapters"]["c1"] = Json::array({Json::array({"../x.js", 1, "h"})});
         s.publish();
       },
       whole, ErrorKind::bad_path},
      {"a file whose bytes do not match",
       [](Site& s) { s.h.server.route("/" + s.c2_page.path, text("<p>other</p>")); }, whole,
       ErrorKind::mismatch},
      {"a file longer than listed",
       [](Site& s) { s.h.server.route("/" + s.c2_page.path, text("<p>two</p> and more")); }, whole,
       ErrorKind::mismatch},
      {"an external file announced beyond the ceiling",
       [](Site& s) {
         Reply huge = text("lib");
         // The body still matches its listed size and hash; the announced length, one byte over
         // the ceiling, is what makes this reply unacceptable.
         huge.declared_length = kMaxExternalFileBytes + 1;
         s.h.server.route("/cdn/lib.js", huge);
       },
       whole, ErrorKind::mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (needs_https_fixture(c.name)) continue;  // kNoHttpsFixture
    Site s;
    c.fault(s);
    // Called directly on the test's thread, without the busy flag or a runner, so the Status
    // itself can be examined instead of the event made from it.
    const Status st = run_download(*s.h.app, c.plan);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.kind(), c.kind) << st.error();
  }
  Site s;
  ASSERT_TRUE(start_download(*s.h.app, whole).ok());
  const Status again = start_download(*s.h.app, whole);
  EXPECT_EQ(again.kind(), ErrorKind::busy);
  // The first job works on s, which is destroyed at the end of the test, so its end is awaited.
  s.h.recorder->wait_done();
}

// The empty list still installs the book: its title is recorded with no chapters, and shared files
// and the cover are fetched for it.
TEST(DownloadJob, emptyChapterListFetchesSharedExternalAndCoversOnly) {
  if (fixture::kWindows) GTEST_SKIP() << kNoHttpsFixture;
  Site s;
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{}}), kOk);
  EXPECT_EQ(s.hits(s.css), 1);
  EXPECT_EQ(s.hits(s.cover), 1);
  EXPECT_EQ(s.h.server.hits("/cdn/lib.js"), 1);
  EXPECT_EQ(s.hits(s.c1_page) + s.hits(s.c1_img) + s.hits(s.c2_page), 0);
  const Local saved = s.h.saved();
  EXPECT_TRUE(saved.books.at(kMath).chapters.empty());
  EXPECT_EQ(saved.books.at(kMath).title, "গণিত");
}

TEST(DownloadJob, unknownBookFailsAfterTheDocumentsAndBeforeAnyFile) {
  Site s;
  const Json done = s.run(Plan{{kMath, "class-9__nope"}, std::nullopt});
  EXPECT_EQ(done, Json({{"ok", false}, {"error", "class-9__nope: বইটি সার্ভারে নেই"}, {"kind", "not_found"}}));
  EXPECT_EQ(s.h.server.hits("/desktop/manifest.json"), 1);
  EXPECT_EQ(s.h.server.hits("/desktop/shared.json"), 1);
  EXPECT_EQ(s.h.server.hits("/desktop/books/class-9__math.json"), 1);
  EXPECT_EQ(s.hits(s.css) + s.hits(s.cover) + s.hits(s.c1_page), 0);
  EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "state.json"));
  // The job got as far as reading the documents; no "download" event means it failed before the
  // first file was due.
  EXPECT_EQ(s.h.recorder->phases(), std::vector<std::string>{"prepare"});
}

TEST(DownloadJob, documentFailuresEndTheJobWithTheirText) {
  Site s;
  s.h.server.route("/desktop/shared.json", text("down", 502));
  EXPECT_EQ(s.run_all()["error"], s.h.server.origin() + "/desktop/shared.json: 502 Bad Gateway");
  s.h.server.route("/desktop/shared.json", text("{not json"));
  const std::string error = s.run_all()["error"];
  // rfind with position 0 tests for a prefix. Only the address is fixed here, as the words after
  // it describe the parse error.
  EXPECT_EQ(error.rfind(s.h.server.origin() + "/desktop/shared.json: ", 0), 0u) << error;
}

TEST(DownloadJob, aPathBothSharedAndInAChapterIsFetchedOnceAsShared) {
  Site s;
  s.math["chapters"]["c1"] = entries_json({s.c1_page, s.c1_img, s.css});
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);
  EXPECT_EQ(s.hits(s.css), 1);

  // Recorded but gone from the disk: fetched again, alone, with the shared label.
  std::filesystem::remove(s.h.site(s.css.path));
  ASSERT_EQ(s.run_all(), kOk);
  EXPECT_EQ(s.hits(s.css), 2);
  // Only app.css is counted, 6 bytes in 1 file: whatever is already in place adds nothing to the
  // totals.
  EXPECT_EQ(s.last_progress(), Json({{"phase", "finish"}, {"done", 6}, {"total", 6},
                                     {"files_done", 1}, {"files_total", 1},
                                     {"current", "সাধারণ ফাইল"}, {"bytes_per_s", 0}, {"eta_s", 0}}));
}

// A name that Windows cannot hold is refused on every system, before any file is
// fetched or anything recorded: the job does not get as far as the disk refusing it.
TEST(DownloadJob, aNameWindowsCannotHoldRefusesThePlan) {
  for (const char* name : {"book/c2/a\"b.png", "book/c2/a<b>.png", "book/c2/a|b.png", "book/c2/*.png",
                           "book/c2/a?b.png"}) {
    SCOPED_TRACE(name);
    Site s;
    s.math["chapters"]["c2"].push_back(entry_json(s.h.serve(name, "P")));
    s.publish();
    EXPECT_EQ(s.run_all(), Json({{"ok", false}, {"error", "bad path"}, {"kind", "bad_path"}}));
    EXPECT_EQ(s.hits(s.css) + s.hits(s.c1_page) + s.hits(s.c1_img), 0);
    EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "state.json"));
  }
}

// Two listed paths that differ only in case would be one file where case is ignored:
// the plan is refused as one with a path that leads outside, before any file is fetched
// or anything recorded. A path listed twice alike is one file and stays allowed.
TEST(DownloadJob, pathsThatDifferOnlyInCaseRefuseThePlan) {
  struct Case {
    const char* name;
    std::function<void(Site&)> list;
  };
  // Each case adds a path that clashes with another one in its letters' case only, and each clash
  // crosses a different border: within a chapter, between chapters, with shared files or between
  // addresses.
  const Case cases[] = {
      {"in one chapter",
       [](Site& s) { s.math["chapters"]["c1"].push_back(entry_json(s.h.serve("book/c1/IMG.png", "P"))); }},
      {"in two chapters",
       [](Site& s) { s.math["chapters"]["c2"].push_back(entry_json(s.h.serve("Book/C1/img.png", "P"))); }},
      {"a chapter's and a shared file",
       [](Site& s) { s.math["chapters"]["c1"].push_back(entry_json(s.h.serve("shared/App.css", "x"))); }},
      {"a letter with a Unicode case",
       [](Site& s) {
         // These two differ only in a letter outside ASCII, so folding just A to Z would let them
         // pass.
         s.math["chapters"]["c1"].push_back(entry_json(s.h.serve("book/c1/Ä.png", "1")));
         s.math["chapters"]["c2"].push_back(entry_json(s.h.serve("book/c1/ä.png", "2")));
       }},
      {"two external files",
       [](Site& s) {
         const std::string upper = s.h.server.origin() + "/CDN/lib.js";
         s.h.server.route("/CDN/lib.js", text("lib"));
         s.shared["ext"][upper] = {3, content_hash("lib")};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (needs_https_fixture(c.name)) continue;  // kNoHttpsFixture
    Site s;
    c.list(s);
    s.publish();
    EXPECT_EQ(s.run_all(), Json({{"ok", false}, {"error", "bad path"}, {"kind", "bad_path"}}));
    EXPECT_EQ(s.hits(s.css) + s.hits(s.c1_page) + s.hits(s.c1_img), 0);
    EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "state.json"));
  }
  // A chapter the job does not install holds no file of its plan.
  Site s;
  // This path clashes with c1's img.png, but the plan below takes only c1, so the two are not
  // compared and the job is accepted.
  s.math["chapters"]["c2"].push_back(entry_json(s.h.serve("BOOK/C1/IMG.PNG", "P")));
  s.publish();
  EXPECT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1"}}), kOk);
}

// An update that lists a file under a new case: where case is ignored the old name is
// the new file, so the dropped name must not take it away.
TEST(DownloadJob, anUpdateThatRenamesAFileInCaseOnlyKeepsIt) {
  Site s;
  ASSERT_EQ(s.run_all(), kOk);
  const FileEntry renamed = s.h.serve("book/c1/IMG.png", "PNG1");
  s.math["chapters"]["c1"] = entries_json({s.c1_page, renamed});
  s.book()["chapters"][0]["hash"] = "h1b";
  s.publish();
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{"c1"}}), kOk);
  // Only the new name is checked, which holds on both kinds of disk. Where case is ignored,
  // deleting the old name after the fetch would have removed this very file.
  EXPECT_TRUE(verify_file(s.h.app->site_dir, renamed.path, renamed.size, renamed.hash));
  EXPECT_EQ(s.h.saved().books.at(kMath).chapters.at("c1").files,
            (std::vector<FileEntry>{s.c1_page, renamed}));
}

TEST(DownloadJob, trustsRecordedFilesWithoutReadingThemAndChecksStrayOnes) {
  Site s;
  // The file is on disk but in no record, so the job has to check its bytes; they match, and no
  // request is made.
  write_file(s.h.site(s.c2_page.path), "<p>two</p>");  // left by an earlier job
  ASSERT_EQ(s.run_all(), kOk);
  EXPECT_EQ(s.hits(s.c2_page), 0);
  EXPECT_EQ(s.h.saved().books.at(kMath).chapters.at("c2").files, std::vector<FileEntry>{s.c2_page});

  // Recorded with the same hash and present: not read, so its bytes do not matter.
  write_file(s.h.site(s.c1_page.path), "changed behind our back");
  ASSERT_EQ(s.run_all(), kOk);
  EXPECT_EQ(s.hits(s.c1_page), 1);
  // The cover has no such shortcut: a damaged cover is fetched again.
  write_file(s.h.site(s.cover.path), "JPEX");
  ASSERT_EQ(s.run_all(), kOk);
  // "JPEX" has the same 4 bytes in length as "JPEG", so the damage shows in the hash and not in
  // the size.
  EXPECT_EQ(s.hits(s.cover), 2);
  // The one file is the cover. The altered page of c1 is not counted, because its record was taken
  // as enough.
  EXPECT_EQ(s.last_progress()["files_total"], 1);
}

TEST(DownloadJob, plainHttpExternalFilesAreNeitherFetchedNorRecorded) {
  if (fixture::kWindows) GTEST_SKIP() << kNoHttpsFixture;
  Site s;
  // Written out by hand because origin() gives an https address wherever this test runs.
  const std::string plain = "http://127.0.0.1:" + std::to_string(s.h.server.port()) + "/cdn/plain.js";
  s.shared["ext"][plain] = {5, "x"};
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);
  EXPECT_EQ(s.h.server.hits("/cdn/plain.js"), 0);
  const Local saved = s.h.saved();
  // The job ends well and leaves the entry out; a plain http address is skipped and does not count
  // as an error.
  EXPECT_EQ(saved.ext.size(), 1u);
  EXPECT_EQ(saved.ext.count(s.ext_url), 1u);
}

TEST(DownloadJob, catalogueWithoutSharedHashRecordsNone) {
  Site s;
  s.manifest["shared"].erase("hash");
  s.manifest.erase("generated");
  s.publish();
  const std::string before = utc_now_iso8601();
  ASSERT_EQ(s.run_all(), kOk);
  const Local saved = s.h.saved();
  EXPECT_EQ(saved.shared_hash, std::nullopt);
  // The catalogue's own date plays no part in when a book entered the library.
  expect_entered_during(saved.books.at(kMath).downloaded_at, before, utc_now_iso8601());
}

// Empty documents stand for no shared files, no external files, no cover and no chapters. The job
// still goes through its phases and records the book.
TEST(DownloadJob, nothingToFetchSendsThreeEventsAndCommits) {
  Site s;
  s.shared = Json::object();
  s.math = Json::object();
  s.publish();
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{}}), kOk);
  auto p = s.h.recorder->progress();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].dump(), R"({"phase":"download","done":0,"total":0,"files_done":0,"files_total":0,"current":"","bytes_per_s":0,"eta_s":null})");
  // The time left is unknown, null, at the start of the download and becomes 0 at the finish, even
  // with nothing to fetch.
  EXPECT_EQ(p[2].dump(), R"({"phase":"finish","done":0,"total":0,"files_done":0,"files_total":0,"current":"","bytes_per_s":0,"eta_s":0})");
  EXPECT_TRUE(s.h.saved().books.count(kMath));
}

TEST(DownloadJob, oneQuickFileSendsNoEventOfItsOwn) {
  Site s;
  // With no external files, cover or chapters left, app.css is the only file. Its label first
  // appears in the finish event, since no event is sent between the phases.
  s.shared["ext"] = Json::object();
  s.math = Json::object();
  s.publish();
  ASSERT_EQ(s.run(Plan{{kMath}, std::vector<std::string>{}}), kOk);
  EXPECT_EQ(s.h.recorder->phases(), (std::vector<std::string>{"prepare", "download", "finish"}));
  EXPECT_EQ(s.last_progress()["current"], "সাধারণ ফাইল");
}

TEST(DownloadJob, secondStartIsRefusedAndCancelEndsAStalledJob) {
  Site s;
  Reply stall = text("<p>one</p>");
  // Headers arrive at once and the body would take 30 seconds, so the job sits in a blocked read
  // when the cancel comes.
  stall.stall_after_headers = 30s;
  s.h.server.route("/" + s.c1_page.path, stall);
  ASSERT_TRUE(start_download(*s.h.app, Plan{{kMath}, std::nullopt}).ok());
  auto again = start_download(*s.h.app, Plan{{kMath}, std::nullopt});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "আরেকটি ডাউনলোড চলছে");
  while (s.h.server.hits("/" + s.c1_page.path) == 0) std::this_thread::sleep_for(10ms);
  // The server has seen the request; this pause gives the client time to receive the headers and
  // start waiting for the body.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  cancel_download(*s.h.app);
  auto done = s.h.recorder->wait_done();
  // Ending within a second of a 30-second stall shows that the cancel wakes the waiting fetch and
  // is not merely noticed after it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(done, Json({{"ok", false}, {"error", "বাতিল করা হয়েছে"}, {"kind", "cancelled"}}));
  std::this_thread::sleep_for(100ms);
  // Counted after a short pause, so that a second `dl-done` sent late would be caught.
  EXPECT_EQ(s.h.recorder->count("dl-done"), 1);
  EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "state.json"));

  // A cancel left over from before does not reach the next job.
  s.h.server.route("/" + s.c1_page.path, text("<p>one</p>"));
  // start_job resets the cancel flag once it has taken the busy flag; if it did not, this job
  // would end as cancelled too.
  ASSERT_EQ(s.run_all(), kOk);
}

TEST(DownloadJob, stoppingForShutdownReturnsOnlyOnceTheJobIsOver) {
  Site s;
  Reply stall = text("<p>one</p>");
  stall.stall_after_headers = 30s;
  s.h.server.route("/" + s.c1_page.path, stall);
  // With no job running, job_status gives null before it looks at the runner, so an earlier plan
  // is not reported.
  EXPECT_EQ(job_status(job_context(*s.h.app)), Json(nullptr));
  ASSERT_TRUE(start_download(*s.h.app, Plan{{kMath}, std::nullopt}).ok());
  while (s.h.server.hits("/" + s.c1_page.path) == 0) std::this_thread::sleep_for(10ms);
  // A page that comes back while the job runs finds its plan, mode and progress.
  const Json status = job_status(job_context(*s.h.app));
  // start_download passes no mode, and this plan has no chapter list, so job_status chooses
  // "download"; a plan with a list would read "update".
  EXPECT_EQ(status["mode"], "download");
  EXPECT_EQ(status["plan"], Json({{"books", {kMath}}, {"chapters", nullptr}}));
  EXPECT_EQ(status["progress"]["phase"], "download") << status.dump();
  const auto asked = std::chrono::steady_clock::now();
  // This sets the cancel flag, wakes the fetches and joins the thread. job_main sends `dl-done`
  // before it returns, so the checks below need no wait.
  stop_download(job_context(*s.h.app));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Nothing of the job is left to run: its one dl-done is out and the flag is clear.
  EXPECT_EQ(s.h.recorder->count("dl-done"), 1);
  EXPECT_FALSE(s.h.app->busy.load());
  EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "state.json"));
  EXPECT_EQ(job_status(job_context(*s.h.app)), Json(nullptr));
}

TEST(DownloadJob, progressMovesWhileALargeFileArrivesWithItsRateAndTimeLeft) {
  Site s;
  const FileEntry big = s.h.serve("book/c1/audio.mp3", std::string(240'000, 'a'));
  Reply drip = text(std::string(240'000, 'a'));
  // 240,000 bytes in pieces of 8,000 make 30 pieces, 60 ms apart: about 1.8 seconds, longer than
  // the one second the rate meter needs before it gives a rate.
  drip.drip_chunk = 8'000;
  drip.drip_interval = 60ms;  // about two seconds for the whole file
  s.h.server.route("/" + big.path, drip);
  s.math["chapters"]["c1"].push_back(entry_json(big));
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);

  std::set<std::uint64_t> within;  // byte counts seen before the big file was stored
  bool rate_known = false;
  for (const Json& p : s.h.recorder->progress()) {
    if (p["phase"] != "download") continue;
    const std::uint64_t done = p["done"], total = p["total"];
    // Start and end are left out, and the set drops repeats, so only distinct counts between 0 and
    // the total add to it.
    if (done > 0 && done < total) within.insert(done);
    // The time left is null until a rate is known, so the event must hold both a positive rate and
    // a number.
    if (p["bytes_per_s"].get<std::uint64_t>() > 0 && p["eta_s"].is_number_unsigned()) rate_known = true;
  }
  EXPECT_GE(within.size(), 5u) << "the byte count moves inside the large file";
  EXPECT_TRUE(rate_known);
  const Json last = s.last_progress();
  EXPECT_EQ(last["phase"], "finish");
  EXPECT_EQ(last["done"], last["total"]);
}

TEST(DownloadJob, aDiskTooSmallEndsTheJobBeforeAnyFileAndKeepsThePlan) {
  Site s;
  // A declared size no disk has: the job must refuse before it fetches a byte.
  FileEntry huge = s.h.serve("book/c2/film.mp4", "x");
  // Only the listed size is changed; the served file has one byte. The refusal therefore comes
  // from the listing and not from what arrives.
  huge.size = 4'000'000'000'000'000ull;
  s.math["chapters"]["c2"].push_back(entry_json(huge));
  s.publish();
  const Json done = s.run_all();
  EXPECT_EQ(done["kind"], "storage");
  // Only the start is compared, as the free space depends on the machine. The need shown,
  // 4,200,000.05 GB, equals the listed 4,000,000 GB plus a twentieth of it and a further 0.05 GB.
  EXPECT_EQ(done["error"].get<std::string>().rfind("জায়গা কম: দরকার ৪২০০০০০.০৫ GB, আছে ", 0), 0u)
      << done.dump();
  for (const FileEntry& e : {s.css, s.c1_page, s.c1_img, s.c2_page, s.cover, huge})
    EXPECT_EQ(s.hits(e), 0) << e.path;
  EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / "site" / "book"));

  // The plan is kept, with its titles, until a job ends well.
  auto pending = load_pending(s.h.dir.path);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending_json(*pending), Json({{"books", {kMath}}, {"chapters", nullptr}, {"titles", {"গণিত"}}}));
  // Index 1 is the huge file, appended after the page of c2, so the same plan now fits on the
  // disk.
  s.math["chapters"]["c2"].erase(1);
  s.publish();
  ASSERT_EQ(s.run_all(), kOk);
  // The kept plan goes away with the first job that ends well, so there is nothing left to resume.
  EXPECT_FALSE(load_pending(s.h.dir.path).has_value());
}

// What a job held of a file stays beside the kept plan when the job failed or the
// application closed, and never in the site; a cancel, and forgetting the plan
// ("বাদ দাও"), remove it, unless a job is writing them.
TEST(DownloadJob, thePartsOfAStoppedJobStayUntilCancelledOrForgotten) {
  enum class End { failure, cancel, closing };
  for (const End end : {End::failure, End::cancel, End::closing}) {
    SCOPED_TRACE(static_cast<int>(end));
    Site s;
    std::string bytes;
    for (int i = 0; bytes.size() < 400'000; ++i) bytes += std::to_string(i);
    const FileEntry big = s.h.serve("book/c1/video.mp4", bytes);
    Reply r = text(bytes);
    r.ranges = true;
    if (end == End::failure) {
      r.reset_after = 50'000;  // each attempt gets 50,000 bytes further, then the job fails
    } else {
      r.drip_chunk = 50'000;
      r.drip_interval = 30s;
    }
    s.h.server.route("/" + big.path, r);
    s.math["chapters"]["c1"].push_back(entry_json(big));
    s.publish();
    const auto parts = s.h.dir.path / "partial";
    if (end == End::failure) {
      EXPECT_EQ(s.run_all()["kind"], "network");
      EXPECT_EQ(part_bytes(parts, big), 150'000u);
    } else {
      ASSERT_TRUE(start_download(*s.h.app, Plan{{kMath}, std::nullopt}).ok());
      for (int i = 0; i < 500 && part_bytes(parts, big) < 50'000; ++i) std::this_thread::sleep_for(10ms);
      // A page showing an older plan forgets it while the job runs: the job keeps its parts.
      forget_pending(s.h.dir.path, /*job_under_way=*/true);
      EXPECT_FALSE(std::filesystem::exists(s.h.dir.path / kPendingFile));
      EXPECT_EQ(part_bytes(parts, big), 50'000u);
      if (end == End::cancel) {
        cancel_download(*s.h.app);
        s.h.recorder->wait_done();
      } else {
        stop_download(job_context(*s.h.app));
      }
      EXPECT_EQ(part_bytes(parts, big), end == End::cancel ? 0u : 50'000u);
    }
    EXPECT_FALSE(std::filesystem::exists(s.h.site(big.path)));
    EXPECT_FALSE(std::filesystem::exists(s.h.site(temp_path_for(big.path))));
    EXPECT_FALSE(std::filesystem::exists(s.h.site(s.c1_page.path)));
    EXPECT_EQ(part_bytes(parts, s.c1_page), end == End::cancel ? 0u : s.c1_page.size);
    forget_pending(s.h.dir.path);
    EXPECT_FALSE(std::filesystem::exists(parts));
  }
}

}  // namespace
}  // namespace ml

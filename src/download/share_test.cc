// Sharing books without internet: export from one data directory, import into
// another from the folder, or from the folder served over HTTP.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "core/hash.h"
#include "core/http.h"
#include "demo/site.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "download/pending.h"
#include "download/share.h"
#include "serve/serve.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using testing_dl::JobState;
using testing_dl::read_file;
using testing_dl::Recorder;
using testing_dl::TempDir;
using testing_dl::write_file;

// The invalid top-level domain is reserved and never resolves, so a test that ends up with this
// file cannot have fetched it from its own address.
constexpr const char* kExtUrl = "https://cdn.example.invalid/lib/kit.js";
constexpr const char* kExtBytes = "window.kit = 1;";

// A content server on disk: every file of the demo site at its path.
void write_site(const fs::path& dir, bool updated) {
  for (const auto& [path, file] : demo::build_demo_site(updated).files) write_file(dir / path, file.bytes);
}

// The id of the book whose chapter the demo's update changes.
std::string updated_book() {
  const std::string key = demo::updated_chapter_key();  // "<class>-<slug>-<n>"
  // The first and last hyphens bound the slug, so a slug with hyphens of its own survives. For a
  // key "9-physics-2", first is 1 and last is 9, the slug is the 7 characters from index 2, and
  // the result is "class-9__physics".
  const size_t first = key.find('-'), last = key.rfind('-');
  return "class-" + key.substr(0, first) + "__" + key.substr(first + 1, last - first - 1);
}

// One computer: its data directory, its library and the events its jobs send.
struct Computer {
  // Declared first and therefore destroyed last, so the folder outlives the other members.
  TempDir dir;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  JobState app;
  std::function<void(std::string_view, const Json&)> on_event;

  Computer() {
    app.data_dir = dir.path;
    app.site_dir = dir.path / "site";
    fs::create_directories(app.site_dir);
    app.client = std::move(*HttpClient::create());
    auto rec_copy = rec;
    // The callback holds this in order to reach on_event, so a Computer must stay where it was
    // built and never be copied or moved.
    app.emit = [this, rec_copy](std::string_view name, const Json& payload) {
      // Read before the event is recorded: once a test has seen it, it may set another.
      const auto hook = on_event;
      rec_copy->add(name, payload);
      if (hook) hook(name, payload);
    };
  }
  JobContext job() { return testing_dl::job_context(app); }

  // Turns the asynchronous job into a blocking call and returns the payload of its done event.
  // After 60 seconds without one the expectation fails and a null Json comes back, which is not
  // equal to ok either.
  Json wait(Status started) {
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    auto done = rec->wait_done(std::chrono::seconds(60));
    EXPECT_TRUE(done.has_value());
    // The done event can be seen while busy is still set. Polling for up to 2000 steps of at least
    // a millisecond lets the job finish before the test starts another one.
    for (int i = 0; i < 2000 && app.busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done.value_or(Json());
  }
  // Clears the recorder before starting, since wait would otherwise pick up the done event of an
  // earlier job. With no book list the import takes every book the source offers.
  Json import(const std::string& source, std::optional<std::vector<std::string>> books = {}) {
    rec->clear();
    return wait(start_import(job(), source, std::move(books)));
  }
  Json export_to(const fs::path& dest, std::vector<std::string> books) {
    rec->clear();
    return wait(start_export(job(), ExportRequest{std::move(books), dest}));
  }
  // Reads the state file back from disk, so a comparison shows what was really stored. book_ids
  // looks at the library in memory instead and needs the lock for it.
  Local saved() const { return load_library(dir.path / "state.json"); }
  std::vector<std::string> book_ids() {
    std::lock_guard<FairMutex> hold(app.library_lock);
    std::vector<std::string> ids;
    for (const auto& [id, b] : app.library->books) ids.push_back(id);
    return ids;
  }

  // An external file, installed as a download from its address would have left it.
  void install_ext() {
    write_file(app.site_dir / *ext_local_path(kExtUrl), kExtBytes);
    std::lock_guard<FairMutex> hold(app.library_lock);
    // The published library is const and shared, so a change is made on a copy and then swapped
    // in. The lock is held from the copy to the publish, so no other change can slip in between
    // and be lost.
    Local next = *app.library;
    next.ext[kExtUrl] = ExtEntry{std::string(kExtBytes).size(), content_hash(kExtBytes)};
    ASSERT_TRUE(save_and_publish(library_context(app), std::move(next)).ok());
  }
};

// Compared with the whole payload, so a done event passes only if it is exactly this object with
// no further field.
const Json ok = Json{{"ok", true}};

// Books and chapters as the library records them, without the moment each entered it.
std::map<std::string, LocalBook> books_of(Local lib) {
  // The library is taken by value, so clearing the times leaves the caller's copy alone. Two
  // computers install at different moments, and without this no two libraries would compare equal.
  for (auto& [id, b] : lib.books) b.downloaded_at.clear();
  return lib.books;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Matches the names a copy in progress may carry, for example "page.part~", which
    // temp_path_for gives for page.html.
    if (name.ends_with("part~") || name.ends_with(".tmp")) out.push_back(e.path().string());
  }
  return out;
}

// A computer that has installed every book of the demo site, from the site on disk.
struct Shelf {
  TempDir server;
  Computer pc;
  explicit Shelf(bool updated = false) {
    write_site(server.path, updated);
    // The books arrive through the import path itself, so each test that builds a Shelf also
    // depends on importing from a plain folder. The external file is then added by hand.
    EXPECT_EQ(pc.import(utf8_text(server.path)), ok);
    pc.install_ext();
  }
};

TEST(Share, ExportThenImportGivesTheSameLibraryAndServesTheSameLessons) {
  Shelf a;
  const std::vector<std::string> all = a.pc.book_ids();
  ASSERT_EQ(all.size(), 10u);

  TempDir usb;
  Json mode;
  a.pc.on_event = [&](std::string_view name, const Json&) {
    // Job status is meaningful only while the job runs, so it is sampled from inside an event. The
    // null check keeps the first sample.
    if (name == "dl-progress" && mode.is_null()) mode = job_status(a.pc.job())["mode"];
  };
  // The folder name holds a space and Bengali letters, so the export, the catalogue and the import
  // below all have to carry such a path through a file URL and back.
  EXPECT_EQ(a.pc.export_to(usb.path / "মিরোলান্তা বই", all), ok);
  EXPECT_EQ(mode, "export");
  EXPECT_EQ(a.pc.rec->count("dl-done"), 1);
  ASSERT_FALSE(a.pc.rec->progress().empty());
  for (const Json& p : a.pc.rec->progress()) EXPECT_EQ(p["current"], kCopyingText);
  const fs::path folder = usb.path / "মিরোলান্তা বই";
  EXPECT_TRUE(leftovers(folder).empty());
  EXPECT_EQ(read_file(folder / *ext_local_path(kExtUrl)), kExtBytes);

  // The folder is a catalogue of exactly the exported books.
  auto offered = share_catalogue(*a.pc.app.client, utf8_text(folder));
  ASSERT_TRUE(offered.ok()) << offered.error();
  EXPECT_TRUE((*offered)["origin"].get<std::string>().starts_with("file:///"));
  EXPECT_EQ((*offered)["manifest"]["classes"].size(), 3u);

  Computer b;
  EXPECT_EQ(b.import(utf8_text(folder)), ok);  // every book the folder offers
  // Both sides are read from disk. The shared files and external files are compared apart from the
  // books, because books_of covers only the books map.
  const Local before = a.pc.saved(), after = b.saved();
  EXPECT_EQ(books_of(after), books_of(before));
  EXPECT_EQ(after.shared_files, before.shared_files);
  EXPECT_EQ(after.shared_hash, before.shared_hash);
  EXPECT_EQ(after.ext, before.ext);
  // A pending file is what lets a stopped job resume, so a finished import must not leave one
  // behind.
  EXPECT_FALSE(fs::exists(b.dir.path / kPendingFile));

  // A lesson and the external file reach the web view byte for byte.
  const auto site = demo::build_demo_site(false);
  const std::string key = demo::updated_chapter_key();
  for (const std::string& path : {"book/" + key + "/audio/narration.wav",
                                  "book/" + key + "/images/figure.svg"}) {
    SchemeResponse r = serve_request(RouterContext{b.app.site_dir, "http://127.0.0.1:1"},
                                     SchemeRequest{"GET", "mirolanta://localhost/" + path, {}, {}});
    ASSERT_EQ(r.status, 200) << path;
    auto body = read_whole_body(r);
    ASSERT_TRUE(body.ok());
    // The expected bytes come from the demo site built in memory and not from the first computer's
    // disk, so damage done on any leg of the trip would show.
    EXPECT_EQ(*body, site.files.at(path).bytes) << path;
  }
  EXPECT_EQ(read_file(b.app.site_dir / *ext_local_path(kExtUrl)), kExtBytes);
}

TEST(Share, ADamagedCopyInstallsNothingAndTheKeptImportResumesFromTheSameFolder) {
  Shelf a;
  TempDir usb;
  const std::string book = updated_book();
  ASSERT_EQ(a.pc.export_to(usb.path, {book}), ok);
  const fs::path damaged = usb.path / "book" / demo::updated_chapter_key() / "images/figure.svg";
  const std::string good = read_file(damaged);
  std::string bad = good;
  // Flips one bit in the middle and keeps the length, so a size check alone would accept the file
  // and only the hash can tell.
  bad[bad.size() / 2] ^= 0x01;
  write_file(damaged, bad);

  Computer b;
  const Json done = b.import(utf8_text(usb.path), std::vector<std::string>{book});
  EXPECT_EQ(done["ok"], false);
  EXPECT_NE(done["error"].get<std::string>().find("hash mismatch"), std::string::npos) << done;
  EXPECT_EQ(done["kind"], "mismatch");
  EXPECT_TRUE(b.saved().books.empty());
  // The bad bytes must not reach the site folder even as an unrecorded file.
  EXPECT_FALSE(fs::exists(b.app.site_dir / "book" / demo::updated_chapter_key() / "images/figure.svg"));

  // The unfinished import is kept with its source; repaired, it finishes from there.
  auto kept = load_pending(b.dir.path);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->plan.origin.has_value());
  // The plan stores the origin that source_origin derives from the folder, so resuming needs no
  // new choice of source.
  EXPECT_EQ(*kept->plan.origin, *source_origin(utf8_text(usb.path)));
  write_file(damaged, good);
  // This job is started without import(), which would have cleared the recorder. Without the call
  // here, wait would return the failed import's done event.
  b.rec->clear();
  EXPECT_EQ(b.wait(start_download(b.job(), kept->plan)), ok);
  EXPECT_EQ(books_of(b.saved()).at(book), books_of(a.pc.saved()).at(book));
}

TEST(Share, TheExportedFolderServedOverHttpIsAContentOrigin) {
  Shelf a;
  TempDir usb;
  ASSERT_EQ(a.pc.export_to(usb.path, a.pc.book_ids()), ok);

  // The folder as a static web server shows it: each file at its path.
  fixture::FixtureServer http(false);
  for (const auto& entry : fs::recursive_directory_iterator(usb.path)) {
    if (!entry.is_regular_file()) continue;
    // The generic form has forward slashes on every platform, as a URL path needs. It is a char8_t
    // string, so its bytes are copied one by one into a std::string.
    const std::u8string rel = entry.path().lexically_relative(usb.path).generic_u8string();
    http.route("/" + std::string(rel.begin(), rel.end()), fixture::text(read_file(entry.path())));
  }
  const int port = http.port();
  ASSERT_GT(port, 0);

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Computer by_import, by_server;
  const Json imported = by_import.import(origin + "/");
  // The same folder as the content server of an ordinary download.
  fixture::EnvVar::set("MIROLANTA_SERVER", origin);
  // The plan has no origin, which makes the job use the server named by the environment variable
  // set just above.
  const Json downloaded = by_server.wait(start_download(by_server.job(), Plan{a.pc.book_ids(), std::nullopt}));
  // The variable belongs to the whole process, so it is unset as soon as the job is over, or later
  // tests would see this server too.
  fixture::EnvVar::set("MIROLANTA_SERVER", std::nullopt);
  for (Computer* pc : {&by_import, &by_server}) {
    EXPECT_EQ(books_of(pc->saved()), books_of(a.pc.saved()));
    // The external file came from the folder: its own address does not even resolve.
    EXPECT_EQ(read_file(pc->app.site_dir / *ext_local_path(kExtUrl)), kExtBytes);
  }
  EXPECT_EQ(imported, ok);
  EXPECT_EQ(downloaded, ok);
}

TEST(Share, AnExportThatStopsLeavesAFolderThatInstallsNothing) {
  struct Case {
    const char* name;
    std::function<void(Computer&)> spoil;  // before the second export
    bool cancel_at_first_progress;
    const char* kind;
  };
  const std::string last_book = "class-9__physics";
  auto last_file = [&](Computer& pc) {
    std::lock_guard<FairMutex> hold(pc.app.library_lock);
    // Maps are ordered by key, so this is the last file of the last chapter of the last book in
    // library order. Spoiling it leaves many good files ahead of it.
    return pc.app.site_dir / pc.app.library->books.rbegin()->second.chapters.rbegin()->second.files.back().path;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Computer&) {}, true, "cancelled"},
      {"a file gone half-way", [&](Computer& pc) { fs::remove(last_file(pc)); }, false, "storage"},
      {"a damaged file half-way", [&](Computer& pc) {
         const fs::path f = last_file(pc);
         std::string bytes = read_file(f);
         // Changes one bit of the first byte and keeps the length, so the file still looks right
         // until it is hashed.
         bytes[0] ^= 0x20;
         write_file(f, bytes);
       }, false, "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shelf a;
    TempDir usb;
    // The folder starts with a valid manifest. The second export must take that away, or a failure
    // would leave an old catalogue describing half-replaced files.
    ASSERT_EQ(a.pc.export_to(usb.path, a.pc.book_ids()), ok);  // an earlier, complete export
    c.spoil(a.pc);
    // The hook is set only after the first export has finished, because it would cancel that one
    // as well.
    if (c.cancel_at_first_progress)
      a.pc.on_event = [&](std::string_view name, const Json&) {
        if (name == "dl-progress") cancel_download(a.pc.app);
      };
    const std::string state = read_file(a.pc.dir.path / "state.json");
    const Json done = a.pc.export_to(usb.path, a.pc.book_ids());
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["kind"], c.kind) << done;
    // The manifest is what makes the folder a source, so its absence is the sign of an incomplete
    // export. The import further down fails with not_found for the same reason.
    EXPECT_FALSE(fs::exists(usb.path / "desktop/manifest.json"));
    EXPECT_TRUE(leftovers(usb.path).empty());
    // An export only reads the library, so even a failed one must leave the state file byte for
    // byte as it was.
    EXPECT_EQ(read_file(a.pc.dir.path / "state.json"), state);

    Computer b;
    const Json imported = b.import(utf8_text(usb.path), std::vector<std::string>{last_book});
    EXPECT_EQ(imported["ok"], false);
    EXPECT_EQ(imported["kind"], "not_found") << imported;
    EXPECT_TRUE(b.saved().books.empty());
  }
}

TEST(Share, ANewerChapterFromAnotherComputerIsOfferedAndInstalledAsAnUpdate) {
  Shelf old_pc(false), new_pc(true);
  const std::string book = updated_book();
  const std::string key = demo::updated_chapter_key();
  TempDir usb;
  ASSERT_EQ(new_pc.pc.export_to(usb.path, {book}), ok);

  auto offered = share_catalogue(*old_pc.pc.app.client, utf8_text(usb.path));
  ASSERT_TRUE(offered.ok()) << offered.error();
  std::string offered_hash;
  // The manifest nests chapters in books and books in classes, so the search walks all three
  // levels. If the key were absent, offered_hash would stay empty and the comparison with the new
  // computer's hash would fail.
  for (const Json& c : (*offered)["manifest"]["classes"])
    for (const Json& b : c["books"])
      for (const Json& ch : b["chapters"])
        if (ch["key"] == key) offered_hash = ch["hash"];
  const std::string installed = old_pc.pc.saved().books.at(book).chapters.at(key).hash;
  EXPECT_EQ(offered_hash, new_pc.pc.saved().books.at(book).chapters.at(key).hash);
  // The differing chapter hash is what marks the chapter as an update, so the test would prove
  // nothing if the two were equal.
  EXPECT_NE(offered_hash, installed);

  EXPECT_EQ(old_pc.pc.import(utf8_text(usb.path), std::vector<std::string>{book}), ok);
  const Local updated = old_pc.pc.saved();
  EXPECT_EQ(updated.books.at(book).chapters.at(key), new_pc.pc.saved().books.at(book).chapters.at(key));
  EXPECT_TRUE(fs::exists(old_pc.pc.app.site_dir / "book" / key / "lesson/practice.html"));
  // The older chapter had this narration and the newer one does not. Updating therefore has to
  // delete files the new list no longer names, besides adding new ones.
  EXPECT_FALSE(fs::exists(old_pc.pc.app.site_dir / "book" / key / "audio/narration.wav"));
  EXPECT_EQ(updated.books.size(), 10u);  // the other books stay as they were
}

TEST(Share, AnExportIsRefusedWhereItCannotOrMustNotWrite) {
  Shelf a;
  const fs::path data = a.pc.dir.path;
  TempDir outside;
  write_file(outside.path / "a-file", "x");
  fs::create_directories(outside.path / "locked");
  // Removes the write bits for owner, group and others, so creating anything inside fails where
  // the system enforces permissions.
  fs::permissions(outside.path / "locked", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  struct Case {
    fs::path dest;
    std::vector<std::string> books;
    const char* kind;
    // Marks a case that proves something only where permission bits are enforced. Elsewhere the
    // export could succeed, so the loop skips it.
    bool needs_permissions = false;
  };
  const std::vector<Case> cases = {
      {data, {"class-9__physics"}, "bad_argument"},
      {data / "site" / "export", {"class-9__physics"}, "bad_argument"},
      {data / "x" / ".." / "site", {"class-9__physics"}, "bad_argument"},
      {"relative/folder", {"class-9__physics"}, "bad_argument"},
      {outside.path / "new", {"no-such-book"}, "not_found"},
      {outside.path / "new", {}, "bad_argument"},
      {outside.path / "a-file" / "export", {"class-9__physics"}, "storage"},
      {outside.path / "locked", {"class-9__physics"}, "storage", true},
  };
  const std::string state = read_file(data / "state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.string());
    if (c.needs_permissions && !fixture::permission_bits_hold()) continue;
    // Calls run_export directly and not through start_export, so the refusal comes back as a
    // Status with no event to wait for.
    const Status st = run_export(a.pc.job(), ExportRequest{c.books, c.dest});
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(error_kind_name(st.kind()), c.kind) << st.error();
  }
  EXPECT_EQ(read_file(data / "state.json"), state);
  EXPECT_FALSE(fs::exists(data / "site" / "export"));
  EXPECT_FALSE(fs::exists(data / "desktop"));
  // A folder beside the data directory whose name merely begins like it is fine.
  const fs::path beside = data.string() + "-export";
  // For a data directory /tmp/a, the folder /tmp/a-export starts with the same characters but is
  // not inside it, so the check has to compare whole path components. It lies outside every
  // TempDir and is removed by hand.
  EXPECT_TRUE(run_export(a.pc.job(), ExportRequest{{"class-9__physics"}, beside}).ok());
  fs::remove_all(beside);
  // Two files the library lists under paths that differ only in case (recorded before
  // such lists were refused) would be one file on a drive that ignores case.
  {
    std::lock_guard<FairMutex> hold(a.pc.app.library_lock);
    Local next = *a.pc.app.library;
    auto& files = next.books.at("class-9__physics").chapters.begin()->second.files;
    FileEntry twin = files.front();
    // A path such as "book/c/x.svg" becomes "BOOK/C/X.SVG". The cast to unsigned char is needed
    // because toupper is undefined for negative values, which bytes above 127 can be.
    for (char& c : twin.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    files.push_back(twin);
    // Replaces the library in memory only. The state file is not rewritten, so the clash exists
    // just for the export that follows.
    a.pc.app.library = std::make_shared<const Local>(std::move(next));
  }
  TempDir stick;
  const Status clash = run_export(a.pc.job(), ExportRequest{{"class-9__physics"}, stick.path / "x"});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "bad path");
  EXPECT_STREQ(error_kind_name(clash.kind()), "bad_path");
  // The clash has to be found before anything is written, so not even the destination folder may
  // exist.
  EXPECT_FALSE(fs::exists(stick.path / "x"));
  fs::permissions(outside.path / "locked", fs::perms::owner_write, fs::perm_options::add);
  // A link planted in the folder never leads a file outside it (where this build can
  // make a link: the Windows one's library cannot).
  if (fixture::kWindows) GTEST_SKIP() << "std::filesystem::create_symlink is not implemented in the Windows build's library";
  TempDir drive, elsewhere;
  // An export writes below "book", so this link would send its files into the other folder if it
  // were followed.
  fs::create_symlink(elsewhere.path, drive.path / "book");
  const Status through_link = run_export(a.pc.job(), ExportRequest{{"class-9__physics"}, drive.path});
  ASSERT_FALSE(through_link.ok());
  EXPECT_STREQ(error_kind_name(through_link.kind()), "bad_path") << through_link.error();
  // The error alone is not enough: nothing may have been written through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

TEST(Share, SourcesBecomeOrigins) {
  struct Case {
    const char* source;
    const char* origin;  // nullptr: refused
  };
  // Folders as the system names them: from the root, or on Windows from a drive.
  std::vector<Case> cases = fixture::kWindows
                                ? std::vector<Case>{
                                      {"C:\\Books\\My Books\\", "file:///C%3A/Books/My%20Books"},
                                      {"D:/বই", "file:///D%3A/%E0%A6%AC%E0%A6%87"},
                                      {"C:\\a\\100%?#x", "file:///C%3A/a/100%25%3F%23x"},
                                      {"C:\\a\\.\\b\\..\\c", "file:///C%3A/a/c"},
                                      {"\\media\\usb", nullptr},
                                  }
                                : std::vector<Case>{
                                      {"/media/usb/My Books/", "file:///media/usb/My%20Books"},
                                      {"/media/বই", "file:///media/%E0%A6%AC%E0%A6%87"},
                                      {"/a/100%?#x", "file:///a/100%25%3F%23x"},
                                      {"/a/./b/../c", "file:///a/c"},
                                  };
  // These hold on every platform. A trailing slash is dropped, the scheme keeps its letter case,
  // and a relative path, another scheme or a file URL with a host is refused.
  const Case others[] = {
      {"file:///media/usb/", "file:///media/usb"},
      {"http://192.168.0.5:8000/", "http://192.168.0.5:8000"},
      {"HTTPS://school.lan", "HTTPS://school.lan"},
      {"", nullptr},
      {"books/here", nullptr},
      {"ftp://school.lan/books", nullptr},
      {"file://otherhost/books", nullptr},
  };
  cases.insert(cases.end(), std::begin(others), std::end(others));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto origin = source_origin(c.source);
    if (!c.origin) {
      EXPECT_FALSE(origin.ok());
      continue;
    }
    ASSERT_TRUE(origin.ok()) << origin.error();
    EXPECT_EQ(*origin, c.origin);
  }
}

TEST(Share, TheClientReadsFilesOnlyUnderTheChosenFolder) {
  TempDir dir;
  write_file(dir.path / "src" / "desktop/manifest.json", "{}");
  write_file(dir.path / "secret.json", "{\"secret\":1}");
  // source_origin returns no trailing slash, so one is added here to join names to the root and to
  // end the root at a folder boundary.
  const std::string root = *source_origin(utf8_text(dir.path / "src")) + "/";
  fixture::FixtureServer server(false);
  // Tests that a web server cannot turn a request into a read of the local disk by redirecting to
  // a file URL.
  server.redirect("/to-file", "file://" + (dir.path / "secret.json").string());
  auto client = std::move(*HttpClient::create());
  testing_dl::wait_until_serving(server, *client);

  struct Case {
    std::string url;
    std::string file_root;
    long status;  // 0: the request fails
  };
  // A missing file under the root answers 404 like a web server. The same good URL fails when
  // file_root is empty, so reading files has to be switched on for each request.
  const std::vector<Case> cases = {
      {root + "desktop/manifest.json", root, 200},
      {root + "desktop/missing.json", root, 404},
      {root + "desktop/manifest.json", "", 0},
      {root + "../secret.json", root, 0},
      {"file://" + (dir.path / "secret.json").string(), root, 0},
      {server.origin() + "/to-file", root, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RequestOptions opts;
    opts.file_root = c.file_root;
    auto r = client->get(c.url, opts);
    if (c.status == 0) {
      // A refusal may show up as a failed request or as a response with another status. Either
      // passes, provided the secret's text does not come back.
      EXPECT_TRUE(!r.ok() || r->body.find("secret") == std::string::npos);
      if (r.ok()) {
        EXPECT_NE(r->status, 200);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "{}");
    }
  }
}

}  // namespace
}  // namespace ml

namespace ml {
namespace {

TEST(Share, PathsASourceListsStayInsideIt) {
  const std::string secret = "the teacher's password";
  // Decoded once, the first two become "book/c/../../../secret.txt", which climbs from src/book/c
  // to the folder holding the secret. The third decodes once to "%2e%2e" and would climb only if
  // it were decoded twice.
  for (const std::string listed : {"book/c/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                                   "book/c/..%2f..%2f..%2fsecret.txt",
                                   "book/c/%252e%252e/secret.txt"}) {
    SCOPED_TRACE(listed);
    TempDir dir;
    write_file(dir.path / "secret.txt", secret);
    const fs::path src = dir.path / "src";
    write_file(src / "desktop/manifest.json", Json{{"classes", {{{"n", 6}, {"label", "ষষ্ঠ"}, {"books", {{
        {"id", "art"}, {"title", "চারুপাঠ"}, {"chapters", {{{"key", "c"}, {"n", 1}, {"hash", "v1"},
        {"size", secret.size()}}}}}}}}}}}.dump());
    write_file(src / "desktop/shared.json", R"({"files":[],"ext":{}})");
    // The listed size and hash are the secret's own, so verification would accept it. Only the
    // treatment of the path can stop the install.
    write_file(src / "desktop/books/art.json",
               Json{{"chapters", {{"c", {{listed, secret.size(), content_hash(secret)}}}}}}.dump());

    Computer b;
    const Json done = b.import(utf8_text(src));
    EXPECT_EQ(done["ok"], false);
    // Taken literally, the listed name belongs to no file in the source, so the right outcome is a
    // plain not_found.
    EXPECT_EQ(done["kind"], "not_found") << done;
    EXPECT_TRUE(b.saved().books.empty());
    // Searches the whole site folder by content, since a leaked copy could have landed under any
    // name.
    for (const auto& e : fs::recursive_directory_iterator(b.app.site_dir)) {
      if (e.is_regular_file()) {
        EXPECT_NE(read_file(e.path()), secret) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace ml

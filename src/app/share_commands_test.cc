// The sharing commands as the pages call them: reading a folder's catalogue, bringing
// its books, finishing a kept import from the same folder, copying books to a folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/app.h"
#include "core/hash.h"
#include "download/download.h"
#include "fixture/fixture_server.h"
#include "fixture/event_log.h"
#include "fixture/temp_dir.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

using ::fixture::TempDir;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A source folder with one book of one chapter of one lesson page.
constexpr const char* kBook = "class-6__art";
constexpr const char* kPage = "<p>রং</p>";
void write_source(const fs::path& dir) {
  put(dir / "desktop/manifest.json", Json{{"classes", {{{"n", 6}, {"label", "ষষ্ঠ শ্রেণি"}, {"books", {{
      {"id", kBook}, {"title", "চারুপাঠ"}, {"chapters", {{{"key", "6-art-1"}, {"n", 1}, {"label", "১"},
      {"title", "রং"}, {"hash", "v1"}, {"size", std::string(kPage).size()}}}}}}}}}}}.dump());
  put(dir / "desktop/shared.json", R"({"files":[],"ext":{}})");
  put(dir / "desktop/books/class-6__art.json",
      Json{{"chapters", {{"6-art-1", {{"book/6-art-1/lesson/intro.html", std::string(kPage).size(),
                                       content_hash(kPage)}}}}}}.dump());
  put(dir / "book/6-art-1/lesson/intro.html", kPage);
}

const Json kOk = Json::parse(R"({"ok":true})");

struct App {
  TempDir t;
  std::shared_ptr<::fixture::EventLog> events = std::make_shared<::fixture::EventLog>();
  std::unique_ptr<AppState> app;

  App() {
    SetupOptions o;
    o.pages_origin = "app://pages";
    o.content_base = "mirolanta://localhost";
    o.data_dir = t.path / "data";
    auto made = setup(o);
    EXPECT_TRUE(made.ok());
    app = std::move(*made);
    app->emit = events->sink();
  }
  ~App() { stop_download(*app); }

  Result<Json> call(std::string_view command, const Json& args) { return dispatch(*app, command, args); }
  // Runs a command that starts a job and gives the job's `dl-done`.
  Json job(std::string_view command, const Json& args) {
    events->clear();
    auto started = call(command, args);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return events->wait_done(std::chrono::seconds(30)).value_or(Json());
  }
};

TEST(ShareCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  App a;
  const std::pair<const char*, Json> cases[] = {
      {"export_books", Json{{"dest", "/tmp/x"}}},
      {"export_books", Json{{"books", "class-6__art"}, {"dest", "/tmp/x"}}},
      {"export_books", Json{{"books", {1}}, {"dest", "/tmp/x"}}},
      {"export_books", Json{{"books", {kBook}}}},
      {"import_books", Json{{"books", nullptr}}},
      {"import_books", Json{{"source", "/media/usb"}, {"books", "all"}}},
      {"import_books", Json{{"source", "media/usb"}, {"books", nullptr}}},
      {"share_catalogue", Json::object()},
      {"share_catalogue", Json{{"source", "ftp://school.lan"}}},
      {"start_download", Json{{"plan", {{"books", {kBook}}, {"origin", 5}}}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args.dump());
    auto r = a.call(command, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::bad_argument) << r.error();
  }
  EXPECT_EQ(a.events->count("dl-done"), 0);
  EXPECT_FALSE(fs::exists("/tmp/x/desktop"));
}

TEST(ShareCommands, AFolderIsReadImportedResumedAndCopied) {
  App a;
  const fs::path source = a.t.path / "পেনড্রাইভ 1";  // a space and Bengali letters
  write_source(source);

  auto offered = a.call("share_catalogue", Json{{"source", source.string() + "/"}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  const std::string origin = (*offered)["origin"];
  EXPECT_TRUE(origin.starts_with("file:///")) << origin;
  EXPECT_NE(origin.find("%20"), std::string::npos);
  EXPECT_EQ((*offered)["manifest"]["classes"][0]["books"][0]["id"], kBook);

  // A lesson missing from the folder: the import fails and is kept with its source.
  const std::string page = *read_whole_file(source / "book/6-art-1/lesson/intro.html");
  fs::remove(source / "book/6-art-1/lesson/intro.html");
  const Json failed = a.job("import_books", Json{{"source", source.string()}, {"books", nullptr}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["kind"], "not_found") << failed;
  auto info = a.call("info", Json::object());
  ASSERT_TRUE(info.ok());
  const Json pending = (*info)["pending"];
  EXPECT_EQ(pending["books"], Json::array({kBook}));
  EXPECT_EQ(pending["origin"], origin);

  // The page finishes it with the kept plan as it is.
  put(source / "book/6-art-1/lesson/intro.html", page);
  EXPECT_EQ(a.job("start_download", Json{{"plan", pending}}), kOk);
  EXPECT_EQ(*read_whole_file(a.app->site_dir / "book/6-art-1/lesson/intro.html"), kPage);
  EXPECT_TRUE((*a.call("info", Json::object()))["pending"].is_null());

  // Only one job at a time, whatever its kind.
  a.app->busy = true;
  for (const char* command : {"export_books", "import_books"}) {
    auto r = a.call(command, Json{{"books", {kBook}}, {"dest", (a.t.path / "usb").string()},
                                  {"source", source.string()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBusyText);
  }
  a.app->busy = false;

  EXPECT_EQ(a.job("export_books", Json{{"books", {kBook}}, {"dest", (a.t.path / "usb").string()}}),
            kOk);
  EXPECT_EQ(*read_whole_file(a.t.path / "usb/book/6-art-1/lesson/intro.html"), kPage);
  auto copied = a.call("share_catalogue", Json{{"source", (a.t.path / "usb").string()}});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ((*copied)["manifest"]["classes"][0]["books"][0]["chapters"][0]["hash"], "v1");
}

// A computer on the network that sends its catalogue a few bytes at a time would hold
// the command for an hour: the page's cancel ends it, with or without a job running (and
// then the job as well), and so does shutting down. A cancel asked for before the read
// began is not for it.
TEST(ShareCommands, AQuietlyTricklingSourceEndsOnCancelAndOnShutdown) {
  ml::fixture::FixtureServer server;
  ml::fixture::Reply trickle = ml::fixture::text("{\"classes\":[]" + std::string(1 << 20, ' ') + "}");
  trickle.drip_chunk = 16;
  trickle.drip_interval = std::chrono::milliseconds(50);
  server.route("/desktop/manifest.json", trickle);
  for (const std::string how : {"cancel_download", "cancel_download after an earlier cancel",
                                "cancel_download while a job runs", "shutdown"}) {
    SCOPED_TRACE(how);
    App a;
    if (how == "cancel_download after an earlier cancel") {
      ASSERT_TRUE(a.call("cancel_download", Json::object()).ok());
    }
    // A job that reads the same source, and is still planning when the cancel comes.
    const bool job = how == "cancel_download while a job runs";
    if (job) {
      a.events->clear();
      ASSERT_TRUE(a.call("import_books", Json{{"source", server.origin()}, {"books", {kBook}}}).ok());
    }
    auto looking = std::async(std::launch::async, [&] {
      return a.call("share_catalogue", Json{{"source", server.origin()}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(looking.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the read ended before it was stopped";
    const auto asked = std::chrono::steady_clock::now();
    if (how == "shutdown") a.app->client->stop();
    else ASSERT_TRUE(a.call("cancel_download", Json::object()).ok());
    const bool ended = looking.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!ended) a.app->client->stop();  // a regression fails here rather than trickling on
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    const auto r = looking.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCancelledText);
    EXPECT_EQ(r.kind(), ErrorKind::cancelled);
    if (job) {
      const auto done = a.events->wait_done(std::chrono::seconds(3));
      ASSERT_TRUE(done.has_value()) << "the job did not end with the read";
      EXPECT_EQ(*done, Json({{"ok", false}, {"error", kCancelledText}, {"kind", "cancelled"}}));
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    }
  }
}

}  // namespace

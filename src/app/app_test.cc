/*
 * Checks set-up, the choice of data directory, the `info` answer and the command table against
 * real directories and real environment variables. Tests that need a running application build one
 * with make_app on a TempDir, then call dispatch, info_command or serve_request on it. The TempDir
 * is declared before the state, so the state, with its owner lock, is destroyed first. Environment
 * changes live in EnvVar objects scoped to one case, which keeps table rows independent unless a
 * test says that its steps build on each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture/platform.h"
#include "fixture/temp_dir.h"
#include "app/app.h"
#include "app/settings.h"
#include "core/files.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

using fixture::EnvVar;
using fixture::TempDir;

// The two origins differ, so a test can tell an address of the application's pages from one of the
// content. The state is moved out of the result because a unique_ptr cannot be copied.
std::unique_ptr<AppState> make_app(const fs::path& data_dir) {
  SetupOptions o;
  o.pages_origin = "app://pages";
  o.content_base = "mirolanta://localhost";
  o.data_dir = data_dir;
  auto app = setup(o);
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return std::move(*app);
}

}  // namespace

// Neither "deep" nor "data" exists beforehand, so set-up must create the parents too. An empty
// library is not written out: state.json appears only once something is saved.
TEST(Setup, firstStartCreatesSiteAndWritesNothingElse) {
  TempDir t;
  auto app = make_app(t.path / "deep" / "data");
  EXPECT_TRUE(fs::is_directory(t.path / "deep" / "data" / "site"));
  EXPECT_FALSE(fs::exists(t.path / "deep" / "data" / "state.json"));
  EXPECT_TRUE(app->library->books.empty());
  EXPECT_FALSE(app->busy.load());
}

// The directory holds no previous copy and no chapters, so nothing can be rebuilt and the notice
// is "library_lost" rather than "library_recovered".
TEST(Setup, damagedStateStartsEmptyAndIsKeptAside) {
  TempDir t;
  std::ofstream(t.path / "state.json") << "{not json";
  // Capture has to start before make_app, because the message is written while set-up runs.
  testing::internal::CaptureStderr();
  auto app = make_app(t.path);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app->library->books.empty());
  EXPECT_FALSE(fs::exists(t.path / "state.json"));
  std::vector<fs::path> kept;
  // The end of the kept file's name varies, so the search goes by prefix; exactly one match also
  // shows that the file was set aside once.
  for (const auto& e : fs::directory_iterator(t.path))
    if (e.path().filename().string().starts_with("state.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*read_whole_file(kept[0]), "{not json");
  EXPECT_NE(said.find("kept as " + kept[0].string()), std::string::npos) << said;
  ASSERT_EQ(app->notices.size(), 1u);
  EXPECT_EQ(app->notices[0].kind, "library_lost");
}

TEST(Setup, siteThatCannotBeCreatedIsFatalWithTheOsText) {
  TempDir t;
  std::ofstream(t.path / "site") << "a file where the directory belongs";
  SetupOptions o;
  o.data_dir = t.path;
  auto app = setup(o);
  ASSERT_FALSE(app.ok());
  // With a start position of 0, rfind can match only at index 0, which makes this a "starts with"
  // test. What follows the prefix is the system's own wording and is left open.
  EXPECT_EQ(app.error().rfind("error while running মিরোলান্তা: ", 0), 0u) << app.error();
}

// One owner per data directory: a second set-up on it is refused with a message that
// names the directory and creates nothing; the lock goes with its owner.
TEST(Setup, secondOwnerOfADataDirectoryIsRefusedUntilTheFirstEnds) {
  TempDir t;
  auto first = make_app(t.path);
  // The first set-up has already made "site". Removing it lets the check below show that the
  // refused set-up did not get as far as creating it again.
  fs::remove(t.path / "site");
  SetupOptions o;
  o.data_dir = t.path;
  auto second = setup(o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "error while running মিরোলান্তা: another copy of মিরোলান্তা is using the data directory " +
                t.path.string());
  EXPECT_FALSE(fs::exists(t.path / "site"));

  // Destroying the state gives up the owner lock it holds, so the same options that were just
  // refused now succeed.
  first.reset();
  auto third = setup(o);
  EXPECT_TRUE(third.ok()) << (third.ok() ? "" : third.error());
}

TEST(Setup, dataDirFollowsXdgThenHome) {
  if (fixture::kWindows) GTEST_SKIP() << "the XDG folders are Linux's";
  {
    EnvVar x("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(resolve_data_dir()->string(), "/x/data/org.mirolanta.desktop");
  }
  {
    EnvVar x("XDG_DATA_HOME", std::nullopt);
    EnvVar h("HOME", "/home/kid");
    EXPECT_EQ(resolve_data_dir()->string(), "/home/kid/.local/share/org.mirolanta.desktop");
  }
  {
    // A relative XDG value is not used, and with HOME unset there is nothing to fall back to, so
    // the result is an error and not a path under the current directory.
    EnvVar x("XDG_DATA_HOME", "relative");
    EnvVar h("HOME", std::nullopt);
    EXPECT_FALSE(resolve_data_dir().ok());
  }
}

TEST(Setup, aChosenDataDirComesFirstAndIsAbsolute) {
  if (fixture::kWindows) GTEST_SKIP() << "POSIX paths; the Windows forms are tested below";
  EnvVar x("XDG_DATA_HOME", "/x/data");
  const std::string cwd = std::filesystem::current_path().string();
  // XDG_DATA_HOME stays set for every row, so a chosen folder that was ignored would show up as
  // the /x/data path. Relative choices are joined to the current directory and tidied as text:
  // from /w, "usb/../books" gives /w/books, though "usb" need not exist. A trailing slash goes,
  // except where it is the root itself.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/media/usb/books", "/media/usb/books"},
      {"/media/usb/books/", "/media/usb/books"},
      {"/", "/"},
      {"usb/../books", cwd + "/books"},
      {"", "/x/data/org.mirolanta.desktop"},  // empty: as if unset
      {std::nullopt, "/x/data/org.mirolanta.desktop"},
  };
  for (const auto& [chosen, want] : cases) {
    SCOPED_TRACE(chosen.value_or("(unset)"));
    EnvVar d("MIROLANTA_DATA_DIR", chosen);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->string(), want);
  }
}

// On Windows the data directory is in the roaming application data folder, and one
// named by the variable is shown with the system's separators, Bengali names intact.
TEST(Setup, windowsDataDirIsRoamingOrTheChosenFolder) {
  if (!fixture::kWindows) GTEST_SKIP() << "Windows folders";
  {
    EnvVar d("MIROLANTA_DATA_DIR", std::nullopt);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    // utf8_text is used instead of string(), which on Windows converts to the narrow code page and
    // can lose Bengali letters.
    const std::string text = utf8_text(*dir);
    // Only the tail is compared, since the part before AppData depends on the user account.
    EXPECT_NE(text.find("\\AppData\\Roaming\\org.mirolanta.desktop"), std::string::npos) << text;
  }
  // A trailing separator is dropped from a folder but kept on a drive root, because "E:" without
  // it means the current directory on that drive.
  const std::pair<std::string, std::string> cases[] = {
      {"E:/usb/books/", "E:\\usb\\books"},
      {"E:\\usb\\\xE0\xA6\xAC\xE0\xA6\x87", "E:\\usb\\\xE0\xA6\xAC\xE0\xA6\x87"},  // Bengali "বই"
      {"E:\\", "E:\\"},
  };
  for (const auto& [chosen, want] : cases) {
    SCOPED_TRACE(chosen);
    EnvVar d("MIROLANTA_DATA_DIR", chosen);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(utf8_text(*dir), want);
  }
}

// All trailing slashes go, so "/" becomes empty, while a path such as "/base" and surrounding
// spaces stay. Bytes that are not valid UTF-8 count as no value and give the default.
TEST(Info, serverOriginTable) {
  struct Case {
    std::optional<std::string> env;
    std::string server;
  } cases[] = {
      {"https://books.example///", "https://books.example"},
      {"/", ""},
      {"", fixture::kWindows ? kDefaultServerOrigin : ""},  // Windows keeps no empty variable
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base"},
      {" spaced ", " spaced "},
      {std::string("\xff\xfe"), kDefaultServerOrigin},
      {std::nullopt, kDefaultServerOrigin},
  };
  TempDir t;
  auto app = make_app(t.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // The state was built before this variable was set, so the rows pass only if info_command
    // reads the environment at each call.
    EnvVar e(kServerEnv, c.env);
    EXPECT_EQ(info_command(*app, std::nullopt)["server"], c.server);
  }
}

// The page's wait for the link: half an hour unless the variable holds whole seconds
// from one to a day.
TEST(Info, linkWaitTable) {
  // The answer is in milliseconds, so "20" gives 20000. The whole text must be digits: a sign, a
  // fraction, a unit or a leading space gives the default of 1800000. The last value is too large
  // for 64 bits and must also give the default instead of wrapping round.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 1800000}, {"20", 20000},   {"1", 1000},      {"86400", 86400000},
      {"0", 1800000},          {"86401", 1800000}, {"-5", 1800000}, {"1.5", 1800000},
      {"20s", 1800000},        {" 20", 1800000}, {"99999999999999999999", 1800000},
  };
  TempDir t;
  auto app = make_app(t.path);
  for (const auto& [env, ms] : cases) {
    SCOPED_TRACE(env.value_or("<unset>"));
    EnvVar e(kLinkWaitEnv, env);
    EXPECT_EQ(info_command(*app, std::nullopt)["link_wait_ms"], ms);
  }
}

TEST(Info, recordKeysAndHomeRules) {
  TempDir t;
  auto app = make_app(t.path);
  auto info = dispatch(*app, "info", Json::object());
  ASSERT_TRUE(info.ok());
  // The free space of the data directory's file system is whatever it is now.
  ASSERT_TRUE((*info)["free_bytes"].is_number_unsigned()) << info->dump();
  EXPECT_GT((*info)["free_bytes"].get<std::uint64_t>(), 0u);
  // Comparing whole dumps makes an added, missing or renamed key fail here. The free space is
  // copied from the answer itself, since a second reading could differ.
  EXPECT_EQ(info->dump(), Json({{"server", server_origin()},
                               {"data_dir", t.path.string()},
                               {"content_base", "mirolanta://localhost"},
                               {"app_home", "app://pages/index.html"},
                               {"version", kVersion},
                               {"free_bytes", (*info)["free_bytes"]},
                               {"pending", nullptr},
                               {"folder_chooser", false},
                               {"notices", Json::array()},
                               {"link_wait_ms", 1800000}})
                              .dump());

  // The steps run in order on one state, and each expects the home left by the one before. An
  // empty string brings back the default made from pages_origin, whereas null or a missing key
  // changes nothing.
  struct Step {
    Json args;
    std::string home;
  } steps[] = {
      {{{"home", "app://pages/index.html?x"}}, "app://pages/index.html?x"},
      {{{"home", nullptr}}, "app://pages/index.html?x"},  // null: unchanged
      {Json::object(), "app://pages/index.html?x"},
      {{{"home", "app://b/"}}, "app://b/"},  // the later one wins
      {{{"home", ""}}, "app://pages/index.html"},
      {Json::object(), "app://pages/index.html"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    auto r = dispatch(*app, "info", s.args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["app_home"], s.home);
  }
}

// The home the page tells `info` is where the content's own pages lead back to, for
// this application only.
TEST(Info, theToldHomeIsWhereTheContentPagesLeadBack) {
  TempDir t;
  auto app = make_app(t.path / "a");
  auto other = make_app(t.path / "b");
  ASSERT_TRUE(dispatch(*app, "info", Json{{"home", "app://told/index.html"}}).ok());
  // Asks for the content's root page through the whole-state serve_request, which hands the router
  // that state's own home.
  const auto index = [](const AppState& a) {
    return serve_request(a, SchemeRequest{"GET", "mirolanta://localhost/", {}, {}}).body;
  };
  // The quotes are part of the search, so a longer address that merely contains this one does not
  // match.
  EXPECT_NE(index(*app).find("\"app://told/index.html\""), std::string::npos) << index(*app);
  EXPECT_NE(index(*other).find("\"app://pages/index.html\""), std::string::npos) << index(*other);
}

// The rows cover an unknown command, missing and wrongly typed arguments, wrong types nested
// inside a plan, and arguments that are not an object. Null is refused for `id`, which is
// required, although `info` accepts it for `home`.
TEST(Dispatch, refusesBadCallsBeforeAnyBodyRuns) {
  TempDir t;
  auto app = make_app(t.path);
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"nope", Json::object()},
      {"info", {{"home", 5}}},
      {"remove_book", Json::object()},
      {"remove_book", {{"id", nullptr}}},
      {"remove_book", {{"id", 7}}},
      {"start_download", Json::object()},
      {"start_download", {{"plan", {{"chapters", nullptr}}}}},
      {"start_download", {{"plan", {{"books", "class-9__bangla"}}}}},
      {"start_download", {{"plan", {{"books", Json::array({1})}}}}},
      {"start_download", {{"plan", {{"books", Json::array()}, {"chapters", "k"}}}}},
      {"library", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = dispatch(*app, c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    // The kind is checked as well as the failure, because an error from inside a command body
    // would also make the result not ok.
    EXPECT_EQ(r.kind(), ErrorKind::bad_argument);
  }
  EXPECT_FALSE(app->busy.load());                      // no job started
  EXPECT_FALSE(fs::exists(t.path / "state.json"));     // nothing saved
}

// Twenty calls of each command overlap on one state. A deadlock between their locks would show as
// a test that never ends, not as a failed expectation.
TEST(Dispatch, infoAndLibraryTogetherBothComplete) {
  TempDir t;
  auto app = make_app(t.path);
  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  for (int i = 0; i < 40; ++i)
    calls.emplace_back([&, i] {
      auto r = dispatch(*app, i % 2 ? "info" : "library", Json::object());
      if (r.ok()) ++answered;
    });
  // Every thread refers to `app` and `answered`, so all must finish before the count is read and
  // before those locals are destroyed.
  for (auto& c : calls) c.join();
  EXPECT_EQ(answered.load(), 40);
}

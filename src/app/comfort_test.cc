// The reading records and the text size as the pages reach them: through the command
// table, across a restart, and past damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture/temp_dir.h"
#include "app/app.h"
#include "app/settings.h"
#include "app/text_size.h"
#include "core/files.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

using Dir = fixture::TempDir;

// Sets the application up over `data_dir` as a process start would. A failed setup is recorded as
// a test failure and answered with null, so a test that dereferences the result relies on the
// setup having succeeded.
std::unique_ptr<AppState> start(const fs::path& data_dir) {
  SetupOptions o;
  o.data_dir = data_dir;
  auto app = setup(o);
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return app.ok() ? std::move(*app) : nullptr;
}

// A data directory whose library holds book "a" with chapters a1 and a2.
void install_book(const fs::path& data_dir) {
  Local local;
  LocalBook& book = local.books["a"];
  book.id = "a";
  book.chapters["a1"].title = "one";
  book.chapters["a2"].title = "two";
  // A fatal assertion leaves only this function, which must return void for it; the calling test
  // goes on after a failed save.
  ASSERT_TRUE(save_library(data_dir, local).ok());
}

// Sends the command through the table as a page would and unwraps the answer. A refusal is
// recorded as a test failure and read as null, so tests that expect one call dispatch themselves.
Json call(AppState& app, const char* command, Json args) {
  auto r = dispatch(app, command, args);
  EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Json();
}

// Flattens the records to "book/chapter" in the order answered, so that one comparison checks both
// content and order.
std::vector<std::string> opened(const Json& reading) {
  std::vector<std::string> out;
  for (const auto& r : reading["opened"]) out.push_back(r["book"].get<std::string>() + "/" +
                                                        r["chapter"].get<std::string>());
  return out;
}

}  // namespace

TEST(ReadingCommands, marksAreAnsweredInOrderAndSurviveARestart) {
  Dir d;
  install_book(d.path);
  // The library's bytes before the first start, compared again once that application is gone.
  const std::string state = *read_whole_file(d.path / "state.json");
  {
    // The block destroys the first application before another opens the same directory, so what
    // the second one shows can only come from the disk.
    auto app = start(d.path);
    EXPECT_EQ(opened(call(*app, "reading", Json::object())), std::vector<std::string>{});
    call(*app, "mark_opened", {{"book", "a"}, {"chapter", "a1"}});
    const Json after = call(*app, "mark_opened", {{"book", "a"}, {"chapter", "a2"}});
    // The latest mark comes first: a2 was opened after a1.
    EXPECT_EQ(opened(after), (std::vector<std::string>{"a/a2", "a/a1"}));
    EXPECT_TRUE(after["opened"][0]["at"].is_string());
    // The library's answer keeps its keys (the room the shared files take comes after
    // them) and gains no reading records; the library's file is not touched.
    const Json lib = call(*app, "library", Json::object());
    // Keys are compared in iteration order. The expected list is not alphabetical, so this also
    // needs Json to keep the order of insertion.
    std::vector<std::string> lib_keys;
    for (const auto& [k, v] : lib.items()) lib_keys.push_back(k);
    EXPECT_EQ(lib_keys, (std::vector<std::string>{"books", "shared_hash", "busy", "shared_bytes"}));
  }
  EXPECT_EQ(*read_whole_file(d.path / "state.json"), state);
  auto again = start(d.path);
  EXPECT_EQ(opened(call(*again, "reading", Json::object())),
            (std::vector<std::string>{"a/a2", "a/a1"}));
}

TEST(ReadingCommands, badArgumentsAreRefusedBeforeAnythingIsRecorded) {
  Dir d;
  install_book(d.path);
  auto app = start(d.path);
  // In turn: absent keys, a number, a null, and names that would leave their folder, all stopped
  // while the arguments are read. The last two rows are plain names that the library does not
  // hold.
  const Json cases[] = {
      Json::object(),
      {{"book", "a"}},
      {{"chapter", "a1"}},
      {{"book", 1}, {"chapter", "a1"}},
      {{"book", "a"}, {"chapter", nullptr}},
      {{"book", "../a"}, {"chapter", "a1"}},
      {{"book", "a"}, {"chapter", "a1/../../x"}},
      {{"book", "a"}, {"chapter", ".."}},
      {{"book", "a"}, {"chapter", "not-installed"}},
      {{"book", "b"}, {"chapter", "a1"}},
  };
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    auto r = dispatch(*app, "mark_opened", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::bad_argument);
  }
  // 2 is out of range, "1" is a text and 0.5 is no integer; step_arg refuses each before the size
  // is touched.
  for (const Json& args : {Json{{"step", 2}}, Json{{"step", "1"}}, Json{{"step", 0.5}}}) {
    SCOPED_TRACE(args.dump());
    auto r = dispatch(*app, "text_size", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::bad_argument);
  }
  // Neither the start nor a refused command may create these files.
  EXPECT_FALSE(fs::exists(d.path / kReadingFile));
  EXPECT_FALSE(fs::exists(d.path / kSettingsFile));
}

// A damaged file of either kind is ignored with a debug line; the application starts
// with no reading records and the designed text size. The reading file, which the
// next mark replaces, is kept aside as it was; the settings file stays.
TEST(ReadingCommands, damagedReadingAndSettingsFilesNeverStopAStart) {
  // The same bytes go into both files, so each entry has to be bad for both parsers. The third is
  // valid JSON, but its record lacks a chapter and its zoom is a text. The last gives its length
  // and is not UTF-8.
  const std::string damaged[] = {"{\"opened\":[", "[]", "{\"opened\":[{\"book\":\"a\"}],\"zoom\":\"big\"}",
                                 std::string("\xff\xfe", 2)};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    Dir d;
    install_book(d.path);
    // Each stream is a temporary, closed at the end of its statement, so the bytes are on disk
    // before the start reads them.
    std::ofstream(d.path / kReadingFile, std::ios::binary) << bytes;
    std::ofstream(d.path / kSettingsFile, std::ios::binary) << bytes;
    // Only the start is captured: both files are read, and both messages written, during it.
    testing::internal::CaptureStderr();
    auto app = start(d.path);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app);
    EXPECT_EQ(opened(call(*app, "reading", Json::object())), std::vector<std::string>{});
    EXPECT_EQ(call(*app, "text_size", Json::object())["zoom"], 1.0);
    EXPECT_FALSE(fs::exists(d.path / kReadingFile));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(d.path))
      if (e.path().filename().string().starts_with("reading.json.damaged-")) {
        kept.push_back(*read_whole_file(e.path()));
        EXPECT_NE(said.find((d.path / kReadingFile).string() + ": "), std::string::npos) << said;
        EXPECT_NE(said.find("kept as " + e.path().string()), std::string::npos) << said;
      }
    // Comparing with a list of one checks that exactly one copy was kept and that its bytes are
    // unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{bytes});
    EXPECT_EQ(*read_whole_file(d.path / kSettingsFile), bytes);
    const auto line = said.find((d.path / kSettingsFile).string() + ": ignored, not readable as settings (");
    ASSERT_NE(line, std::string::npos) << said;
    // The settings line has to end with its bracketed reason; a "kept as" after it would mean that
    // the file had been moved.
    EXPECT_EQ(said.substr(line, said.find('\n', line) - line).back(), ')') << "the settings stay in place";
    // The next mark writes a file that reads back.
    call(*app, "mark_opened", {{"book", "a"}, {"chapter", "a1"}});
    EXPECT_TRUE(parse_reading(*read_whole_file(d.path / kReadingFile)).has_value());
  }
}

TEST(TextSize, stepsAlongTheLadderWithinItsEnds) {
  // At the ends a step changes nothing: 3.0 up stays 3.0 and 0.5 down stays 0.5. A level between
  // two rungs goes to its neighbour, 2.2 up to 2.5 or down to 2.0. Step 0 goes back to 1.0 from
  // anywhere, as from 1.7.
  struct Case {
    double from;
    int step;
    double to;
  } cases[] = {
      {1.0, 1, 1.1},   {1.1, 1, 1.25},  {1.25, 1, 1.5},  {1.5, -1, 1.25}, {1.0, -1, 0.9},
      {3.0, 1, 3.0},   {0.5, -1, 0.5},  {2.2, 1, 2.5},   {2.2, -1, 2.0},  {1.7, 0, 1.0},
      {0.75, -1, 0.67}, {1.1000000001, 1, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " step " + std::to_string(c.step));
    EXPECT_DOUBLE_EQ(step_zoom(c.from, c.step), c.to);
  }
  // An empty `zoom` means that the parse has to fail. A number out of range is brought to the
  // nearer end, 9 to 3.0 and 0.1 to 0.5, while an absent or null zoom reads as 1.0.
  struct Read {
    const char* bytes;
    std::optional<double> zoom;
  } reads[] = {
      {R"({"zoom":1.5})", 1.5}, {R"({"zoom":9})", 3.0}, {R"({"zoom":0.1})", 0.5},
      {R"({"other":1})", 1.0},  {R"({"zoom":null})", 1.0}, {R"({"zoom":"1.5"})", std::nullopt},
      {"[1.5]", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.bytes);
    auto parsed = parse_settings(r.bytes);
    ASSERT_EQ(parsed.ok(), r.zoom.has_value());
    if (parsed.ok()) {
      EXPECT_DOUBLE_EQ(parsed->zoom, *r.zoom);
    }
  }
}

TEST(TextSize, theLevelIsKeptAcrossARestartAndShownByAZoomingShell) {
  Dir d;
  {
    auto app = start(d.path);
    EXPECT_EQ(call(*app, "text_size", Json::object()), Json({{"zoom", 1.0}, {"window_zooms", false}}));
    // Three steps up from 1.0 pass 1.1 and 1.25 and end at 1.5; the null step after them only
    // reads the level.
    for (int i = 0; i < 3; ++i) call(*app, "text_size", {{"step", 1}});
    EXPECT_EQ(call(*app, "text_size", {{"step", nullptr}})["zoom"], 1.5);
  }
  auto app = start(d.path);
  int shown = 0;
  // Setting this callback is what turns `window_zooms` true in the answer below.
  app->text_size_changed = [&] { ++shown; };
  EXPECT_EQ(call(*app, "text_size", Json::object()), Json({{"zoom", 1.5}, {"window_zooms", true}}));
  EXPECT_EQ(shown, 0) << "reading the level changes nothing";
  EXPECT_EQ(change_text_size(*app, -1), 1.25);
  EXPECT_EQ(call(*app, "text_size", {{"step", 0}})["zoom"], 1.0);
  // The level is already 1.0, so the callback stays silent; the two calls counted are 1.5 to 1.25
  // and 1.25 to 1.0.
  EXPECT_EQ(change_text_size(*app, 0), 1.0);
  EXPECT_EQ(shown, 2) << "each change once, no change nothing";
  // Read from the file while the application still runs: a change is written at once, not at the
  // end.
  EXPECT_EQ(load_settings(d.path).zoom, 1.0);
}

namespace {

// The exact text fixes the order of the keys. A file without `class_keep` reads as false, and a
// value that is not a boolean refuses the whole file.
TEST(ClassKeep, theTeachersChoiceIsKeptAfterTheZoom) {
  auto kept = ml::parse_settings(R"({"zoom":1.5,"class_keep":true})");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->class_keep);
  EXPECT_EQ(ml::serialize_settings(*kept), R"({"zoom":1.5,"class_keep":true})");
  EXPECT_FALSE(ml::parse_settings(R"({"zoom":1.5})")->class_keep);
  EXPECT_FALSE(ml::parse_settings(R"({"class_keep":"yes"})").ok());
}

}  // namespace

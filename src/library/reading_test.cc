/*
 * Checks the reading records from raw bytes up to the library commands. The parser is tested on
 * text alone; loading, marking and removal run against temporary directories, where both the
 * records in memory and the file left on disk are compared. The shared fixture installs book "a"
 * with a1 and a2 and book "b" with b1, and the expected results rest on exactly that set. Records
 * are mostly compared as "book/chapter" texts in list order, so a wrong order fails as well as a
 * wrong record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixture/temp_dir.h"
#include "core/files.h"
#include "library/library.h"
#include "library/reading.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

// A data directory with its site folder.
struct Dir : fixture::TempDir {
  Dir() { fs::create_directories(path / "site"); }
};

// A library of two books, "a" with chapters a1 and a2, "b" with b1.
Local two_books() {
  Local local;
  for (auto [id, keys] : {std::pair{"a", std::vector<std::string>{"a1", "a2"}},
                          std::pair{"b", std::vector<std::string>{"b1"}}}) {
    // Indexing creates the book, and the loop below creates its chapters the same way. The chapter
    // keys are what decides whether a mark is accepted or a loaded record kept.
    LocalBook& book = local.books[id];
    book.id = id;
    book.title = id;
    for (const auto& k : keys) book.chapters[k].title = k;
  }
  return local;
}

// Everything one library context needs. `dir` is declared before `site` because members are
// initialised in that order and `site` is built from it. Each context points at this `reading`, so
// marks made through separate calls of context() add up, and the State must outlive them.
struct State {
  Dir dir;
  fs::path site = dir.path / "site";
  FairMutex lock;
  LibraryRecord library = std::make_shared<const Local>(two_books());
  Reading reading;
  LibraryContext context() { return {lock, library, dir.path, site, &reading}; }
};

// Leaves out `at`, so comparisons through this cover which records there are and their order, not
// their times.
std::vector<std::string> keys(const Reading& r) {
  std::vector<std::string> out;
  for (const auto& o : r.opened) out.push_back(o.book + "/" + o.chapter);
  return out;
}

using Mark = std::pair<const char*, const char*>;

// Dereferences both results unchecked, so call it only where a readable file is expected, as after
// a successful mark.
Reading read_back(const fs::path& dir) { return *parse_reading(*read_whole_file(dir / kReadingFile)); }

}  // namespace

// The case of two names that join alike puts a NUL inside them: joined with a NUL between, both
// pairs would be a, b, c, and only the length of the book tells them apart. The mixed case has
// four bad records: one without `at`, one with a number as book, a bare text and a null.
TEST(ParseReading, dropsBadRecordsOneByOneOrRefusesTheWholeFile) {
  struct Case {
    const char* what;
    std::string bytes;
    // nullopt means the whole text is refused; an empty vector means it is accepted and no record
    // is kept.
    std::optional<std::vector<std::string>> keys;
    std::size_t bad = 0;
  } cases[] = {
      {"empty list", R"({"opened":[]})", std::vector<std::string>{}},
      {"order kept, unknown keys ignored",
       R"({"v":1,"opened":[{"book":"b","chapter":"b1","at":"t2","x":0},{"book":"a","chapter":"a1","at":"t1"}]})",
       std::vector<std::string>{"b/b1", "a/a1"}},
      {"a later copy of a chapter dropped",
       R"({"opened":[{"book":"a","chapter":"a1","at":"t2"},{"book":"a","chapter":"a1","at":"t1"}]})",
       std::vector<std::string>{"a/a1"}},
      {"a book and chapter that join alike are two",
       R"({"opened":[{"book":"a","chapter":"b\u0000c","at":"t"},{"book":"a\u0000b","chapter":"c","at":"t"}]})",
       std::vector<std::string>{std::string("a/b\0c", 5), std::string("a\0b/c", 5)}},
      {"bad records among good ones",
       R"({"opened":[{"book":"a","chapter":"a1"},{"book":"b","chapter":"b1","at":"t"},)"
       R"({"book":1,"chapter":"a2","at":"t"},"a/a2",null,{"book":"a","chapter":"a2","at":"t"}]})",
       std::vector<std::string>{"b/b1", "a/a2"}, 4},
      {"only bad records", R"({"opened":[["a","a1","t"]]})", std::vector<std::string>{}, 1},
      {"not JSON", "{\"opened\":[", std::nullopt},
      {"empty file", "", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"no opened", "{}", std::nullopt},
      {"opened not a list", R"({"opened":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value no case expects, so a parser that failed to write 0 for a clean text would
    // be caught.
    std::size_t bad = 99;
    std::string why;
    auto parsed = parse_reading(c.bytes, &why, &bad);
    ASSERT_EQ(parsed.has_value(), c.keys.has_value());
    // The reason stays empty only for an accepted text without bad records. A dropped duplicate is
    // not bad and must leave it empty too.
    EXPECT_EQ(why.empty(), parsed && c.bad == 0) << why;
    if (parsed) {
      EXPECT_EQ(keys(*parsed), *c.keys);
      EXPECT_EQ(bad, c.bad);
    }
  }
}

// Loading stays linear in the records: 60,000 of them, each chapter twice, load at
// once (the time is in the test's own line of the output).
TEST(ParseReading, sixtyThousandRecordsLoadInOnePass) {
  std::string bytes = R"({"opened":[)";
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < 30000; ++i) {
      // A comma goes before each record but the very first, where both counters are 0.
      if (copy || i) bytes += ',';
      // Chapter names differ for each i, while books repeat every 300: i = 301 gives b1 and c301.
      // The second copy repeats the same 30,000 pairs, so half of the 60,000 records must go.
      bytes += R"({"book":"b)" + std::to_string(i % 300) + R"(","chapter":"c)" + std::to_string(i) +
               R"(","at":"2025-01-05T10:00:00Z"})";
    }
  bytes += "]}";
  auto parsed = parse_reading(bytes);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->opened.size(), 30000u);
  EXPECT_EQ(parsed->opened.front().chapter, "c0");
  EXPECT_EQ(parsed->opened.back().chapter, "c29999");
}

TEST(LoadReading, keepsInstalledChaptersAndADamagedFileAsideWithADebugLine) {
  Dir dir;
  const Local installed = two_books();
  const fs::path file = dir.path / kReadingFile;
  EXPECT_TRUE(load_reading(dir.path, installed).opened.empty()) << "no file";

  // Two ways of not being installed: "gone" is no known book, and "a" is known but has no chapter
  // a9.
  const std::string uninstalled =
      R"({"opened":[{"book":"gone","chapter":"g1","at":"t"},{"book":"a","chapter":"a9","at":"t"},)"
      R"({"book":"b","chapter":"b1","at":"t"}]})";
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is loaded.
  std::ofstream(file) << uninstalled;
  testing::internal::CaptureStderr();
  EXPECT_EQ(keys(load_reading(dir.path, installed)), std::vector<std::string>{"b/b1"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*read_whole_file(file), uninstalled) << "records of other books are no damage";

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> kept;        // the records loaded
    std::optional<std::string> written;   // "reading.json" after the load
    const char* said;
  } cases[] = {
      {"cut short", "{\"opened\":[{\"book\":", {}, std::nullopt, ": ignored, not readable"},
      {"one bad record",
       R"({"opened":[{"book":"b","chapter":"b1","at":"t1"},{"book":"a","chapter":7,"at":"t"},)"
       R"({"book":"a","chapter":"a1","at":"t2"}]})",
       {"b/b1", "a/a1"},
       R"({"opened":[{"book":"b","chapter":"b1","at":"t1"},{"book":"a","chapter":"a1","at":"t2"}]})",
       ": 1 records not readable as reading records dropped"},
      {"only bad records", R"({"opened":[7]})", {}, std::nullopt, ": 1 records not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so that the search below can find only this case's kept
    // file.
    Dir d;
    const fs::path f = d.path / kReadingFile;
    std::ofstream(f, std::ios::binary) << c.bytes;
    testing::internal::CaptureStderr();
    EXPECT_EQ(keys(load_reading(d.path, installed)), c.kept);
    const std::string said = testing::internal::GetCapturedStderr();
    // The message must start its text directly after the full path, which ties the line to this
    // file.
    EXPECT_NE(said.find(f.string() + c.said), std::string::npos) << said;
    // The file as it was, under a name of its own that the line gives.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(d.path))
      if (e.path().filename().string().starts_with("reading.json.damaged-")) aside.push_back(e.path());
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*read_whole_file(aside[0]), c.bytes);
    EXPECT_NE(said.find("kept as " + aside[0].string()), std::string::npos) << said;
    // With no good record left nothing is written back, and since the damaged file was moved away,
    // no file has the plain name.
    if (c.written) EXPECT_EQ(*read_whole_file(f), *c.written);
    else EXPECT_FALSE(fs::exists(f));
  }
}

TEST(MarkOpened, putsTheChapterFirstOnceAndSavesItsOwnFile) {
  State s;
  // The list grows as a/a1, then b/b1 a/a1, then a/a2 b/b1 a/a1; marking a/a1 again moves it from
  // the end to the front and adds no fourth record.
  for (auto [book, chapter] : {Mark{"a", "a1"}, Mark{"b", "b1"}, Mark{"a", "a2"}, Mark{"a", "a1"}}) {
    auto r = mark_opened(s.context(), book, chapter, std::string("at-") + chapter);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  const std::vector<std::string> want{"a/a1", "a/a2", "b/b1"};
  EXPECT_EQ(keys(s.reading), want);
  EXPECT_EQ(keys(read_back(s.dir.path)), want);
  EXPECT_EQ(reading_command(s.context())["opened"][0],
            Json({{"book", "a"}, {"chapter", "a1"}, {"at", "at-a1"}}));
  EXPECT_FALSE(fs::exists(s.dir.path / "state.json")) << "the library's file is not touched";

  // An unknown book, a chapter that belongs to the other book, and an empty chapter name.
  for (auto [book, chapter] : {Mark{"c", "a1"}, Mark{"a", "b1"}, Mark{"a", ""}}) {
    SCOPED_TRACE(std::string(book) + "/" + chapter);
    auto r = mark_opened(s.context(), book, chapter, "later");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::bad_argument);
  }
  EXPECT_EQ(keys(read_back(s.dir.path)), want) << "a refused mark changes nothing";
}

TEST(RemoveBook, takesTheBooksReadingRecordsWithIt) {
  State s;
  // Leaves a/a2, b/b1, a/a1, so the records of "a" lie on both sides of the one that must survive.
  for (auto [book, chapter] : {Mark{"a", "a1"}, Mark{"b", "b1"}, Mark{"a", "a2"}})
    ASSERT_TRUE(mark_opened(s.context(), book, chapter, "t").ok());
  // The removal alone has to update both the records in memory and their file; the test makes no
  // save of its own.
  ASSERT_TRUE(remove_book(s.context(), "a").ok());
  EXPECT_EQ(keys(s.reading), std::vector<std::string>{"b/b1"});
  EXPECT_EQ(keys(read_back(s.dir.path)), std::vector<std::string>{"b/b1"});
  const std::string state = *read_whole_file(s.dir.path / "state.json");
  EXPECT_EQ(state.find("opened"), std::string::npos) << "never inside the library's file: " << state;
}

#include <gtest/gtest.h>
#include <unistd.h>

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
    LocalBook& book = local.books[id];
    book.id = id;
    book.title = id;
    for (const auto& k : keys) book.chapters[k].title = k;
  }
  return local;
}

struct State {
  Dir dir;
  fs::path site = dir.path / "site";
  FairMutex lock;
  Local library = two_books();
  Reading reading;
  LibraryContext context() { return {lock, library, dir.path, site, &reading}; }
};

std::vector<std::string> keys(const Reading& r) {
  std::vector<std::string> out;
  for (const auto& o : r.opened) out.push_back(o.book + "/" + o.chapter);
  return out;
}

using Mark = std::pair<const char*, const char*>;

Reading read_back(const fs::path& dir) { return *parse_reading(*read_whole_file(dir / kReadingFile)); }

}  // namespace

TEST(ParseReading, readsRecordsOrRefusesTheWholeFile) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::vector<std::string>> keys;
  } cases[] = {
      {"empty list", R"({"opened":[]})", std::vector<std::string>{}},
      {"order kept, unknown keys ignored",
       R"({"v":1,"opened":[{"book":"b","chapter":"b1","at":"t2","x":0},{"book":"a","chapter":"a1","at":"t1"}]})",
       std::vector<std::string>{"b/b1", "a/a1"}},
      {"a later copy of a chapter dropped",
       R"({"opened":[{"book":"a","chapter":"a1","at":"t2"},{"book":"a","chapter":"a1","at":"t1"}]})",
       std::vector<std::string>{"a/a1"}},
      {"not JSON", "{\"opened\":[", std::nullopt},
      {"empty file", "", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"no opened", "{}", std::nullopt},
      {"opened not a list", R"({"opened":{}})", std::nullopt},
      {"a record without at", R"({"opened":[{"book":"a","chapter":"a1"}]})", std::nullopt},
      {"a number for a book", R"({"opened":[{"book":1,"chapter":"a1","at":"t"}]})", std::nullopt},
      {"a record that is text", R"({"opened":["a/a1"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_reading(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.keys.has_value());
    if (parsed) {
      EXPECT_EQ(keys(*parsed), *c.keys);
    }
  }
}

TEST(LoadReading, keepsInstalledChaptersAndIgnoresADamagedFileWithADebugLine) {
  Dir dir;
  const Local installed = two_books();
  EXPECT_TRUE(load_reading(dir.path, installed).opened.empty()) << "no file";

  std::ofstream(dir.path / kReadingFile)
      << R"({"opened":[{"book":"gone","chapter":"g1","at":"t"},{"book":"a","chapter":"a9","at":"t"},)"
         R"({"book":"b","chapter":"b1","at":"t"}]})";
  EXPECT_EQ(keys(load_reading(dir.path, installed)), std::vector<std::string>{"b/b1"});

  std::ofstream(dir.path / kReadingFile) << "{\"opened\":[{\"book\":";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_reading(dir.path, installed).opened.empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find((dir.path / kReadingFile).string() + ": ignored"), std::string::npos) << said;
  EXPECT_EQ(*read_whole_file(dir.path / kReadingFile), "{\"opened\":[{\"book\":") << "left as it is";
}

TEST(MarkOpened, putsTheChapterFirstOnceAndSavesItsOwnFile) {
  State s;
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
  for (auto [book, chapter] : {Mark{"a", "a1"}, Mark{"b", "b1"}, Mark{"a", "a2"}})
    ASSERT_TRUE(mark_opened(s.context(), book, chapter, "t").ok());
  ASSERT_TRUE(remove_book(s.context(), "a").ok());
  EXPECT_EQ(keys(s.reading), std::vector<std::string>{"b/b1"});
  EXPECT_EQ(keys(read_back(s.dir.path)), std::vector<std::string>{"b/b1"});
  const std::string state = *read_whole_file(s.dir.path / "state.json");
  EXPECT_EQ(state.find("opened"), std::string::npos) << "never inside the library's file: " << state;
}

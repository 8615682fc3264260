#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fair_lock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"

namespace fs = std::filesystem;
using namespace ml;

TEST(ContentHash, isFirstTwentyHexDigitsOfSha256) {
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea4141");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ConfinedPath, table) {
  struct Case { const char* path; bool ok; } cases[] = {
      {"a/b.html", true},   {"a/..b/c", true},  {"a/.../b", true}, {"x", true},
      {"", false},          {"/x", false},      {"../x", false},   {"a/../b", false},
      {"a/..", false},      {"a\\b", false},    {"C:/x", false},   {"c:x", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_confined_relative_path(c.path), c.ok);
  }
  EXPECT_FALSE(is_confined_relative_path(std::string_view("a\0b", 3)));
}

TEST(SafeSegment, table) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_safe_path_segment(bad));
  }
  EXPECT_TRUE(is_safe_path_segment("ch-01"));
  EXPECT_TRUE(is_safe_path_segment("..a"));
}

TEST(Utf8Lossy, replacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy("ab"), "ab");
  EXPECT_EQ(utf8_lossy("\xE0\xA6\x95"), "\xE0\xA6\x95");           // ক
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE0\xA6"), "\xEF\xBF\xBD");                 // cut short: one U+FFFD
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(AtomicWrite, replacesWholeAndReportsOsText) {
  fs::path dir = fs::temp_directory_path() / ("ml-core-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "f", dir / "f.tmp", "one", true).ok());
  ASSERT_TRUE(write_file_atomic(dir / "f", dir / "f.tmp", "two", false).ok());
  EXPECT_EQ(*read_whole_file(dir / "f"), "two");
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
  auto bad = write_file_atomic(dir / "no" / "f", dir / "no" / "f.tmp", "x", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No such file or directory");
  EXPECT_FALSE(read_whole_file(dir).ok());  // a directory is not a file
  fs::remove_all(dir);
}

TEST(FairMutex, servesWaitersInArrivalOrder) {
  FairMutex m;
  std::vector<int> order;
  std::mutex order_m;
  m.lock();
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      std::lock_guard<FairMutex> g(m);
      std::lock_guard<std::mutex> o(order_m);
      order.push_back(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // arrive in index order
  }
  m.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(JsonDocument, boundsDepthAndKeepsOrder) {
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string ok_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct Case { std::string text; bool ok; } cases[] = {
      {deep, false},
      {ok_deep, true},
      {"{\"a\":\"" + std::string(2000, '[') + "\"}", true},  // brackets in strings don't nest
      {"{\"a\":\"\\\"[[\"}", true},
      {" [1, 2] ", true},
      {"", false},
      {"[1] x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json_document(c.text).ok(), c.ok);
  }
  EXPECT_EQ(parse_json_document("{\"b\":1,\"a\":2}")->dump(), "{\"b\":1,\"a\":2}");
}

/*
 * Compares what ml::lookup_page returns with the source files on disk, read again at test time, so
 * an embedded copy that differs from its file fails. Paths that name a page must give its type and
 * exact bytes, while near misses must give nothing.
 */
#include "shell/embed/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Gives an empty string when the file cannot be opened, so callers check for that themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LookupPage, embeddedFiles_comeBackByteForByteWithTheirType) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"fonts/bengali.woff2", "font/woff2"},
      {"fonts/latin.woff2", "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = std::filesystem::path(ML_UI_DIR) / c.name;
    // Every one of these is part of the application: a missing one is a fault, not a skip.
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
    auto page = ml::lookup_page(std::string("/") + c.name);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, c.type);
    EXPECT_EQ(page->bytes, read_file(file));
    // Drops the leading slash and adds a query and fragment: "app.js?v=1#top" must find the same
    // page as "/app.js".
    auto with_query = ml::lookup_page(std::string(c.name) + "?v=1#top");
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->bytes, page->bytes);
  }
}

// The QR code encoder is embedded from the committed copy, byte for byte.
TEST(LookupPage, qrEncoder_isTheCommittedFileByteForByte) {
  const std::string file = read_file(ML_QRCODE_JS);
  // Without this, an unreadable file would compare equal to an empty embedded page.
  ASSERT_FALSE(file.empty()) << ML_QRCODE_JS;
  auto page = ml::lookup_page("/vendor/qrcode.js");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(page->bytes, file);
}

TEST(LookupPage, rootMeansTheShellPage) {
  for (const char* path : {"", "/", "/?x=1"}) {
    SCOPED_TRACE(path);
    auto page = ml::lookup_page(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  }
}

TEST(LookupPage, otherPaths_findNothing) {
  // Names match exactly, with no case folding or dot segments resolved: "/fonts/../app.js" would
  // normalise to the embedded "/app.js", yet must find nothing.
  for (const char* path : {"/../ui/index.html", "/fonts/../app.js", "/fonts/", "/fonts",
                           "/INDEX.HTML", "/index.htm", "/state.json", "/etc/passwd",
                           "/app.js/", "/./app.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ml::lookup_page(path));
  }
}

}  // namespace

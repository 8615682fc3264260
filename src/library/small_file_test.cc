/*
 * Runs read_small_file on real files in a temporary directory, capturing standard error around
 * each call. A table covers missing, good and damaged content, checking the returned value, the
 * exact message and which files remain; a second test puts a directory where the file should be,
 * so that the read itself fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture/temp_dir.h"
#include "library/small_file.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

// Accepts exactly "7"; for other bytes, such as the table's "8", the error text turns up in the
// brackets of the reported line.
Result<int> parse_seven(std::string_view bytes) {
  if (bytes == "7") return 7;
  return Error{"no seven", ErrorKind::bad_document};
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("seven.json.damaged-")) out.push_back(e.path());
  return out;
}

}  // namespace

// The one line each outcome says, byte for byte, and what stays where.
TEST(ReadSmallFile, readsOrReportsAndKeepsAsideAsAsked) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    WhenDamaged when;
    std::optional<int> value;
    // Stops at "kept as " when the file is moved, since the new name is known only afterwards;
    // otherwise it includes the newline.
    std::string said;  // after "<file>: "; "kept as <path>" is checked apart
    bool kept;
  } cases[] = {
      {"missing", std::nullopt, WhenDamaged::keep_aside, std::nullopt, "", false},
      {"good", "7", WhenDamaged::keep_aside, 7, "", false},
      {"damaged, kept aside", "8", WhenDamaged::keep_aside, std::nullopt,
       "ignored, not readable as a seven (no seven); kept as ", true},
      {"damaged, left in place", "8", WhenDamaged::leave_in_place, std::nullopt,
       "ignored, not readable as a seven (no seven)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    const fs::path file = dir.path / "seven.json";
    if (c.bytes) fixture::write_file(file, *c.bytes);
    testing::internal::CaptureStderr();
    const std::optional<int> got = read_small_file<int>(file, "a seven", c.when, parse_seven);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.value);
    const auto aside = kept_aside(dir.path);
    if (c.kept) {
      // Stops the test here on a mismatch, because aside[0] is read next.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(said, file.string() + ": " + c.said + aside[0].string() + "\n");
      EXPECT_EQ(fixture::read_file(aside[0]), *c.bytes);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(said, c.said.empty() ? "" : file.string() + ": " + c.said);
      // Without a move, the file exists afterwards exactly when the case wrote one.
      EXPECT_EQ(fs::exists(file), c.bytes.has_value());
    }
  }
}

// A file that cannot be read at all says the operating system's text.
TEST(ReadSmallFile, anUnreadableFileSaysWhy) {
  fixture::TempDir dir;
  const fs::path file = dir.path / "seven.json";
  // A directory passes the presence check but cannot be read as a file.
  fs::create_directory(file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_small_file<int>(file, "a seven", WhenDamaged::leave_in_place, parse_seven),
            std::nullopt);
  const std::string said = testing::internal::GetCapturedStderr();
  // rfind from position 0 tests the prefix only, leaving the system's wording open.
  EXPECT_EQ(said.rfind(file.string() + ": ignored, not readable as a seven (", 0), 0u) << said;
  EXPECT_EQ(said.find("no seven"), std::string::npos) << "the bytes never reached the parse";
}

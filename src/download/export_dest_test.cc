/*
 * Runs check_export_dest over a table of destinations, all laid out around one temporary tree with
 * a data directory and a regular file in it, then looks through that tree for traces the checks
 * left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/path_rules.h"
#include "download/share.h"
#include "fixture/temp_dir.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

TEST(CheckExportDest, RefusesWhatCannotTakeTheCopyAndTakesTheRest) {
  TempDir t;
  const fs::path data = t.path / "data";
  fs::create_directories(data / "site");
  // A regular file can hold no folder, so the destination a-file/boi below can never be made.
  fixture::write_file(t.path / "a-file", "x");
  struct Case {
    const char* what;
    fs::path dest;
    ExportDestProblem problem;
  } cases[] = {
      {"relative", "usb/boi", ExportDestProblem::relative},
      {"empty", "", ExportDestProblem::relative},
      {"the data directory", data, ExportDestProblem::inside_data},
      {"inside it, not yet made", data / "site" / "copy", ExportDestProblem::inside_data},
      {"inside it, through ..", t.path / "other" / ".." / "data" / "x", ExportDestProblem::inside_data},
      {"a sibling sharing the name's start", t.path / "data-other", ExportDestProblem::none},
      {"under a file", t.path / "a-file" / "boi", ExportDestProblem::unwritable},
      {"a new folder two levels down", t.path / utf8_path("usb/মিরোলান্তা বই"), ExportDestProblem::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportDestCheck check = check_export_dest(c.dest, data, true);
    EXPECT_EQ(check.problem, c.problem) << check.detail;
    if (c.problem == ExportDestProblem::unwritable) EXPECT_FALSE(check.detail.empty());
  }
  // The write that was tried leaves nothing behind, and no folder was made for it.
  EXPECT_FALSE(fs::exists(t.path / "usb"));
  // With position 0, rfind matches at the start of the name only, so npos means the name does not
  // begin with .mirolanta. The iterator is not recursive: it sees the direct children of t.path,
  // not what lies inside data.
  for (const auto& entry : fs::directory_iterator(t.path))
    EXPECT_EQ(entry.path().filename().string().rfind(".mirolanta", 0), std::string::npos)
        << entry.path();
}

}  // namespace
}  // namespace ml

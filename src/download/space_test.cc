// The disk check of a job and the transfer events of a download and an export.
#include <gtest/gtest.h>

#include <chrono>

#include "core/text.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "download/parts.h"
#include "download/progress.h"
#include "download/space.h"

namespace ml {
namespace {

TEST(CheckFreeSpace, refusesOnlyWhatTheDiskCannotHold) {
  testing_dl::TempDir dir;
  const std::uint64_t beyond_any_disk = std::uint64_t{1} << 62;
  EXPECT_TRUE(check_free_space(dir.path, 0).ok());
  // A disk whose free space cannot be read is let be.
  EXPECT_TRUE(check_free_space(dir.path / "missing" / "deeper", beyond_any_disk).ok());

  const Status full = check_free_space(dir.path, beyond_any_disk);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.kind(), ErrorKind::storage);
  const std::string prefix = "জায়গা কম: দরকার " + size_text(beyond_any_disk) + ", আছে ";
  EXPECT_EQ(full.error().rfind(prefix, 0), 0u) << full.error();
  EXPECT_GT(full.error().size(), prefix.size());
}

// A resume needs room only for what is still to come: what its parts hold is on the
// disk already, and a verified file waiting for the commit needs nothing more.
TEST(SpaceNeeded, countsOnlyTheBytesStillToCome) {
  testing_dl::TempDir dir;
  const std::uint64_t mib = 1 << 20;
  struct Case {
    const char* name;
    FileTask task;
    std::uint64_t part;  // bytes of its part; 0: none
    bool tag;
    std::uint64_t held;
  };
  const std::string server = "https://content.example/";
  const std::vector<Case> cases = {
      {"60 MiB of a 100 MiB file", {server + "v.mp4", "v.mp4", "", "h1", 100 * mib, false}, 60 * mib, true, 60 * mib},
      {"a large file's part without its tag", {server + "w.mp4", "w.mp4", "", "h2", 2 * mib, false}, mib, false, mib},
      {"a verified file waiting for the commit", {server + "a.js", "a.js", "", "h3", 10, false}, 10, false, 10},
      {"a small file's part without its tag", {server + "b.js", "b.js", "", "h4", 1000, false}, 500, false, 0},
      {"a small file's part with its tag", {server + "c.js", "c.js", "", "h5", 1000, false}, 500, true, 500},
      {"an outside file's part", {server + "d.js", "_ext/d.js", "", "h6", 1000, true}, 500, true, 0},
      {"from a folder", {"file:///media/usb/e.mp4", "e.mp4", "", "h7", 2 * mib, false}, mib, true, 0},
      {"a part larger than its file", {server + "f.js", "f.js", "", "h8", 100, false}, 200, true, 0},
      {"no part", {server + "g.js", "g.js", "", "h9", 100, false}, 0, false, 0},
  };
  for (const Case& c : cases) {
    const std::string name = part_name(c.task);
    if (c.part > 0) {
      testing_dl::write_file(dir.path / (name + ".part"), "");
      std::filesystem::resize_file(dir.path / (name + ".part"), c.part);  // sparse
    }
    if (c.tag) testing_dl::write_file(dir.path / (name + ".tag"), "\"e1\"");
  }
  auto parts = Folder::open(dir.path, false);
  ASSERT_TRUE(parts) << parts.error();
  for (const Case& c : cases) EXPECT_EQ(kept_part_bytes(c.task, *parts), c.held) << c.name;

  const auto held = [&](const FileTask& t) { return kept_part_bytes(t, *parts); };
  const auto none = [](const FileTask&) { return std::uint64_t{0}; };
  const std::vector<FileTask> video = {cases[0].task};
  // Refused with 146.8 MB free when the held bytes counted as still to come.
  EXPECT_EQ(size_text(*space_needed(video, none)), "১৬০.১ MB");
  EXPECT_EQ(size_text(*space_needed(video, held)), "৯৪.০ MB");
  std::vector<FileTask> all;
  std::uint64_t to_come = 0;
  for (const Case& c : cases) {
    all.push_back(c.task);
    to_come += c.task.size - c.held;
  }
  EXPECT_EQ(space_needed(all, held), to_come + to_come / 20 + 50'000'000);
  // Sizes beyond any disk are left to the transfers.
  EXPECT_FALSE(space_needed({FileTask{"", "x", "", "", std::uint64_t{1} << 62, false},
                             FileTask{"", "y", "", "", std::uint64_t{1} << 62, false}}, none));
}

TEST(TransferProgress, ratesTheBytesAndNeverCountsPastTheEnd) {
  using namespace std::chrono_literals;
  RateMeter meter;
  meter.add(RateMeter::Clock::now() - 2s, 0);
  const Progress p = transfer_progress(meter, 4000, 10000, 1, 3, "ক");
  EXPECT_EQ(progress_json(p).dump(),
            progress_json(Progress{"download", 4000, 10000, 1, 3, "ক", p.bytes_per_s, p.eta_s}).dump());
  EXPECT_GT(p.bytes_per_s, 1500u);  // 4000 bytes over a little more than two seconds
  EXPECT_LE(p.bytes_per_s, 2000u);
  ASSERT_TRUE(p.eta_s.has_value());
  EXPECT_GE(*p.eta_s, 3u);  // the 6000 bytes still to come
  EXPECT_LE(*p.eta_s, 4u);
  // Bytes counted beyond the declared total (a server's wrong size) leave nothing to go.
  EXPECT_EQ(transfer_progress(meter, 12000, 10000, 3, 3, "").eta_s, 0u);
}

}  // namespace
}  // namespace ml

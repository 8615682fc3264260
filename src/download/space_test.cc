// The disk check of a job and the transfer events of a download and an export.
#include <gtest/gtest.h>

#include <chrono>

#include "core/text.h"
#include "download/download_testing.h"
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

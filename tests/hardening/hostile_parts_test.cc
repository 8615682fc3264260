// A parts folder prepared by someone else (a data directory on a drive passed from hand
// to hand): links and named pipes where the parts of a job's files and their
// validators are kept, the folder itself a link, and a validator of a gigabyte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "download/fetch.h"
#include "download/parts.h"
#include "download/pending.h"
#include "hardening/hardening.h"
#include "hardening/pipe_guard.h"

namespace ml::hardening {
namespace {

constexpr const char* kBook = "class-9__b";
const Json kWholeBook = Json{{"books", {kBook}}, {"chapters", nullptr}};
constexpr const char* kPath = "book/k1/lesson/video.mp4";

// Large enough that its validator is written as soon as its answer comes.
std::string video_bytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 1'200'000; ++i) bytes += std::to_string(i * 31);
  return bytes;
}

// The one chapter holds the video, served with an ETag and ranges.
void publish_video(Sandbox& s, const std::string& bytes) {
  Docs d;
  fixture::Reply r = fixture::text(bytes);
  r.headers = {{"ETag", "\"v1\""}};
  r.ranges = true;
  s.server->route(std::string("/") + kPath, r);
  d.book["chapters"]["k1"] = Json::array({Json::array({kPath, bytes.size(), content_hash(bytes)})});
  d.publish(s);
}

std::string part_of(const std::string& bytes) {
  return part_name(FileTask{"", kPath, "", content_hash(bytes), bytes.size(), false});
}

// Whatever stands in the parts folder, the job writes only files of its own making
// there, never through a link and never waiting on a pipe, and installs the right
// file; forgetting the plan removes what stands there, never what it leads to.
TEST(HostileParts, aLinkOrAPipeAmongThePartsIsNeverFollowedNorWaitedOn) {
  enum Kind { DanglingLink, LinkToFile, LinkToFolder, Pipe, FileAsFolder };
  struct Case {
    const char* name;
    const char* suffix;  // of the entry planted in the parts folder; "": the folder itself
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a dangling link as the part", ".part", DanglingLink},
      {"a link to a file as the validator's temporary file", ".tag~", LinkToFile},
      {"the parts folder a link to a folder outside", "", LinkToFolder},
      {"the parts folder a file", "", FileAsFolder},
      {"a named pipe as the part", ".part", Pipe},
      {"a named pipe as the validator's temporary file", ".tag~", Pipe},
  };
  const std::string bytes = video_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    publish_video(s, bytes);
    TempDir elsewhere;
    const fs::path& outside = elsewhere.path;
    fs::create_directories(outside / "autostart");
    write_file(outside / "kept.txt", "kept");
    const fs::path parts = s.data / kPartsFolder;
    auto plant = [&] {
      fs::create_directories(parts);
      const fs::path at = parts / (part_of(bytes) + c.suffix);
      if (c.kind == DanglingLink) fs::create_symlink(outside / "autostart/run.desktop", at);
      if (c.kind == LinkToFile) fs::create_symlink(outside / "kept.txt", at);
      if (c.kind == LinkToFolder || c.kind == FileAsFolder) fs::remove_all(parts);
      if (c.kind == LinkToFolder) fs::create_directory_symlink(outside, parts);
      if (c.kind == FileAsFolder) write_file(parts, "not a folder");
      if (c.kind == Pipe) {
        EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
      }
      return at;
    };
    const fs::path at = plant();
    const auto before = contents(outside);

    Result<Json> done = Json();
    {
      PipeGuard guard(*s.app, c.kind == Pipe ? std::vector<fs::path>{at} : std::vector<fs::path>{},
                      8s);
      done = s.run_job(kWholeBook, 12s);
      EXPECT_FALSE(guard.fired()) << "the job waited on a pipe";
    }
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Json({{"ok", true}}));
    EXPECT_EQ(contents(outside), before);
    EXPECT_FALSE(fs::is_symlink(s.site / kPath));
    EXPECT_EQ(read_file(s.site / kPath), bytes);
    EXPECT_EQ(s.strays(), std::vector<std::string>{});

    // Planted again beside a kept plan: forgetting it removes the entry, or the link in
    // the folder's place, and nothing it leads to.
    ASSERT_TRUE(save_pending(s.data, PendingPlan{Plan{{kBook}, std::nullopt}, {}}).ok());
    plant();
    forget_pending(s.data);
    EXPECT_EQ(contents(outside), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(parts)));
  }
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A validator of a gigabyte beside a part that holds the video's first bytes: the part
// is continued, and of the validator no more than its limit is ever read.
TEST(HostileParts, aValidatorOfAGigabyteIsNotReadWhole) {
  const std::string bytes = video_bytes();
  Sandbox s;
  publish_video(s, bytes);
  const fs::path parts = s.data / kPartsFolder;
  fs::create_directories(parts);
  const size_t held = 500'000;
  write_file(parts / (part_of(bytes) + ".part"), bytes.substr(0, held));
  { std::ofstream(parts / (part_of(bytes) + ".tag")) << "\"v1\""; }
  fs::resize_file(parts / (part_of(bytes) + ".tag"), std::uintmax_t{1} << 30);  // sparse

  const long peak_before = peak_rss_kib();
  auto done = s.run_job(kWholeBook, 20s);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_LT(peak_rss_kib() - peak_before, 256 * 1024) << "KiB more at the peak";
  EXPECT_EQ(s.server->last_header(std::string("/") + kPath, "range"),
            "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(read_file(s.site / kPath), bytes);
}

}  // namespace
}  // namespace ml::hardening

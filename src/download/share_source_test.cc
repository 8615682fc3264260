#include <gtest/gtest.h>

#include <stop_token>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/http.h"
#include "core/path_rules.h"
#include "download/share.h"
#include "fixture/platform.h"
#include "fixture/temp_dir.h"

namespace ml {
namespace {

TEST(SourceOrigin, AnAddressTypedWithoutItsSchemeIsAnAddress) {
  struct Case {
    const char* typed;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"192.168.1.20:8000", "http://192.168.1.20:8000"},
      {"192.168.1.20", "http://192.168.1.20"},
      {"192.168.1.20:8000/boi/", "http://192.168.1.20:8000/boi"},
      {"school-pc:8080", "http://school-pc:8080"},
      {"http://192.168.1.20:8000/", "http://192.168.1.20:8000"},
      {"1.2.3", nullptr},           // not four numbers: a relative folder
      {"1.2.3.4.5", nullptr},
      {"1234.1.1.1", nullptr},
      {"school-pc", nullptr},       // no port: a relative folder
      {"school-pc:", nullptr},
      {"school-pc:123456", nullptr},
      {":8000", nullptr},
      {"boi/192.168.1.20:8000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto origin = source_origin(c.typed);
    if (c.origin) {
      ASSERT_TRUE(origin.ok()) << origin.error();
      EXPECT_EQ(*origin, c.origin);
    } else {
      EXPECT_FALSE(origin.ok());
    }
  }
}

TEST(ShareCover, APictureInsideTheFolderComesAsADataUrlAndNothingElseDoes) {
  fixture::TempDir t;
  const auto usb = t.path / utf8_path("পেনড্রাইভ");
  fixture::write_file(usb / "covers" / "a.svg", "<svg/>");
  fixture::write_file(usb / "covers" / "big.png", std::string(kMaxShareCover + 1, 'x'));
  fixture::write_file(usb / "covers" / "notes.txt", "x");
  fixture::write_file(t.path / "outside.png", "x");
  auto client = std::move(*HttpClient::create());
  const std::string origin = *source_origin(utf8_text(usb));
  EXPECT_EQ(*share_cover(*client, origin, "/covers/a.svg"), "data:image/svg+xml;base64,PHN2Zy8+");
  struct Case {
    std::string origin, cover;
  } refused[] = {
      {origin, "/covers/notes.txt"},    // not a picture
      {origin, "/../outside.png"},      // outside the folder
      {origin, "covers/a.svg"},         // not a site path
      {origin, "/covers/missing.png"},  // not there
      {origin, "/covers/big.png"},      // too large
      {"http://192.168.1.20:8000", "/covers/a.svg"},  // the page loads those itself
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.origin + c.cover);
    EXPECT_FALSE(share_cover(*client, c.origin, c.cover).ok());
  }
}

// A link in the folder is no way out of it: neither a picture that is a link, nor one
// behind a folder that is a link, is read.
TEST(ShareCover, ALinkInTheFolderLeadsNowhere) {
  if (fixture::kWindows) GTEST_SKIP() << "std::filesystem::create_symlink is not implemented in the Windows build's library";
  fixture::TempDir t;
  const auto usb = t.path / "usb";
  fixture::write_file(usb / "covers" / "own.png", "own");
  fixture::write_file(t.path / "private" / "secret.png", "secret");
  std::filesystem::create_symlink(t.path / "private" / "secret.png", usb / "covers" / "link.png");
  std::filesystem::create_directory_symlink(t.path / "private", usb / "linked");
  auto client = std::move(*HttpClient::create());
  const std::string origin = *source_origin(utf8_text(usb));
  EXPECT_EQ(*share_cover(*client, origin, "/covers/own.png"), "data:image/png;base64,b3du");
  for (const char* cover : {"/covers/link.png", "/linked/secret.png"}) {
    SCOPED_TRACE(cover);
    auto got = share_cover(*client, origin, cover);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.kind(), ErrorKind::not_found);
  }
}

namespace fs = std::filesystem;

constexpr const char* kCopyDoc = R"({"classes":[],"copy":"real"})";

// The drive chosen instead of the copy on it: the first folder by name whose catalogue
// is its own. A folder, a "desktop" or a catalogue that is a link leads elsewhere and
// is passed over, though each of them comes first by name.
TEST(ShareCatalogue, TheLookOneFolderDownFollowsNoLink) {
  if (fixture::kWindows) GTEST_SKIP() << "std::filesystem::create_symlink is not implemented in the Windows build's library";
  fixture::TempDir t;
  const fs::path drive = t.path / "drive", elsewhere = t.path / "elsewhere";
  fixture::write_file(elsewhere / "desktop/manifest.json", R"({"classes":[],"copy":"elsewhere"})");
  fixture::write_file(drive / "real/desktop/manifest.json", kCopyDoc);
  fs::create_directory_symlink(elsewhere, drive / "a-folder-link");
  fs::create_directories(drive / "b-desktop-link");
  fs::create_directory_symlink(elsewhere / "desktop", drive / "b-desktop-link/desktop");
  fs::create_directories(drive / "c-file-link/desktop");
  fs::create_symlink(elsewhere / "desktop/manifest.json", drive / "c-file-link/desktop/manifest.json");
  auto client = std::move(*HttpClient::create());
  auto found = share_catalogue(*client, utf8_text(drive));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ((*found)["found_in"], "real");
  EXPECT_EQ((*found)["manifest"]["copy"], "real");
}

// A drive of many folders is read up to a bounded number of entries and within the
// whole read's time, and a cancel ends the look while it goes through them.
TEST(ShareCatalogue, TheLookOneFolderDownIsBoundedAndEndsOnCancel) {
  fixture::TempDir t;
  const fs::path drive = t.path / "drive";
  // Every folder is entered on the way to a catalogue it lacks; the copy comes last.
  constexpr std::size_t kFolders = 10000;
  fs::create_directories(drive);
  for (std::size_t i = 0; i < kFolders; ++i) fs::create_directory(drive / ("f" + std::to_string(i)));
  fixture::write_file(drive / "zz-copy/desktop/manifest.json", kCopyDoc);
  auto client = std::move(*HttpClient::create());
  const std::string source = utf8_text(drive);
  CatalogueLimits all;
  all.entries = kFolders + 1;

  auto started = std::chrono::steady_clock::now();
  auto found = share_catalogue(*client, source, all);
  const auto whole_look = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ((*found)["found_in"], "zz-copy");

  // A cancel pressed early in the look ends it well before the look would have ended.
  std::stop_source cancel;
  CatalogueLimits cancellable = all;
  cancellable.stop = cancel.get_token();
  started = std::chrono::steady_clock::now();
  auto looking = std::async(std::launch::async, [&] { return share_catalogue(*client, source, cancellable); });
  std::this_thread::sleep_for(whole_look / 20);
  cancel.request_stop();
  ASSERT_EQ(looking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto until_cancelled = std::chrono::steady_clock::now() - started;
  auto cancelled = looking.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "বাতিল করা হয়েছে");
  EXPECT_EQ(cancelled.kind(), ErrorKind::cancelled);
  EXPECT_LT(until_cancelled, whole_look / 2);

  // The whole read's time spent, the look gives up with its sentence.
  CatalogueLimits late = all;
  late.total = std::chrono::milliseconds(0);
  auto too_late = share_catalogue(*client, source, late);
  ASSERT_FALSE(too_late.ok());
  EXPECT_EQ(too_late.error(), "এই ফোল্ডারে অনেক বেশি জিনিস, তাই ভেতরের ফোল্ডারগুলোতে তালিকা খোঁজা হয়নি");

  // Past the entries it reads, by default a few thousand, the folder is not searched.
  for (const std::size_t most : {kFolders, kShareLookEntries}) {
    CatalogueLimits bounded;
    bounded.entries = most;
    auto crowded = share_catalogue(*client, source, bounded);
    ASSERT_FALSE(crowded.ok());
    EXPECT_EQ(crowded.error(), "এই ফোল্ডারে অনেক বেশি জিনিস, তাই ভেতরের ফোল্ডারগুলোতে তালিকা খোঁজা হয়নি");
    EXPECT_EQ(crowded.kind(), ErrorKind::not_found);
  }
  EXPECT_LT(kShareLookEntries, 10000u);
}

}  // namespace
}  // namespace ml

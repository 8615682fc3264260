#include <gtest/gtest.h>

#include <string>

#include "core/http.h"
#include "core/path_rules.h"
#include "download/share.h"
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

}  // namespace
}  // namespace ml
